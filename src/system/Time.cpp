#include "system/Time.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exceptions/Exception.h"
#include "ssl/Random.h"
#include "system/OS.h"

struct Time_S {
    struct tm tm;  // broken-down UTC time
    char buf[128]; // the last string rendering
    int64_t time;  // seconds since the epoch
    int64_t usec;  // microseconds within the second
};

// Days before each month in a common year
static const int daysum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// English names, independent of the locale
static const char _days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char _months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

#define _RANGE(v, from, to)                                                                        \
    do {                                                                                           \
        if ((v) < (from) || (v) > (to))                                                            \
            THROW(AssertException, #v " is outside the range (%d..%d)", from, to);                 \
    } while (0)

/* ------------------------------------------------------------------ Private */

static int64_t _floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// Leap years from year 1 to y - 1
static int64_t _leapsBefore(int64_t y) {
    return _floorDiv(y - 1, 4) - _floorDiv(y - 1, 100) + _floorDiv(y - 1, 400);
}

static bool _isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// UTC seconds of a calendar time with the month 0 to 11; the other fields may overflow
static int64_t _seconds(int64_t year, int mon, int64_t day, int64_t hour, int64_t min,
                        int64_t sec) {
    int64_t days =
        (year - 1970) * 365 + _leapsBefore(year) - _leapsBefore(1970) + daysum[mon] + day - 1;
    if (mon >= 2 && _isLeap(year)) days++;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

static bool _gmtime(int64_t t, struct tm *tm) {
    time_t tt = (time_t)t;
    if (gmtime_r(&tt, tm)) return true;
    memset(tm, 0, sizeof(*tm));
    return false;
}

static bool _localtime(int64_t t, struct tm *tm) {
    time_t tt = (time_t)t;
    if (localtime_r(&tt, tm)) return true;
    memset(tm, 0, sizeof(*tm));
    return false;
}

static int _fit(int64_t value) {
    ASSERT(value >= INT_MIN && value <= INT_MAX);
    return (int)value;
}

/* Normalises the fields after a change and derives the seconds from them. The fields are
 * UTC, so they are normalised in UTC (timegm): normalising through local time would
 * move a UTC time that falls into a local daylight-saving gap by an hour. */
static void _recompute(Time_T D) {
    D->tm.tm_isdst = -1;
    struct tm n = D->tm;
    errno = 0;
    time_t check = timegm(&n);
    if ((check == -1 && errno == EOVERFLOW) || n.tm_mon < 0 || n.tm_mon > 11)
        D->time = -1;
    else
        D->time =
            _seconds((int64_t)n.tm_year + 1900, n.tm_mon, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec);
    _gmtime(D->time, &D->tm);
}

static void _setTime(Time_T D, int64_t t) {
    D->time = t;
    _gmtime(t, &D->tm);
}

static int64_t _build(int year, int month, int day, int hour, int min, int sec) {
    _RANGE(year, 1970, 2037);
    _RANGE(month, 1, 12);
    _RANGE(day, 1, 31);
    _RANGE(hour, 0, 23);
    _RANGE(min, 0, 59);
    _RANGE(sec, 0, 61);
    return _seconds(year, month - 1, day, hour, min, sec);
}

// 'Www, DD Mon YYYY HH:MM:SS' of a broken-down time
static void _httpDate(const struct tm *tm, char *buf, size_t size, const char *zone) {
    // Formatted whole first, then cut to the caller's size
    char text[96];
    int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d%.4s",
                     _days[(tm->tm_wday % 7 + 7) % 7], tm->tm_mday,
                     _months[(tm->tm_mon % 12 + 12) % 12], tm->tm_year + 1900, tm->tm_hour,
                     tm->tm_min, tm->tm_sec, zone);
    if (size == 0) return;
    size_t length = n < 0 ? 0 : std::min((size_t)n, size - 1);
    memcpy(buf, text, length);
    buf[length] = 0;
}

static inline bool _isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

static inline bool _isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline bool _isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static inline int _twoDigits(const unsigned char *p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Month 0 to 11 named by the three letters at p (case ignored), or -1
static int _monthName(const unsigned char *p) {
    for (int m = 0; m < 12; m++) {
        int i = 0;
        for (; i < 3; i++)
            if ((p[i] | 0x20) != (_months[m][i] | 0x20)) break;
        if (i == 3) return m;
    }
    return -1;
}

/* ------------------------------------------------------------------ Class functions */

int64_t Time_now(void) {
    // Whole seconds: the clock the kernel keeps per tick has them, and is cheaper to read
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0)
        THROW(AssertException, "%s", System_getLastError());
    return ts.tv_sec;
}

int64_t Time_milli(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        THROW(AssertException, "%s", System_getLastError());
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t Time_coarseMilli(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

Time_Monotonic_T Time_monotonic(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        THROW(AssertException, "%s", System_getLastError());
    int64_t nano = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return Time_Monotonic_T{ts.tv_sec, nano / 1000000, nano / 1000, nano};
}

int64_t Time_build(int year, int month, int day, int hour, int min, int sec) {
    return _build(year, month, day, hour, min, sec);
}

/* A scan that picks out the fields of a date and skips everything else: four digits are
 * a year, HH:MM:SS a time of day, two other digits the day of the month, three letters
 * naming a month the month. A later field of the same kind replaces an earlier one.
 * Zones are not read; a numeric offset such as "+0200" is skipped whole so that its
 * digits do not replace the year. */
int64_t Time_parse(const char *s) {
    if (!s) return -1;
    int year = -1, month = -1, day = -1, hour = 0, min = 0, sec = 0;
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        // A numeric zone offset after a space is not read, and is no year either
        if ((*p == '+' || *p == '-') && p > (const unsigned char *)s && _isSpace(p[-1]) &&
            _isDigit(p[1]) && _isDigit(p[2]) && _isDigit(p[3]) && _isDigit(p[4])) {
            p += 5;
            continue;
        }
        if (_isDigit(p[0]) && _isDigit(p[1])) {
            if (_isDigit(p[2]) && _isDigit(p[3])) {
                year = _twoDigits(p) * 100 + _twoDigits(p + 2);
                p += 4;
            } else if (p[2] == ':' && _isDigit(p[3]) && _isDigit(p[4]) && p[5] == ':' &&
                       _isDigit(p[6]) && _isDigit(p[7])) {
                hour = _twoDigits(p);
                min = _twoDigits(p + 3);
                sec = _twoDigits(p + 6);
                p += 8;
            } else {
                day = _twoDigits(p);
                p += 2;
            }
            continue;
        }
        if (_isAlpha(p[0]) && _isAlpha(p[1]) && _isAlpha(p[2])) {
            int m = _monthName(p);
            if (m >= 0) {
                month = m;
                p += 3;
                continue;
            }
        }
        p++;
    }
    if (year < 0 || month < 0 || day < 0) return -1;
    return _seconds(year, month, day, hour, min, sec);
}

/* ------------------------------------------------------------------ HTTP dates */

static const char _longDays[7][10] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// Moves p past text when it starts there
static bool _take(const unsigned char *&p, const char *text) {
    size_t n = strlen(text);
    if (strncmp((const char *)p, text, n) != 0) return false;
    p += n;
    return true;
}

// n digits at p into value
static bool _digits(const unsigned char *&p, int n, int &value) {
    value = 0;
    for (int i = 0; i < n; i++, p++) {
        if (!_isDigit(*p)) return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// A weekday name at p: the three-letter one, or the full one when full is true
static bool _dayName(const unsigned char *&p, bool full) {
    for (int d = 0; d < 7; d++)
        if (_take(p, full ? _longDays[d] : _days[d])) return true;
    return false;
}

// A month name at p into month, 0 to 11
static bool _monthAt(const unsigned char *&p, int &month) {
    for (int m = 0; m < 12; m++)
        if (_take(p, _months[m])) {
            month = m;
            return true;
        }
    return false;
}

// "HH:MM:SS" at p; a second of 60 is a leap second
static bool _timeOfDay(const unsigned char *&p, int &hour, int &min, int &sec) {
    return _digits(p, 2, hour) && hour <= 23 && *p++ == ':' && _digits(p, 2, min) && min <= 59 &&
           *p++ == ':' && _digits(p, 2, sec) && sec <= 60;
}

// The fields of a date, month 0 to 11
struct _Date {
    int year, month, day, hour, min, sec;
};

// Sun, 06 Nov 1994 08:49:37 GMT
static bool _imfDate(const unsigned char *&p, _Date &d) {
    return _dayName(p, false) && _take(p, ", ") && _digits(p, 2, d.day) && _take(p, " ") &&
           _monthAt(p, d.month) && _take(p, " ") && _digits(p, 4, d.year) && _take(p, " ") &&
           _timeOfDay(p, d.hour, d.min, d.sec) && _take(p, " GMT");
}

// Sunday, 06-Nov-94 08:49:37 GMT: the year in the century that puts the date no more than
// 50 years after now
static bool _rfc850Date(const unsigned char *&p, _Date &d, int64_t now) {
    if (!(_dayName(p, true) && _take(p, ", ") && _digits(p, 2, d.day) && _take(p, "-") &&
          _monthAt(p, d.month) && _take(p, "-") && _digits(p, 2, d.year) && _take(p, " ") &&
          _timeOfDay(p, d.hour, d.min, d.sec) && _take(p, " GMT")))
        return false;
    struct tm tm;
    int current = _gmtime(now, &tm) ? tm.tm_year + 1900 : 1970;
    d.year += current - current % 100;
    if (d.year > current + 50) d.year -= 100;
    return true;
}

// Sun Nov  6 08:49:37 1994: a one-digit day is padded with a space
static bool _asctimeDate(const unsigned char *&p, _Date &d) {
    if (!(_dayName(p, false) && _take(p, " ") && _monthAt(p, d.month) && _take(p, " ")))
        return false;
    bool day = *p == ' ' ? (p++, _digits(p, 1, d.day)) : _digits(p, 2, d.day);
    return day && _take(p, " ") && _timeOfDay(p, d.hour, d.min, d.sec) && _take(p, " ") &&
           _digits(p, 4, d.year);
}

int64_t Time_parseHttp(const char *s, int64_t now) {
    if (!s) return -1;
    const unsigned char *start = (const unsigned char *)s;
    while (*start == ' ' || *start == '\t') start++;
    _Date d{};
    const unsigned char *p; // each form is tried from the start
    if (!_imfDate(p = start, d) && !_rfc850Date(p = start, d, now) && !_asctimeDate(p = start, d))
        return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p) return -1; // more than a date
    static const int length[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.day < 1 || d.day > length[d.month] || (d.month == 1 && d.day == 29 && !_isLeap(d.year)))
        return -1;
    if (d.year < 1970) return -1;
    return _seconds(d.year, d.month, d.day, d.hour, d.min, d.sec);
}

char *Time_str(int64_t t, char *buf) {
    if (!buf) return nullptr;
    // The last text made on this thread: answers format the same times again and again
    // (the Last-Modified of a file served many times)
    thread_local int64_t lastTime = INT64_MIN;
    thread_local char last[TIME_STR_SIZE];
    if (t == lastTime) {
        memcpy(buf, last, strlen(last) + 1);
        return buf;
    }
    struct tm tm;
    if (!_gmtime(t, &tm)) {
        *buf = 0;
        return buf;
    }
    _httpDate(&tm, buf, TIME_STR_SIZE, " GMT");
    memcpy(last, buf, strlen(buf) + 1);
    lastTime = t;
    return buf;
}

char *Time_localStr(int64_t t, char *buf) {
    if (!buf) return nullptr;
    struct tm tm;
    if (!_localtime(t, &tm)) {
        *buf = 0;
        return buf;
    }
    _httpDate(&tm, buf, TIME_LOCALSTR_SIZE, "");
    return buf;
}

char *Time_fmt(char *result, int size, const char *format, int64_t t) {
    ASSERT(result);
    ASSERT(format);
    if (size <= 0) return result;
    struct tm tm;
    if (!_gmtime(t, &tm) || strftime(result, size, format, &tm) == 0) *result = 0;
    return result;
}

char *Time_stamp(char *result) {
    ASSERT(result);
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        THROW(AssertException, "%s", System_getLastError());
    int64_t sec = ts.tv_sec;
    int ms = (int)((ts.tv_nsec + 500000) / 1000000);
    if (ms >= 1000) {
        sec++;
        ms -= 1000;
    }
    struct tm tm;
    char date[TIME_STAMP_SIZE];
    if (!_gmtime(sec, &tm) || strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) != 19) {
        *result = 0;
        return result;
    }
    memcpy(result, date, 19);
    result[19] = '.';
    result[20] = (char)('0' + ms / 100);
    result[21] = (char)('0' + ms / 10 % 10);
    result[22] = (char)('0' + ms % 10);
    result[23] = 0;
    return result;
}

int Time_seconds(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_sec;
}

int Time_minutes(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_min;
}

int Time_hour(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_hour;
}

int Time_weekday(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_wday;
}

int Time_day(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_mday;
}

int Time_month(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_mon + 1;
}

int Time_year(int64_t t) {
    struct tm tm;
    _localtime(t, &tm);
    return tm.tm_year + 1900;
}

int64_t Time_add(int64_t t, int years, int months, int days) {
    Time_S D{};
    _setTime(&D, t);
    D.tm.tm_year = _fit((int64_t)D.tm.tm_year + years);
    D.tm.tm_mon = _fit((int64_t)D.tm.tm_mon + months);
    D.tm.tm_mday = _fit((int64_t)D.tm.tm_mday + days);
    _recompute(&D);
    return D.time;
}

int Time_daysBetween(int64_t a, int64_t b) {
    uint64_t d = a > b ? (uint64_t)a - (uint64_t)b : (uint64_t)b - (uint64_t)a;
    uint64_t days = d / 86400 + (d % 86400 >= 43200 ? 1 : 0);
    return days > INT_MAX ? INT_MAX : (int)days;
}

char *Time_uptime(int64_t sec, char *result) {
    ASSERT(result);
    *result = 0;
    if (sec < 0) return result;
    long long days = sec / 86400, hours = sec % 86400 / 3600, minutes = sec % 3600 / 60;
    size_t n = 0;
    if (days) n += snprintf(result, TIME_UPTIME_SIZE, "%lldd", days);
    if (hours && n < TIME_UPTIME_SIZE)
        n += snprintf(result + n, TIME_UPTIME_SIZE - n, "%s%lldh", n ? ", " : "", hours);
    if (n < TIME_UPTIME_SIZE)
        snprintf(result + n, TIME_UPTIME_SIZE - n, "%s%lldm", n ? ", " : "", minutes);
    return result;
}

// A number in a schedule; capped so that long digit runs cannot overflow
static int _cronNumber(const unsigned char **p) {
    int n = 0;
    for (; _isDigit(**p); (*p)++)
        if (n < 1000000) n = n * 10 + (**p - '0');
    return n;
}

/* Items are read left to right, each one moving to the next field unless a comma keeps
 * the next item in the same field. A field matches when one of its items matches. */
bool Time_incron(const char *cron, int64_t t) {
    ASSERT(cron);
    struct tm tm;
    _localtime(t, &tm);
    const int fields[5] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
    bool matched[5] = {false, false, false, false, false};
    int n = 0;
    const unsigned char *p = (const unsigned char *)cron;
    while (*p) {
        if (_isSpace(*p)) {
            p++;
        } else if (*p == ',') {
            n--;
            ASSERT(n < 5 && n >= 0);
            p++;
        } else if (*p == '*') {
            if (n < 5) matched[n] = true;
            n++;
            p++;
        } else if (_isDigit(*p)) {
            int from = _cronNumber(&p), to = from;
            if (*p == '-') {
                p++;
                if (!_isDigit(*p)) return false;
                to = _cronNumber(&p);
            }
            if (n < 5 && fields[n] >= from && fields[n] <= to) matched[n] = true;
            n++;
        } else {
            return false;
        }
    }
    if (n != 5) return false;
    for (bool m : matched)
        if (!m) return false;
    return true;
}

int Time_usleep(int64_t usec) {
    if (usec < 0) usec = 0;
    struct timespec req = {(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000}, rem;
    while (nanosleep(&req, &rem) != 0) {
        if (errno == EINTR) return -1;
        req = rem;
    }
    return 0;
}

void Time_usleepComplete(int64_t usec) {
    if (usec < 0) usec = 0;
    struct timespec req = {(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000}, rem;
    while (nanosleep(&req, &rem) != 0) req = rem;
}

/* Between calls a random whole multiple of 5.1 ms: 0 or 1 of them after the first
 * failure, 0 to 3 after the second, fewer than 2^(k-1) after the k-th from the third on */
bool Time_backoff(bool (*fn)(void *), void *arg) {
    ASSERT(fn);
    for (int k = 1; k <= 10; k++) {
        if (fn(arg)) return true;
        uint64_t slots = k == 1 ? 2 : k == 2 ? 4 : (uint64_t)1 << (k - 1);
        Time_usleep((int64_t)(Random_number() % slots) * 5100);
    }
    return false;
}

/* ------------------------------------------------------------------ Time objects */

Time_T Time_new(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        THROW(AssertException, "%s", System_getLastError());
    Time_T D = new Time_S();
    _setTime(D, ts.tv_sec);
    D->usec = ts.tv_nsec / 1000;
    return D;
}

Time_T Time_at(int64_t t) {
    Time_T D = new Time_S();
    _setTime(D, t);
    return D;
}

Time_T Time_create(int year, int month, int day, int hour, int min, int sec, int usec) {
    int64_t t = _build(year, month, day, hour, min, sec);
    Time_T D = new Time_S();
    _setTime(D, t);
    D->usec = usec;
    return D;
}

void Time_free(Time_T *D) {
    ASSERT(D && *D);
    delete *D;
    *D = nullptr;
}

int64_t Time_getTime(Time_T D) {
    ASSERT(D);
    return D->time;
}

int64_t Time_getUsec(Time_T D) {
    ASSERT(D);
    return D->usec;
}

int64_t Time_getTimeMilli(Time_T D) {
    ASSERT(D);
    return D->time * 1000 + D->usec / 1000;
}

int Time_getSeconds(Time_T D) {
    ASSERT(D);
    return D->tm.tm_sec;
}

int Time_getMinutes(Time_T D) {
    ASSERT(D);
    return D->tm.tm_min;
}

int Time_getHour(Time_T D) {
    ASSERT(D);
    return D->tm.tm_hour;
}

int Time_getDay(Time_T D) {
    ASSERT(D);
    return D->tm.tm_mday;
}

int Time_getWeekDay(Time_T D) {
    ASSERT(D);
    return D->tm.tm_wday;
}

int Time_getDayOfYear(Time_T D) {
    ASSERT(D);
    return D->tm.tm_yday;
}

int Time_getMonth(Time_T D) {
    ASSERT(D);
    return D->tm.tm_mon + 1;
}

int Time_getYear(Time_T D) {
    ASSERT(D);
    return D->tm.tm_year + 1900;
}

void Time_setSeconds(Time_T D, int seconds) {
    ASSERT(D);
    D->tm.tm_sec = seconds;
    _recompute(D);
}

void Time_setMinutes(Time_T D, int minutes) {
    ASSERT(D);
    D->tm.tm_min = minutes;
    _recompute(D);
}

void Time_setHour(Time_T D, int hour) {
    ASSERT(D);
    D->tm.tm_hour = hour;
    _recompute(D);
}

void Time_setDay(Time_T D, int day) {
    ASSERT(D);
    D->tm.tm_mday = day;
    _recompute(D);
}

void Time_setMonth(Time_T D, int month) {
    ASSERT(D);
    D->tm.tm_mon = _fit((int64_t)month - 1);
    _recompute(D);
}

void Time_setYear(Time_T D, int year) {
    ASSERT(D);
    _RANGE(year, 1970, 2037);
    D->tm.tm_year = year - 1900;
    _recompute(D);
}

void Time_addDays(Time_T D, int days) {
    ASSERT(D);
    D->tm.tm_mday = _fit((int64_t)D->tm.tm_mday + days);
    _recompute(D);
}

void Time_addMonths(Time_T D, int months) {
    ASSERT(D);
    D->tm.tm_mon = _fit((int64_t)D->tm.tm_mon + months);
    _recompute(D);
}

void Time_addYears(Time_T D, int years) {
    ASSERT(D);
    D->tm.tm_year = _fit((int64_t)D->tm.tm_year + years);
    _recompute(D);
}

int Time_daysTo(Time_T D, Time_T time) {
    ASSERT(D);
    ASSERT(time);
    int64_t days = _floorDiv(time->time - D->time + 43200, 86400);
    return days > INT_MAX ? INT_MAX : days < INT_MIN ? INT_MIN : (int)days;
}

const char *Time_toString(Time_T D) {
    ASSERT(D);
    return Time_toStringFmt(D, "%a, %d %b %Y %H:%M:%S %z");
}

const char *Time_toStringFmt(Time_T D, const char *format) {
    ASSERT(D);
    ASSERT(format);
    if (strftime(D->buf, sizeof(D->buf), format, &D->tm) == 0) D->buf[0] = 0;
    return D->buf;
}

double Time_toFloat(Time_T D) {
    ASSERT(D);
    return (double)D->time + (double)D->usec / 1000000.0;
}
