#ifndef SECURITYCONSTRAINT_INCLUDED
#define SECURITYCONSTRAINT_INCLUDED

#include "system/Arena.h"

/*
 * A security constraint of a context: the web resource collections it protects. Lives in
 * its context's arena. For now it holds its collections; roles, addresses, transport
 * rules and path matching come with the authenticators. A null constraint is the
 * assertion "C".
 */

typedef struct SecurityConstraint_S *SecurityConstraint_T;
typedef struct SecurityCollection_S *SecurityCollection_T;

/* arena non-null ("arena") */
SecurityConstraint_T SecurityConstraint_new(Arena_T arena);
/* collection non-null ("collection"), inserted first */
void SecurityConstraint_addCollection(SecurityConstraint_T C, SecurityCollection_T collection);
/* True when some collection has CSRF-protected patterns */
bool SecurityConstraint_containsCSRFProtection(SecurityConstraint_T C);

#endif
