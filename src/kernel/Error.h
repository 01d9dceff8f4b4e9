#ifndef ERROR_INCLUDED
#define ERROR_INCLUDED

#include <stdarg.h>

#include "kernel/Logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reports. The text is written exactly as formatted; a null format writes nothing.
 * Error_error: the error log (when open) and standard error. Error_warn: standard
 * error. Error_info: standard output. Error_debug and Error_verbose: standard output at
 * debug level 1 and 2 or more. */

void Error_init(const char *errorLogFile);
void Error_destroy(void);
Logger_T Error_getLogger(void);
void Error_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error_verror(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
void Error_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
