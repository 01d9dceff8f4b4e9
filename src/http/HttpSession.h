#ifndef HTTPSESSION_INCLUDED
#define HTTPSESSION_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A user's session in one context: string attributes, the authenticated principal and
 * its authentication type, and its times. Sessions are made, found and retired by the
 * context's SessionManager and shared by the worker threads serving the user's requests:
 * the attributes, principal and authentication type have the session's own lock, the
 * times and flags change atomically, and every request using the session holds one
 * reference on it (HttpSession_increment / HttpSession_decrement). A null session is the
 * assertion "S".
 *
 * Stored form (table session of the realm's database): the attributes are written as
 * "%ld:%s;%ld:%s;" records (byte length of the name, the name, byte length of the value,
 * the value) one after another.
 */

typedef struct HttpSession_S *HttpSession_T;
typedef struct SessionManager_S *SessionManager_T;
typedef struct ServletContext_S *ServletContext_T;
typedef struct Principal_S *Principal_T;
typedef struct Connection_S *Connection_T;

/* A new, valid session of manager ("manager") with no id, attributes or principal and a
 * maximum inactive interval of -1 */
HttpSession_T HttpSession_new(SessionManager_T manager);
/* Removes the attributes, gives back the principal's reference, frees the session and
 * clears *S */
void HttpSession_free(HttpSession_T *S);

/* Replaces the id with a copy of id (non-null, "id") and sets the creation, last and
 * this access time to now */
void HttpSession_setId(HttpSession_T S, const char *id);
const char *HttpSession_getId(HttpSession_T S);
/* The client sent the id back: no longer new; the current access becomes the previous
 * one and now the current one */
void HttpSession_access(HttpSession_T S);
/* False once invalidated; true for a negative interval; else true while less than the
 * maximum inactive interval passed since the previous access, and marked invalid
 * afterwards */
bool HttpSession_isValid(HttpSession_T S);
void HttpSession_invalidate(HttpSession_T S);
bool HttpSession_isNew(HttpSession_T S);
/* Seconds; -1 for an invalid session */
int64_t HttpSession_getCreationTime(HttpSession_T S);
int64_t HttpSession_getLastAccessedTime(HttpSession_T S);
/* Seconds; a negative interval never expires */
void HttpSession_setMaxInactiveInterval(HttpSession_T S, int interval);
int HttpSession_getMaxInactiveInterval(HttpSession_T S);
/* Whether the session is saved to the database when its context stops */
void HttpSession_setPersistent(HttpSession_T S, bool persistent);
bool HttpSession_isPersistent(HttpSession_T S);
SessionManager_T HttpSession_getManager(HttpSession_T S);
ServletContext_T HttpSession_getServletContext(HttpSession_T S);

/* The authenticated user; the session takes a reference on principal (null clears) and
 * gives back the one it held */
void HttpSession_setPrincipal(HttpSession_T S, Principal_T principal);
/* The principal with a reference taken for the caller (give it back with
 * Principal_decrement), or null; safe against a concurrent HttpSession_setPrincipal */
Principal_T HttpSession_takePrincipal(HttpSession_T S);
/* The principal without a reference: valid only while nobody replaces it */
Principal_T HttpSession_getPrincipal(HttpSession_T S);
/* A copy of type, or null */
void HttpSession_setAuthType(HttpSession_T S, const char *type);
/* The stored type (valid until it is set again), or null */
const char *HttpSession_getAuthType(HttpSession_T S);

/* Sets name to the formatted value, adding it when new; a null format removes it.
 * Nothing for a null name or an invalid session */
void HttpSession_setAttribute(HttpSession_T S, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* A copy of the value in the calling thread's request arena (Request_Arena); null for a
 * null or unknown name, and when the copy fails (reported as "%s: %s in
 * HttpSession_getAttribute()\n") */
const char *HttpSession_getAttribute(HttpSession_T S, const char *name);
/* The value as an integer, -1 when missing or empty; NumberFormatException when it is
 * not a number */
int HttpSession_getIntAttribute(HttpSession_T S, const char *name);
bool HttpSession_hasAttribute(HttpSession_T S, const char *name);
/* Valid session ("S->isValid") and name non-null ("name") */
void HttpSession_removeAttribute(HttpSession_T S, const char *name);
void HttpSession_removeAttributes(HttpSession_T S);
/* Removes every attribute whose name starts with prefix, case ignored */
void HttpSession_removeAttributeNames(HttpSession_T S, const char *prefix);
/* apply(name, value, closure) for every attribute under the session's lock ("apply"
 * non-null); apply must not call back into the session */
void HttpSession_map(HttpSession_T S,
                     void (*apply)(const char *name, const char *value, void *closure),
                     void *closure);
int HttpSession_size(HttpSession_T S);

/* References of the requests using the session. When the last one of an invalid session
 * is given back, the session is removed from its manager and must not be used again */
void HttpSession_increment(HttpSession_T S);
void HttpSession_decrement(HttpSession_T S);
int64_t HttpSession_refcount(HttpSession_T S);

/* Writes the session to the table session of the manager's database (update or insert).
 * Failures are reported ("Cannot save session %s to database -- Connection not
 * available\n", "SQLException storing Session %s -- %s\n"), never thrown */
void HttpSession_store(HttpSession_T S);
/* The session stored under id (non-null, "id") for manager, persistent, with its times,
 * authentication type, attributes and principal (looked up in the realm); null when there
 * is no such row or it cannot be read ("Cannot load session %s -- Connection not
 * available\n", "%s loading Session %s -- %s\n") */
HttpSession_T HttpSession_load(SessionManager_T manager, const char *id);

/* -- The attribute blob */
/* Adds the attributes of a blob of length bytes; AssertException "Illegal format of
 * Session data blob" for anything but a sequence of whole records */
void HttpSession_decodeAttributes(HttpSession_T S, const char *blob, size_t length);

/* -- The shared mode: the session's row is the source of truth (see SessionManager) */
/* Whether attributes, principal, authentication type, interval or id changed since the
 * session last matched its row; setting it false is for the manager alone */
bool HttpSession_isChanged(HttpSession_T S);
void HttpSession_setChanged(HttpSession_T S, bool changed);
/* Whether the session has a row as far as this server knows, and the row's version and
 * access time when it last matched it */
bool HttpSession_isStored(HttpSession_T S);
int64_t HttpSession_getVersion(HttpSession_T S);
int64_t HttpSession_getStoredAccess(HttpSession_T S);
/* The row's access time atime was seen: the session's access times move up to it */
void HttpSession_seeAccess(HttpSession_T S, int64_t atime);
/* Reads the row of the session's id on c into the session, replacing attributes,
 * principal (looked up in the realm), authentication type, interval, times and version;
 * false, changing nothing, when there is no row. AssertException "Illegal format of
 * Session data blob" for a corrupt row, SQLException for a database failure */
bool HttpSession_read(HttpSession_T S, Connection_T c);
/* Writes the whole session on c in one statement: an insert (or an update of a row of its
 * id made meanwhile) for a session without row, else an update of its row; the version
 * goes up by one and the change mark is cleared. False, writing nothing, for a stored
 * session whose row is gone (deleted by another server). SQLException on failure */
bool HttpSession_write(HttpSession_T S, Connection_T c);
/* The session has no row (any more): its next write inserts one */
void HttpSession_forgetRow(HttpSession_T S);
/* Writes the time of this access as the row's access time; SQLException on failure */
void HttpSession_writeAccess(HttpSession_T S, Connection_T c);

/* -- Used by the session manager */
/* Replaces the id with a copy of id (non-null, "id"), keeping the times; only the
 * manager does this, under its lock, when it moves the session to a new id */
void HttpSession_changeId(HttpSession_T S, const char *id);
/* Back to a fresh session: no attributes, principal or authentication type; valid, new,
 * not in use */
void HttpSession_reset(HttpSession_T S);

#ifdef __cplusplus
}

#include <string>

/* The attributes as "%ld:%s;%ld:%s;" records; empty without attributes */
std::string HttpSession_encodeAttributes(HttpSession_T S);
#endif

#endif
