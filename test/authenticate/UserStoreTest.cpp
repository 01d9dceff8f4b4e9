/*
 * Checks the user store's lookup, role listing and password update on each database driver, using
 * the shipped schema. Each row of the case table makes one store call on the two seeded users and
 * compares the text it answers. It then compares the whole users table with the seed, changed only
 * in the rows the case names. The tables are reseeded before every case, so no case sees another's
 * writes. A second test drops the tables and expects every case to end in an SQLException.
 */
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "authenticate/UserStore.h"
#include "db/DatabaseFixture.h"

namespace {

/* The users every case starts from, by id: "name password" */
const std::map<std::string, std::string> seeded = {
    {"1", "ann x"},
    {"2", "bob y"},
};

// Turns a lookup into "id password" text so a case compares one string, with NULL for a missing
// password and "none" when UserStore_find reports no user; for ann this gives "1 x".
std::string found(Connection_T c, const char *name) {
    UserStore_User user;
    if (!UserStore_find(c, name, &user)) return "none";
    return std::to_string(user.id) + " " + user.password.value_or("NULL");
}

// Sorts the role names before joining them with single spaces, so the answer does not depend on
// the order the store returns; id 1 gives "admin user", and an empty list gives the empty string.
std::string roles(Connection_T c, int id) {
    std::vector<std::string> all = UserStore_roles(c, id);
    std::sort(all.begin(), all.end());
    std::string s;
    for (auto &role : all) s += (s.empty() ? "" : " ") + role;
    return s;
}

std::string setPassword(Connection_T c, const char *name, const char *form) {
    return UserStore_setPassword(c, name, form) ? "stored" : "no such user";
}

/* One operation of the store on the seeded users: what it answers and the users it
 * changes; the others must stay as seeded */
struct Case {
    const char *name;
    std::function<std::string(Connection_T)> run;
    std::string answer;
    // The ids expected to differ from the seed afterwards, each in the "name password" form of
    // seeded; empty means the users table must stay exactly as seeded.
    std::map<std::string, std::string> changed;
};

// The quoted-name cases pass text that would widen a WHERE clause built by pasting strings; each
// expects no match and no change to any row.
const std::vector<Case> cases = {
    {"find", [](Connection_T c) { return found(c, "ann"); }, "1 x", {}},
    {"find another", [](Connection_T c) { return found(c, "bob"); }, "2 y", {}},
    {"find unknown", [](Connection_T c) { return found(c, "cid"); }, "none", {}},
    {"find is exact", [](Connection_T c) { return found(c, "ANN"); }, "none", {}},
    {"find quoted name", [](Connection_T c) { return found(c, "' OR '1'='1"); }, "none", {}},
    {"roles", [](Connection_T c) { return roles(c, 1); }, "admin user", {}},
    {"roles of a user without any", [](Connection_T c) { return roles(c, 2); }, "", {}},
    {"roles of an unknown id", [](Connection_T c) { return roles(c, 99); }, "", {}},
    {"set password",
     [](Connection_T c) { return setPassword(c, "ann", "#salt#hash"); },
     "stored",
     {{"1", "ann #salt#hash"}}},
    {"set password of an unknown user",
     [](Connection_T c) { return setPassword(c, "cid", "#salt#hash"); },
     "no such user",
     {}},
    {"set password of a quoted name",
     [](Connection_T c) { return setPassword(c, "' OR '1'='1", "#salt#hash"); },
     "no such user",
     {}},
};

/*
 * The shipped schema in a fresh database of each driver with the users ann (roles admin
 * and user) and bob (no role) and an unused role guest; every case of the table runs on a
 * connection of the test's pool.
 */
class UserStoreTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The schema is read from the source tree, and an empty read stops the setup through
        // ASSERT_NE before any SQL runs.
        std::string sql = TempDir::read(std::string(TEST_SOURCE_DIR) + "/../home/conf/schema.sql");
        ASSERT_NE(sql, "");
        withConnection([&](Connection_T c) {
            Connection_execute(c, "%s", sql.c_str());
            // Roles are inserted once per test, and seed clears only users and userroles, so role
            // 3 (guest) stays in place and is never assigned.
            Connection_execute(c, "INSERT INTO roles(id, role) VALUES(1, 'admin');"
                                  "INSERT INTO roles(id, role) VALUES(2, 'user');"
                                  "INSERT INTO roles(id, role) VALUES(3, 'guest');");
        });
    }

    void seed() {
        withConnection([](Connection_T c) {
            // Clears and refills both tables so every case starts from the same rows: ann (1)
            // holds roles 1 and 2, and bob (2) holds none.
            Connection_execute(c, "DELETE FROM userroles; DELETE FROM users;"
                                  "INSERT INTO users(id, uname, password) VALUES(1, 'ann', 'x');"
                                  "INSERT INTO users(id, uname, password) VALUES(2, 'bob', 'y');"
                                  "INSERT INTO userroles(userid, roleid) VALUES(1, 1);"
                                  "INSERT INTO userroles(userid, roleid) VALUES(1, 2);");
        });
    }

    // Reads the users table into the same id to "name password" form as seeded, so one comparison
    // covers every row, including any unexpected extra row.
    std::map<std::string, std::string> users() {
        std::map<std::string, std::string> all;
        withConnection([&](Connection_T c) {
            ResultSet_T r = Connection_executeQuery(c, "SELECT id, uname, password FROM users;");
            while (ResultSet_next(r))
                all[ResultSet_getString(r, 1)] =
                    std::string(ResultSet_getString(r, 2)) + " " + ResultSet_getString(r, 3);
        });
        return all;
    }

    /* Runs one case on a pool connection; what it answered, or what it threw */
    std::string run(const Case &k) {
        // Each case gets its own pool connection and returns it afterwards; a null connection
        // becomes the answer instead of being used.
        Connection_T c = ConnectionPool_getConnection(pool());
        EXPECT_NE(c, nullptr);
        if (!c) return "no connection";
        std::string answer;
        // CAUGHT yields the exception text, and empty when the call returned, so a thrown
        // SQLException becomes the answer compared with the case.
        std::string failure = CAUGHT(answer = k.run(c));
        Connection_close(c);
        return failure.empty() ? answer : failure;
    }
};

TEST_P(UserStoreTest, EveryOperationOnTheSeededUsers) {
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        seed();
        // ASSERT stops the test if seeding did not give the expected rows, because every later
        // comparison assumes them.
        ASSERT_EQ(users(), seeded);
        EXPECT_EQ(run(k), k.answer);
        std::map<std::string, std::string> expected = seeded;
        // Starts from the seed and overwrites only the changed ids; "set password" replaces id 1
        // with "ann #salt#hash" and leaves id 2 as "bob y".
        for (auto &change : k.changed) expected[change.first] = change.second;
        EXPECT_EQ(users(), expected);
    }
}

TEST_P(UserStoreTest, EveryOperationFailsWithoutTheTables) {
    withConnection([](Connection_T c) {
        Connection_execute(c, "DROP TABLE userroles; DROP TABLE roles; DROP TABLE users;");
    });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // With the tables gone, even cases that would answer "none", "" or "no such user" must
        // fail with an SQLException instead of reporting an empty result.
        EXPECT_EQ(run(k).rfind("SQLException: ", 0), 0u);
    }
}

INSTANTIATE_DATABASE_TEST(UserStoreTest);

} // namespace
