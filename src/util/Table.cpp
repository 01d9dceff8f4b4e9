#include "util/Table.h"

#include <cstdint>

#include "exceptions/Exception.h"
#include "system/Mem.h"

namespace {

struct Binding {
    Binding *link;
    const void *key;
    void *value;
};

const int Primes[] = {19, 37, 67, 127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};

// Heap tables keep at most this many removed bindings for reuse
const int MaxFree = 100;

} // namespace

struct Table_S {
    int size;          // number of buckets
    int index;         // iteration: the bucket to go to when next runs out
    Binding *next;     // iteration: the binding Table_next returns next
    int freeCount;     // removed bindings kept for reuse
    Binding *freeList; // linked through link
    int (*cmp)(const void *x, const void *y);
    unsigned int (*hash)(const void *key);
    int length;
    uint32_t timestamp; // bumped by every change
    Arena_T arena;
    Binding **buckets; // allocated with the handle
};

static Table_T _create(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                       unsigned int (*hash)(const void *key)) {
    ASSERT(hint >= 0);
    ASSERT(cmp);
    ASSERT(hash);
    int size = Primes[0];
    for (int p : Primes)
        if (p < hint) size = p;
    int64_t bytes = (int64_t)sizeof(Table_S) + size * (int64_t)sizeof(Binding *);
    Table_T H = arena ? (Table_T)Arena_calloc(arena, 1, bytes) : (Table_T)CALLOC(1, bytes);
    H->size = size;
    H->cmp = cmp;
    H->hash = hash;
    H->arena = arena;
    H->buckets = (Binding **)(H + 1);
    return H;
}

static Binding **_link(Table_T H, const void *key) {
    Binding **p = &H->buckets[(uint32_t)H->hash(key) % (uint32_t)H->size];
    while (*p && H->cmp(key, (*p)->key) != 0) p = &(*p)->link;
    return p;
}

static void **_array(Table_T H, int64_t n) {
    int64_t bytes = (n + 1) * (int64_t)sizeof(void *);
    void **array = H->arena ? (void **)Arena_alloc(H->arena, bytes) : (void **)ALLOC(bytes);
    array[n] = nullptr;
    return array;
}

static void _freeChain(Binding *b) {
    for (Binding *next; b; b = next) {
        next = b->link;
        Mem_free(b);
    }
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
    for (int i = 0; i < (*H)->size; i++) _freeChain((*H)->buckets[i]);
    _freeChain((*H)->freeList);
    FREE(*H);
}

void *Table_put(Table_T H, const void *key, void *value) {
    ASSERT(H);
    ASSERT(key);
    H->timestamp++;
    Binding **p = _link(H, key);
    if (*p) {
        void *old = (*p)->value;
        (*p)->value = value;
        return old;
    }
    Binding *b = H->freeList;
    if (b) {
        H->freeList = b->link;
        H->freeCount--;
    } else {
        b = H->arena ? (Binding *)Arena_alloc(H->arena, sizeof *b) : (Binding *)ALLOC(sizeof *b);
    }
    Binding **bucket = &H->buckets[(uint32_t)H->hash(key) % (uint32_t)H->size];
    b->key = key;
    b->value = value;
    b->link = *bucket;
    *bucket = b;
    H->length++;
    return nullptr;
}

void *Table_get(Table_T H, const void *key) {
    ASSERT(H);
    // An empty table answers without hashing the key (lookups in empty tables are common:
    // aliases, patterns of a kind a context does not use)
    if (!key || H->length == 0) return nullptr;
    Binding *b = *_link(H, key);
    return b ? b->value : nullptr;
}

bool Table_has(Table_T H, const void *key) {
    ASSERT(H);
    return key && H->length > 0 && *_link(H, key);
}

void *Table_remove(Table_T H, const void *key) {
    ASSERT(H);
    if (!key) return nullptr;
    Binding **p = _link(H, key);
    Binding *b = *p;
    if (!b) return nullptr;
    H->timestamp++;
    if (H->next == b) H->next = b->link;
    *p = b->link;
    H->length--;
    void *value = b->value;
    if (H->arena || H->freeCount < MaxFree) {
        b->link = H->freeList;
        H->freeList = b;
        H->freeCount++;
    } else {
        Mem_free(b);
    }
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
    uint32_t stamp = H->timestamp;
    for (int i = 0; i < H->size; i++)
        for (Binding *b = H->buckets[i]; b; b = b->link) {
            apply(b->key, &b->value, closure);
            ASSERT(H->timestamp == stamp);
        }
}

void **Table_keys(Table_T H) {
    ASSERT(H);
    void **array = _array(H, H->length);
    int n = 0;
    for (int i = 0; i < H->size; i++)
        for (Binding *b = H->buckets[i]; b; b = b->link) array[n++] = (void *)b->key;
    return array;
}

void **Table_toArray(Table_T H) {
    ASSERT(H);
    void **array = _array(H, 2 * (int64_t)H->length);
    int64_t n = 0;
    for (int i = 0; i < H->size; i++)
        for (Binding *b = H->buckets[i]; b; b = b->link) {
            array[n++] = (void *)b->key;
            array[n++] = b->value;
        }
    return array;
}

void Table_rewind(Table_T H) {
    ASSERT(H);
    H->index = 0;
    H->next = nullptr;
}

void *Table_next(Table_T H) {
    ASSERT(H);
    while (!H->next && H->index < H->size) H->next = H->buckets[H->index++];
    Binding *b = H->next;
    if (!b) return nullptr;
    H->next = b->link;
    return b->value;
}
