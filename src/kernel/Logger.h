#ifndef LOGGER_INCLUDED
#define LOGGER_INCLUDED

#include <cstdarg>

/* A log file. Every entry is one line prefixed with the local time
 * "%Y-%m-%d %H:%M:%S ". An unbuffered logger writes each entry at once. */

typedef struct Logger_S *Logger_T;

/* Opens (appends to) the file at path; IOException when it cannot be opened */
Logger_T Logger_new(const char *path);
void Logger_free(Logger_T *L);
void Logger_setUnbuffered(Logger_T L);
void Logger_log(Logger_T L, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Logger_vlog(Logger_T L, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
void Logger_flush(Logger_T L);

#endif
