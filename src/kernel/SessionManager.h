#ifndef SESSIONMANAGER_INCLUDED
#define SESSIONMANAGER_INCLUDED

#include "system/Arena.h"

/*
 * A context's session manager. For now it holds its settings (maximum inactive interval,
 * maximum active sessions, whether sessions are saved) and is started and stopped with
 * its context; the sessions themselves and their storage come with session handling.
 * A null manager is the assertion "M" ("M && *M" for the free).
 */

typedef struct SessionManager_S *SessionManager_T;
typedef struct Context_S *Context_T;

/* arena ("arena") and context ("context") non-null; 900 s inactive interval, at most
 * 4096 active sessions, sessions not saved */
SessionManager_T SessionManager_new(Arena_T arena, Context_T context);
/* Frees the manager without saving anything and clears *M */
void SessionManager_free(SessionManager_T *M);
Context_T SessionManager_getContext(SessionManager_T M);
void SessionManager_saveSessions(SessionManager_T M, bool saveSessions);
bool SessionManager_getSaveSessions(SessionManager_T M);
/* seconds > 0 ("interval>0") */
void SessionManager_setMaxInactiveInterval(SessionManager_T M, int interval);
int SessionManager_getMaxInactiveInterval(SessionManager_T M);
void SessionManager_setMaxActiveSessions(SessionManager_T M, int maxActiveSessions);
int SessionManager_getMaxActiveSessions(SessionManager_T M);
/* Sessions in use */
int SessionManager_getActiveSessions(SessionManager_T M);
void SessionManager_start(SessionManager_T M);
void SessionManager_stop(SessionManager_T M);

#endif
