#include "kernel/SessionManager.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "ssl/Crypto.h"
#include "system/Time.h"

#define TABLE_SIZE_HINT 4096

/* The table entry of a stored id not loaded yet: one process-wide marker value */
static char _storedMarker;
#define Stored ((HttpSession_T)&_storedMarker)

struct SessionManager_S {
    std::list<HttpSession_T> sessions;                    // creation order
    std::unordered_map<std::string, HttpSession_T> table; // id -> session or Stored
    bool saveSessions = false;
    Context_T context = nullptr;
    std::mutex mutex; // guards table and sessions
    bool limitReported = false;
    size_t creating = 0; // creations past the limit check and not yet entered
    int maxActiveSessions = 4096;
    int maxInactiveInterval = 900;
    ConnectionPool_T database = nullptr;
    Arena_T arena = nullptr;
};

/* ------------------------------------------------------------------ Private */

static const char *_path(SessionManager_T M) {
    const char *path = Context_getContextPath(M->context);
    return path ? path : "";
}

static void _forget(SessionManager_T M, HttpSession_T s) {
    M->sessions.remove(s);
}

/* Drops the session from the table and the list and frees it; lock held */
static void _discard(SessionManager_T M,
                     std::unordered_map<std::string, HttpSession_T>::iterator i) {
    HttpSession_T s = i->second;
    M->table.erase(i);
    _forget(M, s);
    HttpSession_free(&s);
}

/* Frees every session that is invalid and unused; lock held */
static void _purge(SessionManager_T M) {
    for (auto i = M->table.begin(); i != M->table.end();) {
        HttpSession_T s = i->second;
        if (s != Stored && HttpSession_refcount(s) <= 0 && !HttpSession_isValid(s)) {
            auto next = std::next(i);
            _discard(M, i);
            i = next;
        } else {
            ++i;
        }
    }
}

/* The oldest session the client never joined and nobody uses, taken out of the table;
 * the sessions passed over leave the list. Null when there is none; lock held */
static HttpSession_T _reusable(SessionManager_T M) {
    while (!M->sessions.empty()) {
        HttpSession_T s = M->sessions.front();
        M->sessions.pop_front();
        if (HttpSession_isNew(s) && HttpSession_refcount(s) <= 0) {
            M->table.erase(HttpSession_getId(s));
            return s;
        }
    }
    return nullptr;
}

/* Lock held */
static HttpSession_T _find(SessionManager_T M, const char *id) {
    if (!id) return nullptr;
    auto i = M->table.find(id);
    if (i == M->table.end()) return nullptr;
    if (i->second == Stored) {
        HttpSession_T s = HttpSession_load(M, id);
        if (!s) {
            M->table.erase(i);
            return nullptr;
        }
        i->second = s;
    }
    HttpSession_T s = i->second;
    if (HttpSession_refcount(s) <= 0 && !HttpSession_isValid(s)) {
        _discard(M, i);
        return nullptr;
    }
    return s;
}

/* ------------------------------------------------------------------ Public */

SessionManager_T SessionManager_new(Arena_T arena, Context_T context) {
    ASSERT(arena);
    ASSERT(context);
    SessionManager_T M = new SessionManager_S;
    M->table.reserve(TABLE_SIZE_HINT);
    M->arena = arena;
    M->context = context;
    return M;
}

void SessionManager_free(SessionManager_T *M) {
    ASSERT(M && *M);
    for (auto &entry : (*M)->table)
        if (entry.second != Stored) HttpSession_free(&entry.second);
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
    std::lock_guard<std::mutex> lock(M->mutex);
    int n = 0;
    for (auto &entry : M->table) {
        HttpSession_T s = entry.second;
        if (s != Stored && !HttpSession_isNew(s) && HttpSession_isValid(s)) n++;
    }
    return n;
}

int SessionManager_size(SessionManager_T M) {
    ASSERT(M);
    std::lock_guard<std::mutex> lock(M->mutex);
    return (int)M->table.size();
}

ConnectionPool_T SessionManager_getDatabase(SessionManager_T M) {
    ASSERT(M);
    return M->database;
}

void SessionManager_start(SessionManager_T M) {
    ASSERT(M);
    M->database = Realm_getDatabase(Realm_getInstance());
    if (M->saveSessions && M->database) {
        std::lock_guard<std::mutex> lock(M->mutex);
        Connection_T c = ConnectionPool_getConnection(M->database);
        if (!c) {
            Error_error("Cannot load persistent sessions -- Connection not available\n");
        } else {
            TRY
                // The context path is bound, not pasted, so a quote in it cannot break the query
                PreparedStatement_T p = Connection_prepareStatement(
                    c, "SELECT id FROM session WHERE context = ? AND (atime > ? OR itime < 0);");
                PreparedStatement_setString(p, 1, _path(M));
                PreparedStatement_setInt(p, 2, Time_now() - M->maxInactiveInterval);
                ResultSet_T r = PreparedStatement_executeQuery(p);
                while (ResultSet_next(r)) {
                    const char *id = ResultSet_getString(r, 1);
                    if (id && !M->table.count(id)) M->table.emplace(id, Stored);
                }
                CATCH(SQLException)
                Error_error("SQLException when loading persistent sessions -- %s\n",
                            Exception_frame.message);
                FINALLY
                Connection_close(c);
            END_TRY;
        }
    }
    Error_debug("SessionManager for Context '%s' started\n", _path(M));
}

void SessionManager_stop(SessionManager_T M) {
    ASSERT(M);
    std::lock_guard<std::mutex> lock(M->mutex);
    if (M->saveSessions) {
        for (auto &entry : M->table) {
            HttpSession_T s = entry.second;
            if (s != Stored && !HttpSession_isNew(s) && HttpSession_isValid(s))
                HttpSession_store(s);
        }
        Connection_T c = M->database ? ConnectionPool_getConnection(M->database) : nullptr;
        if (!c) {
            Error_error("Cannot remove expired persistent sessions -- Connection not available\n");
        } else {
            TRY
                Connection_execute(c, "DELETE FROM session WHERE atime < %lld AND itime >= 0;",
                                   (long long)(Time_now() - M->maxInactiveInterval));
                CATCH(SQLException)
                Error_error("SQLException when removing expired stored sessions -- %s\n",
                            Exception_frame.message);
                FINALLY
                Connection_close(c);
            END_TRY;
        }
    }
    M->sessions.clear();
    for (auto i = M->table.begin(); i != M->table.end();) {
        if (i->second == Stored) {
            ++i;
        } else {
            HttpSession_free(&i->second);
            i = M->table.erase(i);
        }
    }
    Error_debug("SessionManager for Context '%s' stopped\n", _path(M));
}

/* Creation; with reference, the caller's reference is taken when the session is entered */
static HttpSession_T _create(SessionManager_T M, bool reference) {
    // 1. Over the limit: free the invalid sessions nobody uses, then check again. A
    // creation that passes holds its place until it is entered, so concurrent creations
    // cannot together pass the limit
    {
        std::lock_guard<std::mutex> lock(M->mutex);
        if (M->table.size() + M->creating > (size_t)M->maxActiveSessions) {
            _purge(M);
            if (M->table.size() + M->creating > (size_t)M->maxActiveSessions) {
                if (!M->limitReported)
                    Error_error("Reached maximum allowed active Sessions (%d) for Context '%s'\n",
                                M->maxActiveSessions, _path(M));
                M->limitReported = true;
                return nullptr;
            }
        }
        M->limitReported = false;
        M->creating++;
    }
    // Gives the place back unless the session was entered
    struct Place {
        SessionManager_T M;
        bool held = true;
        ~Place() {
            if (!held) return;
            std::lock_guard<std::mutex> lock(M->mutex);
            M->creating--;
        }
    } place{M};
    // 2. Reuse the oldest session a client never came back to once there are many
    HttpSession_T s = nullptr;
    {
        std::lock_guard<std::mutex> lock(M->mutex);
        if (M->sessions.size() > SESSIONMANAGER_REUSE) s = _reusable(M);
    }
    if (s)
        HttpSession_reset(s);
    else
        s = HttpSession_new(M);
    // 3. A fresh identifier
    char id[CRYPTO_ID_SIZE];
    if (!Crypto_sessionId(id)) {
        Error_error("Cannot create session for Context '%s' -- no random identifier\n", _path(M));
        HttpSession_free(&s);
        return nullptr;
    }
    HttpSession_setId(s, id);
    HttpSession_setPersistent(s, M->saveSessions);
    HttpSession_setMaxInactiveInterval(s, M->maxInactiveInterval);
    // 4. Enter it
    std::lock_guard<std::mutex> lock(M->mutex);
    M->creating--;
    place.held = false;
    M->table[HttpSession_getId(s)] = s;
    M->sessions.push_back(s);
    if (reference) HttpSession_increment(s);
    return s;
}

HttpSession_T SessionManager_createSession(SessionManager_T M) {
    ASSERT(M);
    return _create(M, false);
}

HttpSession_T SessionManager_findSession(SessionManager_T M, const char *id) {
    ASSERT(M);
    std::lock_guard<std::mutex> lock(M->mutex);
    return _find(M, id);
}

void SessionManager_remove(SessionManager_T M, const char *id) {
    ASSERT(M);
    ASSERT(id);
    std::lock_guard<std::mutex> lock(M->mutex);
    auto i = M->table.find(id);
    if (i != M->table.end() && i->second != Stored && HttpSession_refcount(i->second) <= 0)
        _discard(M, i);
}

bool SessionManager_changeSessionId(SessionManager_T M, HttpSession_T session) {
    ASSERT(M);
    ASSERT(session);
    char id[CRYPTO_ID_SIZE];
    if (!Crypto_sessionId(id)) {
        Error_error("Cannot renew session for Context '%s' -- no random identifier\n", _path(M));
        return false;
    }
    std::string old;
    {
        std::lock_guard<std::mutex> lock(M->mutex);
        auto i = M->table.find(HttpSession_getId(session));
        if (i == M->table.end() || i->second != session || M->table.count(id)) return false;
        old = i->first;
        M->table.erase(i);
        HttpSession_changeId(session, id);
        M->table[id] = session;
    }
    // A stored row of the old id would bring the old id back after a restart
    if (M->saveSessions && M->database) {
        Connection_T c = ConnectionPool_getConnection(M->database);
        if (!c) {
            Error_error("Cannot renew stored session -- Connection not available\n");
        } else {
            TRY
                PreparedStatement_T p =
                    Connection_prepareStatement(c, "UPDATE session SET id=? WHERE id=?;");
                PreparedStatement_setString(p, 1, id);
                PreparedStatement_setString(p, 2, old.c_str());
                PreparedStatement_execute(p);
                CATCH(SQLException)
                Error_error("SQLException renewing stored session -- %s\n", Exception_frame.message);
                FINALLY
                Connection_close(c);
            END_TRY;
        }
    }
    return true;
}

void SessionManager_removeInvalid(SessionManager_T M, const char *id) {
    ASSERT(M);
    ASSERT(id);
    std::lock_guard<std::mutex> lock(M->mutex);
    auto i = M->table.find(id);
    if (i != M->table.end() && i->second != Stored && HttpSession_refcount(i->second) <= 0 &&
        !HttpSession_isValid(i->second))
        _discard(M, i);
}

HttpSession_T SessionManager_requestSession(SessionManager_T M, const char *id, bool create) {
    ASSERT(M);
    {
        std::lock_guard<std::mutex> lock(M->mutex);
        HttpSession_T s = _find(M, id);
        if (s) {
            HttpSession_increment(s);
            return s;
        }
    }
    return create ? _create(M, true) : nullptr;
}

Cookie_T SessionManager_sessionCookie(SessionManager_T M, Arena_T arena, HttpSession_T session,
                                      bool secure) {
    ASSERT(M);
    ASSERT(arena);
    ASSERT(session);
    if (!HttpSession_isNew(session)) return nullptr;
    const char *path = _path(M);
    // The root context's cookie must cover every path of the host
    return Cookie_allocSession(arena, HttpSession_getId(session), *path ? path : "/", secure);
}

/* ---------------------------------------- The request's and the response's session service */

static HttpSession_T _findForRequest(SessionManager_T M, const char *id) {
    return SessionManager_requestSession(M, id, false);
}

static HttpSession_T _createForRequest(SessionManager_T M) {
    return SessionManager_requestSession(M, nullptr, true);
}

static bool _install() {
    HttpRequest_Services_T &S = HttpRequest_Services;
    S.sessionManager = Context_getSessionManager;
    // Found and created sessions come with the request's reference already taken under the
    // manager's lock, so the request takes none of its own
    S.findSession = _findForRequest;
    S.createSession = _createForRequest;
    S.sessionIncrement = nullptr;
    S.sessionDecrement = HttpSession_decrement;
    S.sessionId = HttpSession_getId;
    S.sessionPrincipal = HttpSession_getPrincipal;
    S.sessionAuthType = HttpSession_getAuthType;
    S.sessionInvalidate = HttpSession_invalidate;
    HttpResponse_Services.sessionIsNew = HttpSession_isNew; // the response sends its cookie
    return true;
}

// Installed before main runs, so a request never sees the services change
static const bool _installed = _install();
