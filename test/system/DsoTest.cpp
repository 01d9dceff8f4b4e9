/*
 * Exercises the loader that opens a servlet module file, wraps it in a Wrapper_T record, resolves
 * its handlers, and later unloads or reloads it. Each test has a scratch directory and at most one
 * loaded record, which TearDown unloads and frees. The servlet journal is drained before and after
 * each test, so a test sees only the lines its own calls record. Handler presence is read from
 * Wrapper_list output on stdout, and loader errors are read from captured stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Container.h"
#include "TestUtil.h"
#include "fixtures/servlets/Journal.h"
#include "io/File.h"
#include "kernel/Wrapper.h"
#include "system/Dso.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct DsoTest : ::testing::Test {
    TempDir dir{"dsotest"};
    // Stays null when a test loads nothing or loading fails, so TearDown skips the unload.
    Wrapper_T servlet = nullptr;
    // ServletJournal_take returns the recorded lines and clears them; here it drops whatever an
    // earlier test left.
    void SetUp() override { ServletJournal_take(); }
    void TearDown() override {
        if (servlet) {
            Dso_unLoad(servlet);
            Wrapper_free(&servlet);
        }
        ServletJournal_take();
    }
    // module("v1", "report") gives TEST_SERVLETS/v1/report.clazz, with one directory per built
    // variant.
    static std::string module(const char *variant, const char *name) {
        return std::string(TEST_SERVLETS) + "/" + variant + "/" + name + ".clazz";
    }
    /* The "Has ... method" lines of the record's listing */
    static std::string methods(Wrapper_T W) {
        CaptureStdout();
        Wrapper_list(W);
        std::string out = GetCapturedStdout(), has;
        // Each match is copied through its newline; at++ steps past the found "Has " so the next
        // search reaches the following line.
        for (size_t at = 0; (at = out.find("Has ", at)) != std::string::npos; at++)
            has += out.substr(at, out.find('\n', at) - at + 1);
        return has;
    }
};

TEST_F(DsoTest, LoadResolvesTheHandlersTheModuleExports) {
    std::string path = module("v1", "report");
    servlet = Dso_load(path.c_str(), "report");
    ASSERT_NE(nullptr, servlet);
    EXPECT_STREQ("report", Wrapper_getName(servlet));
    EXPECT_STREQ(path.c_str(), Wrapper_getFilePath(servlet));
    EXPECT_FALSE(Wrapper_isVirtual(servlet));
    EXPECT_EQ(File_mtime(path.c_str()), Wrapper_getLastModified(servlet));
    EXPECT_EQ("Has handle: true\nHas init method: true\nHas destroy method: true\n"
              "Has doDelete method: false\nHas doGet method: true\nHas doHead method: false\n"
              "Has doPost method: false\nHas doPut method: false\nHas doTrace method: false\n"
              "Has doOptions method: true\n",
              methods(servlet));
    Wrapper_doInit(servlet);
    // The second call adds no journal line, so init runs only once per load.
    Wrapper_doInit(servlet); // once
    EXPECT_EQ(std::vector<std::string>{"init report v1"}, ServletJournal_take());

    // Closing clears the handle and every handler
    EXPECT_TRUE(Dso_unLoad(servlet));
    EXPECT_EQ(nullptr, Wrapper_getHandle(servlet));
    // After unloading, every "Has" line reads false.
    EXPECT_EQ(std::string::npos, methods(servlet).find("true"));
    Wrapper_doDestroy(servlet); // nothing left to call
    EXPECT_EQ(std::vector<std::string>{}, ServletJournal_take());
    EXPECT_TRUE(Dso_unLoad(servlet)); // nothing open
}

TEST_F(DsoTest, ReLoadOpensTheFileAgainWithFreshMarks) {
    std::string path = dir.file("report.clazz");
    // A copy in the scratch directory can be replaced without touching the built fixture.
    std::filesystem::copy_file(module("v1", "report"), path);
    servlet = Dso_load(path.c_str(), "report");
    ASSERT_NE(nullptr, servlet);
    Wrapper_doInit(servlet);
    Wrapper_doDestroy(servlet);
    std::filesystem::copy_file(module("v2", "report"), dir.file("next"));
    // v2 is written under another name and renamed over the path, so the file is replaced instead
    // of rewritten in place.
    std::filesystem::rename(dir.file("next"), path);
    // Reload hands back the same record, now holding v2's handlers, which include doPost.
    EXPECT_EQ(servlet, Dso_reLoad(servlet));
    EXPECT_NE(std::string::npos, methods(servlet).find("Has doPost method: true\n"));
    Wrapper_doInit(servlet);
    Wrapper_doDestroy(servlet);
    // v1 is destroyed before v2 is initialised, both under the name given at load.
    EXPECT_EQ((std::vector<std::string>{"init report v1", "destroy report v1", "init report v2",
                                        "destroy report v2"}),
              ServletJournal_take());

    // The file gone: reported, the record left without a module for its owner to drop
    std::filesystem::remove(path);
    CaptureStderr();
    // A failed reload returns null but leaves the record itself for TearDown to free.
    EXPECT_EQ(nullptr, Dso_reLoad(servlet));
    EXPECT_EQ("Loader: Error loading servlet '" + path + "' -- No such file\n",
              GetCapturedStderr());
    EXPECT_EQ(nullptr, Wrapper_getHandle(servlet));
    EXPECT_EQ("AssertException: servlet", CAUGHT(Dso_reLoad(nullptr)));
}

TEST_F(DsoTest, FilesThatAreNoModules) {
    // Not a regular file: null, nothing reported
    CaptureStderr();
    EXPECT_EQ(nullptr, Dso_load(dir.file("missing.clazz").c_str(), "missing"));
    EXPECT_EQ(nullptr, Dso_load(dir.path.c_str(), "dir"));
    EXPECT_EQ(nullptr, Dso_load(nullptr, "none"));
    EXPECT_EQ("", GetCapturedStderr());

    // Files the dynamic loader refuses: reported with its reason
    std::string garbage = dir.write("garbage.clazz", std::string(4096, 'x'));
    // This module refers to a function nothing defines, so the load fails at symbol resolution.
    std::string unbound = module("v1", "unbound");
    struct {
        std::string path, reason;
    } cases[] = {
        {garbage, garbage + ": "},
        {unbound, unbound + ": undefined symbol: Brolix_noSuchFunction"},
    };
    for (const auto &c : cases) {
        CaptureStderr();
        EXPECT_EQ(nullptr, Dso_load(c.path.c_str(), "x"));
        std::string errors = GetCapturedStderr();
        // Only the start of the message is compared, so any text the loader adds after the given
        // reason is accepted, as long as the message ends in a newline.
        EXPECT_EQ(0u, errors.find("Loader: Error loading servlet '" + c.path + "' -- " + c.reason))
            << errors;
        EXPECT_EQ('\n', errors.back());
    }
}

} // namespace
