#include "system/Arena.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "system/OS.h"

/* The arena handle. A chunk starts with a header holding a copy of these three fields
 * as they were before the chunk became current, so the chunks form a stack through
 * prev. A chunk in the thread cache keeps its own end in limit. */
struct Arena_S {
    Arena_S *prev; // header of the current chunk
    char *avail;   // first free byte of the current chunk
    char *limit;   // one past the last byte of the current chunk
};

enum { _ALIGN = 16, _HEADER = 32, _SLACK = 10240, _CACHED = 10 };

union _Header {
    Arena_S saved;
    char pad[_HEADER];
};
static_assert(sizeof(_Header) == _HEADER, "chunk header is 32 bytes");

// Released chunks of one thread, linked through their headers' prev
struct _FreeChunks {
    int32_t count;
    Arena_S *list;
};

static pthread_key_t freechunks;
static std::once_flag _once;

#define _REQUIRE(e)                                                                                \
    do {                                                                                           \
        if (!(e)) Exception_throw(&(AssertException), func, file, line, "%s", #e);                 \
    } while (0)

// Thread exit: the thread's cached chunks and its record go back to the heap
static void _freeChunks(void *data) {
    _FreeChunks *fc = (_FreeChunks *)data;
    while (fc->list) {
        Arena_S *chunk = fc->list;
        fc->list = chunk->prev;
        free(chunk);
    }
    free(fc);
}

void Arena_init(void) {
    std::call_once(_once, [] {
        int status = pthread_key_create(&freechunks, _freeChunks);
        if (status != 0)
            THROW(AssertException, "ThreadData_create() -- %s", System_getError(status));
    });
}

/* The calling thread's cache of released chunks, made on its first use: an arena made
 * on one thread is often used and freed on another (a connection's, by the workers) */
static _FreeChunks *_cache(void) {
    _FreeChunks *fc = (_FreeChunks *)pthread_getspecific(freechunks);
    if (fc) return fc;
    fc = (_FreeChunks *)calloc(1, sizeof(_FreeChunks));
    if (fc && pthread_setspecific(freechunks, fc) != 0) {
        free(fc);
        fc = nullptr;
    }
    return fc; // without one, chunks come from and go back to the heap
}

Arena_T Arena_new(void) {
    Arena_init();
    return (Arena_T)CALLOC(1, (int64_t)sizeof(Arena_S));
}

/* The rest of Arena_alloc: checks that failed there, and a new current chunk */
static __attribute__((noinline)) void *_allocSlow(Arena_T A, int64_t nbytes, const char *func,
                                                  const char *file, int line) {
    _REQUIRE(A);
    _REQUIRE(nbytes > 0);
    // A request so large that rounding or the chunk size would overflow cannot be met
    if (nbytes > INT64_MAX - _SLACK - _HEADER - _ALIGN) {
        errno = ENOMEM;
        Exception_throw(&MemoryException, func, file, line, "%s", System_getLastError());
    }
    nbytes = (nbytes + _ALIGN - 1) / _ALIGN * _ALIGN;
    while (nbytes > A->limit - A->avail) {
        Arena_S *chunk;
        char *limit;
        _FreeChunks *fc = _cache();
        if (fc && fc->list) {
            // A cached chunk too small for this request still becomes current; the loop
            // then takes the next one
            chunk = fc->list;
            fc->list = chunk->prev;
            fc->count--;
            limit = chunk->limit;
        } else {
            int64_t m = nbytes + _SLACK + _HEADER;
            chunk = (Arena_S *)((uint64_t)m <= SIZE_MAX ? malloc((size_t)m) : nullptr);
            if (!chunk) {
                errno = ENOMEM;
                Exception_throw(&MemoryException, func, file, line, "%s", System_getLastError());
            }
            limit = (char *)chunk + m;
        }
        *chunk = *A;
        A->avail = (char *)chunk + _HEADER;
        A->limit = limit;
        A->prev = chunk;
    }
    A->avail += nbytes;
    return A->avail - nbytes;
}

/* Most requests fit in the current chunk: that path saves no registers and calls
 * nothing */
void *Arena_alloc(Arena_T A, int64_t nbytes, const char *func, const char *file, int line) {
    if (A && nbytes > 0 && nbytes <= _SLACK) {
        int64_t n = (nbytes + _ALIGN - 1) & ~(int64_t)(_ALIGN - 1);
        if (n <= A->limit - A->avail) {
            char *p = A->avail;
            A->avail = p + n;
            return p;
        }
    }
    return _allocSlow(A, nbytes, func, file, line);
}

void *Arena_calloc(Arena_T A, int64_t count, int64_t nbytes, const char *func, const char *file,
                   int line) {
    int64_t total;
    if (count <= 0 || nbytes <= 0 || __builtin_mul_overflow(count, nbytes, &total)) {
        _REQUIRE(count > 0);
        _REQUIRE(nbytes > 0);
        errno = ENOMEM;
        Exception_throw(&MemoryException, func, file, line, "%s", System_getLastError());
        // Reached only when an abort handler returns: there is no block to give, and total
        // holds no size. Null, as Mem_calloc gives then
        return nullptr;
    }
    void *p = Arena_alloc(A, total, func, file, line);
    memset(p, 0, (size_t)total);
    return p;
}

void Arena_free(Arena_T A) {
    ASSERT(A);
    _FreeChunks *fc = _cache();
    while (A->prev) {
        Arena_S saved = *A->prev;
        if (fc && fc->count < _CACHED) {
            A->prev->prev = fc->list;
            A->prev->limit = A->limit;
            fc->list = A->prev;
            fc->count++;
        } else {
            free(A->prev);
        }
        *A = saved;
    }
    ASSERT(A->limit == NULL);
    ASSERT(A->avail == NULL);
}

void Arena_dispose(Arena_T *A) {
    ASSERT(A && *A);
    Arena_free(*A);
    FREE(*A);
}

int Arena_cacheSize(void) {
    Arena_init();
    _FreeChunks *fc = _cache();
    return fc ? fc->count : 0;
}
