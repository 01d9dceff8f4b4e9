// The benchmark's hello servlet: a 13-byte text/plain answer and nothing else
#include "http/HttpResponse.h"
#include "io/OutputStream.h"

extern "C" void doGet(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    HttpResponse_setContentType(response, "text/plain");
    OutputStream_write(HttpResponse_getOutputStream(response), "Hello, World!", 13);
}
