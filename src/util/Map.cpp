#include "util/Map.h"

#include <cstdint>
#include <cstdio>
#include <strings.h>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "util/Str.h"

namespace {

struct Value {
    const void *value;
    Value *next;
};

struct Key {
    const char *key;
    Key *next;
    Value *values; // in list order: Map_put adds at the front, Map_append at the end
    Value *last;   // the last of values
    uint32_t hash; // of the key, ignoring case
};

/* A map of this many keys or more also keeps a hash index of its keys, so that adding n
 * distinct keys (a form with thousands of fields) costs O(n), not O(n^2) */
constexpr int INDEX_FROM = 16;

} // namespace

struct Map_S {
    int length; // number of keys
    Arena_T arena;
    uint32_t timestamp; // bumped by every change
    Key *keys;          // in list order: Map_put adds at the front, Map_append at the end
    Key *last;          // the last of keys
    Key **index;        // open addressing over the keys, null below INDEX_FROM keys
    uint32_t slots;     // size of the index, a power of two
};

template <class T> static T *_node(Map_T M) {
    T *p = M->arena ? (T *)Arena_alloc(M->arena, sizeof(T)) : (T *)ALLOC(sizeof(T));
    return p;
}

static void _release(Map_T M, void *p) {
    if (!M->arena) Mem_free(p);
}

static void _freeValues(Map_T M, Key *k) {
    for (Value *v = k->values, *next; v; v = next) {
        next = v->next;
        _release(M, v);
    }
    k->values = k->last = nullptr;
}

static uint32_t _hash(const char *key) {
    uint32_t h = 2166136261u; // FNV-1a over the lower-cased bytes
    for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
        unsigned char c = *p >= 'A' && *p <= 'Z' ? (unsigned char)(*p + 32) : *p;
        h = (h ^ c) * 16777619u;
    }
    return h;
}

static void _dropIndex(Map_T M) {
    if (M->index && !M->arena) Mem_free(M->index);
    M->index = nullptr;
    M->slots = 0;
}

static void _indexKey(Map_T M, Key *k) {
    uint32_t i = k->hash & (M->slots - 1);
    while (M->index[i]) i = (i + 1) & (M->slots - 1);
    M->index[i] = k;
}

// Takes k out of the index in place: the keys after it in its probe run move back into
// the hole when their own slot lies at or before it, so every key stays reachable
static void _unindexKey(Map_T M, Key *k) {
    uint32_t mask = M->slots - 1, hole = k->hash & mask;
    while (M->index[hole] != k) hole = (hole + 1) & mask;
    for (uint32_t j = (hole + 1) & mask; M->index[j]; j = (j + 1) & mask) {
        uint32_t home = M->index[j]->hash & mask;
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            M->index[hole] = M->index[j];
            hole = j;
        }
    }
    M->index[hole] = nullptr;
}

// (Re)builds the index with room for twice the keys, so probes stay short
static void _buildIndex(Map_T M) {
    _dropIndex(M);
    uint32_t slots = 64;
    while (slots < (uint32_t)M->length * 4) slots *= 2;
    int64_t bytes = (int64_t)slots * (int64_t)sizeof(Key *);
    M->index = M->arena ? (Key **)Arena_calloc(M->arena, 1, bytes) : (Key **)CALLOC(1, bytes);
    M->slots = slots;
    for (Key *k = M->keys; k; k = k->next) _indexKey(M, k);
}

static Key *_find(Map_T M, const char *key, uint32_t h) {
    if (M->index) {
        for (uint32_t i = h & (M->slots - 1); M->index[i]; i = (i + 1) & (M->slots - 1)) {
            Key *k = M->index[i];
            if (k->hash == h && strcasecmp(k->key, key) == 0) return k;
        }
        return nullptr;
    }
    // The stored hash rules out nearly every other key without comparing the texts
    for (Key *k = M->keys; k; k = k->next)
        if (k->hash == h && strcasecmp(k->key, key) == 0) return k;
    return nullptr;
}

static Key *_find(Map_T M, const char *key) {
    return key ? _find(M, key, _hash(key)) : nullptr;
}

// Links node into the list first..last, at its front or at its end
template <class Node> static void _link(Node *&first, Node *&last, Node *node, bool atEnd) {
    node->next = atEnd ? nullptr : first;
    if (!first)
        first = last = node;
    else if (atEnd)
        last = last->next = node;
    else
        first = node;
}

// The key's node, added at the front (or at the end) when the key is new
static Key *_findOrAdd(Map_T M, const char *key, bool atEnd) {
    uint32_t h = _hash(key);
    Key *k = _find(M, key, h);
    if (!k) {
        k = _node<Key>(M);
        k->key = key;
        k->values = k->last = nullptr;
        k->hash = h;
        _link(M->keys, M->last, k, atEnd);
        M->length++;
        if (M->length >= INDEX_FROM && (!M->index || (uint32_t)M->length * 2 > M->slots))
            _buildIndex(M);
        else if (M->index)
            _indexKey(M, k);
    }
    return k;
}

static void _addValue(Map_T M, Key *k, const void *value, bool atEnd) {
    Value *v = _node<Value>(M);
    v->value = value;
    _link(k->values, k->last, v, atEnd);
}

// A null-terminated array of n + 1 pointers from the map's arena or the heap
static void **_array(Map_T M, int64_t n) {
    int64_t bytes = (n + 1) * (int64_t)sizeof(void *);
    void **array = M->arena ? (void **)Arena_alloc(M->arena, bytes) : (void **)ALLOC(bytes);
    array[n] = nullptr;
    return array;
}

static void **_gets(Map_T M, const char *key) {
    Key *k = _find(M, key);
    if (!k) return nullptr;
    int n = 0;
    for (Value *v = k->values; v; v = v->next) n++;
    void **array = _array(M, n);
    n = 0;
    for (Value *v = k->values; v; v = v->next) array[n++] = (void *)v->value;
    return array;
}

Map_T Map_new(void) {
    Map_T M;
    NEW(M);
    return M;
}

Map_T Map_alloc(Arena_T arena) {
    ASSERT(arena);
    // Set field by field: a request makes several maps, and a memset call costs more
    Map_T M = (Map_T)Arena_alloc(arena, sizeof *M);
    *M = {};
    M->arena = arena;
    return M;
}

void Map_free(Map_T *M) {
    ASSERT(M && *M);
    ASSERT((*M)->arena == NULL);
    Map_clear(*M);
    FREE(*M);
}

void Map_put(Map_T M, const char *key, const void *value) {
    ASSERT(M);
    if (!key) return;
    Key *k = _findOrAdd(M, key, false);
    if (value) _addValue(M, k, value, false);
    M->timestamp++;
}

void Map_append(Map_T M, const char *key, const void *value) {
    ASSERT(M);
    if (!key) return;
    Key *k = _findOrAdd(M, key, true);
    if (value) _addValue(M, k, value, true);
    M->timestamp++;
}

void Map_set(Map_T M, const char *key, const void *value) {
    ASSERT(M);
    if (!key) return;
    Key *k = _findOrAdd(M, key, false);
    _freeValues(M, k);
    if (value) _addValue(M, k, value, false);
    M->timestamp++;
}

void *Map_get(Map_T M, const char *key) {
    ASSERT(M);
    Key *k = _find(M, key);
    return k && k->values ? (void *)k->values->value : nullptr;
}

void *Map_vget(Map_T M, const char *fmt, va_list ap) {
    ASSERT(M);
    if (!fmt) return nullptr;
    char key[256];
    vsnprintf(key, sizeof key, fmt, ap);
    return Map_get(M, key);
}

void **Map_gets(Map_T M, const char *key) {
    ASSERT(M);
    return _gets(M, key);
}

void **Map_vgets(Map_T M, const char *fmt, va_list ap) {
    ASSERT(M);
    if (!fmt) return nullptr;
    char key[256];
    vsnprintf(key, sizeof key, fmt, ap);
    return _gets(M, key);
}

char **Map_keys(Map_T M) {
    ASSERT(M);
    void **array = _array(M, M->length);
    int n = 0;
    for (Key *k = M->keys; k; k = k->next) array[n++] = (void *)k->key;
    return (char **)array;
}

void **Map_values(Map_T M) {
    ASSERT(M);
    int n = 0;
    for (Key *k = M->keys; k; k = k->next)
        for (Value *v = k->values; v; v = v->next) n++;
    void **array = _array(M, n);
    n = 0;
    for (Key *k = M->keys; k; k = k->next)
        for (Value *v = k->values; v; v = v->next) array[n++] = (void *)v->value;
    return array;
}

bool Map_has(Map_T M, const char *key) {
    ASSERT(M);
    return _find(M, key) != nullptr;
}

bool Map_hasValue(Map_T M, const char *key, const char *text) {
    ASSERT(M);
    if (!text) return false;
    Key *k = _find(M, key);
    if (k)
        for (Value *v = k->values; v; v = v->next)
            if (Str_sub((const char *)v->value, text)) return true;
    return false;
}

void Map_remove(Map_T M, const char *key) {
    ASSERT(M);
    if (!key) return;
    uint32_t h = _hash(key);
    for (Key **p = &M->keys, *previous = nullptr; *p; previous = *p, p = &(*p)->next) {
        if ((*p)->hash == h && strcasecmp((*p)->key, key) == 0) {
            Key *k = *p;
            *p = k->next;
            if (M->last == k) M->last = previous;
            M->length--;
            M->timestamp++;
            // Patched in place: a rebuild would cost O(n) per removal and, in an arena
            // map, leave a new index behind each time
            if (M->index && M->length < INDEX_FROM)
                _dropIndex(M);
            else if (M->index)
                _unindexKey(M, k);
            _freeValues(M, k);
            _release(M, k);
            return;
        }
    }
}

int Map_length(Map_T M) {
    ASSERT(M);
    return M->length;
}

void Map_clear(Map_T M) {
    ASSERT(M);
    for (Key *k = M->keys, *next; k; k = next) {
        next = k->next;
        _freeValues(M, k);
        _release(M, k);
    }
    M->keys = M->last = nullptr;
    M->length = 0;
    _dropIndex(M);
    M->timestamp++;
}

void Map_map(Map_T M, void (*apply)(const char *key, void *value, void *closure), void *closure) {
    ASSERT(M);
    ASSERT(apply);
    uint32_t stamp = M->timestamp;
    for (Key *k = M->keys; k; k = k->next) {
        if (!k->values) {
            apply(k->key, nullptr, closure);
            ASSERT(M->timestamp == stamp);
        }
        for (Value *v = k->values; v; v = v->next) {
            apply(k->key, (void *)v->value, closure);
            ASSERT(M->timestamp == stamp);
        }
    }
}

void Map_list(Map_T M) {
    ASSERT(M);
    printf("{");
    for (Key *k = M->keys; k; k = k->next) {
        printf("%s={", k->key);
        if (!k->values) printf("null");
        for (Value *v = k->values; v; v = v->next) printf(v->next ? "%p, " : "%p", v->value);
        printf(k->next ? "}, " : "}");
    }
    printf("}\n");
    fflush(stdout);
}
