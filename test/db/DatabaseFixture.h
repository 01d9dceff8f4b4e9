#ifndef DATABASEFIXTURE_INCLUDED
#define DATABASEFIXTURE_INCLUDED

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "PostgresServer.h"
#include "TestUtil.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "net/URL.h"

/*
 * Runs a test on each driver: a fresh SQLite file in a temporary directory, or the
 * throwaway PostgreSQL server with an emptied public schema. pool() is made on first
 * use with the given sizes and freed (with its URL) after the test.
 */
class DatabaseTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "sqlite") {
            char tmp[] = "/tmp/brolix-db-XXXXXX";
            ASSERT_NE(mkdtemp(tmp), nullptr);
            dir = tmp;
            url = "sqlite://" + dir + "/test.db";
        } else {
            PostgresServer &server = PostgresServer::instance();
            if (server.failed()) FAIL() << server.skipReason();
            if (server.url().empty()) GTEST_SKIP() << server.skipReason();
            url = server.url();
            withConnection([](Connection_T c) {
                Connection_execute(c, "DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
            });
        }
    }

    void TearDown() override {
        freePool();
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }

    bool isSQLite() const { return std::string(GetParam()) == "sqlite"; }

    /* A started pool; the handler stays unset unless one is given */
    ConnectionPool_T pool(int initial = 1, int max = 20, void (*handler)(const char *) = nullptr) {
        if (!pool_) {
            URL_T u = URL_new(url.c_str());
            EXPECT_NE(u, nullptr) << url;
            pool_ = ConnectionPool_new(u);
            ConnectionPool_setInitialConnections(pool_, initial);
            ConnectionPool_setMaxConnections(pool_, max);
            if (handler) ConnectionPool_setAbortHandler(pool_, handler);
            ConnectionPool_start(pool_);
        }
        return pool_;
    }

    void freePool() {
        if (pool_) {
            URL_T u = ConnectionPool_getURL(pool_);
            ConnectionPool_free(&pool_);
            URL_free(&u);
        }
    }

    /* Runs f on a connection of a separate one-connection pool, closed afterwards */
    template <class F> void withConnection(F f) {
        URL_T u = URL_new(url.c_str());
        ConnectionPool_T p = ConnectionPool_new(u);
        ConnectionPool_setInitialConnections(p, 0);
        Connection_T c = ConnectionPool_getConnection(p);
        ASSERT_NE(c, nullptr);
        std::string failure = CAUGHT(f(c));
        Connection_close(c);
        ConnectionPool_free(&p);
        URL_free(&u);
        ASSERT_EQ(failure, "");
    }

    std::string dir;
    std::string url;
    ConnectionPool_T pool_ = nullptr;
};

#define INSTANTIATE_DATABASE_TEST(suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(Driver, suite, ::testing::Values("sqlite", "postgresql"),             \
                             [](const ::testing::TestParamInfo<const char *> &info) {              \
                                 return std::string(info.param);                                   \
                             })

#endif
