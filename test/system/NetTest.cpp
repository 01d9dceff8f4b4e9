/*
 * Exercises the socket helpers over real loopback connections: timed reads, gathered writes,
 * graceful and resetting closes, descriptor flags and TCP options, address formatting, name
 * resolution, and sending files through the file cache. TcpPair builds a connected IPv4 pair with
 * both ends non-blocking. Its destructor closes whichever descriptors are still non-negative, so a
 * test that closes an end itself sets that field to -1. drain makes a descriptor blocking and
 * reads it to end of file, so a reader thread can collect everything a writer sends. Elapsed times
 * come from a steady clock.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"
#include "system/FileCache.h"
#include "system/Net.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncated to whole milliseconds.
long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A connected TCP pair over IPv4 loopback, both ends non-blocking
struct TcpPair {
    int a = -1, b = -1;
    TcpPair() {
        sockaddr_in addr;
        socklen_t len = sizeof addr;
        // The listener fills addr with the address it listens on, which is where the client
        // connects.
        int l = loopbackListener(&addr);
        a = socket(AF_INET, SOCK_STREAM, 0);
        // The connect can complete against the listener's backlog before accept runs, so the
        // blocking calls do not deadlock in one thread.
        EXPECT_EQ(0, connect(a, (sockaddr *)&addr, len));
        b = accept(l, nullptr, nullptr);
        // Only one connection is needed, so the listener is closed once it has been accepted.
        close(l);
        Net_setNonBlocking(a);
        Net_setNonBlocking(b);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

int intOption(int fd, int level, int name) {
    // v starts at -1, so a failed getsockopt shows up as -1.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// Reads from fd until end of file or an error; the error number, 0 at a clean end
int drain(int fd, std::string &into) {
    // On a non-blocking socket read would give EAGAIN while the writer is still sending; blocking
    // makes it wait for data or end of file.
    Net_setBlocking(fd);
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, (size_t)n);
        else
            return n == 0 ? 0 : errno;
    }
}

} // namespace

TEST(Net, ReadWaitsAtMostTheTimeout) {
    TcpPair p;
    char buf[16];
    auto t = Clock::now();
    errno = 0;
    // With a 0 timeout and no data, the call returns at once with 0 and sets errno to EAGAIN.
    EXPECT_EQ(0, Net_read(p.a, buf, sizeof buf, 0));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_LT(msSince(t), 90);

    t = Clock::now();
    EXPECT_EQ(0, Net_read(p.a, buf, sizeof buf, 100));
    EXPECT_EQ(EAGAIN, errno);
    // The bound is 90 rather than 100 to allow for timer slack.
    EXPECT_GE(msSince(t), 90);

    // Data that comes during the wait is read
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Net_write(p.b, "hello", 5, 1000);
    });
    // The writer sends after about 50 ms; the read must return the 5 bytes as soon as they arrive,
    // well within 5000 ms.
    EXPECT_EQ(5, Net_read(p.a, buf, sizeof buf, 5000));
    writer.join();
    EXPECT_EQ("hello", std::string(buf, 5));

    EXPECT_EQ(0, Net_read(p.a, buf, 0, 100)) << "size 0 does nothing";
    // End of file that arrives during the wait is not taken for a timeout
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shutdown(p.b, SHUT_WR);
    });
    errno = 0;
    // End of file also gives 0, but errno must not be EAGAIN, which is how a caller tells it apart
    // from a timeout.
    EXPECT_EQ(0, Net_read(p.a, buf, sizeof buf, 5000));
    EXPECT_NE(EAGAIN, errno);
    closer.join();
    // End of file: 0 without EAGAIN
    shutdown(p.b, SHUT_WR);
    errno = 0;
    EXPECT_EQ(0, Net_read(p.a, buf, sizeof buf, 1000));
    EXPECT_NE(EAGAIN, errno);
    // An invalid descriptor gives -1 with EBADF.
    EXPECT_EQ(-1, Net_read(-1, buf, sizeof buf, 0));
    EXPECT_EQ(EBADF, errno);
}

TEST(Net, WritevGathersAndWaitsForRoom) {
    TcpPair p;
    // 4 MiB is larger than the socket buffers, so a single writev cannot take it all and must wait
    // for the reader to make room.
    std::string big(4 << 20, 'x');
    struct iovec iov[3] = {{(void *)"head:", 5}, {big.data(), big.size()}, {(void *)":tail", 5}};
    std::string got;
    // Without a reader running at the same time, the buffers would fill and every writev would
    // time out.
    std::thread reader([&] { drain(p.b, got); });
    long total = 0;
    // Advance through the ranges as a caller would after partial writes
    std::vector<iovec> rest(iov, iov + 3);
    while (!rest.empty()) {
        long n = Net_writev(p.a, rest.data(), (int)rest.size(), 3000);
        ASSERT_GT(n, 0);
        total += n;
        // Example: a return of 1005 removes the 5-byte head range, leaving 1000, then moves big's
        // base forward by 1000 and shrinks its length by 1000.
        while (n > 0 && !rest.empty()) {
            if ((size_t)n >= rest.front().iov_len) {
                n -= (long)rest.front().iov_len;
                rest.erase(rest.begin());
            } else {
                rest.front().iov_base = (char *)rest.front().iov_base + n;
                rest.front().iov_len -= (size_t)n;
                n = 0;
            }
        }
    }
    // Shutting down the write side gives the reader end of file, so drain returns and the join
    // completes.
    shutdown(p.a, SHUT_WR);
    reader.join();
    // The head and tail ranges add 5 + 5 = 10 bytes to big.
    EXPECT_EQ((long)big.size() + 10, total);
    EXPECT_EQ("head:" + big + ":tail", got);
    // Zero ranges write nothing and give 0.
    EXPECT_EQ(0, Net_writev(p.a, iov, 0, 100));
}

TEST(Net, ClosingGracefullyOrWithReset) {
    {
        TcpPair p;
        Net_write(p.a, "bye", 3, 1000);
        // Net_lingerClose closes the descriptor itself, so p.a is set to -1 to keep the destructor
        // from closing that number again.
        Net_lingerClose(p.a);
        p.a = -1;
        std::string got;
        // The peer reads the data and then a clean end of file.
        EXPECT_EQ(0, drain(p.b, got)) << "an orderly end";
        EXPECT_EQ("bye", got);
    }
    {
        TcpPair p;
        // After an abort the peer's read fails with ECONNRESET instead of seeing end of file.
        EXPECT_TRUE(Net_abort(p.a));
        p.a = -1;
        std::string got;
        EXPECT_EQ(ECONNRESET, drain(p.b, got));
    }
    {
        TcpPair p;
        // The option must read back as enabled, with a linger time of 2 seconds.
        Net_setLingerClose(p.a);
        struct linger l {};
        socklen_t len = sizeof l;
        getsockopt(p.a, SOL_SOCKET, SO_LINGER, &l, &len);
        EXPECT_EQ(1, l.l_onoff);
        EXPECT_EQ(2, l.l_linger);
    }
}

TEST(Net, DescriptorSettings) {
    TcpPair p;
    EXPECT_TRUE(Net_setBlocking(p.a));
    EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(Net_setNonBlocking(p.a));
    EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);

    // Corking turns TCP_NODELAY off and TCP_CORK on; uncorking reverses both.
    Net_cork(p.a);
    EXPECT_EQ(0, intOption(p.a, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, intOption(p.a, IPPROTO_TCP, TCP_CORK));
    Net_uncork(p.a);
    EXPECT_EQ(0, intOption(p.a, IPPROTO_TCP, TCP_CORK));
    EXPECT_NE(0, intOption(p.a, IPPROTO_TCP, TCP_NODELAY));

    EXPECT_TRUE(Net_isSocket(p.a));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_FALSE(Net_isSocket(fds[0]));
    close(fds[0]);
    close(fds[1]);

    // A fresh connection has room to write and, with a 0 timeout, nothing to read; once the peer
    // writes a byte, the read side becomes ready within 1000 ms.
    EXPECT_TRUE(Net_canWrite(p.a, 0));
    EXPECT_FALSE(Net_canRead(p.a, 0));
    Net_write(p.b, "x", 1, 1000);
    EXPECT_TRUE(Net_canRead(p.a, 1000));
}

TEST(Net, FormatsAddressesAndPorts) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    sockaddr_un local{};
    // A Unix-domain address has no port or IP version, so both getters give -1 for it.
    local.sun_family = AF_UNIX;

    struct Case {
        const sockaddr *addr;
        socklen_t len;
        const char *host;
        const char *port;
        int portNumber;
        int version;
    } cases[] = {
        {(sockaddr *)&v4, sizeof v4, "10.1.2.3", "8080", 8080, 4},
        {(sockaddr *)&v6, sizeof v6, "2001:db8::7", "443", 443, 6},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_EQ(0, Net_getAddrInfo(c.addr, c.len, buf, sizeof buf));
        EXPECT_STREQ(c.host, buf);
        EXPECT_EQ(0, Net_getRemotePort(c.addr, c.len, buf, sizeof buf));
        EXPECT_STREQ(c.port, buf);
        EXPECT_EQ(c.portNumber, Net_getPort(c.addr));
        EXPECT_EQ(c.version, Net_getIPVersion(c.addr));
    }
    EXPECT_EQ(-1, Net_getPort((sockaddr *)&local));
    EXPECT_EQ(-1, Net_getIPVersion((sockaddr *)&local));

    // A failed lookup leaves an empty string and gives the error code
    char small[4] = "abc";
    EXPECT_NE(0, Net_getAddrInfo((sockaddr *)&v6, sizeof v6, small, sizeof small));
    EXPECT_STREQ("", small);
}

TEST(Net, LocalAddressAndHostName) {
    TcpPair p;
    char buf[256];
    EXPECT_EQ(0, Net_getLocalAddrInfo(p.a, buf, sizeof buf));
    EXPECT_STREQ("127.0.0.1", buf);
    EXPECT_EQ(0, Net_getLocalNameInfo(p.a, buf, sizeof buf));
    EXPECT_STRNE("", buf);
    EXPECT_GT(Net_getLocalPort(p.a), 0);

    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // A Unix-domain socket has no port.
    EXPECT_EQ(-1, Net_getLocalPort(fds[0]));
    // No name for a local socket's address: the system host name stands in
    char host[256];
    ASSERT_EQ(0, gethostname(host, sizeof host));
    EXPECT_EQ(0, Net_getLocalNameInfo(fds[0], buf, sizeof buf));
    EXPECT_STREQ(host, buf);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(0, Net_getHostName(buf, sizeof buf));
    EXPECT_STREQ(host, buf);
    errno = 0;
    // A negative size gives -1 with EINVAL, and so does the name lookup below with the same size.
    EXPECT_EQ(-1, Net_getHostName(buf, -1));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_NE(0, Net_getLocalNameInfo(p.a, buf, -1));
    EXPECT_EQ(EINVAL, errno);
}

TEST(Net, Resolves) {
    EXPECT_EQ(1, Net_resolve("127.0.0.1"));
    EXPECT_EQ(1, Net_vresolve("127.0.0.1", 4));
    EXPECT_EQ(0, Net_vresolve("127.0.0.1", 6));
    EXPECT_EQ(1, Net_vresolve("::1", 6));
    // localhost only has to give at least 1.
    EXPECT_GE(Net_resolve("localhost"), 1);
    EXPECT_EQ(0, Net_resolve("no-such-host.invalid"));
    EXPECT_EQ("IOException: Invalid IP-version '5'", CAUGHT(Net_vresolve("127.0.0.1", 5)));

    char buf[128];
    EXPECT_STREQ("127.0.0.1", Net_getAddressOfHost("127.0.0.1", 4, buf, sizeof buf));
    EXPECT_STREQ("::1", Net_getAddressOfHost("::1", 6, buf, sizeof buf));
    // No address of that version: the resolver's "family not supported" message
    EXPECT_EQ(nullptr, Net_getAddressOfHost("127.0.0.1", 6, buf, sizeof buf));
    EXPECT_STREQ(gai_strerror(EAI_FAMILY), buf);
    // Not resolvable at all: the resolver's own message
    EXPECT_EQ(nullptr, Net_getAddressOfHost("no-such-host.invalid", 4, buf, sizeof buf));
    EXPECT_STRNE("", buf);
    // The message for an unresolvable name must differ from the family message above.
    EXPECT_STRNE(gai_strerror(EAI_FAMILY), buf);
}

TEST(Net, SendsCachedFiles) {
    std::string content(300000, 0);
    // The bytes repeat the alphabet, so any dropped or shifted byte makes the comparison fail.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)('a' + i % 26);
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
    char dir[] = "/tmp/nettest.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string big = std::string(dir) + "/big.txt", empty = std::string(dir) + "/empty.txt";
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // sent.
    std::ofstream(big, std::ios::binary) << content;
    std::ofstream(empty, std::ios::binary).close();
    FileCache_T cache = FileCache_getInstance();

    {
        TcpPair p;
        std::string got;
        std::thread reader([&] { drain(p.b, got); });
        // Sending the whole file gives its length, 300000.
        EXPECT_EQ((long)content.size(), Net_sendfileb(big.c_str(), p.a));
        shutdown(p.a, SHUT_WR);
        reader.join();
        EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
    }
    {
        // Files that cannot be mapped (empty, missing) are not sent
        TcpPair p;
        EXPECT_EQ(-1, Net_sendfileb(empty.c_str(), p.a));
        EXPECT_EQ(-1, Net_sendfileb("/not/cached", p.a));
        long offset = 0;
        EXPECT_EQ(-1, Net_sendfile("/not/cached", p.a, &offset, 10));
        // The offset is left unchanged when the send fails.
        EXPECT_EQ(0, offset);
    }
    {
        // Pieces from an offset, which advances; never past the end of the file
        TcpPair p;
        long offset = 0;
        // The offset goes 0 → 10 → 15. Starting 3 bytes before the end, a request for 100 sends
        // only 3 and stops at the end of the file. Starting one byte past the end gives -1.
        EXPECT_EQ(10, Net_sendfile(big.c_str(), p.a, &offset, 10));
        EXPECT_EQ(10, offset);
        EXPECT_EQ(5, Net_sendfile(big.c_str(), p.a, &offset, 5));
        offset = (long)content.size() - 3;
        EXPECT_EQ(3, Net_sendfile(big.c_str(), p.a, &offset, 100));
        EXPECT_EQ((long)content.size(), offset);
        offset = (long)content.size() + 1;
        EXPECT_EQ(-1, Net_sendfile(big.c_str(), p.a, &offset, 1));
        shutdown(p.a, SHUT_WR);
        std::string got;
        drain(p.b, got);
        // The peer receives only the first 15 bytes and the last 3.
        EXPECT_EQ(content.substr(0, 15) + content.substr(content.size() - 3), got);
    }
    {
        // A peer that reads nothing: the socket fills up and a write gives 0 (EAGAIN)
        TcpPair p;
        long offset = 0, n;
        // The offset goes back to 0 each time it reaches the end, so sends continue until the
        // unread socket buffers fill.
        while ((n = Net_sendfile(big.c_str(), p.a, &offset, 300000)) > 0)
            if (offset == (long)content.size()) offset = 0;
        EXPECT_EQ(0, n);
        EXPECT_EQ(EAGAIN, errno);
    }
    // The file was mapped once and every reference the sends took was given back
    EXPECT_EQ(1, FileCache_files(cache));
    // FileCache_get takes a reference of its own, so a count of 1 means the sends kept none;
    // FileCache_return gives that reference back.
    FileMap_T map = FileCache_get(cache, false, big.c_str());
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(1, map->refcount);
    FileCache_return(cache, map);
    // The cache is freed before the files and directory are removed.
    FileCache_free();
    unlink(big.c_str());
    unlink(empty.c_str());
    rmdir(dir);
}
