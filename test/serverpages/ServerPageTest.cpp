/*
 * Runs server pages end to end in a root context whose document base is a temporary folder. Each
 * test writes templates, builds a request and response over a socket pair with fresh, invokes the
 * context or a page directly, and parses the bytes that arrived at the other end. The checks cover
 * how the request enters the page's data set, reserved names that redirect, answer errors or end
 * the session, page and include errors, gzip output, the limit on rendering work, and large
 * output. All per-request objects come from one arena, also set as the thread's request arena;
 * TearDown frees the response and ends the stream before it frees the context and disposes the
 * arena.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <zlib.h>

#include "../io/SocketPair.h"
#include "Container.h"
#include "TestUtil.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "serverpages/ServerPage.h"
#include "ssl/Crypto.h"
#include "system/Arena.h"
#include "thread/Thread.h"

namespace {

/* A root context whose document base holds the test's pages, and a request and response
 * over a socket pair for each call, as the connector makes them */
struct ServerPageTest : ::testing::Test {
    TempDir docBase{"serverpagetest"};
    // The response writes to near, and send reads what arrived through receive.
    SocketPair pair;
    Arena_T arena = nullptr;
    Context_T C = nullptr;
    OutputStream_T S = nullptr;
    HttpRequest_T request = nullptr;
    HttpResponse_T response = nullptr;

    void SetUp() override {
        // Writes to a closed socket must then fail with an error instead of ending the test
        // process.
        signal(SIGPIPE, SIG_IGN);
        Container_Debug = 0;
        std::filesystem::create_directories(docBase.path + "/WEB-INF");
        std::filesystem::create_directories(docBase.path + "/a");
        docBase.write("WEB-INF/web.xml", "<web-app></web-app>\n");
        arena = Arena_new();
        // Cleared again in TearDown before the arena is disposed, so the thread is never left
        // pointing at a freed arena.
        ThreadData_set(Request_Arena, arena);
        C = Context_new();
        Context_setContextPath(C, "");
        // With an empty context path, a URI maps directly under docBase, so /a/b.csp is
        // docBase/a/b.csp.
        Context_setDocBase(C, docBase.path.c_str());
    }
    void TearDown() override {
        if (response) HttpResponse_free(&response);
        if (S) OutputStream_end(S);
        Context_free(&C);
        ThreadData_set(Request_Arena, nullptr);
        Arena_dispose(&arena);
    }
    // Replaces the previous response, but takes the new stream, request and response from the same
    // arena, which is disposed only in TearDown. Request and response point to each other and
    // share the context.
    void fresh(const char *uri, int method = HTTP_GET) {
        if (response) HttpResponse_free(&response);
        S = OutputStream_alloc(arena, pair.near);
        request = HttpRequest_new(arena);
        HttpRequest_setMethod(request, method);
        HttpRequest_setProtocol(request, "HTTP/1.1");
        HttpRequest_setRequestURI(request, uri);
        HttpRequest_setServerName(request, "localhost");
        HttpRequest_setServerPort(request, 8080);
        HttpRequest_setScheme(request, "http");
        HttpRequest_setContext(request, C);
        response = HttpResponse_new(arena);
        HttpRequest_setResponse(request, response);
        HttpResponse_setRequest(response, request);
        HttpResponse_setProtocol(response, "HTTP/1.1");
        HttpResponse_setOutputStream(response, S);
        HttpResponse_setContext(response, C);
    }
    std::string send() {
        // Finalizing hands the rest of the answer to the stream, and flushing repeats until
        // nothing is left, so the whole answer is on the socket before it is read.
        HttpResponse_finalize(response);
        while (OutputStream_flush(S) > 0) continue;
        return pair.receive();
    }
    std::string invoke(const char *uri, int method = HTTP_GET) {
        fresh(uri, method);
        Context_invoke(C, request, response);
        return send();
    }
    static std::string statusLine(const std::string &wire) {
        // Everything before the first CRLF, such as "HTTP/1.1 200 OK".
        return wire.substr(0, wire.find("\r\n"));
    }
    static std::string head(const std::string &wire) {
        // Keeps the CRLF that ends the last header line, so a search for "\r\nName: value\r\n"
        // also matches the final header.
        return wire.substr(0, wire.find("\r\n\r\n") + 2);
    }
    /* The body, chunks joined */
    static std::string body(const std::string &wire) {
        size_t end = wire.find("\r\n\r\n");
        if (end == std::string::npos) return "<no head>";
        std::string rest = wire.substr(end + 4);
        if (head(wire).find("Transfer-Encoding: chunked") == std::string::npos) return rest;
        std::string out;
        for (size_t at = 0;;) {
            size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos) break;
            // Each chunk starts with its size in hex on its own line: "1a\r\n", then 26 bytes and
            // a CRLF, so the next size starts at eol + 2 + n + 2. A zero size or an unfinished
            // line ends the walk, so an answer cut off before its last chunk still yields what
            // arrived.
            size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (n == 0) break;
            out += rest.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        return out;
    }
};

// The template walks the Request subtree in order and prints each name and value, then the Header
// entries, one parameter, the length and the tail of a long parameter, a cookie, an attribute and
// the first load path.
TEST_F(ServerPageTest, TheDataSetHoldsTheRequest) {
    docBase.write("a/b.csp", "<?cs each:n = Request ?><?cs name:n ?>=<?cs if:name(n) != "
                             "'QueryString' ?><?cs var:n ?><?cs /if ?>\n<?cs /each ?>"
                             "<?cs each:n = Request.Header ?>H.<?cs name:n ?>=<?cs var:n ?>\n"
                             "<?cs /each ?>"
                             "P.x=<?cs var:Request.Param.x ?>\n"
                             "P.long=<?cs var:string.length(Request.Param.long) ?> "
                             "<?cs var:string.slice(Request.Param.long, -4, 0) ?>\n"
                             "C.c=<?cs var:Request.Cookie.c ?>\nA.a=<?cs var:Request.Attr.a ?>\n"
                             "load=<?cs var:hdf.loadpaths.0 ?>");
    fresh("/a/b.csp");
    HttpRequest_addHeader(request, "Accept-Language", "en, fr");
    // Characters that cannot be part of a name are dropped, so X-(Odd)/Name becomes XOddName and
    // Accept-Language becomes AcceptLanguage.
    HttpRequest_addHeader(request, "X-(Odd)/Name", "odd");
    // ".." is not a valid data set name, so this header is left out, as is the parameter a..b
    // below.
    HttpRequest_addHeader(request, "..", "refused by the data set, skipped");
    // a full name longer than the data set takes is cut to 256 bytes
    HttpRequest_addHeader(request, ("X-" + std::string(300, 'y')).c_str(), "cut");
    HttpRequest_addParameter(request, "x", "1");
    HttpRequest_addParameter(request, "x", "2");
    // 40000 bytes is more than a value keeps: the expected output shows a length of 32767, with
    // the last four characters "v...".
    HttpRequest_addParameter(request, "long", std::string(40000, 'v').c_str());
    HttpRequest_addParameter(request, "a..b", "skipped");
    HttpRequest_addCookie(request, Cookie_alloc(arena, "c", "cookie value"));
    HttpRequest_setAttribute(request, "a", "%s", "attribute");
    HttpRequest_setRequestSessionId(request, "sid123");
    Context_invoke(C, request, response);
    std::string wire = send();
    ASSERT_EQ("HTTP/1.1 200 OK", statusLine(wire)) << wire;
    // PathTranslated holds the resolved path, so the expectation is built from the canonical form.
    std::string real = std::filesystem::canonical(docBase.file("a/b.csp")).string();
    // the CSRF token is derived from the session id, never the id itself
    char token[CRYPTO_SHA256_SIZE];
    // The token is used as a string in the expected text. Headers come out newest first
    // (Accept-Language was added first and is printed last), and Attr, Cookie, Header and Param
    // print as empty values.
    ASSERT_NE(nullptr, Crypto_serverMac("sid123", token));
    // every name in its order; a parameter's value is the first the request carried
    EXPECT_EQ("URI=/a/b.csp\nServletPath=/a/b.csp\nPathInfo=\nPathLevel=2\nQueryString="
              "\nContextPath=\nPathTranslated=" + real +
                  "\nMethod=GET\nProtocol=HTTP/1.1\nRemoteAddr=\nServerName=localhost\n"
                  "ServerPort=8080\nSecure=0\nAuthType=\nRemoteUser=\nSessionId=sid123\n"
                  "CSRFToken=" + std::string(token) + "\nAttr=\nCookie=\nHeader=\nParam=\n"
                  "H.X" + std::string(256 - strlen("Request.Header.X"), 'y') + "=cut\n"
                  "H.XOddName=odd\nH.AcceptLanguage=en, fr\n"
                  "P.x=1\nP.long=32767 v...\nC.c=cookie value\nA.a=attribute\nload=" +
                  docBase.path,
              body(wire));
}

// Param lists each name once, at its first position and with its first value. QueryString groups
// all values of a name at that name's first position, so both sel pairs come before x=1.
TEST_F(ServerPageTest, ParametersAreListedInTheOrderOfTheRequest) {
    docBase.write("params.csp", "<?cs each:p = Request.Param ?><?cs name:p ?>=<?cs var:p ?> "
                                "<?cs /each ?>|<?cs var:Request.QueryString ?>");
    fresh("/params.csp");
    HttpRequest_addParameter(request, "sel", "b");
    HttpRequest_addParameter(request, "x", "1");
    HttpRequest_addParameter(request, "sel", "a");
    HttpRequest_addParameter(request, "Y", "2");
    Context_invoke(C, request, response);
    std::string wire = send();
    ASSERT_EQ("HTTP/1.1 200 OK", statusLine(wire)) << wire;
    EXPECT_EQ("sel=b x=1 Y=2 |sel=b&sel=a&x=1&Y=2", body(wire));
}

TEST_F(ServerPageTest, ReservedNamesRedirectAnswerErrorsAndEndTheSession) {
    docBase.write("redirect.csp", "template text<?cs set:Response.redirect = \"/there\" ?>");
    docBase.write("deny.csp", "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = "
                              "\"Keep <out>\" ?>deny says <?cs var:Error.message ?>|");
    docBase.write("forbidden.csp", "<?cs set:Error.status_code = 403 ?><?cs set:Error.message = "
                                   "\"No way\" ?>never shown");
    docBase.write("logout.csp", "<?cs set:Session.invalidate = 1 ?>bye");
    docBase.write("broken.csp", "ok\n<?cs if:1 ?>");

    std::string wire = invoke("/redirect.csp");
    EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", statusLine(wire)) << wire;
    // A relative target is made absolute from the request's scheme, server name and port.
    EXPECT_NE(std::string::npos, head(wire).find("\r\nLocation: http://localhost:8080/there\r\n"));
    EXPECT_EQ(std::string::npos, wire.find("template text"));

    // the built-in error page carries the message, escaped
    wire = invoke("/forbidden.csp");
    EXPECT_EQ("HTTP/1.1 403 Forbidden", statusLine(wire)) << wire;
    EXPECT_NE(std::string::npos, body(wire).find("No way")) << wire;
    EXPECT_EQ(std::string::npos, body(wire).find("never shown"));

    // the page is its own error page: rendered once more as the error page, which does not
    // answer again
    Context_setErrorPage(C, 403, "/deny.csp");
    wire = invoke("/deny.csp");
    EXPECT_EQ("HTTP/1.1 403 Forbidden", statusLine(wire)) << wire;
    EXPECT_EQ("deny says Keep <out>|", body(wire)); // the template set the message again
    // an error page another servlet's error renders through the page
    docBase.write("404.csp", "missing: <?cs var:Error.status_code ?> <?cs var:Error.message ?>");
    Context_setErrorPage(C, 404, "/404.csp");
    // A POST to a page that does not exist still gets the 404 page, whose template reads the
    // status code and the default message from the data set.
    wire = invoke("/nothing.csp", HTTP_POST);
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(wire)) << wire;
    EXPECT_EQ("missing: 404 The requested URL was not found on this server", body(wire));

    // The session manager must be activated before a session can be made; the request then carries
    // that session's id, so logout.csp ends that session.
    Context_activateSessionManager(C);
    HttpSession_T s = SessionManager_createSession(Context_getSessionManager(C));
    ASSERT_NE(nullptr, s);
    fresh("/logout.csp");
    HttpRequest_setRequestSessionId(request, HttpSession_getId(s));
    Context_invoke(C, request, response);
    EXPECT_EQ("bye", body(send()));
    EXPECT_FALSE(HttpSession_isValid(s));
    HttpRequest_end(request);

    // Failures are logged on stderr, which is captured so the log can be checked and kept out of
    // the test output.
    testing::internal::CaptureStderr();
    wire = invoke("/broken.csp");
    std::string reported = testing::internal::GetCapturedStderr();
    // a page that does not parse is a failure, named by its path in the context; the log
    // has where it lies
    EXPECT_EQ("HTTP/1.1 500 Internal Server error", statusLine(wire));
    EXPECT_EQ("ServerPage error:\r\n\r\n/broken.csp:2: 'if' not closed", body(wire));
    // The log names the page by its full canonical path on disk, while the answer uses only its
    // path in the context.
    EXPECT_NE(std::string::npos, reported.find("ServerPage error: " +
                                               std::filesystem::canonical(docBase.path).string() +
                                               "/broken.csp:2: 'if' not closed"))
        << reported;
    // ... an included file too, in a folder
    docBase.write("a/part.cst", "<?cs each:x ?>");
    docBase.write("a/includes.csp", "<?cs include:\"a/part.cst\" ?>");
    testing::internal::CaptureStderr();
    wire = invoke("/a/includes.csp");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("HTTP/1.1 500 Internal Server error", statusLine(wire));
    // The answer must not reveal the folder on disk, only the included file's path in the context,
    // /a/part.cst.
    EXPECT_EQ(std::string::npos, body(wire).find(docBase.path)) << body(wire);
    EXPECT_NE(std::string::npos, body(wire).find("ServerPage error:\r\n\r\n/a/part.cst:1: "))
        << body(wire);

    // missing pages and methods the servlet has no handler for
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(invoke("/missing.csp", HTTP_POST)));
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(invoke("/WEB-INF/web.csp")));
    ASSERT_EQ(0, mkdir(docBase.file("folder.csp").c_str(), 0755)); // named as a page, no page
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(invoke("/folder.csp")));
    // The reason phrase is taken from HttpResponse_status, so the check follows the library's own
    // wording for 405.
    for (int method : {HTTP_PUT, HTTP_DELETE, HTTP_OPTIONS})
        EXPECT_EQ(std::string("HTTP/1.1 405 ") + HttpResponse_status(405),
                  statusLine(invoke("/deny.csp", method)));
}

// Drives a page without Context_invoke: the response finds the page, the test fills its data set,
// and ServerPage_write renders it into the response, gzip-encoded since the request accepts gzip.
TEST_F(ServerPageTest, ServletsFillAndRenderPages) {
    docBase.write("page.csp", "<?cs var:Title ?>/<?cs var:N ?>/<?cs var:From.file ?>/"
                              "<?cs var:From.text ?>/<?cs var:Empty ?>");
    docBase.write("data.hdf", "From.file = read from a file\n");
    fresh("/page.csp");
    HttpRequest_addHeader(request, "Accept-Encoding", "gzip");
    HttpRequest_setAcceptEncoding(request, 1);
    // Only page files under the document base resolve; WEB-INF and files that do not exist give
    // null, and asking twice for one path returns the same page object.
    EXPECT_EQ(nullptr, HttpResponse_getServerPage(response, "/WEB-INF/web.xml"));
    EXPECT_EQ(nullptr, HttpResponse_getServerPage(response, "/none.csp"));
    ServerPage_T page = HttpResponse_getServerPage(response, "/page.csp");
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(page, HttpResponse_getServerPage(response, "/page.csp")); // one per file
    EXPECT_TRUE(ServerPage_add(page, "Title", "T"));
    EXPECT_TRUE(ServerPage_vadd(page, "N=%d", 7));
    EXPECT_TRUE(ServerPage_add(page, "Empty", ""));
    // Unlike a direct HDF_setValue of "", which keeps an empty value, so Empty renders as nothing.
    EXPECT_EQ(nullptr, ServerPage_get(page, "Empty", nullptr)); // stored as no value
    EXPECT_FALSE(ServerPage_add(page, "", "x"));
    EXPECT_FALSE(ServerPage_vadd(page, nullptr));
    EXPECT_TRUE(ServerPage_addInt(page, "Count", 42));
    EXPECT_EQ(42, ServerPage_getInt(page, "Count", 0));
    EXPECT_STREQ("def", ServerPage_get(page, nullptr, "def"));
    // A relative file name resolves against the document base, where data.hdf was written.
    EXPECT_TRUE(ServerPage_loadFromFile(page, "data.hdf"));
    EXPECT_TRUE(ServerPage_loadFromString(page, "From.text = read from text\n"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ServerPage_loadFromString(page, "bad {\n"));
    EXPECT_FALSE(ServerPage_add(page, "a..b", "x"));
    std::string none = docBase.file("none.csp");
    // Asking for a template file that does not exist gives null and logs the path with the
    // system's error text.
    EXPECT_EQ(nullptr, ServerPage_new(arena, none.c_str(), response));
    std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, reported.find("ServerPage '")) << reported;
    EXPECT_NE(std::string::npos, reported.find("ServerPage: cannot read ServerPage template '" +
                                               none + "' -- No such file or directory\n"))
        << reported;
    EXPECT_TRUE(ServerPage_write(page));
    std::string wire = send();
    ASSERT_NE(std::string::npos, head(wire).find("Content-Encoding: gzip")) << wire;
    std::string zipped = body(wire), plain(4096, '\0');
    z_stream z{};
    // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer rather than a bare zlib
    // stream.
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = (Bytef *)zipped.data();
    z.avail_in = (uInt)zipped.size();
    z.next_out = (Bytef *)plain.data();
    z.avail_out = (uInt)plain.size();
    EXPECT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
    // total_out is the length of the inflated text, so the unused room is trimmed before
    // comparing.
    plain.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ("T/7/read from a file/read from text/", plain);
}

// A rendering that stops at a bound is never answered as a whole page: 500 while nothing
// went out, and an answer cut short (no final chunk, the connection closed) once the head
// and part of the body did
TEST_F(ServerPageTest, RenderingsStoppedAtTheWorkLimitAreFailures) {
    // 8 MiB, then compared with itself until the work allowed is spent
    const std::string exhaust = "<?cs set:S = \"0123456789abcdef\" ?><?cs loop:i = 1, 19 ?>"
                                "<?cs set:S = S + S ?><?cs /loop ?><?cs loop:i = 1, 100 ?>"
                                "<?cs if:S == S ?><?cs /if ?><?cs /loop ?>never";
    // A thousand rows produce enough output that the head and part of the body leave before
    // large.csp reaches the limit, while small.csp has too little output for anything to go out
    // early.
    const std::string rows = "<table><?cs loop:i = 1, 1000 ?><tr><td><?cs var:i ?></td>"
                             "<td>a row of the table</td></tr><?cs /loop ?>";
    docBase.write("small.csp", "<table><tr><td>1</td></tr>" + exhaust);
    docBase.write("large.csp", rows + exhaust + "</table>");

    testing::internal::CaptureStderr();
    // Nothing had gone out yet, so the whole answer becomes a 500 and the row already rendered is
    // dropped.
    std::string wire = invoke("/small.csp");
    std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ("HTTP/1.1 500 Internal Server error", statusLine(wire)) << head(wire);
    EXPECT_EQ(std::string::npos, wire.find("<td>1</td>")); // the part is not sent
    EXPECT_NE(std::string::npos, reported.find("ServerPage error: ")) << reported;
    EXPECT_NE(std::string::npos, reported.find("rendering handles more than")) << reported;

    testing::internal::CaptureStderr();
    fresh("/large.csp");
    Context_invoke(C, request, response);
    wire = send();
    reported = testing::internal::GetCapturedStderr();
    // Here the head had already gone out, so the status stays 200 and the body is whatever arrived
    // before rendering stopped.
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    ASSERT_NE(std::string::npos, head(wire).find("Transfer-Encoding: chunked")) << head(wire);
    EXPECT_NE(std::string::npos, body(wire).find("<tr><td>900</td>"));
    EXPECT_EQ(std::string::npos, wire.find("never"));
    // no last chunk, and the connection is not kept for another request
    EXPECT_NE("\r\n0\r\n\r\n", wire.substr(wire.size() - 7)) << wire.substr(wire.size() - 40);
    // The response records the abort, and keep-alive is off as a result.
    EXPECT_TRUE(HttpResponse_isAborted(response));
    EXPECT_FALSE(HttpResponse_getKeepAlive(response));
    EXPECT_NE(std::string::npos, reported.find("-- the answer was cut short")) << reported;

    // a page that renders whole still ends with its last chunk
    docBase.write("whole.csp", rows + "</table>");
    // The same rows without the exhausting part end normally, so the absent last chunk above comes
    // from the limit and not from the size of the output.
    wire = invoke("/whole.csp");
    EXPECT_EQ("\r\n0\r\n\r\n", wire.substr(wire.size() - 7));
    EXPECT_FALSE(HttpResponse_isAborted(response));
}

// A rendering's output is gathered before it reaches the response: a page many times
// that buffer, with a value larger than it between small pieces, arrives whole and in order
TEST_F(ServerPageTest, LargePagesArriveWhole) {
    // Three thousand numbers, a 23000-byte value and an escaped short value must come out exactly
    // in the template's order.
    docBase.write("big.csp", "<?cs loop:i = 1, 3000 ?><?cs var:i ?>,<?cs /loop ?>|<?cs var:Big ?>|"
                             "<?cs var:html_escape(Small) ?>|end");
    std::string big;
    // The value starts with a repeating alphabet, so a misplaced or repeated piece would show,
    // followed by 20000 z's.
    for (int i = 0; i < 3000; i++) big += static_cast<char>('a' + i % 26);
    big += std::string(20000, 'z');
    std::string expected;
    for (int i = 1; i <= 3000; i++) expected += std::to_string(i) + ",";
    // html_escape turns <s> into &lt;s&gt;.
    expected += "|" + big + "|&lt;s&gt;|end";
    fresh("/big.csp");
    ServerPage_T page = HttpResponse_getServerPage(response, "/big.csp");
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(ServerPage_add(page, "Big", big.c_str()));
    EXPECT_TRUE(ServerPage_add(page, "Small", "<s>"));
    // ServerPage_write renders straight into this response, and send collects what reached the
    // socket, chunks joined.
    EXPECT_TRUE(ServerPage_write(page));
    EXPECT_EQ(expected, body(send()));
}

} // namespace
