/*
 * A singly linked list with head and tail pointers, whose nodes come from the list's arena or from
 * the heap. Removed nodes go to a free list that has no count or cap, and _node takes from it
 * before it allocates. Every change bumps timestamp, and List_map checks the stamp after each call
 * to apply. An iterator is just a pointer to a node, so changing the list while an iterator is in
 * use is not detected.
 */
#include "util/List.h"

#include <cstdint>

#include "exceptions/Exception.h"
#include "system/Mem.h"

struct List_Node_S {
    void *e;
    List_Node_S *next;
};

typedef List_Node_S Node;

struct List_S {
    int length;
    uint32_t timestamp; // bumped by every change
    Arena_T arena;
    Node *head;
    Node *tail;
    Node *freeList; // removed nodes for reuse, linked through next
};

static Node *_node(List_T L, void *e, Node *next) {
    Node *n = L->freeList;
    if (n)
        L->freeList = n->next;
    else
        n = L->arena ? (Node *)Arena_alloc(L->arena, sizeof *n) : (Node *)ALLOC(sizeof *n);
    n->e = e;
    n->next = next;
    return n;
}

// Heap nodes are freed only by List_free. Arena nodes stay with the arena.
static void _recycle(List_T L, Node *n) {
    n->next = L->freeList;
    L->freeList = n;
}

static void _freeChain(Node *n) {
    for (Node *next; n; n = next) {
        next = n->next;
        Mem_free(n);
    }
}

List_T List_new(void) {
    List_T L;
    NEW(L);
    return L;
}

List_T List_alloc(Arena_T arena) {
    ASSERT(arena);
    List_T L = (List_T)Arena_alloc(arena, sizeof *L); // set field by field, without a memset call
    *L = {};
    L->arena = arena;
    return L;
}

void List_free(List_T *L) {
    ASSERT(L && *L);
    // Only heap lists are freed here; an arena list's memory belongs to its arena.
    ASSERT((*L)->arena == NULL);
    _freeChain((*L)->head);
    _freeChain((*L)->freeList);
    FREE(*L);
}

void List_push(List_T L, void *e) {
    ASSERT(L);
    L->head = _node(L, e, L->head);
    // The list was empty, so the one node is both head and tail.
    if (!L->tail) L->tail = L->head;
    L->length++;
    L->timestamp++;
}

void List_append(List_T L, void *e) {
    ASSERT(L);
    Node *n = _node(L, e, nullptr);
    if (L->tail)
        L->tail->next = n;
    else
        L->head = n;
    L->tail = n;
    L->length++;
    L->timestamp++;
}

void *List_pop(List_T L) {
    ASSERT(L);
    Node *n = L->head;
    if (!n) return nullptr;
    L->head = n->next;
    // Popping the last node clears tail, so a later append cannot link onto a recycled node.
    if (!L->head) L->tail = nullptr;
    void *e = n->e;
    _recycle(L, n);
    L->length--;
    L->timestamp++;
    return e;
}

void *List_remove(List_T L, void *e) {
    ASSERT(L);
    Node *prev = nullptr;
    for (Node *n = L->head; n; prev = n, n = n->next) {
        if (n->e == e) {
            (prev ? prev->next : L->head) = n->next;
            if (L->tail == n) L->tail = prev;
            _recycle(L, n);
            L->length--;
            L->timestamp++;
            return e;
        }
    }
    return nullptr;
}

void *List_find(List_T L, bool (*predicate)(void *e)) {
    ASSERT(L);
    ASSERT(predicate);
    for (Node *n = L->head; n; n = n->next)
        if (predicate(n->e)) return n->e;
    return nullptr;
}

void List_cat(List_T L, List_T list) {
    ASSERT(L);
    ASSERT(list);
    // Appending a list to itself would add nodes behind the walk faster than it reaches them, so
    // the walk would never end.
    if (list == L) return;
    for (Node *n = list->head; n; n = n->next) List_append(L, n->e);
}

void List_reverse(List_T L) {
    ASSERT(L);
    Node *reversed = nullptr;
    // The old head becomes the tail. An empty list keeps a null tail.
    L->tail = L->head;
    for (Node *n = L->head, *next; n; n = next) {
        next = n->next;
        n->next = reversed;
        reversed = n;
    }
    L->head = reversed;
    L->timestamp++;
}

int List_length(List_T L) {
    ASSERT(L);
    return L->length;
}

void List_clear(List_T L) {
    ASSERT(L);
    if (L->tail) {
        // Splices the whole chain onto the free list in one step, without walking it.
        L->tail->next = L->freeList;
        L->freeList = L->head;
    }
    L->head = L->tail = nullptr;
    L->length = 0;
    L->timestamp++;
}

void List_map(List_T L, void (*apply)(void *e, void *closure), void *closure) {
    ASSERT(L);
    ASSERT(apply);
    uint32_t stamp = L->timestamp;
    for (Node *n = L->head; n; n = n->next) {
        apply(n->e, closure);
        // If apply changed the list, this fails after that call, before the walk follows a link
        // that may now be stale.
        ASSERT(L->timestamp == stamp);
    }
}

void **List_toArray(List_T L) {
    ASSERT(L);
    // One slot more for the null terminator: a length of 3 gives 4 pointers, 32 bytes with 8-byte
    // pointers.
    int64_t bytes = (L->length + 1) * (int64_t)sizeof(void *);
    void **array = L->arena ? (void **)Arena_alloc(L->arena, bytes) : (void **)ALLOC(bytes);
    int i = 0;
    for (Node *n = L->head; n; n = n->next) array[i++] = n->e;
    array[i] = nullptr;
    return array;
}

List_Iterator_T List_iterator(List_T L) {
    ASSERT(L);
    return L->head;
}

bool List_hasNext(List_Iterator_T it) {
    return it != nullptr;
}

void *List_next(List_Iterator_T *it) {
    // Calling this at the end, when List_hasNext is false, is an AssertException.
    ASSERT(it && *it);
    void *e = (*it)->e;
    *it = (*it)->next;
    return e;
}

void List_rewind(List_T L, List_Iterator_T *it) {
    ASSERT(L);
    ASSERT(it);
    *it = L->head;
}
