/*
 * Exercises the connection pool on each driver. It covers which protocols it accepts, how start
 * opens the initial connections, and how handing out and returning connections is bounded by the
 * maximum. It also covers how the reaper shrinks idle connections to the initial count, how a
 * failed start reaches the abort handler, and how the pool holds up under many threads. Two
 * PostgreSQL-only tests check that a connection ended by the server is replaced and that URL
 * parameters become connection options. Background effects are awaited by polling with eventually,
 * not by fixed sleeps.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseFixture.h"

/* Pooling: sizes, exhaustion, reuse, reaping, failures to connect, and many threads */

namespace {

// Holds the text of the last abort handler call, so a test can compare it with the exception
// thrown afterwards; tests clear it before checking.
std::string handled;

// Records the error, then throws it as an SQLException, so a failure inside the pool reaches the
// caller's CAUGHT.
void throwingHandler(const char *error) {
    handled = error;
    THROW(SQLException, "%s", error);
}

/* Waits (at most a generous minute, so a slow machine does not fail) until done() */
template <class F> bool eventually(F done) {
    // Polls every 50 ms and returns false only when the deadline passes with done() still false,
    // so an asserting test fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(ConnectionPoolTest, SupportedProtocols) {
    struct {
        const char *protocol;
        bool supported;
    } cases[] = {{"sqlite", true}, {"SQLite", true}, {"postgresql", true}, {"mysql", false},
                 {"http", false},  {"", false},      {nullptr, false}};
    // Matching ignores case ("SQLite" is accepted), and both an empty protocol and a null one are
    // rejected.
    for (auto &k : cases)
        EXPECT_EQ(Connection_isSupported(k.protocol), k.supported)
            << (k.protocol ? k.protocol : "null");
    URL_T url = URL_new("mysql://localhost/db");
    // An unsupported protocol is refused when the pool is created, before any start.
    EXPECT_EQ(CAUGHT(ConnectionPool_new(url)),
              "SQLException: Database protocol 'mysql' not supported");
    URL_free(&url);
}

using ConnectionPoolDriverTest = DatabaseTest;

TEST_P(ConnectionPoolDriverTest, StartOpensTheInitialConnectionsAndKeepsTheURL) {
    URL_T u = URL_new(url.c_str());
    ConnectionPool_T p = ConnectionPool_new(u);
    ConnectionPool_setInitialConnections(p, 3);
    ConnectionPool_setMaxConnections(p, 5);
    // Nothing opens until start, and start opens exactly the three initial connections, none of
    // them handed out yet.
    EXPECT_EQ(ConnectionPool_size(p), 0);
    ConnectionPool_start(p);
    EXPECT_EQ(ConnectionPool_size(p), 3);
    EXPECT_EQ(ConnectionPool_active(p), 0);
    ConnectionPool_start(p); // a second start opens nothing more
    EXPECT_EQ(ConnectionPool_size(p), 3);
    // Pointer equality shows the pool keeps the very URL object it was given.
    EXPECT_EQ(ConnectionPool_getURL(p), u);
    ConnectionPool_free(&p);
    EXPECT_STREQ(URL_getProtocol(u), GetParam()); // the URL outlives the pool
    URL_free(&u);
}

TEST_P(ConnectionPoolDriverTest, ExhaustedPoolGivesNullAndReturnedConnectionsAreReused) {
    ConnectionPool_T p = pool(1, 2);
    Connection_T a = ConnectionPool_getConnection(p);
    // The initial count here is smaller than the maximum of two, so the second request makes the
    // pool grow; the third, at the maximum, gets null.
    Connection_T b = ConnectionPool_getConnection(p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(ConnectionPool_getConnection(p), nullptr);
    EXPECT_EQ(ConnectionPool_active(p), 2);
    // A temporary table lives in its connection only: it shows which one comes back
    Connection_execute(b, "CREATE TEMPORARY TABLE mark(x INTEGER);");
    PreparedStatement_T s = Connection_prepareStatement(b, "INSERT INTO mark VALUES(?);");
    PreparedStatement_setInt(s, 1, 42);
    PreparedStatement_execute(s);
    // Closing hands b back to the pool instead of ending it: the temporary table and its row are
    // still there when the same handle returns.
    Connection_close(b);
    Connection_close(b); // a second close changes nothing
    EXPECT_EQ(ConnectionPool_active(p), 1);
    Connection_T again = ConnectionPool_getConnection(p);
    ASSERT_EQ(again, b);
    ResultSet_T r = Connection_executeQuery(again, "SELECT x FROM mark;");
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 42);
    // a is still out and again is b, so both slots are taken and the size stays at the maximum of
    // two.
    EXPECT_EQ(ConnectionPool_getConnection(p), nullptr);
    EXPECT_EQ(ConnectionPool_size(p), 2);
    Connection_close(again);
    Connection_close(a);
    EXPECT_EQ(ConnectionPool_active(p), 0);
}

TEST_P(ConnectionPoolDriverTest, NoConnectionsAtAllWithMaximumZero) {
    ConnectionPool_T p = pool(0, 0);
    EXPECT_EQ(ConnectionPool_getConnection(p), nullptr);
    EXPECT_EQ(ConnectionPool_size(p), 0);
}

TEST_P(ConnectionPoolDriverTest, ReaperClosesIdleConnectionsDownToTheInitialNumber) {
    URL_T u = URL_new(url.c_str());
    ConnectionPool_T p = ConnectionPool_new(u);
    ConnectionPool_setInitialConnections(p, 1);
    ConnectionPool_setMaxConnections(p, 4);
    // With the reaper on, idle connections close in the background, which is why the size checks
    // below poll with eventually.
    ConnectionPool_setReaper(p, 1);
    ConnectionPool_start(p);
    Connection_T c[4];
    for (auto &k : c) ASSERT_NE(k = ConnectionPool_getConnection(p), nullptr);
    EXPECT_EQ(ConnectionPool_size(p), 4);
    Connection_close(c[0]); // idle but still counted while the others are out
    // Only the idle connection can be reaped, so the size drops from 4 to 3 even though the
    // initial count is one.
    EXPECT_TRUE(eventually([&] { return ConnectionPool_size(p) == 3; }));
    for (int i = 1; i < 4; i++) Connection_close(c[i]);
    // Once all are returned, reaping stops at the initial count of one, not at zero.
    EXPECT_TRUE(eventually([&] { return ConnectionPool_size(p) == 1; }));
    Connection_T k = ConnectionPool_getConnection(p); // what is left works
    ASSERT_NE(k, nullptr);
    ResultSet_T r = Connection_executeQuery(k, "SELECT 1;");
    EXPECT_TRUE(ResultSet_next(r));
    Connection_close(k);
    ConnectionPool_free(&p);
    // ConnectionPool_free sets the caller's handle to null through the pointer it takes.
    EXPECT_EQ(p, nullptr);
    URL_free(&u);
}

TEST_P(ConnectionPoolDriverTest, UnreachableDatabaseFailsTheStartThroughTheHandler) {
    // SQLite fails because the directory does not exist. For the server, the first %40 escape in
    // the URL becomes %41, which changes the credentials, so the server refuses them as the
    // expected message shows.
    std::string bad = isSQLite() ? "sqlite:///nonexistent-dir/sub/test.db"
                                 : std::string(url).replace(url.find("%40"), 3, "%41");
    const char *part =
        isSQLite() ? "unable to open database file" : "password authentication failed";
    URL_T u = URL_new(bad.c_str());
    ConnectionPool_T p = ConnectionPool_new(u);
    ConnectionPool_setAbortHandler(p, throwingHandler);
    handled.clear();
    std::string caught = CAUGHT(ConnectionPool_start(p));
    // The start failure is one prefixed text carrying the driver's message, and it equals what the
    // handler saw, so the exception comes from the handler's THROW.
    EXPECT_EQ(caught.rfind("SQLException: Failed to start connection pool -- ", 0), 0u) << caught;
    EXPECT_NE(caught.find(part), std::string::npos) << caught;
    EXPECT_EQ(caught, "SQLException: " + handled);
    // After a failed start the pool hands out nothing and holds no connections.
    EXPECT_EQ(ConnectionPool_getConnection(p), nullptr);
    EXPECT_EQ(ConnectionPool_size(p), 0);
    ConnectionPool_free(&p);
    URL_free(&u);
}

INSTANTIATE_DATABASE_TEST(ConnectionPoolDriverTest);

/* What only a server connection has: it can be cut, and it takes options */
using ConnectionPoolPostgresqlTest = DatabaseTest;

TEST_P(ConnectionPoolPostgresqlTest, ConnectionThatStoppedWorkingIsReplaced) {
    ConnectionPool_T p = pool(1, 1);
    Connection_T c = ConnectionPool_getConnection(p);
    ASSERT_NE(c, nullptr);
    ResultSet_T r = Connection_executeQuery(c, "SELECT pg_backend_pid();");
    ASSERT_TRUE(ResultSet_next(r));
    // The backend process id identifies the server session behind this pooled connection.
    long long pid = ResultSet_getInt(r, 1);
    Connection_close(c);
    withConnection([pid](Connection_T other) {
        // Ends that session from a second connection while the pooled one sits idle, leaving it
        // broken inside the pool.
        ResultSet_T r = Connection_executeQuery(other, "SELECT pg_terminate_backend(%lld);", pid);
        ASSERT_TRUE(ResultSet_next(r));
        EXPECT_STREQ(ResultSet_getString(r, 1), "t");
    });
    // The server closes the connection soon after; the pool notices before handing it out
    Connection_T fresh = nullptr;
    // Retries until a connection answers with a different backend id; a failure or the old id
    // means the pool has not yet noticed, and closing lets the next round try again.
    ASSERT_TRUE(eventually([&] {
        fresh = ConnectionPool_getConnection(p);
        if (!fresh) return false;
        std::string failure;
        long long now = 0;
        failure = CAUGHT({
            ResultSet_T r = Connection_executeQuery(fresh, "SELECT pg_backend_pid();");
            ResultSet_next(r);
            now = ResultSet_getInt(r, 1);
        });
        Connection_close(fresh); // a broken connection is dropped here
        return failure.empty() && now != pid;
    }));
    // The broken connection was replaced, not added to, so the maximum of one still holds.
    EXPECT_EQ(ConnectionPool_size(p), 1);
}

TEST_P(ConnectionPoolPostgresqlTest, URLParametersBecomeConnectionOptions) {
    // host names the socket directory and replaces the URL's host
    url +=
        "?host=" + PostgresServer::instance().socketDirectory() + "&application_name=brolix-test";
    Connection_T c = ConnectionPool_getConnection(pool(0, 1));
    ASSERT_NE(c, nullptr);
    // inet_server_addr() is NULL on a Unix-socket connection, so "t" shows that the host option
    // took effect.
    ResultSet_T r = Connection_executeQuery(
        c,
        "SELECT inet_server_addr() IS NULL AS unix, current_setting('application_name') AS name;");
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_STREQ(ResultSet_getStringByName(r, "unix"), "t");
    EXPECT_STREQ(ResultSet_getStringByName(r, "name"), "brolix-test");
    Connection_close(c);
}

INSTANTIATE_TEST_SUITE_P(Driver, ConnectionPoolPostgresqlTest, ::testing::Values("postgresql"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Names each instance after its driver parameter.
                             return std::string(info.param);
                         });

/* Threads share a small pool: each takes a connection (or tries again when none is
 * free), writes and reads, and returns it */
using ConnectionPoolThreadsTest = DatabaseTest;

TEST_P(ConnectionPoolThreadsTest, ManyThreadsShareASmallPool) {
    URL_T u = URL_new(url.c_str());
    ConnectionPool_T p = ConnectionPool_new(u);
    ConnectionPool_setInitialConnections(p, 2);
    ConnectionPool_setMaxConnections(p, 4);
    ConnectionPool_setReaper(p, 1);
    ConnectionPool_setAbortHandler(p, throwingHandler);
    ConnectionPool_start(p);
    // The table is created once, before the threads start, on a connection that is returned right
    // after.
    Connection_T setup = ConnectionPool_getConnection(p);
    ASSERT_NE(setup, nullptr);
    Connection_execute(setup, "CREATE TABLE hit(thread INTEGER, n INTEGER);");
    Connection_close(setup);

    // Eight threads share at most four connections, so getConnection sometimes returns null and
    // the loop yields and tries again.
    const int threads = 8, rounds = 40;
    std::atomic<int> failures{0}, misses{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int n = 0; n < rounds; n++) {
                Connection_T c;
                while (!(c = ConnectionPool_getConnection(p))) {
                    misses++;
                    std::this_thread::yield();
                }
                std::string failure = CAUGHT({
                    PreparedStatement_T s =
                        Connection_prepareStatement(c, "INSERT INTO hit(thread, n) VALUES(?, ?);");
                    PreparedStatement_setInt(s, 1, t);
                    PreparedStatement_setInt(s, 2, n);
                    PreparedStatement_execute(s);
                    ResultSet_T r = Connection_executeQuery(
                        c, "SELECT count(*) FROM hit WHERE thread = %d;", t);
                    if (!ResultSet_next(r) || ResultSet_getInt(r, 1) != n + 1) failures++;
                });
                if (!failure.empty()) {
                    ADD_FAILURE() << failure;
                    failures++;
                }
                // Closed even after a failure, so the other threads are not starved of
                // connections.
                Connection_close(c);
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(failures, 0);
    // The pool never grew past its maximum, and every connection came back.
    EXPECT_LE(ConnectionPool_size(p), 4);
    EXPECT_EQ(ConnectionPool_active(p), 0);
    Connection_T c = ConnectionPool_getConnection(p);
    ResultSet_T r = Connection_executeQuery(c, "SELECT count(*) FROM hit;");
    ASSERT_TRUE(ResultSet_next(r));
    // 8 threads times 40 rounds gives 320 rows, so no insert was lost.
    EXPECT_EQ(ResultSet_getInt(r, 1), threads * rounds);
    Connection_close(c);
    ConnectionPool_free(&p);
    URL_free(&u);
}

INSTANTIATE_DATABASE_TEST(ConnectionPoolThreadsTest);

} // namespace
