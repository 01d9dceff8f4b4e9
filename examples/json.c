/* A JSON endpoint: GET /json?name=N answers {"greeting": "Hello, N!", "method": "GET",
 * "parameters": <count>}; POST /json with a JSON body echoes its length. Text from the
 * client is escaped for JSON. */
#include <stdio.h>
#include <string.h>

#include "Servlet.h"

/* Writes s as a JSON string: quotes, backslashes and control characters escaped */
static void _string(OutputStream_T out, const char *s) {
    OutputStream_write(out, "\"", 1);
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p == '"' || *p == '\\') {
            char escaped[2] = {'\\', (char)*p};
            OutputStream_write(out, escaped, 2);
        } else if (*p < 0x20) {
            OutputStream_print(out, "\\u%04x", *p);
        } else {
            OutputStream_write(out, p, 1);
        }
    }
    OutputStream_write(out, "\"", 1);
}

void doGet(HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_setContentType(response, "application/json");
    OutputStream_T out = HttpResponse_getOutputStream(response);
    char greeting[300];
    snprintf(greeting, sizeof greeting, "Hello, %s!",
             HttpRequest_getParameterDefault(request, "name", "world"));
    OutputStream_print(out, "{\"greeting\": ");
    _string(out, greeting);
    OutputStream_print(out, ", \"method\": ");
    _string(out, HttpRequest_getMethod(request));
    OutputStream_print(out, ", \"parameters\": %d}\n",
                       Map_length(HttpRequest_getParameterMap(request)));
}

void doPost(HttpRequest_T request, HttpResponse_T response) {
    const char *type = HttpRequest_getContentType(request);
    if (!type || strncmp(type, "application/json", 16) != 0) {
        HttpResponse_sendError(response, 415, "Send application/json");
        return;
    }
    HttpResponse_setContentType(response, "application/json");
    OutputStream_print(HttpResponse_getOutputStream(response), "{\"received\": %lld}\n",
                       (long long)HttpRequest_getContentLength(request));
}
