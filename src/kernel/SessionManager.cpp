#include "kernel/SessionManager.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/SessionStore.h"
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
    bool shared = false;
    int accessInterval = 60;
    std::atomic<bool> degraded{false}; // the shared mode runs on local copies
    std::atomic<int64_t> lastPurge{0}; // when expired rows were last deleted
};

/* Seconds between deletions of expired rows in the shared mode */
#define PURGE_INTERVAL 60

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

static HttpSession_T _create(SessionManager_T M, bool reference);

/* ------------------------------------------------------------------ Shared mode */

/* The database failed: the sessions in memory serve alone; said once until it returns */
static void _degrade(SessionManager_T M, const char *cause) {
    if (!M->degraded.exchange(true))
        Error_error("Shared sessions of Context '%s' are local until the database returns -- %s\n",
                    _path(M), cause);
}

static void _recover(SessionManager_T M) {
    if (M->degraded.exchange(false))
        Error_error("Shared sessions of Context '%s' are in the database again\n", _path(M));
}

/* Only an identifier this system could have drawn is looked up: 32 lower-case hexadecimal
 * digits. A forged or truncated one costs no database round trip */
static bool _wellFormed(const char *id) {
    if (!id) return false;
    size_t n = 0;
    for (; id[n]; n++)
        if (n >= CRYPTO_ID_SIZE - 1 ||
            !((id[n] >= '0' && id[n] <= '9') || (id[n] >= 'a' && id[n] <= 'f')))
            return false;
    return n == CRYPTO_ID_SIZE - 1;
}

/* The access interval in effect: at most a quarter of the inactive interval, so a row's
 * access time never lags so far that another server would take the session for expired */
static int64_t _accessInterval(SessionManager_T M) {
    return std::max(1, std::min(M->accessInterval, M->maxInactiveInterval / 4));
}

/* Deletes the context's expired rows, at most once per purge interval over all threads.
 * Rows get the access interval as grace, since a server writes the time that late. Safe
 * when several servers do it at once: a deletion of a row already gone deletes nothing,
 * and one whose time was written meanwhile no longer matches */
static void _purgeStore(SessionManager_T M, Connection_T c) {
    int64_t now = Time_now();
    int64_t last = M->lastPurge;
    if (now - last < PURGE_INTERVAL || !M->lastPurge.compare_exchange_strong(last, now)) return;
    // The look-up's statements end first (the store sees to it)
    SessionStore_purge(c, _path(M), _accessInterval(M), now);
}

/* Writes a session back as its request ends (see SessionManager_endRequest); with force
 * the access time is written even when not due */
static void _writeBack(SessionManager_T M, HttpSession_T s, bool force) {
    bool valid = HttpSession_isValid(s);
    bool stored = HttpSession_isStored(s);
    if (!valid && !stored) return;
    bool write = !valid || !stored || HttpSession_isChanged(s);
    if (!write && !force && Time_now() - HttpSession_getStoredAccess(s) < _accessInterval(M))
        return; // the common case: nothing to write
    Connection_T c = ConnectionPool_getConnection(M->database);
    if (!c) {
        _degrade(M, "Connection not available");
        return;
    }
    TRY
        if (!valid) {
            SessionStore_delete(c, HttpSession_getId(s));
            HttpSession_forgetRow(s);
        } else if (write) {
            // A row deleted elsewhere (logout, expiry) ends the session here too
            if (!HttpSession_write(s, c)) HttpSession_invalidate(s);
        } else {
            HttpSession_writeAccess(s, c);
        }
        _recover(M);
        CATCH(SQLException)
        _degrade(M, Exception_frame.message);
        FINALLY
        Connection_close(c);
    END_TRY;
}

/* Gives back the reference on s (may be null) after the manager's lock */
static void _release(HttpSession_T s) {
    if (s) HttpSession_decrement(s);
}

/* Checks the session of id against its row: s is this server's copy with a reference
 * taken, or null. The session to use with a reference taken (s, s read again, or one
 * loaded from the row), or null when the row is gone, expired or unreadable */
static HttpSession_T _check(SessionManager_T M, const char *id, HttpSession_T s) {
    Connection_T c = ConnectionPool_getConnection(M->database);
    if (!c) {
        _degrade(M, "Connection not available");
        if (s && HttpSession_isValid(s)) return s;
        _release(s);
        return nullptr;
    }
    bool drop = false, failed = false;
    HttpSession_T loaded = nullptr;
    TRY
        SessionStore_Stamp stamp;
        // The read ends in the check, before a deletion below may write (see _purgeStore)
        if (!SessionStore_check(c, id, _path(M), &stamp)) {
            // Invalidated, renewed or expired elsewhere; a copy never written stays
            drop = s && HttpSession_isStored(s);
        } else {
            int64_t version = stamp.version;
            int64_t atime = stamp.atime;
            int64_t itime = stamp.itime;
            bool expired;
            if (s) {
                HttpSession_seeAccess(s, atime);
                expired = !HttpSession_isValid(s);
            } else {
                expired = itime >= 0 && Time_now() - atime >= itime;
            }
            if (expired) {
                drop = s != nullptr;
                // Only the row as seen: a time written meanwhile keeps it
                SessionStore_deleteExpired(c, id, atime);
            } else if (s) {
                // Changed elsewhere: read it again, unless a request here changed it too
                // (then its write wins)
                if (version != HttpSession_getVersion(s) && !HttpSession_isChanged(s))
                    drop = !HttpSession_read(s, c);
            } else {
                loaded = HttpSession_new(M);
                HttpSession_setId(loaded, id);
                if (!HttpSession_read(loaded, c)) HttpSession_free(&loaded);
            }
        }
        _purgeStore(M, c);
        _recover(M);
        CATCH(SQLException)
        _degrade(M, Exception_frame.message);
        failed = true;
        if (loaded) HttpSession_free(&loaded); // read or purge failed midway
        ELSE
            // A corrupt row: a copy here keeps serving and rewrites it at the request's end
            Error_error("%s loading Session %s -- %s\n", Exception_frame.exception->name, id,
                        Exception_frame.message);
        if (loaded) HttpSession_free(&loaded);
        if (s) HttpSession_setChanged(s, true);
        FINALLY
        Connection_close(c);
    END_TRY;
    if (failed) {
        if (s && HttpSession_isValid(s)) return s;
        _release(s);
        return nullptr;
    }
    if (drop) {
        HttpSession_invalidate(s);
        _release(s);
        return nullptr;
    }
    if (!loaded) return s;
    // Enter the loaded session, unless another request loaded this id meanwhile
    HttpSession_T other = nullptr;
    {
        std::lock_guard<std::mutex> lock(M->mutex);
        auto i = M->table.find(id);
        if (i != M->table.end() && i->second != Stored) {
            other = i->second;
            HttpSession_increment(other);
        } else {
            M->table[id] = loaded;
            M->sessions.push_back(loaded);
            HttpSession_increment(loaded);
        }
    }
    if (other) {
        HttpSession_free(&loaded);
        return other;
    }
    return loaded;
}

/* The request's session in the shared mode (see SessionManager_requestSession) */
static HttpSession_T _sharedRequest(SessionManager_T M, const char *id, bool create) {
    if (_wellFormed(id)) {
        HttpSession_T s = nullptr;
        {
            std::lock_guard<std::mutex> lock(M->mutex);
            auto i = M->table.find(id);
            if (i != M->table.end() && i->second != Stored) {
                s = i->second;
                HttpSession_increment(s);
            }
        }
        if ((s = _check(M, id, s))) return s;
    }
    return create ? _create(M, true) : nullptr;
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

void SessionManager_setShared(SessionManager_T M, bool shared) {
    ASSERT(M);
    M->shared = shared;
}

bool SessionManager_isShared(SessionManager_T M) {
    ASSERT(M);
    return M->shared;
}

void SessionManager_setAccessInterval(SessionManager_T M, int interval) {
    ASSERT(M);
    ASSERT(interval > 0);
    M->accessInterval = interval;
}

int SessionManager_getAccessInterval(SessionManager_T M) {
    ASSERT(M);
    return M->accessInterval;
}

void SessionManager_endRequest(SessionManager_T M, HttpSession_T session) {
    ASSERT(M);
    if (session && M->shared && M->database) _writeBack(M, session, false);
}

ConnectionPool_T SessionManager_getDatabase(SessionManager_T M) {
    ASSERT(M);
    return M->database;
}

/* An older table session has no column version: add it. Several servers may start at
 * once, so a failed addition counts when the column is there afterwards */
static void _migrate(SessionManager_T M) {
    Connection_T c = ConnectionPool_getConnection(M->database);
    if (!c) {
        _degrade(M, "Connection not available");
        return;
    }
    TRY
        SessionStore_migrate(c);
        CATCH(SQLException)
        Error_error("SQLException when preparing shared sessions -- %s\n", Exception_frame.message);
        FINALLY
        Connection_close(c);
    END_TRY;
}

void SessionManager_start(SessionManager_T M) {
    ASSERT(M);
    M->database = Realm_getDatabase(Realm_getInstance());
    M->degraded = false;
    if (M->shared && M->database) {
        _migrate(M);
    } else if (M->saveSessions && M->database) {
        std::lock_guard<std::mutex> lock(M->mutex);
        Connection_T c = ConnectionPool_getConnection(M->database);
        if (!c) {
            Error_error("Cannot load persistent sessions -- Connection not available\n");
        } else {
            TRY
                SessionStore_ids(c, _path(M), Time_now() - M->maxInactiveInterval,
                                 [M](const char *id) {
                                     if (!M->table.count(id)) M->table.emplace(id, Stored);
                                 });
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
    if (M->shared && M->database) {
        // Written outside the lock: the sessions stay in the table until it is taken below
        std::vector<HttpSession_T> joined;
        {
            std::lock_guard<std::mutex> lock(M->mutex);
            for (auto &entry : M->table)
                if (entry.second != Stored && !HttpSession_isNew(entry.second))
                    joined.push_back(entry.second);
        }
        for (HttpSession_T s : joined) _writeBack(M, s, true);
    }
    std::lock_guard<std::mutex> lock(M->mutex);
    if (M->saveSessions && !M->shared) {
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
                SessionStore_purgeAll(c, Time_now() - M->maxInactiveInterval);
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
    HttpSession_setPersistent(s, M->saveSessions || M->shared);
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
    if ((M->saveSessions || M->shared) && M->database) {
        Connection_T c = ConnectionPool_getConnection(M->database);
        if (!c) {
            // A shared session not renamed is written under its new id as a new row
            if (M->shared) HttpSession_forgetRow(session);
            Error_error("Cannot renew stored session -- Connection not available\n");
        } else {
            TRY
                SessionStore_rename(c, old.c_str(), id);
                CATCH(SQLException)
                if (M->shared) HttpSession_forgetRow(session);
                Error_error("SQLException renewing stored session -- %s\n",
                            Exception_frame.message);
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
    if (M->shared && M->database) return _sharedRequest(M, id, create);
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

/* A session still changed when its request ends (the context's own write-back was cut
 * short by an exception) is written back before the reference goes */
static void _releaseForRequest(HttpSession_T session) {
    SessionManager_endRequest(HttpSession_getManager(session), session);
    HttpSession_decrement(session);
}

static bool _install() {
    HttpRequest_Services_T &S = HttpRequest_Services;
    S.sessionManager = Context_getSessionManager;
    // Found and created sessions come with the request's reference already taken under the
    // manager's lock, so the request takes none of its own
    S.findSession = _findForRequest;
    S.createSession = _createForRequest;
    S.sessionIncrement = nullptr;
    S.sessionDecrement = _releaseForRequest;
    S.sessionId = HttpSession_getId;
    S.sessionPrincipal = HttpSession_takePrincipal;
    S.sessionAuthType = HttpSession_getAuthType;
    S.sessionInvalidate = HttpSession_invalidate;
    HttpResponse_Services.sessionIsNew = HttpSession_isNew; // the response sends its cookie
    return true;
}

// Installed before main runs, so a request never sees the services change
static const bool _installed = _install();
