/*
 * Tests for the engine, which holds hosts, picks a host and then a context for each request, and
 * starts and stops its hosts and service in a fixed order. The fixture links a fresh engine and
 * service both ways, keeps an arena for requests, and offers helpers that add a host with a
 * default context at the empty path and one at /app, build a request with an optional server name,
 * and capture the debug trace a call prints to stdout. Failed assertions are read back as strings
 * through CAUGHT and compared with their expected message. TearDown frees the engine before the
 * reactor, since host loggers cancel their timers there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "kernel/Context.h"
#include "kernel/Engine.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "kernel/Service.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/List.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct EngineTest : ::testing::Test {
    Engine_T E = nullptr;
    Service_T S = nullptr;
    Arena_T arena = nullptr;
    void SetUp() override {
        // Tracing is switched off at the start so that no trace from an earlier test ends up in
        // captured output.
        Container_Debug = 0;
        E = Engine_new();
        S = Service_new();
        // Both directions of the link are set; NullHandlesAndArguments checks that each getter
        // returns its partner.
        Engine_setService(E, S);
        Service_setEngine(S, E);
        // Requests built by request() live in this arena, so none of them may be used after
        // TearDown disposes of it.
        arena = Arena_new();
    }
    void TearDown() override {
        // A test may already have freed the engine, which leaves E null; Engine_free on a null
        // handle raises "E && *E", so the guard is needed.
        if (E) Engine_free(&E);
        Arena_dispose(&arena);
        Reactor_free(); // after the hosts' loggers, which cancel their timers in it
        Container_Debug = 0;
    }
    // A host added to the engine, with its aliases, an address when given and contexts at
    // the empty path (the default) and /app
    Host_T host(const char *name, std::initializer_list<const char *> aliases = {},
                const char *address = nullptr) {
        Host_T H = Host_new();
        Host_setName(H, name);
        for (const char *a : aliases) Host_addAlias(H, a);
        if (address) Host_setAddress(H, address);
        Context_T root = Context_new();
        // The empty path makes this the context that serves URIs no other context claims, such as
        // "/" or "/application".
        Context_setContextPath(root, "");
        Host_setDefaultContext(H, root);
        Context_T app = Context_new();
        Context_setContextPath(app, "/app");
        Host_addContext(H, app);
        // Engine_addHost refuses a repeated name, alias or address, so each test must give its
        // hosts distinct ones.
        Engine_addHost(E, H);
        return H;
    }
    // A parsed request as the engine sees it
    HttpRequest_T request(const char *serverName, const char *uri) {
        HttpRequest_T R = HttpRequest_new(arena);
        // A null server name leaves the request without one, which Engine_map treats as a request
        // with no Host header.
        if (serverName) HttpRequest_setServerName(R, serverName);
        HttpRequest_setRequestURI(R, uri);
        return R;
    }
    // Tracing is on only while call runs and is turned off before the capture is read, so the
    // returned text holds that call's trace and nothing else.
    template <typename F> static std::string debug(F call) {
        Container_Debug = 1;
        CaptureStdout();
        call();
        Container_Debug = 0;
        return GetCapturedStdout();
    }
};

} // namespace

// Each CAUGHT expression runs while the array is built, so every call has been made before the
// first check.
TEST_F(EngineTest, NullHandlesAndArguments) {
    Engine_T none = nullptr;
    struct {
        std::string caught, expected;
    } cases[] = {
        {CAUGHT(Engine_free(&none)), "E && *E"},
        {CAUGHT(Engine_free(nullptr)), "E && *E"},
        {CAUGHT(Engine_findHost(none, "x")), "E"},
        {CAUGHT(Engine_map(none, request("x", "/"))), "E"},
        {CAUGHT(Engine_start(none)), "E"},
        {CAUGHT(Engine_addHost(E, nullptr)), "host"},
        {CAUGHT(Engine_setDefaultHost(E, nullptr)), "host"},
        {CAUGHT(Engine_setService(E, nullptr)), "service"},
        {CAUGHT(Service_setEngine(S, nullptr)), "engine"},
    };
    for (auto &c : cases) EXPECT_EQ("AssertException: " + c.expected, c.caught);
    // The refused null arguments changed nothing: the links set in SetUp stand and no default host
    // was set.
    EXPECT_EQ(S, Engine_getService(E));
    EXPECT_EQ(E, Service_getEngine(S));
    EXPECT_EQ(nullptr, Engine_getDefaultHost(E));
}

TEST_F(EngineTest, DuplicateNamesAddressesAndAliasesAreRefused) {
    // Host a takes its name, two aliases and an address, so every later clash can be checked
    // against one host.
    Host_T a = host("a.example", {"www.a.example", "A.Example.NET"}, "10.0.0.1");
    struct {
        const char *name, *alias, *address, *error;
    } cases[] = {
        {"a.example", nullptr, nullptr, "A host with the name 'a.example' has already been added"},
        {"A.EXAMPLE", nullptr, nullptr, "A host with the name 'a.example' has already been added"},
        {"b.example", nullptr, "10.0.0.1",
         "A host with the address '10.0.0.1' has already been added"},
        {"b.example", "WWW.a.example", nullptr,
         "A host with the alias 'www.a.example' has already been added"},
        {"b.example", "a.example.net", nullptr,
         "A host with the alias 'a.example.net' has already been added"},
    };
    for (auto &c : cases) {
        Host_T H = Host_new();
        Host_setName(H, c.name);
        if (c.alias) Host_addAlias(H, c.alias);
        if (c.address) Host_setAddress(H, c.address);
        EXPECT_EQ(std::string("AssertException: ") + c.error, CAUGHT(Engine_addHost(E, H)));
        Host_free(&H); // a refused host stays the caller's
    }
    // An alias twice on one host is refused too
    Host_T twice = Host_new();
    Host_setName(twice, "c.example");
    Host_addAlias(twice, "c.example.net");
    // Once lower-cased, this alias is the same as the one before it, so the host clashes with
    // itself.
    Host_addAlias(twice, "C.example.net");
    EXPECT_EQ("AssertException: A host with the alias 'c.example.net' has already been added",
              CAUGHT(Engine_addHost(E, twice)));
    Host_free(&twice);

    // A refused host left nothing behind: its name, address and aliases are still free
    EXPECT_EQ(a, Engine_findHost(E, "a.example"));
    EXPECT_EQ(nullptr, Engine_findHost(E, "b.example"));
    EXPECT_EQ(nullptr, Engine_findHost(E, "c.example.net"));
    // b takes the alias the refused host asked for, so the earlier refusal left no entry behind.
    Host_T b = host("b.example", {"c.example.net"}, "10.0.0.2");
    EXPECT_EQ(b, Engine_findHost(E, "c.example.net"));
}

TEST_F(EngineTest, FindHostByNameAliasAndAddress) {
    Host_T a = host("a.example", {"WWW.A.Example"}, "192.0.2.1");
    Host_T b = host("b.example", {"b.example.net"});
    struct {
        const char *name;
        Host_T expected;
    } cases[] = {
        {"a.example", a},       {"www.a.example", a},
        {"b.example", b},       {"b.example.net", b},
        {"c.example", nullptr}, {"A.EXAMPLE", nullptr}, // callers pass lower-case names
        {"", nullptr},          {nullptr, nullptr},
        {"192.0.2.1", nullptr},
    };
    for (auto &c : cases) EXPECT_EQ(c.expected, Engine_findHost(E, c.name)) << c.name;
    EXPECT_EQ(a, Engine_findHostWithAddress(E, "192.0.2.1"));
    // Lookups by address and by name are kept apart in both directions.
    EXPECT_EQ(nullptr, Engine_findHostWithAddress(E, "a.example"));
    EXPECT_EQ(nullptr, Engine_findHostWithAddress(E, "192.0.2.2"));
}

TEST_F(EngineTest, MapSelectsTheHostThenTheContext) {
    Host_T a = host("a.example", {"www.a.example"});
    Host_T b = host("b.example");
    // b becomes the fallback for any server name that matches no host.
    Engine_setDefaultHost(E, b);
    EXPECT_EQ(b, Engine_getDefaultHost(E));
    struct {
        const char *serverName, *uri;
        Host_T host;
        const char *contextPath;
    } cases[] = {
        {"a.example", "/app/x", a, "/app"},
        {"A.Example", "/app", a, "/app"},      // server names are kept in lower case
        {"WWW.A.EXAMPLE", "/app/", a, "/app"}, // an alias in any case
        {"a.example", "/application", a, ""},  // not a whole segment: the default context
        {"a.example", "/", a, ""},
        {"a.example", "", a, ""},
        {"unknown.example", "/app/y", b, "/app"}, // unknown name: the default host
        {"", "/", b, ""},
    };
    for (auto &c : cases) {
        // A fresh request is built for each case in the fixture's arena.
        Context_T C = Engine_map(E, request(c.serverName, c.uri));
        ASSERT_NE(nullptr, C) << c.serverName << c.uri;
        EXPECT_EQ(c.host, Context_getHost(C)) << c.serverName << c.uri;
        EXPECT_STREQ(c.contextPath, Context_getContextPath(C)) << c.serverName << c.uri;
    }
    // Without a Host header the default host serves and its name becomes the server name
    HttpRequest_T R = request(nullptr, "/app/z");
    Context_T C = Engine_map(E, R);
    EXPECT_EQ(b, Context_getHost(C));
    EXPECT_STREQ("/app", Context_getContextPath(C));
    EXPECT_STREQ("b.example", HttpRequest_getServerName(R));
}

TEST_F(EngineTest, MapWithoutAHostOrAContext) {
    // No default host: nothing to map to
    EXPECT_EQ(nullptr, Engine_map(E, request("x.example", "/")));
    HttpRequest_T R = request(nullptr, "/");
    EXPECT_EQ(nullptr, Engine_map(E, R));
    // When no host is found the request keeps its missing server name, unlike the mapped case in
    // MapSelectsTheHostThenTheContext.
    EXPECT_EQ(nullptr, HttpRequest_getServerName(R));
    // A host without a default context has none for paths no context claims
    Host_T bare = Host_new();
    Host_setName(bare, "bare.example");
    // This host has no contexts and no default context, so "/app" below finds nothing even though
    // its host is found.
    Engine_addHost(E, bare);
    Engine_setDefaultHost(E, bare);
    EXPECT_EQ(nullptr, Engine_map(E, request("bare.example", "/app")));
}

TEST_F(EngineTest, StartNeedsADefaultHost) {
    // A host is added but none is made the default, and that alone is enough to stop start.
    host("a.example");
    EXPECT_EQ("AssertException: Default host not defined", CAUGHT(Engine_start(E)));
}

TEST_F(EngineTest, StartStopAndFreeOrder) {
    Host_T a = host("a.example");
    Engine_setDefaultHost(E, a);
    HttpConnector_T first = HttpConnector_new(), second = HttpConnector_new();
    // Started for real: on loopback ports the system chooses, told apart by their threads
    for (HttpConnector_T c : {first, second}) {
        // Port 0 lets the system pick a free port; the trace still prints 0, so the two connectors
        // are told apart only by their thread counts.
        HttpConnector_setPort(c, 0);
        HttpConnector_setBindAddress(c, "127.0.0.1");
    }
    HttpConnector_setProcessorThreads(first, 1);
    HttpConnector_setProcessorThreads(second, 2);
    Service_addConnector(S, first);
    Service_addConnector(S, second);
    // Connectors get the engine and are kept (and started) most recent first
    EXPECT_EQ(E, HttpConnector_getEngine(first));
    EXPECT_EQ(E, HttpConnector_getEngine(second));
    // List_toArray returns a null-terminated array that the caller frees with Mem_free, so index 2
    // must be null.
    void **connectors = List_toArray(Service_getConnectors(S));
    EXPECT_EQ(second, connectors[0]);
    EXPECT_EQ(first, connectors[1]);
    EXPECT_EQ(nullptr, connectors[2]);
    Mem_free(connectors);

    // Hosts first, each with its contexts (in the table's bucket order), then the service
    EXPECT_EQ(
        "Engine started\n"
        "Host 'a.example' started\n"
        "Context '' for Host 'a.example' started\n"
        "Loader for Context '' started\n"
        "Context '/app' for Host 'a.example' started\n"
        "Loader for Context '/app' started\n"
        "Service started\n"
        "Starting IPv4 Connector with scheme 'http' at 127.0.0.1:0 with 2 processor threads\n"
        "Starting IPv4 Connector with scheme 'http' at 127.0.0.1:0 with 1 processor threads\n",
        debug([&] { Engine_start(E); }));
    // A connector's workers (a base of one per core, up to its processors) end with it
    auto workers = [](long processors) {
        std::string out;
        for (long i = std::min(sysconf(_SC_NPROCESSORS_ONLN), processors); i > 0; i--)
            out += "Processor thread shutting down\n";
        return out;
    };
    // Stopping reverses the layers: each context unloads its servlets and stops its loader before
    // the context itself stops, then the host stops, then the connectors stop in the same order
    // they started, each with its workers.
    EXPECT_EQ(std::string("Unloading servlet ServerPageServlet\n") +
                  "Unloading servlet DefaultServlet\n"
                  "Loader for Context '' stopped\n"
                  "Context '' for Host 'a.example' stopped\n"
                  "Unloading servlet ServerPageServlet\n"
                  "Unloading servlet DefaultServlet\n"
                  "Loader for Context '/app' stopped\n"
                  "Context '/app' for Host 'a.example' stopped\n"
                  "Host 'a.example' stopped\n"
                  "Stopping IPv4 Connector with scheme 'http' at 127.0.0.1:0\n" +
                  workers(2) +
                  "Connector stopped\n"
                  "Stopping IPv4 Connector with scheme 'http' at 127.0.0.1:0\n" +
                  workers(1) +
                  "Connector stopped\n"
                  "Service stopped\n"
                  "Engine stopped\n",
              debug([&] { Engine_stop(E); }));
}

TEST_F(EngineTest, FreeingTheEngineFreesHostsLogsAndTheService) {
    char tmpl[] = "/tmp/enginetestXXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl, so tmpl names the new directory from here on.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string access = std::string(tmpl) + "/access.log";
    Host_T a = host("a.example");
    Host_setAccessLogger(a, Logger_new(access.c_str()));
    Logger_log(Host_getAccessLogger(a), "one line\n"); // buffered until the log closes
    // The connector belongs to the service from now on, so freeing the engine must free it too.
    Service_addConnector(S, HttpConnector_new());
    Service_setName(S, "Brolix");
    EXPECT_STREQ("Brolix", Service_getName(S));
    // One call releases the engine, its host with the host's logger, the service and its
    // connector, and then sets E to null.
    Engine_free(&E); // ASan reports anything left behind
    EXPECT_EQ(nullptr, E);
    std::ifstream in(access);
    std::stringstream text;
    text << in.rdbuf();
    // The line reaches the file only because the access log is closed as its host is freed.
    EXPECT_EQ("one line\n", text.str());
    std::filesystem::remove_all(tmpl);
}

TEST_F(EngineTest, ServiceAccessorsAndAssertions) {
    Service_T none = nullptr;
    // As with the engine, a null handle gives its own message, the handle check "S && *S".
    EXPECT_EQ("AssertException: S && *S", CAUGHT(Service_free(&none)));
    EXPECT_EQ("AssertException: S", CAUGHT(Service_getConnectors(none)));
    EXPECT_EQ("AssertException: S", CAUGHT(Service_start(none)));
    EXPECT_EQ("AssertException: connector", CAUGHT(Service_addConnector(S, nullptr)));
    EXPECT_EQ(nullptr, Service_getName(S));
    // A second name replaces the first, and a null name clears it again.
    Service_setName(S, "one");
    Service_setName(S, "two");
    EXPECT_STREQ("two", Service_getName(S));
    Service_setName(S, nullptr);
    EXPECT_EQ(nullptr, Service_getName(S));
    // A new service starts with an empty connector list rather than a null one.
    EXPECT_EQ(0, List_length(Service_getConnectors(S)));
}
