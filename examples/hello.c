/* The smallest servlet: GET /hello answers a line of text.
 *   curl http://localhost:8080/hello?name=you */
#include "Servlet.h"

void doGet(HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_setContentType(response, "text/plain; charset=utf-8");
    OutputStream_print(HttpResponse_getOutputStream(response), "Hello, %s!\n",
                       HttpRequest_getParameterDefault(request, "name", "world"));
}
