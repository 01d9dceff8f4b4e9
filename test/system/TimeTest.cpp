/*
 * Checks the Time module with gtest: conversion between epoch seconds, calendar fields and text,
 * calendar arithmetic, cron matching, formatting, clock readings, sleeps and retry backoff. The
 * helpers work alongside the calls under test. LocalZone swaps TZ for one scope, so a test can
 * show which calls follow local time and which stay in UTC. utc builds expected values through
 * timegm, independent of the code under test. str and TimeHolder manage buffers and handles.
 * Failures are compared through CAUGHT, which gives the "Type: message" text of what a call threw.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "TestUtil.h"
#include "system/Time.h"

namespace {

// Sets the local time zone for the life of the object and restores the old one
class LocalZone {
  public:
    // The old value is copied into a std::string before setenv, because the pointer getenv returns
    // may no longer be valid after the environment changes; tzset makes the C library reread TZ at
    // once.
    explicit LocalZone(const char *zone) {
        const char *old = getenv("TZ");
        hadOld = old != nullptr;
        if (old) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the exact earlier state, unsetting TZ when none was set, so later tests see the
    // process default zone.
    ~LocalZone() {
        if (hadOld)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the library would keep the test zone until something else called tzset.
        tzset();
    }

  private:
    // Tells a TZ that was absent apart from one that was present, since saved alone cannot show
    // this.
    bool hadOld = false;
    std::string saved;
};

// month and day are 1-based like the Time API and are shifted into tm's 0-based month and years
// since 1900; timegm reads the fields as UTC whatever TZ says, so utc(1970, 1, 1) is 0 in every
// zone.
int64_t utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

// Time_str writes into buf and returns it; the text is copied into the std::string before the
// stack buffer goes away.
std::string str(int64_t t) {
    char buf[TIME_STR_SIZE];
    return Time_str(t, buf);
}

// Frees the handle at scope end even when a check fails; it skips a null handle because Time_free
// asserts on one.
struct TimeHolder {
    Time_T t;
    explicit TimeHolder(Time_T t) : t(t) {}
    ~TimeHolder() {
        if (t) Time_free(&t);
    }
};

} // namespace

TEST(TimeTest, HttpDateIsTwentyNineCharactersOfUtc) {
    struct {
        int64_t t;
        const char *expected;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2145916799, "Thu, 31 Dec 2037 23:59:59 GMT"},
    };
    // In POSIX TZ syntax the sign is inverted, so "XYZ-3" is three hours east of UTC; a UTC result
    // that differs from local time shows here.
    LocalZone zone("XYZ-3"); // the local zone must not show
    // Each time twice in a row and the list twice: a text made before is given again
    // only for its own time
    for (int round = 0; round < 2; round++)
        for (auto &c : cases)
            for (int again = 0; again < 2; again++) {
                char buf[TIME_STR_SIZE];
                // Filling with 'x' means a missing terminator or a short write would fail the
                // string and length checks below.
                memset(buf, 'x', sizeof(buf));
                // Time_str returns its own buffer argument, not a copy.
                EXPECT_EQ(buf, Time_str(c.t, buf));
                EXPECT_STREQ(c.expected, buf);
                EXPECT_EQ(29u, strlen(buf));
            }
    // A null buffer yields null instead of a write.
    EXPECT_EQ(nullptr, Time_str(0, nullptr));
}

TEST(TimeTest, LocalStringAndFieldsFollowTheLocalZone) {
    LocalZone zone("XYZ-3");
    int64_t t = 784111777; // 08:49:37 UTC, 11:49:37 three hours east
    char buf[TIME_LOCALSTR_SIZE];
    // Unlike Time_str, the local form ends after the seconds with no zone name.
    EXPECT_STREQ("Sun, 06 Nov 1994 11:49:37", Time_localStr(t, buf));
    EXPECT_EQ(nullptr, Time_localStr(t, nullptr));
    EXPECT_EQ(37, Time_seconds(t));
    EXPECT_EQ(49, Time_minutes(t));
    EXPECT_EQ(11, Time_hour(t));
    // Weekday counts from 0 for Sunday, while month (11 here for November) counts from 1, unlike
    // tm_mon.
    EXPECT_EQ(0, Time_weekday(t));
    EXPECT_EQ(6, Time_day(t));
    EXPECT_EQ(11, Time_month(t));
    EXPECT_EQ(1994, Time_year(t));
    // New Year's Eve in UTC is already New Year's Day locally
    int64_t eve = utc(1999, 12, 31, 22, 0, 0);
    // 22:00 UTC plus three hours is 01:00 on 1 January 2000, so year, month and day all roll over
    // together.
    EXPECT_EQ(2000, Time_year(eve));
    EXPECT_EQ(1, Time_month(eve));
    EXPECT_EQ(1, Time_day(eve));
}

TEST(TimeTest, ParsePicksOutDatesAndRefusesIncompleteOnes) {
    struct {
        const char *text;
        int64_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun Nov 16 08:49:37 1994", utc(1994, 11, 16, 8, 49, 37)},
        {"06 Nov 1994", utc(1994, 11, 6)},
        {"06 nOV 1994 23:59:59", utc(1994, 11, 6, 23, 59, 59)},
        // Zone offsets are not read, nor taken for a year; a dash inside a date is no offset
        {"Tue, 29 Feb 2000 12:00:00 +0200", utc(2000, 2, 29, 12)},
        {"Tue, 29 Feb 2000 12:00:00 -0500", utc(2000, 2, 29, 12)},
        {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"1994 Nov 06", utc(1994, 11, 6)},
        {"06 Nov 1994 07 Dec 2001", utc(2001, 12, 7)}, // later fields replace earlier ones
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun Nov  6 08:49:37 1994", -1},       // one-digit day
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1}, // two-digit year
        {"2024-01-15T10:00:00Z", -1},           // no month name
        {"Nov 1994", -1},
        {"06 1994", -1},
        {"06 Nov", -1},
        {"", -1},
        {"0", -1},
        {"No", -1},
    };
    // The input is streamed with each check so a mismatch names the text that failed.
    for (auto &c : cases) EXPECT_EQ(c.expected, Time_parse(c.text)) << c.text;
    // -1 is the only failure value; the epoch itself parses to 0, as the case list shows.
    EXPECT_EQ(-1, Time_parse(nullptr));
    // What Time_str writes, Time_parse reads back
    for (int64_t t : {int64_t(0), int64_t(784111777), int64_t(951868799), int64_t(2145916799)})
        EXPECT_EQ(t, Time_parse(str(t).c_str())) << t;
}

TEST(TimeTest, ParseHttpTakesTheThreeHttpDateFormsAndNothingElse) {
    // Two-digit years are resolved against this reference: 2026 plus 50 is 2076, so "76" becomes
    // 2076 while "77" falls back to 1977.
    int64_t now = utc(2026, 12, 13, 20, 0, 0);
    struct {
        const char *text;
        int64_t expected;
    } cases[] = {
        // The preferred form, the obsolete one with a two-digit year, and asctime's
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", utc(1994, 11, 16, 8, 49, 37)},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", utc(2000, 2, 29, 23, 59, 59)},
        {"Sat, 31 Dec 2005 23:59:60 GMT", utc(2006, 1, 1)}, // a leap second
        {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", 784111777},
        // A two-digit year is at most 50 years ahead of now
        {"Monday, 01-Jan-76 00:00:00 GMT", utc(2076, 1, 1)},
        {"Friday, 01-Jan-77 00:00:00 GMT", utc(1977, 1, 1)},
        {"Saturday, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1)},
        // Fields out of range
        {"Mon, 99 Nov 2026 99:99:99 GMT", -1},
        {"Mon, 00 Nov 2026 10:00:00 GMT", -1},
        {"Mon, 31 Nov 2026 10:00:00 GMT", -1},
        {"Thu, 29 Feb 2001 10:00:00 GMT", -1},
        {"Mon, 02 Nov 2026 24:00:00 GMT", -1},
        {"Mon, 02 Nov 2026 10:60:00 GMT", -1},
        {"Mon, 02 Nov 2026 10:00:61 GMT", -1},
        {"Sun Nov 32 08:49:37 1994", -1},
        {"Sunday, 06-Nov-94 25:49:37 GMT", -1},
        // Names that are no weekday or month, or in the wrong form's spelling
        {"Mon, 02 Nos 2026 10:00:00 GMT", -1},
        {"Xyz, 02 Nov 2026 10:00:00 GMT", -1},
        {"mon, 02 nov 2026 10:00:00 GMT", -1},
        {"Monday, 02 Nov 2026 10:00:00 GMT", -1},
        {"Mon, 02-Nov-26 10:00:00 GMT", -1},
        {"Sundae, 06-Nov-94 08:49:37 GMT", -1},
        // Short, long or differently laid out
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", -1},
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Nov 1994 08:49:37 +0000", -1},
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun,  06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 94 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 8:49:37 GMT", -1},
        {"Sun Nov 6 08:49:37 1994", -1},
        {"Sun Nov  6 08:49:37 1994 GMT", -1},
        {"06 Nov 1994", -1},
        {"2024-01-15T10:00:00Z", -1},
        {"not a date", -1},
        {"", -1},
        // Before the epoch: not a time this clock can give
        {"Sun, 06 Nov 1960 08:49:37 GMT", -1},
    };
    // Every case uses the same now, so the two-digit year results do not depend on the real clock.
    for (auto &c : cases) EXPECT_EQ(c.expected, Time_parseHttp(c.text, now)) << c.text;
    EXPECT_EQ(-1, Time_parseHttp(nullptr, now));
    // What Time_str writes, Time_parseHttp reads back
    for (int64_t t : {int64_t(0), int64_t(784111777), int64_t(951868799), int64_t(2145916799)})
        EXPECT_EQ(t, Time_parseHttp(str(t).c_str(), now)) << t;
}

TEST(TimeTest, BuildAgreesWithTheCalendarAndChecksRanges) {
    struct {
        int y, mo, d, h, mi, s;
    } dates[] = {{1970, 1, 1, 0, 0, 0},     {1972, 2, 29, 12, 0, 0},   {1972, 3, 1, 0, 0, 0},
                 {2000, 2, 29, 23, 59, 59}, {2000, 3, 1, 0, 0, 0},     {2023, 12, 31, 1, 2, 3},
                 {2024, 3, 1, 0, 0, 0},     {2037, 12, 31, 23, 59, 59}};
    // Each date must give the same seconds as timegm, covering leap days and both sides of the
    // February to March boundary in leap and century years.
    for (auto &d : dates)
        EXPECT_EQ(utc(d.y, d.mo, d.d, d.h, d.mi, d.s), Time_build(d.y, d.mo, d.d, d.h, d.mi, d.s))
            << d.y << "-" << d.mo << "-" << d.d;
    // Each row breaks exactly one range; the messages show the accepted years stop at 2037 and
    // seconds allow up to 61.
    struct {
        int y, mo, d, h, mi, s;
        const char *message;
    } bad[] = {
        {2038, 1, 1, 0, 0, 0, "year is outside the range (1970..2037)"},
        {1969, 12, 31, 0, 0, 0, "year is outside the range (1970..2037)"},
        {2000, 0, 1, 0, 0, 0, "month is outside the range (1..12)"},
        {2000, 13, 1, 0, 0, 0, "month is outside the range (1..12)"},
        {2000, 1, 0, 0, 0, 0, "day is outside the range (1..31)"},
        {2000, 1, 32, 0, 0, 0, "day is outside the range (1..31)"},
        {2000, 1, 1, 24, 0, 0, "hour is outside the range (0..23)"},
        {2000, 1, 1, -1, 0, 0, "hour is outside the range (0..23)"},
        {2000, 1, 1, 0, 60, 0, "min is outside the range (0..59)"},
        {2000, 1, 1, 0, 0, 62, "sec is outside the range (0..61)"},
    };
    // Time_build and Time_create must refuse the same fields with the same text.
    for (auto &b : bad) {
        EXPECT_EQ(std::string("AssertException: ") + b.message,
                  CAUGHT(Time_build(b.y, b.mo, b.d, b.h, b.mi, b.s)));
        EXPECT_EQ(std::string("AssertException: ") + b.message,
                  CAUGHT(Time_create(b.y, b.mo, b.d, b.h, b.mi, b.s, 0)));
    }
}

TEST(TimeTest, CreateAcceptsTheLastSecondOf2037) {
    TimeHolder d(Time_create(2037, 12, 31, 23, 59, 59, 250000));
    EXPECT_EQ(2145916799, Time_getTime(d.t));
    EXPECT_EQ(250000, Time_getUsec(d.t));
    // The milliseconds are 2145916799 * 1000 plus 250000 / 1000, giving 2145916799250.
    EXPECT_EQ(2145916799250LL, Time_getTimeMilli(d.t));
    // The float form is seconds plus usec / 1e6, so 0.25 here.
    EXPECT_DOUBLE_EQ(2145916799.25, Time_toFloat(d.t));
    EXPECT_EQ(2037, Time_getYear(d.t));
    EXPECT_EQ(12, Time_getMonth(d.t));
    EXPECT_EQ(31, Time_getDay(d.t));
    EXPECT_EQ(23, Time_getHour(d.t));
    EXPECT_EQ(59, Time_getMinutes(d.t));
    EXPECT_EQ(59, Time_getSeconds(d.t));
    // 31 December 2037 is a Thursday, weekday 4 when counting from Sunday as 0.
    EXPECT_EQ(4, Time_getWeekDay(d.t));
    // Day of year counts from 0, so the last day of the common year 2037 is 364.
    EXPECT_EQ(364, Time_getDayOfYear(d.t));
    EXPECT_EQ("AssertException: year is outside the range (1970..2037)",
              CAUGHT(Time_setYear(d.t, 2038)));
    // A refused setter must leave the held time as it was.
    EXPECT_EQ(2145916799, Time_getTime(d.t)); // the refused year changed nothing
}

// Overflow spills into the next field the way mktime does: 31 January plus one month is 31
// February, and 2023 has 28 days in February, so it lands 3 days later on 3 March.
TEST(TimeTest, SettersAndAddersNormaliseOverflowingFields) {
    struct {
        const char *what;
        void (*change)(Time_T);
        int64_t start, expected;
    } cases[] = {
        {"31 Jan + 1 month, common year", [](Time_T t) { Time_addMonths(t, 1); }, utc(2023, 1, 31),
         utc(2023, 3, 3)},
        {"31 Jan + 1 month, leap year", [](Time_T t) { Time_addMonths(t, 1); }, utc(2024, 1, 31),
         utc(2024, 3, 2)},
        {"1 Mar - 1 day, leap year", [](Time_T t) { Time_addDays(t, -1); }, utc(2024, 3, 1),
         utc(2024, 2, 29)},
        {"29 Feb + 1 year", [](Time_T t) { Time_addYears(t, 1); }, utc(2024, 2, 29),
         utc(2025, 3, 1)},
        {"day 32 of January", [](Time_T t) { Time_setDay(t, 32); }, utc(2023, 1, 10),
         utc(2023, 2, 1)},
        {"day 0 borrows", [](Time_T t) { Time_setDay(t, 0); }, utc(2023, 3, 10), utc(2023, 2, 28)},
        {"month 13", [](Time_T t) { Time_setMonth(t, 13); }, utc(2023, 5, 10), utc(2024, 1, 10)},
        {"month 0", [](Time_T t) { Time_setMonth(t, 0); }, utc(2023, 5, 10), utc(2022, 12, 10)},
        {"hour 25", [](Time_T t) { Time_setHour(t, 25); }, utc(2023, 12, 31, 5),
         utc(2024, 1, 1, 1)},
        {"minute -1", [](Time_T t) { Time_setMinutes(t, -1); }, utc(2023, 1, 1, 0, 30),
         utc(2022, 12, 31, 23, 59)},
        {"second 90", [](Time_T t) { Time_setSeconds(t, 90); }, utc(2023, 1, 1, 0, 0, 10),
         utc(2023, 1, 1, 0, 1, 30)},
        {"year 2000", [](Time_T t) { Time_setYear(t, 2000); }, utc(1999, 6, 15), utc(2000, 6, 15)},
        {"-12 months", [](Time_T t) { Time_addMonths(t, -12); }, utc(2023, 1, 15),
         utc(2022, 1, 15)},
    };
    for (auto &c : cases) {
        // Time_at wraps a given count of epoch seconds in a new Time_T.
        TimeHolder d(Time_at(c.start));
        c.change(d.t);
        EXPECT_EQ(c.expected, Time_getTime(d.t)) << c.what;
        // Weekday, day of year and the rendering follow the new time
        struct tm tm;
        // gmtime_r gives reference weekday and day-of-year values for the expected UTC time.
        time_t e = (time_t)c.expected;
        gmtime_r(&e, &tm);
        EXPECT_EQ(tm.tm_wday, Time_getWeekDay(d.t)) << c.what;
        EXPECT_EQ(tm.tm_yday, Time_getDayOfYear(d.t)) << c.what;
        // Time_toString is the first 25 characters of the HTTP form, up to the seconds, followed
        // by " +0000".
        EXPECT_EQ(str(c.expected).substr(0, 25) + " +0000", Time_toString(d.t)) << c.what;
    }
    // Time_add takes years, months and days in that order and returns seconds rather than changing
    // a Time_T.
    EXPECT_EQ(utc(2023, 3, 3), Time_add(utc(2023, 1, 31), 0, 1, 0));
    EXPECT_EQ(utc(2025, 3, 1), Time_add(utc(2024, 2, 29), 1, 0, 0));
    EXPECT_EQ(utc(2022, 12, 31), Time_add(utc(2023, 1, 1), 0, 0, -1));
    // All three amounts are applied before normalising: 2025, month 3, day 29 + 10 = 39, which
    // becomes 8 April.
    EXPECT_EQ(utc(2025, 4, 8), Time_add(utc(2024, 2, 29), 1, 1, 10)); // 39 March
}

TEST(TimeTest, UtcFieldsAreNotMovedByALocalDaylightSavingGap) {
    // 02:30 on 31 March 2024 does not exist in Central European local time, but it is
    // a plain UTC time and must stay as set
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    TimeHolder d(Time_create(2024, 3, 31, 0, 0, 0, 0));
    // Setting hour then minutes through local conversion could be pushed an hour forward by the
    // gap; the checks prove UTC is used.
    Time_setHour(d.t, 2);
    Time_setMinutes(d.t, 30);
    EXPECT_EQ(utc(2024, 3, 31, 2, 30), Time_getTime(d.t));
    EXPECT_EQ(2, Time_getHour(d.t));
    // Time_add keeps the same UTC clock reading across the gap: 02:30 plus one day is 02:30 again.
    EXPECT_EQ(utc(2024, 3, 31, 2, 30), Time_add(utc(2024, 3, 30, 2, 30), 0, 0, 1));
}

// Differences are rounded half up: 36 hours is 1.5 days and gives 2, while -36 hours is -1.5 and
// gives -1 for the signed Time_daysTo but 2 for Time_daysBetween, which is symmetric in its
// arguments.
TEST(TimeTest, DaysAreRoundedHalfUp) {
    int64_t base = utc(2024, 1, 1);
    struct {
        int64_t seconds;
        int daysTo, between;
    } cases[] = {
        {36 * 3600, 2, 2}, {11 * 3600, 0, 0},  {12 * 3600, 1, 1},   {0, 0, 0},
        {86400, 1, 1},     {-11 * 3600, 0, 0}, {-36 * 3600, -1, 2}, {-37 * 3600, -2, 2},
        {-86400, -1, 1},   {-12 * 3600, 0, 1},
    };
    for (auto &c : cases) {
        TimeHolder a(Time_at(base)), b(Time_at(base + c.seconds));
        EXPECT_EQ(c.daysTo, Time_daysTo(a.t, b.t)) << c.seconds;
        EXPECT_EQ(c.between, Time_daysBetween(base, base + c.seconds)) << c.seconds;
        EXPECT_EQ(c.between, Time_daysBetween(base + c.seconds, base)) << c.seconds;
    }
    TimeHolder a(Time_at(base));
    // A null second time is an assertion, not a zero result.
    EXPECT_EQ("AssertException: time", CAUGHT(Time_daysTo(a.t, nullptr)));
}

// Minutes are always written, while a zero day or hour count is left out, as in "2d, 4m"; a
// negative input gives an empty string.
TEST(TimeTest, UptimeNamesTheLargestUnitsFirst) {
    struct {
        int64_t seconds;
        const char *expected;
    } cases[] = {
        {3600 * 26 + 60 * 5, "1d, 2h, 5m"},
        {59, "0m"},
        {0, "0m"},
        {3 * 3600, "3h, 0m"},
        {2 * 86400 + 4 * 60, "2d, 4m"},
        {2 * 86400 + 3 * 3600 + 4 * 60 + 59, "2d, 3h, 4m"},
        {-1, ""},
        {INT64_MAX, "106751991167300d, 15h, "}, // cut to the buffer, never past it
    };
    for (auto &c : cases) {
        // TIME_UPTIME_SIZE bounds the text, which is why the INT64_MAX case stops after the hours.
        char buf[TIME_UPTIME_SIZE];
        EXPECT_STREQ(c.expected, Time_uptime(c.seconds, buf)) << c.seconds;
    }
}

TEST(TimeTest, IncronMatchesLocalTimeAgainstFiveFields) {
    LocalZone zone("XYZ-3");
    // Wednesday 15 May 2024, 12:00 local
    int64_t noon = utc(2024, 5, 15, 9, 0, 0);
    struct {
        const char *cron;
        int64_t t;
        bool expected;
    } cases[] = {
        {"0 12 * * *", noon, true},
        {"0 12 * * *", noon + 60, false},
        {"0 12 * * *", noon + 3600, false},
        {"0 9 * * *", noon, false}, // 09:00 UTC is not 09:00 local
        {"* * * * *", noon + 1234, true},
        {"0 12 15 5 3", noon, true},
        {"0 12 15 5 4", noon, false},
        {"0-10 9-17 * * 1-5", noon + 600, true},
        {"0-10 9-17 * * 1-5", noon + 660, false},
        {"15,0,45 * * * *", noon, true},
        {"15,30,45 * * * *", noon, false},
        {"0 11,12 * 4,5 *", noon, true},
        {"  0\t12 *  * *  ", noon, true},
        {"*/5 * * * *", noon, false},
        {"0 12 * * mon", noon, false},
        {"0 12 * *", noon, false},
        {"0 12 * * * *", noon, false},
        {"0 12 * * 3-", noon, false},
        {"", noon, false},
        {"99999999999999 12 * * *", noon, false},
    };
    // Step syntax, day names, a wrong field count, an open range and an overflowing number all
    // give false rather than throwing.
    for (auto &c : cases) EXPECT_EQ(c.expected, Time_incron(c.cron, c.t)) << c.cron;
    // A leading comma or a sixth list field instead trips the field counter's assertion.
    EXPECT_EQ("AssertException: n < 5 && n >= 0", CAUGHT(Time_incron(",0 12 * * *", noon)));
    EXPECT_EQ("AssertException: n < 5 && n >= 0", CAUGHT(Time_incron("* * * * * 1,2", noon)));
    // Only a null pattern is refused with its own assertion.
    EXPECT_EQ("AssertException: cron", CAUGHT(Time_incron(nullptr, noon)));
}

TEST(TimeTest, FormatsInUtcAndRefusesWhatDoesNotFit) {
    LocalZone zone("XYZ-3");
    char buf[32];
    // The zone is three hours east, yet the result reads 08:49, so Time_fmt formats in UTC.
    EXPECT_STREQ("1994-11-06 08:49", Time_fmt(buf, sizeof(buf), "%Y-%m-%d %H:%M", 784111777));
    // Five bytes cannot hold the ten characters plus terminator, so the result is an empty string,
    // not a truncated one.
    EXPECT_STREQ("", Time_fmt(buf, 5, "%Y-%m-%d", 784111777));
    EXPECT_EQ("AssertException: result", CAUGHT(Time_fmt(nullptr, 10, "%Y", 0)));
    EXPECT_EQ("AssertException: format", CAUGHT(Time_fmt(buf, 10, nullptr, 0)));

    TimeHolder d(Time_at(784111777));
    EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 +0000", Time_toString(d.t));
    EXPECT_STREQ("1994/11/06", Time_toStringFmt(d.t, "%Y/%m/%d"));
    std::string tooLong(200, 'x');
    // A format whose result would be 200 characters long gives an empty string.
    EXPECT_STREQ("", Time_toStringFmt(d.t, tooLong.c_str()));
    EXPECT_EQ("AssertException: format", CAUGHT(Time_toStringFmt(d.t, nullptr)));
}

TEST(TimeTest, ClockReadingsAgree) {
    // The readings are taken in this order so each later value can be checked against the before
    // and after seconds.
    int64_t before = Time_now();
    char stamp[TIME_STAMP_SIZE];
    Time_stamp(stamp);
    Time_T d = Time_new();
    int64_t milli = Time_milli();
    int64_t after = Time_now();

    // 'YYYY-MM-DDTHH:MM:SS.mmm', its seconds within the readings around it
    ASSERT_EQ(23u, strlen(stamp));
    for (int i = 0; i < 23; i++) {
        if (i == 4 || i == 7)
            EXPECT_EQ('-', stamp[i]);
        else if (i == 10)
            EXPECT_EQ('T', stamp[i]);
        else if (i == 13 || i == 16)
            EXPECT_EQ(':', stamp[i]);
        else if (i == 19)
            EXPECT_EQ('.', stamp[i]);
        else
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
    struct tm tm = {};
    // strptime reads only up to the seconds; the milliseconds are checked as digits above.
    ASSERT_NE(nullptr, strptime(stamp, "%Y-%m-%dT%H:%M:%S", &tm));
    int64_t stamped = timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after + 1); // milliseconds may round up into the next second

    EXPECT_GE(Time_getTime(d), before);
    EXPECT_LE(Time_getTime(d), after);
    EXPECT_GE(Time_getUsec(d), 0);
    EXPECT_LT(Time_getUsec(d), 1000000);
    EXPECT_GE(milli / 1000, before);
    EXPECT_LE(milli / 1000, after);
    Time_free(&d);
    // Time_free clears the caller's handle, so a second free is caught by the assertion below.
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ("AssertException: D && *D", CAUGHT(Time_free(&d)));
    EXPECT_EQ("AssertException: D", CAUGHT(Time_getTime(nullptr)));
    EXPECT_EQ("AssertException: D", CAUGHT(Time_addDays(nullptr, 1)));

    // The three coarser fields are derived from the same nanosecond count, as the checks below
    // show.
    Time_Monotonic_T m1 = Time_monotonic();
    Time_usleep(2000);
    Time_Monotonic_T m2 = Time_monotonic();
    EXPECT_EQ(m1.seconds, m1.nanoseconds / 1000000000);
    EXPECT_EQ(m1.milliseconds, m1.nanoseconds / 1000000);
    EXPECT_EQ(m1.microseconds, m1.nanoseconds / 1000);
    // A 2000 microsecond sleep must leave at least 2,000,000 nanoseconds between the readings.
    EXPECT_GE(m2.nanoseconds - m1.nanoseconds, 2000000);
}

// The handler may only touch a volatile sig_atomic_t; the tests count deliveries through it.
static volatile sig_atomic_t _alarms = 0;
static void _onAlarm(int) {
    _alarms = _alarms + 1;
}

TEST(TimeTest, SleepsReportOrOutlastSignals) {
    struct sigaction sa = {}, old;
    sa.sa_handler = _onAlarm; // no SA_RESTART: the signal interrupts the sleep
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    // A zero interval makes the timer fire once, 50,000 microseconds after it is armed.
    struct itimerval in50ms = {{0, 0}, {0, 50000}}, off = {};

    // An uninterrupted sleep returns 0.
    EXPECT_EQ(0, Time_usleep(1000));

    _alarms = 0;
    setitimer(ITIMER_REAL, &in50ms, nullptr);
    Time_Monotonic_T start = Time_monotonic();
    // An interrupted Time_usleep returns -1 well before the five seconds run out.
    EXPECT_EQ(-1, Time_usleep(5000000));
    EXPECT_LT(Time_monotonic().milliseconds - start.milliseconds, 5000);
    EXPECT_EQ(1, _alarms);

    _alarms = 0;
    setitimer(ITIMER_REAL, &in50ms, nullptr);
    start = Time_monotonic();
    // Time_usleepComplete keeps sleeping after the signal until the full 200 ms have passed.
    Time_usleepComplete(200000);
    EXPECT_GE(Time_monotonic().milliseconds - start.milliseconds, 200);
    EXPECT_EQ(1, _alarms);

    // Disarming the timer and restoring the old action keeps a stray SIGALRM out of later tests.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST(TimeTest, BackoffRetriesUntilSuccessOrTenCalls) {
    struct Counter {
        int calls = 0;
        int succeedAt = 0;
    };
    // The callback reports success only on the call whose count equals succeedAt.
    auto fn = [](void *arg) {
        Counter *c = static_cast<Counter *>(arg);
        return ++c->calls == c->succeedAt;
    };
    Counter third{0, 3};
    EXPECT_TRUE(Time_backoff(fn, &third));
    EXPECT_EQ(3, third.calls);
    // A succeedAt of -1 never equals a call count, so Time_backoff stops after its tenth call and
    // returns false.
    Counter never{0, -1};
    EXPECT_FALSE(Time_backoff(fn, &never));
    EXPECT_EQ(10, never.calls);
}
