/*
 * Drives HttpLexer_parse and HttpLexer_parseUrlencoded with request heads and form text, and
 * checks the status, the message and the request fields the parse fills in. Head copies a head
 * into a heap buffer of exactly its length and parses it with no connection, so the sanitizer
 * catches any read past the end. Connection sends the head over a real socket pair, waits until
 * its input stream holds a whole head, and parses it with the connection set, so connector
 * settings such as proxy, body limit and keep-alive take part. Tables of inputs and expected
 * results cover the request line, header lines, the headers the lexer interprets, cut and randomly
 * altered heads, form text and parameter limits. HttpLexer_MaxParameters is a global that two
 * tests lower and then restore.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/InputStream.h"
#include "io/SocketPair.h"
#include "net/InetAddress.h"
#include "system/Arena.h"
#include "util/Map.h"
#include "util/Str.h"

namespace {

// std::string cannot be built from a null pointer, so null results become "(null)" before they are
// compared or printed.
std::string show(const char *s) {
    return s ? s : "(null)";
}

/* Parses a head held in a heap buffer of exactly its size, with no connection, so a read
 * or write past the head is caught by the address sanitizer */
struct Head {
    Arena_T arena = Arena_new();
    HttpLexer_State_T state = {};
    std::unique_ptr<char[]> bytes;
    HttpRequest_T request = nullptr;
    explicit Head(const std::string &head) {
        // At least one byte is allocated so that an empty head still has a real buffer; in that
        // case end equals head, so the parser is given zero bytes.
        bytes.reset(new char[head.size() ? head.size() : 1]);
        memcpy(bytes.get(), head.data(), head.size());
        request = HttpRequest_new(arena);
        state.head = bytes.get();
        // The head is not NUL terminated: end marks one past its last byte, so the parser must
        // stop on end and not on a terminator.
        state.end = bytes.get() + head.size();
        state.request = request;
        // The parse runs in the constructor, so every Head is already parsed when a test reads
        // state.status, state.message or the request.
        HttpLexer_parse(&state);
    }
    // The request was made in this arena, so disposing the arena releases the request along with
    // it.
    ~Head() { Arena_dispose(&arena); }
    // On success the message is empty, which gives "200 "; a refusal gives text such as "400 Host
    // required".
    std::string result() const { return std::to_string(state.status) + " " + state.message; }
    std::string param(const char *name) const {
        // The name is passed as the argument of "%s", so a name holding '%' is never read as a
        // format.
        return show(HttpRequest_getParameter(request, "%s", name));
    }
    int params() const { return Map_length(HttpRequest_getParameterMap(request)); }
};

// The request line uses HTTP/1.0 so that no Host header is needed. Each header in headers must end
// with its own "\r\n", and the last "\r\n" ends the head.
std::string get(const std::string &target, const std::string &headers = "") {
    return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
}

/* A request head sent over a real TCP connection, read by the connection's input stream
 * and parsed the way the connector does */
struct Connection {
    SocketPair pair{true};
    HttpConnector_T connector = HttpConnector_new();
    InetAddress_T inet = nullptr;
    HttpLexer_State_T state = {};
    HttpRequest_T request = nullptr;
    int localPort = 0;
    // The near end is the server side: its peer is the client's address, and its local port is the
    // port reported for the connection.
    Connection() {
        struct sockaddr_storage peer, local;
        socklen_t len = sizeof peer, llen = sizeof local;
        getpeername(pair.near, (struct sockaddr *)&peer, &len);
        getsockname(pair.near, (struct sockaddr *)&local, &llen);
        localPort = ntohs(((struct sockaddr_in *)&local)->sin_port);
        inet = InetAddress_new(localPort, pair.near, (struct sockaddr *)&peer, (int)len, false);
        pair.near = -1; // the connection owns it now
        // Attaching the connector lets the parse see its proxy settings and its content length
        // limit.
        InetAddress_setConnector(inet, connector);
    }
    // The connection is freed before the connector it points to, and the far end is closed last.
    ~Connection() {
        InetAddress_free(&inet);
        HttpConnector_free(&connector);
        pair.closeFar();
    }
    int parse(const std::string &head) {
        pair.send(head);
        InputStream_T in = InetAddress_getInputStream(inet);
        char *bytes = nullptr;
        int n = 0;
        // InputStream_hasRequest returns 0 until a whole head has arrived. Between tries the
        // socket is polled for up to 100 ms, so the wait ends after about 5 seconds at most.
        for (int tries = 0; tries < 50 && (n = InputStream_hasRequest(in, &bytes)) == 0; tries++) {
            struct pollfd p = {InetAddress_getSocket(inet), POLLIN, 0};
            poll(&p, 1, 100);
        }
        // n holds the length of the head in bytes. Without a head the parse is skipped and -1 is
        // returned, which matches no status.
        EXPECT_GT(n, 0);
        if (n <= 0) return -1;
        // Clearing state lets one Connection parse more than once without fields from an earlier
        // parse leaking in.
        state = {};
        request = HttpRequest_new(InetAddress_getArena(inet));
        state.head = bytes;
        state.end = bytes + n;
        state.request = request;
        // With the connection set, the lexer links the request, the response, the streams and the
        // connector to it, as ConnectionGetsTheRequestAndResponse checks.
        state.connection = inet;
        return HttpLexer_parse(&state);
    }
};

} // namespace

/* ---------------------------------------------------------------- Request line */

TEST(HttpLexer, RequestLineStatusesAndMessages) {
    // HTTP/1.1 rows need a Host header, or they are refused with "Host required" instead of the
    // error under test.
    const std::string host = "Host: h\r\n";
    // The rows show how the request line is checked. Leading blank lines and white space are
    // skipped, but a lone "\r" or a non-letter before the method gives "Invalid HTTP request". An
    // unknown or lowercase method, or a tab right after the method, gives 501. A well-formed
    // version other than 1.0 or 1.1 gives 505. A missing protocol gives "Invalid query part". A
    // target that is not an absolute path gives "Invalid path", and "*" is refused for GET.
    const struct {
        std::string head;
        const char *result;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", "200 "},
        {"get / HTTP/1.1\r\n" + host + "\r\n", "501 "},
        {"GET / hTTP/1.1\r\n" + host + "\r\n", "400 Invalid protocol part"},
        {"\r\n\n \tGET / HTTP/1.0\r\n\r\n", "200 "},
        {"GET / HTTP/1.0\n\n", "200 "},
        {"GET    /\t HTTP/1.0 \t\r\n\r\n", "200 "},
        {"GET / HTTP/1.1\r\n\r\n", "400 Host required"},
        {"BREW / HTTP/1.1\r\n" + host + "\r\n", "501 "},
        {"GETS / HTTP/1.0\r\n\r\n", "501 "},
        {"GET\t/ HTTP/1.0\r\n\r\n", "501 "},
        {"GET/ HTTP/1.0\r\n\r\n", "501 "},
        {"1GET / HTTP/1.0\r\n\r\n", "400 Invalid HTTP request"},
        {"\rGET / HTTP/1.0\r\n\r\n", "400 Invalid HTTP request"},
        {"\x80GET / HTTP/1.0\r\n\r\n", "400 Invalid HTTP request"},
        {"GET / HTTP/2.0\r\n\r\n", "505 "},
        {"GET / HTTP/1.10\r\n\r\n", "505 "},
        {"GET / HTTP/.9\r\n\r\n", "505 "},
        {"GET / HTTP/1.1x\r\n\r\n", "505 "},
        {"GET / HTTP/1.0\rX\r\n\r\n", "400 Invalid protocol part"},
        {"GET / HTTP/1.0\r", "400 Invalid protocol part"},
        {"GET / FTP/1.0\r\n\r\n", "400 Invalid protocol part"},
        {"GET / HTTP/x\r\n\r\n", "400 Invalid protocol part"},
        {"GET /\r\n\r\n", "400 Invalid query part"},
        {"GET /a\x01 HTTP/1.0\r\n\r\n", "400 Invalid query part"},
        {"GET * HTTP/1.1\r\n" + host + "\r\n", "400 Invalid path"},
        {"GET a HTTP/1.0\r\n\r\n", "400 Invalid path"},
        {"GET http://example.com HTTP/1.0\r\n\r\n", "400 Invalid path"},
        {"GET  HTTP/1.0\r\n\r\n", "400 Invalid path"},
        {"GET /a#frag HTTP/1.0\r\n\r\n", "200 "},
        {"GET /a#frag\r\n\r\n", "400 Invalid protocol part"},
    };
    for (const auto &c : cases) {
        Head h(c.head);
        EXPECT_EQ(c.result, h.result()) << c.head;
    }
}

TEST(HttpLexer, MethodsAndProtocols) {
    const char *names[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};
    // The loop relies on the method codes running from 0 to HTTP_OPTIONS in the order of names,
    // since HttpRequest_method must return m.
    for (int m = 0; m <= HTTP_OPTIONS; m++) {
        // Content-Length: 0 is added so that POST and PUT are not refused with "Content-Length
        // required".
        Head h(std::string(names[m]) + " / HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ("200 ", h.result()) << names[m];
        EXPECT_EQ(m, HttpRequest_method(h.request));
        EXPECT_STREQ(names[m], HttpRequest_getMethod(h.request));
        EXPECT_STREQ("HTTP/1.0", HttpRequest_getProtocol(h.request));
        // Methods and the protocol name are case-sensitive
        std::string lower = names[m];
        for (char &ch : lower) ch = (char)tolower(ch);
        Head l(lower + " / HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ("501 ", l.result()) << lower;
        Head p(std::string(names[m]) + " / hTTp/1.0\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ("400 Invalid protocol part", p.result()) << names[m];
    }
    Head v11("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_STREQ("HTTP/1.1", HttpRequest_getProtocol(v11.request));
    // HTTP/1.1 keeps the connection open by default, and HTTP/1.0 does not.
    EXPECT_TRUE(v11.state.keepAlive);
    Head v10("GET / HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(v10.state.keepAlive);
    // A 1.0 client is answered in 1.0, so that its answer is never chunked
    EXPECT_STREQ("HTTP/1.0", HttpResponse_getProtocol(v10.state.response));
}

// Each target is decoded and normalised: repeated slashes and "." segments drop out, ".." removes
// the segment before it but never climbs above "/", and for an absolute target only the path is
// kept.
TEST(HttpLexer, TargetsBecomeDecodedNormalisedPaths) {
    // For example, "/a%zz%4" keeps the invalid escape "%zz" as text and drops the cut "%4".
    // "/a/%2e%2e/%2e%2e/%2E%2E/etc" decodes to three ".." segments, which climb from /a to / and
    // stay there, leaving "/etc".
    const struct {
        std::string target;
        const char *uri;
    } cases[] = {
        {"/a//b/./c/../d%20e+f", "/a/b/d e+f"},
        // '+' is a space only in a query string, never in a path
        {"/a+b.txt", "/a+b.txt"},
        {"/a%2Bb+%2b", "/a+b++"},
        {"/a+b?x=c+d", "/a+b"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/%2e%2e/%2e%2e/%2E%2E/etc", "/etc"},
        {"/x/..", "/"},
        {"/a%zz%4", "/a%zz"},
        {"http://example.com/a/b", "/a/b"},
        {"HTTPS://user:pw@a-b.example.com:8443/a/b?q=1", "/a/b"},
    };
    for (const auto &c : cases) {
        Head h(get(c.target));
        EXPECT_EQ("200 ", h.result()) << c.target;
        EXPECT_STREQ(c.uri, HttpRequest_getRequestURI(h.request)) << c.target;
        // Origin-form targets built by get() carry no Host, so no server name is set.
        if (c.target[0] == '/') {
            EXPECT_EQ(nullptr, HttpRequest_getServerName(h.request));
        }
    }
    // "*" is accepted as the target of OPTIONS and kept as the URI.
    Head star("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ("200 ", star.result());
    EXPECT_STREQ("*", HttpRequest_getRequestURI(star.request));
}

TEST(HttpLexer, PathLengthLimit) {
    // A path of 1023 bytes passes, and 1024 bytes gives 414.
    std::string path = "/" + std::string(1022, 'a');
    Head ok(get(path));
    EXPECT_EQ("200 ", ok.result());
    EXPECT_EQ(path, HttpRequest_getRequestURI(ok.request));
    Head tooLong(get(path + "b"));
    EXPECT_EQ("414 Path too long", tooLong.result());
    // The limit is on the bytes as sent, before decoding
    std::string escapes;
    // 341 escapes are 1023 bytes, so with the leading "/" the target is 1024 bytes. It is refused
    // even though it decodes to only 342 bytes.
    for (int i = 0; i < 341; i++) escapes += "%41";
    Head encoded(get("/" + escapes));
    EXPECT_EQ("414 Path too long", encoded.result());
    // Dropping one escape and adding "aa" gives 1 + 1020 + 2 = 1023 bytes, which is accepted and
    // decodes to "/" plus 340 'A' plus "aa".
    Head shorter(get("/" + escapes.substr(3) + "aa"));
    EXPECT_EQ("200 ", shorter.result());
    EXPECT_EQ("/" + std::string(340, 'A') + "aa", HttpRequest_getRequestURI(shorter.request));
}

TEST(HttpLexer, PathParametersAndSessionId) {
    // Path parameters run from ';' to '?'. The xsessionid one becomes the requested session id, so
    // it is taken out of the parameters and marked as coming from the URL.
    Head h(get("/a;xsessionid=ABC123?x=1"));
    EXPECT_EQ("200 ", h.result());
    EXPECT_STREQ("/a", HttpRequest_getRequestURI(h.request));
    EXPECT_STREQ("ABC123", HttpRequest_getRequestSessionId(h.request));
    EXPECT_TRUE(HttpRequest_isRequestedSessionIdFromURL(h.request));
    EXPECT_FALSE(HttpRequest_isRequestedSessionIdFromCookie(h.request));
    EXPECT_EQ("1", h.param("x"));
    EXPECT_EQ("(null)", h.param("xsessionid"));

    // The session id name matches in any case, and its value is cut at '-', leaving "d9f". Path
    // parameter values are decoded with '+' as a space, so "%41+b" becomes "A b".
    Head p(get("/a;p=1;q;XSESSIONID=d9f-x;r=%41+b"));
    EXPECT_EQ("200 ", p.result());
    EXPECT_EQ("1", p.param("p"));
    EXPECT_EQ("(null)", p.param("q")) << "a name without a value is dropped";
    EXPECT_STREQ("d9f", HttpRequest_getRequestSessionId(p.request));
    EXPECT_EQ("A b", p.param("r"));

    // A value starting with '-' names no session and stays an ordinary parameter.
    Head notId(get("/a;xsessionid=-1"));
    EXPECT_EQ(nullptr, HttpRequest_getRequestSessionId(notId.request));
    EXPECT_EQ("-1", notId.param("xsessionid"));

    // A '/' after the path parameters, a second '=' in one, or an '&' among them is refused.
    for (const char *bad : {"/a;p=1/b", "/a;p=1=2", "/a;p&q=1"}) {
        Head b(get(bad));
        EXPECT_EQ("400 Invalid query part", b.result()) << bad;
    }
}

TEST(HttpLexer, QueryStrings) {
    // Query values keep any later '=' and are decoded with '+' as a space, so "%41%2B+z" becomes
    // "A+ z".
    Head h(get("/?a=1&b=&c=x=y&d=%41%2B+z&e=1&e=2"));
    EXPECT_EQ("200 ", h.result());
    EXPECT_EQ("1", h.param("a"));
    EXPECT_EQ("", h.param("b"));
    EXPECT_EQ("x=y", h.param("c"));
    EXPECT_EQ("A+ z", h.param("d"));
    // Names are matched in any case, so "E" finds both values of e, in the order sent, in an array
    // that ends with null.
    const char **e = HttpRequest_getParameterValues(h.request, "E");
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("1", e[0]);
    EXPECT_STREQ("2", e[1]);
    EXPECT_EQ(nullptr, e[2]);

    // params is the number of distinct names expected, or -1 when the row is refused and the count
    // is not checked.
    const struct {
        const char *target;
        const char *result;
        int params;
    } cases[] = {
        {"/?a=1&flag", "200 ", 1},
        {"/?=5&a=1", "200 ", 1},
        {"/?", "200 ", 0},
        {"/?a=1#top", "200 ", 1},
        {"/?flag&a=1", "400 Invalid ref part", -1},
        {"/?a=1&&b=2", "400 Invalid ref part", -1},
        {"/?&a=1", "400 Invalid ref part", -1},
        {"/?a=1&", "400 Invalid ref part", -1},
    };
    // A trailing name with no '=' is dropped and a pair with an empty name is skipped. A valueless
    // name before another pair, or any empty segment between '&', refuses the query, and '#' ends
    // it.
    for (const auto &c : cases) {
        Head q(get(c.target));
        EXPECT_EQ(c.result, q.result()) << c.target;
        if (c.params >= 0) {
            EXPECT_EQ(c.params, q.params()) << c.target;
        }
    }
    // A query with no protocol after it is refused with the query's own message rather than
    // "Invalid protocol part".
    Head end("GET /?a=1\r\n\r\n");
    EXPECT_EQ("400 Invalid ref part", end.result());
}

/* ---------------------------------------------------------------- Headers */

TEST(HttpLexer, HeaderLines) {
    // The first head mixes headers with no value, folded lines, a name sent twice in different
    // case, and a value with non-ASCII bytes.
    Head h(get("/", "X-Bare:\r\n"
                    "X-Empty: \r\n"
                    "X-Folded: one\r\n"
                    "\t two \r\n"
                    "  three\r\n"
                    "X-Multi: 1\r\n"
                    "x-multi: 2\r\n"
                    "X-High: caf\xc3\xa9\r\n"));
    // ASSERT stops the test here if the head is refused, since every lookup below needs a parsed
    // request.
    ASSERT_EQ("200 ", h.result());
    EXPECT_STREQ("", HttpRequest_getHeader(h.request, "x-empty"));
    EXPECT_STREQ("", HttpRequest_getHeader(h.request, "X-Bare"));
    // An indented line continues the header before it
    Head folded(get("/", "X-Empty: \r\n  X-Indented: v\r\n"));
    // The text after the fold becomes the value, so no X-Indented header exists.
    EXPECT_STREQ("X-Indented: v", HttpRequest_getHeader(folded.request, "X-Empty"));
    EXPECT_FALSE(HttpRequest_containsHeader(folded.request, "X-Indented"));
    // Folds are trimmed and joined with single spaces, so "one", "\t two " and "  three" become
    // "one two three".
    EXPECT_STREQ("one two three", HttpRequest_getHeader(h.request, "X-Folded"))
        << "each fold is one space";
    // A name sent twice, in either case, keeps the last value.
    EXPECT_STREQ("2", HttpRequest_getHeader(h.request, "X-Multi"));
    EXPECT_STREQ("caf\xc3\xa9", HttpRequest_getHeader(h.request, "X-High"));
    const char **names = HttpRequest_getHeaderNames(h.request);
    // names[0] is the last header sent.
    EXPECT_STREQ("X-High", names[0]) << "most recent first";

    // White space before the colon or before the first header line, and DEL in a value,
    // are refused rather than guessed at
    const char *bad[] = {"X-Indented : v\r\n", "NoColon\r\n",      "Bad?Name: x\r\n",
                         ": x\r\n",             "X: a\x01z\r\n",    "X: a\rb\r\n",
                         "X\x01Y: z\r\n",       "X: a\x7fz\r\n",    "  X-Lead: v\r\n",
                         "Content-Type : x\r\n"};
    // bad and messages are matched by index and must stay the same length. White space before the
    // colon is refused, and for Content-Type the message names that header. A line that starts
    // with white space before any header has nothing to continue, so it is refused.
    const char *messages[] = {"Invalid request header", "Invalid request header",
                              "Invalid request header", "Invalid request header",
                              "Invalid request header", "Invalid request header",
                              "Invalid request header", "Invalid request header",
                              "Invalid request header", "Invalid Content-Type header"};
    // sizeof bad / sizeof *bad counts the rows of bad, and messages is read with the same i.
    for (size_t i = 0; i < sizeof bad / sizeof *bad; i++) {
        Head b(get("/", bad[i]));
        EXPECT_EQ(std::string("400 ") + messages[i], b.result()) << bad[i];
    }
}

TEST(HttpLexer, SpecialHeaders) {
    // Names are sent in lower and upper case to show that the headers the lexer interprets are
    // matched in any case.
    Head h(get("/", "accept-encoding: deflate, GZIP\r\n"
                    "content-encoding: gzip\r\n"
                    "content-type: Multipart/Form-Data; boundary=x\r\n"
                    "HOST: Example.COM:8081\r\n"));
    ASSERT_EQ("200 ", h.result());
    // The result is 1 when gzip is listed in any case or the value is "*", and 0 for a list
    // without it, such as "br".
    EXPECT_EQ(1, HttpRequest_getAcceptEncoding(h.request));
    EXPECT_EQ(1, HttpRequest_getContentEncoding(h.request));
    // contentKind is chosen from the media type in any case. The rows below show application/json
    // as JSON, text/xml as XML, and text/plain falling to FORM.
    EXPECT_EQ(HTTP_BODY_MULTIPART, h.state.contentKind);
    // The server name is lowercased, and the port is split off into the server port.
    EXPECT_STREQ("example.com", HttpRequest_getServerName(h.request));
    EXPECT_EQ(8081, HttpRequest_getServerPort(h.request));
    // Stored under the names written here, with the full value
    EXPECT_STREQ("Host", HttpRequest_getHeaderNames(h.request)[0]);
    // The name comes back as "Host" though the head sent "HOST"; the Expect test below keeps the
    // name as it was sent.
    EXPECT_STREQ("Example.COM:8081", HttpRequest_getHeader(h.request, "host"));
    EXPECT_STREQ("Multipart/Form-Data; boundary=x", HttpRequest_getContentType(h.request));
    // The length is -1 when no Content-Length was sent.
    EXPECT_EQ(-1, HttpRequest_getContentLength(h.request));

    Head star(get("/", "Accept-Encoding: *\r\nContent-Type: application/json\r\n"));
    EXPECT_EQ(1, HttpRequest_getAcceptEncoding(star.request));
    EXPECT_EQ(HTTP_BODY_JSON, star.state.contentKind);
    Head none(get("/", "Accept-Encoding: br\r\nContent-Type: text/plain\r\n"));
    EXPECT_EQ(0, HttpRequest_getAcceptEncoding(none.request));
    EXPECT_EQ(HTTP_BODY_FORM, none.state.contentKind);
    Head xml(get("/", "Content-Type: TEXT/XML\r\n"));
    EXPECT_EQ(HTTP_BODY_XML, xml.state.contentKind);

    // Empty values are allowed; only a header that needs a value refuses one
    const char *empties[][2] = {{"Accept-Encoding:\r\n", "200 "},
                                {"Connection:\r\n", "200 "},
                                {"Content-Encoding:\r\n", "200 "},
                                {"Content-Length:\r\n", "400 Invalid Content-Length"},
                                {"Host:\r\n", "200 "}};
    // Of the headers tried with an empty value, only Content-Length refuses it.
    for (auto &e : empties) {
        Head b(get("/", e[0]));
        EXPECT_EQ(e[1], b.result()) << e[0];
    }
}

TEST(HttpLexer, ExpectationsContentCodingsAndFoldedFraming) {
    // Each row is added to a POST head that already has Host and Content-Length: 0, and inflate is
    // checked even for refused rows.
    const struct {
        const char *headers;
        const char *result;
        int inflate; // the content encoding the request gets
    } cases[] = {
        {"Expect: 100-continue\r\n", "200 ", 0},
        {"Expect: 100-CONTINUE\r\n", "200 ", 0},
        {"Expect:\r\n", "200 ", 0},
        {"Expect: 100-continue\r\nExpect: 100-continue\r\n", "200 ", 0},
        {"Expect: 100-continued\r\n", "417 Unsupported expectation", 0},
        {"Expect: 100-continue, x\r\n", "417 Unsupported expectation", 0},
        {"Expect: 100-continue\r\nexpect: x\r\n", "417 Unsupported expectation", 0},
        {"Content-Encoding: gzip\r\n", "200 ", 1},
        {"Content-Encoding: X-GZIP\r\n", "200 ", 1},
        {"Content-Encoding: deflate\r\n", "200 ", 1},
        {"Content-Encoding: identity, gzip, identity\r\n", "200 ", 1},
        {"Content-Encoding: identity\r\n", "200 ", 0},
        {"Content-Encoding: br\r\n", "415 Unsupported Content-Encoding", 0},
        {"Content-Encoding: gzip, gzip\r\n", "415 Unsupported Content-Encoding", 1},
        {"Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n",
         "415 Unsupported Content-Encoding", 1},
        {"Content-Encoding: gzipped\r\n", "415 Unsupported Content-Encoding", 0},
        // framing errors come first
        {"Content-Encoding: br\r\nContent-Length: x\r\n", "400 Invalid Content-Length", 0},
        {"Expect: x\r\nContent-Encoding: br\r\n", "417 Unsupported expectation", 0},
        // folding joins an ordinary header's lines, never a framing header's
        {"X-Folded: a\r\n b\r\n", "200 ", 0},
        {"Content-Length:\r\n 0\r\n", "400 Invalid Content-Length header", 0},
        {"Content-Length: 0\r\n\t\r\n", "400 Invalid Content-Length header", 0},
        {"Transfer-Encoding:\r\n chunked\r\n", "400 Invalid Transfer-Encoding header", 0},
    };
    // Expect accepts only "100-continue", in any case, empty or repeated; any other value or list
    // item gives 417. gzip, x-gzip and deflate set the encoding to 1 and identity entries are
    // ignored. A second compressing coding, in one header or two, gives 415 with the encoding
    // already at 1. A bad Content-Length or Expect is reported before a bad Content-Encoding. A
    // fold into Content-Length or Transfer-Encoding is refused with that header named in the
    // message.
    for (const auto &c : cases) {
        Head h("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + std::string(c.headers) +
               "\r\n");
        EXPECT_EQ(c.result, h.result()) << c.headers;
        EXPECT_EQ(c.inflate, HttpRequest_getContentEncoding(h.request)) << c.headers;
    }
    // The header keeps the name it was sent under
    Head named(get("/", "expect: 100-continue\r\n"));
    // The header is looked up as "Expect" and found as "expect", since header lookups ignore case.
    EXPECT_STREQ("expect", HttpRequest_getHeaderNames(named.request)[0]);
    EXPECT_STREQ("100-continue", HttpRequest_getHeader(named.request, "Expect"));
}

TEST(HttpLexer, HostValues) {
    // name is null for refused rows, which skips the name and port checks.
    const struct {
        const char *host;
        const char *result;
        const char *name;
        int port;
    } cases[] = {
        {"[::1]:8080", "200 ", "::1", 8080},
        {"[::1]", "200 ", "::1", 0},
        {"Example.COM", "200 ", "example.com", 0},
        {"a.b:0", "200 ", "a.b", 0},
        {"Example.COM:x", "400 Invalid port in Host header", nullptr, 0},
        {"Example.COM:", "400 Invalid port in Host header", nullptr, 0},
        {"h:99999", "400 Invalid port in Host header", nullptr, 0},
        {"h:99999999999999999999999", "400 Invalid port in Host header", nullptr, 0},
        {"[::1", "400 Invalid Host header", nullptr, 0},
        {"[::1]x", "400 Invalid Host header", nullptr, 0},
        {"[::1]:", "400 Invalid port in Host header", nullptr, 0},
        {"h:80:81", "400 Invalid port in Host header", nullptr, 0},
        {"a b", "400 Invalid Host header", nullptr, 0},
        {"evil/path", "400 Invalid Host header", nullptr, 0},
        {"user@h", "400 Invalid Host header", nullptr, 0},
        {":80", "400 Invalid Host header", nullptr, 0},
        {"h, other", "400 Invalid Host header", nullptr, 0},
        {"h\r\nHost: other", "400 Invalid Host header", nullptr, 0}, // a second Host
    };
    // Bracketed IPv6 names lose their brackets, names are lowercased, and a missing port reads as
    // 0. A port must be digits no greater than 65535, so "99999" and a long digit string are
    // refused, as are an empty port and a second colon. A space, '/', '@', ',' and an empty name
    // are refused, and the last row's "\r\n" starts a second Host header, which is refused too.
    for (const auto &c : cases) {
        Head h("GET / HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n");
        EXPECT_EQ(c.result, h.result()) << c.host;
        if (!c.name) continue;
        EXPECT_STREQ(c.name, HttpRequest_getServerName(h.request)) << c.host;
        EXPECT_EQ(c.port, HttpRequest_getServerPort(h.request)) << c.host;
    }
    // An empty Host satisfies HTTP/1.1 but names no server
    Head empty("GET / HTTP/1.1\r\nHost: \r\n\r\n");
    EXPECT_EQ("200 ", empty.result());
    // The empty Host passes the HTTP/1.1 check, yet the server name stays null.
    EXPECT_EQ(nullptr, HttpRequest_getServerName(empty.request));
}

TEST(HttpLexer, ForwardedHeadersOnlyBehindAProxy) {
    // Forwarded headers are used when any one of the proxy name, port or scheme is set on the
    // connector, and ignored otherwise.
    const struct {
        const char *proxy; // which proxy setting the connector has, if any
        const char *headers;
        const char *scheme;
        int port;
    } cases[] = {
        {"name", "X-Forwarded-Proto: HTTPS\r\nX-Forwarded-Port: 8443\r\n", "https", 8443},
        {"port", "X-Forwarded-Proto: https\r\n", "https", 0},
        {"scheme", "X-Forwarded-Port: 8443\r\n", "http", 8443},
        {"name", "X-Forwarded-Proto: ftp\r\nX-Forwarded-Port: none\r\n", "http", 0},
        // names are matched whole
        {"name", "X-Forwarded-Proto-Extra: https\r\nX-Forwarded-Port2: 1\r\n", "http", 0},
        // a direct client cannot make itself https
        {nullptr, "X-Forwarded-Proto: https\r\nX-Forwarded-Port: 8443\r\n", "http", 0},
    };
    // The scheme and port a request gets, and the connection's own local port
    struct Got {
        std::string scheme;
        int port, localPort;
    };
    // Each call builds a new Connection, so every parse has its own connector settings and its own
    // local port.
    auto parse = [](const char *proxy, const std::string &headers) {
        Connection c;
        if (Str_isEqual(proxy, "name")) HttpConnector_setProxyName(c.connector, "proxy");
        if (Str_isEqual(proxy, "port")) HttpConnector_setProxyPort(c.connector, 443);
        if (Str_isEqual(proxy, "scheme")) HttpConnector_setProxyScheme(c.connector, "http");
        EXPECT_EQ(200, c.parse("GET / HTTP/1.0\r\n" + headers + "\r\n")) << headers;
        const char *scheme = HttpRequest_getScheme(c.request);
        // A null scheme becomes "" so that the comparison works on std::string.
        return Got{scheme ? scheme : "", HttpRequest_getServerPort(c.request), c.localPort};
    };
    // The proto is matched in any case and only http or https is taken, so "ftp" leaves "http". A
    // port that is not a number is ignored, and header names must match whole.
    for (const auto &k : cases) {
        Got got = parse(k.proxy, k.headers);
        EXPECT_EQ(k.scheme, got.scheme) << k.headers;
        if (k.port) {
            EXPECT_EQ(k.port, got.port) << k.headers;
        } else {
            // without a forwarded port, exactly the port the same settings give without the
            // headers: the connector's proxy port, or else the connection's own
            Got plain = parse(k.proxy, "");
            // Each parse has its own local port. If the plain parse gave its local port, this
            // connection's local port is expected; otherwise the plain result is the connector's
            // proxy port, such as 443 in the "port" row.
            int expected = plain.port == plain.localPort ? got.localPort : plain.port;
            EXPECT_EQ(expected, got.port) << k.headers;
        }
    }
}

TEST(HttpLexer, ContentLengthAndBodies) {
    // length is -1 when no length is known, and body tells whether the lexer expects body bytes
    // after the head.
    const struct {
        std::string head;
        const char *result;
        int64_t length;
        bool body;
    } cases[] = {
        {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "200 ", 0, false},
        {"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "200 ", 10, true},
        {"PUT / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"PUT / HTTP/1.0\r\nContent-Length: +6\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"PUT / HTTP/1.0\r\nContent-Length: 6 6\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"PUT / HTTP/1.0\r\nContent-Length: 6,6\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"PUT / HTTP/1.0\r\nContent-Length:  6 \r\n\r\n", "200 ", 6, true},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "200 ", 5, true},
        {"GET / HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "200 ", 10, false},
        {"DELETE / HTTP/1.0\r\n\r\n", "200 ", -1, false},
        {"POST / HTTP/1.0\r\n\r\n", "400 Content-Length required", 0, false},
        // A chunked body is read to its last chunk: its length is not known before
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "200 ", -1, false},
        {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "400 Invalid Content-Length", 0, false},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "400 Invalid Content-Length", 0, false},
        {"POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         "400 Invalid Content-Length", 0, false},
        {"PUT / HTTP/1.0\r\nContent-Length: 3\r\nContent-Range: bytes 0-2/9\r\n\r\n",
         "400 Content-Range not allowed in PUT request", 0, false},
        {"POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Range: bytes 0-2/9\r\n\r\n", "200 ", 3,
         true},
    };
    // Digits with spaces around them are accepted, a repeat of the same length is allowed, and
    // differing lengths are refused. Signs, other characters, lists and values too large for
    // int64_t are refused. GET keeps a sent length of 10 but has no body. DELETE may omit the
    // length, POST may not, and Content-Range is refused only for PUT.
    for (const auto &c : cases) {
        Head h(c.head);
        EXPECT_EQ(c.result, h.result()) << c.head;
        // For a refused head the length and the body flag are not checked.
        if (h.state.status != 200) continue;
        EXPECT_EQ(c.length, HttpRequest_getContentLength(h.request)) << c.head;
        EXPECT_EQ(c.body, h.state.hasBody) << c.head;
    }
}

TEST(HttpLexer, CookiesAndSessionIdFromCookie) {
    // The Cookie header ends its first line with ';' and is folded onto a second line.
    Head h(get("/a;xsessionid=URL1", "Cookie: xsessionid=ABC; other=1;\r\n"
                                     " second=2\r\n"));
    ASSERT_EQ("200 ", h.result());
    EXPECT_STREQ("ABC", HttpRequest_getRequestSessionId(h.request)) << "the cookie wins";
    EXPECT_TRUE(HttpRequest_isRequestedSessionIdFromCookie(h.request));
    EXPECT_FALSE(HttpRequest_isRequestedSessionIdFromURL(h.request));
    // Cookie names are matched in any case. The session cookie is taken out of the list, so the
    // list holds two cookies, other and second, and ends with null.
    Cookie_T other = HttpRequest_getCookie(h.request, "OTHER");
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ("1", Cookie_getValue(other));
    EXPECT_NE(nullptr, HttpRequest_getCookie(h.request, "second"));
    EXPECT_EQ(nullptr, HttpRequest_getCookie(h.request, "xsessionid"));
    Cookie_T *all = HttpRequest_getCookies(h.request);
    ASSERT_NE(nullptr, all);
    ASSERT_NE(nullptr, all[1]);
    EXPECT_EQ(nullptr, all[2]);
    EXPECT_TRUE(HttpRequest_containsHeader(h.request, "cookie"));

    // An opening quote with no closing quote refuses the whole head.
    Head bad(get("/", "Cookie: a=\"open\r\n"));
    EXPECT_EQ("400 Invalid Cookie header", bad.result());
    Head none(get("/"));
    // With no Cookie header the list is still an array, empty apart from its ending null.
    Cookie_T *noCookies = HttpRequest_getCookies(none.request);
    ASSERT_NE(nullptr, noCookies);
    EXPECT_EQ(nullptr, noCookies[0]);
    EXPECT_FALSE(HttpRequest_isRequestedSessionIdFromCookie(none.request));
}

/* ---------------------------------------------------------------- Hostile input */

TEST(HttpLexer, EveryCutHeadIsRefusedWithoutReadingPastIt) {
    // One head packs in most features the parser handles: an absolute target with userinfo and
    // port, dot segments, path parameters with a session id, a query and a fragment, a bracketed
    // Host, a cookie, a folded header and a body length.
    const std::string head =
        "POST http://u@h:1/a//b/%2e%2e/c;p=1;xsessionid=Z9?q=1&r=%41#f HTTP/1.1\r\n"
        "Host: [::1]:80\r\n"
        "Cookie: a=1; $Path=/\r\n"
        "X-Folded: one\r\n two\r\n"
        "Content-Length: 3\r\n"
        "\r\n";
    Head whole(head);
    ASSERT_EQ("200 ", whole.result());
    // Each prefix, from empty up to all but the last two bytes, sits in a buffer of its own exact
    // size, so a read past its end fails under the sanitizer. Every prefix must be refused rather
    // than accepted.
    for (size_t n = 0; n < head.size() - 1; n++) {
        Head cut(head.substr(0, n));
        EXPECT_NE(200, cut.state.status) << n;
    }
}

TEST(HttpLexer, RandomBytesNeverBreakTheParser) {
    // A fixed seed gives the same rounds on every run, so a failure can be repeated.
    std::mt19937 random(20261212);
    const std::string seed = "GET /a;b=c?d=e&f=g#h HTTP/1.1\r\nHost: x:1\r\nCookie: k=v\r\n\r\n";
    for (int round = 0; round < 3000; round++) {
        std::string head = seed;
        // Each round makes one to six changes: a byte is replaced, up to four bytes are erased, or
        // one of the 13 listed separator characters is inserted.
        int changes = 1 + (int)(random() % 6);
        for (int k = 0; k < changes; k++) {
            // random() % head.size() needs a non-empty head, which the reset to "G" below keeps.
            size_t at = random() % head.size();
            switch (random() % 3) {
            case 0:
                head[at] = (char)(random() % 256);
                break;
            case 1:
                // erase stops at the end of the string, so a count past it removes only what is
                // left.
                head.erase(at, 1 + random() % 4);
                break;
            default:
                head.insert(at, 1, " \r\n\t;?&=#%:[]"[random() % 13]);
                break;
            }
            if (head.empty()) head = "G";
        }
        Head h(head);
        int s = h.state.status;
        // Only these statuses are accepted for the altered heads.
        EXPECT_TRUE(s == 200 || s == 400 || s == 414 || s == 501 || s == 505) << s;
        if (s == 200) {
            // A head accepted with 200 must come with a response object.
            EXPECT_NE(nullptr, h.state.response);
        }
    }
}

/* ---------------------------------------------------------------- Form text */

TEST(HttpLexer, FormText) {
    // Form text is parsed by its length alone. Leading line breaks and empty segments between '&'
    // are skipped, names without '=' or with an empty name are dropped, and names keep their
    // escapes. In the third and fourth rows the last value takes the rest of the text, later '&'
    // pairs included.
    const struct {
        const char *text;
        std::vector<std::pair<const char *, const char *>> expected;
    } cases[] = {
        {"a=1&b=2&c", {{"a", "1"}, {"b", "2"}}},
        {"a%20b=1", {{"a%20b", "1"}}},
        {"a=1 2&b=3", {{"a", "1 2&b=3"}}},
        {"\r\n&&a=%41+b&=x&b=&c=d=e#&d=1", {{"a", "A b"}, {"b", ""}, {"c", "d=e#&d=1"}}},
        {"", {}},
    };
    for (const auto &c : cases) {
        Arena_T arena = Arena_new();
        HttpRequest_T r = HttpRequest_new(arena);
        std::string text = c.text;
        // Only the text's bytes are copied in and the extra byte is left unset, so the parse must
        // go by the length it is given.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        memcpy(exact.get(), text.data(), text.size());
        HttpLexer_parseUrlencoded(r, exact.get(), (int64_t)text.size());
        // The number of distinct names must equal the expected pairs, and each expected value is
        // then looked up by its name.
        EXPECT_EQ((int)c.expected.size(), Map_length(HttpRequest_getParameterMap(r))) << c.text;
        for (auto &kv : c.expected)
            EXPECT_EQ(kv.second, show(HttpRequest_getParameter(r, "%s", kv.first))) << c.text;
        Arena_dispose(&arena);
    }
}

/* ---------------------------------------------------------------- Over a connection */

TEST(HttpLexer, ConnectionGetsTheRequestAndResponse) {
    Connection c;
    // ASSERT stops the test here if the head was not parsed, since every check below reads the
    // request or the response.
    ASSERT_EQ(200, c.parse("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    HttpResponse_T response = HttpRequest_getResponse(c.request);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(c.request, HttpResponse_getRequest(response));
    EXPECT_EQ(c.request, InetAddress_getRequest(c.inet));
    EXPECT_EQ(response, InetAddress_getResponse(c.inet));
    EXPECT_EQ(InetAddress_getInputStream(c.inet), HttpRequest_getInputStream(c.request));
    EXPECT_EQ(InetAddress_getOutputStream(c.inet), HttpResponse_getOutputStream(response));
    EXPECT_EQ(c.connector, HttpRequest_getConnector(c.request));
    EXPECT_EQ(c.connector, HttpResponse_getConnector(response));
    EXPECT_EQ(c.inet, HttpRequest_getInetAddress(c.request));
    EXPECT_FALSE(HttpRequest_isSecure(c.request));
    EXPECT_TRUE(HttpResponse_getKeepAlive(response));
    // 99 is the connection's keep-alive budget after a request that keeps it open; the KeepAlive
    // rows show 0 when the connection is closed.
    EXPECT_EQ(99, InetAddress_getKeepAlive(c.inet));
    // Without a port in Host the server port is the connection's local port
    EXPECT_EQ(c.localPort, HttpRequest_getServerPort(c.request));
    EXPECT_EQ("http://h:" + std::to_string(c.localPort) + "/x",
              HttpRequest_getRequestURL(c.request));
    EXPECT_STREQ("127.0.0.1", HttpRequest_getRemoteAddr(c.request));
    EXPECT_STREQ("127.0.0.1", HttpRequest_getLocalAddr(c.request));
    EXPECT_EQ(c.localPort, HttpRequest_getLocalPort(c.request));
    // The remote port is the far end's port, which varies, so only its sign is checked.
    EXPECT_GT(HttpRequest_getRemotePort(c.request), 0);
}

TEST(HttpLexer, KeepAlive) {
    // keep is the response's keep-alive flag, and budget is the connection's count, 99 or 0.
    const struct {
        const char *head;
        bool keep;
        int budget;
    } cases[] = {
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, 99},
        {"GET / HTTP/1.0\r\n\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\n\r\n", true, 99},
        // a list of options, "close" anywhere wins
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade,Close\r\n\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
         false, 0},
        {"GET / HTTP/1.0\r\nConnection: TE, keep-alive\r\n\r\n", true, 99},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", true, 99},
        // Body bytes of a request that has no body would be read as the next request
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", false, 0},
        {"DELETE / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true, 99},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", true, 99},
    };
    // HTTP/1.0 stays open only with a keep-alive token. HTTP/1.1 stays open unless "close" appears
    // as a whole token in any Connection header, and "closed" does not count. A GET with a body
    // length and a chunked DELETE close the connection, while a POST with a length and a GET with
    // length 0 keep it.
    for (const auto &k : cases) {
        // A new Connection is made for each row, since each parse sets the connection's keep-alive
        // state.
        Connection c;
        ASSERT_EQ(200, c.parse(k.head)) << k.head;
        EXPECT_EQ(k.keep, HttpResponse_getKeepAlive(c.state.response)) << k.head;
        EXPECT_EQ(k.budget, InetAddress_getKeepAlive(c.inet)) << k.head;
    }
}

TEST(HttpLexer, BodyLimitAndChunkedBodies) {
    {
        Connection c;
        // 101 is one byte over the limit of 100.
        HttpConnector_setContentLengthLimit(c.connector, 100);
        EXPECT_EQ(413, c.parse("POST / HTTP/1.0\r\nContent-Length: 101\r\n\r\n"));
        EXPECT_STREQ("Request entity too large", c.state.message);
        // A refused head leaves no request on the connection.
        EXPECT_EQ(nullptr, InetAddress_getRequest(c.inet));
    }
    {
        Connection c;
        EXPECT_EQ(200, c.parse("GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // hasBody is false for GET, and the input stream is not switched to chunked reading.
        EXPECT_FALSE(c.state.hasBody);
        EXPECT_FALSE(InputStream_isChunked(InetAddress_getInputStream(c.inet)))
            << "GET has no body";
    }
}

TEST(HttpLexer, TransferEncodingIsACodingListEndingInChunked) {
    const struct {
        const char *headers;
        const char *result;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", "200 "},
        {"Transfer-Encoding: , Chunked ,\r\n", "200 "},
        {"Transfer-Encoding : chunked\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: xchunked\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: chunked, identity\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: chunked, chunked\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: chunked;x=1\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding:\r\n", "400 Invalid Transfer-Encoding header"},
        {"Transfer-Encoding: gzip, chunked\r\n", "501 Unsupported Transfer-Encoding"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         "501 Unsupported Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         "400 Transfer-Encoding with Content-Length"},
        {"Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
         "400 Transfer-Encoding with Content-Length"},
    };
    // Each row runs for GET and POST and must give the same result. Items are split on commas,
    // trimmed and matched in any case, and empty items are skipped. The list must end in a single
    // "chunked" with no parameters, and another coding before it gives 501. Transfer-Encoding with
    // Content-Length is refused in either order.
    for (const auto &k : cases) {
        for (const char *method : {"GET", "POST"}) {
            Head h(std::string(method) + " / HTTP/1.1\r\nHost: h\r\n" + k.headers + "\r\n");
            EXPECT_EQ(k.result, h.result()) << method << " " << k.headers;
        }
    }
    // HTTP/1.0 may not send Transfer-Encoding at all.
    Head old("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ("400 Transfer-Encoding in HTTP/1.0", old.result());
}

TEST(HttpLexer, AbsoluteTargetAuthorityNamesTheServer) {
    // name and port are what the target's authority gives, whatever the Host header says, and a
    // null name marks a refused row.
    const struct {
        const char *target;
        const char *host;
        const char *result;
        const char *name;
        int port;
    } cases[] = {
        {"http://Virtual.example:8081/a", "other", "200 ", "virtual.example", 8081},
        {"https://u:p@v.example/a", "other:99", "200 ", "v.example", 0},
        {"http://[::1]:81/a", "x", "200 ", "::1", 81},
        {"http://bad host/a", "x", "400 Invalid path", nullptr, 0},
        {"http://h:99999/a", "x", "400 Invalid path", nullptr, 0},
        {"http://h%2f/a", "x", "400 Invalid path", nullptr, 0},
        // the Host header must still be valid
        {"http://v.example/a", "a b", "400 Invalid Host header", nullptr, 0},
    };
    // User info is dropped and IPv6 brackets are removed. An authority with a space, a port over
    // 65535 or an escape is refused as "Invalid path", and the Host header is still checked when
    // the target names the server.
    for (const auto &k : cases) {
        Head h(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: " + k.host + "\r\n\r\n");
        EXPECT_EQ(k.result, h.result()) << k.target;
        if (!k.name) continue;
        EXPECT_STREQ(k.name, HttpRequest_getServerName(h.request)) << k.target;
        EXPECT_EQ(k.port, HttpRequest_getServerPort(h.request)) << k.target;
        // In every accepted row, the path after the authority becomes the URI.
        EXPECT_STREQ("/a", HttpRequest_getRequestURI(h.request));
    }
}

TEST(HttpLexer, EncodedNulAndSlashInThePathAreRefused) {
    const struct {
        const char *target;
        const char *result;
    } cases[] = {
        {"/a%00b", "400 Invalid path"},
        {"/a/..%2Fetc", "400 Invalid path"},
        {"/WEB-INF%2fweb.xml", "400 Invalid path"},
        {"/a%252F", "200 "}, // an encoded percent sign is data
        {"/a?x=%2F&y=%00", "200 "},  // the query is not a path
        {"/a%20b", "200 "},
    };
    // An escaped NUL or slash in the path refuses the head. "%25" decodes once to '%', so "%252F"
    // leaves the text "%2F", and escapes in the query are not checked this way.
    for (const auto &k : cases) {
        Head h(get(k.target));
        EXPECT_EQ(k.result, h.result()) << k.target;
    }
}

/* HttpRequest_getParameter formats the name it looks up into 256 bytes: a longer name
 * could never be asked for, and asking would find the parameter of its first 255 bytes */
TEST(HttpLexer, ParameterNamesLongerThanALookupCanNameAreRefused) {
    // longest fits the lookup, and over is one byte longer.
    const std::string longest(255, 'n'), over(256, 'n');
    std::string encoded; // the decoded name counts
    // 255 escapes of three bytes each are 765 bytes as sent and 255 'n' once decoded, the same
    // name as longest.
    for (int i = 0; i < 255; i++) encoded += "%6E";
    const struct {
        std::string target;
        const char *result;
    } cases[] = {
        {"/?" + longest + "=1", "200 "},
        {"/?" + encoded + "=1", "200 "},
        {"/?a=1&" + over + "=1", "400 Parameter name too long"},
        {"/?" + encoded + "%6E=1", "400 Parameter name too long"},
        {"/x;" + longest + "=1", "200 "},
        {"/x;" + over + "=1", "400 Parameter name too long"},
    };
    for (const auto &c : cases) {
        Head h(get(c.target));
        // Only the first 12 characters are printed, since the targets are long.
        EXPECT_EQ(c.result, h.result()) << c.target.substr(0, 12);
        if (h.state.status == 200) {
            // Every accepted row names its parameter with 255 'n' bytes, so the same lookup finds
            // it.
            EXPECT_EQ("1", h.param(longest.c_str()));
        }
    }
    // Form text tells why it refused
    Arena_T arena = Arena_new();
    HttpRequest_T r = HttpRequest_new(arena);
    const char *refused = nullptr;
    std::string ok = longest + "=1";
    // The last argument receives the reason for a refusal and stays null when the text is
    // accepted.
    EXPECT_TRUE(HttpLexer_parseUrlencoded(r, ok.data(), (int64_t)ok.size(), &refused));
    EXPECT_STREQ("1", HttpRequest_getParameter(r, "%s", longest.c_str()));
    EXPECT_EQ(nullptr, refused);
    std::string bad = "a=1&" + over + "=2";
    EXPECT_FALSE(HttpLexer_parseUrlencoded(r, bad.data(), (int64_t)bad.size(), &refused));
    EXPECT_STREQ("Parameter name too long", refused);
    // HttpLexer_MaxParameters is a global, so it is saved and put back for later tests.
    int saved = HttpLexer_MaxParameters;
    HttpLexer_MaxParameters = 1;
    // With the cap at 1, a text of two pairs is refused with its own reason.
    EXPECT_FALSE(HttpLexer_parseUrlencoded(r, "a=1&b=2", 7, &refused));
    EXPECT_STREQ("Too many parameters", refused);
    HttpLexer_MaxParameters = saved;
    Arena_dispose(&arena);
}

TEST(HttpLexer, ParameterCountIsCapped) {
    int saved = HttpLexer_MaxParameters;
    HttpLexer_MaxParameters = 3;
    // Three parameters pass with the cap at 3 and a fourth is refused, for query and path
    // parameters alike.
    Head ok(get("/?a=1&b=2&c=3"));
    EXPECT_EQ("200 ", ok.result());
    Head over(get("/?a=1&b=2&c=3&d=4"));
    EXPECT_EQ("400 Too many parameters", over.result());
    Head path(get("/x;a=1;b=2;c=3;d=4"));
    EXPECT_EQ("400 Too many parameters", path.result());
    Arena_T arena = Arena_new();
    HttpRequest_T r = HttpRequest_new(arena);
    // Called without the reason argument, parseUrlencoded still reports a refusal through its
    // result.
    EXPECT_TRUE(HttpLexer_parseUrlencoded(r, "a=1&b=2&c=3", 11));
    HttpRequest_T r2 = HttpRequest_new(arena);
    EXPECT_FALSE(HttpLexer_parseUrlencoded(r2, "a=1&b=2&c=3&d=4", 15));
    // The cap is restored before the 5000-name text, which would go over 3.
    HttpLexer_MaxParameters = saved;
    // Many distinct names: the map stays correct past the point where it indexes its keys
    HttpRequest_T many = HttpRequest_new(arena);
    std::string form;
    // The text holds names n0 to n4999, each with its own number as its value, then "N17=again",
    // which differs from n17 only in case.
    for (int i = 0; i < 5000; i++) form += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
    form += "N17=again";
    ASSERT_TRUE(HttpLexer_parseUrlencoded(many, form.c_str(), (int64_t)form.size()));
    // There are still 5000 names, since N17 joins n17 as a second value.
    EXPECT_EQ(5000, Map_length(HttpRequest_getParameterMap(many)));
    EXPECT_STREQ("17", HttpRequest_getParameter(many, "n17"));
    EXPECT_STREQ("again", HttpRequest_getParameterValues(many, "n17")[1]) << "names ignore case";
    EXPECT_STREQ("4999", HttpRequest_getParameter(many, "N4999"));
    EXPECT_EQ(nullptr, HttpRequest_getParameter(many, "n5000"));
    // Removing one key from the map must leave lookups of the other keys working.
    Map_remove(HttpRequest_getParameterMap(many), "n0");
    EXPECT_EQ(nullptr, HttpRequest_getParameter(many, "n0"));
    EXPECT_STREQ("1", HttpRequest_getParameter(many, "n1"));
    Arena_dispose(&arena);
}
