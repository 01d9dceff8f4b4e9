#ifndef SOCKETPAIR_INCLUDED
#define SOCKETPAIR_INCLUDED

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestUtil.h"

/* Two connected non-blocking stream sockets: the stream under test uses `near`, the test
 * plays the peer on `far` */
struct SocketPair {
    int near = -1;
    int far = -1;
    explicit SocketPair(bool tcp = false, int bufferSize = 0) {
        if (tcp) {
            connectLoopback(bufferSize);
        } else {
            int fds[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            near = fds[0];
            far = fds[1];
        }
        fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
    }
    // A TCP connection over loopback; small buffers make the kernel take little at a time
    void connectLoopback(int bufferSize) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        int listener = loopbackListener(&addr, 1, bufferSize);
        near = socket(AF_INET, SOCK_STREAM, 0);
        if (bufferSize) setsockopt(near, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        EXPECT_EQ(connect(near, (struct sockaddr *)&addr, len), 0);
        far = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        close(listener);
    }
    void send(const std::string &s) const {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(far, s.data() + done, s.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    // Everything the peer can read now, waiting up to the timeout for the first bytes
    std::string receive(int timeoutMs = 1000) const {
        std::string out;
        char buf[65536];
        fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
        struct pollfd p = {far, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return out;
        ssize_t n;
        while ((n = ::read(far, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        return out;
    }
    // Reads until n bytes arrived or nothing came for the timeout
    std::string receiveAll(size_t n, int timeoutMs = 3000) const {
        std::string out;
        while (out.size() < n) {
            std::string more = receive(timeoutMs);
            if (more.empty()) break;
            out += more;
        }
        return out;
    }
    void closeFar() {
        if (far >= 0) close(far);
        far = -1;
    }
};

#endif
