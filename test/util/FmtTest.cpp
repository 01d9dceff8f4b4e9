/*
 * Checks the text helpers in util/Fmt: Fmt_value parses a number with an optional size or time
 * unit into bytes or milliseconds, Fmt_bytes2str and Fmt_time2str write a short readable form into
 * a caller buffer and return it. Each test is a table of inputs and expected results, with CAUGHT
 * comparing the exception text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TestUtil.h"
#include "util/Fmt.h"

TEST(FmtTest, ValueUnits) {
    struct {
        const char *input;
        int64_t value;
        // unit is true only when a unit was recognised. For example, "1.5h" is 1.5 × 3,600,000 =
        // 5,400,000 and "0.5 KiB" is 0.5 × 1024 = 512. Bare k, G, T, p and x are no units, but kB
        // and KiB are. Fractions round to nearest: "1.4B" gives 1 and "1.5B" gives 2. A year is
        // 31,556,952,000 ms, that is 365.2425 days.
        bool unit;
    } cases[] = {
        {"10 MB", 10000000, true},
        {"1.5h", 5400000, true},
        {"64", 64, false},
        {"-5s", 5000, true}, // the sign is skipped with any leading text
        {"size=10MB", 10000000, true},
        {"5M", 300000, true}, // an M without B or iB is minutes
        {"2mib", 2097152, true},
        {"10k", 10, false},
        {"5 G", 5, false},
        {"5T", 5, false},
        {"5p", 5, false},
        {"5x", 5, false},
        {"1B", 1, true},
        {"7 bytes", 7, true},
        {"3kB", 3000, true},
        {"3KiB", 3072, true},
        {"0.5 KiB", 512, true},
        {"1GB", 1000000000, true},
        {"1GiB", 1073741824, true},
        {"2TB", 2000000000000, true},
        {"1TiB", 1099511627776, true},
        {"1PB", 1000000000000000, true},
        {"1PiB", 1125899906842624, true},
        {"1 MBps", 1000000, true}, // letters after a unit are ignored
        {"250ms", 250, true},
        {"250 milliseconds", 250, true},
        {"30 seconds", 30000, true},
        {"2 min", 120000, true},
        {"2 Minutes", 120000, true},
        {"1 hour", 3600000, true},
        {"2 days", 172800000, true},
        {"1y", 31556952000, true},
        {"2 years", 63113904000, true},
        {"1.4B", 1, true},
        {"1.5B", 2, true},
        {"1 0 0", 100, false}, // whitespace anywhere is removed first
        {".5h", 1800000, true},
    };
    for (auto &c : cases) {
        Fmt_Value v{};
        // A parse that succeeds must leave no exception text.
        EXPECT_EQ(CAUGHT(v = Fmt_value(c.input)), "") << c.input;
        EXPECT_EQ(v.value, c.value) << c.input;
        EXPECT_EQ(v.unit, c.unit) << c.input;
    }
}

TEST(FmtTest, ValueFailures) {
    struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {nullptr, "NumberFormatException: For input string null"},
        {"", "NumberFormatException: For input string null"},
        {"abc", "NumberFormatException: For input string abc"},
        {" \t ", "NumberFormatException: For input string  \t "},
        {"1e999", "NumberFormatException: For input string 1e999"},
        {"99999999999 PB", "NumberFormatException: For input string 99999999999 PB"},
    };
    // Null and "" both report the word null. Too large a number, or a value that overflows int64
    // once scaled, as 99999999999 PB, echoes the input.
    for (auto &c : cases) EXPECT_EQ(CAUGHT(Fmt_value(c.input)), c.expected);
}

// Steps are powers of 1024 though labelled kB, MB: 1536 / 1024 gives "1.5 kB", and a whole result
// drops the decimal, so 1024 gives "1 kB". At most one decimal shows, so 3.25 GiB reads "3.2 GB".
// The buffer is 10 bytes, so "-1023.5 kB" loses its last letter.
TEST(FmtTest, BytesForPeople) {
    struct {
        double bytes;
        const char *expected;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 kB"},
        {1536, "1.5 kB"},
        {1048576, "1 MB"},
        {-1536, "-1.5 kB"},
        {3.25 * 1073741824.0, "3.2 GB"},
        {1.5 * std::pow(2.0, 70), "1.5 ZB"},
        {std::pow(2.0, 79), "512 ZB"},
        {800.5 * std::pow(2.0, 70), "800.5 ZB"},
        {-1023.5 * 1024, "-1023.5 k"}, // cut to fit 10 bytes
    };
    for (auto &c : cases) {
        char buf[10];
        EXPECT_EQ(Fmt_bytes2str(c.bytes, buf), buf);
        EXPECT_STREQ(buf, c.expected) << c.bytes;
    }
    char buf[10];
    // Both signs of 1e24 and NaN fail the same assertion.
    for (double bad : {1e24, -1e24, (double)NAN})
        EXPECT_EQ(CAUGHT(Fmt_bytes2str(bad, buf)), "AssertException: bytes < 1e+24");
}

// From seconds on, three decimals show unless the value is whole: 90000 ms is 1.5 min, "1.500 m",
// while 7200000 is "2 h". A year here is 365 days, so 31536000000 gives "1 y" and 3.1e12 /
// 31536000000 ≈ 98.3 gives "98.300 y".
TEST(FmtTest, TimeForPeople) {
    struct {
        double milli;
        const char *expected;
    } cases[] = {
        {0, "0 ms"},         {250, "250 ms"},      {999, "999 ms"},        {1500, "1.500 s"},
        {90000, "1.500 m"},  {7200000, "2 h"},     {86400000, "1 d"},      {31536000000, "1 y"},
        {-1500, "-1.500 s"}, {3.1e12, "98.300 y"}, {-3.1e12, "-98.300 y"},
    };
    for (auto &c : cases) {
        char buf[11];
        EXPECT_EQ(Fmt_time2str(c.milli, buf), buf);
        EXPECT_STREQ(buf, c.expected) << c.milli;
    }
    char buf[11];
    // 3.14e12 itself fails, so the bound excludes it.
    for (double bad : {3.14e12, -3.2e12})
        EXPECT_EQ(CAUGHT(Fmt_time2str(bad, buf)), "AssertException: milli < 3.14e+12");
}
