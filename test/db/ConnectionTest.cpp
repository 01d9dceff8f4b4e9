/*
 * Tests one pooled connection on each driver: prepared statements and their bindings, reads by
 * index and by name, and how long returned text stays valid. It also covers parameter parsing,
 * formatted and multi-statement SQL, how errors travel through the abort handler, the debug
 * switch, closing with an open transaction, and the queries the user, password and session code
 * runs. Each test gets a connection from a pool whose abort handler throws, plus a freshly created
 * item table. TearDown returns the connection unless the test has already cleared it. The handled
 * string records what the handler saw, so tests can compare it with the caught exception.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DatabaseFixture.h"

/* Statements, result sets and failures on each driver */

namespace {

std::string handled; // the last error text the abort handler got

// Records the error and throws it, so a failure reaches the test's CAUGHT as "SQLException: "
// followed by handled.
void throwingHandler(const char *error) {
    handled = error;
    THROW(SQLException, "%s", error);
}

// Records the error but returns, so a test can check that the failure is still thrown without a
// throwing handler.
void returningHandler(const char *error) {
    handled = error;
}

class ConnectionTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        handled.clear();
        // The throwing handler is installed before any statement runs, so every failure in the
        // tests below surfaces as an exception.
        c = ConnectionPool_getConnection(pool(1, 20, throwingHandler));
        ASSERT_NE(c, nullptr);
        // BYTEA is the PostgreSQL binary type, and SQLite accepts the name as well.
        Connection_execute(c, "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, n BIGINT, "
                              "data BYTEA);");
    }
    void TearDown() override {
        // c is null when a test has already returned the connection itself, as the close test
        // does.
        if (c) Connection_close(c);
        DatabaseTest::TearDown();
    }
    // Binds all four columns by position and runs the insert; n goes through
    // PreparedStatement_setInt, which must carry values past 32 bits, such as 1 << 40.
    void insert(int id, const char *name, long long n, const void *data, int size) {
        PreparedStatement_T s = Connection_prepareStatement(
            c, "INSERT INTO item(id, name, n, data) VALUES(?, ?, ?, ?);");
        PreparedStatement_setInt(s, 1, id);
        PreparedStatement_setString(s, 2, name);
        PreparedStatement_setInt(s, 3, n);
        PreparedStatement_setBlob(s, 4, data, size);
        PreparedStatement_execute(s);
    }
    Connection_T c = nullptr;
};

TEST_P(ConnectionTest, EverySetterStoresWhatEveryGetterReads) {
    // Zero bytes, 0xFF and a backslash followed by x make any transfer that treats the blob as
    // text or escapes it show a mismatch.
    const unsigned char bytes[] = {0, 1, 0xFF, '\\', 'x', 0, 'z'};
    insert(1, "alpha", 1LL << 40, bytes, sizeof bytes);
    insert(2, "", -7, "", 0);          // an empty blob is stored as NULL
    insert(3, nullptr, 0, nullptr, 0); // a null text too
    ResultSet_T r = Connection_executeQuery(c, "SELECT id, name, n, data FROM item ORDER BY id;");

    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 1);
    EXPECT_STREQ(ResultSet_getString(r, 2), "alpha");
    EXPECT_EQ(ResultSet_getInt(r, 3), 1LL << 40);
    EXPECT_EQ(ResultSet_getIntByName(r, "N"), 1LL << 40); // names ignore case
    EXPECT_STREQ(ResultSet_getStringByName(r, "name"), "alpha");
    // An integer column also reads as decimal text, and 1 << 40 is 1099511627776.
    EXPECT_STREQ(ResultSet_getString(r, 3), "1099511627776");
    int size = -1;
    const void *blob = ResultSet_getBlobByName(r, "data", &size);
    ASSERT_EQ(size, (int)sizeof bytes);
    EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);
    blob = ResultSet_getBlob(r, 4, &size); // the same column again in the same row
    ASSERT_EQ(size, (int)sizeof bytes);
    EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);

    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_STREQ(ResultSet_getString(r, 2), "");
    EXPECT_EQ(ResultSet_getInt(r, 3), -7);
    size = -1;
    // An empty blob reads back as null with size 0; size starts at -1 to prove the call wrote it.
    EXPECT_EQ(ResultSet_getBlobByName(r, "data", &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ResultSet_getString(r, 4), nullptr);

    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getString(r, 2), nullptr);
    EXPECT_EQ(ResultSet_getIntByName(r, "data"), 0); // NULL reads as 0

    EXPECT_FALSE(ResultSet_next(r));
    EXPECT_FALSE(ResultSet_next(r)); // stays at the end, the query is not run again
    EXPECT_EQ(handled, "");
}

TEST_P(ConnectionTest, TextStaysValidUntilTheNextRow) {
    for (int i = 1; i <= 50; i++) {
        // For i = 1 the name is "name-1" followed by 200 'b's, since 'a' + 1 % 26 is 'b'; the same
        // text is also stored as the blob.
        std::string name = "name-" + std::to_string(i) + std::string(200, 'a' + i % 26);
        insert(i, name.c_str(), i, name.data(), (int)name.size());
    }
    PreparedStatement_T s =
        Connection_prepareStatement(c, "SELECT name, n, data FROM item WHERE n >= ? ORDER BY n;");
    PreparedStatement_setInt(s, 1, 1);
    ResultSet_T r = PreparedStatement_executeQuery(s);
    int rows = 0;
    while (ResultSet_next(r)) {
        rows++;
        // The name is read first and checked last, after the integer and blob reads of the same
        // row, to show those reads leave it intact.
        const char *name = ResultSet_getString(r, 1);
        std::string expected = "name-" + std::to_string(rows) + std::string(200, 'a' + rows % 26);
        // other reads of the same row leave the text in place
        EXPECT_EQ(ResultSet_getInt(r, 2), rows);
        int size = 0;
        const void *data = ResultSet_getBlob(r, 3, &size);
        EXPECT_EQ(std::string((const char *)data, size), expected);
        EXPECT_EQ(std::string(name), expected);
    }
    EXPECT_EQ(rows, 50);
}

TEST_P(ConnectionTest, StatementsRunAgainWithTheirBindings) {
    PreparedStatement_T add =
        Connection_prepareStatement(c, "INSERT INTO item(id, name) VALUES(?, ?);");
    PreparedStatement_setString(add, 2, "same");
    for (int id = 1; id <= 3; id++) {
        PreparedStatement_setInt(add, 1, id); // the name stays bound
        PreparedStatement_execute(add);
    }
    PreparedStatement_T count =
        Connection_prepareStatement(c, "SELECT count(*) FROM item WHERE name = ?;");
    PreparedStatement_setString(count, 1, "same");
    ResultSet_T r = PreparedStatement_executeQuery(count);
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 3);
    PreparedStatement_setString(count, 1, "other");
    r = PreparedStatement_executeQuery(count); // the earlier result set has ended
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 0);
}

TEST_P(ConnectionTest, QuestionMarksInQuotesAndCommentsAreNotParameters) {
    insert(1, "it's?", 5, nullptr, 0);
    PreparedStatement_T s = Connection_prepareStatement(
        c, "SELECT '?' AS q, \"name\" FROM item /* ? */ WHERE name = 'it''s?' -- ?\n AND n = ?;");
    PreparedStatement_setInt(s, 1, 5);
    ResultSet_T r = PreparedStatement_executeQuery(s);
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_STREQ(ResultSet_getStringByName(r, "q"), "?");
    EXPECT_STREQ(ResultSet_getString(r, 2), "it's?");
    // The parser found exactly one parameter, so index 2 is rejected, and the message gives the
    // valid range.
    EXPECT_EQ(CAUGHT(PreparedStatement_setInt(s, 2, 1)),
              "SQLException: Parameter index 2 is out of range (1..1)");
}

TEST_P(ConnectionTest, FormattedSQLAndSeveralStatementsInOneText) {
    // The format arguments are pasted into the text before it runs, and both inserts of the one
    // text take effect, as the select for id 2 shows.
    Connection_execute(
        c,
        "INSERT INTO item(id, name) VALUES(%d, '%s'); INSERT INTO item(id, name) VALUES(%d, '%s');",
        1, "one", 2, "two");
    ResultSet_T r = Connection_executeQuery(c, "SELECT name FROM item WHERE id=%d;", 2);
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_STREQ(ResultSet_getString(r, 1), "two");
    EXPECT_FALSE(ResultSet_next(r));
}

/* Every failure passes the driver's text to the abort handler, whose SQLException the
 * caller gets */
TEST_P(ConnectionTest, FailuresReachTheCallerThroughTheAbortHandler) {
    insert(1, "one", 1, nullptr, 0);
    // Opened before the failing calls and not advanced yet, so the "no row yet" case reads before
    // the first row; it is used again afterwards.
    ResultSet_T r = Connection_executeQuery(c, "SELECT id, name FROM item;");
    struct Case {
        const char *what;
        std::function<void()> run;
        const char *sqlite, *postgresql; // a part of the message
    } cases[] = {
        {"syntax", [&] { Connection_prepareStatement(c, "SELEKT 1;"); }, "syntax error",
         "syntax error"},
        {"missing table", [&] { Connection_executeQuery(c, "SELECT * FROM missing;"); },
         "no such table: missing", "relation \"missing\" does not exist"},
        {"duplicate key", [&] { insert(1, "again", 1, nullptr, 0); }, "UNIQUE constraint failed",
         "duplicate key value"},
        {"execute", [&] { Connection_execute(c, "DROP TABLE missing;"); }, "no such table",
         "does not exist"},
        {"no row yet", [&] { ResultSet_getString(r, 1); }, "No current row in the result set",
         "No current row in the result set"},
    };
    // Each message must contain the driver's own part and equal the handler's text with the
    // exception prefix, which shows the exception came through the handler.
    for (auto &k : cases) {
        handled.clear();
        std::string caught = CAUGHT(k.run());
        const char *part = isSQLite() ? k.sqlite : k.postgresql;
        EXPECT_NE(caught.find(part), std::string::npos) << k.what << ": " << caught;
        EXPECT_EQ(caught, "SQLException: " + handled) << k.what;
    }
    // After all these failures the earlier result set still delivers its row.
    ASSERT_TRUE(ResultSet_next(r));
    struct {
        std::function<void()> run;
        const char *message;
    } range[] = {
        {[&] { ResultSet_getString(r, 0); }, "Column index 0 is out of range (1..2)"},
        {[&] { ResultSet_getInt(r, 3); }, "Column index 3 is out of range (1..2)"},
        {[&] { ResultSet_getStringByName(r, "nope"); }, "Invalid column name 'nope'"},
        {[&] { ResultSet_getInt(r, 2); }, "Value 'one' in column 2 is not an integer"},
    };
    for (auto &k : range) {
        handled.clear();
        EXPECT_EQ(CAUGHT(k.run()), std::string("SQLException: ") + k.message);
        EXPECT_EQ(handled, k.message);
    }
    // the connection is still usable after failures
    r = Connection_executeQuery(c, "SELECT count(*) FROM item;");
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 1);
}

TEST_P(ConnectionTest, WithoutAHandlerOrWithOneThatReturnsTheFailureIsStillThrown) {
    // Both a null handler and a returning one still end in an SQLException, but handled is set
    // only when a handler exists.
    for (auto handler : {(void (*)(const char *)) nullptr, returningHandler}) {
        handled.clear();
        ConnectionPool_setAbortHandler(pool(), handler);
        std::string caught = CAUGHT(Connection_execute(c, "SELECT * FROM missing;"));
        EXPECT_EQ(caught.rfind("SQLException: ", 0), 0u) << caught;
        EXPECT_NE(caught.find("missing"), std::string::npos) << caught;
        EXPECT_EQ(handled, handler ? caught.substr(strlen("SQLException: ")) : "");
    }
}

TEST_P(ConnectionTest, DebugSwitchReportsFailuresAndServerNotices) {
    for (int debug : {0, 1}) {
        // ConnectionPool_Debug is global, so it goes back to 0 right after the capture, before any
        // check can fail.
        ConnectionPool_Debug = debug;
        testing::internal::CaptureStderr();
        std::string caught = CAUGHT(Connection_execute(c, "DELETE FROM missing;"));
        // Dropping a missing table with IF EXISTS gives a server notice on PostgreSQL, not an
        // error, and debug mode must print it.
        Connection_execute(c, "DROP TABLE IF EXISTS missing;");
        std::string err = testing::internal::GetCapturedStderr();
        ConnectionPool_Debug = 0;
        EXPECT_NE(caught, "");
        if (!debug) {
            EXPECT_EQ(err, "");
            continue;
        }
        // With debug on, stderr carries the exception's text after "Database error: ".
        EXPECT_NE(err.find("Database error: " + caught.substr(strlen("SQLException: "))),
                  std::string::npos)
            << err;
        if (!isSQLite()) {
            EXPECT_NE(err.find("does not exist, skipping"), std::string::npos) << err;
        }
    }
}

TEST_P(ConnectionTest, CloseEndsStatementsAndAnOpenTransaction) {
    // Inside the open transaction the insert stays uncommitted, and closing must discard it, so
    // the next connection counts zero rows.
    Connection_execute(c, "BEGIN;");
    insert(1, "uncommitted", 1, nullptr, 0);
    Connection_close(c);
    c = ConnectionPool_getConnection(pool());
    ASSERT_NE(c, nullptr);
    ResultSet_T r = Connection_executeQuery(c, "SELECT count(*) FROM item;");
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getInt(r, 1), 0);
    insert(1, "committed", 1, nullptr, 0); // no transaction is left open
    Connection_close(c);
    // Set to null so TearDown does not close it a second time.
    c = nullptr;
    // Reading through a separate connection shows the second insert was committed and not only
    // visible to its own session.
    withConnection([](Connection_T other) {
        ResultSet_T r = Connection_executeQuery(other, "SELECT name FROM item;");
        ASSERT_TRUE(ResultSet_next(r));
        EXPECT_STREQ(ResultSet_getString(r, 1), "committed");
    });
}

/* The queries of the realm, the password command and the session store */
TEST_P(ConnectionTest, UserDatabaseQueries) {
    // Builds small versions of the tables the user and session queries below read and write.
    Connection_execute(c,
                       "CREATE TABLE users(id INTEGER PRIMARY KEY, uname TEXT, password TEXT);"
                       "CREATE TABLE roles(id INTEGER PRIMARY KEY, role TEXT);"
                       "CREATE TABLE userroles(userid INTEGER, roleid INTEGER);"
                       "CREATE TABLE session(id TEXT PRIMARY KEY, context TEXT, ctime BIGINT, "
                       "atime BIGINT, itime BIGINT, authtype TEXT, principal TEXT, data BYTEA);"
                       "INSERT INTO users VALUES(7, 'ann', 'x');"
                       "INSERT INTO roles VALUES(1, 'admin'); INSERT INTO roles VALUES(2, 'user');"
                       "INSERT INTO userroles VALUES(7, 1); INSERT INTO userroles VALUES(7, 2);");
    PreparedStatement_T p =
        Connection_prepareStatement(c, "UPDATE users SET password=? WHERE uname=?;");
    PreparedStatement_setString(p, 1, "#stored");
    PreparedStatement_setString(p, 2, "ann");
    PreparedStatement_execute(p);
    p = Connection_prepareStatement(c, "SELECT id, password FROM users WHERE uname=?;");
    PreparedStatement_setString(p, 1, "ann");
    ResultSet_T r = PreparedStatement_executeQuery(p);
    ASSERT_TRUE(ResultSet_next(r));
    int id = (int)ResultSet_getInt(r, 1);
    EXPECT_EQ(id, 7);
    EXPECT_STREQ(ResultSet_getString(r, 2), "#stored");
    r = Connection_executeQuery(c,
                                "SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND "
                                "ur.userid=%d ORDER BY r.role;",
                                id);
    std::vector<std::string> roles;
    while (ResultSet_next(r)) roles.push_back(ResultSet_getString(r, 1));
    EXPECT_EQ(roles, (std::vector<std::string>{"admin", "user"}));

    long long later = 4102444800LL; // past 2038: times keep 64 bits
    const char blob[] = "1:a;1:x;";
    p = Connection_prepareStatement(c,
                                    "insert into session(context, ctime, atime, itime, authtype, "
                                    "principal, data, id) values(?, ?, ?, ?, ?, ?, ?, ?);");
    PreparedStatement_setString(p, 1, "/app");
    // 4102444800 is above 2147483647, so a 32-bit binding would not hold it.
    PreparedStatement_setInt(p, 2, later);
    PreparedStatement_setInt(p, 3, later + 1);
    // itime -1 matches the "itime < 0" branch of the lookup below and escapes the delete, whose
    // condition needs itime >= 0.
    PreparedStatement_setInt(p, 4, -1);
    // A null string binds SQL NULL, which reads back as nullptr from authtype.
    PreparedStatement_setString(p, 5, nullptr);
    PreparedStatement_setString(p, 6, "ann");
    PreparedStatement_setBlob(p, 7, blob, (int)strlen(blob));
    // The id is bound last because it comes last in the column list.
    PreparedStatement_setString(p, 8, "0123456789abcdef0123456789abcdef");
    PreparedStatement_execute(p);
    r = Connection_executeQuery(
        c,
        "select ctime, atime, itime, authtype, principal, data from session "
        "where id = '%s';",
        "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(ResultSet_next(r));
    EXPECT_EQ(ResultSet_getIntByName(r, "ctime"), later);
    EXPECT_EQ(ResultSet_getIntByName(r, "atime"), later + 1);
    EXPECT_EQ(ResultSet_getIntByName(r, "itime"), -1);
    EXPECT_EQ(ResultSet_getStringByName(r, "authtype"), nullptr);
    EXPECT_STREQ(ResultSet_getStringByName(r, "principal"), "ann");
    int size = 0;
    const void *data = ResultSet_getBlobByName(r, "data", &size);
    EXPECT_EQ(std::string((const char *)data, size), blob);
    r = Connection_executeQuery(
        c, "SELECT id FROM session WHERE context = '%s' AND (atime > %lld OR itime < 0);", "/app",
        later + 5);
    EXPECT_TRUE(ResultSet_next(r));
    // This row has atime later + 1, which is below later + 5, but itime -1, so the delete leaves
    // it in place.
    Connection_execute(c, "DELETE FROM session WHERE atime < %lld AND itime >= 0;", later + 5);
}

INSTANTIATE_DATABASE_TEST(ConnectionTest);

} // namespace
