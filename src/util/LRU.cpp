#include "util/LRU.h"

#include <cstdint>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "util/Str.h"
#include "util/Table.h"

namespace {

struct Node {
    Node *prev; // toward the more recent; the head's prev is the eldest
    Node *next; // toward the elder; the eldest's next is the head
    const char *key;
    void *value;
    uint32_t pass; // the iteration that returned this node
};

// Removed ring nodes kept for reuse
const int MaxFree = 10;

} // namespace

struct LRU_S {
    Node *head; // most recently used
    Table_T table;
    Node *cursor;  // the node LRU_next looks at next
    uint32_t pass; // the current iteration, never 0
    bool started;  // LRU_next has placed the cursor since the last rewind
    int freeCount;
    Node *freeList; // linked through next
};

static void _link(LRU_T L, Node *n) {
    if (L->head) {
        n->next = L->head;
        n->prev = L->head->prev;
        n->prev->next = n;
        L->head->prev = n;
    } else {
        n->next = n->prev = n;
    }
    L->head = n;
}

// Takes n out of the ring; an iteration waiting on n moves on to the next more recent
static void _unlink(LRU_T L, Node *n) {
    if (L->cursor == n) L->cursor = n == L->head ? nullptr : n->prev;
    if (n->next == n) {
        L->head = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        if (L->head == n) L->head = n->next;
    }
}

static void *_drop(LRU_T L, Node *n) {
    Table_remove(L->table, n->key);
    _unlink(L, n);
    void *value = n->value;
    if (L->freeCount < MaxFree) {
        n->next = L->freeList;
        L->freeList = n;
        L->freeCount++;
    } else {
        Mem_free(n);
    }
    return value;
}

LRU_T LRU_new(int hint) {
    LRU_T L;
    NEW(L);
    TRY
        L->table = Table_new(hint, Str_cmp, Str_hash);
        ELSE FREE(L);
        RETHROW;
    END_TRY;
    L->pass = 1;
    return L;
}

void LRU_free(LRU_T *L) {
    ASSERT(L && *L);
    Node *head = (*L)->head;
    if (head) {
        head->prev->next = nullptr;
        for (Node *n = head, *next; n; n = next) {
            next = n->next;
            Mem_free(n);
        }
    }
    for (Node *n = (*L)->freeList, *next; n; n = next) {
        next = n->next;
        Mem_free(n);
    }
    Table_free(&(*L)->table);
    FREE(*L);
}

void *LRU_put(LRU_T L, const char *key, void *value) {
    ASSERT(L);
    ASSERT(key);
    Node *n = (Node *)Table_get(L->table, key);
    if (n) {
        void *old = n->value;
        n->value = value;
        return old;
    }
    n = L->freeList;
    if (n) {
        L->freeList = n->next;
        L->freeCount--;
    } else {
        n = (Node *)ALLOC(sizeof *n);
    }
    n->key = key;
    n->value = value;
    n->pass = 0;
    TRY
        Table_put(L->table, key, n);
        ELSE Mem_free(n);
        RETHROW;
    END_TRY;
    _link(L, n);
    return nullptr;
}

void *LRU_get(LRU_T L, const char *key) {
    ASSERT(L);
    if (!key) return nullptr;
    Node *n = (Node *)Table_get(L->table, key);
    if (!n) return nullptr;
    if (n != L->head) {
        _unlink(L, n);
        _link(L, n);
    }
    return n->value;
}

void *LRU_remove(LRU_T L, const char *key) {
    ASSERT(L);
    if (!key) return nullptr;
    Node *n = (Node *)Table_get(L->table, key);
    return n ? _drop(L, n) : nullptr;
}

void *LRU_removeEldest(LRU_T L) {
    ASSERT(L);
    return L->head ? _drop(L, L->head->prev) : nullptr;
}

int LRU_length(LRU_T L) {
    ASSERT(L);
    return Table_length(L->table);
}

void LRU_rewind(LRU_T L) {
    ASSERT(L);
    L->started = false;
    L->cursor = nullptr;
    if (++L->pass == 0) {
        // After 2^32 iterations old marks could match again: clear them
        L->pass = 1;
        if (L->head) {
            Node *n = L->head;
            do {
                n->pass = 0;
                n = n->next;
            } while (n != L->head);
        }
    }
}

void *LRU_next(LRU_T L) {
    ASSERT(L);
    if (!L->started) {
        L->started = true;
        L->cursor = L->head ? L->head->prev : nullptr;
    }
    // Entries moved to the head after being returned are not returned again
    while (L->cursor && L->cursor->pass == L->pass)
        L->cursor = L->cursor == L->head ? nullptr : L->cursor->prev;
    Node *n = L->cursor;
    if (!n) return nullptr;
    n->pass = L->pass;
    L->cursor = n == L->head ? nullptr : n->prev;
    return n->value;
}
