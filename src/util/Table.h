#ifndef TABLE_INCLUDED
#define TABLE_INCLUDED

#include "system/Arena.h"

/*
 * A hash table from keys to values with the caller's comparison (0 for equal keys) and
 * hash; Str_cmp with Str_hash keys a table by string. The number of buckets is chosen
 * once from the size hint and never changes: the largest of 19, 37, 67, 127, 509, 1021,
 * 2053, 4093, 8191, 16381, 32771, 65521 strictly below the hint, or 19. New bindings go
 * to the front of their bucket's chain; iteration runs bucket by bucket.
 *
 * The table stores the caller's pointers and never copies or frees keys or values. A
 * heap table (Table_new) keeps up to 100 removed bindings for reuse and is freed with
 * Table_free; an arena table (Table_alloc) takes every binding from its arena, reuses
 * all removed ones and goes with the arena. Array results come from the table's arena,
 * or from the heap for a heap table (the caller frees them). A null handle is an
 * AssertException in every operation.
 */

typedef struct Table_S *Table_T;

/* hint >= 0; cmp and hash non-null */
Table_T Table_new(int hint, int (*cmp)(const void *x, const void *y),
                  unsigned int (*hash)(const void *key));
/* As Table_new, with the handle and every binding in arena (non-null) */
Table_T Table_alloc(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                    unsigned int (*hash)(const void *key));
/* Frees a heap table's bindings and handle and clears *H; an arena table is an
 * AssertException */
void Table_free(Table_T *H);
/* Binds key (non-null) to value. For a key already present the value is replaced (the
 * stored key stays) and the old value returned; otherwise null */
void *Table_put(Table_T H, const void *key, void *value);
/* The value bound to key, or null (also for a null key) */
void *Table_get(Table_T H, const void *key);
/* True if key is present; a null key is false */
bool Table_has(Table_T H, const void *key);
/* Removes the binding of key and returns its value, or null. Removing the binding an
 * iteration would return next lets the iteration go on with the one after it */
void *Table_remove(Table_T H, const void *key);
/* Number of bindings */
int Table_length(Table_T H);
/* Calls apply(key, &value, closure) for every binding in bucket order; apply may replace
 * the value through the pointer but must not change the table (AssertException) */
void Table_map(Table_T H, void (*apply)(const void *key, void **value, void *closure),
               void *closure);
/* The keys in bucket order, null-terminated */
void **Table_keys(Table_T H);
/* key, value, key, value, ... in bucket order, ending with a null pointer */
void **Table_toArray(Table_T H);
/* Starts an iteration over the values */
void Table_rewind(Table_T H);
/* The next value in bucket order, or null at the end */
void *Table_next(Table_T H);

#endif
