#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestUtil.h"
#include "http/HttpResponse.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "system/Net.h"

namespace {

// A port nobody listens on right now (IPv4 and IPv6 loopback)
int freePort() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    socklen_t len = sizeof addr;
    bind(s, (sockaddr *)&addr, len);
    getsockname(s, (sockaddr *)&addr, &len);
    close(s);
    return ntohs(addr.sin6_port);
}

// A blocking client connection to host:port; -1 with errno on failure
int connectTo(const char *host, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (strchr(host, ':')) {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    int fd = socket(family, SOCK_STREAM, 0);
    if (connect(fd, (sockaddr *)&ss, len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Waits for and takes the next connection of S
InetAddress_T acceptOne(ServerSocket_T S) {
    for (int i = 0; i < 300 && !ServerSocket_hasConnection(S); i++) Net_canRead(-1, 10);
    return ServerSocket_accept(S);
}

std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

// Reads n bytes from a stream
std::string readBytes(InputStream_T in, int n) {
    std::string s;
    for (int c; (int)s.size() < n && (c = InputStream_read(in)) != -1;) s += (char)c;
    return s;
}

int localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, (sockaddr *)&ss, &len);
    return Net_getPort((sockaddr *)&ss);
}

// A listener on loopback with one accepted connection and its client end
struct Accepted {
    ServerSocket_T server = nullptr;
    InetAddress_T inet = nullptr;
    int client = -1;
    int port;
    explicit Accepted(int version = 4) : port(freePort()) {
        server = ServerSocket_new(port, version == 4 ? "127.0.0.1" : "::1", version);
        client = connectTo(version == 4 ? "127.0.0.1" : "::1", port);
        inet = acceptOne(server);
    }
    ~Accepted() {
        if (inet) InetAddress_free(&inet);
        if (client >= 0) close(client);
        ServerSocket_free(&server);
    }
};

} // namespace

TEST(ServerSocket, AcceptsOnIPv4AndIPv6) {
    for (int version : {4, 6}) {
        SCOPED_TRACE(version);
        const char *loopback = version == 4 ? "127.0.0.1" : "::1";
        int port = freePort();
        ServerSocket_T S = ServerSocket_new(port, nullptr, version);
        EXPECT_EQ(port, ServerSocket_getPort(S));
        EXPECT_EQ(version, ServerSocket_getIPVersion(S));
        EXPECT_EQ(nullptr, ServerSocket_getBindAddress(S));
        EXPECT_EQ(3000, ServerSocket_getConnectionTimeout(S));
        EXPECT_EQ(version == 4 ? (int)sizeof(sockaddr_in) : (int)sizeof(sockaddr_in6),
                  ServerSocket_getAddrSize(S));
        EXPECT_TRUE(fcntl(ServerSocket_getSocket(S), F_GETFL) & O_NONBLOCK);
        EXPECT_FALSE(ServerSocket_hasConnection(S));
        EXPECT_EQ(nullptr, ServerSocket_accept(S)) << "nothing pending";

        int client = connectTo(loopback, port);
        ASSERT_GE(client, 0) << strerror(errno);
        InetAddress_T I = acceptOne(S);
        ASSERT_NE(nullptr, I);
        EXPECT_EQ(version, InetAddress_getVersion(I));
        EXPECT_STREQ(loopback, InetAddress_getRemoteHostAddress(I));
        EXPECT_STREQ(loopback, InetAddress_getLocalHostAddress(I));
        EXPECT_EQ(localPort(client), InetAddress_getRemoteHostPort(I));
        EXPECT_EQ(port, InetAddress_getLocalHostPort(I));
        int fd = InetAddress_getSocket(I);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_NE(0, nodelay);
        EXPECT_EQ(nullptr, InetAddress_getConnector(I));
        EXPECT_EQ(100, InetAddress_getKeepAlive(I));
        EXPECT_TRUE(InetAddress_isBlocking(I));
        EXPECT_FALSE(InetAddress_isSecure(I));

        InetAddress_free(&I);
        EXPECT_EQ(nullptr, I);
        EXPECT_EQ("", readAll(client)) << "the peer sees an orderly end";
        close(client);
        ServerSocket_free(&S);
        EXPECT_EQ(nullptr, S);
    }
}

TEST(ServerSocket, IPv6ListenerTakesNoIPv4) {
    int port = freePort();
    ServerSocket_T S = ServerSocket_new(port, nullptr, 6);
    EXPECT_EQ(-1, connectTo("127.0.0.1", port));
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_FALSE(ServerSocket_hasConnection(S));
    // And an IPv4 listener can share the port
    ServerSocket_T S4 = ServerSocket_new(port, nullptr, 4);
    ServerSocket_free(&S4);
    ServerSocket_free(&S);
}

TEST(ServerSocket, Failures) {
    int port = freePort();
    ServerSocket_T S = ServerSocket_new(port, "127.0.0.1", 4);
    EXPECT_EQ("IOException: Creating a serversocket at port " + std::to_string(port) + " -- " +
                  strerror(EADDRINUSE),
              CAUGHT(ServerSocket_new(port, "127.0.0.1", 4)));
    EXPECT_EQ("IOException: Creating a serversocket at port " + std::to_string(port) + " -- " +
                  strerror(EHOSTUNREACH),
              CAUGHT(ServerSocket_new(port, "no-such-host.invalid", 4)));
    EXPECT_EQ("AssertException: ipVersion == 4 || ipVersion == 6",
              CAUGHT(ServerSocket_new(port, nullptr, 5)));

    // A closed listener takes nothing and frees without closing twice
    int client = connectTo("127.0.0.1", port);
    ServerSocket_close(S);
    EXPECT_FALSE(ServerSocket_hasConnection(S));
    EXPECT_EQ(nullptr, ServerSocket_accept(S));
    ServerSocket_free(&S);
    close(client);
}

TEST(InetAddress, KeepAliveBudgetAndSettings) {
    Accepted c;
    ASSERT_NE(nullptr, c.inet);
    EXPECT_EQ(99, InetAddress_setKeepAlive(c.inet, true));
    EXPECT_EQ(99, InetAddress_getKeepAlive(c.inet));
    EXPECT_EQ(0, InetAddress_setKeepAlive(c.inet, false));
    EXPECT_EQ(0, InetAddress_getKeepAlive(c.inet));
    EXPECT_EQ(0, InetAddress_setKeepAlive(c.inet, true)) << "never below 0";

    // Stream timeouts follow the blocking mode, for streams made before and after
    InputStream_T in = InetAddress_getInputStream(c.inet);
    EXPECT_EQ(in, InetAddress_getInputStream(c.inet));
    EXPECT_EQ(3000, InputStream_getTimeout(in));
    InetAddress_setNonBlocking(c.inet);
    EXPECT_FALSE(InetAddress_isBlocking(c.inet));
    EXPECT_EQ(0, InputStream_getTimeout(in));
    OutputStream_T out = InetAddress_getOutputStream(c.inet);
    EXPECT_EQ(0, OutputStream_getTimeout(out));
    InetAddress_setBlocking(c.inet);
    EXPECT_EQ(3000, InputStream_getTimeout(in));
    EXPECT_EQ(3000, OutputStream_getTimeout(out));

    EXPECT_EQ("AssertException: ssl", CAUGHT(InetAddress_setSSL(c.inet, nullptr)));
}

TEST(InetAddress, NamesWithoutLookupsAreNumeric) {
    for (int version : {4, 6}) {
        Accepted c(version);
        ASSERT_NE(nullptr, c.inet);
        const char *loopback = version == 4 ? "127.0.0.1" : "::1";
        EXPECT_FALSE(InetAddress_getEnableLookups(c.inet));
        EXPECT_STREQ(loopback, InetAddress_getRemoteHostName(c.inet));
        EXPECT_STREQ(loopback, InetAddress_getLocalHostName(c.inet));
    }
    // With lookups on, a name is given (a name or, lacking one, the address)
    Accepted c;
    InetAddress_setEnableLookups(c.inet, true);
    EXPECT_STRNE("", InetAddress_getRemoteHostName(c.inet));
    EXPECT_STRNE("", InetAddress_getLocalHostName(c.inet));
}

TEST(InetAddress, ReleaseKeepsTheConnectionAndForgetsTheRequest) {
    Accepted c;
    ASSERT_NE(nullptr, c.inet);
    InetAddress_setEnableLookups(c.inet, true);
    InetAddress_setKeepAlive(c.inet, true);
    Arena_T arena = InetAddress_getArena(c.inet);
    int fd = InetAddress_getSocket(c.inet);
    InetAddress_setRequest(c.inet, (HttpRequest_T)arena);

    // The client sends a request and more; the stream reads all of it at once
    const char sent[] = "GET / HTTP/1.0\r\n\r\nleftover";
    ASSERT_EQ((ssize_t)strlen(sent), write(c.client, sent, strlen(sent)));
    InputStream_T in = InetAddress_getInputStream(c.inet);
    EXPECT_EQ("GET / HTTP/1.0\r\n\r\n", readBytes(in, 18));
    EXPECT_EQ(8, InputStream_buffered(in));
    // Names are found once per connection (a lookup may ask DNS) and outlive its requests
    const char *remote = InetAddress_getRemoteHostName(c.inet);
    const char *local = InetAddress_getLocalHostName(c.inet);
    std::string remoteText(remote), localText(local);

    InetAddress_release(c.inet);
    EXPECT_EQ(remoteText, remote);
    EXPECT_EQ(localText, local);
    EXPECT_EQ(remote, InetAddress_getRemoteHostName(c.inet));
    EXPECT_EQ(local, InetAddress_getLocalHostName(c.inet));
    EXPECT_EQ(fd, InetAddress_getSocket(c.inet));
    EXPECT_EQ(arena, InetAddress_getArena(c.inet));
    EXPECT_EQ(99, InetAddress_getKeepAlive(c.inet));
    EXPECT_TRUE(InetAddress_getEnableLookups(c.inet));
    EXPECT_EQ(nullptr, InetAddress_getRequest(c.inet));
    EXPECT_EQ(nullptr, InetAddress_getResponse(c.inet));
    // A fresh input stream that starts with the bytes read beyond the request: they are
    // the client's next request
    in = InetAddress_getInputStream(c.inet);
    EXPECT_EQ(8, InputStream_buffered(in));
    EXPECT_TRUE(InetAddress_hasPendingInput(c.inet));
    EXPECT_EQ("left", readBytes(in, 4));
    // Again with part of it read: the rest is what the next request sees, first
    InetAddress_release(c.inet);
    in = InetAddress_getInputStream(c.inet);
    EXPECT_EQ(4, InputStream_buffered(in));
    EXPECT_EQ("over", readBytes(in, 4));
    // All read: nothing is carried to the next request
    InetAddress_release(c.inet);
    EXPECT_FALSE(InetAddress_hasPendingInput(c.inet));
    in = InetAddress_getInputStream(c.inet);
    EXPECT_EQ(0, InputStream_buffered(in));
    EXPECT_STREQ("127.0.0.1", InetAddress_getRemoteHostAddress(c.inet));

    // The connection still carries data both ways
    ASSERT_EQ(4, write(c.client, "next", 4));
    EXPECT_EQ("next", readBytes(in, 4));
    OutputStream_T out = InetAddress_getOutputStream(c.inet);
    OutputStream_write(out, "reply", 5);
    OutputStream_flush(out);
    char buf[8] = {};
    EXPECT_EQ(5, read(c.client, buf, sizeof buf));
    EXPECT_STREQ("reply", buf);
}

// Each way of ending a request finishes compression on the output stream, so zlib's
// state is not leaked (the leak checker of the sanitizer build sees it otherwise)
TEST(InetAddress, EndingARequestEndsCompressionAndTheResponse) {
    Accepted c;
    ASSERT_NE(nullptr, c.inet);
    for (int round = 0; round < 3; round++) {
        OutputStream_T out = InetAddress_getOutputStream(c.inet);
        ASSERT_TRUE(OutputStream_startCompress(out, 6));
        OutputStream_write(out, "compressed body", 15);
        InetAddress_setResponse(c.inet, HttpResponse_new(InetAddress_getArena(c.inet)));
        if (round == 0) {
            InetAddress_release(c.inet);
            EXPECT_EQ(nullptr, InetAddress_getResponse(c.inet));
        } else if (round == 1) {
            InetAddress_free(&c.inet);
            close(c.client);
            c.client = connectTo("127.0.0.1", c.port);
            c.inet = acceptOne(c.server);
            ASSERT_NE(nullptr, c.inet);
        } else {
            InetAddress_abort(&c.inet);
        }
    }
}

TEST(InetAddress, AbortResetsTheConnection) {
    Accepted c;
    ASSERT_NE(nullptr, c.inet);
    InetAddress_abort(&c.inet);
    EXPECT_EQ(nullptr, c.inet);
    char buf[8];
    EXPECT_EQ(-1, read(c.client, buf, sizeof buf));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST(Socket, RoundTripOverLoopback) {
    int port = freePort();
    ServerSocket_T server = ServerSocket_new(port, "127.0.0.1", 4);
    Socket_T S = Socket_new("127.0.0.1", port, false);
    EXPECT_STREQ("127.0.0.1", Socket_getHost(S));
    EXPECT_EQ(port, Socket_getPort(S));
    InetAddress_T outbound = Socket_getInetAddress(S);
    EXPECT_EQ(Socket_getSocket(S), InetAddress_getSocket(outbound));
    EXPECT_TRUE(InetAddress_getEnableLookups(outbound));
    EXPECT_EQ(port, InetAddress_getRemoteHostPort(outbound));
    EXPECT_EQ(localPort(Socket_getSocket(S)), InetAddress_getLocalHostPort(outbound));
    EXPECT_TRUE(Socket_canWrite(S, 0));
    EXPECT_FALSE(Socket_canRead(S, 0));

    InetAddress_T peer = acceptOne(server);
    ASSERT_NE(nullptr, peer);
    OutputStream_T out = Socket_getOutputStream(S);
    EXPECT_EQ(2920, OutputStream_getBufferSize(out));
    OutputStream_write(out, "ping", 4);
    OutputStream_flush(out);
    EXPECT_EQ("ping", readBytes(InetAddress_getInputStream(peer), 4));

    OutputStream_T back = InetAddress_getOutputStream(peer);
    OutputStream_write(back, "pong!", 5);
    OutputStream_flush(back);
    InputStream_T in = Socket_getInputStream(S);
    EXPECT_EQ("pong", readBytes(in, 4));
    EXPECT_TRUE(Socket_canRead(S, 0)) << "one byte is still buffered";
    EXPECT_EQ("!", readBytes(in, 1));
    EXPECT_FALSE(Socket_isClosed(S));

    // Freeing sends what is still pending, then ends the connection
    OutputStream_write(out, "last", 4);
    Socket_free(&S);
    EXPECT_EQ(nullptr, S);
    EXPECT_EQ("last", readBytes(InetAddress_getInputStream(peer), 10));
    EXPECT_TRUE(Inputstream_peerClosed(InetAddress_getInputStream(peer)));
    InetAddress_free(&peer);
    ServerSocket_free(&server);
}

TEST(Socket, ClosedOnceAStreamFails) {
    int port = freePort();
    ServerSocket_T server = ServerSocket_new(port, "127.0.0.1", 4);
    Socket_T S = Socket_new("127.0.0.1", port, false);
    InetAddress_T peer = acceptOne(server);
    ASSERT_NE(nullptr, peer);
    InputStream_T in = Socket_getInputStream(S);
    InetAddress_abort(&peer);
    EXPECT_EQ(-1, InputStream_read(in));
    EXPECT_TRUE(Socket_isClosed(S));
    EXPECT_TRUE(Socket_isClosed(S)) << "stays closed";
    Socket_abort(&S);
    EXPECT_EQ(nullptr, S);
    ServerSocket_free(&server);
}

TEST(Socket, ConnectFailures) {
    EXPECT_EQ(std::string("IOException: ") + strerror(EHOSTUNREACH),
              CAUGHT(Socket_new("no-such-host.invalid", 80, false)));
    EXPECT_EQ(std::string("IOException: ") + strerror(ECONNREFUSED),
              CAUGHT(Socket_new("127.0.0.1", freePort(), false)));
    EXPECT_EQ("AssertException: host", CAUGHT(Socket_new(nullptr, 80, false)));
    EXPECT_EQ("AssertException: port >= 0", CAUGHT(Socket_new("127.0.0.1", -1, false)));
}

// A listener whose accept queue is full drops further connection requests unanswered
TEST(Socket, ConnectGivesUpAfterThreeSeconds) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    int l = loopbackListener(&addr, 0);
    int fillers[3];
    for (int &f : fillers) {
        f = socket(AF_INET, SOCK_STREAM, 0);
        Net_setNonBlocking(f);
        connect(f, (sockaddr *)&addr, len);
        Net_canWrite(f, 200);
    }
    EXPECT_EQ(std::string("IOException: ") + strerror(ETIMEDOUT),
              CAUGHT(Socket_new("127.0.0.1", ntohs(addr.sin_port), false)));
    for (int f : fillers) close(f);
    close(l);
}

TEST(Socket, NameHelpers) {
    char buf[256], host[256];
    ASSERT_EQ(0, gethostname(host, sizeof host));
    EXPECT_STREQ(host, Socket_localhost(buf, sizeof buf));
    EXPECT_EQ(1, Socket_resolve("127.0.0.1"));
    EXPECT_EQ(1, Socket_vresolve("::1", 6));
    EXPECT_STREQ("127.0.0.1", Socket_ip4("localhost", buf, sizeof buf));
    EXPECT_STREQ("::1", Socket_ip6("::1", buf, sizeof buf));
    EXPECT_EQ("AssertException: hostname", CAUGHT(Socket_resolve(nullptr)));
    EXPECT_EQ("AssertException: hostname", CAUGHT(Socket_ip4(nullptr, buf, sizeof buf)));
    EXPECT_EQ("AssertException: result", CAUGHT(Socket_ip6("::1", nullptr, 0)));
    EXPECT_EQ("IOException: Invalid IP-version '5'", CAUGHT(Socket_vresolve("::1", 5)));
}
