/*
 * Helpers shared by the fuzz targets. One loads an input into a local socket pair, so stream
 * readers see the input and then the end of the stream. The other spots include statements.
 */
#include "Fuzz.h"

#include <cstring>
#include <fcntl.h>
#include <string>

bool Fuzz_socketWith(const void *data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The writer is non-blocking, so an input larger than the socket buffers makes write fail
    // instead of hanging. Both ends are then closed and false is returned.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const char *p = (const char *)data;
    while (size > 0) {
        ssize_t n = write(fds[1], p, size);
        if (n <= 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    // Closing the writing end is what lets the reader meet the end of the stream once the input is
    // consumed.
    close(fds[1]);
    fds[1] = -1;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return true;
}

bool Fuzz_readsFiles(const std::string &text) {
    return text.find("include") != std::string::npos;
}
