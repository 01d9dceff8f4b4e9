#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string>
#include <algorithm>
#include <vector>
#include <memory>
#include <sys/socket.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"

namespace {

std::atomic<bool> stopLoop{false};
// "/slow" holds its worker until released (at most 10 s); requests of "/wait" stay in the
// servlet, asleep, until released
std::atomic<bool> released{false};
std::atomic<int> slowStarted{0};
std::atomic<int> waiting{0};
std::atomic<long> floodHeld{0};
std::atomic<bool> floodDone{false};
// "/hold/N" stays in the servlet until hold[N] is set (or everything is released)
std::atomic<bool> hold[10];
std::atomic<int> holding{0};
// "/spin" computes, never sleeping, until released (at most 10 s)
std::atomic<int> spinning{0};

// Answers 404, as a context without a matching servlet does
void notFound(Context_T, HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_sendError(response, 404, "%s", HttpRequest_getRequestURI(request));
}

// Answers 200 with the method, the URI and the "a" parameter; "/raise" raises instead
void echo(Context_T, HttpRequest_T request, HttpResponse_T response) {
    if (std::string(HttpRequest_getRequestURI(request)) == "/raise")
        THROW(IOException, "servlet failed");
    if (std::string(HttpRequest_getRequestURI(request)) == "/slow") {
        slowStarted++;
        for (int i = 0; i < 2000 && !released; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (std::string(HttpRequest_getRequestURI(request)).rfind("/hold/", 0) == 0) {
        std::atomic<bool> &mine = hold[HttpRequest_getRequestURI(request)[6] - '0'];
        holding++;
        while (!mine && !released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        holding--;
    }
    if (std::string(HttpRequest_getRequestURI(request)) == "/spin") {
        spinning++;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released && std::chrono::steady_clock::now() < end) {
        }
        spinning--;
    }
    if (std::string(HttpRequest_getRequestURI(request)) == "/wait") {
        waiting++;
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waiting--;
    }
    if (std::string(HttpRequest_getRequestURI(request)) == "/flood") {
        // Writes up to 64 MiB in pieces while the stream takes them, noting the most it held
        OutputStream_T out = HttpResponse_getOutputStream(response);
        std::string block(64 << 10, 'f');
        for (int i = 0; i < 1024 && !OutputStream_isClosed(out); i++) {
            OutputStream_write(out, block.data(), (long)block.size());
            floodHeld = std::max<long>(floodHeld, OutputStream_buffered(out));
        }
        floodDone = true;
        return;
    }
    if (std::string(HttpRequest_getRequestURI(request)) == "/huge") {
        // Held whole until the servlet returns: the connector sends it without a worker
        OutputStream_T out = HttpResponse_getOutputStream(response);
        OutputStream_setBufferSize(out, 8 << 20);
        std::string block(1 << 20, 'h');
        for (int i = 0; i < 4; i++) OutputStream_write(out, block.data(), (long)block.size());
        return;
    }
    if (std::string(HttpRequest_getRequestURI(request)) == "/big") {
        // Far more than the stream holds: most of it goes out while the servlet writes
        std::string block(1000, 'x');
        for (int i = 0; i < 300; i++)
            OutputStream_write(HttpResponse_getOutputStream(response), block.data(), 1000);
        return;
    }
    const char *a = HttpRequest_getParameter(request, "a");
    HttpResponse_setContentType(response, "text/plain");
    OutputStream_print(HttpResponse_getOutputStream(response), "%s %s a=%s",
                       HttpRequest_getMethod(request), HttpRequest_getRequestURI(request),
                       a ? a : "-");
}

// A raw client connection to the connector on the loopback interface
struct Client {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // receiveBuffer > 0: a small window, so that the server's writes stop part way
    explicit Client(int port, int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~Client() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
    // TLS with serverName as SNI; the subject's common name the server presented
    std::string handshake(const char *serverName) {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, serverName);
        if (SSL_connect(ssl) != 1) return "";
        X509 *peer = SSL_get1_peer_certificate(ssl);
        if (!peer) return "";
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        X509_free(peer);
        return cn;
    }
    void send(const std::string &s) {
        if (ssl)
            SSL_write(ssl, s.data(), (int)s.size());
        else
            ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
    // Up to n bytes, waiting at most 10 s for each; "" at the end of the stream
    std::string recv(size_t n = 65536) {
        struct pollfd p = {fd, POLLIN, 0};
        if (!(ssl && SSL_pending(ssl)) && poll(&p, 1, 10000) != 1) return "";
        char b[65536];
        int r = ssl ? SSL_read(ssl, b, (int)std::min(n, sizeof b))
                    : (int)::recv(fd, b, std::min(n, sizeof b), 0);
        return r > 0 ? std::string(b, (size_t)r) : "";
    }
    // One whole response: head and Content-Length body
    std::string response() {
        std::string r;
        size_t end;
        while ((end = r.find("\r\n\r\n")) == std::string::npos) {
            std::string more = recv();
            if (more.empty()) return r;
            r += more;
        }
        size_t length = 0;
        size_t at = r.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(r.substr(at + 16));
        while (r.size() < end + 4 + length) {
            std::string more = recv(end + 4 + length - r.size());
            if (more.empty()) break;
            r += more;
        }
        return r;
    }
    // Everything until the server closes (or 10 s pass without data)
    std::string all() {
        std::string r, more;
        while (!(more = recv()).empty()) r += more;
        return r;
    }
};

// Sends a GET of uri on c
void get(Client &c, const std::string &uri) {
    c.send("GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// Whether done became true within about ten seconds
bool until(const std::function<bool()> &done) {
    for (int i = 0; i < 1000 && !done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

struct ConnectorTest : ::testing::Test {
    TempDir dir{"connector"};
    Engine_T engine = nullptr;
    Host_T host = nullptr;
    HttpConnector_T connector = nullptr;
    std::thread loop;
    int port = 0;

    void (*installed)(Context_T, HttpRequest_T, HttpResponse_T) = HttpConnector_Invoke;

    void SetUp() override {
        stopLoop = false;
        released = false;
        slowStarted = 0;
        waiting = 0;
        holding = 0;
        spinning = 0;
        for (auto &h : hold) h = false;
        Error_init(dir.file("error.log").c_str());
        HttpConnector_Invoke = echo;
        engine = Engine_new();
        host = addHost("localhost", true);
        connector = HttpConnector_new();
        HttpConnector_setEngine(connector, engine);
        HttpConnector_setPort(connector, 0);
        HttpConnector_setBindAddress(connector, "127.0.0.1");
        HttpConnector_setConnectionTimeout(connector, 2);
        HttpConnector_setProcessorThreads(connector, 4);
        HttpConnector_setContentLengthBufferLimit(connector, 64);
    }
    void TearDown() override {
        released = true;
        if (loop.joinable()) {
            stopLoop = true;
            loop.join();
        }
        HttpConnector_stop(connector);
        Reactor_free(); // connections still registered abort themselves here
        HttpConnector_free(&connector);
        Engine_free(&engine);
        Error_destroy();
        HttpConnector_Invoke = installed;
    }
    // A host with a root context; its access log unbuffered so that tests can read it
    Host_T addHost(const char *name, bool isDefault, const std::string &certificate = "",
                   const std::string &key = "") {
        Host_T h = Host_new();
        Host_setName(h, name);
        if (!certificate.empty()) {
            Host_setCertificate(h, certificate.c_str());
            Host_setCertificateKey(h, key.c_str());
            Host_start(h); // its TLS context
        }
        Context_T root = Context_new();
        Context_setContextPath(root, "");
        Host_setDefaultContext(h, root);
        Logger_T access = Logger_new(dir.file(std::string(name) + ".access.log").c_str());
        Logger_setUnbuffered(access);
        Host_setAccessLogger(h, access);
        Engine_addHost(engine, h);
        if (isDefault) Engine_setDefaultHost(engine, h);
        return h;
    }
    // Starts the connector and runs the loop on its own thread until the test ends
    void start() {
        HttpConnector_start(connector);
        port = HttpConnector_getLocalPort(connector);
        ASSERT_GT(port, 0);
        Reactor_T R = Reactor_getInstance();
        Timer_T t = Reactor_createTimer(R);
        Timer_setHandler(t, [](Timer_T) {
            if (stopLoop) Reactor_stop(Reactor_getInstance());
        });
        Reactor_scheduleTimer(R, t, 50, 50);
        loop = std::thread([R] { Reactor_start(R); });
    }
    std::string errorLog() { return TempDir::read(dir.file("error.log")); }
    // The access log once it holds text (the loop writes a line just after sending the
    // response, so it may come a moment after the client has it), waiting up to 5 s
    std::string accessLog(const char *name = "localhost", const char *text = "\n") {
        std::string log;
        for (int i = 0; i < 500; i++) {
            log = TempDir::read(dir.file(std::string(name) + ".access.log"));
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return log;
    }
};

} // namespace

TEST_F(ConnectorTest, RequestIsAnsweredAndLogged) {
    start();
    Client c(port);
    c.send("GET /x?a=1 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: tester\r\n\r\n");
    std::string r = c.response();
    EXPECT_EQ(0u, r.find("HTTP/1.1 200 ")) << r;
    EXPECT_NE(std::string::npos, r.find("\r\n\r\nGET /x a=1")) << r;
    std::string log = accessLog("localhost", "\"tester\"");
    EXPECT_NE(std::string::npos, log.find("127.0.0.1 - - [")) << log;
    EXPECT_NE(std::string::npos, log.find("\"GET /x HTTP/1.1\" 200 10 \"-\" \"tester\"")) << log;
}

TEST_F(ConnectorTest, WorkersRunTheContext) {
    EXPECT_EQ(installed, &Context_invoke); // installed by request dispatch
}

TEST_F(ConnectorTest, AnErrorAnswerKeepsTheConnection) {
    HttpConnector_Invoke = notFound;
    start();
    Client c(port);
    // A 404 keeps the connection, so a second request follows on it
    for (const char *path : {"/a", "/b"}) {
        c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string r = c.response();
        EXPECT_EQ(0u, r.find("HTTP/1.1 404 ")) << r;
    }
    std::string log = accessLog("localhost", "GET /b");
    EXPECT_NE(std::string::npos, log.find("\"GET /b HTTP/1.1\" 404 ")) << log;
}

TEST_F(ConnectorTest, KeepAliveServesTwoRequestsOnOneConnection) {
    start();
    Client c(port);
    c.send("GET /one HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string first = c.response();
    c.send("GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string second = c.response();
    EXPECT_NE(std::string::npos, first.find("GET /one a=-")) << first;
    EXPECT_NE(std::string::npos, second.find("GET /two a=-")) << second;
    std::string log = accessLog("localhost", "GET /two");
    EXPECT_NE(std::string::npos, log.find("\"GET /one HTTP/1.1\" 200")) << log;
    EXPECT_NE(std::string::npos, log.find("\"GET /two HTTP/1.1\" 200")) << log;
}

TEST_F(ConnectorTest, Http10ClosesAfterTheResponse) {
    start();
    Client c(port);
    c.send("GET /old HTTP/1.0\r\n\r\n");
    std::string r = c.all(); // returns once the server closed
    EXPECT_EQ(0u, r.find("HTTP/1.")) << r;
    EXPECT_NE(std::string::npos, r.find("GET /old a=-")) << r;
}

TEST_F(ConnectorTest, LargeResponseArrivesWhole) {
    start();
    Client c(port);
    c.send("GET /big HTTP/1.0\r\n\r\n");
    std::string r = c.all();
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body) << r.substr(0, 300);
    EXPECT_EQ(0u, r.find("HTTP/1.")) << r.substr(0, 300);
    EXPECT_EQ(std::string(300000, 'x'), r.substr(body + 4));
    EXPECT_NE(std::string::npos, accessLog("localhost", "GET /big").find("\" 200 300000 "));
}

TEST_F(ConnectorTest, ConnectorErrorPagesCloseTheConnection) {
    start();
    struct {
        std::string request;
        const char *status;
        const char *logged;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "] HTTP 400 Bad Request"}, // no Host
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414 ",
         "] HTTP 414 Request URI too large Path too long"},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n", "HTTP/1.1 431 ",
         "] HTTP 431 Request Header Fields Too Large Request header too large"},
        // the log carries the size and the escaped first line, never the raw head
        {"GET /\x1b[2J HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n", "HTTP/1.1 431 ",
         "Request head exceeded maximum size 8192 -- \"GET /\\x1b[2J HTTP/1.1\"\n"},
    };
    for (auto &k : cases) {
        Client c(port);
        c.send(k.request);
        std::string r = c.all();
        EXPECT_EQ(0u, r.find(k.status)) << r.substr(0, 200);
        EXPECT_NE(std::string::npos, errorLog().find(k.logged)) << errorLog().substr(0, 500);
    }
    EXPECT_EQ(std::string::npos, errorLog().find(std::string(1000, 'a')));
}

TEST_F(ConnectorTest, ServletExceptionBecomes500) {
    start();
    Client c(port);
    c.send("GET /raise HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string r = c.all();
    EXPECT_EQ(0u, r.find("HTTP/1.1 500 ")) << r;
    EXPECT_NE(std::string::npos, errorLog().find("IOException: servlet failed raised in echo at "))
        << errorLog();
    EXPECT_NE(std::string::npos, errorLog().find("when processing URL /raise\n"));
}

TEST_F(ConnectorTest, BodiesAreReadIntoTheStore) {
    start();
    // A short body in memory sent with the head; a long one, past the buffer limit of 64
    // bytes, in a file and in two packets
    std::string value(200, 'v');
    struct {
        std::string first, second, expected;
    } cases[] = {
        {"a=short", "", "POST /form a=short"},
        {"a=" + value.substr(0, 50), value.substr(50), "POST /form a=" + value},
    };
    for (auto &k : cases) {
        Client c(port);
        size_t length = k.first.size() + k.second.size();
        c.send("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n" + k.first);
        if (!k.second.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.send(k.second);
        }
        std::string r = c.response();
        EXPECT_NE(std::string::npos, r.find(k.expected)) << r;
    }
}

TEST_F(ConnectorTest, StalledClientsAreDropped) {
    start();
    // Nothing at all: 408 from the connector after the connection timeout
    Client silent(port);
    std::string r = silent.all();
    EXPECT_EQ(0u, r.find("HTTP/1.1 408 ")) << r;
    // A head that came in part and no more: 408 once the connection timeout (2 s) from its
    // first byte has passed
    Client partial(port);
    auto begun = std::chrono::steady_clock::now();
    partial.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    partial.send("Host: localhost\r\n");
    r = partial.all();
    EXPECT_EQ(0u, r.find("HTTP/1.1 408 ")) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(3500));
    // A body that never comes
    Client body(port);
    body.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_EQ("", body.all());
    std::string log = errorLog();
    EXPECT_NE(std::string::npos, log.find("] HTTP 408 Request Timeout")) << log;
    EXPECT_NE(std::string::npos, log.find("could not read request body -- read timed out\n"))
        << log;
}

// Deadlines slow senders cannot stretch: a head has the connection timeout (2 s) from its
// first byte however it trickles, a TLS handshake that from the connection's start, and a
// body must come at 1 KiB/s on average over each window (the connection timeout here). An
// honest head in pieces within its time is served
TEST_F(ConnectorTest, SlowSendersCannotStretchTheirDeadlines) {
    start();
    auto trickle = [](Client &c, const std::string &bytes, int everyMs, bool *stopped) {
        for (char b : bytes) {
            if (::send(c.fd, &b, 1, MSG_NOSIGNAL) != 1) {
                *stopped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
        }
    };
    struct {
        const char *name;
        std::string lead, drip; // sent at once, then a byte every 150 ms
        const char *status;     // the answer expected, "" for a reset without one
    } cases[] = {
        {"head", "GET /slow HTTP/1.1\r\n", "Host: localhost\r\nX-Long: " + std::string(40, 'y'),
         "HTTP/1.1 408 "},
        {"body", "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n",
         std::string(40, 'z'), "HTTP/1.1 408 "},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        auto begun = std::chrono::steady_clock::now();
        c.send(k.lead);
        bool stopped = false;
        std::thread drip(trickle, std::ref(c), k.drip, 150, &stopped);
        std::string r = c.all();
        auto took = std::chrono::steady_clock::now() - begun;
        drip.join();
        EXPECT_EQ(0u, r.find(k.status)) << r;
        EXPECT_LT(took, std::chrono::milliseconds(4500));
    }
    EXPECT_NE(std::string::npos, errorLog().find("Request body too slow"));
    // A head in pieces that ends within its time is answered
    Client honest(port);
    for (std::string piece : {"GET /pieces HTTP/1.1\r\n", "Host: local", "host\r\n", "\r\n"}) {
        honest.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_NE(std::string::npos, honest.response().find("GET /pieces a=-"));
}

// Forms are parsed into parameters in memory: past their own limit they are refused before
// their body is read, counted or chunked
TEST_F(ConnectorTest, FormsHaveALimitOfTheirOwn) {
    HttpConnector_setMaxPostSize(connector, 1000);
    start();
    const std::string form = "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n";
    struct {
        std::string request;
        const char *status;
    } cases[] = {
        {form + "Content-Length: 1000\r\n\r\na=" + std::string(998, 'v'), "HTTP/1.1 200 "},
        {form + "Content-Length: 1001\r\n\r\n", "HTTP/1.1 413 "},
        {form + "Transfer-Encoding: chunked\r\n\r\n3e9\r\na=" + std::string(999, 'v') +
             "\r\n0\r\n\r\n",
         "HTTP/1.1 413 "},
        // Other bodies keep the body limit
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
         "Content-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
         "HTTP/1.1 200 "},
    };
    for (auto &k : cases) {
        Client c(port);
        c.send(k.request);
        std::string r = c.response();
        EXPECT_EQ(0u, r.find(k.status)) << k.request.substr(0, 120) << "\n" << r.substr(0, 200);
    }
}

TEST_F(ConnectorTest, StopEndsConnectionsInEveryState) {
    start();
    // One idle, one in the middle of a head, one kept alive after a response
    Client idle(port), partial(port), kept(port);
    partial.send("GET / HTTP/1.1\r\n");
    kept.send("GET /k HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(std::string::npos, kept.response().find("GET /k"));
    // TearDown stops everything; the sanitizers report what would be left behind
}

TEST_F(ConnectorTest, TlsPresentsTheCertificateTheClientNamed) {
    for (std::string h : {"a", "b"}) {
        std::string cmd = "cd " + dir.path +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -days 2 -keyout " +
                          h + ".key -out " + h + ".pem -subj /CN=" + h + ".example >/dev/null 2>&1";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    addHost("a.example", true, dir.file("a.pem"), dir.file("a.key"));
    addHost("b.example", false, dir.file("b.pem"), dir.file("b.key"));
    HttpConnector_setSecure(connector, true);
    start();
    struct {
        const char *serverName, *commonName;
    } cases[] = {{"b.example", "b.example"}, {"a.example", "a.example"}, {"other", "a.example"}};
    for (auto &k : cases) {
        Client c(port);
        EXPECT_EQ(k.commonName, c.handshake(k.serverName));
        c.send(std::string("GET /tls HTTP/1.1\r\nHost: ") + k.serverName + "\r\n\r\n");
        std::string r = c.response();
        EXPECT_EQ(0u, r.find("HTTP/1.1 200 ")) << r;
        EXPECT_NE(std::string::npos, r.find("GET /tls a=-")) << r;
    }
    EXPECT_NE(std::string::npos,
              accessLog("b.example", "GET /tls").find("\"GET /tls HTTP/1.1\" 200"));
    // The head's time counts from the connection's start, the handshake's included: a
    // client that handshakes late and then sends nothing has its 408 at the connection
    // timeout (2 s), not that long after the handshake
    {
        auto begun = std::chrono::steady_clock::now();
        Client late(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ("a.example", late.handshake("a.example"));
        std::string r = late.all();
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(0u, r.find("HTTP/1.1 408 ")) << r;
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
    // A client that stalls in the handshake is dropped
    Client stalled(port);
    stalled.send(std::string("\x16\x03\x01", 3));
    EXPECT_EQ("", stalled.all());
    // and so is one that trickles its handshake in: the handshake has the connection timeout
    // (2 s) from the connection's start, however often a byte comes
    Client drip(port);
    auto dripped = std::chrono::steady_clock::now();
    std::atomic<bool> closed{false};
    std::thread sender([&] {
        std::string hello = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
        for (char b : hello) {
            if (closed || ::send(drip.fd, &b, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_EQ("", drip.all());
    closed = true;
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - dripped, std::chrono::milliseconds(4500));
}

TEST_F(ConnectorTest, StartAndStopAreReported) {
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    HttpConnector_start(connector);
    HttpConnector_stop(connector);
    std::string out = testing::internal::GetCapturedStdout();
    Container_Debug = 0;
    // The pool's base (a worker per core, up to the 4) starts with the connector: its
    // workers accept
    std::string workers;
    for (long i = std::min(sysconf(_SC_NPROCESSORS_ONLN), 4L); i > 0; i--)
        workers += "Processor thread shutting down\n";
    EXPECT_EQ("Starting IPv4 Connector with scheme 'http' at 127.0.0.1:0 with 4 processor threads\n"
              "Stopping IPv4 Connector with scheme 'http' at 127.0.0.1:0\n" +
                  workers + "Connector stopped\n",
              out);
    // Stopped means closed: nothing listens any more
    EXPECT_EQ(-1, HttpConnector_getLocalPort(connector));
}

// Requests sent together in one write, plain and through TLS, are all answered in order;
// the body reader takes exactly the declared length, so the bytes after a body are the
// next request; Keep-Alive counts the requests the connection has left
TEST_F(ConnectorTest, PipelinedRequestsAreAnsweredInOrder) {
    for (std::string h : {"p"}) {
        std::string cmd = "cd " + dir.path +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -days 2 -keyout " +
                          h + ".key -out " + h + ".pem -subj /CN=localhost >/dev/null 2>&1";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    HttpConnector_T secure = HttpConnector_new();
    HttpConnector_setEngine(secure, engine);
    HttpConnector_setPort(secure, 0);
    HttpConnector_setBindAddress(secure, "127.0.0.1");
    HttpConnector_setSecure(secure, true);
    Host_T tlsHost = addHost("tls.example", false, dir.file("p.pem"), dir.file("p.key"));
    (void)tlsHost;
    HttpConnector_start(secure);
    int securePort = HttpConnector_getLocalPort(secure);
    start();
    std::string pipeline = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
                           "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=123"
                           // a chunked body: the next request starts where its framing ends
                           "POST /chunked HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "2\r\na=\r\n3\r\n456\r\n0\r\n\r\n"
                           "GET /b?a=2 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                           "GET /c HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Over TLS in one record, and in records of 7 bytes sent at once: several records (a
    // head cut in pieces, many requests) may arrive with one event and are all read
    for (int records : {0, 1, 7}) {
        bool tls = records > 0;
        Client c(tls ? securePort : port);
        if (tls) {
            ASSERT_FALSE(c.handshake("tls.example").empty());
        }
        if (records == 7)
            for (size_t at = 0; at < pipeline.size(); at += 7) c.send(pipeline.substr(at, 7));
        else
            c.send(pipeline);
        std::string r = c.all(); // the last request closes the connection
        size_t a = r.find("GET /a a=-"), post = r.find("POST /form a=123"),
               chunked = r.find("POST /chunked a=456"), b = r.find("GET /b a=2"),
               last = r.find("GET /c a=-");
        EXPECT_NE(std::string::npos, a) << (tls ? "tls " : "plain ") << r;
        EXPECT_TRUE(a < post && post < chunked && chunked < b && b < last) << r;
        EXPECT_NE(std::string::npos, r.find("Keep-Alive: timeout=15, max=99\r\n")) << r;
        EXPECT_NE(std::string::npos, r.find("Keep-Alive: timeout=15, max=97\r\n")) << r;
        EXPECT_EQ(5u, [&] {
            size_t n = 0;
            for (size_t at = 0; (at = r.find("HTTP/1.1 200 ", at)) != std::string::npos; at++)
                n++;
            return n;
        }()) << r;
    }
    // Stopped where the server stops its connectors: with the loop no longer running
    stopLoop = true;
    loop.join();
    HttpConnector_stop(secure);
    HttpConnector_free(&secure);
}

// Workers that spin before they sleep answer alike: back-to-back requests on kept-alive
// connections, requests that come after the spins gave up, pipelined ones, and a stop
TEST_F(ConnectorTest, BusyPollingWorkersAnswerAlike) {
    HttpConnector_setBusyPoll(connector, 2000);
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; i++) clients.push_back(std::make_unique<Client>(port));
    for (int round = 0; round < 8; round++) {
        for (auto &c : clients) {
            std::string path = "/r" + std::to_string(round);
            c->send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            std::string r = c->response();
            EXPECT_NE(std::string::npos, r.find("GET " + path + " a=-")) << r;
        }
        // Later rounds come after several spins found nothing
        if (round >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clients[0]->send("GET /p1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                     "GET /p2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string both;
    while (both.find("GET /p2 a=-") == std::string::npos) {
        std::string more = clients[0]->recv();
        if (more.empty()) break;
        both += more;
    }
    EXPECT_LT(both.find("GET /p1 a=-"), both.find("GET /p2 a=-")) << both;
    EXPECT_NE(std::string::npos, both.find("GET /p2 a=-")) << both;
    HttpConnector_stop(connector);
    for (auto &c : clients) EXPECT_EQ("", c->all());
}

// The keep-alive budget is the connector's: with 2, the second answer closes
TEST_F(ConnectorTest, KeepAliveBudgetIsTheConnectorsSetting) {
    HttpConnector_setMaxKeepAliveRequests(connector, 2);
    start();
    Client c(port);
    c.send("GET /1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string first = c.response();
    EXPECT_NE(std::string::npos, first.find("Keep-Alive: timeout=15, max=1\r\n")) << first;
    c.send("GET /2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string second = c.all();
    EXPECT_NE(std::string::npos, second.find("Connection: close\r\n")) << second;
    EXPECT_NE(std::string::npos, second.find("GET /2 a=-")) << second;
}

// A client that reads slowly gets the whole answer while the workers serve others, and
// partial writes resume where they stopped
TEST_F(ConnectorTest, SlowReaderGetsTheWholeAnswerWithoutHoldingOthers) {
    start();
    Client slow(port, 4096);
    slow.send("GET /big HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The stalled answer holds at most its own worker
    Client other(port);
    other.send("GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(std::string::npos, other.response().find("GET /other a=-"));
    std::string r;
    for (std::string more; !(more = slow.recv(1000)).empty();) {
        r += more;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body) << r.substr(0, 300);
    EXPECT_EQ(std::string(300000, 'x'), r.substr(body + 4));
}

// A servlet that writes for a client that reads nothing is stopped once the answer's unsent
// bytes pass their bound and a wait brought no progress: its worker is not held, nor memory
TEST_F(ConnectorTest, AnswerBytesHeldForAClientThatDoesNotReadAreBounded) {
    start();
    floodHeld = 0;
    floodDone = false;
    Client deaf(port, 4096);
    deaf.send("GET /flood HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // A few waits of 3 s without progress (the socket's own buffers fill first)
    for (int i = 0; i < 3000 && !floodDone; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(floodDone.load());
    // No more than the stream's buffer and the piece being written
    EXPECT_LT(floodHeld.load(), 8192L + (64 << 10));
}

// A slow but steady reader is waited for as long as it takes the answer, however long the
// socket takes to make room enough to report (the connection timeout is 2 s here); longer
// than any fixed time for the whole answer (a write once had 15 s)
TEST_F(ConnectorTest, SlowButSteadyDownloadsAreNotCut) {
    start();
    Client slow(port, 16384);
    slow.send("GET /huge HTTP/1.0\r\n\r\n");
    std::string r;
    auto begun = std::chrono::steady_clock::now();
    // 32 KiB a second for seventeen seconds
    while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(17)) {
        std::string more = slow.recv(3276);
        ASSERT_FALSE(more.empty()) << "cut after " << r.size() << " bytes";
        r += more;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::string::npos, errorLog().find("write timed out"));
}

// A client that asks before sending its body gets the interim answer first; a chunked
// upload is read into the store like a counted one
// Servlets that block (asleep, as on a database or a slow peer) on every worker of the
// pool's base: the pool grows and other requests are still answered meanwhile
TEST_F(ConnectorTest, BlockedServletsHoldOnlyTheirOwnWorkers) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int base = (int)std::max(1L, cores);
    HttpConnector_setProcessorThreads(connector, base + 1);
    HttpConnector_setProcessorTimeout(connector, 600); // no worker retires for being idle
    start();
    // Twice: the pool shrinks back while requests keep coming, and with none at all (the
    // extra workers wake by themselves to retire: events would wake only the latest waiter)
    for (bool requests : {true, false}) {
        SCOPED_TRACE(requests ? "requests keep coming" : "no requests");
        released = false;
        waiting = 0;
        std::vector<std::unique_ptr<Client>> blocked;
        for (int i = 0; i < base; i++) {
            blocked.push_back(std::make_unique<Client>(port));
            blocked.back()->send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
        }
        for (int i = 0; i < 1000 && waiting < base; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(base, waiting.load());
        Client other(port);
        other.send("GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string r = other.response();
        EXPECT_NE(std::string::npos, r.find("GET /other a=-")) << r;
        EXPECT_EQ(base, waiting.load()); // answered while every one of them still waited
        // The pool grew past the base for them ...
        HttpConnector_Load load;
        HttpConnector_getLoad(connector, &load);
        EXPECT_GT(load.busyWorkers + load.idleWorkers, base);
        released = true;
        for (auto &c : blocked) {
            r = c->response();
            EXPECT_NE(std::string::npos, r.find("GET /wait a=-")) << r;
        }
        // ... and shrinks back once they are done
        for (int i = 0; i < 500; i++) {
            if (requests) {
                Client again(port);
                again.send("GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n");
                EXPECT_NE(std::string::npos, again.response().find("GET /other a=-"));
            }
            HttpConnector_getLoad(connector, &load);
            if (load.busyWorkers + load.idleWorkers <= base) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(base, load.busyWorkers + load.idleWorkers);
    }
}

// Requests that compute on every worker of the pool's base do not stall the others: a
// poller held up on a request, running or not, is replaced, so new connections are
// accepted and answered while they compute
TEST_F(ConnectorTest, ComputingServletsHoldOnlyTheirOwnWorkers) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int base = (int)std::max(1L, std::min(cores, 4L));
    HttpConnector_setProcessorThreads(connector, 2 * base + 2);
    start();
    std::vector<std::unique_ptr<Client>> computing;
    for (int i = 0; i < base; i++) {
        computing.push_back(std::make_unique<Client>(port));
        get(*computing.back(), "/spin");
    }
    ASSERT_TRUE(until([&] { return spinning == base; }));
    for (int i = 0; i < 3; i++) {
        Client quick(port);
        get(quick, "/quick");
        std::string r = quick.response();
        EXPECT_NE(std::string::npos, r.find("GET /quick a=-")) << r;
        EXPECT_EQ(base, spinning.load()); // answered while every one of them still computed
    }
    released = true;
    for (auto &c : computing) EXPECT_NE(std::string::npos, c->response().find("GET /spin a=-"));
}

// With every worker the pool may have started and held up, a connection whose last request
// held its worker up waits behind a quick one: the worker that comes free answers the
// quick request first instead of blocking on the slow connection's next request
TEST_F(ConnectorTest, QuickRequestsGoAheadOfSlowConnectionsWhenThePoolIsFull) {
    int all = (int)std::max(1L, std::min(sysconf(_SC_NPROCESSORS_ONLN), 4L));
    HttpConnector_setProcessorThreads(connector, all); // the base is the whole pool
    start();
    // A request of this connection holds its worker up: the connection counts as slow
    Client slow(port);
    get(slow, "/hold/1");
    ASSERT_TRUE(until([] { return holding == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    hold[1] = true;
    EXPECT_NE(std::string::npos, slow.response().find("GET /hold/1")) << "first";
    ASSERT_TRUE(until([] { return holding == 0; }));
    // Every worker held up
    std::vector<std::unique_ptr<Client>> blockers;
    for (int i = 0; i < all; i++) {
        blockers.push_back(std::make_unique<Client>(port));
        get(*blockers.back(), i == 0 ? "/hold/3" : "/hold/2");
        ASSERT_TRUE(until([&] { return holding == i + 1; }));
    }
    // The slow connection's next request, then a quick one; one worker comes free
    get(slow, "/hold/4");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client quick(port);
    get(quick, "/other");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold[3] = true;
    EXPECT_NE(std::string::npos, blockers[0]->response().find("GET /hold/3"));
    std::string r = quick.response();
    EXPECT_NE(std::string::npos, r.find("GET /other a=-")) << r;
    // The slow connection is served next, and answered once released
    EXPECT_TRUE(until([&] { return holding == all; }));
    released = true;
    r = slow.response();
    EXPECT_NE(std::string::npos, r.find("GET /hold/4")) << r;
}

// A worker takes the events waiting in the set together; when the servlet of one of them
// then blocks, the others are handed to a worker that comes free instead of waiting for it
TEST_F(ConnectorTest, EventsTakenWithABlockedRequestAreHandedOver) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int all = 2 * (int)std::max(1L, std::min(cores, 4L));
    HttpConnector_setProcessorThreads(connector, all);
    start();
    // Every worker the pool may have holds a request (it grows while they are held up)
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < all; i++) {
        held.push_back(std::make_unique<Client>(port));
        get(*held.back(), "/hold/" + std::to_string(i));
        ASSERT_TRUE(until([&] { return holding == i + 1; })) << i;
    }
    // Two requests wait in the set: one that will block, then a quick one
    Client blocking(port), quick(port);
    get(blocking, "/hold/9");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    get(quick, "/quick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A worker comes free and takes both: it blocks on the first
    hold[0] = true;
    EXPECT_NE(std::string::npos, held[0]->response().find("GET /hold/0"));
    ASSERT_TRUE(until([&] { return holding == all; }));
    // Another comes free: the quick one is answered by it while the first still blocks
    hold[1] = true;
    EXPECT_NE(std::string::npos, held[1]->response().find("GET /hold/1"));
    std::string r = quick.response();
    EXPECT_NE(std::string::npos, r.find("GET /quick a=-")) << r;
    EXPECT_EQ(all - 1, holding.load());
    released = true;
    EXPECT_NE(std::string::npos, blocking.response().find("GET /hold/9"));
}

// A worker's batch holds a request that blocks, then the next request of a kept-alive
// connection that another worker is still serving. The timer hands that event over while
// its connection is busy: it must not be lost, since the set reports those bytes only once
TEST_F(ConnectorTest, NextRequestOfABusyConnectionHandedOverIsAnswered) {
    HttpConnector_setProcessorThreads(connector, 2);
    start();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        released = false;
        for (auto &h : hold) h = false;
        // Nothing held up lately: workers take events in batches
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Client first(port), other(port), blocking(port);
        get(first, "/hold/1");
        ASSERT_TRUE(until([] { return holding == 1; }));
        get(other, "/hold/3");
        ASSERT_TRUE(until([] { return holding == 2; }));
        // Both workers busy: the blocking request and first's next one wait in the set, and
        // the worker that comes free takes them together
        get(blocking, "/hold/2");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        get(first, "/next");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        hold[3] = true;
        EXPECT_NE(std::string::npos, other.response().find("GET /hold/3"));
        // The batch's taker blocks on /hold/2 and the timer hands /next over
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hold[1] = true;
        // Both answers, which may come in one read
        std::string r, more;
        while (r.find("GET /next a=-") == std::string::npos && !(more = first.recv()).empty())
            r += more;
        EXPECT_NE(std::string::npos, r.find("GET /hold/1")) << r;
        EXPECT_NE(std::string::npos, r.find("GET /next a=-")) << r;
        released = true;
        EXPECT_NE(std::string::npos, blocking.response().find("GET /hold/2"));
        ASSERT_TRUE(until([] { return holding == 0; }));
    }
}

TEST_F(ConnectorTest, ExpectContinueAndChunkedBodies) {
    start();
    Client c(port);
    c.send("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", c.recv(25));
    c.send("a=xyz");
    std::string r = c.response();
    EXPECT_EQ(0u, r.find("HTTP/1.1 200 ")) << r;
    EXPECT_NE(std::string::npos, r.find("POST /form a=xyz")) << r;
    // curl sends a chunked body after its own 100-continue wait
    std::string file = dir.file("upload.txt");
    FILE *f = fopen(file.c_str(), "w");
    fputs("a=", f);
    for (int i = 0; i < 5000; i++) fputc('c', f);
    fclose(f);
    std::string out = dir.file("curl.out");
    std::string cmd = "curl -s -m 20 -o " + out +
                      " -H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' -H "
                      "'Content-Type: application/x-www-form-urlencoded' --data-binary @" +
                      file + " http://127.0.0.1:" + std::to_string(port) + "/up";
    // The running loop may reap curl before system() does, so its status is not read:
    // what curl received is the evidence
    (void)!system(cmd.c_str());
    EXPECT_EQ("POST /up a=" + std::string(5000, 'c'), TempDir::read(out));
}

// Connects to the port; false when refused
// A chunk size that is not hexadecimal is the client's error: 400, then the connection
// closes, and the log blames the client rather than the network
TEST_F(ConnectorTest, MalformedChunkSizeAnswers400) {
    start();
    for (const char *size : {"zz6", "-6", "6;\x01", "0x6"}) {
        SCOPED_TRACE(size);
        Client c(port);
        c.send(std::string("POST /up HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n\r\n") +
               size + "\r\na=1234\r\n0\r\n\r\n");
        std::string r = c.all();
        EXPECT_EQ(0u, r.find("HTTP/1.1 400 ")) << r;
        EXPECT_NE(std::string::npos, r.find("Connection: close")) << r;
    }
    std::string log = errorLog();
    EXPECT_NE(std::string::npos, log.find("HTTP 400")) << log;
    EXPECT_EQ(std::string::npos, log.find("network error")) << log;
}

static bool _accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return connected;
}

// A graceful stop: the load shows what is open, new connections are refused at once, the
// request in progress finishes and its answer closes the connection; idle ones do not
// hold the drain up. When the grace time runs out first, the drain gives up.
TEST_F(ConnectorTest, DrainFinishesRequestsInProgressWithinTheGraceTime) {
    for (bool finishes : {true, false}) {
        SCOPED_TRACE(finishes ? "finishes" : "grace runs out");
        if (!finishes) {
            TearDown();
            SetUp();
            HttpConnector_setProcessorTimeout(connector, 1);
        }
        start();
        Client fresh(port), kept(port), slow(port);
        kept.send("GET /k HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_NE(std::string::npos, kept.response().find("GET /k"));
        slow.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
        for (int i = 0; i < 1000 && !slowStarted; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(slowStarted, 1);
        // The kept connection's worker hands it back just after the client has the answer
        HttpConnector_Load load;
        for (int i = 0; i < 1000; i++) {
            HttpConnector_getLoad(connector, &load);
            if (load.idle == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(load.open, 3);
        EXPECT_EQ(load.idle, 2);
        EXPECT_EQ(load.queued, 0);
        EXPECT_GE(load.busyWorkers, 1);
        // The drain runs where the loop ran: the loop ends first
        stopLoop = true;
        loop.join();
        std::atomic<int> drained{-1};
        std::thread drain([&] { drained = HttpConnector_drain(connector) ? 1 : 0; });
        for (int i = 0; i < 1000 && _accepts(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(_accepts(port));
        if (finishes) {
            EXPECT_EQ(drained, -1);
            released = true;
        }
        drain.join();
        EXPECT_EQ(drained, finishes ? 1 : 0);
        released = true;
        std::string answer = slow.all();
        EXPECT_NE(std::string::npos, answer.find("GET /slow"));
        EXPECT_NE(std::string::npos, answer.find("Connection: close"));
        if (!finishes) {
            std::string expected = "Connector at port " + std::to_string(port) +
                                   ": requests still in progress after 1 seconds -- ending them";
            EXPECT_NE(std::string::npos, errorLog().find(expected));
        }
    }
}
