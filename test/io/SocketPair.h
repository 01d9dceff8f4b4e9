#ifndef SOCKETPAIR_INCLUDED
#define SOCKETPAIR_INCLUDED

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

/* Two connected non-blocking stream sockets: the stream under test uses `near`, the test
 * plays the peer on `far` */
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = fds[0];
        far = fds[1];
        fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        if (near >= 0) close(near);
        closeFar();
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
        for (;;) {
            ssize_t n = ::read(far, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, (size_t)n);
                continue;
            }
            if (n == 0 || !out.empty() || timeoutMs <= 0) break;
            usleep(10000);
            timeoutMs -= 10;
        }
        return out;
    }
    void closeFar() {
        if (far >= 0) close(far);
        far = -1;
    }
};

#endif
