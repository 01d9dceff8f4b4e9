/*
 * Routes the server's reports. Error_error goes to an optional process-wide error-log file and to
 * standard error. The other functions print to one stream each, and debug and verbose print only
 * when Container_Debug is 1 or 2 and above.
 */
#include "kernel/Error.h"

#include <cstdio>

#include "Container.h"
#include "exceptions/Exception.h"

static Logger_T _errorLog = nullptr;

void Error_init(const char *errorLogFile) {
    ASSERT(errorLogFile);
    // Closes any log opened earlier, so calling this again does not leak the first logger.
    Error_destroy();
    _errorLog = Logger_new(errorLogFile);
    Logger_setUnbuffered(_errorLog);
}

void Error_destroy(void) {
    if (_errorLog) Logger_free(&_errorLog);
}

Logger_T Error_getLogger(void) {
    return _errorLog;
}

void Error_verror(const char *format, va_list ap) {
    if (!format) return;
    if (_errorLog) {
        va_list copy;
        // ap is used twice, for the log and for stderr, so the log gets its own copy; using ap
        // again after Logger_vlog consumed it would be undefined.
        va_copy(copy, ap);
        Logger_vlog(_errorLog, format, copy);
        va_end(copy);
    }
    vfprintf(stderr, format, ap);
    fflush(stderr);
}

void Error_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    Error_verror(format, ap);
    va_end(ap);
}

static void _vprint(FILE *stream, const char *format, va_list ap) {
    if (!format) return;
    vfprintf(stream, format, ap);
    fflush(stream);
}

void Error_warn(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    _vprint(stderr, format, ap);
    va_end(ap);
}

void Error_info(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    _vprint(stdout, format, ap);
    va_end(ap);
}

void Error_debug(const char *format, ...) {
    if (Container_Debug < 1) return;
    va_list ap;
    va_start(ap, format);
    _vprint(stdout, format, ap);
    va_end(ap);
}

void Error_verbose(const char *format, ...) {
    if (Container_Debug < 2) return;
    va_list ap;
    va_start(ap, format);
    _vprint(stdout, format, ap);
    va_end(ap);
}
