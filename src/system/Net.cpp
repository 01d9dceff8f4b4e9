#include "system/Net.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Waits up to timeoutMs for the events; false on timeout or error */
static bool _wait(int fd, short events, long timeoutMs) {
    struct pollfd p = {fd, events, 0};
    int timeout = timeoutMs > 0x7fffffffL ? 0x7fffffff : (int)timeoutMs;
    int r;
    do {
        r = poll(&p, 1, timeout);
    } while (r == -1 && errno == EINTR);
    return r > 0;
}

/* Runs op once, retrying on EINTR; on EAGAIN waits for readiness and runs it once
 * more. A wait that runs out gives 0 with errno EAGAIN. */
template <typename Op> static long _transfer(int fd, short events, long timeoutMs, Op op) {
    long n;
    do {
        n = op();
    } while (n == -1 && errno == EINTR);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timeoutMs <= 0 || !_wait(fd, events, timeoutMs)) {
            errno = EAGAIN;
            return 0;
        }
        do {
            n = op();
        } while (n == -1 && errno == EINTR);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    }
    return n < 0 ? -1 : n;
}

long Net_read(int fd, void *buf, long size, long timeoutMs) {
    if (size <= 0) return 0;
    return _transfer(fd, POLLIN, timeoutMs, [&] { return (long)read(fd, buf, (size_t)size); });
}

long Net_write(int fd, const void *data, long len, long timeoutMs) {
    if (len <= 0) return 0;
    return _transfer(fd, POLLOUT, timeoutMs, [&] { return (long)write(fd, data, (size_t)len); });
}

long Net_writev(int fd, const struct iovec *iov, int count, long timeoutMs) {
    if (count <= 0) return 0;
    return _transfer(fd, POLLOUT, timeoutMs, [&] { return (long)writev(fd, iov, count); });
}

bool Net_canRead(int fd, long timeoutMs) {
    return _wait(fd, POLLIN, timeoutMs);
}

bool Net_canWrite(int fd, long timeoutMs) {
    return _wait(fd, POLLOUT, timeoutMs);
}

bool Net_close(int fd) {
    int r;
    do {
        r = close(fd);
    } while (r == -1 && errno == EINTR);
    return r == 0;
}

bool Net_abort(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return Net_close(fd);
}

bool Net_shutdown(int fd, int how) {
    return shutdown(fd, how) == 0;
}

bool Net_setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Net_setBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool Net_setNoDelay(int fd, bool on) {
    int flag = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0;
}

bool Net_isSocket(int fd) {
    int type;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}
