#ifndef MAP_INCLUDED
#define MAP_INCLUDED

#include <stdarg.h>

#include "system/Arena.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An ordered multi-map from case-insensitive string keys to any number of values, for
 * headers, parameters, attributes and cookies. Keys are kept in a list, and each key's
 * values in a list of their own. Map_put and Map_set add a new key and a new value at
 * the front, so the most recent key and value come first; Map_append adds both at the
 * end, so a map filled with it keeps the order of arrival. Reading follows the lists:
 * Map_get gives the key's first value. Lookups walk the key list; a map is meant for a
 * few dozen keys.
 *
 * The map stores the caller's pointers and never copies or frees keys or values. A heap
 * map (Map_new) allocates its nodes with Mem and is freed with Map_free; an arena map
 * (Map_alloc) takes every node from its arena and goes with it. Array results come from
 * the map's arena, or from the heap for a heap map (the caller frees them); they end
 * with a null pointer. A null map handle is an AssertException in every operation.
 */

typedef struct Map_S *Map_T;

Map_T Map_new(void);
/* A map whose nodes all come from arena (non-null) */
Map_T Map_alloc(Arena_T arena);
/* Frees a heap map's nodes and handle and clears *M; an arena map is an AssertException */
void Map_free(Map_T *M);
/* Adds value as the key's most recent value, adding the key at the front when it is new.
 * A null value only registers the key; a null key does nothing */
void Map_put(Map_T M, const char *key, const void *value);
/* As Map_put, but a new key goes to the end of the key list and value becomes the key's
 * last value */
void Map_append(Map_T M, const char *key, const void *value);
/* As Map_put, but the key is left with value as its only value (none if value is null) */
void Map_set(Map_T M, const char *key, const void *value);
/* The first value of key (its most recent for Map_put), or null (also for a null key or
 * a key without values) */
void *Map_get(Map_T M, const char *key);
/* Map_get with the key formatted into a 256-byte buffer */
void *Map_vget(Map_T M, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/* Every value of key in list order; null when the key is absent */
void **Map_gets(Map_T M, const char *key);
/* Map_gets with the key formatted into a 256-byte buffer */
void **Map_vgets(Map_T M, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/* The keys in list order */
char **Map_keys(Map_T M);
/* Every value of every key: keys in list order, each key's values in list order */
void **Map_values(Map_T M);
/* True if key is present, with or without values */
bool Map_has(Map_T M, const char *key);
/* True if one of key's values (as a string) contains text, ignoring case; false when
 * key or text is null */
bool Map_hasValue(Map_T M, const char *key, const char *text);
/* Removes key and its values */
void Map_remove(Map_T M, const char *key);
/* Number of keys */
int Map_length(Map_T M);
/* Removes every key */
void Map_clear(Map_T M);
/* Calls apply(key, value, closure) for each value of each key in order; a key without
 * values is passed once with a null value. apply must not change the map
 * (AssertException) */
void Map_map(Map_T M, void (*apply)(const char *key, void *value, void *closure), void *closure);
/* Prints the keys and value addresses to standard output, for debugging */
void Map_list(Map_T M);

#ifdef __cplusplus
}
#endif

#endif
