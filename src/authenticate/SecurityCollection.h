#ifndef SECURITYCOLLECTION_INCLUDED
#define SECURITYCOLLECTION_INCLUDED

#include "system/Arena.h"

/*
 * A web resource collection of a security constraint: the URL patterns and HTTP methods
 * the constraint covers. A pattern may be marked as protected against cross-site request
 * forgery (CSRF). A collection that names no method covers every method.
 *
 * Paths are matched as servlets are mapped, the first step that finds a pattern deciding:
 *   1. exact: the path itself;
 *   2. path prefix: the path followed by slash-star, then each shorter prefix ending just
 *      before a "/" (at index 1 or later) followed by slash-star, longest first; only the
 *      first 1024 characters of the path take part;
 *   3. extension: "*" followed by the text from the first "." (at index 1 or later) to
 *      the next "/" or the end;
 *   4. default: the pattern "/", where slash-star is also kept, matches every path.
 *
 * Lives in its context's arena with arena copies of every text it keeps. A null
 * collection is the assertion "S".
 */

typedef struct SecurityCollection_S *SecurityCollection_T;

/* Longest URL pattern accepted */
#define SECURITYCOLLECTION_PATTERN_MAX 1024

/* arena non-null ("arena") */
SecurityCollection_T SecurityCollection_new(Arena_T arena);

/* method non-null ("method"): GET, POST, HEAD, PUT, DELETE, TRACE or OPTIONS in any case;
 * any other is the assertion "Invalid HTTP method '%s'" */
void SecurityCollection_addMethod(SecurityCollection_T S, const char *method);
/* method non-null ("method"): whether the collection lists the request method, told by
 * its first letter (and for "P" its second) */
bool SecurityCollection_findMethod(SecurityCollection_T S, const char *method);
/* True when at least one method was added */
bool SecurityCollection_hasMethods(SecurityCollection_T S);

/* pattern non-null ("pattern"), at most 1024 characters ("url-pattern too long, max
 * length = 1024"); slash-star is stored as "/". The later mark of a pattern replaces the
 * earlier; the second form marks it CSRF-protected */
void SecurityCollection_addPattern(SecurityCollection_T S, const char *pattern);
void SecurityCollection_addPatternWithCSRFProtection(SecurityCollection_T S, const char *pattern);
/* True when path starts with "/" and a pattern matches it */
bool SecurityCollection_findPattern(SecurityCollection_T S, const char *path);
/* True when the pattern that matches path is CSRF-protected */
bool SecurityCollection_isPathCSRFProtected(SecurityCollection_T S, const char *path);
/* True when some pattern was added with CSRF protection */
bool SecurityCollection_containsCSRFProtectedPaths(SecurityCollection_T S);

/* The web resource name and the description, arena copies (null clears) */
void SecurityCollection_setName(SecurityCollection_T S, const char *name);
const char *SecurityCollection_getName(SecurityCollection_T S);
void SecurityCollection_setDescription(SecurityCollection_T S, const char *description);
const char *SecurityCollection_getDescription(SecurityCollection_T S);

#endif
