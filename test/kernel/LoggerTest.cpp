#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"
#include "kernel/Error.h"
#include "kernel/Logger.h"
#include "system/Time.h"
#include "util/Str.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const char *kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

struct LoggerTest : ::testing::Test {
    TempDir temp{"logger"};
    const std::string dir = temp.path;
    std::vector<Logger_T> loggers;

    void SetUp() override { Container_Debug = 0; }
    void TearDown() override {
        for (Logger_T &L : loggers)
            if (L) Logger_free(&L);
        Error_destroy();
        Reactor_free();
        Container_Debug = 0;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // A logger freed after the test
    Logger_T open(const std::string &file) {
        loggers.push_back(Logger_new(file.c_str()));
        return loggers.back();
    }
    static std::string contents(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The archive name a rotation at t gives file
    static std::string archive(const std::string &file, time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char date[48];
        snprintf(date, sizeof date, ".%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return file + date;
    }
    // Arms a spare timer and returns its key: the lowest record no one holds
    static int takeTimer() {
        Reactor_T R = Reactor_getInstance();
        Timer_T t = Reactor_createTimer(R);
        Timer_setHandler(t, [](Timer_T) {});
        return Reactor_scheduleTimer(R, t, 100000, 0);
    }
    static bool matches(const std::string &text, const std::string &pattern) {
        return std::regex_match(text, std::regex(pattern));
    }
};

TEST_F(LoggerTest, DefaultsAndLinePrefix) {
    std::string file = path("app.log");
    Logger_T L = open(file);
    EXPECT_STREQ(Logger_getFileName(L), file.c_str());
    EXPECT_TRUE(Logger_getTimestamp(L));
    EXPECT_STREQ(Logger_getTimeStampFormat(L), "%Y-%m-%d %H:%M:%S");
    EXPECT_FALSE(Logger_getRotate(L));
    Logger_setUnbuffered(L);

    struct {
        bool timestamp;
        const char *format; // null keeps the current one
        const char *text;
        std::string expected; // the whole file after the entry, as a pattern
    } cases[] = {
        {true, nullptr, "first %d\n", std::string(kStamp) + "first 1\n"},
        {false, nullptr, "bare %d\n", std::string(kStamp) + "first 1\nbare 1\n"},
        {true, "[%Y]", "year %d\n", std::string(kStamp) + R"(first 1\nbare 1\n\[\d{4}\] year 1\n)"},
        // a format that gives an empty text writes no prefix and no space
        {true, "", "empty %d\n",
         std::string(kStamp) + R"(first 1\nbare 1\n\[\d{4}\] year 1\nempty 1\n)"},
    };
    for (auto &c : cases) {
        Logger_setTimestamp(L, c.timestamp);
        if (c.format) Logger_setTimeStampFormat(L, c.format);
        Logger_log(L, c.text, 1);
        // unbuffered: on disk as soon as it is written
        std::string text = contents(file);
        EXPECT_TRUE(matches(text, c.expected)) << c.text << ": " << text;
    }
    EXPECT_STREQ(Logger_getTimeStampFormat(L), "");
    // a null or empty format writes nothing, not even the prefix
    Logger_log(L, nullptr);
    Logger_log(L, "%s", "");
    void (*log)(Logger_T, const char *, ...) = Logger_log; // an empty format on purpose
    log(L, "");
    std::string before = contents(file);
    Logger_setTimestamp(L, false);
    Logger_flog(L, "f%s\n", "log");
    EXPECT_EQ(contents(file), before + "flog\n");
    // appends to what is there
    Logger_T again = open(file);
    Logger_setTimestamp(again, false);
    Logger_log(again, "appended\n");
    Logger_flush(again);
    EXPECT_EQ(contents(file), before + "flog\nappended\n");
}

TEST_F(LoggerTest, ArgumentsAndOpenFailure) {
    Logger_T L = open(path("a.log"));
    for (auto &f : std::vector<std::function<void()>>{
             [] { Logger_getFileName(nullptr); },
             [] { Logger_setUnbuffered(nullptr); },
             [] { Logger_setRotate(nullptr, "day"); },
             [] { Logger_getRotate(nullptr); },
             [] { Logger_setTimestamp(nullptr, true); },
             [] { Logger_getTimestamp(nullptr); },
             [] { Logger_setTimeStampFormat(nullptr, "%Y"); },
             [] { Logger_getTimeStampFormat(nullptr); },
             [] { Logger_log(nullptr, "x"); },
             [] { Logger_flog(nullptr, "x"); },
             [] { Logger_flush(nullptr); },
             [] { Logger_rotate(nullptr); },
             [] {
                 Logger_Access_T e = {};
                 Logger_logAccess(nullptr, &e);
             },
         })
        EXPECT_EQ(CAUGHT(f()), "AssertException: L");
    EXPECT_EQ(CAUGHT(Logger_new(nullptr)), "AssertException: filename && *filename");
    EXPECT_EQ(CAUGHT(Logger_new("")), "AssertException: filename && *filename");
    EXPECT_EQ(CAUGHT(Logger_setTimeStampFormat(L, nullptr)), "AssertException: format");
    EXPECT_EQ(CAUGHT(Logger_new("/nonexistent/dir/x.log")),
              "IOException: Error opening '/nonexistent/dir/x.log' for writing: No such file or "
              "directory");
    Logger_T none = nullptr;
    EXPECT_EQ(CAUGHT(Logger_free(&none)), "AssertException: L && *L");
    // periods: any case; anything else is refused
    for (const char *p : {"day", "WEEK", "Month"})
        EXPECT_EQ(CAUGHT(Logger_setRotate(L, p)), "") << p;
    EXPECT_TRUE(Logger_getRotate(L));
    struct {
        const char *period, *message;
    } bad[] = {
        {"year", "AssertException: Invalid period year"},
        {"", "AssertException: Invalid period "},
        {"days", "AssertException: Invalid period days"},
        {nullptr, "AssertException: Invalid period null"},
    };
    for (auto &b : bad) {
        EXPECT_EQ(CAUGHT(Logger_setRotate(L, b.period)), b.message);
        EXPECT_EQ(CAUGHT(Logger_nextRotation(b.period, 0)), b.message);
    }
}

TEST_F(LoggerTest, DebugLinesOnOpenAndClose) {
    Container_Debug = 1;
    std::string file = path("d.log");
    CaptureStdout();
    Logger_T L = Logger_new(file.c_str());
    Logger_free(&L);
    EXPECT_EQ(L, nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              "Log file '" + file + "' opened\nLog file '" + file + "' closed\n");
}

TEST_F(LoggerTest, BufferedOutputWaitsForFlushOrClose) {
    std::string file = path("access.log");
    Logger_T L = open(file);
    Logger_setTimestamp(L, false);
    Logger_log(L, "one\n");
    EXPECT_EQ(contents(file), "");
    Logger_flush(L);
    EXPECT_EQ(contents(file), "one\n");
    // a line that overflows the 32768-byte buffer is written out without a flush, at least
    // as far as the buffer was filled
    std::string big(40000, 'x');
    Logger_log(L, "%s\n", big.c_str());
    std::string expected = "one\n" + big + "\n";
    std::string text = contents(file);
    EXPECT_GE(text.size(), 4u + 32768u);
    EXPECT_TRUE(expected.compare(0, text.size(), text) == 0);
    Logger_flush(L);
    EXPECT_TRUE(contents(file) == expected);
    // below the buffer size it waits again; freeing writes it out
    Logger_log(L, "two\n");
    EXPECT_TRUE(contents(file) == expected);
    Logger_free(&loggers.back());
    EXPECT_TRUE(contents(file) == expected + "two\n");
}

TEST_F(LoggerTest, FlushTimerWritesBufferedLinesAndFailsForGood) {
    std::string file = path("timer.log");
    Logger_T L = open(file);
    Logger_setTimestamp(L, false);
    Logger_log(L, "pending\n");
    // a buffered logger whose device refuses every write
    Logger_T full = open("/dev/full");
    Logger_log(full, "lost\n");
    Reactor_T R = Reactor_getInstance();
    // Polls the file and stops the loop once the flush timer has written the line (or gives
    // up long after it should have)
    struct Poll {
        std::string file;
        int left = 300;
        bool seen = false; // stop one poll later, once every flush timer due has run
    } poll{file};
    Timer_T t = Reactor_createTimer(R);
    Timer_setData(t, &poll);
    Timer_setHandler(t, [](Timer_T timer) {
        Poll *p = (Poll *)Timer_getData(timer);
        if (p->seen || --p->left == 0) return Reactor_stop(Reactor_getInstance());
        p->seen = contents(p->file) == "pending\n";
    });
    ASSERT_GE(Reactor_scheduleTimer(R, t, 100, 100), 0);
    CaptureStderr();
    Reactor_start(R);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(contents(file), "pending\n");
    EXPECT_GT(poll.left, 0);
    // the failed timer flush was reported once and the logger is silent from then on
    EXPECT_EQ(err, "Error flushing Logger /dev/full -- No space left on device\n");
    CaptureStderr();
    Logger_log(full, "more\n");
    Logger_flush(full);
    Logger_flog(full, "more\n");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LoggerTest, WriteFailureMarksTheLoggerFailed) {
    Logger_T L = open("/dev/full");
    Logger_setUnbuffered(L);
    CaptureStderr();
    Logger_log(L, "first\n");
    EXPECT_EQ(GetCapturedStderr(), "Logger /dev/full -- No space left on device\n");
    CaptureStderr();
    Logger_log(L, "second\n");
    Logger_flush(L);
    Logger_setRotate(L, "day"); // no rotation is scheduled for a failed logger
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(Logger_getRotate(L));

    // A flush that fails is reported, but only a failing write marks the logger failed
    Logger_T B = open("/dev/full");
    Logger_log(B, "buffered\n");
    CaptureStderr();
    Logger_flush(B);
    Logger_flush(B);
    std::string err = GetCapturedStderr();
    const std::string first = "Error flushing Logger /dev/full -- No space left on device\n";
    EXPECT_EQ(err.substr(0, first.size()), first);
    EXPECT_EQ(err.find("Error flushing Logger /dev/full -- ", first.size()), first.size()) << err;
    CaptureStderr();
    Logger_log(B, "after\n");
    Logger_log(B, "again\n");
    EXPECT_EQ(GetCapturedStderr().rfind("Logger /dev/full -- ", 0), 0u);
}

TEST_F(LoggerTest, ErrorLogReportsItsOwnFailureOnStandardErrorOnly) {
    // The error log's failure report must not go back into the error log (its lock is held)
    Error_init("/dev/full");
    CaptureStderr();
    Error_error("Error: something\n");
    Error_error("Error: more\n");
    EXPECT_EQ(GetCapturedStderr(),
              "Logger /dev/full -- No space left on device\nError: something\nError: more\n");
    // another logger's failure goes to the error log and standard error
    std::string errors = path("error.log");
    Error_init(errors.c_str());
    Logger_T L = open("/dev/full");
    Logger_setUnbuffered(L);
    CaptureStderr();
    Logger_log(L, "x\n");
    EXPECT_EQ(GetCapturedStderr(), "Logger /dev/full -- No space left on device\n");
    EXPECT_TRUE(matches(contents(errors),
                        std::string(kStamp) + "Logger /dev/full -- No space left on device\n"));
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
    std::string file = path("threads.log");
    Logger_T L = open(file);
    Logger_setUnbuffered(L);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([L, t] {
            for (int i = 0; i < 200; i++) Logger_log(L, "thread %d line %d %s\n", t, i, "abcdefgh");
        });
    for (auto &t : threads) t.join();
    std::istringstream in(contents(file));
    std::string line;
    int count = 0;
    std::regex pattern(std::string(kStamp) + R"(thread \d line \d+ abcdefgh)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        count++;
    }
    EXPECT_EQ(count, 800);
}

TEST_F(LoggerTest, RotationArchivesTheFileAndStartsANewOne) {
    std::string file = path("app.log");
    Logger_T L = open(file);
    Logger_setTimestamp(L, false);
    Logger_setRotate(L, "day");
    Logger_log(L, "old buffered\n"); // still in the buffer: the close must write it out
    time_t before = time(nullptr);
    Logger_rotate(L);
    time_t after = time(nullptr);
    std::string name = archive(file, before);
    if (!std::filesystem::exists(name)) name = archive(file, after); // midnight passed
    EXPECT_TRUE(matches(std::filesystem::path(name).filename().string(), R"(app\.log\.\d{8})"))
        << name;
    EXPECT_EQ(contents(name), "old buffered\n");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(contents(file), "");
    Logger_log(L, "new\n");
    Logger_flush(L);
    EXPECT_EQ(contents(file), "new\n");
    EXPECT_EQ(contents(name), "old buffered\n");
    // the new file keeps the logger's settings: still buffered
    Logger_log(L, "later\n");
    EXPECT_EQ(contents(file), "new\n");
    // every file of the directory: the log and one archive
    int files = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) (void)e, files++;
    EXPECT_EQ(files, 2);
}

TEST_F(LoggerTest, FailedRenameKeepsLoggingIntoTheSameFile) {
    std::string file = path("app.log");
    Logger_T L = open(file);
    Logger_setUnbuffered(L);
    Logger_setTimestamp(L, false);
    Logger_setRotate(L, "week");
    Logger_log(L, "before\n");
    time_t now = time(nullptr);
    // a directory where the archive would go makes the rename fail
    for (time_t t : {now, now + 120}) std::filesystem::create_directory(archive(file, t));
    CaptureStderr();
    Logger_rotate(L);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(matches(err, "Logger: Could not rename logfile " + file + " to " + file +
                                 R"(\.\d{8} -- Is a directory\n)"))
        << err;
    Logger_log(L, "after\n");
    EXPECT_EQ(contents(file), "before\nafter\n");
    // the next rotation is still pending: it holds the only record so far
    EXPECT_EQ(takeTimer(), 1);
}

TEST_F(LoggerTest, FailedReopenSilencesTheLogger) {
    std::string file = path("app.log");
    Logger_T L = open(file);
    Logger_setUnbuffered(L);
    Logger_setRotate(L, "month");
    time_t now = time(nullptr);
    for (time_t t : {now, now + 120}) std::filesystem::create_directory(archive(file, t));
    // the path now names a pipe without a reader, which cannot be opened for writing
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    CaptureStderr();
    Logger_rotate(L);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(takeTimer(), 0); // no further rotation was scheduled
    EXPECT_NE(err.find("Logger: Could not reopen log file " + file + " -- Error opening '" + file +
                       "' for writing: No such device or address\n"),
              std::string::npos)
        << err;
    CaptureStderr();
    Logger_log(L, "dropped\n");
    Logger_flush(L);
    Logger_rotate(L);
    Logger_setRotate(L, "day");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(takeTimer(), 1);
    EXPECT_TRUE(std::filesystem::is_fifo(file));
}

TEST_F(LoggerTest, NextRotationAcrossPeriodEnds) {
    struct {
        const char *period;
        int from[6]; // year, month, day, hour, minute, second (UTC)
        int to[3];   // year, month, day at 00:00 UTC
    } cases[] = {
        {"day", {2026, 1, 31, 15, 30, 0}, {2026, 2, 1}},
        {"day", {2026, 12, 31, 23, 59, 59}, {2027, 1, 1}},
        {"day", {2026, 3, 1, 0, 0, 0}, {2026, 3, 2}},
        {"day", {2024, 2, 28, 12, 0, 0}, {2024, 2, 29}},
        {"day", {2026, 2, 28, 12, 0, 0}, {2026, 3, 1}},
        {"week", {2026, 3, 1, 10, 0, 0}, {2026, 3, 8}},  // Sunday: a full week ahead
        {"week", {2026, 3, 1, 0, 0, 0}, {2026, 3, 8}},   // Sunday at midnight
        {"week", {2026, 2, 28, 23, 0, 0}, {2026, 3, 1}}, // Saturday
        {"week", {2026, 12, 30, 8, 0, 0}, {2027, 1, 3}}, // Wednesday, across the year
        {"WEEK", {2026, 1, 26, 0, 0, 1}, {2026, 2, 1}},  // Monday, across the month
        {"month", {2026, 1, 31, 12, 0, 0}, {2026, 2, 1}},
        {"month", {2026, 2, 1, 0, 0, 0}, {2026, 3, 1}},
        {"month", {2026, 12, 15, 9, 0, 0}, {2027, 1, 1}},
        {"month", {2024, 2, 29, 23, 59, 59}, {2024, 3, 1}},
        {"Month", {2026, 8, 31, 23, 0, 0}, {2026, 9, 1}},
    };
    for (auto &c : cases) {
        int64_t from = Time_build(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]);
        int64_t next = Logger_nextRotation(c.period, from);
        EXPECT_EQ(next, Time_build(c.to[0], c.to[1], c.to[2], 0, 0, 0))
            << c.period << " " << c.from[0] << "-" << c.from[1] << "-" << c.from[2];
        time_t t = (time_t)next;
        struct tm tm;
        gmtime_r(&t, &tm);
        if (Str_isEqual(c.period, "week")) {
            EXPECT_EQ(tm.tm_wday, 0) << c.from[2];
        }
    }
}

TEST_F(LoggerTest, FreeReleasesEveryTimer) {
    Logger_T L = Logger_new(path("t.log").c_str()); // flush timer: key 0
    Logger_setRotate(L, "day");                     // rotation: key 1
    Logger_setRotate(L, "week");                    // replaces it: still one rotation timer
    Logger_setUnbuffered(L);                        // the flush timer goes
    auto take = takeTimer;
    EXPECT_EQ(take(), 0); // the cancelled flush timer's record
    EXPECT_EQ(take(), 2); // key 1 is the one pending rotation
    Logger_free(&L);
    EXPECT_EQ(L, nullptr);
    EXPECT_EQ(take(), 1); // freed with the logger
    // a buffered, rotating logger gives both back
    Logger_T M = Logger_new(path("u.log").c_str());
    Logger_setRotate(M, "month");
    Logger_free(&M);
    EXPECT_EQ(take(), 3);
    EXPECT_EQ(take(), 4);
    EXPECT_EQ(take(), 5);
}

TEST_F(LoggerTest, AccessLogLine) {
    std::string file = path("access.log");
    Logger_T L = open(file);
    Logger_setTimestamp(L, false);
    Logger_Access_T full = {"192.0.2.7", "alice",
                            "GET",       "/index.html",
                            "HTTP/1.1",  200,
                            1234,        "http://example.com/a",
                            "curl/8.0",  Time_milli() - 5000};
    Logger_logAccess(L, &full);
    Logger_Access_T bare = {"::1", nullptr, "POST",  "/login", "HTTP/1.0",
                            404,   0,       nullptr, nullptr,  Time_milli()};
    Logger_logAccess(L, &bare);
    Logger_flush(L);
    const char *when = R"(\[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\])";
    std::istringstream in(contents(file));
    std::string line;
    std::smatch m;
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex(std::string(R"(192\.0\.2\.7 - alice )") + when +
                                            R"( "GET /index\.html HTTP/1\.1" 200 1234 )"
                                            R"("http://example\.com/a" "curl/8\.0" (\d+))")))
        << line;
    EXPECT_GE(std::stoll(m[1]), 5000); // the time taken counts from when the request was read
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(std::regex_match(line, std::regex(std::string("::1 - - ") + when +
                                                  R"( "POST /login HTTP/1\.0" 404 0 "-" "-" \d+)")))
        << line;
    EXPECT_FALSE(std::getline(in, line));
}

// Client-given texts can never break the line apart or forge fields
TEST_F(LoggerTest, AccessLogLineEscapesClientTexts) {
    const struct {
        const char *given, *logged;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"line\r\nbreak", "line\\x0d\\x0abreak"},
        {"tab\tdel\x7f\x1f", "tab\\x09del\\x7f\\x1f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    std::string file = path("escape.log");
    Logger_T L = open(file);
    Logger_setTimestamp(L, false);
    for (const auto &c : cases) {
        Logger_Access_T e = {"h", c.given, "GET", c.given, "HTTP/1.1", 200, 1, c.given, c.given,
                             Time_milli()};
        Logger_logAccess(L, &e);
    }
    Logger_flush(L);
    std::istringstream in(contents(file));
    for (const auto &c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << c.given;
        std::string g = c.logged;
        std::string head = "h - " + g + " [";
        std::string request = "] \"GET " + g + " HTTP/1.1\" 200 1 \"" + g + "\" \"" + g + "\" ";
        EXPECT_EQ(line.compare(0, head.size(), head), 0) << c.given << ": " << line;
        EXPECT_NE(line.find(request), std::string::npos) << c.given << ": " << line;
        EXPECT_EQ(Logger_escape(c.given), g);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(in, rest)) << rest; // every line stayed one line
}

// Workers log their answers at once: each stamped line stays whole
TEST_F(LoggerTest, ConcurrentAccessLinesStayWhole) {
    std::string file = path("access-threads.log");
    Logger_T L = open(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([L, t] {
            std::string user = "user" + std::to_string(t);
            for (int i = 0; i < 300; i++) {
                std::string uri = "/page/" + std::to_string(i);
                Logger_Access_T e = {"10.0.0.1", user.c_str(), "GET", uri.c_str(), "HTTP/1.1",
                                     200, i, nullptr, "agent", Time_milli()};
                Logger_logAccess(L, &e);
            }
        });
    for (auto &t : threads) t.join();
    Logger_flush(L);
    std::istringstream in(contents(file));
    std::string line;
    std::regex pattern(std::string(kStamp) +
                       R"(10\.0\.0\.1 - user\d \[[^\]]+\] "GET /page/(\d+) HTTP/1\.1" 200 (\d+) "-" "agent" \d+)");
    std::smatch m;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        EXPECT_EQ(m[1], m[2]);
        count++;
    }
    EXPECT_EQ(count, 1200);
}

} // namespace

// root making a log in a directory another user owns (an administration command on an
// installed server's home) hands the file to that user, so the server can write it too
TEST_F(LoggerTest, RootCreatedLogGoesToTheDirectoryOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const struct {
        const char *name;
        uid_t directoryOwner;
    } cases[] = {{"other.log", 65534}, {"root.log", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(dir.c_str(), c.directoryOwner, c.directoryOwner), 0);
        std::string file = path(c.name);
        Logger_T L = open(file);
        Logger_log(L, "line\n");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.directoryOwner);
        EXPECT_EQ(st.st_gid, (gid_t)c.directoryOwner);
    }
}
