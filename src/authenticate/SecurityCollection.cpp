/*
 * Keeps a collection's URL patterns in an arena table, mapping each pattern to one of two static
 * marks, and its HTTP methods as one flag each. Adding a pattern also sets a bit for the pattern's
 * length. _match builds the exact, prefix, extension and default candidates of a path in turn, and
 * that bit lets it skip the table for any candidate length no pattern has. Pattern look-ups and
 * CSRF checks share _match and differ only in how they read the mark it returns. The method flags
 * are checked apart from the patterns.
 */
#include "authenticate/SecurityCollection.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "exceptions/Exception.h"
#include "util/Str.h"
#include "util/Table.h"

#define PATTERN_MAX SECURITYCOLLECTION_PATTERN_MAX

struct SecurityCollection_S {
    const char *name;
    bool GET;
    bool POST;
    bool HEAD;
    bool PUT;
    bool DELETE;
    bool TRACE;
    bool OPTIONS;
    // Set by the first recognised method; while it is false, SecurityConstraint_included treats
    // every method as covered.
    bool hasMethods;
    Table_T patterns; // pattern -> _Protected or _Unprotected
    // The lengths of the patterns (bit n for length n, the last bit for 63 and more): a
    // candidate of no such length is not looked up, so most paths a collection does not
    // cover cost no hashing
    uint64_t lengths;
    const char *description;
    bool hasCSRFPaths;
    Arena_T arena;
};

/* The two protection marks, told apart by address */
static const char _Unprotected[] = "N";
static const char _Protected[] = "Y";

/* ------------------------------------------------------------------ Private */

static inline uint64_t _lengthBit(size_t length) {
    // Example: length 4 sets bit 4 (value 16). Lengths 63 and up share bit 63, so any long
    // candidate is always looked up.
    return 1ull << (length < 63 ? length : 63);
}

/* The mark of the pattern key of that length, or null */
static inline const char *_get(SecurityCollection_T S, const char *key, size_t length) {
    return S->lengths & _lengthBit(length) ? (const char *)Table_get(S->patterns, key) : nullptr;
}

static void _add(SecurityCollection_T S, const char *pattern, const char *mark) {
    ASSERT(S);
    ASSERT(pattern);
    if (Str_lim(pattern, PATTERN_MAX))
        THROW(AssertException, "url-pattern too long, max length = %d", PATTERN_MAX);
    const char *key = Str_isByteEqual(pattern, "/*") ? "/" : pattern;
    S->lengths |= _lengthBit(strlen(key));
    // A repeated pattern keeps its earlier arena copy and only takes the new mark, so adding it
    // again costs no arena memory.
    if (Table_has(S->patterns, key))
        Table_put(S->patterns, key, (void *)mark);
    else
        Table_put(S->patterns, Str_dup_arena(S->arena, key), (void *)mark);
}

/* The mark of the pattern matching path, or null when none does */
static const char *_match(SecurityCollection_T S, const char *path) {
    ASSERT(S);
    // A null or relative path matches nothing, not even the default pattern.
    if (!path || path[0] != '/') return nullptr;
    size_t length = strlen(path);
    const char *mark = _get(S, path, length);
    if (mark) return mark;
    // Path prefixes, longest first; "/x" followed by slash-star is tried in place
    char buffer[PATTERN_MAX + 3];
    // The buffer has room for at most 1024 path characters plus slash, star and terminator, so a
    // longer path takes part in the prefix step by its first 1024 characters only.
    size_t n = strnlen(path, PATTERN_MAX);
    memcpy(buffer, path, n);
    memcpy(buffer + n, "/*", 3);
    if ((mark = _get(S, buffer, n + 2))) return mark;
    for (size_t i = n - 1; i >= 1; i--) {
        if (buffer[i] == '/') {
            buffer[i + 1] = '*';
            buffer[i + 2] = 0;
            if ((mark = _get(S, buffer, i + 2))) return mark;
        }
    }
    // Extension of the first dot only
    const char *dot = strchr(path + 1, '.');
    // The dot may sit in a directory: for "/a.d/x.jsp" the candidate is "*.d", not "*.jsp".
    if (dot) {
        size_t length = strcspn(dot, "/");
        // This keeps star, extension and terminator inside the buffer; a longer extension falls
        // through to the default step.
        if (length < PATTERN_MAX) {
            buffer[0] = '*';
            memcpy(buffer + 1, dot, length);
            buffer[length + 1] = 0;
            if ((mark = _get(S, buffer, length + 1))) return mark;
        }
    }
    return _get(S, "/", 1);
}

/* ------------------------------------------------------------------- Public */

SecurityCollection_T SecurityCollection_new(Arena_T arena) {
    ASSERT(arena);
    // The memory is zero-filled, so there are no methods, no pattern lengths, no name and no CSRF
    // patterns until they are added.
    SecurityCollection_T S =
        (SecurityCollection_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct SecurityCollection_S));
    S->patterns = Table_alloc(arena, 15, Str_cmp, Str_hash);
    S->arena = arena;
    return S;
}

void SecurityCollection_addMethod(SecurityCollection_T S, const char *method) {
    ASSERT(S);
    ASSERT(method);
    // Each recognised name sets its own flag. An unknown name throws before hasMethods is set,
    // leaving the collection as it was.
    if (Str_isEqual(method, "GET"))
        S->GET = true;
    else if (Str_isEqual(method, "POST"))
        S->POST = true;
    else if (Str_isEqual(method, "HEAD"))
        S->HEAD = true;
    else if (Str_isEqual(method, "PUT"))
        S->PUT = true;
    else if (Str_isEqual(method, "DELETE"))
        S->DELETE = true;
    else if (Str_isEqual(method, "TRACE"))
        S->TRACE = true;
    else if (Str_isEqual(method, "OPTIONS"))
        S->OPTIONS = true;
    else
        THROW(AssertException, "Invalid HTTP method '%s'", method);
    S->hasMethods = true;
}

bool SecurityCollection_findMethod(SecurityCollection_T S, const char *method) {
    ASSERT(S);
    ASSERT(method);
    // Only the first letter is read (and, for P, the second), so "get" and "GET" both read the GET
    // flag. An empty method reads its terminator and gives false.
    switch (toupper((unsigned char)method[0])) {
    case 'D':
        return S->DELETE;
    case 'G':
        return S->GET;
    case 'H':
        return S->HEAD;
    case 'O':
        return S->OPTIONS;
    case 'T':
        return S->TRACE;
    case 'P':
        // "P" alone reads its terminator here and gives false.
        switch (toupper((unsigned char)method[1])) {
        case 'O':
            return S->POST;
        case 'U':
            return S->PUT;
        default:
            return false;
        }
    default:
        return false;
    }
}

bool SecurityCollection_hasMethods(SecurityCollection_T S) {
    ASSERT(S);
    return S->hasMethods;
}

void SecurityCollection_addPattern(SecurityCollection_T S, const char *pattern) {
    _add(S, pattern, _Unprotected);
}

void SecurityCollection_addPatternWithCSRFProtection(SecurityCollection_T S, const char *pattern) {
    _add(S, pattern, _Protected);
    // The flag stays set even when a later plain add of the same pattern replaces the protected
    // mark.
    S->hasCSRFPaths = true;
}

bool SecurityCollection_findPattern(SecurityCollection_T S, const char *path) {
    return _match(S, path) != nullptr;
}

bool SecurityCollection_isPathCSRFProtected(SecurityCollection_T S, const char *path) {
    // The mark is compared by address, so only the _Protected array counts, never its text.
    return _match(S, path) == _Protected;
}

bool SecurityCollection_containsCSRFProtectedPaths(SecurityCollection_T S) {
    ASSERT(S);
    return S->hasCSRFPaths;
}

void SecurityCollection_setName(SecurityCollection_T S, const char *name) {
    ASSERT(S);
    S->name = Str_dup_arena(S->arena, name);
}

const char *SecurityCollection_getName(SecurityCollection_T S) {
    ASSERT(S);
    return S->name;
}

void SecurityCollection_setDescription(SecurityCollection_T S, const char *description) {
    ASSERT(S);
    S->description = Str_dup_arena(S->arena, description);
}

const char *SecurityCollection_getDescription(SecurityCollection_T S) {
    ASSERT(S);
    return S->description;
}
