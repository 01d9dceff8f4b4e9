/*
 * Implements the table as a thin layer over Buckets: the handle is a bucket set, and each binding
 * is a bucket node with a value slot after the key. Lookups, insertion and removal hand the key to
 * Buckets and then read or write the value. The walks that build arrays and run map also go
 * through Buckets. Arrays are taken from the table's arena when it has one, else from the heap.
 */
#include "util/Table.h"

#include <cstdint>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "util/Buckets.h"

static const int _Primes[] = {19, 37, 67, 127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};

// A table is its buckets; a binding is a node with the value after the key
struct Table_S : Buckets_S {};
// The casts between Table_T and the bucket set returned by Buckets_new need Table_S to add no
// fields; this assertion stops the build if one is added.
static_assert(sizeof(Table_S) == sizeof(Buckets_S));

// _create passes sizeof(_Binding) to Buckets_new, so every node it allocates has room for value,
// and the casts from Buckets_Node * are sound.
struct _Binding : Buckets_Node {
    void *value;
};

static Table_T _create(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                       unsigned int (*hash)(const void *key)) {
    return (Table_T)Buckets_new(arena, _Primes, hint, sizeof(_Binding), cmp, hash);
}

static void **_array(Table_T H, int64_t n) {
    // One extra slot holds the null terminator; for example, toArray on 3 bindings asks for 6
    // entries, giving 7 slots.
    int64_t bytes = (n + 1) * (int64_t)sizeof(void *);
    void **array = H->arena ? (void **)Arena_alloc(H->arena, bytes) : (void **)ALLOC(bytes);
    array[n] = nullptr;
    return array;
}

Table_T Table_new(int hint, int (*cmp)(const void *x, const void *y),
                  unsigned int (*hash)(const void *key)) {
    return _create(nullptr, hint, cmp, hash);
}

Table_T Table_alloc(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                    unsigned int (*hash)(const void *key)) {
    ASSERT(arena);
    return _create(arena, hint, cmp, hash);
}

void Table_free(Table_T *H) {
    ASSERT(H && *H);
    ASSERT((*H)->arena == NULL);
    Buckets_free(*H);
    *H = nullptr;
}

void *Table_put(Table_T H, const void *key, void *value) {
    ASSERT(H);
    ASSERT(key);
    bool added;
    _Binding *b = (_Binding *)Buckets_put(H, key, &added);
    // A newly added binding returns null without reading its value field, which nothing has set
    // yet.
    void *old = added ? nullptr : b->value; // a key already present keeps its stored key
    b->value = value;
    return old;
}

void *Table_get(Table_T H, const void *key) {
    ASSERT(H);
    // An empty table answers without hashing the key (lookups in empty tables are common:
    // aliases, patterns of a kind a context does not use)
    if (!key || H->length == 0) return nullptr;
    _Binding *b = (_Binding *)*Buckets_link(H, key);
    return b ? b->value : nullptr;
}

bool Table_has(Table_T H, const void *key) {
    ASSERT(H);
    return key && H->length > 0 && *Buckets_link(H, key);
}

void *Table_remove(Table_T H, const void *key) {
    ASSERT(H);
    if (!key) return nullptr;
    // The value is read before Buckets_release hands the node back for reuse.
    _Binding *b = (_Binding *)Buckets_unlink(H, key);
    if (!b) return nullptr;
    void *value = b->value;
    Buckets_release(H, b);
    return value;
}

int Table_length(Table_T H) {
    ASSERT(H);
    return H->length;
}

void Table_map(Table_T H, void (*apply)(const void *key, void **value, void *closure),
               void *closure) {
    ASSERT(H);
    ASSERT(apply);
    // A change to timestamp during apply means the table was modified; the assertion after the
    // walk reports it.
    uint32_t stamp = H->timestamp;
    // The walk stops at the first change, before it follows a link apply may have broken
    Buckets_walk(H, [&](Buckets_Node *b) {
        apply(b->key, &((_Binding *)b)->value, closure);
        return H->timestamp == stamp;
    });
    ASSERT(H->timestamp == stamp);
}

void **Table_keys(Table_T H) {
    ASSERT(H);
    void **array = _array(H, H->length);
    int n = 0;
    Buckets_walk(H, [&](Buckets_Node *b) {
        array[n++] = (void *)b->key;
        return true;
    });
    return array;
}

void **Table_toArray(Table_T H) {
    ASSERT(H);
    // The cast comes before the doubling, so twice a large length cannot overflow int.
    void **array = _array(H, 2 * (int64_t)H->length);
    int64_t n = 0;
    Buckets_walk(H, [&](Buckets_Node *b) {
        array[n++] = (void *)b->key;
        array[n++] = ((_Binding *)b)->value;
        return true;
    });
    return array;
}

void Table_rewind(Table_T H) {
    ASSERT(H);
    Buckets_rewind(H);
}

void *Table_next(Table_T H) {
    ASSERT(H);
    // A binding whose value is null returns null, just as the end of the iteration does.
    _Binding *b = (_Binding *)Buckets_next(H);
    return b ? b->value : nullptr;
}
