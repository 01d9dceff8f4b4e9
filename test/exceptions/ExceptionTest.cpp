/*
 * Tests the TRY/CATCH/ELSE/FINALLY/END_TRY macros and Exception_throw: how types are matched, the
 * order in which clauses run, how unmatched and rethrown exceptions travel outward, how messages
 * are formatted and cut, and what is reported when nothing catches a throw. The fixture swaps
 * Container_AbortHandler for captureHandler, which stores the formatted report in lastReport and
 * returns, so an uncaught throw can be checked in place. It also resets Container_Debug. The death
 * tests use plain TEST, so the default handler stays installed there.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <cstring>

#include "Container.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"

namespace {

// Holds the last report given to the abort handler; SetUp clears it so a test only sees its own
// reports.
std::string lastReport;

void captureHandler(const char *format, ...) {
    // A report longer than 1023 characters is cut here by vsnprintf.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    lastReport = buf;
}

struct ExceptionTest : ::testing::Test {
    void SetUp() override {
        saved = Container_AbortHandler;
        Container_AbortHandler = captureHandler;
        lastReport.clear();
        Container_Debug = 0;
    }
    // Puts back the saved handler so later tests and the death tests get the default behaviour.
    void TearDown() override {
        Container_AbortHandler = saved;
        Container_Debug = 0;
    }
    void (*saved)(const char *, ...);
};

// Throwing from a separate function checks that a catch reaches across a call; the "%s" format
// keeps any percent signs in msg literal.
void throwIO(const char *msg) {
    THROW(IOException, "%s", msg);
}

} // namespace

// Impostor has the same name as IOException but a different address, so CATCH(IOException) skips
// it and ELSE receives it.
TEST_F(ExceptionTest, TypesAreIdentifiedByAddress) {
    // A different constant with the same name is a different type
    static const Exception_T Impostor = {"IOException"};
    std::string got;
    TRY
        { Exception_throw(&Impostor, __func__, __FILE__, __LINE__, "x"); }
        CATCH(IOException) {
            got = "io";
        }
        ELSE {
            got = Exception_frame.exception->name;
            EXPECT_EQ(Exception_frame.exception, &Impostor);
        }
    END_TRY;
    EXPECT_EQ(got, "IOException");
}

// Only the matching clause runs and ELSE is skipped; a depth of 0 after END_TRY shows the block's
// frame was removed.
TEST_F(ExceptionTest, CatchRunsMatchingClauseOnlyAndFinallyAlways) {
    std::string trace;
    TRY
        {
            trace += "body;";
            throwIO("boom");
            trace += "not reached;";
        }
        CATCH(AssertException) {
            trace += "assert;";
        }
        CATCH(IOException) {
            trace += std::string("io:") + Exception_frame.message + ";";
        }
        ELSE {
            trace += "else;";
        }
        FINALLY {
            trace += "finally;";
        }
    END_TRY;
    EXPECT_EQ(trace, "body;io:boom;finally;");
    EXPECT_EQ(Exception_depth(), 0);
}

TEST_F(ExceptionTest, FinallyRunsAfterNormalBody) {
    std::string trace;
    TRY
        { trace += "body;"; }
        CATCH(IOException) {
            trace += "io;";
        }
        FINALLY {
            trace += "finally;";
        }
    END_TRY;
    EXPECT_EQ(trace, "body;finally;");
}

// The inner block has no matching clause, so its FINALLY runs and the outer handler sees the
// original message, line, function and file. The "%%" in the format becomes a single "%".
// "TestBody" is the method gtest generates for the test.
TEST_F(ExceptionTest, UnmatchedExceptionPassesOnUnchangedAfterInnerFinally) {
    std::string trace;
    int line = 0;
    Exception_Frame_T outer;
    TRY
        {
            TRY
                {
                    line = __LINE__ + 1;
                    THROW(IOException, "disk %s at 100%%", "full");
                }
                CATCH(AssertException) {
                    trace += "inner-assert;";
                }
                FINALLY {
                    trace += "inner-finally;";
                }
            END_TRY;
            trace += "not reached;";
        }
        CATCH(IOException) {
            trace += "outer-io;";
            outer = Exception_frame;
        }
    END_TRY;
    EXPECT_EQ(trace, "inner-finally;outer-io;");
    EXPECT_STREQ(outer.message, "disk full at 100%");
    EXPECT_EQ(outer.line, line);
    EXPECT_STREQ(outer.func, "TestBody");
    EXPECT_STREQ(outer.file, __FILE__);
}

// A throw from inside a handler goes to the outer block, and the expected trace shows that the
// inner FINALLY does not run.
TEST_F(ExceptionTest, HandlerThatThrowsGoesOutwardAndSkipsItsFinally) {
    std::string trace;
    TRY
        {
            TRY
                { throwIO("first"); }
                CATCH(IOException) {
                    trace += "inner-io;";
                    THROW(AssertException, "second");
                }
                FINALLY {
                    trace += "inner-finally;";
                }
            END_TRY;
        }
        CATCH(AssertException) {
            trace += std::string("outer:") + Exception_frame.message + ";";
        }
    END_TRY;
    EXPECT_EQ(trace, "inner-io;outer:second;");
}

// RETHROW passes the stored message on without formatting it again, so "%s %d" stays literal.
TEST_F(ExceptionTest, RethrowCarriesPercentSignsUnchanged) {
    std::string msg;
    TRY
        {
            TRY
                { THROW(AssertException, "%s", "100%s %d"); }
                ELSE {
                    RETHROW;
                }
            END_TRY;
        }
        ELSE {
            msg = Exception_frame.message;
        }
    END_TRY;
    EXPECT_EQ(msg, "100%s %d");
}

// A 600-character message comes out as 510 characters.
TEST_F(ExceptionTest, MessageIsCutAt510Characters) {
    std::string big(600, 'x');
    size_t length = 0;
    TRY
        { THROW(AssertException, "%s", big.c_str()); }
        ELSE {
            length = strlen(Exception_frame.message);
        }
    END_TRY;
    EXPECT_EQ(length, 510u);
}

// ASSERT uses the condition's source text as the message.
TEST_F(ExceptionTest, AssertCarriesConditionText) {
    const char *F = nullptr;
    std::string msg;
    TRY
        { ASSERT(F && *F); }
        CATCH(AssertException) {
            msg = Exception_frame.message;
        }
    END_TRY;
    EXPECT_EQ(msg, "F && *F");
}

// Without debug the report is "Name: message\n". With debug, " raised in func at file:line" is
// added, and "?" stands in for a null func or file. A null message is reported as the type's
// address.
TEST_F(ExceptionTest, UncaughtReportsShortAndDebugForms) {
    const char *file = __FILE__;
    int line = __LINE__ + 1;
    Exception_throw(&AssertException, "fn", file, line, "bad %d", 7);
    EXPECT_EQ(lastReport, "AssertException: bad 7\n");

    Container_Debug = 1;
    Exception_throw(&AssertException, "fn", file, 42, "bad");
    EXPECT_EQ(lastReport, std::string("AssertException: bad\n raised in fn at ") + file + ":42\n");

    Exception_throw(&IOException, nullptr, nullptr, 3, "x");
    EXPECT_EQ(lastReport, "IOException: x\n raised in ? at ?:3\n");

    char expected[128];
    snprintf(expected, sizeof(expected), "IOException: 0x%p\n raised in ? at ?:9\n",
             (const void *)&IOException);
    Exception_throw(&IOException, nullptr, nullptr, 9, nullptr);
    EXPECT_EQ(lastReport, expected);
}

// The exception matches no clause and there is no outer block, so it reaches the handler as
// uncaught.
TEST_F(ExceptionTest, RethrowWithNoOuterBlockIsReportedUncaught) {
    TRY
        { THROW(IOException, "lost"); }
        CATCH(AssertException) {}
    END_TRY;
    EXPECT_EQ(lastReport, "IOException: lost\n");
}

// The anchored regex requires the report to be exactly this one line before exit status 1.
TEST(ExceptionAbort, DefaultHandlerExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            Container_Debug = 0;
            THROW(AssertException, "The control file '%s' is not a file", "/tmp");
        },
        ::testing::ExitedWithCode(1), "^AssertException: The control file '/tmp' is not a file\n$");
}

// In debug mode the default handler ends the process by some other means than exit status 1, and
// the report includes the location.
TEST(ExceptionAbort, DefaultHandlerAbortsWhenDebugging) {
    EXPECT_DEATH(
        {
            Container_Debug = 1;
            THROW(AssertException, "x");
        },
        "AssertException: x\n raised in");
}

// The new thread sees depth 0 while the main thread is inside a TRY, which shows each thread has
// its own stack.
TEST(ExceptionThreads, EachThreadHasItsOwnStack) {
    std::string inThread;
    TRY
        {
            std::thread t([&] {
                EXPECT_EQ(Exception_depth(), 0);
                TRY
                    { THROW(IOException, "thread"); }
                    ELSE {
                        inThread = Exception_frame.message;
                    }
                END_TRY;
            });
            t.join();
        }
    END_TRY;
    EXPECT_EQ(inThread, "thread");
}

#include "TestUtil.h"

// CAUGHT gives "Name: message", or an empty string when nothing is thrown.
TEST(ExceptionTestUtil, CaughtNamesTypeAndMessage) {
    EXPECT_EQ(CAUGHT(THROW(NumberFormatException, "For input string %s", "x")),
              "NumberFormatException: For input string x");
    EXPECT_EQ(CAUGHT((void)0), "");
}
