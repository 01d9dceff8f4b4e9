/*
 * Exercises the session store against a real table, driven by a table of cases. Each Case holds a
 * lambda that calls one SessionStore function on a connection and renders the result as text,
 * along with the answer it expects and the rows it expects to change. The fixture loads
 * schema.sql, then reseeds the three rows before every case. It compares all rows, as rows()
 * renders them, against `seeded` with that case's changes applied. A second test drops the table
 * and expects every case to throw an SQLException. A third builds a table without the version
 * column: load and save still work on it, read throws until SessionStore_migrate runs, and migrate
 * may run twice.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "db/DatabaseFixture.h"
#include "kernel/SessionStore.h"

namespace {

/* What load and read give: "ctime atime itime authtype principal [data]", and " v" and
 * the version after a read */
std::string show(const SessionStore_Row &row, bool version) {
    // NULL authtype and principal show as "-", the same as rows() shows them. The cases expect a
    // NULL data column to load as an empty string, so here it shows as [] while rows() shows NULL.
    std::string s = std::to_string(row.ctime) + " " + std::to_string(row.atime) + " " +
                    std::to_string(row.itime) + " " + row.authType.value_or("-") + " " +
                    row.principal.value_or("-") + " [" + row.data + "]";
    // Only read answers carry the version; load answers are compared without it.
    return version ? s + " v" + std::to_string(row.version) : s;
}

/* The rows every case starts from: two of context "/app" (one never expiring, with NULL
 * columns) and one of "/other" */
const std::map<std::string, std::string> seeded = {
    {"a", "/app 5000000000 100 60 FORM ann [1:k;1:v;] 3"},
    {"b", "/app 20 200 -1 - - NULL 1"},
    {"c", "/other 30 100 60 BASIC bob [1:x;1:y;] 0"},
};

/* The row the writing cases write */
const SessionStore_Row fresh = {"/app", 7, 8, 30, "BASIC", "cid", "1:n;1:m;", 0};
// This is fresh as rows() renders it, minus the version. Each case appends the version it expects,
// which need not be fresh's 0: a save over "a" keeps 3, and a write gives 1 or 4.
const std::string freshText = "/app 7 8 30 BASIC cid [1:n;1:m;]";

/*
 * One operation of the store on the seeded table: what it answers and the rows it
 * changes (an empty text: the row is gone); the other rows must stay as seeded.
 */
struct Case {
    // Passed to SCOPED_TRACE, so a failure names its case.
    const char *name;
    // Returns the case's answer as text; any exception is caught by run().
    std::function<std::string(Connection_T)> run;
    std::string answer;
    // Maps an id to its expected rows() text; an empty text means the row must be deleted, and
    // unlisted ids must stay as seeded.
    std::map<std::string, std::string> changed;
};

std::string loaded(Connection_T c, const char *id) {
    SessionStore_Row row;
    // "none" when load reports no row, for example for an unknown id or the quoted id.
    return SessionStore_load(c, id, &row) ? show(row, false) : "none";
}

std::string readRow(Connection_T c, const char *id) {
    SessionStore_Row row;
    return SessionStore_read(c, id, &row) ? show(row, true) : "none";
}

// Renders the stamp's version, atime and itime; for "a" in "/app" this gives "v3 100 60". Another
// context's id gives "none".
std::string checked(Connection_T c, const char *id, const char *context) {
    SessionStore_Stamp stamp;
    if (!SessionStore_check(c, id, context, &stamp)) return "none";
    return "v" + std::to_string(stamp.version) + " " + std::to_string(stamp.atime) + " " +
           std::to_string(stamp.itime);
}

std::string written(Connection_T c, const char *id, bool stored) {
    // Starts at -1 so the answer shows that a refused write leaves it unchanged: "not written,
    // v-1".
    int64_t version = -1;
    if (!SessionStore_write(c, id, &fresh, stored, &version))
        return "not written, v" + std::to_string(version);
    return "v" + std::to_string(version);
}

// Sorted because the callback order is not fixed; the ids are joined by spaces, giving an empty
// text when none match.
std::string ids(Connection_T c, const char *context, int64_t since) {
    std::vector<std::string> all;
    SessionStore_ids(c, context, since, [&](const char *id) { all.push_back(id); });
    std::sort(all.begin(), all.end());
    std::string s;
    for (auto &id : all) s += (s.empty() ? "" : " ") + id;
    return s;
}

// In the ids cases, "a" is listed for since 99 but not for 100, while "b" (itime -1) is listed at
// 100. "c" is never listed, since its context is "/other".
const std::vector<Case> cases = {
    // Saved sessions
    {"load",
     [](Connection_T c) { return loaded(c, "a"); },
     "5000000000 100 60 FORM ann [1:k;1:v;]",
     {}},
    {"load NULL columns", [](Connection_T c) { return loaded(c, "b"); }, "20 200 -1 - - []", {}},
    {"load unknown", [](Connection_T c) { return loaded(c, "z"); }, "none", {}},
    {"load quoted id", [](Connection_T c) { return loaded(c, "' OR '1'='1"); }, "none", {}},
    {"save inserts",
     [](Connection_T c) {
         SessionStore_save(c, "n", &fresh);
         return std::string("");
     },
     "",
     {{"n", freshText + " 0"}}},
    {"save updates in place, version kept",
     [](Connection_T c) {
         // Save replaces every column of "a" but keeps its version 3, although fresh carries 0.
         SessionStore_save(c, "a", &fresh);
         return std::string("");
     },
     "",
     {{"a", freshText + " 3"}}},
    {"save without attributes or user",
     [](Connection_T c) {
         // The expected row shows the empty data stored as NULL, while load gives it back as [].
         SessionStore_Row bare = {"/app", 7, 8, -1, std::nullopt, std::nullopt, "", 0};
         SessionStore_save(c, "n", &bare);
         return loaded(c, "n");
     },
     "7 8 -1 - - []",
     {{"n", "/app 7 8 -1 - - NULL 0"}}},
    {"ids not expired", [](Connection_T c) { return ids(c, "/app", 99); }, "a b", {}},
    {"ids never expiring", [](Connection_T c) { return ids(c, "/app", 100); }, "b", {}},
    {"ids of another context", [](Connection_T c) { return ids(c, "/none", 0); }, "", {}},
    {"rename",
     [](Connection_T c) {
         // The whole row moves to the new id, version included, and "a" is gone.
         SessionStore_rename(c, "a", "n");
         return std::string("");
     },
     "",
     {{"a", ""}, {"n", seeded.at("a")}}},
    {"rename unknown",
     [](Connection_T c) {
         // An unknown source id changes nothing and throws nothing, since the answer must be
         // empty.
         SessionStore_rename(c, "z", "n");
         return std::string("");
     },
     "",
     {}},
    {"purge all contexts",
     [](Connection_T c) {
         // "a" and "c" both have atime 100 and itime 60: 101 removes them and 100 removes none;
         // "b", with itime -1, stays.
         SessionStore_purgeAll(c, 101);
         return std::string("");
     },
     "",
     {{"a", ""}, {"c", ""}}},
    {"purge all, none due",
     [](Connection_T c) {
         SessionStore_purgeAll(c, 100);
         return std::string("");
     },
     "",
     {}},
    // Shared sessions
    {"read",
     [](Connection_T c) { return readRow(c, "a"); },
     "5000000000 100 60 FORM ann [1:k;1:v;] v3",
     {}},
    {"read NULL columns",
     [](Connection_T c) { return readRow(c, "b"); },
     "20 200 -1 - - [] v1",
     {}},
    {"read unknown", [](Connection_T c) { return readRow(c, "z"); }, "none", {}},
    {"check", [](Connection_T c) { return checked(c, "a", "/app"); }, "v3 100 60", {}},
    {"check another context's",
     [](Connection_T c) { return checked(c, "a", "/other"); },
     "none",
     {}},
    {"check unknown", [](Connection_T c) { return checked(c, "z", "/app"); }, "none", {}},
    {"write inserts at version 1",
     [](Connection_T c) { return written(c, "n", false); },
     "v1",
     {{"n", freshText + " 1"}}},
    {"write of a new session over a row made meanwhile",
     [](Connection_T c) { return written(c, "a", false); },
     "v4",
     {{"a", freshText + " 4"}}},
    {"write of a stored session",
     [](Connection_T c) { return written(c, "a", true); },
     "v4",
     {{"a", freshText + " 4"}}},
    {"write of a stored session whose row is gone",
     [](Connection_T c) { return written(c, "z", true); },
     "not written, v-1",
     {}},
    {"touch forward",
     [](Connection_T c) {
         // atime moves forward from 100 to 150; a later time of 50 leaves it at 150.
         SessionStore_touch(c, "a", 150);
         return std::string("");
     },
     "",
     {{"a", "/app 5000000000 150 60 FORM ann [1:k;1:v;] 3"}}},
    {"touch never back",
     [](Connection_T c) {
         SessionStore_touch(c, "a", 50);
         return std::string("");
     },
     "",
     {}},
    {"delete",
     [](Connection_T c) {
         SessionStore_delete(c, "a");
         return std::string("");
     },
     "",
     {{"a", ""}}},
    {"delete expired as seen",
     [](Connection_T c) {
         // The second argument is the atime the caller saw. 100 matches the row, so it is deleted;
         // 99 stands for an atime written meanwhile, so the row stays.
         SessionStore_deleteExpired(c, "a", 100);
         return std::string("");
     },
     "",
     {{"a", ""}}},
    {"delete expired, time written meanwhile",
     [](Connection_T c) {
         SessionStore_deleteExpired(c, "a", 99);
         return std::string("");
     },
     "",
     {}},
    {"purge a context with grace",
     [](Connection_T c) {
         // For "a" (atime 100, itime 60, grace 10) the cases put the boundary between 169 and 170.
         // "b" never expires and "c" is of "/other".
         SessionStore_purge(c, "/app", 10, 170);
         return std::string("");
     },
     "",
     {{"a", ""}}},
    {"purge a context, grace not over",
     [](Connection_T c) {
         SessionStore_purge(c, "/app", 10, 169);
         return std::string("");
     },
     "",
     {}},
    {"migrate a current table",
     [](Connection_T c) {
         // On a table already built from schema.sql, migrate changes no rows and read still works.
         SessionStore_migrate(c);
         return readRow(c, "a");
     },
     "5000000000 100 60 FORM ann [1:k;1:v;] v3",
     {}},
};

/*
 * The shipped schema in a fresh database of each driver; every case of the table runs
 * on a connection of the test's pool, on the seeded rows.
 */
class SessionStoreTableTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // An empty read fails the setup, so cases never run without the shipped schema.
        std::string sql = TempDir::read(std::string(TEST_SOURCE_DIR) + "/../home/conf/schema.sql");
        ASSERT_NE(sql, "");
        withConnection([&](Connection_T c) { Connection_execute(c, "%s", sql.c_str()); });
    }

    void seed() {
        withConnection([](Connection_T c) {
            // Clearing first makes each case start from exactly the three seeded rows, whatever
            // the previous case wrote.
            Connection_execute(c, "DELETE FROM session;");
            // One statement serves all three inserts; every parameter is rebound before each
            // execute.
            PreparedStatement_T p = Connection_prepareStatement(
                c, "INSERT INTO session(id, context, ctime, atime, itime, authtype, principal, "
                   "data, version) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);");
            auto insert = [&](const char *id, const char *context, long long ctime, long long atime,
                              int itime, const char *authType, const char *principal,
                              const char *data, int version) {
                PreparedStatement_setString(p, 1, id);
                PreparedStatement_setString(p, 2, context);
                PreparedStatement_setInt(p, 3, ctime);
                PreparedStatement_setInt(p, 4, atime);
                PreparedStatement_setInt(p, 5, itime);
                PreparedStatement_setString(p, 6, authType);
                PreparedStatement_setString(p, 7, principal);
                // A null data pointer is bound with size 0; the seeded text for "b" expects NULL
                // in the data column.
                PreparedStatement_setBlob(p, 8, data, data ? (int)strlen(data) : 0);
                PreparedStatement_setInt(p, 9, version);
                PreparedStatement_execute(p);
            };
            insert("a", "/app", 5000000000LL, 100, 60, "FORM", "ann", "1:k;1:v;", 3);
            // This row has NULL authtype, principal and data, and itime -1.
            insert("b", "/app", 20, 200, -1, nullptr, nullptr, nullptr, 1);
            insert("c", "/other", 30, 100, 60, "BASIC", "bob", "1:x;1:y;", 0);
        });
    }

    /* Every row by id */
    std::map<std::string, std::string> rows() {
        // Renders each row in the same format as `seeded`: NULL strings as "-", data in brackets
        // or as "NULL".
        std::map<std::string, std::string> all;
        withConnection([&](Connection_T c) {
            ResultSet_T r = Connection_executeQuery(
                c, "SELECT id, context, ctime, atime, itime, authtype, principal, data, version "
                   "FROM session;");
            while (ResultSet_next(r)) {
                std::string id = ResultSet_getString(r, 1);
                int size = 0;
                // Data is read as a blob with its size so it is copied exactly, not cut at a
                // terminator.
                const void *data = ResultSet_getBlob(r, 8, &size);
                std::string blob =
                    data ? "[" + std::string((const char *)data, (size_t)size) + "]" : "NULL";
                auto text = [&](int column) {
                    const char *s = ResultSet_getString(r, column);
                    return std::string(s ? s : "-");
                };
                all[id] = text(2) + " " + text(3) + " " + text(4) + " " + text(5) + " " + text(6) +
                          " " + text(7) + " " + blob + " " + text(9);
            }
        });
        return all;
    }

    /* Runs one case on a pool connection; what it answered, or what it threw */
    std::string run(const Case &k) {
        // Each case gets its own pool connection, so nothing a case leaves open carries over.
        Connection_T c = ConnectionPool_getConnection(pool());
        // EXPECT rather than ASSERT, so the function can still return its "no connection" text.
        EXPECT_NE(c, nullptr);
        if (!c) return "no connection";
        std::string answer;
        // The captured text is empty when nothing was thrown; a failure replaces the answer.
        std::string failure = CAUGHT(answer = k.run(c));
        // The connection is closed on both paths, before the result is chosen.
        Connection_close(c);
        return failure.empty() ? answer : failure;
    }
};

TEST_P(SessionStoreTableTest, EveryOperationOnTheSeededRows) {
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Seeding and asserting the start state before each case keeps one case's changes from
        // masking another's.
        seed();
        ASSERT_EQ(rows(), seeded);
        EXPECT_EQ(run(k), k.answer);
        // Expected rows are the seeded ones, with empty-text changes erased and the others
        // overwritten.
        std::map<std::string, std::string> expected = seeded;
        for (auto &change : k.changed) {
            if (change.second.empty())
                expected.erase(change.first);
            else
                expected[change.first] = change.second;
        }
        EXPECT_EQ(rows(), expected);
    }
}

TEST_P(SessionStoreTableTest, EveryOperationFailsWithoutTheTable) {
    // Once the table is dropped, every case must throw, including those whose normal answer is
    // "none" or empty.
    withConnection([](Connection_T c) { Connection_execute(c, "DROP TABLE session;"); });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(run(k).rfind("SQLException: ", 0), 0u);
    }
}

TEST_P(SessionStoreTableTest, AnOlderTableServesSavedSessionsAndIsMigratedForSharedOnes) {
    withConnection([](Connection_T c) {
        // This table has no version column, and the row it holds has no authtype or data.
        Connection_execute(c, "DROP TABLE session;"
                              "CREATE TABLE session (id VARCHAR(64) PRIMARY KEY, context "
                              "VARCHAR(1024) NOT NULL, ctime BIGINT NOT NULL, atime BIGINT NOT "
                              "NULL, itime BIGINT NOT NULL, authtype VARCHAR(32), principal "
                              "VARCHAR(255), data BYTEA);"
                              "INSERT INTO session(id, context, ctime, atime, itime, principal) "
                              "VALUES('a', '/app', 1, 2, 900, 'ann');");
    });
    Connection_T c = ConnectionPool_getConnection(pool());
    ASSERT_NE(c, nullptr);
    // The saved sessions' statements need no version
    EXPECT_EQ(loaded(c, "a"), "1 2 900 - ann []");
    SessionStore_save(c, "n", &fresh);
    EXPECT_EQ(loaded(c, "n"), "7 8 30 BASIC cid [1:n;1:m;]");
    // The shared ones do, until the column is added; adding it twice is no failure
    EXPECT_EQ(CAUGHT(readRow(c, "a")).rfind("SQLException: ", 0), 0u);
    Connection_close(c);
    c = ConnectionPool_getConnection(pool());
    ASSERT_NE(c, nullptr);
    // Both calls must throw nothing; the second meets a table that already has the column.
    EXPECT_EQ(CAUGHT(SessionStore_migrate(c)), "");
    EXPECT_EQ(CAUGHT(SessionStore_migrate(c)), "");
    // The migrated row reads back at version 0, so a stored write moves it to 1; check then shows
    // fresh's atime 8 and itime 30.
    EXPECT_EQ(readRow(c, "a"), "1 2 900 - ann [] v0");
    EXPECT_EQ(written(c, "a", true), "v1");
    EXPECT_EQ(checked(c, "a", "/app"), "v1 8 30");
    Connection_close(c);
}

// Runs the fixture once per database driver.
INSTANTIATE_DATABASE_TEST(SessionStoreTableTest);

} // namespace
