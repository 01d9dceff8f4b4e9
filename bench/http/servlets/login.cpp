// The benchmark's login page: the form a FORM login forwards to, so the protected case
// needs nothing but servlet modules
#include "http/HttpResponse.h"
#include "io/OutputStream.h"

static const char _form[] = "<html><body><form method=\"POST\" action=\"x_security_check\">"
                            "<input name=\"x_username\"><input name=\"x_password\" "
                            "type=\"password\"><input type=\"submit\"></form></body></html>\n";

static void _form_page(HttpResponse_T response) {
    HttpResponse_setContentType(response, "text/html");
    OutputStream_write(HttpResponse_getOutputStream(response), _form, sizeof _form - 1);
}

extern "C" {
void doGet(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    _form_page(response);
}
void doPost(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    _form_page(response);
}
}
