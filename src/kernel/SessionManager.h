#ifndef SESSIONMANAGER_INCLUDED
#define SESSIONMANAGER_INCLUDED

#include "system/Arena.h"

/*
 * A context's session manager: creates sessions with random identifiers, finds them by
 * id, retires invalid ones, and with saveSessions on stores the live sessions in the
 * realm's database when the context stops and offers them again after the next start
 * (an offered id is loaded from the database on its first look-up).
 *
 * The manager's lock guards its table and list of sessions and is taken before a
 * session's own lock. A session is freed only under the manager's lock and only when no
 * request holds a reference on it; SessionManager_requestSession hands a session out with
 * the reference already taken under that lock, so a request's session cannot be freed
 * between its look-up and its use. A null manager is the assertion "M" ("M && *M" for
 * the free).
 */

typedef struct SessionManager_S *SessionManager_T;
typedef struct Context_S *Context_T;
typedef struct HttpSession_S *HttpSession_T;
typedef struct Cookie_S *Cookie_T;
typedef struct ConnectionPool_S *ConnectionPool_T;

/* Sessions list bound past which creation reuses the oldest session never joined */
#define SESSIONMANAGER_REUSE 1000

/* arena ("arena") and context ("context") non-null; 900 s inactive interval, at most
 * 4096 active sessions, sessions not saved */
SessionManager_T SessionManager_new(Arena_T arena, Context_T context);
/* Frees every session and the manager without saving anything and clears *M */
void SessionManager_free(SessionManager_T *M);
Context_T SessionManager_getContext(SessionManager_T M);
void SessionManager_saveSessions(SessionManager_T M, bool saveSessions);
bool SessionManager_getSaveSessions(SessionManager_T M);
/* seconds > 0 ("interval>0"); given to every new session */
void SessionManager_setMaxInactiveInterval(SessionManager_T M, int interval);
int SessionManager_getMaxInactiveInterval(SessionManager_T M);
/* Creation is refused while the table holds more entries than this */
void SessionManager_setMaxActiveSessions(SessionManager_T M, int maxActiveSessions);
int SessionManager_getMaxActiveSessions(SessionManager_T M);
/* Sessions in memory that the client joined and that are still valid */
int SessionManager_getActiveSessions(SessionManager_T M);
/* Entries of the table: sessions in memory and stored ids not loaded yet */
int SessionManager_size(SessionManager_T M);
/* The shared mode, off by default: several servers behind a load balancer share the
 * sessions through the realm's database, which is the source of truth. A request's
 * session id that this server does not hold is looked up in the table session; a session
 * it holds is checked against its row (one read of version and access time): a row gone
 * means invalidated or renewed elsewhere, a new version is read again. At the end of a
 * request a changed or new session is written back in one statement, an unchanged one
 * only has its access time written, at most once per access interval; an invalidated one
 * has its row deleted. Expired rows are deleted by whichever server finds them. While
 * the database cannot be reached the sessions in memory serve on their own ("Shared
 * sessions of Context '%s' are local until the database returns -- %s\n", once) and are
 * written back when it returns ("Shared sessions of Context '%s' are in the database
 * again\n"). Set before start */
void SessionManager_setShared(SessionManager_T M, bool shared);
bool SessionManager_isShared(SessionManager_T M);
/* Seconds (> 0, "interval>0") between writes of an unchanged session's access time; 60 by
 * default, and at most a quarter of the maximum inactive interval in effect */
void SessionManager_setAccessInterval(SessionManager_T M, int interval);
int SessionManager_getAccessInterval(SessionManager_T M);
/* In the shared mode, writes session (may be null) back as its request ends: a changed or
 * new session whole, an invalidated one deleted, else the access time when due. Failures
 * degrade the mode, never throw. Nothing in the single-server mode */
void SessionManager_endRequest(SessionManager_T M, HttpSession_T session);

/* The realm's database pool taken at start, or null */
ConnectionPool_T SessionManager_getDatabase(SessionManager_T M);

/* Takes the realm's database; in the shared mode adds the column version to an older
 * table session that lacks it; else with saveSessions on, offers the ids of the context's
 * stored sessions that have not expired. Debug line "SessionManager for Context '%s'
 * started\n" */
void SessionManager_start(SessionManager_T M);
/* In the shared mode writes back every joined session as at a request's end; else with
 * saveSessions on, stores every joined, valid session and deletes expired rows;
 * then frees every session in memory (offered ids stay). Debug line "SessionManager for
 * Context '%s' stopped\n" */
void SessionManager_stop(SessionManager_T M);

/* A new session with a fresh id, or null when the limit is reached ("Reached maximum
 * allowed active Sessions (%d) for Context '%s'\n", written once until a creation
 * succeeds again) or no identifier can be drawn. No reference is taken */
HttpSession_T SessionManager_createSession(SessionManager_T M);
/* The session of id (loaded from the database when it is a stored id), or null for a
 * null or unknown id and for an invalid session nobody uses (which is freed). No
 * reference is taken */
HttpSession_T SessionManager_findSession(SessionManager_T M, const char *id);
/* Frees the session of id (non-null, "id") when nobody uses it */
void SessionManager_remove(SessionManager_T M, const char *id);

/* Moves session (non-null, "session") to a new random identifier, keeping its
 * attributes, user and times: in the table, and in the database when the session is
 * stored there. Done at login, so an identifier known before the login (planted by
 * someone else) does not reach the logged-in session. False, changing nothing, when no
 * identifier can be drawn or the session is not in this manager */
bool SessionManager_changeSessionId(SessionManager_T M, HttpSession_T session);

/* -- Used by the sessions */
/* Frees the session of id when nobody uses it and it is no longer valid */
void SessionManager_removeInvalid(SessionManager_T M, const char *id);

/* -- What a request calls */
/* The request's session: the one of id (the id the client sent as cookie or ";xsessionid="
 * path parameter; null when none), else with create a new one; null otherwise. The
 * session comes with a reference taken under the manager's lock, which the request gives
 * back with HttpSession_decrement when it ends */
HttpSession_T SessionManager_requestSession(SessionManager_T M, const char *id, bool create);
/* The cookie that gives the client a new session's id ("xsessionid", the context path,
 * Secure when secure), in arena; null when the session is not new */
Cookie_T SessionManager_sessionCookie(SessionManager_T M, Arena_T arena, HttpSession_T session,
                                      bool secure);

#endif
