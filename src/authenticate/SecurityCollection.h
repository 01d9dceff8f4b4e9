#ifndef SECURITYCOLLECTION_INCLUDED
#define SECURITYCOLLECTION_INCLUDED

#include "system/Arena.h"

/*
 * A web resource collection of a security constraint: URL patterns, some of them marked
 * as protected against cross-site request forgery. Lives in its context's arena. For now
 * it records the patterns and their marks; matching paths and methods comes with the
 * authenticators. A null collection is the assertion "C".
 */

typedef struct SecurityCollection_S *SecurityCollection_T;

/* arena non-null ("arena") */
SecurityCollection_T SecurityCollection_new(Arena_T arena);
/* pattern non-null ("pattern"), at most 1024 characters ("url-pattern too long, max
 * length = 1024"); the pattern slash-star is stored as "/". The later mark of a pattern replaces
 * the earlier; the second form marks it CSRF-protected */
void SecurityCollection_addPattern(SecurityCollection_T C, const char *pattern);
void SecurityCollection_addPatternWithCSRFProtection(SecurityCollection_T C, const char *pattern);
/* True when some pattern was added with CSRF protection */
bool SecurityCollection_containsCSRFProtectedPaths(SecurityCollection_T C);

#endif
