/*
 * Checks a servlet configuration: init parameters found by name regardless of case with the latest
 * value winning, the names array built once, the servlet name and context, and the assertions
 * raised on null arguments. Each test starts from the fixture's new config, and TearDown frees it
 * only if it is still set, so a test that frees C itself leaves it null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "kernel/Context.h"
#include "kernel/ServletConfig.h"

namespace {

struct ServletConfigTest : ::testing::Test {
    ServletConfig_T C = ServletConfig_new();
    void TearDown() override {
        if (C) ServletConfig_free(&C); // ASan reports any name or value left behind
    }
    static std::vector<std::string> names(const char **array) {
        std::vector<std::string> v;
        // Copies a null-terminated array of C strings; a null array gives an empty vector, so no
        // array and no names compare alike.
        for (; array && *array; array++) v.push_back(*array);
        return v;
    }
};

TEST_F(ServletConfigTest, ParametersByNameWithoutRegardToCaseLatestValueWins) {
    ServletConfig_setInitParameter(C, "Database", "sqlite:///a.db");
    ServletConfig_setInitParameter(C, "pageSize", "20");
    // Same name in another case: the value becomes b.db, but the entry keeps its first spelling,
    // which is why the names below list "Database", three names for four calls.
    ServletConfig_setInitParameter(C, "DATABASE", "sqlite:///b.db");
    ServletConfig_setInitParameter(C, "empty", "");
    EXPECT_STREQ("sqlite:///b.db", ServletConfig_getInitParameter(C, "database"));
    EXPECT_STREQ("20", ServletConfig_getInitParameter(C, "PAGESIZE"));
    EXPECT_STREQ("", ServletConfig_getInitParameter(C, "empty"));
    EXPECT_EQ(nullptr, ServletConfig_getInitParameter(C, "missing"));
    EXPECT_EQ(nullptr, ServletConfig_getInitParameter(C, nullptr));
    // Every name once, most recently added first
    const char **first = ServletConfig_getInitParameterNames(C);
    EXPECT_EQ((std::vector<std::string>{"empty", "pageSize", "Database"}), names(first));
    // The array is built once: a later parameter does not change it
    ServletConfig_setInitParameter(C, "later", "x");
    EXPECT_EQ(first, ServletConfig_getInitParameterNames(C));
    EXPECT_EQ(3u, names(ServletConfig_getInitParameterNames(C)).size());
    EXPECT_STREQ("x", ServletConfig_getInitParameter(C, "later"));
}

TEST_F(ServletConfigTest, NameContextAndPreconditions) {
    EXPECT_EQ(nullptr, ServletConfig_getServletName(C));
    ServletConfig_setServletName(C, "report");
    ServletConfig_setServletName(C, "reports"); // replaces, the old copy is freed
    EXPECT_STREQ("reports", ServletConfig_getServletName(C));
    Context_T context = Context_new();
    ServletConfig_setServletContext(C, Context_getServletContext(context));
    EXPECT_EQ(Context_getServletContext(context), ServletConfig_getServletContext(C));
    Context_free(&context);
    EXPECT_EQ("AssertException: name", CAUGHT(ServletConfig_setInitParameter(C, nullptr, "v")));
    EXPECT_EQ("AssertException: servletContext",
              CAUGHT(ServletConfig_setServletContext(C, nullptr)));
    EXPECT_EQ("AssertException: C", CAUGHT(ServletConfig_getServletName(nullptr)));
    // Freeing sets C to null, so TearDown skips it and the second free below fails its assertion.
    ServletConfig_free(&C);
    EXPECT_EQ(nullptr, C);
    EXPECT_EQ("AssertException: C && *C", CAUGHT(ServletConfig_free(&C)));
}

} // namespace
