/*
 * Chained hash buckets whose handle and bucket array share one allocation, from an arena or from
 * the heap. Buckets_link finds the link slot of a key, and Buckets_put and Buckets_unlink build on
 * it. A node taken out with Buckets_unlink goes back through Buckets_release to a free list, and
 * Buckets_put takes from that list before it allocates. Buckets_rewind resets the cursor that
 * Buckets_next walks bucket by bucket, and Buckets_unlink moves that cursor on when it removes the
 * node the cursor points at.
 */
#include "util/Buckets.h"

#include "exceptions/Exception.h"
#include "system/Mem.h"

// Heap handles keep at most this many removed nodes for reuse
static const int _MaxFree = 100;

static Buckets_Node **_bucket(Buckets_S *B, const void *key) {
    // Both sides are unsigned, so the index is always in range: a hash of 1000 with 7 buckets
    // gives bucket 6.
    return &B->buckets[(uint32_t)B->hash(key) % (uint32_t)B->size];
}

static void _freeChain(Buckets_Node *n) {
    for (Buckets_Node *next; n; n = next) {
        next = n->link;
        Mem_free(n);
    }
}

Buckets_S *Buckets_new(Arena_T arena, std::span<const int> primes, int hint, int64_t nodeSize,
                       int (*cmp)(const void *x, const void *y),
                       unsigned int (*hash)(const void *key)) {
    ASSERT(hint >= 0);
    ASSERT(cmp);
    ASSERT(hash);
    // With ascending primes {7, 31, 127}, a hint of 100 gives 31, and a hint of 0 or 5 keeps 7.
    int size = primes[0];
    for (int p : primes)
        if (p < hint) size = p;
    int64_t bytes = (int64_t)sizeof(Buckets_S) + size * (int64_t)sizeof(Buckets_Node *);
    // Calloc zeroes the block, so every bucket starts null and the counters and iteration start at
    // zero.
    Buckets_S *B =
        arena ? (Buckets_S *)Arena_calloc(arena, 1, bytes) : (Buckets_S *)CALLOC(1, bytes);
    B->size = size;
    B->nodeSize = nodeSize;
    B->cmp = cmp;
    B->hash = hash;
    B->arena = arena;
    // The bucket array starts right after the handle in the same block.
    B->buckets = (Buckets_Node **)(B + 1);
    return B;
}

void Buckets_free(Buckets_S *B) {
    for (int i = 0; i < B->size; i++) _freeChain(B->buckets[i]);
    _freeChain(B->freeList);
    Mem_free(B);
}

Buckets_Node **Buckets_link(Buckets_S *B, const void *key) {
    Buckets_Node **p = _bucket(B, key);
    while (*p && B->cmp(key, (*p)->key) != 0) p = &(*p)->link;
    return p;
}

Buckets_Node *Buckets_put(Buckets_S *B, const void *key, bool *added) {
    B->timestamp++;
    // When the key is absent, this link is the null end of the chain, but the new node goes to the
    // front, so the bucket head is fetched again below.
    Buckets_Node *n = *Buckets_link(B, key);
    *added = !n;
    if (n) return n;
    n = B->freeList;
    if (n) {
        B->freeList = n->link;
        B->freeCount--;
    } else {
        n = B->arena ? (Buckets_Node *)Arena_alloc(B->arena, B->nodeSize)
                     : (Buckets_Node *)ALLOC(B->nodeSize);
    }
    Buckets_Node **bucket = _bucket(B, key);
    n->key = key;
    n->link = *bucket;
    *bucket = n;
    B->length++;
    return n;
}

Buckets_Node *Buckets_unlink(Buckets_S *B, const void *key) {
    Buckets_Node **p = Buckets_link(B, key);
    Buckets_Node *n = *p;
    if (!n) return nullptr;
    B->timestamp++;
    // If the removed node is the one Buckets_next would return next, the cursor moves past it, so
    // a released node is never returned.
    if (B->next == n) B->next = n->link;
    *p = n->link;
    B->length--;
    return n;
}

void Buckets_release(Buckets_S *B, Buckets_Node *node) {
    // Arena nodes are always kept, never passed to Mem_free. Heap nodes are kept up to _MaxFree.
    if (B->arena || B->freeCount < _MaxFree) {
        node->link = B->freeList;
        B->freeList = node;
        B->freeCount++;
    } else {
        Mem_free(node);
    }
}

void Buckets_rewind(Buckets_S *B) {
    B->index = 0;
    B->next = nullptr;
}

Buckets_Node *Buckets_next(Buckets_S *B) {
    while (!B->next && B->index < B->size) B->next = B->buckets[B->index++];
    Buckets_Node *n = B->next;
    if (!n) return nullptr;
    B->next = n->link;
    return n;
}
