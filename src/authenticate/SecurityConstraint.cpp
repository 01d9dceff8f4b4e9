#include "authenticate/SecurityConstraint.h"

#include "authenticate/SecurityCollection.h"
#include "exceptions/Exception.h"
#include "util/List.h"

struct SecurityConstraint_S {
    List_T collections;
};

SecurityConstraint_T SecurityConstraint_new(Arena_T arena) {
    ASSERT(arena);
    SecurityConstraint_T C =
        (SecurityConstraint_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct SecurityConstraint_S));
    C->collections = List_alloc(arena);
    return C;
}

void SecurityConstraint_addCollection(SecurityConstraint_T C, SecurityCollection_T collection) {
    ASSERT(C);
    ASSERT(collection);
    List_push(C->collections, collection);
}

bool SecurityConstraint_containsCSRFProtection(SecurityConstraint_T C) {
    ASSERT(C);
    for (List_Iterator_T it = List_iterator(C->collections); List_hasNext(it);)
        if (SecurityCollection_containsCSRFProtectedPaths((SecurityCollection_T)List_next(&it)))
            return true;
    return false;
}
