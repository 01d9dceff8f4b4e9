/*
 * Unit tests for the kernel Context: its defaults, null-argument checks, path trimming, error
 * pages, servlet names and URL patterns, filters, security constraints, session manager
 * activation, start/stop debug lines and logging through a host. Each test gets a new Context and
 * Arena from the fixture, and TearDown frees them. A test that hands the context to a Host sets C
 * to null so that only the host frees it. Assertions raised inside the library are read back as
 * "AssertException: ..." text through the CAUGHT macro, and debug output is read through captured
 * stdout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "event/Reactor.h"
#include "filter/Filter.h"
#include "kernel/Context.h"
#include "kernel/Host.h"
#include "kernel/Loader.h"
#include "kernel/Logger.h"
#include "kernel/ServletContext.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "system/Arena.h"
#include "util/List.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The fixture creates C and arena for each test. TearDown frees C only when it is non-null, which
// lets a test give the context to a host by clearing C.
struct ContextTest : ::testing::Test {
    Context_T C = nullptr;
    Arena_T arena = nullptr;
    void SetUp() override {
        // Debugging is off so that building the context prints nothing a test might capture.
        Container_Debug = 0;
        C = Context_new();
        arena = Arena_new();
    }
    void TearDown() override {
        if (C) Context_free(&C);
        Arena_dispose(&arena);
        Container_Debug = 0;
        // The process-wide reactor is released after the context is gone, so no test inherits one.
        Reactor_free();
    }
    // What a call printed at debug level 1
    template <typename F> static std::string debug(F call) {
        // Level 1 is switched on only around the call, so the captured text is just what the call
        // printed.
        Container_Debug = 1;
        CaptureStdout();
        call();
        Container_Debug = 0;
        return GetCapturedStdout();
    }
    // A handler that does nothing, which is enough for Filter_new to build a filter.
    static void noFilter(HttpRequest_T, HttpResponse_T, FilterChain_T) {}
    // A constraint with one collection holding pattern, CSRF-protected or not
    SecurityConstraint_T constraint(const char *pattern, bool csrf) {
        // Both the collection and the constraint come from the fixture arena, so they live until
        // TearDown disposes of it.
        SecurityCollection_T collection = SecurityCollection_new(arena);
        if (csrf)
            SecurityCollection_addPatternWithCSRFProtection(collection, pattern);
        else
            SecurityCollection_addPattern(collection, pattern);
        SecurityConstraint_T constraint = SecurityConstraint_new(arena);
        SecurityConstraint_addCollection(constraint, collection);
        return constraint;
    }
};

} // namespace

TEST_F(ContextTest, NewContextDefaults) {
    EXPECT_STREQ("DefaultServlet", Context_getServletMapping(C, "/"));
    EXPECT_STREQ("ServerPageServlet", Context_getServletMapping(C, "*.csp"));
    for (const char *name : {"DefaultServlet", "ServerPageServlet"}) {
        Wrapper_T servlet = Loader_lookup(Context_getLoader(C), name);
        ASSERT_NE(nullptr, servlet) << name;
        EXPECT_EQ(C, Wrapper_getContext(servlet));
        EXPECT_TRUE(Wrapper_isVirtual(servlet));
    }
    // List_toArray ends the array with a null entry, so a null filters[1] shows that Auth is the
    // only filter a new context has.
    void **filters = List_toArray(Context_getFilters(C));
    ASSERT_NE(nullptr, filters[0]);
    EXPECT_STREQ("Auth", Filter_getName((Filter_T)filters[0]));
    EXPECT_EQ(nullptr, filters[1]);
    EXPECT_EQ(C, Loader_getContext(Context_getLoader(C)));
    EXPECT_EQ(C, ServletContext_getContext(Context_getServletContext(C)));
    // -1 marks the timeout as unset; the session test depends on this to leave the manager's own
    // interval alone.
    EXPECT_EQ(-1, Context_getSessionTimeout(C));
    EXPECT_FALSE(Context_getSaveSessions(C));
    EXPECT_FALSE(Context_getReloadable(C));
    EXPECT_EQ(nullptr, Context_getSessionManager(C));
    EXPECT_EQ(nullptr, Context_getLoginConfig(C));
    EXPECT_EQ(nullptr, Context_getHost(C));
    EXPECT_EQ(nullptr, Context_getContextPath(C));
    EXPECT_FALSE(Context_containsCSRFProtection(C));
    EXPECT_EQ(0, Context_getActiveSessions(C));
    EXPECT_EQ(0, Context_getMaxActiveSessions(C));
}

// Each case pairs what CAUGHT recorded with the asserted expression. The library reports the
// failed condition's source text, so the expected strings are the checks themselves, e.g. a
// relative path fails "(path[0] == '\0') || (path[0] == '/')".
TEST_F(ContextTest, NullHandlesAndArguments) {
    Context_T none = nullptr;
    struct {
        std::string caught, expected;
    } cases[] = {
        {CAUGHT(Context_free(&none)), "C && *C"},
        {CAUGHT(Context_free(nullptr)), "C && *C"},
        {CAUGHT(Context_getContextPath(none)), "C"},
        {CAUGHT(Context_setSessionTimeout(none, 1)), "C"},
        {CAUGHT(Context_createServlet(none, "x", "/x")), "C"},
        {CAUGHT(Context_setContextPath(C, nullptr)), "path"},
        {CAUGHT(Context_setContextPath(C, "app")), "(path[0] == '\\0') || (path[0] == '/')"},
        {CAUGHT(Context_setDocBase(C, nullptr)), "docBase"},
        {CAUGHT(Context_setHost(C, nullptr)), "parent"},
        {CAUGHT(Context_setErrorPage(C, 404, nullptr)), "errorPage"},
        {CAUGHT(Context_addFilter(C, nullptr)), "filter"},
        {CAUGHT(Context_addSecurityConstraint(C, nullptr)), "constraint"},
        {CAUGHT(Context_setLoginConfig(C, nullptr)), "config"},
        {CAUGHT(Context_createServlet(C, nullptr, "/x")), "name"},
        {CAUGHT(Context_createServlet(C, "x", nullptr)), "pattern"},
        {CAUGHT(Context_addServletMapping(C, nullptr, "/x")), "name"},
        {CAUGHT(Context_addServletMapping(C, "DefaultServlet", nullptr)), "pattern"},
        {CAUGHT(Context_createDefaultMapping(C, nullptr)), "name"},
        {CAUGHT(Context_log(C, nullptr)), "m"},
    };
    // A call that raised nothing yields an empty string, which can never equal an
    // "AssertException: " message.
    for (auto &c : cases) EXPECT_EQ("AssertException: " + c.expected, c.caught);
}

// Setters strip trailing '/' and whitespace but keep a lone "/". For example, "/app/ \t/" loses
// the slash, tab, space and slash to leave "/app", while "//" and "/ " shrink only to "/". An
// empty path stays empty.
TEST_F(ContextTest, ContextPathAndDocBaseLoseTrailingSlashesAndSpace) {
    struct {
        const char *given, *stored;
    } paths[] = {
        {"/app/", "/app"}, {"/app", "/app"}, {"/app/ \t/", "/app"}, {"/a/b//", "/a/b"},
        {"", ""},          {"/", "/"},       {"//", "/"},           {"/ ", "/"},
    };
    for (auto &p : paths) {
        Context_setContextPath(C, p.given);
        EXPECT_STREQ(p.stored, Context_getContextPath(C)) << p.given;
        // The cached length follows the stored string rather than the given one: "/app/" is stored
        // as "/app" with length 4.
        EXPECT_EQ((int)strlen(p.stored), Context_getPathLength(C)) << p.given;
    }
    Context_setDocBase(C, "/var/www/app/ ");
    EXPECT_STREQ("/var/www/app", Context_getDocBase(C));
    Context_setDocBase(C, "/");
    EXPECT_STREQ("/", Context_getDocBase(C));
    // The setter copies: the caller's buffer may change afterwards
    char path[] = "/mine/";
    Context_setContextPath(C, path);
    path[1] = 'X';
    EXPECT_STREQ("/mine", Context_getContextPath(C));
}

// The login config is kept by pointer, so the same handle comes back.
TEST_F(ContextTest, PlainSetters) {
    Context_setSessionTimeout(C, 600);
    Context_setSaveSessions(C, true);
    Context_setReloadable(C, true);
    EXPECT_EQ(600, Context_getSessionTimeout(C));
    EXPECT_TRUE(Context_getSaveSessions(C));
    EXPECT_TRUE(Context_getReloadable(C));
    LoginConfig_T login = LoginConfig_new(arena);
    Context_setLoginConfig(C, login);
    EXPECT_EQ(login, Context_getLoginConfig(C));
}

// Pages are keyed by the status cut to three characters. Setting 404 twice keeps the later page,
// and 1000 falls into the slot for 100, so both lookups find "/thousand.html". A status that was
// never set gives null.
TEST_F(ContextTest, ErrorPagesByStatusOfAtMostThreeCharacters) {
    Context_setErrorPage(C, 404, "/missing.html");
    Context_setErrorPage(C, 500, "/broken.html");
    Context_setErrorPage(C, 404, "/gone.html"); // replaces
    Context_setErrorPage(C, 1000, "/thousand.html");
    EXPECT_STREQ("/gone.html", Context_getErrorPage(C, 404));
    EXPECT_STREQ("/broken.html", Context_getErrorPage(C, 500));
    EXPECT_STREQ("/thousand.html", Context_getErrorPage(C, 100)); // "1000" is kept as "100"
    EXPECT_STREQ("/thousand.html", Context_getErrorPage(C, 1000));
    EXPECT_EQ(nullptr, Context_getErrorPage(C, 403));
}

// Letters, digits, '_', '-' and '~' pass. An empty name, '/', '.', space, each listed punctuation
// mark, control bytes and a UTF-8 sequence are refused with an assertion that quotes the name.
TEST_F(ContextTest, ServletNames) {
    struct {
        const char *name;
        bool valid;
    } names[] = {
        {"report", true},
        {"Report_2-x", true},
        {"a~b", true},
        {"", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"a\"b", false},
        {"a#b", false},
        {"a%b", false},
        {"a<b", false},
        {"a>b", false},
        {"a[b", false},
        {"a]b", false},
        {"a\\b", false},
        {"a^b", false},
        {"a`b", false},
        {"a{b", false},
        {"a}b", false},
        {"a|b", false},
        {"a\x7f"
         "b",
         false},
        {"a\x01"
         "b",
         false},
        {"caf\xc3\xa9", false},
    };
    // Every name is tried with the same pattern. A valid name must not assert and must then be
    // found by the loader; a refused name must never reach the loader.
    for (auto &n : names) {
        // CAUGHT gives "" when the call returns normally and the exception text otherwise.
        std::string caught = CAUGHT(Context_createServlet(C, n.name, "/x"));
        if (n.valid) {
            EXPECT_EQ("", caught) << n.name;
            EXPECT_NE(nullptr, Loader_lookup(Context_getLoader(C), n.name)) << n.name;
        } else {
            EXPECT_EQ(std::string("AssertException: Servlet name '") + n.name +
                          "' contains invalid characters",
                      caught);
            EXPECT_EQ(nullptr, Loader_lookup(Context_getLoader(C), n.name)) << n.name;
        }
    }
    // A servlet created again under its name replaces the record; the pattern is mapped
    Wrapper_T first = Context_createServlet(C, "report", "/reports/*");
    Wrapper_T second = Context_createServlet(C, "report", "*.rpt");
    EXPECT_EQ(second, Loader_lookup(Context_getLoader(C), "report"));
    // The first handle is still non-null, but the loader returns the second, and both patterns
    // stay mapped to the one name.
    EXPECT_NE(nullptr, first);
    EXPECT_STREQ("report", Context_getServletMapping(C, "/reports/*"));
    EXPECT_STREQ("report", Context_getServletMapping(C, "*.rpt"));
}

// An unknown servlet name returns false before the pattern is checked, so even the malformed "csp"
// raises no assertion here.
TEST_F(ContextTest, ServletMappings) {
    // Unknown servlet: nothing is mapped, whatever the pattern
    EXPECT_FALSE(Context_addServletMapping(C, "nosuch", "/x"));
    EXPECT_FALSE(Context_addServletMapping(C, "nosuch", "csp"));
    EXPECT_EQ(nullptr, Context_getServletMapping(C, "/x"));

    struct {
        const char *pattern;
        bool valid;
    } patterns[] = {
        {"/", true},    {"/app/*", true},   {"*.jsp", true}, {"*.", true},    {"", false},
        {"csp", false}, {"*.csp/x", false}, {"*csp", false}, {".csp", false}, {"x/y", false},
    };
    // Patterns that begin with '/' are taken, as are patterns of "*." followed by no '/' (even
    // "*."). A bare word, "*csp", ".csp" or an extension followed by a path each assert with the
    // pattern quoted.
    for (auto &p : patterns) {
        std::string caught = CAUGHT(Context_addServletMapping(C, "DefaultServlet", p.pattern));
        if (p.valid) {
            EXPECT_EQ("", caught) << p.pattern;
            EXPECT_STREQ("DefaultServlet", Context_getServletMapping(C, p.pattern));
        } else {
            // This message ends in a newline, unlike the servlet-name message.
            EXPECT_EQ(std::string("AssertException: Invalid URL pattern '") + p.pattern + "'\n",
                      caught);
        }
    }
    // A later mapping of a pattern replaces the earlier one
    EXPECT_TRUE(Context_addServletMapping(C, "ServerPageServlet", "/"));
    EXPECT_STREQ("ServerPageServlet", Context_getServletMapping(C, "/"));

    // The default mapping of a servlet is its name under the root
    Context_createServlet(C, "report", "/r");
    // The servlet already has "/r", and the default mapping adds "/report" beside it. An unknown
    // name returns false and leaves "/nosuch" unmapped.
    EXPECT_TRUE(Context_createDefaultMapping(C, "report"));
    EXPECT_STREQ("report", Context_getServletMapping(C, "/report"));
    EXPECT_FALSE(Context_createDefaultMapping(C, "nosuch"));
    EXPECT_EQ(nullptr, Context_getServletMapping(C, "/nosuch"));
}

// Added filters are appended after the built-in Auth, so the chain keeps Auth first and then each
// filter in the order it was added.
TEST_F(ContextTest, FiltersRunInTheOrderAdded) {
    Context_addFilter(C, Filter_new("Second", noFilter));
    Context_addFilter(C, Filter_new("Third", noFilter));
    void **filters = List_toArray(Context_getFilters(C));
    std::string names;
    // The loop stops at the null entry that ends the array.
    for (int i = 0; filters[i]; i++)
        names += std::string(Filter_getName((Filter_T)filters[i])) + ",";
    EXPECT_EQ("Auth,Second,Third,", names);
}

// Constraints go to the front of the list, so it reads newest first. A constraint whose collection
// was added with CSRF protection also goes into the second list, in the same order, and makes
// Context_containsCSRFProtection true; the plain one alone does not.
TEST_F(ContextTest, SecurityConstraintsNewestFirstWithTheCSRFSubset) {
    SecurityConstraint_T plain = constraint("/admin/*", false);
    SecurityConstraint_T csrf1 = constraint("/form/*", true);
    SecurityConstraint_T csrf2 = constraint("/*", true);
    Context_addSecurityConstraint(C, plain);
    EXPECT_FALSE(Context_containsCSRFProtection(C));
    Context_addSecurityConstraint(C, csrf1);
    Context_addSecurityConstraint(C, csrf2);
    EXPECT_TRUE(Context_containsCSRFProtection(C));
    void **all = List_toArray(Context_getSecurityConstraints(C));
    EXPECT_EQ(csrf2, all[0]);
    EXPECT_EQ(csrf1, all[1]);
    EXPECT_EQ(plain, all[2]);
    EXPECT_EQ(nullptr, all[3]);
    void **csrf = List_toArray(Context_getSecurityConstraintsWithCSRFProtection(C));
    EXPECT_EQ(csrf2, csrf[0]);
    EXPECT_EQ(csrf1, csrf[1]);
    EXPECT_EQ(nullptr, csrf[2]);
}

// Activation makes the manager once and binds it to the context, which then reports the manager's
// active and maximum session counts. The timeout and save flag reach the manager only when the
// context starts.
TEST_F(ContextTest, SessionManagerOnDemandTakesTheSessionSettingsAtStart) {
    Context_setContextPath(C, "/app");
    Context_activateSessionManager(C);
    SessionManager_T manager = Context_getSessionManager(C);
    ASSERT_NE(nullptr, manager);
    Context_activateSessionManager(C); // once only
    EXPECT_EQ(manager, Context_getSessionManager(C));
    EXPECT_EQ(C, SessionManager_getContext(manager));
    EXPECT_EQ(SessionManager_getMaxActiveSessions(manager), Context_getMaxActiveSessions(C));
    EXPECT_EQ(0, Context_getActiveSessions(C));

    // A timeout that is not set leaves the manager's own
    int own = SessionManager_getMaxInactiveInterval(manager);
    Context_start(C);
    Context_stop(C);
    EXPECT_EQ(own, SessionManager_getMaxInactiveInterval(manager));
    EXPECT_FALSE(SessionManager_getSaveSessions(manager));

    // These values are set after activation and are passed to the manager by the next
    // Context_start.
    Context_setSessionTimeout(C, 60);
    Context_setSaveSessions(C, true);
    Context_start(C);
    Context_stop(C);
    EXPECT_EQ(60, SessionManager_getMaxInactiveInterval(manager));
    EXPECT_TRUE(SessionManager_getSaveSessions(manager));
}

// '?' stands in the lines while the context has no host. Stopping unloads the two built-in
// servlets before the loader and context lines.
TEST_F(ContextTest, StartAndStopDebugLines) {
    Context_setContextPath(C, "/app");
    // The loader's lines come inside the context's
    EXPECT_EQ("Context '/app' for Host '?' started\n"
              "Loader for Context '/app' started\n",
              debug([&] { Context_start(C); }));
    EXPECT_EQ("Unloading servlet ServerPageServlet\n"
              "Unloading servlet DefaultServlet\n"
              "Loader for Context '/app' stopped\n"
              "Context '/app' for Host '?' stopped\n",
              debug([&] { Context_stop(C); }));
    // Nothing without debugging
    CaptureStdout();
    Context_start(C);
    Context_stop(C);
    EXPECT_EQ("", GetCapturedStdout());

    // After the context is added, the host's name appears in the lines in lowercase.
    Host_T H = Host_new();
    Host_setName(H, "WWW.Example.COM");
    Host_addContext(H, C);
    EXPECT_EQ("Context '/app' for Host 'www.example.com' started\n"
              "Loader for Context '/app' started\n",
              debug([&] { Context_start(C); }));
    C = nullptr; // the host owns it now
    Host_free(&H);
}

// Context_log writes only when the context has a host and that host has a logger. Both earlier
// calls print nothing, so "nobody" must not be in the file.
TEST_F(ContextTest, LogGoesToTheHostsApplicationLog) {
    Context_log(C, "nobody hears %s\n", "this"); // no host: nothing happens
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the new directory that holds the
    // log and is removed at the end.
    char tmpl[] = "/tmp/contextlogXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string file = std::string(tmpl) + "/app.log";
    Host_T H = Host_new();
    Context_setContextPath(C, "/app");
    Host_addContext(H, C);
    Context_log(C, "still nobody\n"); // a host without a log
    Host_setLogger(H, Logger_new(file.c_str()));
    Context_log(C, "hello %d\n", 42);
    // The application log is unbuffered: the line is in the file at once
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Only the end of the line is matched, with the space before it, which leaves whatever the
    // logger writes before the message unchecked.
    EXPECT_NE(std::string::npos, text.str().find(" hello 42\n")) << text.str();
    EXPECT_EQ(std::string::npos, text.str().find("nobody"));
    // The host owns the context now, so TearDown must not free it; Host_free does.
    C = nullptr;
    Host_free(&H);
    std::filesystem::remove_all(tmpl);
}
