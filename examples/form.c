/* A form and what it sent: GET /form shows a form with a text field and a file upload;
 * POST /form (application/x-www-form-urlencoded or multipart/form-data) echoes every
 * parameter, and every uploaded file with its name, type and size, as plain text. */
#include <stdint.h>

#include "Servlet.h"

static const char *const FORM =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Form</title></head>\n"
    "<body><h1>Form</h1>\n"
    "<form method=\"post\" action=\"form\" enctype=\"multipart/form-data\">\n"
    "<p><label>Name <input name=\"name\"></label></p>\n"
    "<p><label>File <input type=\"file\" name=\"file\"></label></p>\n"
    "<p><input type=\"submit\" value=\"Send\"></p>\n</form></body></html>\n";

void doGet(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    HttpResponse_setContentType(response, "text/html; charset=utf-8");
    OutputStream_print(HttpResponse_getOutputStream(response), "%s", FORM);
}

void doPost(HttpRequest_T request, HttpResponse_T response) {
    if (!HttpRequest_parseStore(request)) return; /* refused: the response holds the 400 */
    HttpResponse_setContentType(response, "text/plain; charset=utf-8");
    OutputStream_T out = HttpResponse_getOutputStream(response);
    /* Names and values lists end with a null pointer; an empty list is just that */
    const char **names = HttpRequest_getParameterNames(request);
    for (int i = 0; names[i]; i++) {
        const char **values = HttpRequest_getParameterValues(request, "%s", names[i]);
        for (int j = 0; values[j]; j++) OutputStream_print(out, "%s=%s\n", names[i], values[j]);
    }
    List_T parts = HttpRequest_getParts(request);
    void **all = parts ? List_toArray(parts) : NULL;
    for (int i = 0; all && all[i]; i++) {
        Part_T part = (Part_T)all[i];
        if (Part_isaFile(part))
            OutputStream_print(out, "file %s: %s, %s, %lld bytes\n", Part_getName(part),
                               Part_getFileName(part), Part_getContentType(part),
                               (long long)Part_getSize(part));
        else
            OutputStream_print(out, "part %s=%s\n", Part_getName(part),
                               Part_getContentAsString(part));
    }
}
