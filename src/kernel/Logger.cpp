/*
 * Writes log entries to one file through a file output stream, flushed by a repeating reactor
 * timer while buffered and, once Logger_setRotate is called, rotated by a one-shot timer that
 * archives the file under a dated name, reopens it and arms itself again. Formatted entries and
 * ready access lines both pass through _emit, which adds the timestamp prefix. An I/O error sets
 * failed, after which writes, flushes and rotations skip the stream. The mutex serialises writers,
 * the flush timer and rotation; Logger_flog writes without it.
 */
#include "kernel/Logger.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "io/FileOutputStream.h"
#include "kernel/Error.h"
#include "system/OS.h"
#include "system/Time.h"
#include "util/Str.h"

// Bytes the stream buffers for a buffered logger; an unbuffered one gets a buffer size of zero.
#define LOGGER_BUFFER_SIZE 32768
// Used both as the first delay and as the repeat interval of the flush timer.
#define LOGGER_FLUSH_INTERVAL 10000 // milliseconds
#define LOGGER_TIMESTAMP_SIZE 256
// An archive name that does not fit is reported and the file is not renamed.
#define LOGGER_ARCHIVE_SIZE 1024

// Values start at 1, so a period of zero means Logger_setRotate was never called.
enum { Period_Day = 1, Period_Week, Period_Month };

struct Logger_S {
    FileOutputStream_T stream = nullptr;
    // Set to 1 after an I/O error and never cleared. It is read outside the lock at the end of a
    // rotation and in Logger_setRotate.
    std::atomic<int32_t> failed{0};
    bool rotate = false;
    // Reactor timer keys, -1 while none is armed; _cancel relies on that value.
    int32_t rotateTimer = -1;
    int32_t flushTimer = -1;
    int32_t period = 0;
    std::string timestampFormat{"%Y-%m-%d %H:%M:%S"};
    std::string fileName;
    // _open reads this flag, so the file reopened by a rotation keeps the buffering the logger
    // had.
    bool buffered = true;
    bool timestamp = true;
    // The prefix is formatted on the writer's stack: Logger_flog writes without the lock
    std::mutex mutex;
};

/* ------------------------------------------------------------------ Private */

/* A logger's own failure report. The error log cannot report into itself (its lock is
 * held and it may be what failed), so its failures go to standard error only. */
static void _report(Logger_T L, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void _report(Logger_T L, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The logger is compared with the error log to choose the route.
    if (L == Error_getLogger()) {
        vfprintf(stderr, format, ap);
        fflush(stderr);
    } else {
        Error_verror(format, ap);
    }
    va_end(ap);
}

// Uses the exception's message, or the system's last error when that message is empty.
static const char *_errorText(const Exception_Frame_T &frame) {
    return *frame.message ? frame.message : System_getLastError();
}

/* A log that root (an administration command on an installed server) made in a directory
 * another user owns goes to that user, so the server running as that user can write it */
static void _keepOwner(const std::string &path) {
    if (geteuid() != 0) return;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = slash ? path.substr(0, slash) : "/";
    struct stat d, f;
    // lstat together with S_ISREG leaves symbolic links alone. A failed stat or lchown just
    // returns without a report.
    if (stat(dir.c_str(), &d) != 0 || lstat(path.c_str(), &f) != 0) return;
    if (S_ISREG(f.st_mode) && f.st_uid == 0 && d.st_uid != 0 &&
        lchown(path.c_str(), d.st_uid, d.st_gid) != 0)
        return;
}

// Opening can throw. In _rotate that exception is caught; in Logger_new it reaches the caller.
static void _open(Logger_T L) {
    FileOutputStream_T stream = FileOutputStream_new(L->fileName.c_str());
    _keepOwner(L->fileName);
    FileOutputStream_setTimeout(stream, 0);
    FileOutputStream_setBufferSize(stream, L->buffered ? LOGGER_BUFFER_SIZE : 0);
    L->stream = stream;
}

static int _parsePeriod(const char *period) {
    if (Str_isEqual(period, "day")) return Period_Day;
    if (Str_isEqual(period, "week")) return Period_Week;
    if (Str_isEqual(period, "month")) return Period_Month;
    // Any other text, null included, throws AssertException, so the return below is not reached.
    THROW(AssertException, "Invalid period %s", period ? period : "null");
    return 0;
}

// Returns the first moment of the next period. For a day at 14:30 that is 00:00 of the following
// day. For a month, a time on the 31st first moves to day 1 and then gains a month, so adding the
// month cannot run past the end of a shorter month. For a week, a weekday number of 3 gives
// midnight four days later.
static int64_t _nextRotation(int period, int64_t now) {
    std::unique_ptr<Time_S, void (*)(Time_T)> t(Time_at(now), [](Time_T d) { Time_free(&d); });
    Time_setSeconds(t.get(), 0);
    Time_setMinutes(t.get(), 0);
    Time_setHour(t.get(), 0);
    switch (period) {
    case Period_Day:
        Time_addDays(t.get(), 1);
        break;
    case Period_Week:
        Time_addDays(t.get(), 7 - Time_getWeekDay(t.get()));
        break;
    default:
        Time_setDay(t.get(), 1);
        Time_addMonths(t.get(), 1);
        break;
    }
    return Time_getTime(t.get());
}

// Clears the key even when nothing was armed, so cancelling twice does no harm.
static void _cancel(int32_t *key) {
    if (*key >= 0) Reactor_cancelTimer(Reactor_getInstance(), *key);
    *key = -1;
}

/* The entry's timestamp and a space, when the logger stamps its entries */
static void _stamp(Logger_T L) {
    if (!L->timestamp) return;
    char stamp[LOGGER_TIMESTAMP_SIZE];
    time_t now = (time_t)Time_now();
    struct tm tm;
    localtime_r(&now, &tm);
    // When strftime returns 0 (an empty result, or one that does not fit in 256 bytes), neither
    // the stamp nor the space is written.
    if (strftime(stamp, sizeof stamp, L->timestampFormat.c_str(), &tm) > 0)
        FileOutputStream_print(L->stream, "%s ", stamp);
}

/* Writes one entry, format with ap or (format null) the ready line of length n; the
 * caller holds the lock or is the event-loop thread */
static void _emit(Logger_T L, const char *format, va_list *ap, const char *line, size_t n) {
    // An empty format or a zero-length line writes nothing at all, not even the timestamp.
    if (L->failed || (format ? !*format : n == 0)) return;
    TRY
        _stamp(L);
        if (format)
            FileOutputStream_vprint(L->stream, format, *ap);
        else
            FileOutputStream_write(L->stream, line, (long)n);
    // An IOException stops the logger for good. A MemoryException is only reported, and the next
    // entry is tried again.
    CATCH(IOException) {
        L->failed = 1;
        _report(L, "Logger %s -- %s\n", L->fileName.c_str(), _errorText(Exception_frame));
    }
    CATCH(MemoryException) {
        _report(L, "Logger %s -- %s\n", L->fileName.c_str(), Exception_frame.message);
    }
    END_TRY;
}

// _emit consumes a copy, so the caller's ap is left unchanged. A null format becomes "", which
// _emit skips.
static void _write(Logger_T L, const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    _emit(L, format ? format : "", &copy, nullptr, 0);
    va_end(copy);
}

static void _flushTimer(Timer_T timer) {
    Logger_T L = (Logger_T)Timer_getData(timer);
    // Runs on the event-loop thread and takes the same lock as the writers.
    std::lock_guard<std::mutex> lock(L->mutex);
    if (L->failed) return;
    TRY
        FileOutputStream_flush(L->stream);
    ELSE {
        L->failed = 1;
        _report(L, "Error flushing Logger %s -- %s\n", L->fileName.c_str(),
                _errorText(Exception_frame));
    }
    END_TRY;
}

static void _rotateTimer(Timer_T timer);

/* Arms the one-shot timer of the next rotation, replacing a pending one */
static void _scheduleRotation(Logger_T L) {
    // Only one rotation timer is ever pending.
    _cancel(&L->rotateTimer);
    Reactor_T R = Reactor_getInstance();
    Timer_T timer = Reactor_createTimer(R);
    Timer_setData(timer, L);
    Timer_setHandler(timer, _rotateTimer);
    int64_t now = Time_now();
    int64_t target = _nextRotation(L->period, now);
    // Time_now counts seconds and the reactor takes milliseconds. At 23:00:00 with the target at
    // midnight, 3600 seconds becomes 3,600,000 ms. A repeat of 0 makes the timer fire once.
    L->rotateTimer = Reactor_scheduleTimer(R, timer, (unsigned long)(target - now) * 1000UL, 0);
}

/* Archives the file and opens a fresh one; a failed logger stays as it is */
static void _rotate(Logger_T L) {
    {
        std::lock_guard<std::mutex> lock(L->mutex);
        if (L->failed) return;
        char archive[LOGGER_ARCHIVE_SIZE];
        Time_T now = Time_new();
        // The year, two-digit month and two-digit day are appended after a dot. The date is the
        // rotation time's, so a timer-driven rotation names the day that has just begun.
        int n = snprintf(archive, sizeof archive, "%s.%d%02d%02d", L->fileName.c_str(),
                         Time_getYear(now), Time_getMonth(now), Time_getDay(now));
        Time_free(&now);
        // Freeing the stream flushes it. A failed flush is reported, but the rotation goes on.
        TRY
            FileOutputStream_free(&L->stream);
        ELSE {
            _report(L, "Error flushing Logger %s -- %s\n", L->fileName.c_str(),
                    _errorText(Exception_frame));
        }
        END_TRY;
        // A cut archive name could be another file: such a rename is not attempted
        if (n >= (int)sizeof archive) errno = ENAMETOOLONG;
        if (n >= (int)sizeof archive || rename(L->fileName.c_str(), archive) != 0)
            _report(L, "Logger: Could not rename logfile %s to %s -- %s\n", L->fileName.c_str(),
                    archive, System_getLastError());
        TRY
            _open(L);
        CATCH(IOException) {
            L->failed = 1;
            _report(L, "Logger: Could not reopen log file %s -- %s\n", L->fileName.c_str(),
                    Exception_frame.message);
        }
        CATCH(MemoryException) {
            // No file is open: the logger cannot go on
            L->failed = 1;
            _report(L, "Logger %s -- %s\n", L->fileName.c_str(), Exception_frame.message);
        }
        END_TRY;
    }
    // Reads failed and rotate after the lock is released. Only a working logger with rotation on
    // is armed again; otherwise the key is cleared.
    if (!L->failed && L->rotate)
        _scheduleRotation(L);
    else
        L->rotateTimer = -1;
}

static void _rotateTimer(Timer_T timer) {
    Logger_T L = (Logger_T)Timer_getData(timer);
    // Cleared before _rotate so that _scheduleRotation's cancel does not touch the timer record
    // now being reused.
    L->rotateTimer = -1; // a fired one-shot record is already free for reuse
    _rotate(L);
}

/* ------------------------------------------------------------------ Public */

Logger_T Logger_new(const char *filename) {
    ASSERT(filename && *filename);
    // unique_ptr frees the logger when the timer setup below rethrows.
    std::unique_ptr<Logger_S> L(new Logger_S);
    L->fileName = filename;
    _open(L.get());
    Error_debug("Log file '%s' opened\n", filename);
    // Every new logger starts buffered, so it gets the periodic flush; Logger_setUnbuffered
    // cancels it.
    if (L->buffered && !L->failed) {
        TRY {
            Reactor_T R = Reactor_getInstance();
            Timer_T timer = Reactor_createTimer(R);
            Timer_setData(timer, L.get());
            Timer_setHandler(timer, _flushTimer);
            L->flushTimer =
                Reactor_scheduleTimer(R, timer, LOGGER_FLUSH_INTERVAL, LOGGER_FLUSH_INTERVAL);
        }
        // Closes the file before the exception leaves, since the logger itself is then freed.
        ELSE {
            FileOutputStream_free(&L->stream);
            RETHROW;
        }
        END_TRY;
    }
    return L.release();
}

void Logger_free(Logger_T *L) {
    ASSERT(L && *L);
    Logger_T logger = *L;
    // Timers are cancelled first so that no handler fires on the freed logger.
    _cancel(&logger->flushTimer);
    _cancel(&logger->rotateTimer);
    if (logger->stream) {
        TRY
            FileOutputStream_free(&logger->stream);
        // A logger that had already failed has reported its error once.
        ELSE {
            if (!logger->failed)
                _report(logger, "Error flushing Logger %s -- %s\n", logger->fileName.c_str(),
                        _errorText(Exception_frame));
        }
        END_TRY;
    }
    Error_debug("Log file '%s' closed\n", logger->fileName.c_str());
    delete logger;
    *L = nullptr;
}

const char *Logger_getFileName(Logger_T L) {
    ASSERT(L);
    return L->fileName.c_str();
}

void Logger_setUnbuffered(Logger_T L) {
    ASSERT(L);
    L->buffered = false;
    if (L->stream) FileOutputStream_setBufferSize(L->stream, 0);
    // An unbuffered stream has nothing left to flush on a timer.
    _cancel(&L->flushTimer);
}

void Logger_setRotate(Logger_T L, const char *period) {
    ASSERT(L);
    L->period = _parsePeriod(period);
    L->rotate = true;
    // A failed logger gets no rotation timer, but rotate stays true.
    if (!L->failed)
        _scheduleRotation(L);
    else
        _cancel(&L->rotateTimer);
}

bool Logger_getRotate(Logger_T L) {
    ASSERT(L);
    return L->rotate;
}

void Logger_setTimestamp(Logger_T L, bool timestamp) {
    ASSERT(L);
    L->timestamp = timestamp;
}

bool Logger_getTimestamp(Logger_T L) {
    ASSERT(L);
    return L->timestamp;
}

void Logger_setTimeStampFormat(Logger_T L, const char *format) {
    ASSERT(L);
    ASSERT(format);
    // The lock is needed because _stamp reads the format under the lock while writing.
    std::lock_guard<std::mutex> lock(L->mutex);
    L->timestampFormat = format;
}

const char *Logger_getTimeStampFormat(Logger_T L) {
    ASSERT(L);
    return L->timestampFormat.c_str();
}

void Logger_vlog(Logger_T L, const char *format, va_list ap) {
    ASSERT(L);
    std::lock_guard<std::mutex> lock(L->mutex);
    _write(L, format, ap);
}

void Logger_log(Logger_T L, const char *format, ...) {
    ASSERT(L);
    va_list ap;
    va_start(ap, format);
    std::lock_guard<std::mutex> lock(L->mutex);
    _write(L, format, ap);
    va_end(ap);
}

// Takes no lock. It suits a caller that already holds the lock or is the event-loop thread, as
// _emit requires.
void Logger_flog(Logger_T L, const char *format, ...) {
    ASSERT(L);
    va_list ap;
    va_start(ap, format);
    _write(L, format, ap);
    va_end(ap);
}

/* Appends s escaped as Logger_escape does */
static void _escape(std::string &out, const char *s) {
    // A null field is written as "-".
    if (!s) {
        out += '-';
        return;
    }
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        const unsigned char *run = p;
        while (*p >= 32 && *p != 127 && *p != '"' && *p != '\\') p++;
        out.append((const char *)run, (size_t)(p - run));
        if (!*p) break;
        // Control bytes and DEL become \x and two hex digits, so a newline (10) becomes "\x0a". A
        // quote or backslash is preceded by a backslash.
        if (*p < 32 || *p == 127) {
            const char code[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 15]};
            out.append(code, 4);
        } else {
            out += '\\';
            out += (char)*p;
        }
        p++;
    }
}

static void _number(std::string &out, long long n) {
    // 24 characters hold any long long, which is at most 19 digits and a sign.
    char digits[24];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, (size_t)(r.ptr - digits));
}

std::string Logger_escape(const char *s) {
    std::string out;
    _escape(out, s);
    return out;
}

void Logger_logAccess(Logger_T L, const Logger_Access_T *entry) {
    ASSERT(L);
    ASSERT(entry);
    // The time field changes once a second: each thread formats it once per second
    thread_local int64_t second = -1;
    thread_local char when[64];
    thread_local size_t whenLength = 0;
    int64_t now = Time_now();
    if (now != second) {
        time_t t = (time_t)now;
        struct tm tm;
        localtime_r(&t, &tm);
        // If strftime yields 0, the time field of the line is left empty.
        whenLength = strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
        second = now;
    }
    // The line is built outside the lock in a buffer each thread reuses; the lock only
    // covers the one append of the whole line, so lines never interleave
    thread_local std::string line;
    line.clear();
    _escape(line, entry->host);
    line += " - ";
    _escape(line, entry->user);
    line += ' ';
    line.append(when, whenLength);
    line += " \"";
    _escape(line, entry->method);
    line += ' ';
    _escape(line, entry->uri);
    line += ' ';
    _escape(line, entry->protocol);
    line += "\" ";
    _number(line, entry->status);
    line += ' ';
    _number(line, entry->bytes);
    line += " \"";
    _escape(line, entry->referer);
    line += "\" \"";
    _escape(line, entry->userAgent);
    line += "\" ";
    // The request's duration in milliseconds since entry->started.
    _number(line, (long long)(Time_milli() - entry->started));
    line += '\n';
    std::lock_guard<std::mutex> lock(L->mutex);
    _emit(L, nullptr, nullptr, line.data(), line.size());
}

void Logger_flush(Logger_T L) {
    ASSERT(L);
    std::lock_guard<std::mutex> lock(L->mutex);
    if (L->failed) return;
    TRY
        FileOutputStream_flush(L->stream);
    ELSE {
        _report(L, "Error flushing Logger %s -- %s\n", L->fileName.c_str(),
                _errorText(Exception_frame));
    }
    END_TRY;
}

// Cancels the pending timer first. _rotate arms a new one only when rotation is on.
void Logger_rotate(Logger_T L) {
    ASSERT(L);
    _cancel(&L->rotateTimer);
    _rotate(L);
}

// Exposes the rotation arithmetic; an unknown period throws AssertException.
int64_t Logger_nextRotation(const char *period, int64_t now) {
    return _nextRotation(_parsePeriod(period), now);
}
