#ifndef BUCKETS_INCLUDED
#define BUCKETS_INCLUDED

#include <cstdint>
#include <span>

#include "system/Arena.h"

/*
 * The chained hash buckets that Set and Table are built on. The bucket count is picked
 * once from a size hint (the largest of the owner's primes strictly below it, or the
 * first) and never changes; a new node goes to the front of its bucket's chain, and
 * iteration runs bucket by bucket. Removed nodes are kept for reuse: all of them in an
 * arena, at most 100 on the heap. Removing the node an iteration would return next moves
 * the iteration on to the one after it.
 *
 * A node starts with Buckets_Node; an owner that keeps more per node (a table's value)
 * puts it after, and says how large its nodes are. Set_S and Table_S are a Buckets_S
 * and add nothing, so their handles are passed here as they are. The owners check their
 * own arguments (handle and key non-null): these functions take them as valid.
 */

struct Buckets_Node {
    Buckets_Node *link;
    const void *key;
};

struct Buckets_S {
    int size;               // number of buckets
    int index;              // iteration: the bucket to go to when next runs out
    Buckets_Node *next;     // iteration: the node Buckets_next returns next
    int freeCount;          // removed nodes kept for reuse
    Buckets_Node *freeList; // linked through link
    int64_t nodeSize;       // bytes of one node, Buckets_Node included
    int (*cmp)(const void *x, const void *y);
    unsigned int (*hash)(const void *key);
    int length;
    uint32_t timestamp;     // bumped by every change
    Arena_T arena;          // null for a heap handle
    Buckets_Node **buckets; // allocated with the handle
};

/* A handle followed by its buckets, in arena or on the heap (arena null), for nodes of
 * nodeSize bytes. hint >= 0, cmp and hash non-null (AssertException) */
Buckets_S *Buckets_new(Arena_T arena, std::span<const int> primes, int hint, int64_t nodeSize,
                       int (*cmp)(const void *x, const void *y),
                       unsigned int (*hash)(const void *key));
/* Frees a heap handle, its nodes and the nodes kept for reuse */
void Buckets_free(Buckets_S *B);
/* The link that holds the node of key, or the null link ending its bucket's chain */
Buckets_Node **Buckets_link(Buckets_S *B, const void *key);
/* The node of key, made (from a kept node or new) at the front of its bucket's chain if
 * there was none; *added says which. A change either way */
Buckets_Node *Buckets_put(Buckets_S *B, const void *key, bool *added);
/* Takes the node of key out of its chain and returns it, or null. The caller reads it,
 * then hands it to Buckets_release */
Buckets_Node *Buckets_unlink(Buckets_S *B, const void *key);
/* Keeps a node taken out by Buckets_unlink for reuse, or frees it */
void Buckets_release(Buckets_S *B, Buckets_Node *node);
/* Starts an iteration */
void Buckets_rewind(Buckets_S *B);
/* The next node in bucket order, or null at the end */
Buckets_Node *Buckets_next(Buckets_S *B);

/* Calls go(node) for every node in bucket order while it returns true. It stops before
 * it follows the link of a node go refused, so go may end the walk after a change */
template <class F> void Buckets_walk(Buckets_S *B, F go) {
    for (int i = 0; i < B->size; i++)
        for (Buckets_Node *n = B->buckets[i]; n; n = n->link)
            if (!go(n)) return;
}

#endif
