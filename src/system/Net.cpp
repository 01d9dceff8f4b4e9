/*
 * Wraps socket system calls for the server: reads and writes that wait through poll, socket
 * options, address formatting, name resolution, creating listening and outbound sockets, and
 * sending files from the shared file cache. Reads and writes go through _transfer. It tries the
 * call, waits on EAGAIN with _wait (or _waitWritable for writes), then tries once more. The file
 * senders take a map with FileCache_get and give it back with FileCache_return before returning.
 * Failures come back as -1, -2, null or false with errno set; an invalid IP version throws
 * IOException instead.
 */
#include "system/Net.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "system/FileCache.h"
#include "util/Str.h"

/* Waits up to timeoutMs for the events; false on timeout or error */
static bool _wait(int fd, short events, long timeoutMs) {
    struct pollfd p = {fd, events, 0};
    // poll takes an int, so longer waits are clamped to 0x7fffffff ms. A negative timeoutMs
    // reaches poll as it is, and poll then waits without limit.
    int timeout = timeoutMs > 0x7fffffffL ? 0x7fffffff : (int)timeoutMs;
    int r;
    do {
        // An interrupted poll restarts with the full timeout, so the total wait can exceed
        // timeoutMs when signals arrive.
        r = poll(&p, 1, timeout);
    } while (r == -1 && errno == EINTR);
    return r > 0;
}

long Net_unsent(int fd) {
    int queued = 0;
    // SIOCOUTQ reports the bytes still in the socket's send queue. -1 tells callers that the count
    // is unknown.
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? (long)queued : -1;
}

/* Waits for the socket to take more; only time in which the peer took none of the bytes
 * queued for it counts towards timeoutMs, so a slow but steady reader is waited for */
static bool _waitWritable(int fd, long timeoutMs) {
    long unsent = Net_unsent(fd);
    // Each round waits the full timeoutMs, and a round that times out goes on only if the queue
    // shrank meanwhile. E.g. 5000 unsent before and 3000 after starts another round from 3000.
    // 3000 again, or either count being -1, gives false.
    for (;;) {
        if (_wait(fd, POLLOUT, timeoutMs)) return true;
        long now = Net_unsent(fd);
        if (unsent < 0 || now < 0 || now >= unsent) return false;
        unsent = now;
    }
}

/* Runs op once, retrying on EINTR; on EAGAIN waits for readiness and runs it once
 * more. A wait that runs out gives 0 with errno EAGAIN. */
template <typename Op> static long _transfer(int fd, short events, long timeoutMs, Op op) {
    long n;
    do {
        n = op();
    } while (n == -1 && errno == EINTR);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A zero or negative timeoutMs never waits, so EAGAIN then returns 0 at once.
        bool ready = timeoutMs > 0 && (events == POLLOUT ? _waitWritable(fd, timeoutMs)
                                                         : _wait(fd, events, timeoutMs));
        if (!ready) {
            errno = EAGAIN;
            return 0;
        }
        errno = 0; // so that an end of file after the wait is not taken for a timeout
        do {
            n = op();
        } while (n == -1 && errno == EINTR);
        // EAGAIN again after readiness also counts as a timeout, with errno EAGAIN left by the
        // call.
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    }
    // Other failures give -1 with the call's errno. A 0 from read here is end of file.
    return n < 0 ? -1 : n;
}

long Net_read(int fd, void *buf, long size, long timeoutMs) {
    // A non-positive size returns 0 without reading, as end of file would.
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
    return _waitWritable(fd, timeoutMs);
}

bool Net_close(int fd) {
    int r;
    do {
        r = close(fd);
    } while (r == -1 && errno == EINTR);
    return r == 0;
}

bool Net_abort(int fd) {
    // Linger on with a zero timeout makes close discard unsent data and reset the connection. The
    // socket is closed even if setsockopt fails.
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

/* ---------------------------------------------------------- Linger and corking */

void Net_setLingerClose(int fd) {
    // Linger on for 2 seconds: a close that blocks waits at most that long for queued data to go
    // out.
    struct linger l = {1, 2};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Net_lingerClose(int fd) {
    Net_setLingerClose(fd);
    // Shutting down the write side first sends the end of the stream while the descriptor is still
    // open.
    bool shut = shutdown(fd, SHUT_WR) == 0;
    int r;
    do {
        r = close(fd);
    } while (r == -1 && (errno == EINTR || (shut && errno == EAGAIN)));
}

/* Linux calls the "hold partial segments" option TCP_CORK */
#if !defined(TCP_NOPUSH) && defined(TCP_CORK)
#define TCP_NOPUSH TCP_CORK
#endif

void Net_cork(int fd) {
    int on = 1;
    // No delay is turned off before corking, so small writes are held and merged into full
    // segments until Net_uncork.
    Net_setNoDelay(fd, false);
    setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof on);
}

void Net_uncork(int fd) {
    int off = 0;
    // Uncorking comes first so the held data is released; no delay then applies again to later
    // writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &off, sizeof off);
    Net_setNoDelay(fd, true);
}

/* ---------------------------------------------------------- Names and addresses */

static int _nameInfo(const struct sockaddr *addr, socklen_t len, char *host, int hostSize,
                     char *serv, int servSize, int flags) {
    // Each caller passes either host or serv, so the one non-null buffer receives both the result
    // and the empty string on failure.
    char *out = host ? host : serv;
    int size = host ? hostSize : servSize;
    if (!addr || !out || size <= 0) {
        errno = EINVAL;
        // A null address or unusable buffer gives EAI_SYSTEM with errno EINVAL, the code
        // getnameinfo itself uses for a failed system call.
        if (out && size > 0) *out = 0;
        return EAI_SYSTEM;
    }
    int r = getnameinfo(addr, len, host, host ? (socklen_t)hostSize : 0, serv,
                        serv ? (socklen_t)servSize : 0, flags);
    // A failed lookup leaves an empty string rather than partial text.
    if (r != 0) *out = 0;
    return r;
}

int Net_getAddrInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size) {
    // NI_NUMERICHOST gives the numeric address without a reverse lookup; Net_getNameInfo below
    // passes 0 and asks for a host name.
    return _nameInfo(addr, len, buf, size, nullptr, 0, NI_NUMERICHOST);
}

int Net_getNameInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size) {
    return _nameInfo(addr, len, buf, size, nullptr, 0, 0);
}

int Net_getRemotePort(const struct sockaddr *addr, socklen_t len, char *buf, int size) {
    return _nameInfo(addr, len, nullptr, 0, buf, size, NI_NUMERICSERV);
}

/* The descriptor's local address, or false with errno set */
static bool _localAddress(int fd, struct sockaddr_storage *addr, socklen_t *len) {
    *len = sizeof *addr;
    // len is read and written by getsockname, so it is reset to the full storage size first.
    return getsockname(fd, (struct sockaddr *)addr, len) == 0;
}

int Net_getLocalAddrInfo(int fd, char *buf, int size) {
    struct sockaddr_storage addr;
    socklen_t len;
    // A negative size is refused before any system call. A size of 0 reaches _nameInfo after
    // getsockname, which refuses it there.
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!_localAddress(fd, &addr, &len)) {
        if (buf && size > 0) *buf = 0;
        return -1;
    }
    return Net_getAddrInfo((struct sockaddr *)&addr, len, buf, size);
}

int Net_getLocalNameInfo(int fd, char *buf, int size) {
    struct sockaddr_storage addr;
    socklen_t len;
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    // The name comes from a reverse lookup of the socket's local address. If getsockname or the
    // lookup fails, the system host name is used instead.
    if (_localAddress(fd, &addr, &len) &&
        Net_getNameInfo((struct sockaddr *)&addr, len, buf, size) == 0)
        return 0;
    return Net_getHostName(buf, size);
}

int Net_getPort(const struct sockaddr *addr) {
    if (!addr) return -1;
    // Ports are stored in network byte order, so both families convert with ntohs.
    if (addr->sa_family == AF_INET) return ntohs(((const struct sockaddr_in *)addr)->sin_port);
    if (addr->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6 *)addr)->sin6_port);
    return -1;
}

int Net_getLocalPort(int fd) {
    struct sockaddr_storage addr;
    socklen_t len;
    return _localAddress(fd, &addr, &len) ? Net_getPort((struct sockaddr *)&addr) : -1;
}

int Net_getIPVersion(const struct sockaddr *addr) {
    if (!addr) return -1;
    return addr->sa_family == AF_INET ? 4 : addr->sa_family == AF_INET6 ? 6 : -1;
}

int Net_getHostName(char *buf, int size) {
    if (!buf || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (gethostname(buf, (size_t)size) != 0) {
        *buf = 0;
        return -1;
    }
    // gethostname may leave a truncated name without a terminator, so the last byte is forced to
    // 0.
    buf[size - 1] = 0;
    return 0;
}

/* ---------------------------------------------------------- Resolving */

static int _family(int version) {
    if (version == 4) return AF_INET;
    if (version == 6) return AF_INET6;
    THROW(IOException, "Invalid IP-version '%d'", version);
    return AF_UNSPEC;
}

/* The TCP addresses of host of the given family (AF_UNSPEC for any) */
static int _count(const char *host, int family) {
    struct addrinfo hints = {};
    struct addrinfo *result = nullptr;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A null host or any resolver error counts as 0 addresses.
    if (!host || getaddrinfo(host, nullptr, &hints, &result) != 0) return 0;
    int n = 0;
    for (struct addrinfo *r = result; r; r = r->ai_next) n++;
    freeaddrinfo(result);
    return n;
}

int Net_resolve(const char *host) {
    return _count(host, AF_UNSPEC);
}

int Net_vresolve(const char *host, int version) {
    return _count(host, _family(version));
}

char *Net_getAddressOfHost(const char *host, int version, char *buf, int size) {
    // The version is checked before buf, so an invalid version throws even when buf is unusable.
    int family = _family(version);
    if (!buf || size <= 0) return nullptr;
    struct addrinfo hints = {};
    struct addrinfo *result = nullptr;
    // Every family is resolved and then filtered in the loop; only the first entry of the wanted
    // family is formatted.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int r = getaddrinfo(host, nullptr, &hints, &result);
    if (r != 0) {
        Str_copy(buf, r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r), size - 1);
        return nullptr;
    }
    char *found = nullptr;
    for (struct addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == family) {
            if (Net_getAddrInfo(a->ai_addr, a->ai_addrlen, buf, size) == 0) found = buf;
            break;
        }
    }
    freeaddrinfo(result);
    if (!found) Str_copy(buf, gai_strerror(EAI_FAMILY), size - 1);
    return found;
}

/* ---------------------------------------------------------- Creating sockets */

/* Close-on-exec, non-blocking and no delay on a fresh connection */
static bool _prepareConnection(int fd) {
    int on = 1;
    // FIONBIO sets non-blocking mode just as O_NONBLOCK would. Any failed step makes the caller
    // close the socket.
    return fcntl(fd, F_SETFD, FD_CLOEXEC) != -1 && ioctl(fd, FIONBIO, &on) != -1 &&
           Net_setNoDelay(fd, true);
}

/* Closes fd, keeping errno as it was */
static void _closeKeepErrno(int fd) {
    // Net_close can overwrite errno, so the caller still sees the failure of the step before it.
    int e = errno;
    Net_close(fd);
    errno = e;
}

int Net_createServerSocket(ServerSocket_T S) {
    int version = ServerSocket_getIPVersion(S);
    int port = ServerSocket_getPort(S);
    char service[16];
    // The port becomes a decimal service string for getaddrinfo, e.g. 8080 gives "8080".
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints = {};
    struct addrinfo *result = nullptr;
    // With AI_PASSIVE and a null bind address, getaddrinfo returns the wildcard address, listening
    // on every interface.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = _family(version);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int r = getaddrinfo(ServerSocket_getBindAddress(S), service, &hints, &result);
    if (r != 0) {
        Error_debug("Error: creating server socket -- %s\n",
                    r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r));
        // -2 with EHOSTUNREACH separates a resolving failure from socket errors, which give -1.
        errno = EHOSTUNREACH;
        return -2;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> guard(result, freeaddrinfo);
    // Only the first resolved address is bound; the guard frees the whole list on every return.
    int fd = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    if (fd < 0) return -1;
    int on = 1;
    // IPV6_V6ONLY keeps the IPv6 socket from also taking IPv4 connections; a failure here is only
    // logged.
    if (result->ai_family == AF_INET6 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        Error_debug("Warning: IPV6_V6ONLY failed -- %s\n", strerror(errno));
    // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT. The chain
    // stops at the first failed step, and that step's errno survives the close.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 || !Net_setNonBlocking(fd) ||
        !Net_setNoDelay(fd, true) || bind(fd, result->ai_addr, result->ai_addrlen) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        _closeKeepErrno(fd);
        return -1;
    }
    // The address length is kept for Net_accept, which sizes its address buffer from it.
    ServerSocket_setAddrSize(S, (int)result->ai_addrlen);
    return fd;
}

/* Connects fd to addr within timeoutMs; false with errno set on failure */
static bool _connect(int fd, const struct sockaddr *addr, socklen_t len, int timeoutMs) {
    // A non-blocking connect normally fails with EINPROGRESS. EINTR also leaves the attempt
    // running, so both go on to wait for its end.
    if (connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r == -1 && errno == EINTR);
    if (r == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if (r < 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the attempt ended; SO_ERROR holds the outcome, e.g. ECONNREFUSED,
    // which becomes errno.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

int Net_createSocket(Socket_T S) {
    int port = Socket_getPort(S);
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints = {};
    struct addrinfo *result = nullptr;
    // Any family is accepted, so a host with both IPv6 and IPv4 addresses is tried in the
    // resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(Socket_getHost(S), service, &hints, &result) != 0) {
        errno = EHOSTUNREACH;
        return -2;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> guard(result, freeaddrinfo);
    int e = EHOSTUNREACH;
    // Each address gets 3000 ms to connect. A refused or timed-out address is closed and the next
    // one tried, and errno ends as the last failure's. A socket that cannot be set up ends the
    // search at once.
    for (struct addrinfo *a = result; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        if (!_prepareConnection(fd)) {
            _closeKeepErrno(fd);
            return -1;
        }
        if (_connect(fd, a->ai_addr, a->ai_addrlen, 3000)) {
            Socket_setInetAddress(S,
                                  InetAddress_new(port, fd, a->ai_addr, (int)a->ai_addrlen, true));
            return fd;
        }
        e = errno;
        Net_close(fd);
    }
    errno = e;
    return -1;
}

InetAddress_T Net_accept(ServerSocket_T S) {
    struct sockaddr_storage addr;
    socklen_t len = (socklen_t)ServerSocket_getAddrSize(S);
    // A stored length of 0, or one beyond the storage, falls back to the full storage size.
    if (len == 0 || len > sizeof addr) len = sizeof addr;
    int fd;
    // Close-on-exec and non-blocking with the call; no delay comes from the listening
    // socket where the system hands its options on (Linux), else it is set here
    do {
        fd = accept4(ServerSocket_getSocket(S), (struct sockaddr *)&addr, &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd < 0) return nullptr;
    if (len > sizeof addr) len = sizeof addr; // a truncated address is still a usable one
#ifndef __linux__
    if (!Net_setNoDelay(fd, true)) {
        _closeKeepErrno(fd);
        return nullptr;
    }
#endif
    return InetAddress_new(ServerSocket_getPort(S), fd, (struct sockaddr *)&addr, (int)len, false);
}

/* ---------------------------------------------------------- Sending cached files */

long Net_sendfileb(const char *path, int fd) {
    FileCache_T cache = FileCache_getInstance();
    // A null path, or a file the cache cannot map, gives -1 with nothing taken from the cache.
    FileMap_T map = path ? FileCache_get(cache, false, path) : nullptr;
    if (!map) return -1;
    long size = (long)map->size;
    long sent = 0;
    // Writes go on until the whole map is sent, each waiting up to 3000 ms. Since only time
    // without progress counts, a slow reader is followed to the end. A write that returns 0 or -1
    // ends with -1.
    while (sent < size) {
        long n = Net_write(fd, (const char *)map->address + sent, size - sent, 3000);
        if (n <= 0) {
            sent = -1;
            break;
        }
        sent += n;
    }
    // The reference is given back on every path once FileCache_get succeeded.
    FileCache_return(cache, map);
    // An empty file returns 0 without writing.
    return size <= 0 ? size : sent;
}

long Net_sendfile(const char *path, int fd, long *offset, long len) {
    if (!offset) {
        errno = EINVAL;
        return -1;
    }
    FileCache_T cache = FileCache_getInstance();
    FileMap_T map = path ? FileCache_get(cache, false, path) : nullptr;
    if (!map) return -1;
    long size = (long)map->size;
    long n;
    // An offset outside 0..size, or a negative len, is refused with EINVAL; the map is still given
    // back.
    if (*offset < 0 || *offset > size || len < 0) {
        errno = EINVAL;
        n = -1;
    } else {
        // Never past the end of the mapping
        long count = std::min(len, size - *offset);
        // Timeout 0 means no wait, so a full socket gives 0 with errno EAGAIN. E.g. size 1000,
        // *offset 800, len 500 gives count 200; writing all 200 moves *offset to 1000. Later calls
        // then write nothing and return 0.
        n = Net_write(fd, (const char *)map->address + *offset, count, 0);
        if (n > 0) *offset += n;
    }
    FileCache_return(cache, map);
    return n;
}
