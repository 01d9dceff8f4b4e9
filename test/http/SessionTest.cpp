/*
 * Tests HTTP sessions and their manager, first in memory and then stored in a database.
 * SessionTest gives each test a context "/app" with an active manager, and puts a request arena on
 * the thread, which attribute reads copy into. The in-memory tests cover ids, reference counts,
 * invalidation and purging, the session limit, reuse of unjoined sessions, expiry, attributes,
 * principals, cookies and the attribute blob format. SessionStoreTest adds a database per driver
 * with the shipped schema, used for saving sessions on stop and loading them on start.
 * SharedSessionTest runs two managers of one path in shared mode, with rows carrying a version, to
 * check that changes, renewals, logouts, expiry and outages reach the other server.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "db/DatabaseFixture.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpSession.h"
#include "kernel/Context.h"
#include "kernel/SessionManager.h"
#include "ssl/Crypto.h"
#include "system/Arena.h"
#include "system/Time.h"
#include "thread/Thread.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

/* A context "/app" with its session manager, and a request arena for the test thread */
struct SessionTest : ::testing::Test {
    // Each test starts from a new context, manager and arena made in SetUp.
    Context_T C = nullptr;
    SessionManager_T M = nullptr;
    Arena_T arena = nullptr;
    void SetUp() override {
        C = Context_new();
        Context_setContextPath(C, "/app");
        // Activation makes the context's session manager, which M then holds.
        Context_activateSessionManager(C);
        M = Context_getSessionManager(C);
        arena = Arena_new();
        // HttpSession_getAttribute copies values into the thread's request arena; without it the
        // read fails, as Attributes shows.
        ThreadData_set(Request_Arena, arena);
    }
    void TearDown() override {
        // The thread's pointer is cleared before the arena it names is disposed of.
        ThreadData_set(Request_Arena, nullptr);
        Context_free(&C);
        Arena_dispose(&arena);
        // The realm is a single instance shared by all tests, so each test frees it.
        Realm_free();
    }
    /* A session the client has come back with */
    HttpSession_T joined() {
        HttpSession_T s = SessionManager_createSession(M);
        EXPECT_NE(s, nullptr);
        HttpSession_access(s);
        return s;
    }
    // Collects "name=value" strings into a set so comparisons do not depend on the map's order.
    // The capture-free lambda converts to a function pointer, and the set is passed as the
    // closure.
    static std::set<std::string> attributes(HttpSession_T s) {
        std::set<std::string> all;
        HttpSession_map(
            s,
            [](const char *name, const char *value, void *closure) {
                ((std::set<std::string> *)closure)->insert(std::string(name) + "=" + value);
            },
            &all);
        return all;
    }
};

TEST_F(SessionTest, CreateFindAndInvalidate) {
    HttpSession_T s = SessionManager_createSession(M);
    ASSERT_NE(s, nullptr);
    std::string id = HttpSession_getId(s);
    // An id is 32 lowercase hex digits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(HttpSession_isNew(s));
    EXPECT_TRUE(HttpSession_isValid(s));
    EXPECT_FALSE(HttpSession_isPersistent(s));
    // A new session takes the manager's default interval of 900 seconds.
    EXPECT_EQ(HttpSession_getMaxInactiveInterval(s), 900);
    EXPECT_EQ(HttpSession_getManager(s), M);
    EXPECT_EQ(HttpSession_getServletContext(s), Context_getServletContext(C));
    int64_t now = Time_now();
    EXPECT_LE(HttpSession_getCreationTime(s), now);
    // The creation time is between five seconds before now and now.
    EXPECT_GE(HttpSession_getCreationTime(s), now - 5);

    // Another session has another id
    HttpSession_T t = SessionManager_createSession(M);
    EXPECT_NE(id, HttpSession_getId(t));
    // size counts every session the manager holds, joined or not.
    EXPECT_EQ(SessionManager_size(M), 2);

    EXPECT_EQ(SessionManager_findSession(M, id.c_str()), s);
    // A well-formed id that was never issued finds nothing, and neither does null.
    EXPECT_EQ(SessionManager_findSession(M, "0123456789abcdef0123456789abcdef"), nullptr);
    EXPECT_EQ(SessionManager_findSession(M, nullptr), nullptr);

    // Only joined, valid sessions are active
    EXPECT_EQ(SessionManager_getActiveSessions(M), 0);
    HttpSession_access(s);
    EXPECT_FALSE(HttpSession_isNew(s));
    EXPECT_EQ(SessionManager_getActiveSessions(M), 1);
    EXPECT_EQ(Context_getActiveSessions(C), 1);

    // An invalid session nobody uses is freed by its next look-up
    HttpSession_invalidate(s);
    EXPECT_FALSE(HttpSession_isValid(s));
    // Invalidation sets the creation time to -1.
    EXPECT_EQ(HttpSession_getCreationTime(s), -1);
    EXPECT_EQ(SessionManager_getActiveSessions(M), 0);
    // The look-up both returns null and removes the unused invalid session, leaving only t.
    EXPECT_EQ(SessionManager_findSession(M, id.c_str()), nullptr);
    EXPECT_EQ(SessionManager_size(M), 1);

    // One in use stays until its last user gives it back
    HttpSession_increment(t);
    HttpSession_increment(t);
    std::string tid = HttpSession_getId(t);
    HttpSession_invalidate(t);
    // While in use, an invalid session is still returned by a look-up.
    EXPECT_EQ(SessionManager_findSession(M, tid.c_str()), t);
    SessionManager_remove(M, tid.c_str()); // in use: stays
    EXPECT_EQ(SessionManager_size(M), 1);
    HttpSession_decrement(t);
    // One reference is left, so the invalid session stays.
    EXPECT_EQ(HttpSession_refcount(t), 1);
    EXPECT_EQ(SessionManager_size(M), 1);
    HttpSession_decrement(t);
    // The last decrement frees the invalid session.
    EXPECT_EQ(SessionManager_size(M), 0);

    // A valid session given back stays; remove frees it when unused
    HttpSession_T u = SessionManager_createSession(M);
    // Taking and giving back a reference does not remove a valid session.
    HttpSession_increment(u);
    HttpSession_decrement(u);
    EXPECT_EQ(SessionManager_size(M), 1);
    std::string uid = HttpSession_getId(u);
    SessionManager_remove(M, uid.c_str());
    EXPECT_EQ(SessionManager_size(M), 0);
    // A null id asserts rather than being ignored.
    EXPECT_EQ(CAUGHT(SessionManager_remove(M, nullptr)), "AssertException: id");
}

TEST_F(SessionTest, ManagerSettingsAndAssertions) {
    // The defaults are at most 4096 sessions and a 900-second interval.
    EXPECT_EQ(SessionManager_getMaxActiveSessions(M), 4096);
    EXPECT_EQ(SessionManager_getMaxInactiveInterval(M), 900);
    // The manager's interval must be positive; a session's own interval may be 0 or negative, as
    // Expiry shows.
    EXPECT_EQ(CAUGHT(SessionManager_setMaxInactiveInterval(M, 0)), "AssertException: interval > 0");
    SessionManager_setMaxInactiveInterval(M, 60);
    // With saving on, sessions made from now on are persistent.
    SessionManager_saveSessions(M, true);
    HttpSession_T s = SessionManager_createSession(M);
    // New sessions take the interval the manager has at their creation.
    EXPECT_EQ(HttpSession_getMaxInactiveInterval(s), 60);
    EXPECT_TRUE(HttpSession_isPersistent(s));
    EXPECT_EQ(CAUGHT(SessionManager_createSession(nullptr)), "AssertException: M");
    EXPECT_EQ(CAUGHT(HttpSession_isValid(nullptr)), "AssertException: S");
    EXPECT_EQ(CAUGHT(HttpSession_new(nullptr)), "AssertException: manager");
    EXPECT_EQ(CAUGHT(SessionManager_new(nullptr, C)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(SessionManager_new(arena, nullptr)), "AssertException: context");
}

TEST_F(SessionTest, Attributes) {
    HttpSession_T s = SessionManager_createSession(M);
    // The value is printf-formatted: "%s-%d" with "ann" and 7 gives "ann-7".
    HttpSession_setAttribute(s, "user", "%s-%d", "ann", 7);
    HttpSession_setAttribute(s, "count", "%d", 42);
    HttpSession_setAttribute(s, "empty", "%s", "");
    // A null name is ignored, so nothing is stored under it.
    HttpSession_setAttribute(s, nullptr, "%s", "ignored");
    EXPECT_STREQ(HttpSession_getAttribute(s, "user"), "ann-7");
    EXPECT_EQ(HttpSession_getAttribute(s, "USER"), nullptr); // names are exact
    EXPECT_EQ(HttpSession_getAttribute(s, "none"), nullptr);
    EXPECT_EQ(HttpSession_getAttribute(s, nullptr), nullptr);
    EXPECT_EQ(HttpSession_getIntAttribute(s, "count"), 42);
    // An empty value reads as -1, like a missing attribute.
    EXPECT_EQ(HttpSession_getIntAttribute(s, "empty"), -1);
    EXPECT_EQ(HttpSession_getIntAttribute(s, "none"), -1);
    // A non-numeric value raises NumberFormatException; only the prefix of the message is checked.
    EXPECT_EQ(CAUGHT(HttpSession_getIntAttribute(s, "user")).rfind("NumberFormatException", 0), 0u);
    // An empty value still counts as present.
    EXPECT_TRUE(HttpSession_hasAttribute(s, "empty"));
    EXPECT_FALSE(HttpSession_hasAttribute(s, "none"));

    // The copy lives in the request arena: changing the attribute leaves it alone
    const char *copy = HttpSession_getAttribute(s, "count");
    HttpSession_setAttribute(s, "count", "%d", 43);
    EXPECT_STREQ(copy, "42");
    EXPECT_EQ(HttpSession_getIntAttribute(s, "count"), 43);

    // A null format removes
    HttpSession_setAttribute(s, "count", nullptr);
    EXPECT_FALSE(HttpSession_hasAttribute(s, "count"));

    HttpSession_setAttribute(s, "form.a", "1");
    HttpSession_setAttribute(s, "FORM.b", "2");
    HttpSession_setAttribute(s, "formx", "3");
    // The prefix match ignores case, so "form.a" and "FORM.b" go; "formx" stays because it does
    // not start with "form.".
    HttpSession_removeAttributeNames(s, "form.");
    EXPECT_EQ(attributes(s), (std::set<std::string>{"user=ann-7", "empty=", "formx=3"}));
    HttpSession_removeAttribute(s, "formx");
    // Two attributes are left, user and empty.
    EXPECT_EQ(HttpSession_size(s), 2);
    HttpSession_removeAttributes(s);
    EXPECT_EQ(HttpSession_size(s), 0);

    // Without a request arena the copy fails and is reported
    HttpSession_setAttribute(s, "a", "b");
    // Removing the request arena makes the next read fail and report on stderr.
    ThreadData_set(Request_Arena, nullptr);
    CaptureStderr();
    EXPECT_EQ(HttpSession_getAttribute(s, "a"), nullptr);
    EXPECT_NE(GetCapturedStderr().find("in HttpSession_getAttribute()\n"), std::string::npos);
    // The arena is put back for the rest of the test.
    ThreadData_set(Request_Arena, arena);

    // An invalidated session takes no attributes and refuses removal
    HttpSession_invalidate(s);
    // Setting an attribute on an invalid session is ignored without an error.
    HttpSession_setAttribute(s, "late", "x");
    EXPECT_FALSE(HttpSession_hasAttribute(s, "late"));
    // Removal from an invalid session asserts.
    EXPECT_EQ(CAUGHT(HttpSession_removeAttribute(s, "a")), "AssertException: S->isValid");
}

TEST_F(SessionTest, PrincipalAndAuthType) {
    HttpSession_T s = SessionManager_createSession(M);
    Principal_T p = Principal_new("ann", "x");
    HttpSession_setPrincipal(s, p);
    HttpSession_setAuthType(s, "FORM");
    // The count of 1 is the session's reference.
    EXPECT_EQ(Principal_refcount(p), 1);
    EXPECT_EQ(HttpSession_getPrincipal(s), p);
    EXPECT_STREQ(HttpSession_getAuthType(s), "FORM");
    // takePrincipal hands out an extra reference the caller must give back, here with
    // Principal_decrement.
    Principal_T taken = HttpSession_takePrincipal(s);
    EXPECT_EQ(Principal_refcount(taken), 2);
    Principal_decrement(taken);
    // Clearing the principal gives the session's reference back, bringing the count to 0.
    HttpSession_setPrincipal(s, nullptr);
    EXPECT_EQ(Principal_refcount(p), 0);
    HttpSession_setAuthType(s, nullptr);
    EXPECT_EQ(HttpSession_getAuthType(s), nullptr);
    // Freeing the session gives its reference back
    HttpSession_setPrincipal(s, p);
    std::string id = HttpSession_getId(s);
    // Removing the unused session gives its principal reference back, so the principal is freed
    // only by Principal_free afterwards.
    SessionManager_remove(M, id.c_str());
    EXPECT_EQ(Principal_refcount(p), 0);
    Principal_free(&p);
}

// A request looks at the session's principal while another request of the same session
// logs out and the realm drops the user: what the request holds must stay alive until it
// gives it back (the request's service takes its reference under the session's lock)
TEST_F(SessionTest, ConcurrentLogoutNeverFreesAPrincipalInUse) {
    HttpSession_T s = SessionManager_createSession(M);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done) {
            // The service returns the logged-in principal with a reference taken for the caller,
            // or null between login and logout.
            Principal_T p = HttpRequest_Services.sessionPrincipal(s);
            if (!p) continue;
            // A principal freed or reused under the reader would fail this name check.
            if (std::string(Principal_getName(p)) != "ann") wrong++;
            // Gives back the reference the service took.
            Principal_decrement(p);
        }
    });
    // 20000 rounds of login and logout give the reader many chances to meet each step.
    for (int i = 0; i < 20000; i++) {
        Principal_T p = Principal_new("ann", "x");
        HttpSession_setPrincipal(s, p); // login
        HttpSession_setPrincipal(s, nullptr); // logout
        Principal_release(p); // the realm drops the user: freed now, or by the last holder
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(SessionTest, LimitIsReportedOnceUntilCreationSucceedsAgain) {
    // With a maximum of 1, a and b can both be made and the third creation is refused. Creation is
    // refused once the manager holds more sessions than the maximum.
    SessionManager_setMaxActiveSessions(M, 1);
    HttpSession_T a = joined(), b = joined();
    CaptureStderr();
    EXPECT_EQ(SessionManager_createSession(M), nullptr);
    EXPECT_EQ(SessionManager_createSession(M), nullptr);
    // Two refusals in a row give one report line.
    EXPECT_EQ(GetCapturedStderr(),
              "Reached maximum allowed active Sessions (1) for Context '/app'\n");
    // An invalid session in use is kept, so the limit still holds
    HttpSession_increment(a);
    HttpSession_invalidate(a);
    CaptureStderr();
    EXPECT_EQ(SessionManager_createSession(M), nullptr);
    // The second refusal in this run is not reported again.
    EXPECT_EQ(GetCapturedStderr(), "");
    // Once it is given back it is purged and creation works again, clearing the report
    HttpSession_decrement(a);
    HttpSession_invalidate(b);
    CaptureStderr();
    EXPECT_NE(SessionManager_createSession(M), nullptr);
    EXPECT_NE(SessionManager_createSession(M), nullptr);
    // After two sessions the limit is reached again. Because creation succeeded in between, it is
    // reported once more.
    EXPECT_EQ(SessionManager_createSession(M), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "Reached maximum allowed active Sessions (1) for Context '/app'\n");
}

TEST_F(SessionTest, OldestNeverJoinedSessionIsReused) {
    std::vector<HttpSession_T> made;
    // Creates SESSIONMANAGER_REUSE + 1 sessions, which is enough that the next creation reuses one
    // instead of growing the table.
    for (int i = 0; i <= SESSIONMANAGER_REUSE; i++) made.push_back(SessionManager_createSession(M));
    // The oldest is joined and the second in use: the third is the oldest reusable one
    HttpSession_access(made[0]);
    HttpSession_increment(made[1]);
    HttpSession_T third = made[2];
    std::string oldId = HttpSession_getId(third);
    HttpSession_setAttribute(third, "a", "b");
    Principal_T p = Principal_new("bob", "x");
    HttpSession_setPrincipal(third, p);
    HttpSession_setAuthType(third, "BASIC");
    HttpSession_invalidate(third); // invalid but new: still reusable
    EXPECT_EQ(SessionManager_size(M), SESSIONMANAGER_REUSE + 1);

    HttpSession_T s = SessionManager_createSession(M);
    // The same object comes back: made[0] is passed over because it is joined, and made[1] because
    // it is in use.
    EXPECT_EQ(s, third);
    // The reused session gets a fresh id, is valid and new, and has no attributes, principal or
    // auth type.
    EXPECT_NE(oldId, HttpSession_getId(s));
    EXPECT_TRUE(HttpSession_isNew(s));
    EXPECT_TRUE(HttpSession_isValid(s));
    EXPECT_EQ(HttpSession_size(s), 0);
    EXPECT_EQ(HttpSession_getPrincipal(s), nullptr);
    EXPECT_EQ(HttpSession_getAuthType(s), nullptr);
    // The principal's reference was given back when the session was reused.
    EXPECT_EQ(Principal_refcount(p), 0);
    // The old id no longer leads to the session.
    EXPECT_EQ(SessionManager_findSession(M, oldId.c_str()), nullptr);
    EXPECT_EQ(SessionManager_findSession(M, HttpSession_getId(s)), s);
    // The two passed over are still there
    EXPECT_EQ(SessionManager_findSession(M, HttpSession_getId(made[0])), made[0]);
    EXPECT_EQ(SessionManager_findSession(M, HttpSession_getId(made[1])), made[1]);
    // Reuse keeps the count unchanged.
    EXPECT_EQ(SessionManager_size(M), SESSIONMANAGER_REUSE + 1);
    Principal_free(&p);
}

TEST_F(SessionTest, Expiry) {
    HttpSession_T s = joined();
    std::string id = HttpSession_getId(s);
    // No time may pass before an interval of 0 runs out
    HttpSession_setMaxInactiveInterval(s, 0);
    EXPECT_FALSE(HttpSession_isValid(s));
    HttpSession_setMaxInactiveInterval(s, 900);
    EXPECT_FALSE(HttpSession_isValid(s)); // once expired, it stays invalid
    // The look-up frees the expired, unused session.
    EXPECT_EQ(SessionManager_findSession(M, id.c_str()), nullptr);

    // A negative interval never expires
    HttpSession_T forever = joined();
    HttpSession_setMaxInactiveInterval(forever, -1);
    EXPECT_TRUE(HttpSession_isValid(forever));

    // An expired session is found invalid by the purge of creation
    SessionManager_setMaxActiveSessions(M, 1);
    HttpSession_T e = joined();
    HttpSession_setMaxInactiveInterval(e, 0);
    EXPECT_NE(SessionManager_createSession(M), nullptr);
    EXPECT_EQ(SessionManager_size(M), 2);
    EXPECT_TRUE(HttpSession_isValid(forever));
    // Puts the default limit back for the last check.
    SessionManager_setMaxActiveSessions(M, 4096);

    // The last access before the current one counts
    HttpSession_T t = joined();
    // Read before a second access, which must not move the time backwards.
    int64_t before = HttpSession_getLastAccessedTime(t);
    HttpSession_access(t);
    EXPECT_GE(HttpSession_getLastAccessedTime(t), before);
}

TEST_F(SessionTest, RequestSessionTakesItsReferenceAndNewSessionsGetACookie) {
    // Without an id, or with an unknown one, nothing is found unless creation is asked for.
    EXPECT_EQ(SessionManager_requestSession(M, nullptr, false), nullptr);
    EXPECT_EQ(SessionManager_requestSession(M, "unknown", false), nullptr);
    // An unknown id with create makes a new session with a new id; the reference taken is the
    // request's.
    HttpSession_T s = SessionManager_requestSession(M, "unknown", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HttpSession_refcount(s), 1);
    // A new session gets a cookie named xsessionid whose value is its id and whose path is the
    // context path. The last argument sets Secure, and the cookie is HttpOnly.
    Cookie_T cookie = SessionManager_sessionCookie(M, arena, s, true);
    ASSERT_NE(cookie, nullptr);
    EXPECT_STREQ(Cookie_getName(cookie), "xsessionid");
    EXPECT_STREQ(Cookie_getValue(cookie), HttpSession_getId(s));
    EXPECT_STREQ(Cookie_getPath(cookie), "/app");
    EXPECT_TRUE(Cookie_getSecure(cookie));
    EXPECT_TRUE(Cookie_getHttpOnly(cookie));

    std::string id = HttpSession_getId(s);
    // A known id returns the same session and takes another reference.
    EXPECT_EQ(SessionManager_requestSession(M, id.c_str(), true), s);
    EXPECT_EQ(HttpSession_refcount(s), 2);
    HttpSession_access(s);
    // A joined session gets no cookie.
    EXPECT_EQ(SessionManager_sessionCookie(M, arena, s, false), nullptr); // joined: no cookie
    HttpSession_invalidate(s);
    HttpSession_decrement(s);
    HttpSession_decrement(s);
    // Invalid with no references left, it is gone.
    EXPECT_EQ(SessionManager_size(M), 0);

    // The root context's cookie covers the whole host
    Context_setContextPath(C, "");
    HttpSession_T r = SessionManager_createSession(M);
    Cookie_T rootCookie = SessionManager_sessionCookie(M, arena, r, false);
    EXPECT_STREQ(Cookie_getPath(rootCookie), "/");
    EXPECT_FALSE(Cookie_getSecure(rootCookie));
}

TEST_F(SessionTest, RequestFindsAndCreatesSessionsThroughItsContext) {
    // A first request creates the session; ending it gives its reference back
    HttpRequest_T first = HttpRequest_new(arena);
    HttpRequest_setContext(first, C);
    // With no session id and no create, the request has no session.
    EXPECT_EQ(HttpRequest_getSession(first, false), nullptr);
    HttpSession_T s = HttpRequest_getSession(first, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HttpSession_refcount(s), 1);
    EXPECT_EQ(HttpRequest_getSession(first, true), s); // the same, no second reference
    EXPECT_EQ(HttpSession_refcount(s), 1);
    std::string id = HttpSession_getId(s);
    // Ending the request gives back the one reference getSession took.
    HttpRequest_end(first);
    EXPECT_EQ(HttpSession_refcount(s), 0);

    // A later request that sends the id finds it; an unknown id finds nothing
    HttpRequest_T again = HttpRequest_new(arena);
    HttpRequest_setContext(again, C);
    // The id a later request carries, as read from its cookie, is found through the context's
    // manager.
    HttpRequest_setRequestSessionId(again, id.c_str());
    EXPECT_EQ(HttpRequest_getSession(again, false), s);
    // Finding it takes a reference for this request.
    EXPECT_EQ(HttpSession_refcount(s), 1);
    HttpRequest_T stranger = HttpRequest_new(arena);
    HttpRequest_setContext(stranger, C);
    HttpRequest_setRequestSessionId(stranger, "no-such-session");
    EXPECT_EQ(HttpRequest_getSession(stranger, false), nullptr);

    // Invalidated while in use, it goes when the last request ends
    HttpSession_invalidate(s);
    HttpRequest_end(again);
    // Ending the last request that held the invalidated session frees it.
    EXPECT_EQ(SessionManager_size(M), 0);
}

TEST_F(SessionTest, AttributeBlob) {
    HttpSession_T s = SessionManager_createSession(M);
    // Each text is written as its length, a colon, the text and a semicolon, with names and values
    // alternating. "1:a;1:x;2:bb;2:yz;" is 18 bytes and gives a=x and bb=yz.
    HttpSession_decodeAttributes(s, "1:a;1:x;2:bb;2:yz;", 18);
    EXPECT_EQ(attributes(s), (std::set<std::string>{"a=x", "bb=yz"}));
    // Separators inside texts are carried by their lengths
    HttpSession_removeAttributes(s);
    // The name "k;1:" is written as "4:k;1:;", so a reader that goes by lengths is not misled by
    // separators inside the text.
    HttpSession_setAttribute(s, "k;1:", "%s", "v:2;;");
    HttpSession_setAttribute(s, "e", "%s", "");
    std::string blob = HttpSession_encodeAttributes(s);
    // The map's order is not fixed, so either order of the two attributes is accepted.
    EXPECT_TRUE(blob == "4:k;1:;5:v:2;;;1:e;0:;" || blob == "1:e;0:;4:k;1:;5:v:2;;;") << blob;
    HttpSession_T t = SessionManager_createSession(M);
    HttpSession_decodeAttributes(t, blob.data(), blob.size());
    EXPECT_EQ(attributes(t), attributes(s));
    // A session with no attributes encodes to the empty string.
    EXPECT_EQ(HttpSession_encodeAttributes(SessionManager_createSession(M)), "");

    // Each is malformed: a length that runs past the next separator, a name without a value, a
    // missing final ';', a non-digit or negative length, a missing ':', a length longer than the
    // blob, a stray ';', and a length too large for any integer.
    const char *bad[] = {
        "2:a;1:x;",  "1:a;1:xy;", "1:a;",      "1:a;1:x",   "x:a;1:x;",
        "-1:a;1:x;", "1a;1:x;",   "99:a;1:x;", "1:a;1:x;;", "1:a;9999999999999999999999:x;"};
    for (const char *b : bad) {
        HttpSession_T u = SessionManager_createSession(M);
        EXPECT_EQ(CAUGHT(HttpSession_decodeAttributes(u, b, strlen(b))),
                  "AssertException: Illegal format of Session data blob")
            << b;
        // A rejected blob leaves the session without attributes.
        EXPECT_EQ(HttpSession_size(u), 0) << b;
    }
}

/* Several workers create, find, use and release sessions of one manager at once */
TEST_F(SessionTest, ConcurrentUse) {
    // A maximum of 200 lets the workers' new sessions be refused now and then.
    SessionManager_setMaxActiveSessions(M, 200);
    std::vector<std::string> ids;
    // Twenty joined sessions whose ids all workers share.
    for (int i = 0; i < 20; i++) {
        HttpSession_T s = joined();
        ids.push_back(HttpSession_getId(s));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    CaptureStderr(); // the limit may be reached on the way
    for (int w = 0; w < 6; w++) {
        workers.emplace_back([&, w] {
            // The request arena is per thread, so each worker installs its own.
            Arena_T a = Arena_new();
            ThreadData_set(Request_Arena, a);
            for (int i = 0; i < 300; i++) {
                const std::string &id = ids[(size_t)(i + w) % ids.size()];
                // Every third request may create a session, so an id whose session was invalidated
                // still gets served.
                HttpSession_T s = SessionManager_requestSession(M, id.c_str(), (i % 3) == 0);
                // Another worker may have invalidated the session and freed it, or creation may
                // have hit the limit.
                if (!s) continue;
                HttpSession_access(s);
                HttpSession_setAttribute(s, "n", "%d", i);
                HttpSession_setAttribute(s, "w", "%d", w);
                const char *v = HttpSession_getAttribute(s, "n");
                if (v && atoi(v) < 0) failures++;
                HttpSession_encodeAttributes(s);
                // Every 50th request invalidates the session while other workers may still hold
                // it.
                if (i % 50 == 49) HttpSession_invalidate(s);
                if (i % 7 == 0) HttpSession_removeAttributeNames(s, "w");
                SessionManager_getActiveSessions(M);
                // Gives back the reference requestSession took.
                HttpSession_decrement(s);
                if (i % 10 == 0) {
                    HttpSession_T n = SessionManager_requestSession(M, nullptr, true);
                    if (n) HttpSession_decrement(n);
                }
                // Empties the arena between requests, dropping the attribute copies made in this
                // iteration.
                Arena_free(a);
            }
            ThreadData_set(Request_Arena, nullptr);
            Arena_dispose(&a);
        });
    }
    for (auto &t : workers) t.join();
    GetCapturedStderr();
    EXPECT_EQ(failures, 0);
    // At most one over the maximum, matching the limit traced in
    // LimitIsReportedOnceUntilCreationSucceedsAgain.
    EXPECT_LE(SessionManager_size(M), 201);
    // Stopping the manager empties it.
    SessionManager_stop(M);
    EXPECT_EQ(SessionManager_size(M), 0);
}

/*
 * The shipped schema in a fresh database of each driver with the user ann (role admin),
 * the realm's pool on it, and a context "/app" saving its sessions.
 */
class SessionStoreTest : public DatabaseTest {
  protected:
    Context_T C = nullptr;
    SessionManager_T M = nullptr;
    Arena_T arena = nullptr;

    void SetUp() override {
        DatabaseTest::SetUp();
        // Stops here when this driver's database is not available or the base fixture failed.
        if (IsSkipped() || HasFatalFailure()) return;
        // The schema shipped in home/conf, run on the fresh database.
        std::string sql = TempDir::read(std::string(TEST_SOURCE_DIR) + "/../home/conf/schema.sql");
        ASSERT_NE(sql, "");
        withConnection([&](Connection_T c) {
            Connection_execute(c, "%s", sql.c_str());
            // The user ann (id 1) with the role admin, whom stored sessions name as their
            // principal.
            Connection_execute(c, "INSERT INTO users(id, uname, password) VALUES(1, 'ann', 'x');"
                                  "INSERT INTO roles(id, role) VALUES(1, 'admin');"
                                  "INSERT INTO userroles(userid, roleid) VALUES(1, 1);");
        });
        URL_T u = URL_new(url.c_str());
        ConnectionPool_T p = ConnectionPool_new(u);
        ConnectionPool_setInitialConnections(p, 1);
        // An empty CAUGHT means attaching the pool to the realm raised nothing; sessions use the
        // realm's database.
        ASSERT_EQ(CAUGHT(Realm_setDatabase(Realm_getInstance(), p)), "");
        arena = Arena_new();
        ThreadData_set(Request_Arena, arena);
        C = Context_new();
        Context_setContextPath(C, "/app");
        // Turns on saving, so the manager activated next stores sessions on stop and loads them on
        // start.
        Context_setSaveSessions(C, true);
        Context_activateSessionManager(C);
        M = Context_getSessionManager(C);
    }

    void TearDown() override {
        ThreadData_set(Request_Arena, nullptr);
        // Each is checked because SetUp can return early and leave these null.
        if (C) Context_free(&C);
        if (arena) Arena_dispose(&arena);
        Realm_free();
        DatabaseTest::TearDown();
    }

    // Counts the session rows matching a WHERE clause, or gives -1 if the query did not run.
    long long count(const char *where) {
        long long n = -1;
        withConnection([&](Connection_T c) {
            ResultSet_T r =
                Connection_executeQuery(c, "SELECT count(*) FROM session WHERE %s;", where);
            ResultSet_next(r);
            n = ResultSet_getInt(r, 1);
        });
        return n;
    }
};

TEST_P(SessionStoreTest, ANewIdMovesTheSessionInTheTableAndTheStore) {
    Context_start(C);
    HttpSession_T s = SessionManager_createSession(M);
    HttpSession_access(s);
    HttpSession_setAttribute(s, "a", "x");
    HttpSession_setAuthType(s, "FORM");
    std::string old = HttpSession_getId(s);
    int64_t created = HttpSession_getCreationTime(s);
    // Writes the row now instead of waiting for a stop.
    HttpSession_store(s);
    ASSERT_EQ(count(("id = '" + old + "'").c_str()), 1);

    // The new id replaces the old one in the manager and in the table; attributes, auth type and
    // creation time move with it.
    ASSERT_TRUE(SessionManager_changeSessionId(M, s));
    std::string renewed = HttpSession_getId(s);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(renewed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(renewed.size(), 32u);
    EXPECT_EQ(SessionManager_findSession(M, old.c_str()), nullptr);
    EXPECT_EQ(SessionManager_findSession(M, renewed.c_str()), s);
    EXPECT_EQ(SessionManager_size(M), 1);
    EXPECT_STREQ(HttpSession_getAttribute(s, "a"), "x");
    EXPECT_STREQ(HttpSession_getAuthType(s), "FORM");
    EXPECT_EQ(HttpSession_getCreationTime(s), created);
    EXPECT_EQ(count(("id = '" + old + "'").c_str()), 0);
    EXPECT_EQ(count(("id = '" + renewed + "'").c_str()), 1);

    // A session of another manager is left alone
    Context_T other = Context_new();
    Context_setContextPath(other, "/other");
    Context_activateSessionManager(other);
    // A manager that does not hold the session refuses it and leaves its id as it is.
    EXPECT_FALSE(SessionManager_changeSessionId(Context_getSessionManager(other), s));
    EXPECT_EQ(HttpSession_getId(s), renewed);
    Context_free(&other);
    Context_stop(C);
}

TEST_P(SessionStoreTest, RestartKeepsJoinedSessionsWithAttributesAndPrincipal) {
    Context_start(C);
    HttpSession_T s = SessionManager_createSession(M);
    HttpSession_access(s);
    std::string id = HttpSession_getId(s);
    HttpSession_setAttribute(s, "a", "x");
    HttpSession_setAttribute(s, "bb", "yz");
    // A value with length and separator characters and non-ASCII bytes that must come back
    // unchanged.
    HttpSession_setAttribute(s, "odd", "%s", "1:a;;\xc3\xa9");
    Principal_T ann = Realm_getPrincipal(Realm_getInstance(), "ann");
    ASSERT_NE(ann, nullptr);
    HttpSession_setPrincipal(s, ann);
    // The realm handed out a reference; the session takes its own, so this one is given back.
    Principal_decrement(ann);
    HttpSession_setAuthType(s, "FORM");
    int64_t created = HttpSession_getCreationTime(s);

    HttpSession_T bare = SessionManager_createSession(M); // joined, no attributes or user
    HttpSession_access(bare);
    HttpSession_setMaxInactiveInterval(bare, -1);
    std::string bareId = HttpSession_getId(bare);
    // Of the four sessions, only s and bare are joined and valid, so only they are stored.
    SessionManager_createSession(M); // never joined: not stored
    HttpSession_T gone = SessionManager_createSession(M);
    HttpSession_access(gone);
    HttpSession_invalidate(gone); // invalid: not stored

    // Stopping stores the sessions and empties the manager.
    Context_stop(C);
    EXPECT_EQ(SessionManager_size(M), 0);
    EXPECT_EQ(count("context = '/app'"), 2);
    // bare has no attributes, so its data column is NULL.
    EXPECT_EQ(count("data IS NULL"), 1);

    // Stored times are full 64-bit seconds
    withConnection([&](Connection_T c) {
        ResultSet_T r = Connection_executeQuery(
            c, "SELECT ctime, authtype, principal FROM session WHERE id = '%s';", id.c_str());
        ASSERT_TRUE(ResultSet_next(r));
        EXPECT_EQ(ResultSet_getInt(r, 1), created);
        EXPECT_STREQ(ResultSet_getString(r, 2), "FORM");
        EXPECT_STREQ(ResultSet_getString(r, 3), "ann");
    });

    // After the restart both ids are offered and loaded on their first look-up
    Realm_invalidate(Realm_getInstance(), "ann");
    // Starting again offers both stored ids without loading them, so none is active yet.
    Context_start(C);
    EXPECT_EQ(SessionManager_size(M), 2);
    EXPECT_EQ(SessionManager_getActiveSessions(M), 0); // not loaded yet
    // The first look-up loads the row, including attributes, auth type and a principal with the
    // role admin.
    HttpSession_T r = SessionManager_requestSession(M, id.c_str(), false);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(HttpSession_isPersistent(r));
    EXPECT_EQ(HttpSession_getCreationTime(r), created);
    EXPECT_STREQ(HttpSession_getAttribute(r, "a"), "x");
    EXPECT_STREQ(HttpSession_getAttribute(r, "bb"), "yz");
    EXPECT_STREQ(HttpSession_getAttribute(r, "odd"), "1:a;;\xc3\xa9");
    EXPECT_EQ(HttpSession_size(r), 3);
    EXPECT_STREQ(HttpSession_getAuthType(r), "FORM");
    Principal_T p = HttpSession_getPrincipal(r);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(Principal_getName(p), "ann");
    EXPECT_TRUE(Principal_hasRole(p, "admin"));
    EXPECT_EQ(Principal_refcount(p), 1); // the session's own reference
    HttpSession_T b = SessionManager_findSession(M, bareId.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(HttpSession_size(b), 0);
    EXPECT_EQ(HttpSession_getPrincipal(b), nullptr);
    EXPECT_EQ(HttpSession_getAuthType(b), nullptr);
    EXPECT_EQ(HttpSession_getMaxInactiveInterval(b), -1);
    // Gives back the reference requestSession took.
    HttpSession_decrement(r);

    // A second stop updates the rows in place
    HttpSession_access(r);
    HttpSession_setAttribute(r, "a", "changed");
    Context_stop(C);
    // Still two rows: the stop rewrote them instead of adding new ones.
    EXPECT_EQ(count("1 = 1"), 2);
    Context_start(C);
    EXPECT_STREQ(HttpSession_getAttribute(SessionManager_findSession(M, id.c_str()), "a"),
                 "changed");
    Context_stop(C);
}

TEST_P(SessionStoreTest, ExpiredAndMalformedRowsAreNotLoaded) {
    long long now = Time_now();
    withConnection([&](Connection_T c) {
        // Last accessed at second 1 with a 60-second interval: long expired.
        Connection_execute(c, "INSERT INTO session(id, context, ctime, atime, itime) VALUES('old', "
                              "'/app', 1, 1, 60);");
        // A negative interval never expires; the creation time is beyond 32 bits.
        Connection_execute(c, "INSERT INTO session(id, context, ctime, atime, itime) "
                              "VALUES('forever', '/app', 5000000000, 1, -1);");
        // A live row of another context, which "/app" must not load.
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime) VALUES('other', "
                           "'/other', %lld, %lld, 60);",
                           now, now);
        // Names the user zed, whom the realm does not have.
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime, principal) "
                           "VALUES('nobody', '/app', %lld, %lld, 900, 'zed');",
                           now, now);
        PreparedStatement_T p =
            Connection_prepareStatement(c, "INSERT INTO session(id, context, ctime, atime, itime, "
                                           "data) VALUES('bad', '/app', ?, ?, 900, ?);");
        PreparedStatement_setInt(p, 1, now);
        PreparedStatement_setInt(p, 2, now);
        // The blob claims a two-byte name where only one byte comes before the separator.
        PreparedStatement_setBlob(p, 3, "2:a;1:x;", 8);
        PreparedStatement_execute(p);
    });
    Context_start(C);
    // Offered: forever, nobody, bad; not the expired one nor another context's
    EXPECT_EQ(SessionManager_size(M), 3);
    EXPECT_EQ(SessionManager_findSession(M, "old"), nullptr);
    EXPECT_EQ(SessionManager_findSession(M, "other"), nullptr);
    HttpSession_T forever = SessionManager_findSession(M, "forever");
    ASSERT_NE(forever, nullptr);
    EXPECT_EQ(HttpSession_getCreationTime(forever), 5000000000LL); // past 32 bits
    EXPECT_EQ(HttpSession_getLastAccessedTime(forever), 1);
    // A user who no longer exists leaves the session without a principal
    HttpSession_T nobody = SessionManager_findSession(M, "nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(HttpSession_getPrincipal(nobody), nullptr);
    CaptureStderr();
    // The bad row fails on its first look-up, is reported on stderr and drops out, leaving two
    // sessions.
    EXPECT_EQ(SessionManager_findSession(M, "bad"), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "AssertException loading Session bad -- Illegal format of Session data blob\n");
    EXPECT_EQ(SessionManager_size(M), 2);
    // Stopping removes the expired row
    HttpSession_access(SessionManager_findSession(M, "forever"));
    Context_stop(C);
    EXPECT_EQ(count("id = 'old'"), 0);
    EXPECT_EQ(count("id = 'forever' AND ctime = 5000000000"), 1);
}

TEST_P(SessionStoreTest, DatabaseFailuresAreReported) {
    Context_start(C);
    HttpSession_T s = SessionManager_createSession(M);
    HttpSession_access(s);
    std::string id = HttpSession_getId(s);
    // With the table gone, every database step of stop and start fails.
    withConnection([](Connection_T c) { Connection_execute(c, "DROP TABLE session;"); });
    CaptureStderr();
    Context_stop(C);
    std::string err = GetCapturedStderr();
    // Both the storing of the joined session and the purge of expired rows are reported.
    EXPECT_NE(err.find("SQLException storing Session " + id + " -- "), std::string::npos) << err;
    EXPECT_NE(err.find("SQLException when removing expired stored sessions -- "), std::string::npos)
        << err;
    CaptureStderr();
    Context_start(C);
    err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("SQLException when loading persistent sessions -- ", 0), 0u) << err;
    // A failed load leaves the manager empty.
    EXPECT_EQ(SessionManager_size(M), 0);
}

INSTANTIATE_DATABASE_TEST(SessionStoreTest);

/*
 * Two servers sharing the sessions of context "/app" through one database: two contexts
 * of that path, each with its own manager in the shared mode, on the realm's pool.
 */
class SharedSessionTest : public SessionStoreTest {
  protected:
    Context_T B = nullptr;
    SessionManager_T MB = nullptr;

    void SetUp() override {
        SessionStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // C no longer saves on stop; both managers work in shared mode on the same table.
        Context_setSaveSessions(C, false);
        SessionManager_setShared(M, true);
        B = Context_new();
        Context_setContextPath(B, "/app");
        Context_activateSessionManager(B);
        MB = Context_getSessionManager(B);
        SessionManager_setShared(MB, true);
    }

    void TearDown() override {
        if (B) Context_free(&B);
        SessionStoreTest::TearDown();
    }

    // Both servers must be started before any test request.
    void start() {
        Context_start(C);
        Context_start(B);
    }

    /* A request's session on a server, accessed as the context does */
    static HttpSession_T request(SessionManager_T m, const std::string &id, bool create = false) {
        HttpSession_T s =
            SessionManager_requestSession(m, id.empty() ? nullptr : id.c_str(), create);
        if (s) HttpSession_access(s);
        return s;
    }

    /* The request's end: written back, reference given back */
    static void end(SessionManager_T m, HttpSession_T s) {
        SessionManager_endRequest(m, s);
        HttpSession_decrement(s);
    }

    // One integer column of a row by id, or -1 if there is no such row.
    long long column(const std::string &id, const char *name) {
        long long v = -1;
        withConnection([&](Connection_T c) {
            ResultSet_T r = Connection_executeQuery(c, "SELECT %s FROM session WHERE id = '%s';",
                                                    name, id.c_str());
            if (ResultSet_next(r)) v = ResultSet_getInt(r, 1);
        });
        return v;
    }
};

TEST_P(SharedSessionTest, ChangesLoginsRenewalAndLogoutReachTheOtherServer) {
    start();
    // A new session is written when its first request ends, once
    HttpSession_T a = request(M, "", true);
    ASSERT_NE(a, nullptr);
    std::string id = HttpSession_getId(a);
    HttpSession_setAttribute(a, "cart", "3 apples");
    end(M, a);
    // The first write creates the row at version 1.
    EXPECT_EQ(column(id, "version"), 1);

    // Unknown to B: loaded from the row, and an unchanged request writes nothing
    HttpSession_T b = request(MB, id);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_STREQ(HttpSession_getAttribute(b, "cart"), "3 apples");
    EXPECT_EQ(HttpSession_getPrincipal(b), nullptr);
    end(MB, b);
    EXPECT_EQ(column(id, "version"), 1);

    // The login on B: a renewed id, a principal and its type, written in one go
    b = request(MB, id);
    // Login renews the id in the same request, so the old row is replaced by one under the new id.
    ASSERT_TRUE(SessionManager_changeSessionId(MB, b));
    std::string renewed = HttpSession_getId(b);
    Principal_T ann = Realm_getPrincipal(Realm_getInstance(), "ann");
    ASSERT_NE(ann, nullptr);
    HttpSession_setPrincipal(b, ann);
    Principal_decrement(ann);
    HttpSession_setAuthType(b, "FORM");
    HttpSession_setAttribute(b, "cart", "4 apples");
    end(MB, b);
    EXPECT_EQ(count(("id = '" + id + "'").c_str()), 0);
    // The renewal, principal and attribute change reach the row in a single write: version 2.
    EXPECT_EQ(column(renewed, "version"), 2);

    // A: the old id no longer leads anywhere (its copy is dropped), the new one is logged in
    EXPECT_EQ(request(M, id), nullptr);
    a = request(M, renewed);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(HttpSession_getPrincipal(a), nullptr);
    EXPECT_STREQ(Principal_getName(HttpSession_getPrincipal(a)), "ann");
    EXPECT_STREQ(HttpSession_getAuthType(a), "FORM");
    EXPECT_STREQ(HttpSession_getAttribute(a, "cart"), "4 apples");
    HttpSession_setAttribute(a, "seen", "yes");
    // A's change is written, raising the version to 3.
    end(M, a);

    // B's copy is older than the row: read again on its next request
    b = request(MB, renewed);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(HttpSession_getAttribute(b, "seen"), "yes");
    end(MB, b);
    // B's copy was older than the row and is read again; reading alone writes nothing, so the
    // version stays 3.
    EXPECT_EQ(column(renewed, "version"), 3);

    // Logout on A deletes the row; B's copy goes with its next look-up
    a = request(M, renewed);
    HttpSession_invalidate(a);
    // The invalidation is written as a delete of the row.
    end(M, a);
    EXPECT_EQ(count("1 = 1"), 0);
    int before = SessionManager_size(MB);
    EXPECT_EQ(request(MB, renewed), nullptr);
    // B finds no row and drops its copy, so it holds one session fewer.
    EXPECT_EQ(SessionManager_size(MB), before - 1);
    Context_stop(B);
    Context_stop(C);
}

TEST_P(SharedSessionTest, ConcurrentWritersLastOneWinsAndTheRowStaysWhole) {
    start();
    HttpSession_T a = request(M, "", true);
    std::string id = HttpSession_getId(a);
    end(M, a);
    HttpSession_T b = request(MB, id);
    ASSERT_NE(b, nullptr);
    end(MB, b);
    // Two writers of 25 rounds each, on two managers at once.
    const int rounds = 25;
    std::atomic<int> missing{0};
    auto writer = [&](SessionManager_T m, const char *server) {
        for (int i = 0; i < rounds; i++) {
            HttpSession_T s = request(m, id);
            if (!s) {
                missing++;
                continue;
            }
            HttpSession_setAttribute(s, "writer", "%s", server);
            HttpSession_setAttribute(s, server, "%d", i);
            end(m, s);
        }
    };
    CaptureStderr();
    std::thread t1(writer, M, "a"), t2(writer, MB, "b");
    t1.join();
    t2.join();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(missing, 0);
    // Every write raised the version once; the row holds one writer's whole state
    EXPECT_EQ(column(id, "version"), 1 + 2 * rounds);
    HttpSession_T fresh = nullptr;
    {
        // A third manager has no copy, so it reads the row as it was left.
        Context_T D = Context_new();
        Context_setContextPath(D, "/app");
        Context_activateSessionManager(D);
        SessionManager_setShared(Context_getSessionManager(D), true);
        Context_start(D);
        fresh = request(Context_getSessionManager(D), id);
        ASSERT_NE(fresh, nullptr);
        std::string last = HttpSession_getAttribute(fresh, "writer");
        EXPECT_TRUE(last == "a" || last == "b") << last;
        // The last writer's own counter must be its final round, 24, showing that the row holds
        // one writer's state whole.
        EXPECT_STREQ(HttpSession_getAttribute(fresh, last.c_str()),
                     std::to_string(rounds - 1).c_str());
        HttpSession_decrement(fresh);
        Context_free(&D);
    }
    Context_stop(B);
    Context_stop(C);
}

TEST_P(SharedSessionTest, AccessTimeIsWrittenOnlyWhenDue) {
    start();
    long long now = Time_now();
    HttpSession_T a = request(M, "", true);
    std::string id = HttpSession_getId(a);
    end(M, a);
    // The row's time is older than the interval: B's request writes its own, version kept
    withConnection([&](Connection_T c) {
        // A row time 100 seconds old makes the access due.
        Connection_execute(c, "UPDATE session SET atime = %lld WHERE id = '%s';", now - 100,
                           id.c_str());
    });
    HttpSession_T b = request(MB, id);
    ASSERT_NE(b, nullptr);
    end(MB, b);
    EXPECT_GE(column(id, "atime"), now);
    // Writing only the access time leaves the version unchanged.
    EXPECT_EQ(column(id, "version"), 1);
    // Written just now: the next requests leave the row alone
    withConnection([&](Connection_T c) {
        // A row time 10 seconds old is not due, so the next request does not touch it.
        Connection_execute(c, "UPDATE session SET atime = %lld WHERE id = '%s';", now - 10,
                           id.c_str());
    });
    b = request(MB, id);
    end(MB, b);
    EXPECT_EQ(column(id, "atime"), now - 10);
    // The copy takes the row's newer time, so it does not expire on a server it left
    HttpSession_T old = SessionManager_findSession(MB, id.c_str());
    // Marking the copy unchanged keeps this request from writing it back.
    HttpSession_setMaxInactiveInterval(old, 60);
    HttpSession_setChanged(old, false);
    withConnection([&](Connection_T c) {
        Connection_execute(c, "UPDATE session SET atime = %lld, itime = 60 WHERE id = '%s';",
                           now + 1000, id.c_str());
    });
    b = request(MB, id);
    ASSERT_NE(b, nullptr);
    // The copy takes the row's later access time instead of its own.
    EXPECT_GE(HttpSession_getLastAccessedTime(b), now + 1000);
    end(MB, b);
    Context_stop(B);
    Context_stop(C);
}

TEST_P(SharedSessionTest, ExpiredRowsArePurgedByWhoeverFindsThem) {
    long long now = Time_now();
    withConnection([&](Connection_T c) {
        // Twenty rows with zero-padded 32-digit ids. Odd ones were accessed now and are live; even
        // ones are 1000 seconds old with a 60-second interval and have expired.
        for (int i = 0; i < 20; i++)
            Connection_execute(c,
                               "INSERT INTO session(id, context, ctime, atime, itime, version) "
                               "VALUES('%032d', '/app', 1, %lld, 60, 1);",
                               i, i % 2 ? now : now - 1000);
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime) "
                           "VALUES('%032d', '/other', 1, 1, 60);",
                           99);
        // A row of "/app" accessed at second 1 but never expiring.
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime) "
                           "VALUES('%032d', '/app', 1, 1, -1);",
                           98);
    });
    start();
    // Both servers look the sessions up at once: each finds every live one, none of the
    // expired ones, and nothing fails
    std::atomic<int> found{0}, wrong{0};
    auto lookups = [&](SessionManager_T m) {
        for (int i = 0; i < 20; i++) {
            char id[40];
            snprintf(id, sizeof id, "%032d", i);
            HttpSession_T s = request(m, id);
            if (s) {
                found++;
                // An even id is expired, so finding it counts as wrong; an odd id that is not
                // found counts as wrong below.
                if (i % 2 == 0) wrong++;
                end(m, s);
            } else if (i % 2) {
                wrong++;
            }
        }
    };
    CaptureStderr();
    std::thread t1(lookups, M), t2(lookups, MB);
    t1.join();
    t2.join();
    EXPECT_EQ(GetCapturedStderr(), "");
    // Ten live ids found by each of the two servers: 20.
    EXPECT_EQ(found, 20);
    EXPECT_EQ(wrong, 0);
    // Every expired row is deleted, leaving only id 98 with an old access time.
    EXPECT_EQ(count("context = '/app' AND atime < 1000000"), 1); // only the one never expiring
    // The ten live rows plus id 98: 11.
    EXPECT_EQ(count("context = '/app'"), 11);
    EXPECT_EQ(count("context = '/other'"), 1); // another context's rows are its own
    Context_stop(B);
    Context_stop(C);
}

TEST_P(SharedSessionTest, BadIdsCorruptRowsAndALostDatabase) {
    start();
    HttpSession_T a = request(M, "", true);
    std::string id = HttpSession_getId(a);
    HttpSession_setAttribute(a, "k", "v");
    end(M, a);
    HttpSession_T b = request(MB, id);
    end(MB, b);

    // A corrupt row: unknown to a server without a copy; a server with one keeps it and
    // writes it whole again
    withConnection([&](Connection_T c) {
        PreparedStatement_T p = Connection_prepareStatement(
            c, "UPDATE session SET data = ?, version = version + 1 WHERE id = ?;");
        // The blob claims a two-byte name, and the version rises so holders of a copy see the row
        // as newer.
        PreparedStatement_setBlob(p, 1, "2:k;1:x;", 8);
        PreparedStatement_setString(p, 2, id.c_str());
        PreparedStatement_execute(p);
    });
    Context_T D = Context_new();
    Context_setContextPath(D, "/app");
    Context_activateSessionManager(D);
    SessionManager_T MD = Context_getSessionManager(D);
    SessionManager_setShared(MD, true);
    Context_start(D);
    std::string blobError =
        "AssertException loading Session " + id + " -- Illegal format of Session data blob\n";
    CaptureStderr();
    // D has no copy and fails to load; B has one and keeps it. Each reports the blob error, giving
    // two lines.
    EXPECT_EQ(request(MD, id), nullptr);
    b = request(MB, id);
    EXPECT_EQ(GetCapturedStderr(), blobError + blobError);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(HttpSession_getAttribute(b, "k"), "v");
    // B writes its whole copy back, which repairs the row so D can load it.
    end(MB, b);
    HttpSession_T d = request(MD, id);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(HttpSession_getAttribute(d, "k"), "v");
    end(MD, d);
    Context_free(&D);

    // Forged and truncated ids find nothing, and a new session is made when asked
    withConnection([&](Connection_T c) {
        // The row exists and never expires, yet a look-up of "forged" still finds nothing.
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime) "
                           "VALUES('forged', '/app', 1, %lld, -1);",
                           (long long)Time_now());
    });
    // Too short, truncated, one digit too long, SQL text, 32 non-hex characters and the empty id.
    const std::string forged[] = {"forged",      id.substr(0, 31),     id + "0",
                                  "' OR '1'='1", std::string(32, 'G'), ""};
    for (const std::string &f : forged) {
        EXPECT_EQ(request(MB, f), nullptr) << f;
        // Asking to create makes a new session under a new id, never the one offered.
        HttpSession_T n = request(MB, f, true);
        ASSERT_NE(n, nullptr) << f;
        EXPECT_NE(HttpSession_getId(n), f);
        HttpSession_decrement(n);
    }

    // The database goes away: requests keep their copies, unknown ids find nothing,
    // changes wait; reported once, and once more when it is back
    withConnection(
        [](Connection_T c) { Connection_execute(c, "ALTER TABLE session RENAME TO gone;"); });
    CaptureStderr();
    // A session B already holds is served from its copy; its change waits for the database.
    a = request(M, id);
    ASSERT_NE(a, nullptr);
    HttpSession_setAttribute(a, "during", "outage");
    end(M, a);
    EXPECT_EQ(request(M, std::string(32, 'a')), nullptr);
    // A session made during the outage exists only on this server.
    HttpSession_T local = request(M, "", true);
    ASSERT_NE(local, nullptr);
    std::string localId = HttpSession_getId(local);
    end(M, local);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(
        err.rfind("Shared sessions of Context '/app' are local until the database returns -- ", 0),
        0u)
        << err;
    // The outage is reported in exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    withConnection(
        [](Connection_T c) { Connection_execute(c, "ALTER TABLE gone RENAME TO session;"); });
    CaptureStderr();
    a = request(M, id);
    ASSERT_NE(a, nullptr);
    end(M, a);
    local = request(M, localId);
    ASSERT_NE(local, nullptr);
    end(M, local);
    // The return is reported once, when the first request reaches the table again.
    EXPECT_EQ(GetCapturedStderr(), "Shared sessions of Context '/app' are in the database again\n");
    b = request(MB, id);
    ASSERT_NE(b, nullptr);
    // The change made during the outage and the locally made session both reached the table.
    EXPECT_STREQ(HttpSession_getAttribute(b, "during"), "outage");
    end(MB, b);
    EXPECT_EQ(count(("id = '" + localId + "'").c_str()), 1);
    Context_stop(B);
    Context_stop(C);
}

TEST_P(SharedSessionTest, StopWritesWhatIsPending) {
    start();
    long long now = Time_now();
    HttpSession_T a = request(M, "", true);
    std::string id = HttpSession_getId(a);
    end(M, a);
    HttpSession_T gone = request(M, "", true);
    std::string goneId = HttpSession_getId(gone);
    end(M, gone);
    ASSERT_EQ(count("1 = 1"), 2);
    withConnection([&](Connection_T c) {
        // Both rows were accessed 10 seconds ago, so a request end would not write the access
        // time.
        Connection_execute(c, "UPDATE session SET atime = %lld;", now - 10);
    });
    // Changes no request end wrote (the database was away), an access not yet due and an
    // invalidation all reach the table when the server stops
    a = request(M, id);
    HttpSession_setAttribute(a, "late", "yes");
    // Giving the reference back without endRequest leaves the change unwritten.
    HttpSession_decrement(a);
    gone = request(M, goneId); // a request still running at the stop invalidates it
    // The invalidation comes while this request still holds the session.
    HttpSession_invalidate(gone);
    Context_stop(C);
    // The stop deletes the invalidated row and writes the change and the access time of the other:
    // one row at version 2.
    EXPECT_EQ(count("1 = 1"), 1);
    EXPECT_GE(column(id, "atime"), now);
    EXPECT_EQ(column(id, "version"), 2);
    HttpSession_T b = request(MB, id);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(HttpSession_getAttribute(b, "late"), "yes");
    end(MB, b);
    Context_stop(B);
}

TEST_P(SharedSessionTest, AnOlderTableGetsItsVersionColumn) {
    withConnection([](Connection_T c) {
        // The session table as it was without a version column, holding one session of ann.
        Connection_execute(c, "DROP TABLE session;"
                              "CREATE TABLE session (id VARCHAR(64) PRIMARY KEY, context "
                              "VARCHAR(1024) NOT NULL, ctime BIGINT NOT NULL, atime BIGINT NOT "
                              "NULL, itime BIGINT NOT NULL, authtype VARCHAR(32), principal "
                              "VARCHAR(255), data BYTEA);");
        Connection_execute(c,
                           "INSERT INTO session(id, context, ctime, atime, itime, principal) "
                           "VALUES('%032d', '/app', 1, %lld, 900, 'ann');",
                           7, (long long)Time_now());
    });
    CaptureStderr();
    // The first start adds the column; the second finds it already there and reports nothing.
    start(); // both servers: the second finds the column there
    EXPECT_EQ(GetCapturedStderr(), "");
    char id[40];
    snprintf(id, sizeof id, "%032d", 7);
    HttpSession_T s = request(M, id);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(HttpSession_getPrincipal(s), nullptr);
    HttpSession_setAttribute(s, "a", "b");
    end(M, s);
    // The first write on the added column gives version 1.
    EXPECT_EQ(column(id, "version"), 1);
    Context_stop(B);
    Context_stop(C);
}

INSTANTIATE_DATABASE_TEST(SharedSessionTest);

TEST_F(SessionTest, StartAndStopDebugLines) {
    // With debug on, start and stop each print one line to stdout.
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    SessionManager_start(M);
    SessionManager_stop(M);
    Container_Debug = 0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SessionManager for Context '/app' started\n"
              "SessionManager for Context '/app' stopped\n");
}

TEST_F(SessionTest, WithoutDatabaseNothingIsSavedOrLoaded) {
    // This fixture has no realm database, so every save and load fails with a report.
    SessionManager_saveSessions(M, true);
    SessionManager_start(M);
    HttpSession_T s = joined();
    std::string id = HttpSession_getId(s);
    CaptureStderr();
    // Storing reports that no connection is available.
    HttpSession_store(s);
    // Loading returns null and is reported too.
    EXPECT_EQ(HttpSession_load(M, "abc"), nullptr);
    // The stop tries to save the joined session again and to purge expired rows, reporting both.
    SessionManager_stop(M);
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot save session " + id +
                  " to database -- Connection not available\n"
                  "Cannot load session abc -- Connection not available\n"
                  "Cannot save session " +
                  id +
                  " to database -- Connection not available\n"
                  "Cannot remove expired persistent sessions -- Connection not available\n");
}

} // namespace
