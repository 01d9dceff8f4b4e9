#include "util/Set.h"

#include <algorithm>
#include <cstdint>

#include "exceptions/Exception.h"
#include "system/Mem.h"

namespace {

struct Member {
    Member *link;
    const void *member;
};

const int Primes[] = {127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};

// Heap sets keep at most this many removed nodes for reuse
const int MaxFree = 100;

} // namespace

struct Set_S {
    int size;         // number of buckets
    int index;        // iteration: the bucket to go to when next runs out
    Member *next;     // iteration: the node Set_next returns next
    int freeCount;    // removed nodes kept for reuse
    Member *freeList; // linked through link
    int (*cmp)(const void *x, const void *y);
    unsigned int (*hash)(const void *member);
    int length;
    uint32_t timestamp; // bumped by every change
    Arena_T arena;
    Member **buckets; // allocated with the handle
};

static Set_T _create(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                     unsigned int (*hash)(const void *member)) {
    ASSERT(hint >= 0);
    ASSERT(cmp);
    ASSERT(hash);
    int size = Primes[0];
    for (int p : Primes)
        if (p < hint) size = p;
    int64_t bytes = (int64_t)sizeof(Set_S) + size * (int64_t)sizeof(Member *);
    Set_T S = arena ? (Set_T)Arena_calloc(arena, 1, bytes) : (Set_T)CALLOC(1, bytes);
    S->size = size;
    S->cmp = cmp;
    S->hash = hash;
    S->arena = arena;
    S->buckets = (Member **)(S + 1);
    return S;
}

static Member **_link(Set_T S, const void *member) {
    Member **p = &S->buckets[(uint32_t)S->hash(member) % (uint32_t)S->size];
    while (*p && S->cmp(member, (*p)->member) != 0) p = &(*p)->link;
    return p;
}

static void _freeChain(Member *m) {
    for (Member *next; m; m = next) {
        next = m->link;
        Mem_free(m);
    }
}

// Calls f(member) for every member of S in bucket order
template <class F> static void _each(Set_T S, F f) {
    for (int i = 0; i < S->size; i++)
        for (Member *m = S->buckets[i]; m; m = m->link) f(m->member);
}

Set_T Set_new(int hint, int (*cmp)(const void *x, const void *y),
              unsigned int (*hash)(const void *member)) {
    return _create(nullptr, hint, cmp, hash);
}

Set_T Set_alloc(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                unsigned int (*hash)(const void *member)) {
    ASSERT(arena);
    return _create(arena, hint, cmp, hash);
}

void Set_free(Set_T *S) {
    ASSERT(S && *S);
    ASSERT((*S)->arena == NULL);
    for (int i = 0; i < (*S)->size; i++) _freeChain((*S)->buckets[i]);
    _freeChain((*S)->freeList);
    FREE(*S);
}

void Set_put(Set_T S, const void *member) {
    ASSERT(S);
    ASSERT(member);
    S->timestamp++;
    Member **p = _link(S, member);
    if (*p) {
        (*p)->member = member;
        return;
    }
    Member *m = S->freeList;
    if (m) {
        S->freeList = m->link;
        S->freeCount--;
    } else {
        m = S->arena ? (Member *)Arena_alloc(S->arena, sizeof *m) : (Member *)ALLOC(sizeof *m);
    }
    Member **bucket = &S->buckets[(uint32_t)S->hash(member) % (uint32_t)S->size];
    m->member = member;
    m->link = *bucket;
    *bucket = m;
    S->length++;
}

bool Set_member(Set_T S, const void *member) {
    ASSERT(S);
    return member && *_link(S, member);
}

void *Set_remove(Set_T S, const void *member) {
    ASSERT(S);
    if (!member) return nullptr;
    Member **p = _link(S, member);
    Member *m = *p;
    if (!m) return nullptr;
    S->timestamp++;
    if (S->next == m) S->next = m->link;
    *p = m->link;
    S->length--;
    const void *stored = m->member;
    if (S->arena || S->freeCount < MaxFree) {
        m->link = S->freeList;
        S->freeList = m;
        S->freeCount++;
    } else {
        Mem_free(m);
    }
    return (void *)stored;
}

int Set_length(Set_T S) {
    ASSERT(S);
    return S->length;
}

void Set_map(Set_T S, void (*apply)(const void *member, void *closure), void *closure) {
    ASSERT(S);
    ASSERT(apply);
    uint32_t stamp = S->timestamp;
    for (int i = 0; i < S->size; i++)
        for (Member *m = S->buckets[i]; m; m = m->link) {
            apply(m->member, closure);
            ASSERT(S->timestamp == stamp);
        }
}

void Set_rewind(Set_T S) {
    ASSERT(S);
    S->index = 0;
    S->next = nullptr;
}

void *Set_next(Set_T S) {
    ASSERT(S);
    while (!S->next && S->index < S->size) S->next = S->buckets[S->index++];
    Member *m = S->next;
    if (!m) return nullptr;
    S->next = m->link;
    return (void *)m->member;
}

/* ---------------------------------------------------------------- Set algebra */

// Checks the operands and makes the empty result with the given operand's arena, cmp
// and hash; hint picks between the two operands' bucket counts
static Set_T _result(Set_T s, Set_T t, bool larger) {
    ASSERT(s || t);
    if (s && t) ASSERT(s->cmp == t->cmp && s->hash == t->hash && s->arena == t->arena);
    Set_T model = s ? s : t;
    int hint =
        s && t ? (larger ? std::max(s->size, t->size) : std::min(s->size, t->size)) : model->size;
    return _create(model->arena, hint, model->cmp, model->hash);
}

Set_T Set_union(Set_T s, Set_T t) {
    Set_T u = _result(s, t, true);
    if (t) _each(t, [u](const void *m) { Set_put(u, m); });
    if (s) _each(s, [u](const void *m) { Set_put(u, m); });
    return u;
}

Set_T Set_inter(Set_T s, Set_T t) {
    Set_T u = _result(s, t, false);
    if (s && t)
        _each(s, [u, t](const void *m) {
            if (Set_member(t, m)) Set_put(u, m);
        });
    return u;
}

Set_T Set_minus(Set_T s, Set_T t) {
    Set_T u = _result(s, t, false);
    if (s)
        _each(s, [u, t](const void *m) {
            if (!t || !Set_member(t, m)) Set_put(u, m);
        });
    return u;
}

Set_T Set_diff(Set_T s, Set_T t) {
    Set_T u = _result(s, t, false);
    if (s)
        _each(s, [u, t](const void *m) {
            if (!t || !Set_member(t, m)) Set_put(u, m);
        });
    if (t)
        _each(t, [u, s](const void *m) {
            if (!s || !Set_member(s, m)) Set_put(u, m);
        });
    return u;
}
