#ifndef LIST_INCLUDED
#define LIST_INCLUDED

#include "system/Arena.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A singly linked list of pointers with a head and a tail. The list stores the caller's
 * pointers and never copies or frees them. Removed nodes are kept for reuse. A heap list
 * (List_new) is freed with List_free; an arena list (List_alloc) takes every node from
 * its arena and goes with it. A null handle is an AssertException in every operation.
 *
 * A cursor walks the nodes:
 *
 *   for (List_Iterator_T it = List_iterator(L); List_hasNext(it);) {
 *       void *e = List_next(&it);
 *       ...
 *   }
 */

typedef struct List_S *List_T;
typedef struct List_Node_S *List_Iterator_T;

List_T List_new(void);
/* A list whose nodes all come from arena (non-null) */
List_T List_alloc(Arena_T arena);
/* Frees a heap list's nodes and handle and clears *L; an arena list is an
 * AssertException */
void List_free(List_T *L);
/* Inserts e at the head */
void List_push(List_T L, void *e);
/* Inserts e at the tail */
void List_append(List_T L, void *e);
/* Removes the head and returns its value; null for an empty list */
void *List_pop(List_T L);
/* Removes the first node holding the pointer e and returns e, or null if there is none */
void *List_remove(List_T L, void *e);
/* The first value for which predicate (non-null) is true, or null */
void *List_find(List_T L, bool (*predicate)(void *e));
/* Appends every value of list (non-null) to L in order; a list concatenated with itself
 * is left unchanged */
void List_cat(List_T L, List_T list);
/* Reverses the order in place */
void List_reverse(List_T L);
/* Number of values */
int List_length(List_T L);
/* Removes every value */
void List_clear(List_T L);
/* Calls apply(e, closure) for every value from head to tail; apply must not change the
 * list (AssertException) */
void List_map(List_T L, void (*apply)(void *e, void *closure), void *closure);
/* The values from head to tail, null-terminated; from the list's arena, or from the
 * heap for a heap list (the caller frees it) */
void **List_toArray(List_T L);
/* A cursor at the first node (null for an empty list) */
List_Iterator_T List_iterator(List_T L);
/* True while the cursor is on a node */
bool List_hasNext(List_Iterator_T it);
/* The value under the cursor (non-null), which moves to the next node */
void *List_next(List_Iterator_T *it);
/* Sets *it to the first node */
void List_rewind(List_T L, List_Iterator_T *it);

#ifdef __cplusplus
}
#endif

#endif
