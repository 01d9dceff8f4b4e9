#ifndef SECURITYCONSTRAINT_INCLUDED
#define SECURITYCONSTRAINT_INCLUDED

#include "authenticate/Principal.h"
#include "system/Arena.h"

/*
 * A security constraint of a context: the web resource collections it protects, the
 * roles and client addresses it lets in and the transport guarantee it asks for. The
 * authentication filter asks which constraints cover a request and the realm asks them
 * for the address, role and transport checks.
 *
 * Client addresses are text. An address given with a "*" is cut there and admits every
 * address that starts with the text before it ("192.168.1.*" admits 192.168.1.7, "*"
 * every address); an address ending in "." or ":" is such a prefix too; any other admits
 * that one address only (10.0.0.1 does not admit 10.0.0.15). Letters compare without
 * regard to case and an IPv4-mapped IPv6 address ("::ffff:192.168.1.7") counts as its
 * IPv4 address.
 *
 * Lives in its context's arena with arena copies of every text it keeps; lists are kept
 * most recently added first. A null constraint is the assertion "S".
 */

typedef struct SecurityConstraint_S *SecurityConstraint_T;
typedef struct SecurityCollection_S *SecurityCollection_T;

/* arena non-null ("arena"); no roles, addresses or collections, transport "NONE" */
SecurityConstraint_T SecurityConstraint_new(Arena_T arena);

/* IpAddress non-null ("IpAddress"): a client address or prefix allowed in */
void SecurityConstraint_addIpAddress(SecurityConstraint_T S, const char *IpAddress);
/* True when no address was added, or clientAddress (null: false) is admitted by one */
bool SecurityConstraint_findIpAddress(SecurityConstraint_T S, const char *clientAddress);

/* authRole non-null ("authRole"): "*" admits every authenticated user; any other role
 * is added to the roles allowed in and makes authentication required. Answers true */
bool SecurityConstraint_addAuthRole(SecurityConstraint_T S, const char *authRole);
/* True when principal (null: false) has one of the roles, or every role was allowed */
bool SecurityConstraint_findAuthRoles(SecurityConstraint_T S, Principal_T principal);
/* True when the role "*" was given */
bool SecurityConstraint_allRoles(SecurityConstraint_T S);
/* True when authentication is required: a role was given, "*" included */
bool SecurityConstraint_getAuthConstraint(SecurityConstraint_T S);
void SecurityConstraint_setAuthConstraint(SecurityConstraint_T S, bool authConstraint);

/* collection non-null ("collection"), inserted first */
void SecurityConstraint_addCollection(SecurityConstraint_T S, SecurityCollection_T collection);
/* True when a collection covers method and has a pattern matching path; false for a
 * null path or method */
bool SecurityConstraint_included(SecurityConstraint_T S, const char *path, const char *method);
/* The first collection whose pattern matching path is CSRF-protected, or null (also for
 * a null path) */
SecurityCollection_T SecurityConstraint_getCSRFProtectedCollection(SecurityConstraint_T S,
                                                                   const char *path);
/* True when some collection has CSRF-protected patterns */
bool SecurityConstraint_containsCSRFProtection(SecurityConstraint_T S);

/* The display name and the transport guarantee ("NONE", "INTEGRAL" or "CONFIDENTIAL",
 * checked by the descriptor reader), arena copies */
void SecurityConstraint_setDisplayName(SecurityConstraint_T S, const char *displayName);
const char *SecurityConstraint_getDisplayName(SecurityConstraint_T S);
void SecurityConstraint_setUserConstraint(SecurityConstraint_T S, const char *userConstraint);
const char *SecurityConstraint_getUserConstraint(SecurityConstraint_T S);

#endif
