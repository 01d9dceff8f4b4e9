#ifndef ARENA_INCLUDED
#define ARENA_INCLUDED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Region allocator. Many small objects are carved from large chunks and all of them are
 * released in one step with Arena_free; nothing is freed piecemeal. Every allocation is
 * rounded up to a multiple of 16 bytes, so every returned pointer is 16-byte aligned. A
 * fresh chunk has room for the rounded request plus 10240 bytes. Released chunks go to
 * a per-thread cache (at most 10 chunks a thread) that later allocations on that thread
 * draw from before they go to the heap.
 *
 * An arena has no lock: one thread uses it at a time. Allocations take the caller's
 * function, file and line last (defaulting to the call site); they appear in the
 * MemoryException that reports heap exhaustion.
 */

typedef struct Arena_S *Arena_T;

/* Once per process, before any arena is used: creates the per-thread chunk cache key */
void Arena_init(void);
/* A new empty arena */
Arena_T Arena_new(void);
#ifdef __cplusplus
/* nbytes (> 0) bytes of 16-byte-aligned memory, not cleared */
void *Arena_alloc(Arena_T A, int64_t nbytes, const char *func = __builtin_FUNCTION(),
                  const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* count (> 0) elements of nbytes (> 0) bytes, zero-filled */
void *Arena_calloc(Arena_T A, int64_t count, int64_t nbytes,
                   const char *func = __builtin_FUNCTION(), const char *file = __builtin_FILE(),
                   int line = __builtin_LINE());
#else
/* C has no default arguments: the macros pass the caller's place */
void *Arena_alloc(Arena_T A, int64_t nbytes, const char *func, const char *file, int line);
void *Arena_calloc(Arena_T A, int64_t count, int64_t nbytes, const char *func, const char *file,
                   int line);
#define Arena_alloc(A, nbytes) (Arena_alloc)((A), (nbytes), __func__, __FILE__, __LINE__)
#define Arena_calloc(A, count, nbytes)                                                             \
    (Arena_calloc)((A), (count), (nbytes), __func__, __FILE__, __LINE__)
#endif
/* Releases every chunk; the arena is empty and usable afterwards */
void Arena_free(Arena_T A);
/* Releases every chunk, frees the arena and clears *A */
void Arena_dispose(Arena_T *A);
/* Number of released chunks held in the calling thread's cache */
int Arena_cacheSize(void);

#ifdef __cplusplus
}
#endif

#endif
