#ifndef COOKIE_INCLUDED
#define COOKIE_INCLUDED

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A cookie: the value object of the Cookie request header and of the Set-Cookie
 * response header, and the one place that fixes their syntax. A cookie lives in an arena
 * (the request's) together with its strings; it is never freed on its own.
 *
 * Names must not be empty, must not contain a comma, semicolon, space or control
 * character, must not start with '$' and must not equal (case ignored) Comment, Discard,
 * Domain, Expires, Max-Age, Path, Secure, Version, HttpOnly or SameSite. Such a name is
 * an AssertException "Invalid Cookie name '%s'".
 *
 * The session id travels in the cookie "xsessionid", written "__Secure-xsessionid" when
 * the cookie is secure; a request may send either name, in any case.
 *
 * A null cookie handle is an assertion failure in every operation. A cookie is used by
 * one thread at a time, like the request it belongs to.
 */

typedef struct Cookie_S *Cookie_T;
typedef struct Arena_S *Arena_T;

/* The session cookie's name and the prefix written before the name of a secure cookie */
#define COOKIE_SESSION_NAME "xsessionid"
#define COOKIE_SECURE_PREFIX "__Secure-"

/* SameSite values */
#define COOKIE_SAMESITE_NONE 0
#define COOKIE_SAMESITE_STRICT 1
#define COOKIE_SAMESITE_LAX 2

/* A new cookie in arena with copies of name and value (value may be null): version 0,
 * maxAge -1, no path, domain or comment, not secure, not HttpOnly, no SameSite */
Cookie_T Cookie_alloc(Arena_T arena, const char *name, const char *value);
/* Cookie_alloc in the arena of the request the calling thread serves (Request_Arena) */
Cookie_T Cookie_new(const char *name, const char *value);
/* The session cookie the response sends for a new session: value sessionId, maxAge -1,
 * the given path, HttpOnly, SameSite strict, and Secure when secure is true */
Cookie_T Cookie_allocSession(Arena_T arena, const char *sessionId, const char *path, bool secure);
/* True when name is "xsessionid" or "__Secure-xsessionid", case ignored */
bool Cookie_isSessionName(const char *name);

const char *Cookie_getName(Cookie_T C);
/* The value is copied into the cookie's arena; null clears it */
void Cookie_setValue(Cookie_T C, const char *value);
const char *Cookie_getValue(Cookie_T C);
/* Written only for version 1 and above */
void Cookie_setComment(Cookie_T C, const char *comment);
const char *Cookie_getComment(Cookie_T C);
/* Stored in lower case; null clears it */
void Cookie_setDomain(Cookie_T C, const char *domain);
const char *Cookie_getDomain(Cookie_T C);
/* Seconds: -1 no expiry (a session cookie), 0 delete now, more a lifetime */
void Cookie_setMaxAge(Cookie_T C, int64_t maxAge);
int64_t Cookie_getMaxAge(Cookie_T C);
/* A null or empty path becomes "/" */
void Cookie_setPath(Cookie_T C, const char *path);
const char *Cookie_getPath(Cookie_T C);
/* A secure cookie is sent only over TLS; its name is written with "__Secure-" before it */
void Cookie_setSecure(Cookie_T C, bool secure);
bool Cookie_getSecure(Cookie_T C);
/* 0 for the plain form, 1 or more for the RFC 2109 form with quoted values */
void Cookie_setVersion(Cookie_T C, int version);
int Cookie_getVersion(Cookie_T C);
void Cookie_setHttpOnly(Cookie_T C, bool httpOnly);
bool Cookie_getHttpOnly(Cookie_T C);
/* COOKIE_SAMESITE_NONE, _STRICT or _LAX */
void Cookie_setSameSite(Cookie_T C, int sameSite);
int Cookie_getSameSite(Cookie_T C);

/* The Set-Cookie header value, in the cookie's arena:
 *   [__Secure-]name=QvalueQ [; Version="v"; Comment="c"] [; Domain=QdomainQ]
 *   [; Max-Age="n" | ; Expires=date] [; Path=QpathQ] [; Secure] [; HttpOnly]
 *   [; SameSite=strict|lax]
 * where Q is a double quote for version 1 and above and nothing for version 0. Max-Age
 * is written for version 1 and above, Expires (the HTTP date of now + maxAge, or
 * "Sun, 21 Feb 1993 00:29:55 GMT" for maxAge 0) for version 0; neither when maxAge is
 * negative. Inside quotes a double quote or backslash is escaped with a backslash.
 * A value, path, domain or comment holding a semicolon or a control character could
 * add attributes or header lines and is an AssertException
 * "Invalid Cookie <field> for '<name>'". */
const char *Cookie_toString(Cookie_T C);

/* ---------------------------------------------------------------- Cookie header */

/* What the Cookie header reader hands to the request it reads for. Either function may
 * be null; strings and cookies live in the reader's arena */
typedef struct Cookie_Handler_T {
    void *context;
    /* A cookie read from the header; its path and domain may still be set by $Path and
     * $Domain items that follow it */
    void (*addCookie)(void *context, Cookie_T cookie);
    /* The session id of an "xsessionid" or "__Secure-xsessionid" item; a later one
     * replaces an earlier one */
    void (*setSessionId)(void *context, const char *sessionId);
} Cookie_Handler_T;

/* Reads the value of a Cookie header, length bytes (no terminator needed; nothing beyond
 * them is read), possibly continued on lines that begin with a space or tab. Cookies are
 * made in arena. Returns null when the header was read, else the message of the 400
 * answer: "Invalid Cookie header" (a control character, or a quoted value not closed on
 * its line), "Invalid Cookie version", "Invalid Cookie path" or "Invalid Cookie domain".
 * An item whose name is refused is skipped with the debug message
 * "Invalid Cookie '%s' ignored" (its value); an item without '=' is dropped. */
const char *Cookie_parse(Arena_T arena, const char *value, int64_t length,
                         const Cookie_Handler_T *handler);

#ifdef __cplusplus
}
#endif

#endif
