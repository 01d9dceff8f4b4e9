// The authentication filter's cost per request: Authenticator_invoke on a request whose
// session holds a logged-in user, next to the same request for a path no constraint
// covers. A context "/app" protects /admin/* for the role admin (FORM login) and its
// posts with the CSRF token, against a real SQLite user database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "authenticate/Authenticator.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "db/Connection.h"
#include "db/ConnectionPool.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "kernel/Context.h"
#include "kernel/SessionManager.h"
#include "net/URL.h"
#include "system/Arena.h"
#include "thread/Thread.h"

namespace {

// One fixture shared by all three benchmarks through site(). It holds a temporary directory with a
// SQLite user database that the realm reads, a context "/app" with two security constraints and a
// FORM login, and a session already logged in as admin whose id the requests carry. ok becomes
// true only at the very end, so any early return leaves it false and _run skips the benchmark.
struct Site {
    std::string dir;
    Context_T context = nullptr;
    Arena_T arena = nullptr;
    std::string sessionId;
    bool ok = false;

    Site() {
        char tmpl[] = "/tmp/authbench.XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl and returns the directory, which also holds the
        // database file and is removed in the destructor.
        dir = mkdtemp(tmpl);
        URL_T url = URL_new(("sqlite://" + dir + "/users.db").c_str());
        ConnectionPool_T pool = ConnectionPool_new(url);
        // The realm must have its database before Realm_getPrincipal looks up "admin" further
        // down.
        Realm_setDatabase(Realm_getInstance(), pool);
        Connection_T c = ConnectionPool_getConnection(pool);
        // Without a connection the fixture stops here with arena and context still null, so the
        // destructor skips them.
        if (!c) return;
        // User 1 'admin' gets role 1 'admin' through userroles; that role name must match the auth
        // role both constraints require.
        Connection_execute(c, "CREATE TABLE users(id INTEGER PRIMARY KEY, uname TEXT, password TEXT);"
                              "CREATE TABLE roles(id INTEGER PRIMARY KEY, role TEXT);"
                              "CREATE TABLE userroles(userid INTEGER, roleid INTEGER);"
                              "INSERT INTO users VALUES(1, 'admin', 'x');"
                              "INSERT INTO roles VALUES(1, 'admin');"
                              "INSERT INTO userroles VALUES(1, 1);");
        Connection_close(c);
        // The arena holds the collections, constraints and login configuration added to the
        // context; the destructor frees the context before it disposes of this arena.
        arena = Arena_new();
        context = Context_new();
        Context_setContextPath(context, "/app");
        // Activated here because SessionManager_createSession below needs the context's session
        // manager.
        Context_activateSessionManager(context);
        SecurityCollection_T pages = SecurityCollection_new(arena);
        SecurityCollection_addPattern(pages, "/admin/*");
        SecurityConstraint_T admin = SecurityConstraint_new(arena);
        SecurityConstraint_addCollection(admin, pages);
        SecurityConstraint_addAuthRole(admin, "admin");
        Context_addSecurityConstraint(context, admin);
        // The second constraint covers the same pattern only for POST, with the CSRF check; the
        // benchmark's requests are all GETs.
        SecurityCollection_T forms = SecurityCollection_new(arena);
        SecurityCollection_addPatternWithCSRFProtection(forms, "/admin/*");
        SecurityCollection_addMethod(forms, "POST");
        SecurityConstraint_T csrf = SecurityConstraint_new(arena);
        SecurityConstraint_addCollection(csrf, forms);
        SecurityConstraint_addAuthRole(csrf, "admin");
        Context_addSecurityConstraint(context, csrf);
        LoginConfig_T login = LoginConfig_new(arena);
        LoginConfig_setAuthMethod(login, "FORM");
        LoginConfig_setLoginPage(login, "/login.csp");
        LoginConfig_setErrorPage(login, "/failed.csp");
        Context_setLoginConfig(context, login);
        // The session is created straight in the manager, and only its id is kept for the
        // requests' cookie.
        HttpSession_T session = SessionManager_createSession(Context_getSessionManager(context));
        Principal_T user = Realm_getPrincipal(Realm_getInstance(), "admin");
        if (!session || !user) return;
        HttpSession_access(session);
        HttpSession_setPrincipal(session, user);
        HttpSession_setAuthType(session, "FORM");
        Principal_decrement(user);
        sessionId = HttpSession_getId(session);
        ok = true;
    }
    // Runs at static destruction after every benchmark; the status of the rm command is not acted
    // on.
    ~Site() {
        if (context) Context_free(&context);
        if (arena) Arena_dispose(&arena);
        Realm_free();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) return;
    }
};

// A function-local static, so the fixture is built on the first benchmark's first call, outside
// its timed loop.
Site &site() {
    static Site s;
    return s;
}

/* Requests for uri carrying the session cookie, through the authenticator unless
 * invoke is false (the cost of making the request alone) */
void _run(benchmark::State &state, const char *uri, bool invoke = true) {
    Site &s = site();
    if (!s.ok) {
        state.SkipWithError("no user database");
        return;
    }
    // One arena for the whole run, published as this thread's Request_Arena and emptied after
    // every request; the thread data is cleared before the arena is disposed of so it never names
    // a freed arena.
    Arena_T arena = Arena_new();
    ThreadData_set(Request_Arena, arena);
    for (auto _ : state) {
        // Each iteration builds a fresh request and response in the arena, linked both ways,
        // carrying the Site's session id and context.
        HttpRequest_T request = HttpRequest_new(arena);
        HttpRequest_setMethod(request, HTTP_GET);
        HttpRequest_setRequestURI(request, uri);
        HttpRequest_setServerName(request, "localhost");
        HttpRequest_setRequestSessionId(request, s.sessionId.c_str());
        HttpRequest_setContext(request, s.context);
        HttpRequest_setContextPath(request, "/app");
        HttpResponse_T response = HttpResponse_new(arena);
        HttpRequest_setResponse(request, response);
        HttpResponse_setRequest(response, request);
        // A true result from Authenticator_invoke counts as a refusal, for the unprotected path as
        // well; SkipWithError does not end the loop, so teardown still runs.
        if (invoke && Authenticator_invoke(request, response))
            state.SkipWithError("the logged-in request was refused");
        // Request and response are ended and freed before Arena_free reclaims their memory for the
        // next iteration.
        HttpRequest_end(request);
        HttpResponse_free(&response);
        Arena_free(arena);
    }
    ThreadData_set(Request_Arena, nullptr);
    Arena_dispose(&arena);
}

// The same request built and torn down without Authenticator_invoke, as the baseline to subtract
// from the other two.
void Authenticator_requestAlone(benchmark::State &state) {
    _run(state, "/app/admin/page", false);
}
BENCHMARK(Authenticator_requestAlone);

void Authenticator_invoke_loggedIn(benchmark::State &state) {
    _run(state, "/app/admin/page");
}
BENCHMARK(Authenticator_invoke_loggedIn);

// /app/public/page matches no pattern, the cost of the filter letting a request through.
void Authenticator_invoke_unprotected(benchmark::State &state) {
    _run(state, "/app/public/page");
}
BENCHMARK(Authenticator_invoke_unprotected);

} // namespace
