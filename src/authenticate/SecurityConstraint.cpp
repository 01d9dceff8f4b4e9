/*
 * Holds one security constraint in its context's arena: the roles it admits, the client addresses
 * allowed in, and the resource collections that decide which requests it covers. Addresses are
 * stored already stripped of an IPv4-mapped part and cut at their first star. Each address check
 * is then a case-insensitive comparison of the client address against each stored text. Role
 * checks ask the principal for each listed role, and coverage and CSRF questions go to the
 * collections in turn. The transport guarantee is kept as text, "NONE" until set.
 */
#include "authenticate/SecurityConstraint.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "authenticate/SecurityCollection.h"
#include "exceptions/Exception.h"
#include "util/List.h"
#include "util/Str.h"

// The IPv4-mapped IPv6 prefix, removed from both the allowed address and the client address before
// they are compared.
#define IPV4_MAPPED "::ffff:"

struct SecurityConstraint_S {
    // Set by the role "*". It admits any non-null principal and counts as an auth constraint
    // whatever setAuthConstraint says.
    bool allRoles;
    List_T authRoles;   // role names
    // When this list is empty, every client address is admitted.
    List_T ipAddresses; // struct _Address
    List_T collections;
    const char *displayName;
    bool authConstraint;
    // Holds "NONE" until set; the realm treats null or "NONE" as asking no TLS.
    const char *userConstraint;
    Arena_T arena;
};

/* One client address allowed in: the text and whether it admits longer addresses */
struct _Address {
    const char *text;
    bool prefix;
};

/* ------------------------------------------------------------------ Private */

/* address without one leading IPv4-mapped IPv6 part */
static const char *_unmapped(const char *address) {
    return Str_startsWith(address, IPV4_MAPPED) ? address + strlen(IPV4_MAPPED) : address;
}

/* An allowed address written in IPv4-mapped form is kept as its IPv4 address, as client
 * addresses are; "::ffff:*" stays as written rather than growing into every address */
static const char *_unmappedAllowed(const char *address) {
    const char *unmapped = _unmapped(address);
    // Unmapped, "::ffff:*" would become "*" and admit every address, so text not followed by a
    // digit keeps its full form.
    return isdigit((unsigned char)*unmapped) ? unmapped : address;
}

static bool _admits(const struct _Address *a, const char *address) {
    size_t n = strlen(a->text);
    if (strncasecmp(address, a->text, n) != 0) return false;
    return a->prefix || address[n] == 0;
}

/* ------------------------------------------------------------------- Public */

SecurityConstraint_T SecurityConstraint_new(Arena_T arena) {
    ASSERT(arena);
    SecurityConstraint_T S =
        (SecurityConstraint_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct SecurityConstraint_S));
    S->authRoles = List_alloc(arena);
    S->ipAddresses = List_alloc(arena);
    S->collections = List_alloc(arena);
    S->userConstraint = "NONE";
    S->arena = arena;
    return S;
}

void SecurityConstraint_addIpAddress(SecurityConstraint_T S, const char *IpAddress) {
    ASSERT(S);
    ASSERT(IpAddress);
    struct _Address *a = (struct _Address *)Arena_alloc(S->arena, (int64_t)sizeof(struct _Address));
    // The copy is cut at its first star, dropping anything after it: "10.*.1" keeps only "10.", a
    // prefix.
    char *text = Str_dup_arena(S->arena, _unmappedAllowed(IpAddress));
    char *star = strchr(text, '*');
    if (star) *star = 0;
    // A lone "*" leaves the empty text, which is a prefix of every address. The n test keeps an
    // empty text from reading before its start.
    size_t n = strlen(text);
    // A "*" or a final separator makes a prefix; a whole address admits itself only
    a->prefix = star || (n && (text[n - 1] == '.' || text[n - 1] == ':'));
    a->text = text;
    List_push(S->ipAddresses, a);
}

bool SecurityConstraint_findIpAddress(SecurityConstraint_T S, const char *clientAddress) {
    ASSERT(S);
    // With no addresses listed, every client passes, even a null one; once any is listed, a null
    // client fails.
    if (List_length(S->ipAddresses) == 0) return true;
    if (!clientAddress) return false;
    const char *address = _unmapped(clientAddress);
    for (List_Iterator_T it = List_iterator(S->ipAddresses); List_hasNext(it);)
        if (_admits((struct _Address *)List_next(&it), address)) return true;
    return false;
}

bool SecurityConstraint_addAuthRole(SecurityConstraint_T S, const char *authRole) {
    ASSERT(S);
    ASSERT(authRole);
    // "*" sets allRoles without entering the role list or setting authConstraint, and
    // getAuthConstraint still reports it. Every call returns true.
    if (Str_isByteEqual(authRole, "*")) {
        S->allRoles = true;
    } else {
        List_push(S->authRoles, Str_dup_arena(S->arena, authRole));
        S->authConstraint = true;
    }
    return true;
}

bool SecurityConstraint_findAuthRoles(SecurityConstraint_T S, Principal_T principal) {
    ASSERT(S);
    // A null principal is refused even when all roles are admitted.
    if (!principal) return false;
    if (S->allRoles) return true;
    // Any one listed role the principal holds admits it; an empty list with allRoles false admits
    // nobody.
    for (List_Iterator_T it = List_iterator(S->authRoles); List_hasNext(it);)
        if (Principal_hasRole(principal, (const char *)List_next(&it))) return true;
    return false;
}

bool SecurityConstraint_allRoles(SecurityConstraint_T S) {
    ASSERT(S);
    return S->allRoles;
}

bool SecurityConstraint_getAuthConstraint(SecurityConstraint_T S) {
    ASSERT(S);
    // allRoles counts too, so setAuthConstraint(false) does not turn off a "*" constraint.
    return S->authConstraint || S->allRoles;
}

void SecurityConstraint_setAuthConstraint(SecurityConstraint_T S, bool authConstraint) {
    ASSERT(S);
    S->authConstraint = authConstraint;
}

void SecurityConstraint_addCollection(SecurityConstraint_T S, SecurityCollection_T collection) {
    ASSERT(S);
    ASSERT(collection);
    List_push(S->collections, collection);
}

bool SecurityConstraint_included(SecurityConstraint_T S, const char *path, const char *method) {
    ASSERT(S);
    if (!path || !method) return false;
    for (List_Iterator_T it = List_iterator(S->collections); List_hasNext(it);) {
        SecurityCollection_T c = (SecurityCollection_T)List_next(&it);
        // A collection naming no method covers every method, and the path must match a pattern of
        // that same collection.
        bool covered =
            !SecurityCollection_hasMethods(c) || SecurityCollection_findMethod(c, method);
        if (covered && SecurityCollection_findPattern(c, path)) return true;
    }
    return false;
}

SecurityCollection_T SecurityConstraint_getCSRFProtectedCollection(SecurityConstraint_T S,
                                                                   const char *path) {
    ASSERT(S);
    if (!path) return nullptr;
    for (List_Iterator_T it = List_iterator(S->collections); List_hasNext(it);) {
        SecurityCollection_T c = (SecurityCollection_T)List_next(&it);
        // Only the mark of the pattern _match finds first counts. A collection where a more
        // specific unprotected pattern matches is passed over, even if a broader protected one
        // would match too.
        if (SecurityCollection_isPathCSRFProtected(c, path)) return c;
    }
    return nullptr;
}

bool SecurityConstraint_containsCSRFProtection(SecurityConstraint_T S) {
    ASSERT(S);
    // True once any collection has had a CSRF-protected pattern added, whatever marks its patterns
    // carry now.
    for (List_Iterator_T it = List_iterator(S->collections); List_hasNext(it);)
        if (SecurityCollection_containsCSRFProtectedPaths((SecurityCollection_T)List_next(&it)))
            return true;
    return false;
}

void SecurityConstraint_setDisplayName(SecurityConstraint_T S, const char *displayName) {
    ASSERT(S);
    S->displayName = Str_dup_arena(S->arena, displayName);
}

const char *SecurityConstraint_getDisplayName(SecurityConstraint_T S) {
    ASSERT(S);
    return S->displayName;
}

void SecurityConstraint_setUserConstraint(SecurityConstraint_T S, const char *userConstraint) {
    ASSERT(S);
    // Replaces the default "NONE" with an arena copy. The realm demands TLS only when no covering
    // constraint has null or "NONE" here.
    S->userConstraint = Str_dup_arena(S->arena, userConstraint);
}

const char *SecurityConstraint_getUserConstraint(SecurityConstraint_T S) {
    ASSERT(S);
    return S->userConstraint;
}
