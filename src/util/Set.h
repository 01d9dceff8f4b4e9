#ifndef SET_INCLUDED
#define SET_INCLUDED

#include "system/Arena.h"

/*
 * A hash set of members with the caller's comparison (0 for equal members) and hash,
 * and the set algebra over two sets. The number of buckets is chosen once from the size
 * hint and never changes: the largest of 127, 509, 1021, 2053, 4093, 8191, 16381, 32771,
 * 65521 strictly below the hint, or 127. New members go to the front of their bucket's
 * chain; iteration runs bucket by bucket.
 *
 * The set stores the caller's pointers and never copies or frees members. A heap set
 * (Set_new) keeps up to 100 removed nodes for reuse and is freed with Set_free; an arena
 * set (Set_alloc) takes every node from its arena, reuses all removed ones and goes with
 * the arena. A null handle is an AssertException in every operation but the algebra,
 * where one operand may be null.
 */

typedef struct Set_S *Set_T;

/* hint >= 0; cmp and hash non-null */
Set_T Set_new(int hint, int (*cmp)(const void *x, const void *y),
              unsigned int (*hash)(const void *member));
/* As Set_new, with the handle and every node in arena (non-null) */
Set_T Set_alloc(Arena_T arena, int hint, int (*cmp)(const void *x, const void *y),
                unsigned int (*hash)(const void *member));
/* Frees a heap set's nodes and handle and clears *S; an arena set is an AssertException */
void Set_free(Set_T *S);
/* Adds member (non-null); an equal member already present is replaced by this pointer */
void Set_put(Set_T S, const void *member);
/* True if an equal member is present; a null member is false */
bool Set_member(Set_T S, const void *member);
/* Removes the member equal to member and returns the stored pointer, or null. Removing
 * the member an iteration would return next lets the iteration go on with the one after
 * it */
void *Set_remove(Set_T S, const void *member);
/* Number of members */
int Set_length(Set_T S);
/* Calls apply(member, closure) for every member in bucket order; apply must not change
 * the set (AssertException) */
void Set_map(Set_T S, void (*apply)(const void *member, void *closure), void *closure);
/* Starts an iteration over the members */
void Set_rewind(Set_T S);
/* The next member in bucket order, or null at the end */
void *Set_next(Set_T S);

/*
 * Set algebra. Each returns a new set, in the operands' arena or on the heap. One
 * operand may be null and counts as the empty set; two non-null operands must share
 * comparison, hash and arena. A member found in both operands is taken from s. The
 * result's size hint is the bucket count of the larger operand for a union and of the
 * smaller one otherwise.
 */
/* s ∪ t */
Set_T Set_union(Set_T s, Set_T t);
/* s ∩ t */
Set_T Set_inter(Set_T s, Set_T t);
/* s − t */
Set_T Set_minus(Set_T s, Set_T t);
/* (s − t) ∪ (t − s) */
Set_T Set_diff(Set_T s, Set_T t);

#endif
