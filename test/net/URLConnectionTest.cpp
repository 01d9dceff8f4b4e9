#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestUtil.h"
#include "io/InputStream.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "ssl/SSLClientConfig.h"
#include "thread/Thread.h"

namespace {

// Runs a shell command inside dir; a failure fails the test
void run(const TempDir &dir, const std::string &cmd) {
    std::string full = "cd " + dir.path + " && (" + cmd + ") >/dev/null 2>&1";
    if (system(full.c_str()) != 0) ADD_FAILURE() << "failed: " << cmd;
}

// A directory of its own for each test process, removed at exit
const TempDir &temp() {
    static TempDir t{"urltest"};
    return t;
}

// A test CA and a certificate for localhost that it signed, made once
const TempDir &certificates() {
    static bool made = false;
    const TempDir &t = temp();
    if (!made) {
        made = true;
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run(t,
            "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        run(t,
            "openssl req " + ec + " -keyout localhost.key -out localhost.csr -subj /CN=localhost");
        run(t, "printf 'subjectAltName=DNS:localhost\\n' > localhost.ext");
        run(t,
            "openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile localhost.ext -out localhost.pem");
    }
    return t;
}

std::string readAll(InputStream_T in) {
    std::string s;
    int c;
    while ((c = InputStream_read(in)) >= 0) s += (char)c;
    return s;
}

// A server on loopback for one connection: it reads a request (head and a body of
// Content-Length bytes), answers with the given bytes and closes. Over TLS when given a
// server context.
class HttpServer {
  public:
    std::string request;
    int port = 0;

    explicit HttpServer(std::string response, SSL_CTX *tls = nullptr, bool ipv6 = false)
        : response(std::move(response)), tls(tls) {
        if (ipv6) {
            listener = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            socklen_t len = sizeof a;
            if (bind(listener, (sockaddr *)&a, len) != 0 || listen(listener, 1) != 0) {
                close(listener);
                listener = -1;
                return;
            }
            getsockname(listener, (sockaddr *)&a, &len);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a;
            listener = loopbackListener(&a);
            port = ntohs(a.sin_port);
        }
        thread = std::thread([this] { serve(); });
    }
    ~HttpServer() { join(); }
    bool listening() const { return listener >= 0; }
    // Waits for the connection to be served; the request is complete afterwards
    void join() {
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        listener = -1;
    }

  private:
    std::string response;
    SSL_CTX *tls;
    int listener = -1;
    std::thread thread;

    void serve() {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL *ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                return;
            }
        }
        auto in = [&](char *b, int n) {
            return ssl ? SSL_read(ssl, b, n) : (int)recv(fd, b, n, 0);
        };
        size_t headEnd = std::string::npos, want = 0;
        char buf[4096];
        while (headEnd == std::string::npos || request.size() < want) {
            int n = in(buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, n);
            if (headEnd == std::string::npos &&
                (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                size_t cl = request.find("Content-Length: ");
                want = headEnd + 4 +
                       (cl < headEnd ? strtoul(request.c_str() + cl + 16, nullptr, 10) : 0);
            }
        }
        for (size_t sent = 0; sent < response.size();) {
            int n =
                ssl ? SSL_write(ssl, response.data() + sent, (int)(response.size() - sent))
                    : (int)send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }
};

class URLConnectionTest : public testing::Test {
  protected:
    URL_T url = nullptr;
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        if (url) URL_free(&url);
        ThreadData_set(SSLClient_Config, nullptr);
    }
    // Fetches url's body; "" and the exception in *caught when one was raised
    std::string fetch(const std::string &text, std::string *caught = nullptr) {
        if (url) URL_free(&url);
        url = URL_new(text.c_str());
        EXPECT_NE(nullptr, url) << text;
        std::string body;
        std::string e = CAUGHT(body = readAll(URL_getInputStream(url)));
        if (caught)
            *caught = e;
        else
            EXPECT_EQ("", e);
        return body;
    }
};

} // namespace

TEST_F(URLConnectionTest, FileURLsReadTheFile) {
    std::string content;
    for (int i = 0; content.size() < 20000; i++) content += "line " + std::to_string(i) + "\n";
    std::string path = temp().file("server.xml");
    FILE *f = fopen(path.c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);

    url = URL_create("file://%s", path.c_str());
    InputStream_T in = URL_getInputStream(url);
    EXPECT_EQ(content, readAll(in));
    EXPECT_EQ(in, URL_getInputStream(url)); // one stream per connection
    EXPECT_EQ(503, URLConnection_status(URL_getConnection(url)));
    URL_free(&url);

    // The scheme in any case
    url = URL_create("FILE://%s", path.c_str());
    EXPECT_EQ(content, readAll(URL_getInputStream(url)));
    URL_free(&url);

    url = URL_create("file://%s", temp().file("missing.xml").c_str());
    EXPECT_EQ("IOException: Cannot open the file '" + temp().file("missing.xml") +
                  "' for reading -- No such file or directory",
              CAUGHT(URL_getInputStream(url)));
    URL_free(&url);
    url = URL_new("file://host");
    EXPECT_EQ("IOException: The URL does not contain a file path", CAUGHT(URL_getInputStream(url)));
}

TEST_F(URLConnectionTest, OnlyFileAndHttpSchemesHaveConnections) {
    for (const char *text : {"ftp://h/x", "mysql://h/db", "file2://h/x"}) {
        url = URL_new(text);
        std::string expected = "IOException: Cannot create URLConnection -- Protocol '" +
                               std::string(URL_getProtocol(url)) + "' not supported";
        EXPECT_EQ(expected, CAUGHT(URL_getConnection(url)));
        EXPECT_EQ(expected, CAUGHT(URL_getInputStream(url)));
        URL_free(&url);
    }
    url = URL_new("HTTPS://h/");
    URLConnection_T C = URL_getConnection(url);
    EXPECT_EQ(C, URL_getConnection(url));
    // A connection made directly for another scheme opens nothing
    URL_T ftp = URL_new("ftp://h/x");
    URLConnection_T D = URLConnection_new(ftp);
    EXPECT_EQ("IOException: URL: Protocol not supported", CAUGHT(URLConnection_getInputStream(D)));
    URLConnection_free(&D);
    EXPECT_EQ(nullptr, D);
    URL_free(&ftp);
}

TEST_F(URLConnectionTest, MethodAndExtraHeaders) {
    url = URL_new("http://h/");
    URLConnection_T C = URL_getConnection(url);
    EXPECT_STREQ("GET", URLConnection_getMethod(C));
    URLConnection_setMethod(C, "post");
    EXPECT_STREQ("POST", URLConnection_getMethod(C));
    EXPECT_EQ("AssertException: Method not supported", CAUGHT(URLConnection_setMethod(C, "PUT")));
    EXPECT_EQ("AssertException: Method not supported", CAUGHT(URLConnection_setMethod(C, nullptr)));
    EXPECT_STREQ("POST", URLConnection_getMethod(C));
    URLConnection_addHeader(C, "X-Count", "%d", 1);
    URLConnection_addHeader(C, "x-count", "%d and %s", 2, "more");
    URLConnection_addHeader(C, "Accept", "text/plain");
    EXPECT_STREQ("2 and more", URLConnection_getHeader(C, "X-COUNT"));
    EXPECT_STREQ("text/plain", URLConnection_getHeader(C, "accept"));
    EXPECT_EQ(nullptr, URLConnection_getHeader(C, "Other"));
    EXPECT_EQ("AssertException: name", CAUGHT(URLConnection_getHeader(C, nullptr)));
    EXPECT_EQ(503, URLConnection_status(C));
}

TEST_F(URLConnectionTest, GetSendsTheRequestAndReadsTheBody) {
    HttpServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello body");
    std::string port = std::to_string(server.port);
    url = URL_new(("http://joe:p%40ss@127.0.0.1:" + port + "/a%20b/c?x=1&y=a+b#frag").c_str());
    URLConnection_T C = URL_getConnection(url);
    URLConnection_addHeader(C, "X-Test", "%d", 42);
    InputStream_T in = URL_getInputStream(url);
    EXPECT_EQ(200, URLConnection_status(C));
    EXPECT_EQ("hello body", readAll(in));
    EXPECT_EQ(in, URL_getInputStream(url)); // the request is made once
    server.join();
    EXPECT_EQ("GET /a%20b/c?x=1&y=a+b HTTP/1.1\r\n"
              "Authorization: Basic am9lOnBAc3M=\r\n"
              "X-Test: 42\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Connection: close\r\n\r\n",
              server.request);
}

TEST_F(URLConnectionTest, PostSendsTheQueryStringAsAFormBody) {
    HttpServer server("HTTP/1.1 201 Created\r\n\r\n");
    std::string port = std::to_string(server.port);
    url = URL_new(("http://user@localhost:" + port + "/form?a=1&b=%41").c_str());
    URLConnection_T C = URL_getConnection(url);
    URLConnection_setMethod(C, "POST");
    URLConnection_addHeader(C, "Connection", "keep-alive");
    EXPECT_EQ("", readAll(URL_getInputStream(url)));
    EXPECT_EQ(201, URLConnection_status(C));
    server.join();
    // No Authorization without a password, no "Connection: close" over the caller's own
    EXPECT_EQ("POST /form HTTP/1.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 9\r\n"
              "Connection: keep-alive\r\n"
              "Host: localhost:" +
                  port +
                  "\r\n\r\n"
                  "a=1&b=%41",
              server.request);

    HttpServer empty("HTTP/1.1 200 OK\r\n\r\n");
    URL_free(&url);
    url = URL_new(("http://127.0.0.1:" + std::to_string(empty.port)).c_str());
    URLConnection_setMethod(URL_getConnection(url), "POST");
    EXPECT_EQ("", readAll(URL_getInputStream(url)));
    empty.join();
    EXPECT_EQ(0u, empty.request.find("POST / HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, empty.request.find("Content-Length: 0\r\n"));
}

TEST_F(URLConnectionTest, ResponseHeadsAreReadUpToTheBody) {
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 48; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    struct {
        std::string response, body;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6\r\n "
         "world\r\n0\r\n\r\n",
         "hello world", 200},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "gone", 404},
        {"HTTP/1.1 200 OK\n\nbare line ends", "bare line ends", 200},
        {"HTTP/1.1 204 No Content\r\n", "", 204}, // the head ends with the input
        // 49 header lines are accepted
        {many + "Last: 1\r\n\r\nbody", "body", 200},
        // A header line longer than the line buffer is one line, not two
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(247, 'x') + "\r\nX-After: 1\r\n\r\nbody",
         "body", 200},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(600, 'x') + "\r\n\r\nbody", "body", 200},
        {"HTTP/1.1 302 " + std::string(400, 'F') + "\r\nLocation: /x\r\n\r\nbody", "body", 302},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response.substr(0, 60));
        HttpServer server(c.response);
        EXPECT_EQ(c.body, fetch("http://127.0.0.1:" + std::to_string(server.port) + "/"));
        EXPECT_EQ(c.status, URLConnection_status(URL_getConnection(url)));
    }
}

TEST_F(URLConnectionTest, BadResponsesRaise) {
    std::string tooMany = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 50; i++) tooMany += "X-" + std::to_string(i) + ": v\r\n";
    struct {
        std::string response, caught;
        int status;
    } cases[] = {
        {"", "IOException: No response from 127.0.0.1", 503},
        {"SSH-2.0-OpenSSH_9.2\r\n", "IOException: 127.0.0.1 did not return a HTTP response", 503},
        {"HTTP/2 200\r\n\r\n", "IOException: 127.0.0.1 did not return a HTTP response", 503},
        {"HTTP/1.1 OK\r\n\r\n", "IOException: Cannot read HTTP status from 127.0.0.1", 503},
        {"HTTP/1.1\r\n", "IOException: Cannot read HTTP status from 127.0.0.1", 503},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "IOException: Invalid username or password", 401},
        {tooMany + "\r\nbody", "IOException: HTTP response too large", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response.substr(0, 40));
        HttpServer server(c.response);
        std::string caught;
        fetch("http://127.0.0.1:" + std::to_string(server.port) + "/", &caught);
        EXPECT_EQ(c.caught, caught);
        EXPECT_EQ(c.status, URLConnection_status(URL_getConnection(url)));
    }
}

TEST_F(URLConnectionTest, RequestsCannotBeBrokenByTheURL) {
    // Decoded path bytes are encoded again and raw query bytes that cannot stand in a
    // request line are encoded, so neither can add a header line
    HttpServer server("HTTP/1.1 200 OK\r\n\r\nok");
    std::string port = std::to_string(server.port);
    EXPECT_EQ("ok",
              fetch("http://127.0.0.1:" + port + "/a%0D%0AInjected:%20x%25?q=a b\r\nX-Evil: 1"));
    server.join();
    EXPECT_EQ(0u, server.request.find(
                      "GET /a%0D%0AInjected:%20x%25?q=a%20b%0D%0AX-Evil:%201 HTTP/1.1\r\n"))
        << server.request;
    EXPECT_EQ(std::string::npos, server.request.find("\nInjected"));
    EXPECT_EQ(std::string::npos, server.request.find("\nX-Evil"));
}

TEST_F(URLConnectionTest, CredentialsAndAddressesAreChecked) {
    // "user:password" encodes to at most 255 characters: 189 bytes
    std::string user(100, 'u'), fits(88, 'p'), tooLong(89, 'p');
    {
        HttpServer server("HTTP/1.1 200 OK\r\n\r\n");
        fetch("http://" + user + ":" + fits + "@127.0.0.1:" + std::to_string(server.port) + "/");
        server.join();
        EXPECT_NE(std::string::npos, server.request.find("Authorization: Basic "));
    }
    {
        HttpServer server("HTTP/1.1 200 OK\r\n\r\n");
        std::string caught;
        fetch("http://" + user + ":" + tooLong + "@127.0.0.1:" + std::to_string(server.port) + "/",
              &caught);
        EXPECT_EQ("IOException: Authentication failed: Username and password too long", caught);
    }
    std::string caught;
    fetch("http:///x", &caught);
    EXPECT_EQ("IOException: Host not specified in the URL", caught);
    fetch("httpx://h/", &caught);
    EXPECT_EQ("IOException: Port number not specified in the URL", caught);
    fetch("ftp://h/", &caught);
    EXPECT_EQ("IOException: Cannot create URLConnection -- Protocol 'ftp' not supported", caught);

    // Nobody listening: the socket's error, and a later call tries again
    int port;
    {
        sockaddr_in a;
        int l = loopbackListener(&a);
        port = ntohs(a.sin_port);
        close(l);
    }
    fetch("http://127.0.0.1:" + std::to_string(port) + "/", &caught);
    EXPECT_EQ("IOException: Connection refused", caught);
    EXPECT_EQ("IOException: Connection refused", CAUGHT(URL_getInputStream(url)));
}

TEST_F(URLConnectionTest, IPv6HostsAreBracketedInTheHostHeader) {
    HttpServer server("HTTP/1.1 200 OK\r\n\r\nsix", nullptr, true);
    if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback";
    std::string port = std::to_string(server.port);
    EXPECT_EQ("six", fetch("http://[::1]:" + port + "/v6"));
    server.join();
    EXPECT_NE(std::string::npos, server.request.find("\r\nHost: [::1]:" + port + "\r\n"))
        << server.request;
}

TEST_F(URLConnectionTest, HttpsFetchesOverVerifiedTLS) {
    const TempDir &c = certificates();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(ctx, c.file("localhost.pem").c_str()));
    ASSERT_EQ(1,
              SSL_CTX_use_PrivateKey_file(ctx, c.file("localhost.key").c_str(), SSL_FILETYPE_PEM));
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, c.file("ca.pem").c_str());
    ThreadData_set(SSLClient_Config, config);
    {
        HttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "7\r\nsecret \r\n4\r\ndata\r\n0\r\n\r\n",
                          ctx);
        std::string port = std::to_string(server.port);
        EXPECT_EQ("secret data", fetch("https://localhost:" + port + "/secure?k=v"));
        EXPECT_EQ(200, URLConnection_status(URL_getConnection(url)));
        URL_free(&url); // closes the TLS connection
        server.join();
        EXPECT_EQ(0u, server.request.find("GET /secure?k=v HTTP/1.1\r\n"));
        EXPECT_NE(std::string::npos, server.request.find("\r\nHost: localhost:" + port + "\r\n"));
    }
    {
        // A server the client's trust anchors do not vouch for is refused
        SSLClientConfig_T other = SSLClientConfig_new();
        SSLClientConfig_setCACertificatePath(other, c.file("localhost.pem").c_str());
        ThreadData_set(SSLClient_Config, other);
        HttpServer server("HTTP/1.1 200 OK\r\n\r\nsecret", ctx);
        std::string caught;
        EXPECT_EQ("", fetch("https://localhost:" + std::to_string(server.port) + "/", &caught));
        EXPECT_EQ(0u, caught.find("IOException: ")) << caught;
        EXPECT_EQ(503, URLConnection_status(URL_getConnection(url)));
        URL_free(&url);
        server.join();
        ThreadData_set(SSLClient_Config, config);
        SSLClientConfig_free(&other);
    }
    SSLClientConfig_free(&config);
    SSL_CTX_free(ctx);
}
