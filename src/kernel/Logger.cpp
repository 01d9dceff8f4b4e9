#include "kernel/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "exceptions/Exception.h"

struct Logger_S {
    std::string path;
    FILE *file = nullptr;
    bool unbuffered = false;
    std::mutex mutex;
};

Logger_T Logger_new(const char *path) {
    ASSERT(path && *path);
    FILE *f = fopen(path, "ae");
    if (!f) THROW(IOException, "Cannot open log file '%s' -- %s", path, strerror(errno));
    Logger_T L = new Logger_S;
    L->path = path;
    L->file = f;
    return L;
}

void Logger_free(Logger_T *L) {
    ASSERT(L && *L);
    if ((*L)->file) fclose((*L)->file);
    delete *L;
    *L = nullptr;
}

void Logger_setUnbuffered(Logger_T L) {
    ASSERT(L);
    L->unbuffered = true;
}

void Logger_vlog(Logger_T L, const char *format, va_list ap) {
    ASSERT(L);
    if (!format) return;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &tm);
    std::lock_guard<std::mutex> lock(L->mutex);
    fputs(stamp, L->file);
    vfprintf(L->file, format, ap);
    if (L->unbuffered) fflush(L->file);
}

void Logger_log(Logger_T L, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    Logger_vlog(L, format, ap);
    va_end(ap);
}

void Logger_flush(Logger_T L) {
    ASSERT(L);
    std::lock_guard<std::mutex> lock(L->mutex);
    fflush(L->file);
}
