#include "authenticate/SecurityCollection.h"

#include "exceptions/Exception.h"
#include "util/Str.h"
#include "util/Table.h"

#define PATTERN_MAX 1024

struct SecurityCollection_S {
    Arena_T arena;
    Table_T patterns; // pattern -> CSRF mark (non-null for protected patterns)
    bool hasCSRFPaths;
};

static char _protected = 1, _plain = 0;

SecurityCollection_T SecurityCollection_new(Arena_T arena) {
    ASSERT(arena);
    SecurityCollection_T C =
        (SecurityCollection_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct SecurityCollection_S));
    C->arena = arena;
    C->patterns = Table_alloc(arena, 5, Str_cmp, Str_hash);
    return C;
}

static void _add(SecurityCollection_T C, const char *pattern, bool csrf) {
    ASSERT(C);
    ASSERT(pattern);
    if (Str_lim(pattern, PATTERN_MAX))
        THROW(AssertException, "url-pattern too long, max length = %d", PATTERN_MAX);
    const char *key = Str_isByteEqual(pattern, "/*") ? "/" : pattern;
    void *mark = csrf ? &_protected : &_plain;
    if (Table_has(C->patterns, key))
        Table_put(C->patterns, key, mark);
    else
        Table_put(C->patterns, Str_dup_arena(C->arena, key), mark);
}

void SecurityCollection_addPattern(SecurityCollection_T C, const char *pattern) {
    _add(C, pattern, false);
}

void SecurityCollection_addPatternWithCSRFProtection(SecurityCollection_T C, const char *pattern) {
    _add(C, pattern, true);
    C->hasCSRFPaths = true;
}

bool SecurityCollection_containsCSRFProtectedPaths(SecurityCollection_T C) {
    ASSERT(C);
    return C->hasCSRFPaths;
}
