// The benchmark's computing servlet: spins the CPU for 200 ms, as a request rendering a
// large report or resizing an image would, then answers a short text
#include <cstdint>
#include <ctime>

#include "http/HttpResponse.h"
#include "io/OutputStream.h"

static int64_t _nanoseconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

extern "C" void doGet(HttpRequest_T request, HttpResponse_T response) {
    (void)request;
    int64_t end = _nanoseconds() + 200 * 1000 * 1000;
    // The sum goes through a volatile, so the optimiser keeps the work between the reads
    volatile uint64_t sink = 0;
    uint64_t x = (uint64_t)end;
    do {
        for (int i = 0; i < 1000; i++)
            x = x * 6364136223846793005u + 1442695040888963407u;
        sink = sink + x;
    } while (_nanoseconds() < end);
    HttpResponse_setContentType(response, "text/plain");
    OutputStream_write(HttpResponse_getOutputStream(response), "Computed 200 ms\n", 16);
}
