#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "authenticate/SecurityConstraint.h"
#include "db/DatabaseFixture.h"
#include "ssl/Crypto.h"
#include "util/List.h"
#include "util/Str.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::string shaForm(const char *password) {
    char form[MD_SIZE];
    EXPECT_NE(Crypto_shaPassword(password, form), nullptr);
    return form;
}

std::string sodiumForm(const char *password) {
    char form[MD_SIZE];
    EXPECT_NE(Crypto_sodiumPassword(password, form), nullptr);
    return form;
}

std::string md5Form(const char *password, bool upper) {
    char form[CRYPTO_MD5_SIZE];
    EXPECT_NE(Crypto_md5(password, form), nullptr);
    std::string s = form;
    if (upper)
        for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

std::string schema() {
    std::string text = TempDir::read(std::string(TEST_SOURCE_DIR) + "/../home/conf/schema.sql");
    EXPECT_NE(text, "");
    return text;
}

/*
 * The shipped schema loaded into a fresh database of each driver, with four users:
 * ann ("secret", salted SHA form, roles admin and user), bob ("hunter2", Argon2id form,
 * role user), cid ("pass", MD5 form in upper case, no roles) and dan ("pass", MD5 form
 * in lower case, role user). The realm gets its own pool to the database.
 */
class RealmTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string sql = schema();
        std::string ann = shaForm("secret"), bob = sodiumForm("hunter2");
        std::string cid = md5Form("pass", true), dan = md5Form("pass", false);
        withConnection([&](Connection_T c) {
            Connection_execute(c, "%s", sql.c_str());
            Connection_execute(c, "INSERT INTO roles(id, role) VALUES(1, 'admin');"
                                  "INSERT INTO roles(id, role) VALUES(2, 'user');"
                                  "INSERT INTO roles(id, role) VALUES(3, 'guest');");
            insertUser(c, 1, "ann", ann, {1, 2});
            insertUser(c, 2, "bob", bob, {2});
            insertUser(c, 3, "cid", cid, {});
            insertUser(c, 4, "dan", dan, {2});
        });
    }

    void TearDown() override {
        Realm_free();
        DatabaseTest::TearDown();
    }

    static void insertUser(Connection_T c, int id, const char *name, const std::string &password,
                           std::vector<int> roles) {
        PreparedStatement_T s = Connection_prepareStatement(
            c, "INSERT INTO users(id, uname, password) VALUES(?, ?, ?);");
        PreparedStatement_setInt(s, 1, id);
        PreparedStatement_setString(s, 2, name);
        PreparedStatement_setString(s, 3, password.c_str());
        PreparedStatement_execute(s);
        for (int role : roles)
            Connection_execute(c, "INSERT INTO userroles(userid, roleid) VALUES(%d, %d);", id,
                               role);
    }

    /* A pool to the test database, not started */
    ConnectionPool_T newPool(const std::string &u, int initial = 1, int max = 20) {
        URL_T url = URL_new(u.c_str());
        EXPECT_NE(url, nullptr) << u;
        ConnectionPool_T p = ConnectionPool_new(url);
        ConnectionPool_setInitialConnections(p, initial);
        ConnectionPool_setMaxConnections(p, max);
        return p;
    }

    /* The realm with its database set */
    Realm_T realm(int max = 20) {
        Realm_T R = Realm_getInstance();
        if (!Realm_getDatabase(R)) {
            std::string failure = CAUGHT(Realm_setDatabase(R, newPool(url, 1, max)));
            EXPECT_EQ(failure, "");
        }
        return R;
    }

    void setPassword(const char *name, const std::string &form) {
        withConnection([&](Connection_T c) {
            PreparedStatement_T s =
                Connection_prepareStatement(c, "UPDATE users SET password=? WHERE uname=?;");
            PreparedStatement_setString(s, 1, form.c_str());
            PreparedStatement_setString(s, 2, name);
            PreparedStatement_execute(s);
        });
    }
};

TEST_P(RealmTest, LoadsUsersWithTheirRoles) {
    Realm_T R = realm();
    EXPECT_EQ(Realm_getInstance(), R);
    Principal_T ann = Realm_getPrincipal(R, "ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_STREQ(Principal_getName(ann), "ann");
    EXPECT_TRUE(Principal_hasRole(ann, "admin"));
    EXPECT_TRUE(Principal_hasRole(ann, "user"));
    EXPECT_FALSE(Principal_hasRole(ann, "guest"));
    EXPECT_FALSE(Principal_hasRole(ann, "Admin")); // roles are exact texts
    EXPECT_EQ(Principal_refcount(ann), 1);
    // A second look-up is the same principal with another reference
    EXPECT_EQ(Realm_getPrincipal(R, "ann"), ann);
    EXPECT_EQ(Principal_refcount(ann), 2);
    Principal_decrement(ann);
    Principal_decrement(ann);

    Principal_T cid = Realm_getPrincipal(R, "cid");
    ASSERT_NE(cid, nullptr);
    for (const char *role : {"admin", "user", "guest"}) EXPECT_FALSE(Principal_hasRole(cid, role));
    Principal_decrement(cid);

    EXPECT_EQ(Realm_getPrincipal(R, "nobody"), nullptr);
    EXPECT_EQ(Realm_getPrincipal(R, "ANN"), nullptr); // names are exact
    EXPECT_EQ(Realm_getPrincipal(R, nullptr), nullptr);
    EXPECT_EQ(Realm_size(R), 2);
}

TEST_P(RealmTest, AuthenticatesEveryStoredForm) {
    Realm_T R = realm();
    struct Case {
        const char *name, *password;
        bool accepted;
    } cases[] = {
        {"ann", "secret", true},   {"ann", "Secret", false},  {"ann", "secret ", false},
        {"bob", "hunter2", true},  {"bob", "hunter3", false}, {"cid", "pass", true},
        {"cid", "PASS", false},    {"dan", "pass", true},     {"dan", "pas", false},
        {"nobody", "pass", false}, {"ann", "", false},        {"", "secret", false},
        {nullptr, "secret", false}, {"ann", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "/" +
                     (c.password ? c.password : "(null)"));
        Principal_T P = Realm_authenticate(R, c.name, c.password);
        EXPECT_EQ(P != nullptr, c.accepted);
        if (P) {
            EXPECT_STREQ(Principal_getName(P), c.name);
            EXPECT_EQ(Principal_refcount(P), 1); // a refused attempt took no reference
            Principal_decrement(P);
        }
    }
    // Refused attempts leave the loaded principals cached, unreferenced
    Principal_T ann = Realm_getPrincipal(R, "ann");
    EXPECT_EQ(Principal_refcount(ann), 1);
    Principal_decrement(ann);
    EXPECT_EQ(Realm_size(R), 4);
}

/* An empty name or password is refused before the database is asked */
TEST_P(RealmTest, EmptyCredentialsDoNotReachTheDatabase) {
    Realm_T R = realm();
    withConnection([](Connection_T c) { Connection_execute(c, "DROP TABLE userroles;"); });
    CaptureStderr();
    EXPECT_EQ(Realm_authenticate(R, "ann", ""), nullptr);
    EXPECT_EQ(Realm_authenticate(R, "", "secret"), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Realm_size(R), 0);
}

/* A cached principal is not read again: a changed row takes effect after invalidation */
TEST_P(RealmTest, CacheServesLaterLookUps) {
    Realm_T R = realm();
    Principal_T P = Realm_authenticate(R, "ann", "secret");
    ASSERT_NE(P, nullptr);
    Principal_decrement(P);
    setPassword("ann", shaForm("changed"));
    withConnection([](Connection_T c) { Connection_execute(c, "DELETE FROM userroles;"); });

    P = Realm_authenticate(R, "ann", "secret");
    ASSERT_NE(P, nullptr);
    EXPECT_TRUE(Principal_hasRole(P, "admin"));
    Principal_decrement(P);
    EXPECT_EQ(Realm_authenticate(R, "ann", "changed"), nullptr);

    Realm_invalidate(R, "ann");
    Realm_invalidate(R, "ann"); // not cached any more: nothing happens
    EXPECT_EQ(Realm_size(R), 0);
    EXPECT_EQ(Realm_authenticate(R, "ann", "secret"), nullptr);
    P = Realm_authenticate(R, "ann", "changed");
    ASSERT_NE(P, nullptr);
    EXPECT_FALSE(Principal_hasRole(P, "admin"));
    Principal_decrement(P);
}

/* Past 1000 principals the least recently used one nobody holds makes room; when all are
 * held the cache grows */
TEST_P(RealmTest, CacheKeepsAtMostAThousandUnheldPrincipals) {
    const int n = REALM_CACHE_SIZE;
    withConnection([&](Connection_T c) {
        Connection_execute(c, "BEGIN;");
        PreparedStatement_T s = Connection_prepareStatement(
            c, "INSERT INTO users(id, uname, password) VALUES(?, ?, ?);");
        for (int i = 1; i <= n + 2; i++) {
            std::string name = "u" + std::to_string(i);
            PreparedStatement_setInt(s, 1, 100 + i);
            PreparedStatement_setString(s, 2, name.c_str());
            PreparedStatement_setString(s, 3, "x");
            PreparedStatement_execute(s);
        }
        Connection_execute(c, "COMMIT;");
    });
    Realm_T R = realm();
    for (int i = 1; i <= n; i++) {
        Principal_T P = Realm_getPrincipal(R, ("u" + std::to_string(i)).c_str());
        ASSERT_NE(P, nullptr) << i;
        Principal_decrement(P);
    }
    EXPECT_EQ(Realm_size(R), n);
    // u1 used again, u2 held: u3 is the eldest unheld principal
    Principal_T u1 = Realm_getPrincipal(R, "u1");
    Principal_decrement(u1);
    Principal_T u2 = Realm_getPrincipal(R, "u2");
    Principal_T extra = Realm_getPrincipal(R, ("u" + std::to_string(n + 1)).c_str());
    ASSERT_NE(extra, nullptr);
    Principal_decrement(extra);
    EXPECT_EQ(Realm_size(R), n);
    // Which were kept shows once their rows are gone
    withConnection([](Connection_T c) { Connection_execute(c, "DELETE FROM users;"); });
    for (const char *name : {"u1", "u2", "u4"}) {
        Principal_T P = Realm_getPrincipal(R, name);
        EXPECT_NE(P, nullptr) << name;
        if (P) Principal_decrement(P);
    }
    EXPECT_EQ(Realm_getPrincipal(R, "u3"), nullptr);
    Principal_decrement(u2);

    // Every cached principal held: the next one is still cached
    std::vector<Principal_T> held;
    Realm_invalidate(R, "u4"); // a free place again, filled by u3 read anew
    withConnection([&](Connection_T c) {
        Connection_execute(c, "INSERT INTO users(id, uname, password) VALUES(3, 'u3', 'x');"
                              "INSERT INTO users(id, uname, password) VALUES(4, 'late', 'x');");
    });
    Principal_T u3 = Realm_getPrincipal(R, "u3");
    ASSERT_NE(u3, nullptr);
    Principal_decrement(u3);
    EXPECT_EQ(Realm_size(R), n);
    for (int i = 1; i <= n + 1; i++) {
        if (i == 4) continue; // invalidated above
        Principal_T P = Realm_getPrincipal(R, ("u" + std::to_string(i)).c_str());
        ASSERT_NE(P, nullptr) << i;
        held.push_back(P);
    }
    EXPECT_EQ((int)held.size(), n);
    Principal_T late = Realm_getPrincipal(R, "late");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(Realm_size(R), n + 1);
    Principal_decrement(late);
    for (Principal_T P : held) Principal_decrement(P);
}

/* A principal invalidated or left by the realm while held stays valid until its last
 * holder lets go (the address sanitizer checks the use and the release) */
TEST_P(RealmTest, HeldPrincipalOutlivesInvalidation) {
    Realm_T R = realm();
    Principal_T P = Realm_getPrincipal(R, "ann");
    ASSERT_NE(P, nullptr);
    Principal_increment(P);
    Realm_invalidate(R, "ann");
    EXPECT_TRUE(Principal_isPurged(P));
    EXPECT_EQ(Principal_refcount(P), 2);
    Principal_decrement(P);
    EXPECT_STREQ(Principal_getName(P), "ann");
    EXPECT_TRUE(Principal_authenticate(P, "secret"));
    // The cache now loads a fresh principal
    Principal_T fresh = Realm_getPrincipal(R, "ann");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, P);
    EXPECT_FALSE(Principal_isPurged(fresh));
    Principal_decrement(P); // frees the purged one

    // Freeing the realm leaves held principals to their holders
    Realm_free();
    EXPECT_TRUE(Principal_isPurged(fresh));
    EXPECT_TRUE(Principal_hasRole(fresh, "admin"));
    Principal_decrement(fresh);
    Realm_free(); // no realm: nothing happens
}

TEST_P(RealmTest, DatabaseFailures) {
    Realm_T R = Realm_getInstance();
    // No database: debug report, no user
    int debug = Container_Debug;
    Container_Debug = 1;
    CaptureStdout();
    EXPECT_EQ(Realm_getPrincipal(R, "ann"), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Cannot load Principal - no Realm database defined\n");

    // A pool that cannot start fails as SQLException; the debug switch follows
    // Container_Debug
    ConnectionPool_Debug = 0;
    std::string bad = isSQLite() ? "sqlite://" + dir + "/no/such/dir/users.db"
                                 : "postgresql://brolix:x@127.0.0.1:1/postgres";
    CaptureStderr();
    std::string failure = CAUGHT(Realm_setDatabase(R, newPool(bad)));
    GetCapturedStderr();
    EXPECT_EQ(failure.rfind("SQLException: Failed to start connection pool -- ", 0), 0u) << failure;
    EXPECT_EQ(ConnectionPool_Debug, 1);
    ConnectionPool_Debug = 0;
    Container_Debug = debug;

    // No connection to be had
    Realm_setDatabase(R, newPool(url, 0, 0)); // replaces (and frees) the failed pool
    CaptureStderr();
    EXPECT_EQ(Realm_getPrincipal(R, "ann"), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "Realm: Cannot load Principal (ann) -- Realm Connection not available\n");

    // A failing query: reported, nothing cached, the connection back in the pool
    Realm_setDatabase(R, newPool(url, 1, 1));
    withConnection([](Connection_T c) { Connection_execute(c, "DROP TABLE userroles;"); });
    CaptureStderr();
    EXPECT_EQ(Realm_authenticate(R, "ann", "secret"), nullptr);
    std::string report = GetCapturedStderr();
    EXPECT_EQ(report.rfind("Realm: Cannot load Principal, SQLException -- ", 0), 0u) << report;
    EXPECT_EQ(report.back(), '\n');
    EXPECT_EQ(Realm_size(R), 0);
    EXPECT_EQ(ConnectionPool_active(Realm_getDatabase(R)), 0);
    // The same single connection serves the next load
    Principal_T dan = Realm_getPrincipal(R, "nobody");
    EXPECT_EQ(dan, nullptr);
    EXPECT_EQ(ConnectionPool_active(Realm_getDatabase(R)), 0);

    // The pool's own failures reach its callers as SQLException with the driver's text
    Connection_T c = ConnectionPool_getConnection(Realm_getDatabase(R));
    ASSERT_NE(c, nullptr);
    failure = CAUGHT(Connection_executeQuery(c, "SELECT uname FROM nowhere;"));
    Connection_close(c);
    EXPECT_EQ(failure.rfind("SQLException: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("nowhere"), std::string::npos) << failure;

    EXPECT_EQ(CAUGHT(Realm_setDatabase(R, nullptr)), "AssertException: database");
}

/* The shipped schema takes the statements of the password command and of the session
 * store as they run them */
TEST_P(RealmTest, SchemaServesPasswordCommandAndSessionStore) {
    std::string form = shaForm("fresh");
    withConnection([&](Connection_T c) {
        PreparedStatement_T s =
            Connection_prepareStatement(c, "SELECT * FROM users WHERE uname=?;");
        PreparedStatement_setString(s, 1, "dan");
        ASSERT_TRUE(ResultSet_next(PreparedStatement_executeQuery(s)));
        s = Connection_prepareStatement(c, "UPDATE users SET password=? WHERE uname=?;");
        PreparedStatement_setString(s, 1, form.c_str());
        PreparedStatement_setString(s, 2, "dan");
        PreparedStatement_execute(s);

        const char blob[] = "4:name;3:ann;";
        s = Connection_prepareStatement(c, "insert into session(context, ctime, atime, itime, "
                                           "authtype, principal, data, id) values(?, ?, ?, ?, "
                                           "?, ?, ?, ?);");
        PreparedStatement_setString(s, 1, "/app");
        PreparedStatement_setInt(s, 2, 1000);
        PreparedStatement_setInt(s, 3, 2000);
        PreparedStatement_setInt(s, 4, -1);
        PreparedStatement_setString(s, 5, "FORM");
        PreparedStatement_setString(s, 6, "ann");
        PreparedStatement_setBlob(s, 7, blob, (int)strlen(blob));
        PreparedStatement_setString(s, 8, "0123456789abcdef0123456789abcdef");
        PreparedStatement_execute(s);
        s = Connection_prepareStatement(c, "update session set context=?, ctime=?, atime=?, "
                                           "itime=?, authtype=?, principal=?, data=? where id=?;");
        PreparedStatement_setString(s, 1, "/app");
        PreparedStatement_setInt(s, 2, 1000);
        PreparedStatement_setInt(s, 3, 3000);
        PreparedStatement_setInt(s, 4, 900);
        PreparedStatement_setString(s, 5, nullptr);
        PreparedStatement_setString(s, 6, nullptr);
        PreparedStatement_setBlob(s, 7, nullptr, 0);
        PreparedStatement_setString(s, 8, "0123456789abcdef0123456789abcdef");
        PreparedStatement_execute(s);
        ResultSet_T r = Connection_executeQuery(
            c, "SELECT id FROM session WHERE context = '%s' AND (atime > %lld OR itime < 0);",
            "/app", 2500LL);
        ASSERT_TRUE(ResultSet_next(r));
        EXPECT_STREQ(ResultSet_getString(r, 1), "0123456789abcdef0123456789abcdef");
        r = Connection_executeQuery(c,
                                    "select ctime, atime, itime, authtype, principal, data from "
                                    "session where id = '%s';",
                                    "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(ResultSet_next(r));
        EXPECT_EQ(ResultSet_getIntByName(r, "atime"), 3000);
        EXPECT_EQ(ResultSet_getStringByName(r, "principal"), nullptr);
        int size = -1;
        EXPECT_EQ(ResultSet_getBlobByName(r, "data", &size), nullptr);
        EXPECT_EQ(size, 0);
        Connection_execute(c, "DELETE FROM session WHERE atime < %lld AND itime >= 0;", 4000LL);
        r = Connection_executeQuery(c, "select ctime from session where id='%s';",
                                    "0123456789abcdef0123456789abcdef");
        EXPECT_FALSE(ResultSet_next(r));
    });
    // The stored form written by the password command admits the user
    Principal_T P = Realm_authenticate(realm(), "dan", "fresh");
    ASSERT_NE(P, nullptr);
    Principal_decrement(P);
}

/* Worker threads authenticate, look up and invalidate the same users at once */
TEST_P(RealmTest, ConcurrentAuthentications) {
    Realm_T R = realm(4);
    const int threads = 6, rounds = 30;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            auto work = [&] {
                for (int n = 0; n < rounds; n++) {
                    struct {
                        const char *name, *password;
                        bool accepted;
                    } tries[] = {{"ann", "secret", true},
                                 {"cid", "pass", true},
                                 {"dan", "nope", false},
                                 {"nobody", "x", false}};
                    for (auto &c : tries) {
                        Principal_T P = Realm_authenticate(R, c.name, c.password);
                        if ((P != nullptr) != c.accepted) wrong++;
                        if (P && !Principal_hasRole(P, "user") && !Str_isEqual(c.name, "cid"))
                            wrong++;
                        if (P) Principal_decrement(P);
                    }
                    if (n % 10 == t % 10) {
                        Principal_T P = Realm_authenticate(R, "bob", "hunter2");
                        if (!P) wrong++;
                        else
                            Principal_decrement(P);
                    }
                    // Dropped while others verify against it: their reference keeps it
                    if (n % 5 == 0)
                        Realm_invalidate(R, t % 3 == 0 ? "bob" : t % 3 == 1 ? "ann" : "cid");
                }
            };
            std::string failure = CAUGHT(work());
            if (!failure.empty()) {
                ADD_FAILURE() << failure;
                wrong++;
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ConnectionPool_active(Realm_getDatabase(R)), 0);
}

/* Lock-out settings for the tests: a name locks after 3 failures for 300 ms, addresses
 * are not held off */
static LoginGuard_Settings lockOut(int attempts = 3, int64_t lockTime = 300,
                                   int addressAttempts = 0, int64_t addressWindow = 60000) {
    LoginGuard_Settings set;
    set.attempts = attempts;
    set.window = 60000;
    set.lockTime = lockTime;
    set.addressAttempts = addressAttempts;
    set.addressWindow = addressWindow;
    return set;
}

/* Logs in name with password from address; the principal's reference is given back. True
 * when the login was accepted; *retryAfter, when given, gets the address's wait */
static bool logsIn(Realm_T R, const char *name, const char *password,
                   const char *address = "10.0.0.1", int *retryAfter = nullptr) {
    Realm_Login login = Realm_login(R, name, password, address);
    if (retryAfter) *retryAfter = login.retryAfter;
    if (!login.principal) return false;
    EXPECT_STREQ(Principal_getName(login.principal), name);
    Principal_decrement(login.principal);
    return true;
}

/* After N failures within the window a name is refused whatever the password, exactly as
 * a wrong password is, until its lock time has passed; one failure fewer leaves the good
 * password working and forgets the failures. Unknown names are counted the same way */
TEST_P(RealmTest, RepeatedFailuresLockTheName) {
    struct Case {
        const char *what, *name, *password;
        int failures;   // wrong passwords first
        int duringLock; // more wrong passwords 200 ms later
        int64_t waitMs; // then a pause
        bool accepted;  // and the login with password
    } cases[] = {
        {"one failure fewer than the limit", "ann", "secret", 2, 0, 0, true},
        {"failures of the limit", "ann", "secret", 3, 0, 0, false},
        {"failures of the limit, Argon2id form", "bob", "hunter2", 3, 0, 0, false},
        {"the lock time passed", "ann", "secret", 3, 0, 400, true},
        {"failures while locked do not prolong the lock", "ann", "secret", 3, 2, 150, true},
        {"another user is not locked", "dan", "pass", 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        Realm_free(); // a fresh guard for each case
        Realm_T R = realm();
        LoginGuard_Settings set = lockOut();
        Realm_setLockOut(R, &set);
        for (int i = 0; i < c.failures + c.duringLock; i++) {
            if (i == c.failures) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Realm_Login wrong = Realm_login(R, "ann", "wrong", "10.0.0.1");
            EXPECT_EQ(wrong.principal, nullptr);
            EXPECT_EQ(wrong.retryAfter, 0); // the address is never held off here
            if (c.name != std::string("ann")) Realm_login(R, c.name, "wrong", "10.0.0.1");
        }
        std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find("Logins of 'ann' locked for 1 s after 3 failed logins\n") !=
                      std::string::npos,
                  c.failures >= 3)
            << log;
        if (c.waitMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        Realm_Login good = Realm_login(R, c.name, c.password, "10.0.0.1");
        EXPECT_EQ(good.principal != nullptr, c.accepted);
        EXPECT_EQ(good.retryAfter, 0);
        if (good.principal) Principal_decrement(good.principal);
    }
    // A good login forgets the failures: two more do not lock
    CaptureStderr();
    Realm_free();
    Realm_T R = realm();
    LoginGuard_Settings set = lockOut();
    Realm_setLockOut(R, &set);
    for (const char *password : {"wrong", "wrong", "secret", "wrong", "wrong", "secret"})
        EXPECT_EQ(logsIn(R, "ann", password), Str_isEqual(password, "secret")) << password;
    // Names nobody has lock too, so a lock tells nothing of who exists
    for (int i = 0; i < 3; i++) EXPECT_FALSE(logsIn(R, "nobody", "x"));
    EXPECT_FALSE(logsIn(R, "nobody", "x"));
    // Realm_free writes the summary of the attempts not logged one by one
    Realm_free();
    std::string log = GetCapturedStderr();
    for (const char *line : {"Logins of 'nobody' locked for 1 s after 3 failed logins\n",
                             "3 more failed logins for 'nobody' from 10.0.0.1 in the last minute\n"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
}

/* An address past its failures is answered with a wait and no check, whatever the name
 * and password, and each failure after a wait doubles it; other addresses log in */
TEST_P(RealmTest, AddressPastItsFailuresWaits) {
    Realm_T R = realm();
    LoginGuard_Settings set = lockOut(0, 300, 3, 2000); // names never lock here
    Realm_setLockOut(R, &set);
    CaptureStderr();
    const char *names[] = {"ann", "bob", "x"};
    int retryAfter = -1;
    for (const char *name : names) {
        EXPECT_FALSE(logsIn(R, name, "wrong", "10.0.0.9", &retryAfter));
        EXPECT_EQ(retryAfter, 0) << name;
    }
    // Held off for 1 s: even the right password is not looked at
    EXPECT_FALSE(logsIn(R, "ann", "secret", "10.0.0.9", &retryAfter));
    EXPECT_EQ(retryAfter, 1);
    EXPECT_TRUE(logsIn(R, "ann", "secret", "10.0.0.10", &retryAfter));
    EXPECT_EQ(retryAfter, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // One attempt after the wait; its failure holds the address off for twice as long
    EXPECT_FALSE(logsIn(R, "ann", "wrong", "10.0.0.9", &retryAfter));
    EXPECT_EQ(retryAfter, 0);
    EXPECT_FALSE(logsIn(R, "ann", "secret", "10.0.0.9", &retryAfter));
    EXPECT_EQ(retryAfter, 2);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Logins from 10.0.0.9 held off after 3 failed logins\n"), std::string::npos)
        << log;
}

/* The first failure of a name from an address in a minute is reported, the rest are
 * summed up in one line; names are logged without control characters. The tables keep
 * at most failureCacheSize entries, the eldest giving way */
TEST_P(RealmTest, FailuresAreSummedUpAndTheirMemoryIsBounded) {
    Realm_T R = realm();
    LoginGuard_Settings set = lockOut(0);
    Realm_setLockOut(R, &set);
    CaptureStderr();
    std::vector<bool> reported;
    for (int i = 0; i < 5; i++) {
        Realm_Login login = Realm_login(R, "ann", "wrong", "127.0.0.1");
        reported.push_back(login.report);
    }
    EXPECT_EQ(reported, std::vector<bool>({true, false, false, false, false}));
    EXPECT_TRUE(Realm_login(R, "ann", "wrong", "127.0.0.2").report); // another address
    EXPECT_TRUE(Realm_login(R, "a\nb\x7f", "wrong", "127.0.0.1").report);
    EXPECT_FALSE(Realm_login(R, "a\nb\x7f", "wrong", "127.0.0.1").report);
    EXPECT_EQ(GetCapturedStderr(), ""); // nothing until the minute is over
    CaptureStderr();
    Realm_free();
    std::string log = GetCapturedStderr();
    for (const char *line : {"4 more failed logins for 'ann' from 127.0.0.1 in the last minute\n",
                             "1 more failed login for 'a?b?' from 127.0.0.1 in the last minute\n"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << log; // nothing left to sum up

    // Two entries per table: ann's failure gives way to two other names and is forgotten
    R = realm();
    set = lockOut(2);
    set.records = 2;
    Realm_setLockOut(R, &set);
    CaptureStderr();
    EXPECT_FALSE(logsIn(R, "ann", "wrong"));
    EXPECT_FALSE(logsIn(R, "x", "wrong"));
    EXPECT_FALSE(logsIn(R, "y", "wrong"));
    EXPECT_FALSE(logsIn(R, "ann", "wrong"));
    EXPECT_TRUE(logsIn(R, "ann", "secret"));
    // Remembered, the same two failures lock it
    EXPECT_FALSE(logsIn(R, "ann", "wrong"));
    EXPECT_FALSE(logsIn(R, "ann", "wrong"));
    EXPECT_FALSE(logsIn(R, "ann", "secret"));
    Realm_free();
    GetCapturedStderr();
}

INSTANTIATE_DATABASE_TEST(RealmTest);

/* The permission checks, each over a list of security constraints. A test constraint
 * admits one address (none: every address), one role and asks for a transport guarantee
 * (none: the default "NONE") */
struct TestConstraint {
    const char *address;
    const char *role;
    const char *guarantee;
};

class RealmPermissionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        R = Realm_getInstance();
        user = Principal_new("ann", "x");
        Principal_addRole(user, "user");
        list = List_new();
        arena = Arena_new();
    }
    void TearDown() override {
        Arena_dispose(&arena);
        List_free(&list);
        Principal_free(&user);
        Realm_free();
    }

    /* The list of constraints made from tests (a list keeps its newest first) */
    List_T constraints(const std::vector<TestConstraint> &tests) {
        List_clear(list);
        for (const TestConstraint &t : tests) {
            SecurityConstraint_T c = SecurityConstraint_new(arena);
            if (t.address) SecurityConstraint_addIpAddress(c, t.address);
            if (t.role) SecurityConstraint_addAuthRole(c, t.role);
            if (t.guarantee) SecurityConstraint_setUserConstraint(c, t.guarantee);
            List_push(list, c);
        }
        return list;
    }

    Realm_T R = nullptr;
    Principal_T user = nullptr;
    List_T list = nullptr;
    Arena_T arena = nullptr;
};

const char *const Refusal = "You do not have permission to access the requested resource.";

TEST_F(RealmPermissionTest, ClientAddressAndRoles) {
    struct Case {
        std::vector<TestConstraint> constraints;
        const char *address;
        bool withUser;
        bool addressAdmitted, rolesAdmitted;
    } cases[] = {
        {{{"10.0.0.1", "user", "NONE"}}, "10.0.0.1", true, true, true},
        {{{"10.0.0.1", "admin", "NONE"}}, "10.0.0.2", true, false, false},
        {{{"10.0.0.1", "admin", "NONE"}, {"10.0.0.2", "user", "NONE"}}, "10.0.0.2", true, true,
         true},
        {{{"10.0.0.1", "user", "NONE"}}, nullptr, false, false, false},
        {{}, "10.0.0.1", true, false, false},
        // Real constraints: no address admits every client, "*" every authenticated user
        {{{nullptr, "*", "NONE"}}, "10.9.9.9", true, true, true},
        {{{nullptr, "*", "NONE"}}, "10.9.9.9", false, true, false},
        {{{"192.168.*", "admin", "NONE"}, {"10.0.0.1", "user", "NONE"}}, "::ffff:192.168.3.4",
         true, true, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(no address)");
        Realm_Request request;
        request.remoteAddress = c.address;
        request.principal = c.withUser ? user : nullptr;
        List_T L = constraints(c.constraints);

        Realm_Response response;
        EXPECT_EQ(Realm_hasIpAddressPermission(R, &request, &response, L), c.addressAdmitted);
        EXPECT_EQ(response.status, c.addressAdmitted ? 0 : 403);
        EXPECT_EQ(response.message, c.addressAdmitted ? "" : Refusal);

        response = Realm_Response();
        EXPECT_EQ(Realm_hasResourcePermission(R, &request, &response, L), c.rolesAdmitted);
        EXPECT_EQ(response.status, c.rolesAdmitted ? 0 : 403);
        EXPECT_EQ(response.message, c.rolesAdmitted ? "" : Refusal);
    }
}

TEST_F(RealmPermissionTest, TransportSecurity) {
    struct Case {
        std::vector<const char *> guarantees;
        bool secure;
        int redirectPort;
        const char *serverName, *query, *sessionId;
        bool fromURL;
        int status; // 0: permitted
        const char *answer;
    } cases[] = {
        {{"NONE"}, false, 8443, "example.org", nullptr, nullptr, false, 0, ""},
        {{"none"}, false, 8443, "example.org", nullptr, nullptr, false, 0, ""},
        {{nullptr}, false, 0, "example.org", nullptr, nullptr, false, 0, ""},
        {{"CONFIDENTIAL", "NONE"}, false, 0, "example.org", nullptr, nullptr, false, 0, ""},
        {{"CONFIDENTIAL"}, true, 0, "example.org", nullptr, nullptr, false, 0, ""},
        {{"INTEGRAL"}, true, 0, "example.org", nullptr, nullptr, false, 0, ""},
        {{"CONFIDENTIAL"}, false, 0, "example.org", nullptr, nullptr, false, 403, "/app/a b"},
        {{"INTEGRAL", "CONFIDENTIAL"}, false, -1, "example.org", nullptr, nullptr, false, 403,
         "/app/a b"},
        {{"CONFIDENTIAL"}, false, 8443, "example.org", "x=1&y=2", nullptr, false, 302,
         "https://example.org:8443/app/a b?x=1&y=2"},
        {{"CONFIDENTIAL"}, false, 8443, "example.org", "", "abc123", false, 302,
         "https://example.org:8443/app/a b"},
        {{"CONFIDENTIAL"}, false, 443, "example.org", "q", "abc123", true, 302,
         "https://example.org:443/app/a b;xsessionid=abc123?q"},
        // No server name to redirect to: refused like a connector without redirect port
        {{"CONFIDENTIAL"}, false, 8443, nullptr, nullptr, nullptr, false, 403, "/app/a b"},
    };
    int i = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(i++);
        std::vector<TestConstraint> tests;
        for (const char *g : c.guarantees) tests.push_back({nullptr, nullptr, g});
        Realm_Request request;
        request.secure = c.secure;
        request.redirectPort = c.redirectPort;
        request.serverName = c.serverName;
        request.requestURI = "/app/a b";
        request.queryString = c.query;
        request.sessionId = c.sessionId;
        request.sessionIdFromURL = c.fromURL;
        Realm_Response response;
        EXPECT_EQ(Realm_hasUserDataPermission(R, &request, &response, constraints(tests)),
                  c.status == 0);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(c.status == 302 ? response.location : response.message, c.answer);
    }
    // The session part of the redirect is at most 255 characters
    std::vector<TestConstraint> tests{{nullptr, nullptr, "CONFIDENTIAL"}};
    std::string id(400, 'a');
    Realm_Request request;
    request.redirectPort = 8443;
    request.serverName = "h";
    request.requestURI = "/";
    request.sessionId = id.c_str();
    request.sessionIdFromURL = true;
    Realm_Response response;
    EXPECT_FALSE(Realm_hasUserDataPermission(R, &request, &response, constraints(tests)));
    EXPECT_EQ(response.location,
              "https://h:8443/;xsessionid=" + std::string(255 - strlen(";xsessionid="), 'a'));
}

TEST_F(RealmPermissionTest, CertificateUsersAreNotSupported) {
    EXPECT_EQ(Realm_authenticateX509(R, "certificate"), nullptr);
}

/* Principals on their own */
TEST(PrincipalTest, RolesPasswordsAndReferences) {
    EXPECT_EQ(CAUGHT(Principal_new(nullptr, "x")), "AssertException: name");
    EXPECT_EQ(CAUGHT(Principal_new("x", nullptr)), "AssertException: credentials");

    char name[] = "eve";
    std::string stored = md5Form("pw", true);
    Principal_T P = Principal_new(name, stored.c_str());
    name[0] = 'X'; // the principal keeps its own copy
    EXPECT_STREQ(Principal_getName(P), "eve");
    Principal_addRole(P, "a");
    Principal_addRole(P, "a");
    EXPECT_TRUE(Principal_hasRole(P, "a"));
    EXPECT_FALSE(Principal_hasRole(P, nullptr));
    EXPECT_TRUE(Principal_authenticate(P, "pw"));
    EXPECT_FALSE(Principal_authenticate(P, ""));
    EXPECT_FALSE(Principal_authenticate(P, nullptr));
    Principal_setPassword(P, shaForm("new").c_str());
    EXPECT_FALSE(Principal_authenticate(P, "pw"));
    EXPECT_TRUE(Principal_authenticate(P, "new"));
    Principal_setPassword(P, "");
    EXPECT_FALSE(Principal_authenticate(P, "new")); // an empty stored password admits no one
    Principal_setPassword(P, "#nosalt");
    EXPECT_FALSE(Principal_authenticate(P, "new"));

    // Not purged: the last decrement does not free it
    Principal_increment(P);
    Principal_decrement(P);
    EXPECT_EQ(Principal_refcount(P), 0);
    EXPECT_FALSE(Principal_isPurged(P));
    Principal_purge(P);
    EXPECT_TRUE(Principal_isPurged(P));
    Principal_free(&P);
    EXPECT_EQ(P, nullptr);

    // Purged and held twice: freed by the second decrement (the sanitizer sees a leak
    // or a double free otherwise)
    P = Principal_new("eve", "x");
    Principal_increment(P);
    Principal_increment(P);
    Principal_purge(P);
    Principal_decrement(P);
    EXPECT_EQ(Principal_refcount(P), 1);
    Principal_decrement(P);
}

} // namespace
