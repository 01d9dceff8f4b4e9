#ifndef TIME_INCLUDED
#define TIME_INCLUDED

#include <cstdint>

/* Clock readings, the HTTP date, a tolerant date scanner and a small date object with
 * calendar arithmetic. A time is seconds since 1970-01-01 00:00:00 UTC as a signed 64-bit
 * count; milliseconds are 64-bit counts since the epoch. Calendar work is in UTC unless a
 * function says local time. The class functions are reentrant; a Time object is used by
 * one thread at a time. */

typedef struct Time_S *Time_T;

/* A reading of the monotonic clock: whole seconds, and the same instant in milliseconds,
 * microseconds and nanoseconds */
typedef struct Time_Monotonic_T {
    int64_t seconds;
    int64_t milliseconds;
    int64_t microseconds;
    int64_t nanoseconds;
} Time_Monotonic_T;

/* Buffer sizes of the string renderings, terminating null byte included */
#define TIME_STR_SIZE 30
#define TIME_LOCALSTR_SIZE 26
#define TIME_STAMP_SIZE 24
#define TIME_UPTIME_SIZE 24

/* ---------------------------------------------------------------- Class functions */

int64_t Time_now(void);
int64_t Time_milli(void);
/* Time_milli from the clock the kernel keeps per tick: a few ms behind at most and far
 * cheaper to read, for waits, deadlines and pauses */
int64_t Time_coarseMilli(void);
Time_Monotonic_T Time_monotonic(void);
/* UTC seconds of a calendar time, month 1 to 12; each argument outside its range (year
 * 1970..2037, month 1..12, day 1..31, hour 0..23, min 0..59, sec 0..61) is an assertion
 * failure */
int64_t Time_build(int year, int month, int day, int hour, int min, int sec);
/* Seconds of a date picked out of s (day, month name, four-digit year, optional
 * HH:MM:SS, taken as UTC), or -1 when s holds no such date. Never throws. */
int64_t Time_parse(const char *s);
/* Seconds of an HTTP date in one of its three forms, "Sun, 06 Nov 1994 08:49:37 GMT",
 * "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994", or -1 when s is not
 * exactly one of them with fields in range, or is a date before 1970. A two-digit year is
 * read as the latest year with those digits no more than 50 years after now. Never
 * throws. */
int64_t Time_parseHttp(const char *s, int64_t now);
/* 'Www, DD Mon YYYY HH:MM:SS GMT' (29 characters, UTC) into buf (30 bytes); null for a
 * null buf */
char *Time_str(int64_t t, char *buf);
/* 'Www, DD Mon YYYY HH:MM:SS' (25 characters, local time) into buf (26 bytes) */
char *Time_localStr(int64_t t, char *buf);
/* strftime of t in UTC; an empty string when the result does not fit */
char *Time_fmt(char *result, int size, const char *format, int64_t t);
/* The current UTC time as 'YYYY-MM-DDTHH:MM:SS.mmm' into result (24 bytes) */
char *Time_stamp(char *result);
/* Fields of t in local time: month 1 to 12, year in full, weekday 0 = Sunday */
int Time_seconds(int64_t t);
int Time_minutes(int64_t t);
int Time_hour(int64_t t);
int Time_weekday(int64_t t);
int Time_day(int64_t t);
int Time_month(int64_t t);
int Time_year(int64_t t);
/* t moved by calendar amounts; overflowing fields carry (31 January + 1 month is
 * 3 March in a common year) */
int64_t Time_add(int64_t t, int years, int months, int days);
/* Whole days between a and b, rounded half up, never negative */
int Time_daysBetween(int64_t a, int64_t b);
/* A duration for people into result (24 bytes): '2d, 3h, 4m', '3h, 0m', '0m'; empty for
 * a negative duration */
char *Time_uptime(int64_t sec, char *result);
/* True if local time t matches the five-field schedule cron (minute, hour, day of month,
 * month, weekday; each field '*', a number, a range a-b or a comma list of those) */
bool Time_incron(const char *cron, int64_t t);
/* Sleeps usec microseconds: 0 when the time has passed, -1 when a signal interrupted */
int Time_usleep(int64_t usec);
/* Sleeps the full usec microseconds, resuming after interruptions */
void Time_usleepComplete(int64_t usec);
/* Calls fn(arg) until it returns true, at most 10 times, sleeping a random and growing
 * while between calls; returns the last result */
bool Time_backoff(bool (*fn)(void *), void *arg);

/* ---------------------------------------------------------------- Time objects */

/* The current time with microseconds */
Time_T Time_new(void);
/* The given seconds, microseconds 0 */
Time_T Time_at(int64_t t);
/* From calendar fields, ranges as Time_build */
Time_T Time_create(int year, int month, int day, int hour, int min, int sec, int usec);
void Time_free(Time_T *D);
int64_t Time_getTime(Time_T D);
int64_t Time_getUsec(Time_T D);
/* seconds * 1000 + microseconds / 1000 */
int64_t Time_getTimeMilli(Time_T D);
/* UTC fields: month 1 to 12, year in full, weekday 0 = Sunday, day of year from 0 */
int Time_getSeconds(Time_T D);
int Time_getMinutes(Time_T D);
int Time_getHour(Time_T D);
int Time_getDay(Time_T D);
int Time_getWeekDay(Time_T D);
int Time_getDayOfYear(Time_T D);
int Time_getMonth(Time_T D);
int Time_getYear(Time_T D);
/* Setters and adders recompute the time; overflowing or negative fields carry */
void Time_setSeconds(Time_T D, int seconds);
void Time_setMinutes(Time_T D, int minutes);
void Time_setHour(Time_T D, int hour);
void Time_setDay(Time_T D, int day);
void Time_setMonth(Time_T D, int month);
/* year outside 1970..2037 is an assertion failure */
void Time_setYear(Time_T D, int year);
void Time_addDays(Time_T D, int days);
void Time_addMonths(Time_T D, int months);
void Time_addYears(Time_T D, int years);
/* Days from D to time, rounded half up (floor of the days + 0.5), negative when time is
 * earlier */
int Time_daysTo(Time_T D, Time_T time);
/* "%a, %d %b %Y %H:%M:%S %z" in the object's buffer; empty when it does not fit */
const char *Time_toString(Time_T D);
const char *Time_toStringFmt(Time_T D, const char *format);
double Time_toFloat(Time_T D);

#endif
