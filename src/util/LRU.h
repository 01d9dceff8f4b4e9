#ifndef LRU_INCLUDED
#define LRU_INCLUDED

/*
 * A recency-ordered index from string keys (exact match) to values, for caches. The
 * entries form a ring whose head is the most recently used; the eldest sits just before
 * the head. LRU_get makes an entry the most recent; LRU_put of a key already present
 * only replaces its value. The index has no capacity: its user bounds it with
 * LRU_removeEldest or LRU_remove.
 *
 * Keys and values are the caller's pointers and are never copied or freed. A null handle
 * is an AssertException in every operation. No lock: one thread at a time, or the
 * owner's lock.
 */

typedef struct LRU_S *LRU_T;

/* hint >= 0 sizes the key table as for Table_new */
LRU_T LRU_new(int hint);
/* Frees the ring, the key table and every node, and clears *L */
void LRU_free(LRU_T *L);
/* For a key (non-null) already present, replaces its value (the stored key stays),
 * leaves its place in the recency order and returns the old value; otherwise adds the
 * key as the most recent entry and returns null */
void *LRU_put(LRU_T L, const char *key, void *value);
/* The value of key, or null; a found entry becomes the most recent */
void *LRU_get(LRU_T L, const char *key);
/* Removes key and returns its value, or null */
void *LRU_remove(LRU_T L, const char *key);
/* Removes the eldest entry and returns its value; null when empty */
void *LRU_removeEldest(LRU_T L);
/* Number of keys */
int LRU_length(LRU_T L);
/* Starts an iteration from the eldest entry to the most recent */
void LRU_rewind(LRU_T L);
/* The next value, or null after the last. The entry just returned may be removed; the
 * next call then returns the entry that would have followed it. An entry is returned at
 * most once per iteration, also when LRU_get moves it meanwhile */
void *LRU_next(LRU_T L);

#endif
