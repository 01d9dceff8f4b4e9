#include "kernel/SessionManager.h"

#include "exceptions/Exception.h"

struct SessionManager_S {
    Arena_T arena = nullptr;
    Context_T context = nullptr;
    bool saveSessions = false;
    int maxInactiveInterval = 900;
    int maxActiveSessions = 4096;
};

SessionManager_T SessionManager_new(Arena_T arena, Context_T context) {
    ASSERT(arena);
    ASSERT(context);
    SessionManager_T M = new SessionManager_S;
    M->arena = arena;
    M->context = context;
    return M;
}

void SessionManager_free(SessionManager_T *M) {
    ASSERT(M && *M);
    delete *M;
    *M = nullptr;
}

Context_T SessionManager_getContext(SessionManager_T M) {
    ASSERT(M);
    return M->context;
}

void SessionManager_saveSessions(SessionManager_T M, bool saveSessions) {
    ASSERT(M);
    M->saveSessions = saveSessions;
}

bool SessionManager_getSaveSessions(SessionManager_T M) {
    ASSERT(M);
    return M->saveSessions;
}

void SessionManager_setMaxInactiveInterval(SessionManager_T M, int interval) {
    ASSERT(M);
    ASSERT(interval > 0);
    M->maxInactiveInterval = interval;
}

int SessionManager_getMaxInactiveInterval(SessionManager_T M) {
    ASSERT(M);
    return M->maxInactiveInterval;
}

void SessionManager_setMaxActiveSessions(SessionManager_T M, int maxActiveSessions) {
    ASSERT(M);
    M->maxActiveSessions = maxActiveSessions;
}

int SessionManager_getMaxActiveSessions(SessionManager_T M) {
    ASSERT(M);
    return M->maxActiveSessions;
}

int SessionManager_getActiveSessions(SessionManager_T M) {
    ASSERT(M);
    return 0;
}

void SessionManager_start(SessionManager_T M) {
    ASSERT(M);
}

void SessionManager_stop(SessionManager_T M) {
    ASSERT(M);
}
