#ifndef MEM_INCLUDED
#define MEM_INCLUDED

#include <cstdint>
#include <type_traits>

/*
 * Heap allocation that never returns null: running out of memory throws
 * MemoryException naming the caller's function, file and line, and the system's error
 * text. Every function takes the caller's location last; left out, it defaults to the
 * call site. The shorthands below are the usual way in:
 *
 *   char *p = (char *)ALLOC(n);    // n > 0, not cleared
 *   NEW(record);                   // one zeroed object of *record's type
 *   RESIZE(p, m);                  // moves or grows p, keeping its contents
 *   FREE(p);                       // frees p and clears the variable
 */

/* A block of nbytes (> 0) bytes, not cleared */
void *Mem_alloc(int64_t nbytes, const char *func = __builtin_FUNCTION(),
                const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* A zero-filled block of count (> 0) elements of nbytes (> 0) bytes */
void *Mem_calloc(int64_t count, int64_t nbytes, const char *func = __builtin_FUNCTION(),
                 const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* Resizes the non-null block p to nbytes (> 0) bytes; on failure p stays the caller's */
void *Mem_resize(void *p, int64_t nbytes, const char *func = __builtin_FUNCTION(),
                 const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* Frees p; a null p is ignored. The caller clears its own pointer (or uses FREE) */
void Mem_free(void *p, const char *func = __builtin_FUNCTION(), const char *file = __builtin_FILE(),
              int line = __builtin_LINE());

#define ALLOC(nbytes) Mem_alloc((nbytes), __func__, __FILE__, __LINE__)
#define CALLOC(count, nbytes) Mem_calloc((count), (nbytes), __func__, __FILE__, __LINE__)
#define NEW(p) ((p) = (std::remove_reference_t<decltype(p)>)CALLOC(1, (int64_t)sizeof *(p)))
#define RESIZE(p, nbytes)                                                                          \
    ((p) = (std::remove_reference_t<decltype(p)>)Mem_resize((p), (nbytes), __func__, __FILE__,     \
                                                            __LINE__))
#define FREE(p) ((void)(Mem_free((p), __func__, __FILE__, __LINE__), (p) = 0))

#endif
