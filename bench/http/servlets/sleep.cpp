// The benchmark's blocking servlet: holds its worker for 50 ms, as a slow database query
// or outbound request would, then answers like the hello servlet
#include <ctime>

#include "http/HttpResponse.h"
#include "io/OutputStream.h"

extern "C" void doGet(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    struct timespec pause = {0, 50 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    HttpResponse_setContentType(response, "text/plain");
    OutputStream_write(HttpResponse_getOutputStream(response), "Slept 50 ms\n", 12);
}
