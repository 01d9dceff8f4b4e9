/*
 * Tests for the error reporter: which level goes to stdout or stderr for each Container_Debug
 * setting, and the optional error log file. capture redirects both streams around one call, and
 * reportAll sends one message at every level followed by every level again with a null format, so
 * the expected strings show that a null format prints nothing. The log file is opened, replaced
 * and closed through Error_init and Error_destroy.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "kernel/Error.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct Output {
    std::string out, err;
};

// Both streams are redirected before the call and read back after it, so each string holds only
// that call's output.
template <typename F> Output capture(F f) {
    CaptureStdout();
    CaptureStderr();
    f();
    Output o;
    o.out = GetCapturedStdout();
    o.err = GetCapturedStderr();
    return o;
}

void reportAll() {
    Error_error("e%d|", 1);
    Error_warn("w%s|", "2");
    Error_info("i|");
    Error_debug("d|");
    Error_verbose("v|");
    // None of the null-format calls add to the expected strings at any level.
    Error_error(nullptr);
    Error_warn(nullptr);
    Error_info(nullptr);
    Error_debug(nullptr);
    Error_verbose(nullptr);
}

} // namespace

TEST(ErrorTest, DestinationsByDebugLevel) {
    struct {
        int level;
        const char *out;
        const char *err;
    } cases[] = {
        {0, "i|", "e1|w2|"},
        {1, "i|d|", "e1|w2|"},
        {2, "i|d|v|", "e1|w2|"},
        {3, "i|d|v|", "e1|w2|"},
    };
    for (auto &c : cases) {
        Container_Debug = c.level;
        Output o = capture(reportAll);
        EXPECT_EQ(o.out, c.out) << "level " << c.level;
        EXPECT_EQ(o.err, c.err) << "level " << c.level;
    }
    Container_Debug = 0;
}

TEST(ErrorTest, ErrorLogGetsErrorsOnlyWithTimeStamp) {
    char tmpl[] = "/tmp/errorlog-XXXXXX";
    // mkstemp creates the file and fills in tmpl; only the path is used, so the descriptor is
    // closed at once.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(Error_getLogger(), nullptr);
    Error_init(tmpl);
    Logger_T first = Error_getLogger();
    ASSERT_NE(first, nullptr);
    Error_init(tmpl); // reopening replaces the logger
    ASSERT_NE(Error_getLogger(), nullptr);
    Output o = capture(reportAll);
    // Logging to a file does not stop errors and warnings from also going to stderr.
    EXPECT_EQ(o.err, "e1|w2|");
    // unbuffered: the entry is in the file before the log is closed
    std::ifstream in(tmpl);
    std::stringstream text;
    text << in.rdbuf();
    // A stamp such as "2000-01-02 03:04:05" is 19 characters, and %n counts the space after it,
    // which gives 20.
    int y, mo, d, h, mi, se, consumed = 0;
    ASSERT_EQ(sscanf(text.str().c_str(), "%4d-%2d-%2d %2d:%2d:%2d %n", &y, &mo, &d, &h, &mi, &se,
                     &consumed),
              6);
    EXPECT_EQ(consumed, 20);
    // From character 19 on the file holds only " e1|", so the warning and the lower levels were
    // not written to the log.
    EXPECT_EQ(text.str().substr(19), " e1|");
    Error_destroy();
    EXPECT_EQ(Error_getLogger(), nullptr);
    // A second destroy with no logger open raises nothing.
    Error_destroy();
    unlink(tmpl);
    EXPECT_EQ(CAUGHT(Error_init(nullptr)), "AssertException: errorLogFile");
    // rfind at position 0 tests for a prefix: an unopenable path raises an IOException whatever
    // its detail text says.
    EXPECT_EQ(CAUGHT(Error_init("/nonexistent/dir/error.log")).rfind("IOException: ", 0), 0u);
}
