#include "util/Set.h"

#include <algorithm>
#include <cstdint>

#include "exceptions/Exception.h"
#include "util/Buckets.h"

static const int _Primes[] = {127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};

// A set is its buckets; a member is a node's key
struct Set_S : Buckets_S {};
static_assert(sizeof(Set_S) == sizeof(Buckets_S));

static Set_T _create(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                     unsigned int (*hash)(const void *member)) {
    return (Set_T)Buckets_new(arena, _Primes, hint, sizeof(Buckets_Node), cmp, hash);
}

// Calls f(member) for every member of S in bucket order
template <class F> static void _each(Set_T S, F f) {
    Buckets_walk(S, [&f](Buckets_Node *m) {
        f(m->key);
        return true;
    });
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
    Buckets_free(*S);
    *S = nullptr;
}

void Set_put(Set_T S, const void *member) {
    ASSERT(S);
    ASSERT(member);
    bool added;
    Buckets_put(S, member, &added)->key = member; // an equal member is replaced
}

bool Set_member(Set_T S, const void *member) {
    ASSERT(S);
    return member && *Buckets_link(S, member);
}

void *Set_remove(Set_T S, const void *member) {
    ASSERT(S);
    if (!member) return nullptr;
    Buckets_Node *m = Buckets_unlink(S, member);
    if (!m) return nullptr;
    const void *stored = m->key;
    Buckets_release(S, m);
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
    // The walk stops at the first change, before it follows a link apply may have broken
    Buckets_walk(S, [&](Buckets_Node *m) {
        apply(m->key, closure);
        return S->timestamp == stamp;
    });
    ASSERT(S->timestamp == stamp);
}

void Set_rewind(Set_T S) {
    ASSERT(S);
    Buckets_rewind(S);
}

void *Set_next(Set_T S) {
    ASSERT(S);
    Buckets_Node *m = Buckets_next(S);
    return m ? (void *)m->key : nullptr;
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

// Puts into u every member of from that other (null: the empty set) lacks
static void _putAbsent(Set_T u, Set_T from, Set_T other) {
    if (from)
        _each(from, [u, other](const void *m) {
            if (!other || !Set_member(other, m)) Set_put(u, m);
        });
}

Set_T Set_minus(Set_T s, Set_T t) {
    Set_T u = _result(s, t, false);
    _putAbsent(u, s, t);
    return u;
}

Set_T Set_diff(Set_T s, Set_T t) {
    Set_T u = _result(s, t, false);
    _putAbsent(u, s, t);
    _putAbsent(u, t, s);
    return u;
}
