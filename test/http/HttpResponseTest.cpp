/*
 * Checks HttpResponse by writing each response into one end of a socket pair and parsing the bytes
 * that reach the other end. The fixture ties a request and a response to an arena-backed
 * OutputStream, and fresh() starts a new pair on the same socket. send() finalizes and flushes the
 * response, Wire splits the raw bytes into status line, header lines and body, and dechunk removes
 * chunked framing. Session, server-page and MIME tests swap the global HttpRequest_Services and
 * HttpResponse_Services tables for local functions and restore them afterwards. Those functions
 * share state through the globals theSession and pagesFreed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "../io/SocketPair.h"
#include "Container.h"
#include "TestUtil.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "system/Arena.h"
#include "system/FileCache.h"
#include "util/Str.h"

namespace {

/* A response as it came over the wire */
struct Wire {
    // The first line of the response, without its CRLF.
    std::string statusLine;
    // Each entry is one full header line, so a name sent twice gives two entries.
    std::vector<std::string> headers; // "Name: value", in the order sent
    std::string body;
    // True only when the blank line ending the head was found; when false, every other field stays
    // empty.
    bool ok = false;

    // The head is kept up to and including the last header's CRLF (end + 2), so every header line
    // ends in CRLF and the loop finds each one. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nx" this gives
    // headers {"A: 1"} and body "x". With "HTTP/1.1 200 OK\r\n\r\n", p starts at head.size() and
    // no headers are read.
    explicit Wire(const std::string &bytes) {
        size_t end = bytes.find("\r\n\r\n");
        // A truncated response gives ok == false instead of a partial parse.
        if (end == std::string::npos) return;
        std::string head = bytes.substr(0, end + 2);
        size_t eol = head.find("\r\n");
        statusLine = head.substr(0, eol);
        for (size_t p = eol + 2; p < head.size();) {
            size_t q = head.find("\r\n", p);
            headers.push_back(head.substr(p, q - p));
            p = q + 2;
        }
        // The body is everything after the blank line, with any chunk framing still in place.
        body = bytes.substr(end + 4);
        ok = true;
    }
    /* The values sent for name, in order */
    std::vector<std::string> values(const std::string &name) const {
        // The prefix match on name + ": " ignores case, so "X-Two" and "x-two" lines are both
        // returned, in wire order, as the text after the colon and space.
        std::vector<std::string> out;
        for (const std::string &h : headers)
            if (strncasecmp(h.c_str(), (name + ": ").c_str(), name.size() + 2) == 0)
                out.push_back(h.substr(name.size() + 2));
        return out;
    }
    std::string value(const std::string &name) const {
        std::vector<std::string> v = values(name);
        return v.empty() ? "<none>" : v[0];
    }
    // Returns the position of the first line that starts with name + ": ", matching case exactly,
    // or -1. Tests use it to check the order of headers.
    int index(const std::string &name) const {
        for (size_t i = 0; i < headers.size(); i++)
            if (headers[i].rfind(name + ": ", 0) == 0) return (int)i;
        return -1;
    }
};

/* The body of a chunked transfer; "<bad>" when the framing is wrong */
std::string dechunk(const std::string &s, bool *ended) {
    // Each step reads a hex size line and then that many bytes followed by CRLF. A zero-size chunk
    // ends the loop, and ended is set only if exactly CRLF follows it, which means no trailers.
    // For "5\r\nhello\r\n0\r\n\r\n": n=5, p=3, the CRLF at 8 matches, out becomes "hello" and
    // p=10. Then "0" sets p=13 and the rest is "\r\n", so ended is true.
    std::string out;
    size_t p = 0;
    *ended = false;
    for (;;) {
        size_t eol = s.find("\r\n", p);
        if (eol == std::string::npos) return "<bad>";
        // Sizes are parsed in base 16, so a chunk line "4e20" means 20000 bytes.
        size_t n = std::stoul(s.substr(p, eol - p), nullptr, 16);
        p = eol + 2;
        if (n == 0) {
            *ended = s.substr(p) == "\r\n";
            return out;
        }
        // A size that disagrees with the data returns "<bad>", which never equals an expected
        // body.
        if (s.compare(p + n, 2, "\r\n") != 0) return "<bad>";
        out += s.substr(p, n);
        p += n + 2;
    }
}

std::string sample(size_t n) {
    // Builds decimal counters joined by commas and cut to n, e.g. sample(5) is "0,1,2". Because
    // the content changes along its length, lost or misplaced bytes show up in comparisons.
    std::string s;
    for (size_t i = 0; s.size() < n; i++) s += std::to_string(i) + ",";
    s.resize(n);
    return s;
}

std::string builtinPage(int code, const char *reason, const std::string &message) {
    // Rebuilds the built-in error page byte for byte from the status, its reason text and an
    // already escaped message. The page ends with the container name and version from Container.
    return "<html>\r\n<head><title>" + std::to_string(code) + " " + reason +
           "</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>" + reason + "</h2>" + message +
           "\r\n<hr>" + Container_Name + "/" + Container_Version + "\r\n</body>\r\n</html>\r\n";
}

/* A response on one end of a socket pair, for a GET of /app/form on www.example.com:8080
 * in the context /app */
class HttpResponseTest : public ::testing::Test {
  protected:
    // The stream writes to pair.near; pair.receive() reads what the far end got.
    SocketPair pair;
    // One arena owns every stream, request and response made across fresh() calls; it is disposed
    // once, in TearDown.
    Arena_T arena = nullptr;
    Context_T context = nullptr;
    OutputStream_T S = nullptr;
    HttpRequest_T request = nullptr;
    HttpResponse_T H = nullptr;

    void SetUp() override {
        // Ignoring SIGPIPE makes writes to a closed peer return errors instead of ending the
        // process, which the last test relies on.
        signal(SIGPIPE, SIG_IGN);
        arena = Arena_new();
        context = Context_new();
        // The context path /app is what the session cookie Path and the redirect tests expect.
        Context_setContextPath(context, "/app");
        fresh();
    }
    void TearDown() override {
        // The response is freed before the stream ends and before the context and arena go,
        // because it refers to all three.
        if (H) HttpResponse_free(&H);
        if (S) OutputStream_end(S);
        Context_free(&context);
        Arena_dispose(&arena);
    }
    /* A new request and response on the same connection */
    void fresh(int method = HTTP_GET, const char *protocol = "HTTP/1.1") {
        // Freeing the previous response here runs its page cleanup, which the error-page test
        // counts. The old stream is not ended, and the new one writes to the same socket, as a
        // kept-alive connection would.
        if (H) HttpResponse_free(&H);
        S = OutputStream_alloc(arena, pair.near);
        request = HttpRequest_new(arena);
        HttpRequest_setMethod(request, method);
        HttpRequest_setProtocol(request, protocol);
        HttpRequest_setRequestURI(request, "/app/form");
        HttpRequest_setServerName(request, "www.example.com");
        HttpRequest_setServerPort(request, 8080);
        HttpRequest_setScheme(request, "http");
        H = HttpResponse_new(arena);
        // The request and response are linked both ways, so each can reach the other's state, such
        // as the session id or accept-encoding.
        HttpRequest_setResponse(request, H);
        HttpResponse_setRequest(H, request);
        // The response takes the request's protocol, so an HTTP/1.0 request changes the status
        // line, keep-alive and chunking.
        HttpResponse_setProtocol(H, protocol);
        HttpResponse_setOutputStream(H, S);
        HttpResponse_setContext(H, context);
    }
    /* Ends the response as the connector does and reads back what the client got */
    std::string send() {
        // Calls finalize as the connector does, then flushes for as long as flush returns a
        // positive value.
        HttpResponse_finalize(H);
        while (OutputStream_flush(S) > 0) continue;
        return pair.receive(); // the flushes put everything in the socket already
    }
    /* The body, taken out of its chunks when it came chunked */
    static std::string bodyOf(const Wire &w) {
        // Only an exact "chunked" value is decoded; otherwise the raw body is returned.
        if (w.value("Transfer-Encoding") != "chunked") return w.body;
        bool ended = false;
        std::string body = dechunk(w.body, &ended);
        // This uses EXPECT rather than ASSERT because the helper has to return a value.
        EXPECT_TRUE(ended);
        return body;
    }
    Wire sendWire() {
        // An unparsable reply is recorded as a failure, but the Wire is still returned so the test
        // can go on.
        Wire w(send());
        EXPECT_TRUE(w.ok);
        return w;
    }
};

/* ---------------------------------------------------------------- Status line and head */

TEST_F(HttpResponseTest, StatusLinesCarryTheReasonText) {
    // Each case pairs a code with its reason text. The codes 306, 418 and 0 have no entry and fall
    // back to "Unknown status". The text is checked both from HttpResponse_status and in the sent
    // status line.
    const struct {
        int code;
        const char *text;
    } cases[] = {{100, "Continue"},
                 {200, "OK"},
                 {203, "Non-Authoritative Information"},
                 {302, "Moved Temporarily"},
                 {307, "Temporary Redirect"},
                 {404, "Not Found"},
                 {413, "Request Entity too large"},
                 {416, "Range not satisfiable"},
                 {500, "Internal Server error"},
                 {505, "Version not supported"},
                 {306, "Unknown status"},
                 {418, "Unknown status"},
                 {0, "Unknown status"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(HttpResponse_status(c.code), c.text);
        // A response is sent once, so each case needs a new one.
        fresh();
        HttpResponse_setStatus(H, c.code);
        Wire w = sendWire();
        EXPECT_EQ(w.statusLine, "HTTP/1.1 " + std::to_string(c.code) + " " + c.text);
    }
    // The status line repeats the request's protocol.
    fresh(HTTP_GET, "HTTP/1.0");
    EXPECT_EQ(sendWire().statusLine, "HTTP/1.0 200 OK");
}

TEST_F(HttpResponseTest, HelloIsCountedWithTheHeadersEveryResponseCarries) {
    // The expected list shows the servlet's value replaced by SAMEORIGIN at the commit.
    HttpResponse_setHeader(H, "X-Frame-Options", "DENY"); // replaced at the commit
    HttpResponse_setHeader(H, "X-One", "%d", 1);
    HttpResponse_addHeader(H, "X-Two", "a");
    // A name that differs only in case joins the same header, so both values go out under "X-Two",
    // newest first.
    HttpResponse_addHeader(H, "x-two", "b");
    OutputStream_print(S, "hello");
    std::string bytes = send();
    Wire w(bytes);
    ASSERT_TRUE(w.ok) << bytes;
    EXPECT_EQ(w.body, "hello");
    EXPECT_EQ(w.statusLine, "HTTP/1.1 200 OK");
    // Date, Server and Content-Type keep the first three places. The remaining headers are
    // compared as sorted sets, and their order is checked separately below.
    ASSERT_GE(w.headers.size(), 3u);
    EXPECT_EQ(w.headers[0].rfind("Date: ", 0), 0u);
    // The date value has the fixed-width HTTP date form of 29 characters, so the line is 6 + 29 =
    // 35 characters long.
    EXPECT_EQ(w.headers[0].size(), 6u + 29u);
    EXPECT_EQ(w.headers[1], std::string("Server: ") + Container_Name + "/" + Container_Version);
    // With no content type set, the response sends text/plain.
    EXPECT_EQ(w.headers[2], "Content-Type: text/plain");
    // Newest name first, newest value first; then the keep-alive pair closes the head
    const std::vector<std::string> rest = {"Permissions-Policy: geolocation=(),microphone=()",
                                           "Referrer-Policy: same-origin",
                                           "X-XSS-Protection: 0",
                                           "X-Content-Type-Options: nosniff",
                                           "Content-Security-Policy: frame-ancestors 'self'",
                                           "Content-Length: 5",
                                           "X-Two: b",
                                           "X-Two: a",
                                           "X-One: 1",
                                           "X-Frame-Options: SAMEORIGIN",
                                           "Connection: keep-alive",
                                           "Keep-Alive: timeout=15, max=1"};
    // Sorting both lists makes this comparison independent of order.
    std::vector<std::string> got(w.headers.begin() + 3, w.headers.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = rest;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Order: the commit's own headers are newer than the servlet's
    EXPECT_LT(w.index("Permissions-Policy"), w.index("X-XSS-Protection"));
    EXPECT_LT(w.index("Content-Security-Policy"), w.index("Content-Length"));
    EXPECT_LT(w.index("Content-Length"), w.index("X-Two"));
    EXPECT_LT(w.index("X-Two"), w.index("X-One"));
    // The keep-alive pair always closes the head, after any header the servlet set.
    EXPECT_EQ(w.headers[w.headers.size() - 2], "Connection: keep-alive");
    EXPECT_EQ(w.headers.back(), "Keep-Alive: timeout=15, max=1");
    EXPECT_EQ(w.index("Transfer-Encoding"), -1);
    EXPECT_EQ(w.index("Strict-Transport-Security"), -1);
    EXPECT_TRUE(HttpResponse_isCommited(H));
    EXPECT_TRUE(HttpResponse_getKeepAlive(H));
    // Bytes written counts only the body: 5 for "hello".
    EXPECT_EQ(HttpResponse_getBytesWritten(H), 5);
}

// The head is gathered before it reaches the stream: one far longer than that buffer, with
// a value longer than it too, arrives whole and in order
TEST_F(HttpResponseTest, LargeHeadsArriveWhole) {
    // The 5000-byte value is longer than the stream buffer. The forty X-Many-i values are each 100
    // letters, cycling from a to z by i.
    std::string huge(5000, 'h');
    for (int i = 0; i < 40; i++)
        HttpResponse_setHeader(H, ("X-Many-" + std::to_string(i)).c_str(), "%s",
                               std::string(100, (char)('a' + i % 26)).c_str());
    HttpResponse_setHeader(H, "X-Huge", "%s", huge.c_str());
    OutputStream_print(S, "body");
    Wire w = sendWire();
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.statusLine, "HTTP/1.1 200 OK");
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(w.value(("X-Many-" + std::to_string(i)).c_str()),
                  std::string(100, (char)('a' + i % 26)));
    EXPECT_EQ(w.value("X-Huge"), huge);
    // X-Huge is set last, so newest-first order puts it ahead of X-Many-39, and X-Many-1 ahead of
    // X-Many-0.
    EXPECT_LT(w.index("X-Huge"), w.index("X-Many-39")); // newest first
    EXPECT_LT(w.index("X-Many-1"), w.index("X-Many-0"));
    EXPECT_EQ(w.headers.back(), "Keep-Alive: timeout=15, max=1");
    // bodyOf is used because this body may or may not come chunked.
    EXPECT_EQ(bodyOf(w), "body");
}

TEST_F(HttpResponseTest, TransportSecurityUnderTLSOrAnHttpsProxy) {
    // The header value is compared as this exact string.
    const char *hsts = "max-age=63072000; includeSubDomains";
    // A secure request adds Strict-Transport-Security.
    HttpRequest_setSecure(request, true);
    EXPECT_EQ(sendWire().value("Strict-Transport-Security"), hsts);
    HttpConnector_T connector = HttpConnector_new();
    // With a proxy connector, "HTTPS" adds the header and "http" does not, so the scheme is
    // compared without regard to case.
    for (const char *scheme : {"HTTPS", "http"}) {
        fresh();
        HttpConnector_setProxyScheme(connector, scheme);
        HttpResponse_setConnector(H, connector);
        EXPECT_EQ(sendWire().value("Strict-Transport-Security"),
                  strcmp(scheme, "http") ? hsts : "<none>")
            << scheme;
    }
    HttpConnector_free(&connector);
}

/* ---------------------------------------------------------------- Framing */

TEST_F(HttpResponseTest, BodyBeyondTheBufferGoesChunkedAndEndsAtFinalize) {
    // 20000 bytes exceeds the stream buffer, so the write commits the response before finalize
    // runs.
    std::string body = sample(20000);
    OutputStream_write(S, body.data(), (long)body.size()); // overflows: commits early
    EXPECT_TRUE(HttpResponse_isCommited(H));
    // Once committed, the head is fixed: setHeader is ignored and containsHeader sees nothing.
    HttpResponse_setHeader(H, "X-Late", "no"); // after the commit: nothing
    EXPECT_FALSE(HttpResponse_containsHeader(H, "X-Late"));
    Wire w = sendWire();
    EXPECT_EQ(w.value("Transfer-Encoding"), "chunked");
    // The length was unknown at the early commit, so the body is framed by chunks and no
    // Content-Length is sent.
    EXPECT_EQ(w.index("Content-Length"), -1);
    EXPECT_EQ(w.value("Connection"), "keep-alive");
    bool ended = false;
    EXPECT_EQ(dechunk(w.body, &ended), body);
    EXPECT_TRUE(ended);
}

TEST_F(HttpResponseTest, ClosingResponsesAreNeverChunked) {
    // Round 0 sets Connection: close itself; round 1 uses an HTTP/1.0 request. Both must send the
    // body raw.
    std::string body = sample(20000);
    // The servlet closes the connection; an HTTP/1.0 client cannot read chunks
    for (int round = 0; round < 2; round++) {
        if (round == 0) {
            HttpResponse_setHeader(H, "Connection", "close");
        } else {
            fresh(HTTP_GET, "HTTP/1.0");
        }
        OutputStream_write(S, body.data(), (long)body.size());
        Wire w = sendWire();
        EXPECT_EQ(w.index("Transfer-Encoding"), -1) << round;
        EXPECT_EQ(w.index("Keep-Alive"), -1) << round;
        // Exactly one "close" value is sent, so the servlet's header is not repeated by the
        // commit.
        EXPECT_EQ(w.values("Connection"), std::vector<std::string>{"close"}) << round;
        // With no chunks and no length, the close marks the end of the body.
        EXPECT_EQ(w.body, body) << round;
        EXPECT_FALSE(HttpResponse_getKeepAlive(H)) << round;
    }
    fresh();
    // Turning keep-alive off records a Connection: close header, which getHeader then reports.
    HttpResponse_setKeepAlive(H, false);
    EXPECT_STREQ(HttpResponse_getHeader(H, "Connection"), "close");
}

TEST_F(HttpResponseTest, GzipBodyInflatesBack) {
    // 30000 bytes exceeds the buffer when written whole, so the chunked round commits mid-stream.
    std::string text = sample(30000);
    for (bool chunked : {false, true}) {
        fresh();
        // A value of 1 marks the client as accepting gzip; without it, startCompress refuses.
        HttpRequest_setAcceptEncoding(request, 1);
        ASSERT_TRUE(OutputStream_startCompress(S, 6));
        if (chunked) {
            OutputStream_write(S, text.data(), (long)text.size());
            // The explicit flush commits while compression is still running, so the gzip stream
            // goes out in chunks.
            OutputStream_flush(S); // commits with the body still compressing
        } else {
            // 5000 plain bytes fit the buffer, so the compressed size is known at finalize and
            // sent as Content-Length.
            OutputStream_print(S, "%s", text.substr(0, 5000).c_str());
        }
        Wire w = sendWire();
        EXPECT_EQ(w.value("Content-Encoding"), "gzip");
        if (chunked) {
            bool ended = false;
            EXPECT_EQ(gunzip(dechunk(w.body, &ended)), text);
            EXPECT_TRUE(ended);
        } else {
            // Content-Length is the compressed size, not the 5000 plain bytes.
            EXPECT_EQ(w.value("Content-Length"), std::to_string(w.body.size()));
            EXPECT_EQ(gunzip(w.body), text.substr(0, 5000));
        }
    }
    fresh(); // a client that does not accept gzip gets the plain body
    // startCompress returns false when gzip is not accepted, and no Content-Encoding is sent.
    EXPECT_FALSE(OutputStream_startCompress(S, 6));
    EXPECT_EQ(sendWire().index("Content-Encoding"), -1);
}

// An answer that may be compressed varies with Accept-Encoding whether or not it is; the
// compressed form's entity tag is not the plain one's
TEST_F(HttpResponseTest, CompressionVariesAndRetagsTheAnswer) {
    // Each case gives accept-encoding, the servlet's ETag, whether compression starts, and the
    // ETag expected on the wire. A strong tag becomes "v1-gzip" inside its quotes, a weak tag
    // keeps its W/ prefix, an uncompressed answer keeps its tag, and with no ETag none is sent.
    const struct {
        int accepts;
        const char *etag;
        bool compressed;
        const char *sent;
    } cases[] = {
        {1, "\"v1\"", true, "\"v1-gzip\""},
        {0, "\"v1\"", false, "\"v1\""},
        {1, "W/\"v1\"", true, "W/\"v1-gzip\""},
        {1, nullptr, true, nullptr},
    };
    for (auto &c : cases) {
        fresh();
        HttpRequest_setAcceptEncoding(request, c.accepts);
        if (c.etag) HttpResponse_setHeader(H, "ETag", "%s", c.etag);
        EXPECT_EQ(c.compressed, OutputStream_startCompress(S, 6));
        // A second call returns the same result as the first and does not start compression again.
        EXPECT_TRUE(OutputStream_startCompress(S, 6) == c.compressed); // once only
        OutputStream_print(S, "%s", "body");
        Wire w = sendWire();
        // Vary: Accept-Encoding is sent even when the client accepts no gzip, so caches keep the
        // variants apart.
        EXPECT_EQ(w.values("Vary"), std::vector<std::string>{"Accept-Encoding"}) << c.accepts;
        EXPECT_EQ(w.index("Content-Encoding") >= 0, c.compressed);
        if (c.sent)
            EXPECT_EQ(w.value("ETag"), c.sent);
        else
            EXPECT_EQ(w.index("ETag"), -1);
    }
    // A Vary of the servlet's own is kept, and names Accept-Encoding once
    fresh();
    HttpRequest_setAcceptEncoding(request, 1);
    // The servlet's own Vary stays as a separate line. The two values are sorted before comparing
    // because their order is not fixed here.
    HttpResponse_setHeader(H, "Vary", "Cookie");
    ASSERT_TRUE(OutputStream_startCompress(S, 6));
    Wire w = sendWire();
    std::vector<std::string> vary = w.values("Vary");
    std::sort(vary.begin(), vary.end());
    EXPECT_EQ(vary, (std::vector<std::string>{"Accept-Encoding", "Cookie"}));
}

TEST_F(HttpResponseTest, HeadAnswersTheHeadersWithoutTheBody) {
    // A HEAD answer reports the length of what the servlet printed, "5", but sends no body.
    fresh(HTTP_HEAD);
    OutputStream_print(S, "hello");
    Wire w = sendWire();
    EXPECT_EQ(w.value("Content-Length"), "5");
    EXPECT_EQ(w.body, "");
    // A body beyond the buffer is not committed early, nor sent in part
    fresh(HTTP_HEAD);
    std::string body = sample(50000);
    // 50000 bytes would commit a GET early. Under HEAD nothing is buffered, but the bytes are
    // counted, so Content-Length is 50000 with no chunking.
    OutputStream_write(S, body.data(), (long)body.size());
    EXPECT_FALSE(HttpResponse_isCommited(H));
    EXPECT_EQ(0, OutputStream_buffered(S)) << "counted, not held";
    w = sendWire();
    EXPECT_EQ(w.index("Transfer-Encoding"), -1);
    EXPECT_EQ(w.value("Content-Length"), "50000");
    EXPECT_EQ(w.body, "");
}

/* ---------------------------------------------------------------- Headers and cookies */

TEST_F(HttpResponseTest, HeaderOperations) {
    // setHeader then addHeader with a different case: getHeader returns the newest value,
    // "Cookie", and containsHeaderValue matches "accept" without regard to case.
    HttpResponse_setHeader(H, "Vary", "Accept");
    HttpResponse_addHeader(H, "vary", "Cookie");
    HttpResponse_setIntHeader(H, "X-Int", -7);
    // Time 0 is written as an HTTP date, as the getHeader check below shows.
    HttpResponse_addDateHeader(H, "Expires", 0);
    // A null value still creates the header, sent with an empty value.
    HttpResponse_setHeader(H, "X-Empty", nullptr);
    // The CR and LF in the value are each turned into a space, so the value stays on one line and
    // no Set-Cookie header appears.
    HttpResponse_setHeader(H, "X-Evil", "a\r\nSet-Cookie: x=1");
    EXPECT_STREQ(HttpResponse_getHeader(H, "VARY"), "Cookie");
    EXPECT_TRUE(HttpResponse_containsHeaderValue(H, "Vary", "accept"));
    EXPECT_FALSE(HttpResponse_containsHeaderValue(H, "Vary", "gzip"));
    EXPECT_TRUE(HttpResponse_containsHeader(H, "x-empty"));
    EXPECT_STREQ(HttpResponse_getHeader(H, "X-Int"), "-7");
    EXPECT_STREQ(HttpResponse_getHeader(H, "Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    // While an include is being processed, setHeader and setContentType change nothing; the later
    // application/json then becomes the only Content-Type.
    HttpResponse_setProcessingInclude(H, true); // an include cannot touch the head
    HttpResponse_setHeader(H, "X-Included", "1");
    HttpResponse_setContentType(H, "text/html");
    HttpResponse_setProcessingInclude(H, false);
    EXPECT_FALSE(HttpResponse_containsHeader(H, "X-Included"));
    HttpResponse_setContentType(H, "application/json");
    HttpResponse_commit(H);
    // removeHeader still takes effect after commit, as containsHeader shows.
    HttpResponse_removeHeader(H, "X-Int"); // removes after the commit too
    EXPECT_FALSE(HttpResponse_containsHeader(H, "X-Int"));
    OutputStream_print(S, "abc");
    Wire w = sendWire();
    // Both Vary values arrive, newest first.
    EXPECT_EQ(w.values("Vary"), (std::vector<std::string>{"Cookie", "Accept"}));
    EXPECT_EQ(w.value("X-Empty"), "");
    EXPECT_EQ(w.value("X-Evil"), "a  Set-Cookie: x=1");
    EXPECT_EQ(w.index("Set-Cookie"), -1);
    EXPECT_EQ(w.values("Content-Type"), std::vector<std::string>{"application/json"});
    // Committing before any body leaves no known length, so the body is chunked.
    EXPECT_EQ(bodyOf(w), "abc"); // committed without a length: chunked
    // A null argument raises an AssertException whose text names that argument.
    EXPECT_EQ(CAUGHT(HttpResponse_setHeader(H, nullptr, "x")), "AssertException: name");
    EXPECT_EQ(CAUGHT(HttpResponse_setContentType(H, nullptr)), "AssertException: type");
    EXPECT_EQ(CAUGHT(HttpResponse_addCookie(H, nullptr)), "AssertException: cookie");
    EXPECT_EQ(CAUGHT(HttpResponse_commit(nullptr)), "AssertException: H");
}

TEST_F(HttpResponseTest, ResetDiscardsBodyStatusAndHeaders) {
    // reset restores status 200 and drops headers and buffered body; resetBuffer then drops only
    // the body, so just "kept" is sent.
    HttpResponse_setStatus(H, 201);
    HttpResponse_setHeader(H, "X-Gone", "1");
    OutputStream_print(S, "discarded");
    HttpResponse_reset(H);
    EXPECT_EQ(HttpResponse_getStatus(H), 200);
    OutputStream_print(S, "dropped");
    HttpResponse_resetBuffer(H);
    OutputStream_print(S, "kept");
    Wire w = sendWire();
    EXPECT_EQ(w.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(w.index("X-Gone"), -1);
    EXPECT_EQ(w.body, "kept");
}

TEST_F(HttpResponseTest, CookiesBecomeSetCookieLines) {
    // Cookies become Set-Cookie lines, each Cookie_toString of its cookie, newest first.
    Cookie_T a = Cookie_alloc(arena, "a", "1");
    Cookie_T b = Cookie_alloc(arena, "b", "two");
    Cookie_setPath(b, "/app");
    Cookie_setHttpOnly(b, true);
    HttpResponse_addCookie(H, a);
    HttpResponse_addCookie(H, b);
    Wire w = sendWire();
    EXPECT_EQ(w.values("Set-Cookie"),
              (std::vector<std::string>{Cookie_toString(b), Cookie_toString(a)}));
}

/* Sessions the request finds: one, whose id came in the URL or in a cookie */
struct FakeSession {
    // This fixed id is returned by sessionIdOf and expected in cookies and rewritten URLs.
    const char *id = "0123456789abcdef0123456789abcdef";
    // Decides whether the response sends a Set-Cookie for the session.
    bool isNew = true;
};
// The functions below take no user data, so they reach the session through this global, set by
// Sessions and cleared when it goes.
FakeSession *theSession = nullptr;
SessionManager_T managerOf(Context_T) {
    // Any non-null handle serves as the manager; the context is ignored.
    return (SessionManager_T)theSession;
}
HttpSession_T findSession(SessionManager_T, const char *) {
    // Returns the one session for every id, so any requested id is found.
    return (HttpSession_T)theSession;
}
const char *sessionIdOf(HttpSession_T s) {
    return ((FakeSession *)s)->id;
}
bool isNew(HttpSession_T s) {
    return ((FakeSession *)s)->isNew;
}

// Saves both service tables, replaces them with zeroed ones holding only the functions below, and
// restores the saved tables in its destructor, so each test that declares it gets clean tables for
// its scope.
struct Sessions {
    FakeSession session;
    // These copies are taken when the members are initialized, before the constructor body clears
    // the globals.
    HttpRequest_Services_T savedRequest = HttpRequest_Services;
    HttpResponse_Services_T savedResponse = HttpResponse_Services;
    Sessions() {
        // Only the stand-ins below: none of the installed session services may see them
        HttpRequest_Services = HttpRequest_Services_T{};
        HttpResponse_Services = HttpResponse_Services_T{};
        theSession = &session;
        HttpRequest_Services.sessionManager = managerOf;
        HttpRequest_Services.findSession = findSession;
        HttpRequest_Services.sessionId = sessionIdOf;
        HttpResponse_Services.sessionIsNew = isNew;
    }
    ~Sessions() {
        HttpRequest_Services = savedRequest;
        HttpResponse_Services = savedResponse;
        theSession = nullptr;
    }
};

TEST_F(HttpResponseTest, NewSessionSendsItsCookie) {
    Sessions sessions;
    // The request needs the context to find a session manager.
    HttpRequest_setContext(request, context);
    HttpRequest_setRequestSessionId(request, sessions.session.id);
    Wire w = sendWire();
    std::string cookie = w.value("Set-Cookie");
    // The cookie starts with the session id and carries Path set to the context path, HttpOnly and
    // SameSite=strict, but not Secure, because the request is plain http.
    EXPECT_EQ(cookie.rfind(std::string("xsessionid=") + sessions.session.id, 0), 0u) << cookie;
    EXPECT_NE(cookie.find("Path=/app"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    // The root context's cookie is for the whole host
    Context_setContextPath(context, "");
    fresh();
    HttpRequest_setContext(request, context);
    HttpRequest_setRequestSessionId(request, sessions.session.id);
    cookie = sendWire().value("Set-Cookie");
    EXPECT_NE(cookie.find("; Path=/;"), std::string::npos) << cookie;
    // Restored so the later cases use /app again.
    Context_setContextPath(context, "/app");
    // An older session sends none
    sessions.session.isNew = false;
    fresh();
    HttpRequest_setContext(request, context);
    HttpRequest_setRequestSessionId(request, sessions.session.id);
    EXPECT_EQ(sendWire().index("Set-Cookie"), -1);
}

// The headers every answer carries are written straight unless the servlet named one of
// them; either way the head lists its headers in the same order: newest name first, a
// new session's cookie newest of all unless the servlet set cookies too
TEST_F(HttpResponseTest, FixedHeadersAndTheSessionCookieKeepTheirPlace) {
    Sessions sessions;
    // These are the groups of names the commit adds; the cases splice them together.
    const std::string fixed = "Permissions-Policy Referrer-Policy X-XSS-Protection ";
    const std::string framing = "X-Content-Type-Options Content-Security-Policy ";
    // names lists the expected header names after the first three, with Content-Length, Connection
    // and Keep-Alive skipped. Under TLS, Strict-Transport-Security goes between the groups. A new
    // session's cookie comes first unless the servlet also added one. A fixed header the servlet
    // set moves to the end under the servlet's spelling.
    const struct {
        bool session, servletCookie, tls;
        const char *fixedName; // set by the servlet before the answer
        std::string names;     // after Date, Server and Content-Type
    } cases[] = {
        {false, false, false, nullptr, fixed + framing + "X-Frame-Options X-One"},
        {false, false, true, nullptr,
         fixed + "Strict-Transport-Security " + framing + "X-Frame-Options X-One"},
        {true, false, false, nullptr, "Set-Cookie " + fixed + framing + "X-Frame-Options X-One"},
        {true, true, false, nullptr,
         fixed + framing + "X-Frame-Options X-One Set-Cookie Set-Cookie"},
        {false, false, false, "x-frame-options", fixed + framing + "X-One x-frame-options"},
        {true, false, false, "Referrer-Policy",
         "Set-Cookie Permissions-Policy X-XSS-Protection " + framing + "X-Frame-Options X-One "
         "Referrer-Policy"},
    };
    for (auto &c : cases) {
        fresh();
        HttpRequest_setSecure(request, c.tls);
        HttpRequest_setContext(request, context);
        sessions.session.isNew = c.session;
        HttpRequest_setRequestSessionId(request, sessions.session.id);
        // Set before the commit, so the commit sees the servlet's name.
        if (c.fixedName) HttpResponse_setHeader(H, c.fixedName, "mine");
        // The servlet's cookie comes before X-One in the case that sets it
        if (c.servletCookie) HttpResponse_addHeader(H, "Set-Cookie", "a=1");
        HttpResponse_setHeader(H, "X-One", "1");
        Wire w = sendWire();
        std::string names;
        // Starts after Date, Server and Content-Type and skips the framing and connection names,
        // whose presence depends on body and protocol.
        for (size_t i = 3; i < w.headers.size(); i++) {
            std::string name = w.headers[i].substr(0, w.headers[i].find(':'));
            if (name == "Content-Length" || name == "Connection" || name == "Keep-Alive") continue;
            names += (names.empty() ? "" : " ") + name;
        }
        EXPECT_EQ(names, c.names) << w.headers.size();
        if (c.fixedName) {
            // The servlet's "mine" value is not what goes out for that name.
            EXPECT_EQ(w.value(c.fixedName).find("mine"), std::string::npos);
        }
        if (c.servletCookie) {
            // Headers go out newest first, so the servlet's earlier cookie is the last Set-Cookie
            // line.
            EXPECT_EQ(w.values("Set-Cookie").back(), "a=1"); // the session's is newer
        }
    }
}

TEST_F(HttpResponseTest, EncodeURLInsertsTheSessionIdUnlessItCameInACookie) {
    // With no session the URL comes back unchanged.
    EXPECT_STREQ(HttpResponse_encodeURL(H, "/a"), "/a"); // no session
    Sessions sessions;
    HttpRequest_setContext(request, context);
    HttpRequest_setRequestSessionId(request, sessions.session.id);
    // The id came in the URL, so encodeURL inserts ";xsessionid=<id>" before any query or
    // fragment. Relative URLs and absolute ones for this host and port get it; another host and
    // the empty URL do not.
    HttpRequest_setRequestedSessionURL(request, true);
    std::string id = sessions.session.id;
    const struct {
        const char *url, *encoded;
    } cases[] = {
        {"/a?b=1", "/a;xsessionid=%s?b=1"},
        {"/a#top", "/a;xsessionid=%s#top"},
        {"/a?b=1#t", "/a;xsessionid=%s?b=1#t"},
        {"page", "page;xsessionid=%s"},
        {"http://www.example.com:8080/x", "http://www.example.com:8080/x;xsessionid=%s"},
        {"http://elsewhere.org/x", "http://elsewhere.org/x"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string want = c.encoded;
        size_t at = want.find("%s");
        // The id replaces the %s marker in the expected text.
        if (at != std::string::npos) want.replace(at, 2, id);
        EXPECT_EQ(HttpResponse_encodeURL(H, c.url), want) << c.url;
    }
    // A null URL gives null.
    EXPECT_EQ(HttpResponse_encodeURL(H, nullptr), nullptr);
    // When the id came in a cookie, the client takes cookies and URLs are left alone.
    HttpRequest_setRequestedSessionURL(request, false); // from a cookie
    EXPECT_STREQ(HttpResponse_encodeURL(H, "/a?b=1"), "/a?b=1");
}

namespace {
// Finds nothing, so getSession(request, true) has to create a session.
HttpSession_T findNone(SessionManager_T, const char *) {
    return nullptr;
}
HttpSession_T createSession(SessionManager_T) {
    // Creation returns the shared session.
    return (HttpSession_T)theSession;
}
} // namespace

TEST_F(HttpResponseTest, EncodeURLCarriesASessionCreatedForAClientWithoutItsCookie) {
    Sessions sessions;
    HttpRequest_Services.findSession = findNone;
    HttpRequest_Services.createSession = createSession;
    std::string encoded = std::string("/a;xsessionid=") + sessions.session.id + "?b=1";
    const struct {
        // requested is the id the client sent, or null; fromURL says where it came from.
        const char *requested; // the id the client sent, if any
        bool fromURL;
        const char *expected;
    } cases[] = {
        {nullptr, false, encoded.c_str()},  // no id at all
        {"stale", true, encoded.c_str()},   // an unknown id in the URL
        {"stale", false, "/a?b=1"},         // an unknown id in a cookie: it takes cookies
    };
    for (const auto &c : cases) {
        fresh();
        HttpRequest_setContext(request, context);
        if (c.requested) HttpRequest_setRequestSessionId(request, c.requested);
        HttpRequest_setRequestedSessionURL(request, c.fromURL);
        // findNone makes every lookup fail, so this call creates the session.
        ASSERT_NE(nullptr, HttpRequest_getSession(request, true));
        // A new session is written into URLs unless the client's id came in a cookie, which shows
        // the client takes cookies.
        EXPECT_STREQ(HttpResponse_encodeURL(H, "/a?b=1"), c.expected) << c.requested;
    }
}

// A context that tracks sessions by cookie only takes no id from a URL and writes none
// into one; the same context without the setting does both
TEST_F(HttpResponseTest, CookieOnlyContextsKeepSessionIdsOutOfURLs) {
    Sessions sessions;
    HttpRequest_Services.createSession = createSession;
    // Connecting this service makes the request read the context's cookie-only setting.
    HttpRequest_Services.sessionCookieOnly = Context_getSessionCookieOnly;
    std::string id = sessions.session.id, encoded = "/a;xsessionid=" + id + "?b=1";
    const struct {
        bool cookieOnly, fromURL;
        const char *taken;   // the id the request goes on with
        // The rows show that a URL id is dropped under cookie-only and no id is ever written into
        // URLs there; without the setting, a URL id is kept and written back.
        const char *encoded; // "/a?b=1" through encodeURL, a session made when there is none
    } cases[] = {
        {true, true, nullptr, "/a?b=1"},     // the URL's id is dropped, none is written
        {true, false, id.c_str(), "/a?b=1"}, // the cookie's is taken
        {false, true, id.c_str(), encoded.c_str()},
        {false, false, id.c_str(), "/a?b=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cookieOnly ? "cookie only" : "URLs too") +
                     (c.fromURL ? ", id in the URL" : ", id in a cookie"));
        // The setting goes in before fresh(), so each request sees the case's value.
        Context_setSessionCookieOnly(context, c.cookieOnly);
        fresh();
        HttpRequest_setRequestSessionId(request, id.c_str());
        HttpRequest_setRequestedSessionURL(request, c.fromURL);
        HttpRequest_setContext(request, context);
        EXPECT_EQ(c.cookieOnly, HttpRequest_isSessionCookieOnly(request));
        EXPECT_STREQ(c.taken, HttpRequest_getRequestSessionId(request));
        // The installed findSession returns the session for any id, so a session is found exactly
        // when an id was kept.
        EXPECT_EQ(c.taken != nullptr, HttpRequest_getSession(request, false) != nullptr);
        // With no id kept, this creates the session through createSession.
        ASSERT_NE(nullptr, HttpRequest_getSession(request, true));
        EXPECT_STREQ(c.encoded, HttpResponse_encodeURL(H, "/a?b=1"));
    }
    // Returns the context to URL tracking.
    Context_setSessionCookieOnly(context, false);
}

/* ---------------------------------------------------------------- Redirects */

TEST_F(HttpResponseTest, RedirectsMakeAbsoluteLocations) {
    // Relative locations resolve against /app/form taken as a directory ("next" becomes
    // /app/form/next). Dot segments and repeated slashes are folded, an empty location gives the
    // root, and an absolute URL for another host is kept and closes the connection.
    const struct {
        const char *location, *expected;
        bool closes;
    } cases[] = {
        {"next", "http://www.example.com:8080/app/form/next", false},
        {"../x/./y", "http://www.example.com:8080/app/x/y", false},
        {"/top//dir/../z", "http://www.example.com:8080/top/z", false},
        {"", "http://www.example.com:8080/", false},
        {"https://other.org/p?q=1", "https://other.org/p?q=1", true},
    };
    for (const auto &c : cases) {
        fresh();
        // The printed text is discarded by the redirect, which sends an empty body.
        OutputStream_print(S, "discarded");
        HttpResponse_sendRedirect(H, "%s", c.location);
        // sendRedirect commits the response itself.
        EXPECT_TRUE(HttpResponse_isCommited(H));
        Wire w = sendWire();
        EXPECT_EQ(w.statusLine, "HTTP/1.1 302 Moved Temporarily") << c.location;
        EXPECT_EQ(w.value("Location"), c.expected) << c.location;
        EXPECT_EQ(w.value("Connection"), c.closes ? "close" : "keep-alive") << c.location;
        EXPECT_EQ(bodyOf(w), "") << c.location;
    }
    fresh();
    HttpResponse_sendRedirect(H, "%s", "");
    EXPECT_EQ(Wire(send()).value("Location"), "http://www.example.com:8080/");
    // A null location fails with an assertion naming the argument.
    EXPECT_EQ(CAUGHT(HttpResponse_sendRedirect(H, nullptr)), "AssertException: location");
}

/* ---------------------------------------------------------------- Errors */

TEST_F(HttpResponseTest, BuiltInErrorPagesAreByteExact) {
    // The message is formatted with "x" and HTML-escaped: < and > become &lt; and &gt;, and &
    // becomes &amp;. A null fmt gives an empty message. Here 404 keeps the connection, and 403 and
    // 500 close it.
    const struct {
        int code;
        const char *fmt; // one %s argument, "x" below
        std::string message;
        bool closes;
    } cases[] = {
        {404, "No <such> page", "No &lt;such&gt; page", false},
        {403, nullptr, "", true},
        {500, "%s: boom & co", "x: boom &amp; co", true},
    };
    for (const auto &c : cases) {
        fresh();
        HttpRequest_setAcceptEncoding(request, 1);
        // Compression is started, yet the error page goes out plain with no Content-Encoding.
        ASSERT_TRUE(OutputStream_startCompress(S, 6)); // the page is never compressed
        OutputStream_print(S, "servlet output");
        // The servlet's content type is replaced by text/html.
        HttpResponse_setContentType(H, "image/png");
        if (c.fmt)
            HttpResponse_sendError(H, c.code, c.fmt, "x");
        else
            HttpResponse_sendError(H, c.code, nullptr);
        EXPECT_EQ(HttpResponse_getStatus(H), c.code);
        Wire w = sendWire();
        std::string reason = HttpResponse_status(c.code);
        EXPECT_EQ(w.statusLine, "HTTP/1.1 " + std::to_string(c.code) + " " + reason);
        // Committed at once: chunked while the connection stays, else ended by the close
        EXPECT_EQ(bodyOf(w), builtinPage(c.code, reason.c_str(), c.message)) << c.code;
        EXPECT_EQ(w.value("Transfer-Encoding"), c.closes ? "<none>" : "chunked") << c.code;
        EXPECT_EQ(w.value("Content-Type"), "text/html");
        EXPECT_EQ(w.index("Content-Encoding"), -1);
        EXPECT_EQ(w.value("Connection"), c.closes ? "close" : "keep-alive") << c.code;
        EXPECT_EQ(HttpResponse_getKeepAlive(H), !c.closes);
    }
    // Committed: an error changes nothing
    fresh();
    // Once committed, sendError leaves the status at 200.
    HttpResponse_commit(H);
    HttpResponse_sendError(H, 500, "late");
    EXPECT_EQ(HttpResponse_getStatus(H), 200);
    HttpResponse_setContext(H, nullptr);
    HttpResponse_T uncommitted = HttpResponse_new(arena);
    // An uncommitted response with no context fails the assertion naming H->context.
    HttpResponse_setContext(uncommitted, nullptr);
    EXPECT_EQ(CAUGHT(HttpResponse_sendError(uncommitted, 500, nullptr)),
              "AssertException: H->context");
}

/* A server page that writes its values into the response */
struct FakePage {
    // The response the page writes its values into.
    HttpResponse_T response;
    std::string realPath, message;
    int status = 0;
    bool errorPage = false;
};
// Counts pageFree calls, so the test can see when a response releases its pages.
int pagesFreed = 0;
// "/missing.csp" does not resolve and gives null; any other path is put under /srv/app.
const char *realPathOf(ServletContext_T, const char *path, Arena_T arena, struct stat *) {
    if (strcmp(path, "/missing.csp") == 0) return nullptr;
    return Str_cat_arena(arena, "/srv/app%s", path);
}
ServerPage_T pageNew(const char *realPath, const struct stat *, HttpResponse_T response) {
    // Allocated with new and released only through pageFree.
    FakePage *p = new FakePage;
    p->response = response;
    p->realPath = realPath;
    return (ServerPage_T)p;
}
void pageSetErrorPage(ServerPage_T p) {
    ((FakePage *)p)->errorPage = true;
}
void pageSetInt(ServerPage_T p, const char *, int v) {
    ((FakePage *)p)->status = v;
}
void pageSetString(ServerPage_T p, const char *, const char *v) {
    ((FakePage *)p)->message = v;
}
void pageWrite(ServerPage_T page) {
    FakePage *p = (FakePage *)page;
    // Prints path, status, message and whether the page was marked as an error page, so the body
    // shows what sendError passed in.
    OutputStream_print(HttpResponse_getOutputStream(p->response), "%s %d %s %s",
                       p->realPath.c_str(), p->status, p->message.c_str(),
                       p->errorPage ? "error" : "plain");
}
// Deletes the page, nulls the caller's handle and counts the call.
void pageFree(ServerPage_T *page) {
    delete (FakePage *)*page;
    *page = nullptr;
    pagesFreed++;
}

TEST_F(HttpResponseTest, ConfiguredErrorPageIsRenderedAndFreedWithTheResponse) {
    // The table is saved first and restored as the test's last step.
    HttpResponse_Services_T saved = HttpResponse_Services;
    HttpResponse_Services.realPath = realPathOf;
    HttpResponse_Services.pageNew = pageNew;
    HttpResponse_Services.pageSetErrorPage = pageSetErrorPage;
    HttpResponse_Services.pageSetInt = pageSetInt;
    HttpResponse_Services.pageSetString = pageSetString;
    HttpResponse_Services.pageWrite = pageWrite;
    HttpResponse_Services.pageFree = pageFree;
    pagesFreed = 0;
    // 500 maps to a page that resolves; 503 maps to one that does not.
    Context_setErrorPage(context, 500, "/error.csp");
    Context_setErrorPage(context, 503, "/missing.csp");
    HttpResponse_sendError(H, 500, "<b>");
    // The message reaches the page already escaped, "<b>" as "&lt;b&gt;", and the page is marked
    // as an error page.
    EXPECT_EQ(bodyOf(sendWire()), "/srv/app/error.csp 500 &lt;b&gt; error");
    fresh();
    HttpResponse_sendError(H, 500, nullptr);
    // With no message, the reason text for the status is passed instead.
    EXPECT_EQ(bodyOf(sendWire()), "/srv/app/error.csp 500 Internal Server error error");
    EXPECT_EQ(pagesFreed, 1); // fresh() freed the first response
    fresh();
    // A page that does not resolve falls back to the built-in one.
    HttpResponse_sendError(H, 503, nullptr); // does not resolve: the built-in page
    EXPECT_EQ(bodyOf(sendWire()), builtinPage(503, "Service unavailable", ""));
    // Pages are kept per path, so asking twice returns the same handle.
    EXPECT_EQ(HttpResponse_getServerPage(H, "/x.csp"), HttpResponse_getServerPage(H, "/x.csp"));
    HttpResponse_free(&H);
    // The first two responses' pages were freed by fresh(); freeing this response frees the /x.csp
    // page, making 3.
    EXPECT_EQ(pagesFreed, 3);
    HttpResponse_Services = saved;
}

TEST_F(HttpResponseTest, EarlyErrorPageIsByteExact) {
    // Bytes already in the stream go out first, directly ahead of the early error's status line.
    OutputStream_print(S, "never sent? ");
    HttpResponse_sendEarlyError(S, 400, "Invalid <method>");
    std::string got = pair.receive();
    // The stream has no response attached for the early error to use.
    EXPECT_EQ(OutputStream_getResponse(S), nullptr);
    size_t date = got.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    // The 29-character date is replaced with DATE so the rest can be compared exactly.
    got.replace(date + 6, 29, "DATE");
    // Connection: close comes right after Date here, and the message is sent as given, without
    // escaping.
    EXPECT_EQ(got,
              "never sent? HTTP/1.1 400 Bad Request\r\nDate: DATE\r\nConnection: close\r\n"
              "Server: Xelt/2.1.1\r\nContent-Type: text/html\r\n\r\n<html>\r\n<head><title>400 "
              "Bad Request</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>Bad Request</h2>"
              "Invalid <method>\r\n<hr>Xelt/2.1.1\r\n</body>\r\n</html>\r\n");
}

/* ---------------------------------------------------------------- File maps and dead peers */

TEST_F(HttpResponseTest, FileMapBodyIsSentAndItsReferenceGivenBack) {
    TempDir dir;
    // 100000 bytes is far larger than the stream buffer.
    std::string content = sample(100000);
    std::string path = dir.write("page.html", content);
    HttpResponse_Services_T saved = HttpResponse_Services;
    // Gives text/html for .html paths and null for others.
    HttpResponse_Services.mimeType = [](ServletContext_T, const char *p) -> const char * {
        return strstr(p, ".html") ? "text/html" : nullptr;
    };
    FileCache_T cache = FileCache_getInstance();
    FileMap_T map = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(map, nullptr);
    // The cache hands out one reference, which the response takes over.
    EXPECT_EQ(map->refcount, 1);
    HttpResponse_setFileMap(H, map);
    // Setting a file map commits at once, with the file size as Content-Length and no chunking.
    EXPECT_TRUE(HttpResponse_isCommited(H));
    HttpResponse_finalize(H);
    while (OutputStream_flush(S) > 0) continue;
    // The read is sized for the body plus room for the head.
    Wire w(pair.receiveAll(content.size() + 400));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.value("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(w.value("Content-Type"), "text/html");
    EXPECT_EQ(w.index("Transfer-Encoding"), -1);
    EXPECT_EQ(w.body, content);
    HttpResponse_free(&H);
    // Freeing the response drops the reference it held, bringing the count to 0.
    EXPECT_EQ(map->refcount, 0);
    HttpResponse_Services = saved;
}

TEST_F(HttpResponseTest, WritingAfterTheClientWentAwayIsHarmless) {
    // The far end is closed before anything is written.
    pair.closeFar();
    std::string body = sample(50000);
    // 50000 bytes forces a socket write, which fails; per the comment below, that still commits
    // the response.
    OutputStream_write(S, body.data(), (long)body.size());
    // Already committed, so sendError does nothing.
    HttpResponse_sendError(H, 500, "late"); // committed by the failed write: nothing
    HttpResponse_finalize(H);
    // The flush reports -1 and the stream counts as closed.
    EXPECT_EQ(OutputStream_flush(S), -1);
    EXPECT_TRUE(OutputStream_isClosed(S));
    fresh();
    OutputStream_print(S, "hello");
    // A new response on the same dead socket also redirects and finalizes, with only the flush
    // reporting -1.
    HttpResponse_sendRedirect(H, "/x");
    HttpResponse_finalize(H);
    EXPECT_EQ(OutputStream_flush(S), -1);
}

} // namespace
