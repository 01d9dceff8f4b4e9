#include "system/Mem.h"

#include <cerrno>
#include <cstdlib>

#include "exceptions/Exception.h"
#include "system/OS.h"

// Preconditions report the caller's location, like the allocation failures do
#define _REQUIRE(e)                                                                                \
    do {                                                                                           \
        if (!(e)) Exception_throw(&(AssertException), func, file, line, "%s", #e);                 \
    } while (0)

static void _exhausted(const char *func, const char *file, int line) {
    Exception_throw(&MemoryException, func, file, line, "%s", System_getLastError());
}

// A precondition that failed is reported, but the report returns when the abort handler
// does: the allocators below then ask the system for nothing and report exhaustion too
void *Mem_alloc(int64_t nbytes, const char *func, const char *file, int line) {
    _REQUIRE(nbytes > 0);
    void *p = nullptr;
    if (nbytes > 0 && (uint64_t)nbytes <= SIZE_MAX) p = malloc((size_t)nbytes);
    if (!p) {
        errno = ENOMEM;
        _exhausted(func, file, line);
    }
    return p;
}

void *Mem_calloc(int64_t count, int64_t nbytes, const char *func, const char *file, int line) {
    _REQUIRE(count > 0);
    _REQUIRE(nbytes > 0);
    // A product beyond the largest object fails here as calloc would fail it
    void *p = nullptr;
    if (count > 0 && nbytes > 0 && count <= PTRDIFF_MAX / nbytes)
        p = calloc((size_t)count, (size_t)nbytes);
    if (!p) {
        errno = ENOMEM;
        _exhausted(func, file, line);
    }
    return p;
}

void *Mem_resize(void *p, int64_t nbytes, const char *func, const char *file, int line) {
    _REQUIRE(p);
    _REQUIRE(nbytes > 0);
    void *q = nbytes > 0 ? realloc(p, (size_t)nbytes) : nullptr; // realloc(p, 0) would free p
    if (!q) {
        errno = ENOMEM;
        _exhausted(func, file, line);
    }
    return q;
}

void Mem_free(void *p, const char *, const char *, int) {
    free(p);
}
