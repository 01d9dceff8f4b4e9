#ifndef LOGGER_INCLUDED
#define LOGGER_INCLUDED

#include <stdarg.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A text log file. Entries are appended as given (callers end them with "\n"), each
 * prefixed by default with the local time in the strftime format "%Y-%m-%d %H:%M:%S"
 * and one space. Output goes through a 32768-byte buffer that a reactor timer flushes
 * every 10 seconds, unless the logger is made unbuffered. With rotation on, a reactor
 * timer renames the file at 00:00 UTC once a day, week or month to "<file>.YYYYMMDD"
 * and starts a new one. A write, timed flush or reopen that fails marks the logger
 * failed: from then on it writes, flushes and rotates nothing.
 *
 * Logger_log, Logger_vlog, Logger_logAccess (called by the connector's workers),
 * Logger_flush and the timers take the logger's lock; Logger_flog takes none and is for
 * the event-loop thread only, where the timers also run.
 */

typedef struct Logger_S *Logger_T;

/* What the access log records of one finished response. Null texts are written "-". */
typedef struct Logger_Access_T {
    const char *host;      // the client's host name or numeric address
    const char *user;      // the authenticated user
    const char *method;    // request line: method, decoded path and protocol
    const char *uri;
    const char *protocol;
    int status;            // response status
    long long bytes;       // bytes written to the client for the response
    const char *referer;   // the Referer header
    const char *userAgent; // the User-Agent header
    int64_t started;       // when the request was read, milliseconds since the epoch
} Logger_Access_T;

/* Opens filename for appending, creating it; the stream's IOException when it cannot be
 * opened. Buffered, with the timestamp prefix, no rotation. */
Logger_T Logger_new(const char *filename);
/* Cancels the logger's timers, closes (flushing) the file, frees the logger, clears *L */
void Logger_free(Logger_T *L);

const char *Logger_getFileName(Logger_T L);
/* Every entry goes straight to the file; stops the flush timer */
void Logger_setUnbuffered(Logger_T L);
/* period "day", "week" or "month" (any case); anything else is the assertion
 * "Invalid period %s". Turns rotation on and schedules the next one. */
void Logger_setRotate(Logger_T L, const char *period);
bool Logger_getRotate(Logger_T L);
void Logger_setTimestamp(Logger_T L, bool timestamp);
bool Logger_getTimestamp(Logger_T L);
void Logger_setTimeStampFormat(Logger_T L, const char *format);
const char *Logger_getTimeStampFormat(Logger_T L);

/* Write one entry under the lock; nothing for a null or empty format */
void Logger_log(Logger_T L, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Logger_vlog(Logger_T L, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
/* Writes one entry without the lock (event-loop thread only) */
void Logger_flog(Logger_T L, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Writes the access-log line of a finished response, built outside the lock and appended
 * whole under it (any thread):
 * host - user [time] "method uri protocol" status bytes "referer" "user-agent" ms
 * Texts that come from the client are escaped (Logger_escape), so none can forge a line */
void Logger_logAccess(Logger_T L, const Logger_Access_T *entry);
/* Flushes the buffer now; a failure is reported but does not mark the logger failed */
void Logger_flush(Logger_T L);

/* Renames the file to its archive name and opens a new one at once, as the rotation
 * timer does, then schedules the next rotation when rotation is on */
void Logger_rotate(Logger_T L);
/* The next rotation after now (seconds since the epoch): 00:00 UTC of the next day, of
 * the next Sunday (seven days ahead on a Sunday) or of the first of the next month;
 * period as for Logger_setRotate */
int64_t Logger_nextRotation(const char *period, int64_t now);

#ifdef __cplusplus
}

#include <string>

/* s (null gives "-") fit for one log line: control characters and DEL become \xHH, a
 * double quote \" and a backslash \\; other bytes are kept */
std::string Logger_escape(const char *s);
#endif

#endif
