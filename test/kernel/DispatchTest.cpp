/*
 * Integration tests for request dispatch through a Context: URL mapping and the split into context
 * path, servlet path and path info, per-method handlers, the filter chain, forward and include,
 * sessions and BASIC login. Each test builds a context "/app" whose servlets are plain functions
 * that append to the global trace and write to the response. fresh() wires a request and response
 * to one end of a socket pair, Context_invoke or Context_map runs them, and send() finalizes the
 * response and returns what the pair received. SetUp resets the globals target and stopInFilter,
 * which steer the dispatching servlets and filter B, for each test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../io/SocketPair.h"
#include "Container.h"
#include "TestUtil.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "db/Connection.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "filter/Filter.h"
#include "filter/FilterChain.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "kernel/RequestDispatcher.h"
#include "kernel/ServletConfig.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "net/URL.h"
#include "ssl/Crypto.h"
#include "system/Arena.h"
#include "thread/Thread.h"
#include "util/List.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

/* What the servlets and filters of a test did, in order */
std::vector<std::string> trace;
/* Set by a test: the path the dispatching servlets go to, and whether a filter stops */
std::string target;
// Read by filterB: when true, it answers 403 itself instead of passing the request on.
bool stopInFilter = false;

const char *orNone(const char *s) {
    return s ? s : "<none>";
}

/* Writes which servlet ran and the paths it saw */
void echo(HttpRequest_T request, HttpResponse_T response) {
    const char *name = ServletConfig_getServletName(HttpRequest_getServletConfig(request));
    trace.push_back(std::string("servlet ") + name);
    // Each call appends "name servletPath pathInfo|", so nested runs such as an include show up as
    // consecutive segments of the body.
    OutputStream_print(HttpResponse_getOutputStream(response), "%s %s %s|", name,
                       orNone(HttpRequest_getServletPath(request)),
                       orNone(HttpRequest_getPathInfo(request)));
}

/* Writes, then forwards to the target path and writes what forward answered */
void forwarder(HttpRequest_T request, HttpResponse_T response) {
    OutputStream_T out = HttpResponse_getOutputStream(response);
    // After a successful forward this text must be gone from the body, since forward drops what is
    // still buffered.
    OutputStream_print(out, "dropped by the forward|");
    HttpResponse_setHeader(response, "X-Before", "set before the forward");
    // The dispatcher is null for a path that no servlet answers, such as "relative". The dropped
    // text then stays and "no dispatcher|" follows it.
    RequestDispatcher_T d = HttpRequest_getRequestDispatcher(request, target.c_str());
    if (!d) {
        OutputStream_print(out, "no dispatcher|");
        return;
    }
    // forward returns whether the target ran. The trace records the result after the target's own
    // entry.
    bool done = RequestDispatcher_forward(d);
    trace.push_back(std::string("forward ") + (done ? "true" : "false"));
}

/* Commits its answer, then tries to forward */
void committer(HttpRequest_T request, HttpResponse_T response) {
    OutputStream_print(HttpResponse_getOutputStream(response), "committed|");
    // Committing sends the head and the body so far, after which forward returns false and the
    // target never runs.
    HttpResponse_commit(response);
    RequestDispatcher_T d = HttpRequest_getRequestDispatcher(request, target.c_str());
    ASSERT_NE(nullptr, d);
    trace.push_back(std::string("forward ") + (RequestDispatcher_forward(d) ? "true" : "false"));
}

/* Writes around an include of the target path */
void includer(HttpRequest_T request, HttpResponse_T response) {
    OutputStream_T out = HttpResponse_getOutputStream(response);
    HttpResponse_setHeader(response, "X-Includer", "yes");
    OutputStream_print(out, "before|");
    RequestDispatcher_T d = HttpRequest_getRequestDispatcher(request, target.c_str());
    ASSERT_NE(nullptr, d);
    // The target runs inside this response, so its output lands between "before|" and "after|".
    EXPECT_TRUE(RequestDispatcher_include(d));
    OutputStream_print(out, "after|");
}

/* The target of forwards and includes: writes what it saw and tries to change the head */
void included(HttpRequest_T request, HttpResponse_T response) {
    echo(request, response);
    // Prints the caller's URI from the attribute set during dispatch, then the mode; include is
    // tested before forward.
    OutputStream_print(HttpResponse_getOutputStream(response), "from %s%s|",
                       orNone(HttpRequest_getAttribute(request, "servlet.request_uri")),
                       HttpResponse_isProcessingInclude(response)   ? " including"
                       : HttpResponse_isProcessingForward(response) ? " forwarding"
                                                                    : "");
    // In a forward, the 202 and X-Target reach the client. In an include they are dropped, because
    // the includer's head stands.
    HttpResponse_setStatus(response, 202);
    HttpResponse_setHeader(response, "X-Target", "set by the target");
}

void thrower(HttpRequest_T, HttpResponse_T) {
    trace.push_back("thrower");
    // The exception leaves Context_invoke and reaches the caller, as the throwing tests check.
    THROW(AssertException, "servlet broke on %s", "purpose");
}

void filterA(HttpRequest_T request, HttpResponse_T response, FilterChain_T chain) {
    // FilterChain_servletName names the servlet at the end of the chain before that servlet runs.
    trace.push_back(std::string("filter A before ") + FilterChain_servletName(chain));
    // Control comes back here only after the later filters and the servlet return, so "filter A
    // after" is always the last entry.
    FilterChain_doFilter(chain, request, response);
    trace.push_back("filter A after");
}

void filterB(HttpRequest_T request, HttpResponse_T response, FilterChain_T chain) {
    trace.push_back("filter B");
    if (stopInFilter) {
        // Returning without doFilter skips the servlet, but filter A still records its after
        // entry.
        HttpResponse_sendError(response, 403, "Stopped by filter B");
        return;
    }
    FilterChain_doFilter(chain, request, response);
}

/* A context "/app" with in-memory servlets, and a request and response over a socket pair
 * for each call */
struct DispatchTest : ::testing::Test {
    // The document base gets WEB-INF/classes and a web.xml in SetUp.
    TempDir docBase{"dispatchtest"};
    SocketPair pair;
    Arena_T arena = nullptr;
    Context_T C = nullptr;
    OutputStream_T S = nullptr;
    HttpRequest_T request = nullptr;
    HttpResponse_T response = nullptr;

    void SetUp() override {
        // With SIGPIPE ignored, a write to a closed socket returns an error instead of killing the
        // test process.
        signal(SIGPIPE, SIG_IGN);
        Container_Debug = 0;
        trace.clear();
        target = "/target";
        stopInFilter = false;
        std::filesystem::create_directories(docBase.path + "/WEB-INF/classes");
        // An empty web-app descriptor sits next to the classes directory that the module tests
        // copy servlets into.
        docBase.write("WEB-INF/web.xml", "<web-app></web-app>\n");
        arena = Arena_new();
        // The arena is set as this thread's request arena before any request is built; TearDown
        // clears it before disposing of the arena.
        ThreadData_set(Request_Arena, arena);
        C = Context_new();
        Context_setContextPath(C, "/app");
        Context_setDocBase(C, docBase.path.c_str());
        // These servlets have only a GET handler, so other methods on them get 405.
        servlet("exact", "/exact/page", echo);
        servlet("admin", "/admin/*", echo);
        servlet("users", "/admin/users/*", echo);
        servlet("text", "*.txt", echo);
        servlet("target", "/target", included);
        servlet("forwarder", "/forwarder", forwarder);
        servlet("committer", "/committer", committer);
        servlet("includer", "/includer", includer);
        servlet("thrower", "/thrower", thrower);
    }
    void TearDown() override {
        // The response is freed before its stream is ended and before the context it refers to.
        if (response) HttpResponse_free(&response);
        if (S) OutputStream_end(S);
        Context_free(&C);
        ThreadData_set(Request_Arena, nullptr);
        Arena_dispose(&arena);
        // Drops any user database a login test installed, so later tests find the realm without
        // one.
        Realm_free();
    }
    Wrapper_T servlet(const char *name, const char *pattern, Wrapper_Handler doGet) {
        Wrapper_T W = Context_createServlet(C, name, pattern);
        Wrapper_setDoGet(W, doGet);
        return W;
    }
    /* A new request for uri in the context and its response on the socket */
    void fresh(const char *uri, int method = HTTP_GET) {
        // Only the newest response is kept: the previous one is freed here, while the old request
        // stays in the arena.
        if (response) HttpResponse_free(&response);
        // Each request gets a new stream on the near socket, so send() reads only this call's
        // bytes.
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
    /* Ends the response as the connector does; what the client got */
    std::string send() {
        HttpResponse_finalize(response);
        while (OutputStream_flush(S) > 0) continue;
        return pair.receive();
    }
    /* Invokes the context for uri and answers what went over the wire */
    std::string invoke(const char *uri, int method = HTTP_GET) {
        // Each invoke replaces request and response, so checks made after it see only this call's
        // objects.
        fresh(uri, method);
        Context_invoke(C, request, response);
        return send();
    }
    static std::string statusLine(const std::string &wire) {
        // The first line of the reply, e.g. "HTTP/1.1 200 OK".
        return wire.substr(0, wire.find("\r\n"));
    }
    static std::string body(const std::string &wire) {
        size_t end = wire.find("\r\n\r\n");
        // Everything after the blank line, or "<no head>" when the reply has none.
        return end == std::string::npos ? "<no head>" : wire.substr(end + 4);
    }
    static bool hasHeader(const std::string &wire, const std::string &line) {
        // The head is cut to end with the last header's "\r\n". Every header line, the first one
        // included (after the status line), is then framed by CRLF on both sides, so a header
        // whose name merely begins with the wanted text cannot match.
        std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

/* ---------------------------------------------------------------- Mapping */

TEST_F(DispatchTest, MappingRulesChooseTheServletAndSplitThePath) {
    const struct {
        const char *uri;
        const char *servlet;
        const char *servletPath;
        const char *pathInfo;
    } cases[] = {
        // The root and the default servlet
        {"/app", "DefaultServlet", "", "<none>"},
        {"/app/", "DefaultServlet", "/", "<none>"},
        {"/app/index.html", "DefaultServlet", "/index.html", "<none>"},
        {"/app/no/such/thing", "DefaultServlet", "/no/such/thing", "<none>"},
        // Exact; a longer path is not an exact match and has no prefix mapping
        {"/app/exact/page", "exact", "/exact/page", "<none>"},
        {"/app/exact/page/more", "DefaultServlet", "/exact/page/more", "<none>"},
        // Path prefix: the whole path, then the longest prefix ending before a "/"
        {"/app/admin", "admin", "/admin", ""},
        {"/app/admin/", "admin", "/admin", "/"},
        {"/app/admin/users/1", "users", "/admin/users", "/1"},
        {"/app/admin/users", "users", "/admin/users", ""},
        {"/app/admin/other/1", "admin", "/admin", "/other/1"},
        {"/app/administrator", "DefaultServlet", "/administrator", "<none>"},
        // A prefix beats an extension
        {"/app/admin/page.csp", "admin", "/admin", "/page.csp"},
        // Extension, with what follows the extension's segment as path info
        {"/app/a/b.csp", "ServerPageServlet", "/a/b.csp", "<none>"},
        {"/app/a/b.csp/extra", "ServerPageServlet", "/a/b.csp", "/extra"},
        {"/app/notes.txt", "text", "/notes.txt", "<none>"},
        // Only the first dot of the path counts
        {"/app/release.2/page.csp", "DefaultServlet", "/release.2/page.csp", "<none>"},
        {"/app/notes.txt.csp", "DefaultServlet", "/notes.txt.csp", "<none>"},
    };
    // Each URI gets a fresh request, because mapping writes the split paths into the request.
    for (const auto &c : cases) {
        fresh(c.uri);
        // Only mapping runs here, not the servlet, so the checks cover just the choice and the
        // paths.
        Wrapper_T W = Context_map(C, request, response);
        ASSERT_NE(nullptr, W) << c.uri;
        EXPECT_STREQ(c.servlet, Wrapper_getName(W)) << c.uri;
        EXPECT_STREQ("/app", HttpRequest_getContextPath(request)) << c.uri;
        EXPECT_STREQ(c.servletPath, orNone(HttpRequest_getServletPath(request))) << c.uri;
        EXPECT_STREQ(c.pathInfo, orNone(HttpRequest_getPathInfo(request))) << c.uri;
    }
    // An exact mapping beats a prefix mapping of the same path
    servlet("exactAdmin", "/admin/exact", echo);
    fresh("/app/admin/exact");
    EXPECT_STREQ("exactAdmin", Wrapper_getName(Context_dispatch(C, request)));
    // Patterns of every length are found, the long ones too (lookups skip lengths that no
    // pattern has)
    std::string deep = "/" + std::string(70, 'd');
    servlet("deep", (deep + "/*").c_str(), echo);
    servlet("shallow", "/s/*", echo);
    // The last URI adds one letter to the 71-character segment, so the prefix no longer ends at a
    // "/" and the request falls to DefaultServlet.
    for (const auto &[uri, name] : {std::pair{"/app" + deep + "/x/y", "deep"},
                                    {"/app" + deep, "deep"},
                                    {std::string("/app/s/") + std::string(80, 'x'), "shallow"},
                                    {"/app" + deep + "x", "DefaultServlet"}}) {
        fresh(uri.c_str());
        EXPECT_STREQ(name, Wrapper_getName(Context_dispatch(C, request))) << uri;
    }
}

// With an empty context path the whole URI goes to mapping, and the request reports its context
// path as "" rather than null.
TEST_F(DispatchTest, RootContextMapsTheWholeURI) {
    Context_setContextPath(C, "");
    fresh("/admin/users/7");
    EXPECT_STREQ("users", Wrapper_getName(Context_map(C, request, response)));
    EXPECT_STREQ("", HttpRequest_getContextPath(request));
    EXPECT_STREQ("/admin/users", HttpRequest_getServletPath(request));
    EXPECT_STREQ("/7", HttpRequest_getPathInfo(request));
}

TEST_F(DispatchTest, InvokeRunsTheServletOverTheWire) {
    // The users servlet writes its name and paths, so the body also checks the split that invoke
    // made.
    std::string wire = invoke("/app/admin/users/42");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    EXPECT_EQ("users /admin/users /42|", body(wire)) << wire;
    // After invoke, the request holds the config of the chosen servlet, which echo used to read
    // its name.
    EXPECT_EQ(Wrapper_getServletConfig(Context_dispatch(C, request)),
              HttpRequest_getServletConfig(request));
}

// A module whose initialisation fails still gets its mapping at start, but the loader produces no
// servlet for it. The request then gets 404 and a debug warning, and DefaultServlet is not used.
TEST_F(DispatchTest, AServletTheLoaderCannotProduceAnswers404WithoutFallingBack) {
    // A module whose init fails keeps its mapping but gives no servlet
    std::filesystem::copy_file(std::string(TEST_SERVLETS) + "/v1/failing.clazz",
                               docBase.path + "/WEB-INF/classes/failing.clazz");
    // Start reports the failing module on stderr; that text is captured and discarded.
    testing::internal::CaptureStderr();
    Context_start(C);
    testing::internal::GetCapturedStderr();
    ASSERT_STREQ("failing", Context_getServletMapping(C, "/failing"));

    // The warning is printed on stdout and only at debug level 1.
    Container_Debug = 1;
    CaptureStdout();
    std::string wire = invoke("/app/failing");
    std::string out = GetCapturedStdout();
    Container_Debug = 0;
    EXPECT_NE(std::string::npos,
              out.find("Warning: [Context /app] Cannot load servlet for URL '/failing'\n"))
        << out;
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLine(wire));
    EXPECT_NE(std::string::npos, body(wire).find("The requested URL was not found on this server"))
        << wire;
    Context_stop(C);
}

// Context_start loads the copied module, and its GET handler answers with the X-Report header.
TEST_F(DispatchTest, AModuleServletIsDispatchedToItsHandlers) {
    std::filesystem::copy_file(std::string(TEST_SERVLETS) + "/v1/report.clazz",
                               docBase.path + "/WEB-INF/classes/report.clazz");
    Context_start(C);
    std::string wire = invoke("/app/report");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    EXPECT_TRUE(hasHeader(wire, "X-Report: get v1")) << wire;
    // The module has no POST handler
    wire = invoke("/app/report", HTTP_POST);
    // HttpResponse_status gives the reason phrase for a code, so the expected line uses the
    // library's own wording.
    EXPECT_EQ(std::string("HTTP/1.1 405 ") + HttpResponse_status(405), statusLine(wire));
    EXPECT_NE(std::string::npos, body(wire).find("Method: POST not allowed for this URL"));
    Context_stop(C);
}

/* ---------------------------------------------------------------- Methods and filters */

TEST_F(DispatchTest, AMethodWithoutHandlerAnswers405AndClosesTheConnection) {
    // These servlets define only doGet. Each listed method gets 405 with Allow naming GET and HEAD
    // and with Connection: close.
    const struct {
        int method;
        const char *name;
    } cases[] = {{HTTP_DELETE, "DELETE"}, {HTTP_POST, "POST"},       {HTTP_PUT, "PUT"},
                 {HTTP_TRACE, "TRACE"},   {HTTP_OPTIONS, "OPTIONS"}};
    for (const auto &c : cases) {
        std::string wire = invoke("/app/exact/page", c.method);
        EXPECT_EQ(std::string("HTTP/1.1 405 ") + HttpResponse_status(405), statusLine(wire))
            << c.name;
        EXPECT_TRUE(hasHeader(wire, "Connection: close")) << c.name << "\n" << wire;
        EXPECT_TRUE(hasHeader(wire, "Allow: GET, HEAD")) << c.name << "\n" << wire;
        if (c.method != HTTP_HEAD) {
            EXPECT_NE(std::string::npos, body(wire).find(std::string("Method: ") + c.name +
                                                         " not allowed for this URL"))
                << wire;
        }
    }
    // No servlet ran for any of the 405 answers.
    EXPECT_TRUE(trace.empty());
}

TEST_F(DispatchTest, EachMethodReachesItsOwnHandler) {
    // Each method has its own handler, and every call must reach the one set for that method.
    Wrapper_T W = Context_createServlet(C, "all", "/all");
    Wrapper_setDoGet(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("GET"); });
    Wrapper_setDoPost(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("POST"); });
    Wrapper_setDoHead(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("HEAD"); });
    Wrapper_setDoPut(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("PUT"); });
    Wrapper_setDoDelete(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("DELETE"); });
    Wrapper_setDoTrace(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("TRACE"); });
    Wrapper_setDoOptions(W, [](HttpRequest_T, HttpResponse_T) { trace.push_back("OPTIONS"); });
    for (int method :
         {HTTP_GET, HTTP_POST, HTTP_HEAD, HTTP_PUT, HTTP_DELETE, HTTP_TRACE, HTTP_OPTIONS})
        EXPECT_EQ("HTTP/1.1 200 OK", statusLine(invoke("/app/all", method)));
    EXPECT_EQ(
        (std::vector<std::string>{"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"}),
        trace);
    // A method code outside the known ones has no handler
    EXPECT_EQ(std::string("HTTP/1.1 405 ") + HttpResponse_status(405),
              statusLine(invoke("/app/all", 9)));
}

TEST_F(DispatchTest, FiltersRunInOrderAfterAuthAndCanStopTheChain) {
    // Auth heads the list before any filter is added, so A and B follow it.
    List_Iterator_T first = List_iterator(Context_getFilters(C));
    ASSERT_TRUE(List_hasNext(first));
    EXPECT_STREQ("Auth", Filter_getName((Filter_T)List_next(&first)));
    Context_addFilter(C, Filter_new("A", filterA));
    Context_addFilter(C, Filter_new("B", filterB));

    std::string wire = invoke("/app/exact/page");
    EXPECT_EQ("exact /exact/page <none>|", body(wire));
    // The trace shows the nesting: A enters, B passes the request on, the servlet runs, and then A
    // resumes.
    EXPECT_EQ((std::vector<std::string>{"filter A before exact", "filter B", "servlet exact",
                                        "filter A after"}),
              trace);

    trace.clear();
    // B now sends 403 and returns. The servlet does not run, and the reply carries B's message.
    stopInFilter = true;
    wire = invoke("/app/exact/page");
    EXPECT_EQ("HTTP/1.1 403 " + std::string(HttpResponse_status(403)), statusLine(wire));
    EXPECT_NE(std::string::npos, body(wire).find("Stopped by filter B"));
    EXPECT_EQ((std::vector<std::string>{"filter A before exact", "filter B", "filter A after"}),
              trace);
}

// The servlet's exception crosses Context_invoke with its message intact, and the servlet ran
// once.
TEST_F(DispatchTest, AThrowingServletPassesItsExceptionToTheWorker) {
    fresh("/app/thrower");
    bool caught = false;
    TRY
        { Context_invoke(C, request, response); }
        CATCH(AssertException) {
            caught = true;
            EXPECT_STREQ("servlet broke on purpose", Exception_frame.message);
        }
    END_TRY;
    EXPECT_TRUE(caught);
    EXPECT_EQ((std::vector<std::string>{"thrower"}), trace);
}

/* ---------------------------------------------------------------- Forward and include */

TEST_F(DispatchTest, ForwardDropsTheBufferAndRunsTheTarget) {
    // Forward drops the buffered "dropped" text. The target's status and header reach the client
    // because nothing had been committed.
    std::string wire = invoke("/app/forwarder");
    EXPECT_EQ("HTTP/1.1 202 " + std::string(HttpResponse_status(202)), statusLine(wire));
    EXPECT_EQ("target /target <none>|from /app/forwarder forwarding|", body(wire)) << wire;
    EXPECT_TRUE(hasHeader(wire, "X-Target: set by the target")) << wire;
    // The target's entry comes before "forward true", so forward returns only after the target has
    // finished.
    EXPECT_EQ((std::vector<std::string>{"servlet target", "forward true"}), trace);
    // The marks are cleared after the forward
    EXPECT_FALSE(HttpResponse_isProcessingForward(response));

    // A target no servlet answers gives no dispatcher
    target = "relative";
    // With no dispatcher, nothing is reset, and the forwarder's own text makes up the whole body.
    EXPECT_EQ("dropped by the forward|no dispatcher|", body(invoke("/app/forwarder")));
}

TEST_F(DispatchTest, ForwardAfterTheCommitDoesNothing) {
    // The committed 200 stands, forward reports false, and the target never writes.
    std::string wire = invoke("/app/committer");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    EXPECT_EQ((std::vector<std::string>{"forward false"}), trace);
    EXPECT_EQ(std::string::npos, wire.find("target")) << wire;
}

TEST_F(DispatchTest, IncludeAddsTheTargetsOutputAndKeepsTheHead) {
    // Include keeps the includer's head: status 200 and X-Includer stay, while the target's 202
    // and X-Target are dropped. Only the target's body text is spliced in.
    std::string wire = invoke("/app/includer");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    EXPECT_EQ("before|target /target <none>|from /app/includer including|after|", body(wire))
        << wire;
    EXPECT_TRUE(hasHeader(wire, "X-Includer: yes")) << wire;
    EXPECT_EQ(std::string::npos, wire.find("X-Target")) << wire;
    // The include mark is off again once the include has returned.
    EXPECT_FALSE(HttpResponse_isProcessingInclude(response));
}

// The forward goes to the throwing servlet. The exception escapes invoke, yet the forward mark is
// reset on the way out.
TEST_F(DispatchTest, AnExceptionInsideAForwardClearsTheMark) {
    target = "/thrower";
    fresh("/app/forwarder");
    bool caught = false;
    TRY
        { Context_invoke(C, request, response); }
        CATCH(AssertException) {
            caught = true;
        }
    END_TRY;
    EXPECT_TRUE(caught);
    EXPECT_FALSE(HttpResponse_isProcessingForward(response));
}

TEST_F(DispatchTest, TheTargetSeesTheCallersPathsAsAttributes) {
    // A prefix mapping gives the caller both a servlet path and path info to pass on.
    Context_addServletMapping(C, "forwarder", "/fwd/*");
    Wrapper_T W = Context_createServlet(C, "attributes", "/attributes");
    Wrapper_setDoGet(W, [](HttpRequest_T request, HttpResponse_T response) {
        for (const char *name :
             {"servlet.request_uri", "servlet.context_path", "servlet.servlet_path",
              "servlet.path_info", "servlet.query_string"})
            OutputStream_print(HttpResponse_getOutputStream(response), "%s=%s|", name,
                               orNone(HttpRequest_getAttribute(request, name)));
    });
    // The target prints the five dispatch attributes, which carry the caller's URI pieces and
    // query string.
    target = "/attributes";
    fresh("/app/fwd/users/9");
    // The parameter x=1 must appear as the query string attribute.
    HttpRequest_addParameter(request, "x", "1");
    Context_invoke(C, request, response);
    EXPECT_EQ("servlet.request_uri=/app/fwd/users/9|servlet.context_path=/app|"
              "servlet.servlet_path=/fwd|servlet.path_info=/users/9|servlet.query_string=x=1|",
              body(send()));

    // Without path info and query string those two are not set
    std::string wire = invoke("/app/forwarder");
    // forwarder is an exact mapping with no path info, and this request has no parameters.
    EXPECT_NE(std::string::npos, wire.find("servlet.path_info=<none>|")) << wire;
    EXPECT_NE(std::string::npos, wire.find("servlet.query_string=<none>|")) << wire;
}

/* ---------------------------------------------------------------- Sessions */

TEST_F(DispatchTest, MappingRecordsASessionAccessButNotInsideAnInclude) {
    // Mapping a request that names a session marks the session as accessed, which clears its new
    // flag, but not while the response is marked as processing an include.
    Context_activateSessionManager(C);
    SessionManager_T M = Context_getSessionManager(C);
    HttpSession_T s = SessionManager_createSession(M);
    ASSERT_NE(nullptr, s);
    std::string id = HttpSession_getId(s);

    fresh("/app/exact/page");
    HttpRequest_setRequestSessionId(request, id.c_str());
    // The include mark alone is what stops the access.
    HttpResponse_setProcessingInclude(response, true);
    Context_map(C, request, response);
    EXPECT_TRUE(HttpSession_isNew(s)); // untouched
    // Ending the request releases its hold on the session before the next request.
    HttpRequest_end(request);

    fresh("/app/exact/page");
    HttpRequest_setRequestSessionId(request, id.c_str());
    Context_map(C, request, response);
    EXPECT_FALSE(HttpSession_isNew(s)); // accessed
    HttpRequest_end(request);
}

// A session that the forward or include target creates belongs to the outer request. The caller
// can fetch it afterwards, its cookie is in the reply, and it holds a single reference.
TEST_F(DispatchTest, ASessionTheTargetCreatesIsTheCallersAndReachesTheClient) {
    Context_activateSessionManager(C);
    SessionManager_T M = Context_getSessionManager(C);
    servlet("creator", "/create", [](HttpRequest_T request, HttpResponse_T response) {
        HttpSession_T s = HttpRequest_getSession(request, true);
        OutputStream_print(HttpResponse_getOutputStream(response), "session %s|",
                           s ? HttpSession_getId(s) : "none");
    });
    target = "/create";
    for (const char *caller : {"/app/forwarder", "/app/includer"}) {
        std::string wire = invoke(caller);
        HttpSession_T s = HttpRequest_getSession(request, false);
        ASSERT_NE(nullptr, s) << caller << ": the caller holds the target's session";
        std::string id = HttpSession_getId(s);
        EXPECT_NE(std::string::npos, wire.find("session " + id + "|")) << wire;
        EXPECT_NE(std::string::npos, wire.find("Set-Cookie: xsessionid=" + id)) << wire;
        EXPECT_EQ(1, HttpSession_refcount(s)) << caller << ": one reference, the caller's";
        // Released by the caller's end: an invalid session nobody holds is removed
        HttpSession_invalidate(s);
        HttpRequest_end(request);
        // Invalidated and released, the session is gone from the manager before the next caller
        // runs.
        EXPECT_EQ(0, SessionManager_size(M)) << caller;
    }
}

// Attributes set by the caller stay visible to the target. The servlet.* attributes exist only
// during the dispatch and are absent from the request afterwards.
TEST_F(DispatchTest, DispatchAttributesStayWithTheTarget) {
    Wrapper_T W = Context_createServlet(C, "attributes", "/attributes");
    Wrapper_setDoGet(W, [](HttpRequest_T request, HttpResponse_T response) {
        OutputStream_print(HttpResponse_getOutputStream(response), "%s %s|",
                           orNone(HttpRequest_getAttribute(request, "servlet.request_uri")),
                           orNone(HttpRequest_getAttribute(request, "mine")));
    });
    target = "/attributes";
    fresh("/app/forwarder");
    HttpRequest_setAttribute(request, "mine", "%s", "set by the caller");
    Context_invoke(C, request, response);
    EXPECT_EQ("/app/forwarder set by the caller|", body(send()));
    EXPECT_EQ(nullptr, HttpRequest_getAttribute(request, "servlet.request_uri"));
}

// "/admin/*" needs the role admin, through a BASIC login
void protectAdminWithBasic(Arena_T arena, Context_T C) {
    // Every object comes from the test arena, which stays alive as long as the context uses the
    // constraint and the login config.
    SecurityCollection_T collection = SecurityCollection_new(arena);
    SecurityCollection_addPattern(collection, "/admin/*");
    SecurityConstraint_T constraint = SecurityConstraint_new(arena);
    SecurityConstraint_addCollection(constraint, collection);
    SecurityConstraint_addAuthRole(constraint, "admin");
    Context_addSecurityConstraint(C, constraint);
    LoginConfig_T config = LoginConfig_new(arena);
    LoginConfig_setAuthMethod(config, "BASIC");
    Context_setLoginConfig(C, config);
}

// With no user database in the realm, the constraint is not enforced, and the request reaches the
// admin servlet without credentials.
TEST_F(DispatchTest, WithoutAUserDatabaseProtectedPathsReachTheirServlet) {
    protectAdminWithBasic(arena, C);
    ASSERT_EQ(nullptr, Realm_getDatabase(Realm_getInstance()));
    std::string wire = invoke("/app/admin/x");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    EXPECT_EQ("admin /admin /x|", body(wire));
}

// "/admin/*" needs the role admin and a BASIC login against a user database in the
// document base with ann (password "secret", role admin)
void basicLoginWithUserDatabase(Arena_T arena, Context_T C, const std::string &directory) {
    protectAdminWithBasic(arena, C);
    // The database file lives in the temporary document base of this test.
    URL_T url = URL_new(("sqlite://" + directory + "/users.db").c_str());
    ASSERT_NE(nullptr, url);
    ConnectionPool_T pool = ConnectionPool_new(url);
    // One connection is opened up front, and the helper borrows it to create and fill the tables.
    ConnectionPool_setInitialConnections(pool, 1);
    Realm_setDatabase(Realm_getInstance(), pool);
    std::string schema = TempDir::read(std::string(TEST_SOURCE_DIR) + "/../home/conf/schema.sql");
    // The users row stores Crypto_md5 of the password, which is put into the insert with %s.
    char md5[CRYPTO_MD5_SIZE];
    ASSERT_NE(nullptr, Crypto_md5("secret", md5));
    Connection_T c = ConnectionPool_getConnection(pool);
    ASSERT_NE(nullptr, c);
    auto fill = [&] {
        Connection_execute(c, "%s", schema.c_str());
        Connection_execute(c, "INSERT INTO users(id, uname, password) VALUES(1, 'ann', '%s');"
                              "INSERT INTO roles(id, role) VALUES(1, 'admin');"
                              "INSERT INTO userroles(userid, roleid) VALUES(1, 1);",
                           md5);
    };
    // An SQL failure is caught as text, so the connection goes back to the pool before the
    // assertion can end the helper.
    std::string failure = CAUGHT(fill());
    Connection_close(c);
    ASSERT_EQ("", failure);
}

// A BASIC login keeps a reference to the principal in the session it creates. When no session can
// be made, the answer is 500, and the end of the request leaves no extra reference.
TEST_F(DispatchTest, ABasicLoginHoldsThePrincipalOnlyWhileSomethingUsesIt) {
    ASSERT_NO_FATAL_FAILURE(basicLoginWithUserDatabase(arena, C, docBase.path));
    Context_activateSessionManager(C);
    SessionManager_T M = Context_getSessionManager(C);
    // With a limit of 1 and two sessions already accessed, there is no room for the login's
    // session.
    SessionManager_setMaxActiveSessions(M, 1);
    HttpSession_T other = nullptr;
    for (int i = 0; i < 2; i++) { // the table is full (it takes one past the limit)
        other = SessionManager_createSession(M);
        ASSERT_NE(nullptr, other);
        HttpSession_access(other);
    }
    // This is the test's own reference to ann, so each expected count is 1 plus whatever still
    // holds ann after the request.
    Principal_T ann = Realm_getPrincipal(Realm_getInstance(), "ann");
    ASSERT_NE(nullptr, ann);
    const char *credentials = "Basic YW5uOnNlY3JldA=="; // ann:secret
    struct {
        const char *what;
        bool tableFull;
        const char *status;
        int64_t held; // references to ann besides the test's once the request ended
    } cases[] = {
        {"no session can be made", true, "HTTP/1.1 500 Internal Server error", 0},
        {"the new session keeps the login", false, "HTTP/1.1 200 OK", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Invalidating one session frees a slot, so this case can create the login's session.
        if (!c.tableFull) HttpSession_invalidate(other);
        testing::internal::CaptureStderr(); // the full table is reported
        fresh("/app/admin/x");
        HttpRequest_addHeader(request, "Authorization", credentials);
        Context_invoke(C, request, response);
        std::string wire = send();
        // The end of the request drops its own reference, so the count then shows only lasting
        // holders such as the session.
        HttpRequest_end(request);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, statusLine(wire));
        EXPECT_EQ(1 + c.held, Principal_refcount(ann));
    }
    // Releases the reference that Realm_getPrincipal gave the test.
    Principal_decrement(ann);
}

} // namespace
