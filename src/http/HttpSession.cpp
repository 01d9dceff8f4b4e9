#include "http/HttpSession.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/SessionManager.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "system/Time.h"
#include "thread/Thread.h"
#include "util/Str.h"

#define ATTRIBUTES_SIZE_HINT 15
#define BLOB_SIZE_HINT 512

struct HttpSession_S {
    std::string id;
    std::string authType;
    bool hasAuthType = false;
    std::atomic<bool> isNew{true};
    std::atomic<bool> isValid{true};
    std::atomic<bool> persistent{false};
    Context_T context = nullptr;
    std::unordered_map<std::string, std::string> attributes;
    Principal_T principal = nullptr;
    std::atomic<int64_t> creationTime{0};
    std::atomic<int64_t> lastAccessedTime{0};
    std::atomic<int64_t> thisAccessedTime{0};
    std::atomic<int> maxInactiveInterval{-1};
    SessionManager_T manager = nullptr;
    std::mutex mutex; // guards attributes, principal and authType
    std::atomic<int64_t> refcount{0};
    // The shared mode's view of the session's row
    std::atomic<bool> changed{false};
    std::atomic<bool> stored{false};
    std::atomic<int64_t> version{0};
    std::atomic<int64_t> storedAccess{0};
};

/* ------------------------------------------------------------------ Private */

/* Reads "%ld:" at *p within end; the length, or -1 when the text is not that */
static long _length(const char **p, const char *end) {
    const char *s = *p;
    long n = 0;
    if (s >= end || *s < '0' || *s > '9') return -1;
    for (; s < end && *s >= '0' && *s <= '9'; s++) {
        if (n > (end - *p)) return -1; // longer than the blob: cannot fit
        n = n * 10 + (*s - '0');
    }
    if (s >= end || *s != ':') return -1;
    *p = s + 1;
    return n;
}

/* One "%ld:%s;" record at *p into out; false when malformed */
static bool _record(const char **p, const char *end, std::string &out) {
    long n = _length(p, end);
    if (n < 0 || n >= end - *p || (*p)[n] != ';') return false;
    out.assign(*p, (size_t)n);
    *p += n + 1;
    return true;
}

static void _setPrincipal(HttpSession_T S, Principal_T principal) {
    if (principal) Principal_increment(principal);
    Principal_T old = S->principal;
    S->principal = principal;
    if (old) Principal_decrement(old);
}

/* ------------------------------------------------------------------ Public */

HttpSession_T HttpSession_new(SessionManager_T manager) {
    ASSERT(manager);
    HttpSession_T S = new HttpSession_S;
    S->attributes.reserve(ATTRIBUTES_SIZE_HINT);
    S->manager = manager;
    S->context = SessionManager_getContext(manager);
    return S;
}

void HttpSession_free(HttpSession_T *S) {
    ASSERT(S && *S);
    if ((*S)->principal) Principal_decrement((*S)->principal);
    delete *S;
    *S = nullptr;
}

void HttpSession_reset(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    S->attributes.clear();
    _setPrincipal(S, nullptr);
    S->authType.clear();
    S->hasAuthType = false;
    S->isValid = true;
    S->isNew = true;
    S->refcount = 0;
    S->maxInactiveInterval = -1;
    S->changed = false;
    S->stored = false;
    S->version = 0;
    S->storedAccess = 0;
}

void HttpSession_setId(HttpSession_T S, const char *id) {
    ASSERT(S);
    ASSERT(id);
    S->id = id;
    S->stored = false;
    S->version = 0;
    int64_t now = Time_now();
    S->creationTime = now;
    S->lastAccessedTime = now;
    S->thisAccessedTime = now;
}

void HttpSession_changeId(HttpSession_T S, const char *id) {
    ASSERT(S);
    ASSERT(id);
    std::lock_guard<std::mutex> lock(S->mutex);
    S->id = id;
    S->changed = true;
}

const char *HttpSession_getId(HttpSession_T S) {
    ASSERT(S);
    return S->id.c_str();
}

void HttpSession_access(HttpSession_T S) {
    ASSERT(S);
    S->isNew = false;
    S->lastAccessedTime = S->thisAccessedTime.load();
    S->thisAccessedTime = Time_now();
}

bool HttpSession_isValid(HttpSession_T S) {
    ASSERT(S);
    if (!S->isValid) return false;
    int interval = S->maxInactiveInterval;
    if (interval < 0) return true;
    if (Time_now() - S->lastAccessedTime < interval) return true;
    S->isValid = false;
    return false;
}

void HttpSession_invalidate(HttpSession_T S) {
    ASSERT(S);
    S->isValid = false;
}

bool HttpSession_isNew(HttpSession_T S) {
    ASSERT(S);
    return S->isNew;
}

int64_t HttpSession_getCreationTime(HttpSession_T S) {
    ASSERT(S);
    return HttpSession_isValid(S) ? S->creationTime.load() : -1;
}

int64_t HttpSession_getLastAccessedTime(HttpSession_T S) {
    ASSERT(S);
    return S->lastAccessedTime;
}

void HttpSession_setMaxInactiveInterval(HttpSession_T S, int interval) {
    ASSERT(S);
    if (S->maxInactiveInterval.exchange(interval) != interval) S->changed = true;
}

int HttpSession_getMaxInactiveInterval(HttpSession_T S) {
    ASSERT(S);
    return S->maxInactiveInterval;
}

void HttpSession_setPersistent(HttpSession_T S, bool persistent) {
    ASSERT(S);
    S->persistent = persistent;
}

bool HttpSession_isPersistent(HttpSession_T S) {
    ASSERT(S);
    return S->persistent;
}

SessionManager_T HttpSession_getManager(HttpSession_T S) {
    ASSERT(S);
    return S->manager;
}

ServletContext_T HttpSession_getServletContext(HttpSession_T S) {
    ASSERT(S);
    return Context_getServletContext(S->context);
}

void HttpSession_setPrincipal(HttpSession_T S, Principal_T principal) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    _setPrincipal(S, principal);
    S->changed = true;
}

Principal_T HttpSession_takePrincipal(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    if (S->principal) Principal_increment(S->principal);
    return S->principal;
}

Principal_T HttpSession_getPrincipal(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    return S->principal;
}

void HttpSession_setAuthType(HttpSession_T S, const char *type) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    S->hasAuthType = type != nullptr;
    S->authType = type ? type : "";
    S->changed = true;
}

const char *HttpSession_getAuthType(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    return S->hasAuthType ? S->authType.c_str() : nullptr;
}

void HttpSession_setAttribute(HttpSession_T S, const char *name, const char *format, ...) {
    ASSERT(S);
    if (!name || !S->isValid) return;
    std::string value;
    if (format) {
        va_list ap;
        va_start(ap, format);
        char *text = Str_vcat(format, ap);
        va_end(ap);
        value = text;
        FREE(text);
    }
    std::lock_guard<std::mutex> lock(S->mutex);
    if (format)
        S->attributes[name] = std::move(value);
    else
        S->attributes.erase(name);
    S->changed = true;
}

const char *HttpSession_getAttribute(HttpSession_T S, const char *name) {
    ASSERT(S);
    if (!name) return nullptr;
    const char *copy = nullptr;
    TRY
        std::lock_guard<std::mutex> lock(S->mutex);
        auto i = S->attributes.find(name);
        if (i != S->attributes.end())
            copy = Str_dup_arena((Arena_T)ThreadData_get(Request_Arena), i->second.c_str());
        ELSE Error_error("%s: %s in HttpSession_getAttribute()\n", Exception_frame.exception->name,
                         Exception_frame.message);
        copy = nullptr;
    END_TRY;
    return copy;
}

int HttpSession_getIntAttribute(HttpSession_T S, const char *name) {
    ASSERT(S);
    if (!name) return -1;
    std::string value;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        auto i = S->attributes.find(name);
        if (i == S->attributes.end()) return -1;
        value = i->second;
    }
    return value.empty() ? -1 : Str_parseInt(value.c_str());
}

bool HttpSession_hasAttribute(HttpSession_T S, const char *name) {
    ASSERT(S);
    if (!name) return false;
    std::lock_guard<std::mutex> lock(S->mutex);
    return S->attributes.count(name) > 0;
}

void HttpSession_removeAttribute(HttpSession_T S, const char *name) {
    ASSERT(S);
    ASSERT(S->isValid);
    ASSERT(name);
    std::lock_guard<std::mutex> lock(S->mutex);
    if (S->attributes.erase(name)) S->changed = true;
}

void HttpSession_removeAttributes(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    if (!S->attributes.empty()) S->changed = true;
    S->attributes.clear();
}

void HttpSession_removeAttributeNames(HttpSession_T S, const char *prefix) {
    ASSERT(S);
    ASSERT(prefix);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto i = S->attributes.begin(); i != S->attributes.end();) {
        if (Str_startsWith(i->first.c_str(), prefix)) {
            i = S->attributes.erase(i);
            S->changed = true;
        } else
            ++i;
    }
}

void HttpSession_map(HttpSession_T S,
                     void (*apply)(const char *name, const char *value, void *closure),
                     void *closure) {
    ASSERT(S);
    ASSERT(apply);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto &a : S->attributes) apply(a.first.c_str(), a.second.c_str(), closure);
}

int HttpSession_size(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    return (int)S->attributes.size();
}

void HttpSession_increment(HttpSession_T S) {
    ASSERT(S);
    S->refcount.fetch_add(1);
}

void HttpSession_decrement(HttpSession_T S) {
    ASSERT(S);
    // Once the count is given back another thread may free the session: keep what the
    // removal needs, and let the manager decide under its lock
    SessionManager_T manager = S->manager;
    std::string id = S->id;
    if (S->refcount.fetch_sub(1) <= 1) SessionManager_removeInvalid(manager, id.c_str());
}

int64_t HttpSession_refcount(HttpSession_T S) {
    ASSERT(S);
    return S->refcount;
}

std::string HttpSession_encodeAttributes(HttpSession_T S) {
    ASSERT(S);
    std::string blob;
    blob.reserve(BLOB_SIZE_HINT);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto &a : S->attributes) {
        blob += std::to_string(a.first.size()) + ":" + a.first + ";";
        blob += std::to_string(a.second.size()) + ":" + a.second + ";";
    }
    return blob;
}

/* The records of a blob into read; AssertException for anything but whole records */
static void _decode(const char *blob, size_t length,
                    std::unordered_map<std::string, std::string> &read) {
    if (!blob || !length) return;
    const char *p = blob, *end = blob + length;
    while (p < end) {
        std::string name, value;
        if (!_record(&p, end, name) || !_record(&p, end, value))
            THROW(AssertException, "Illegal format of Session data blob");
        read[std::move(name)] = std::move(value);
    }
}

void HttpSession_decodeAttributes(HttpSession_T S, const char *blob, size_t length) {
    ASSERT(S);
    std::unordered_map<std::string, std::string> read;
    _decode(blob, length, read);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto &a : read) S->attributes[a.first] = std::move(a.second);
}

void HttpSession_store(HttpSession_T S) {
    ASSERT(S);
    ConnectionPool_T database = SessionManager_getDatabase(S->manager);
    Connection_T c = database ? ConnectionPool_getConnection(database) : nullptr;
    if (!c) {
        Error_error("Cannot save session %s to database -- Connection not available\n",
                    S->id.c_str());
        return;
    }
    TRY
        PreparedStatement_T find =
            Connection_prepareStatement(c, "select ctime from session where id=?;");
        PreparedStatement_setString(find, 1, S->id.c_str());
        bool exists = ResultSet_next(PreparedStatement_executeQuery(find));
        PreparedStatement_T p = Connection_prepareStatement(
            c, exists ? "update session set context=?, ctime=?, atime=?, itime=?, authtype=?, "
                        "principal=?, data=? where id=?;"
                      : "insert into session(context, ctime, atime, itime, authtype, principal, "
                        "data, id) values(?, ?, ?, ?, ?, ?, ?, ?);");
        const char *path = Context_getContextPath(S->context);
        PreparedStatement_setString(p, 1, path ? path : "");
        PreparedStatement_setInt(p, 2, S->creationTime);
        PreparedStatement_setInt(p, 3, S->lastAccessedTime);
        PreparedStatement_setInt(p, 4, S->maxInactiveInterval);
        std::string blob = HttpSession_encodeAttributes(S);
        {
            std::lock_guard<std::mutex> lock(S->mutex);
            PreparedStatement_setString(p, 5, S->hasAuthType ? S->authType.c_str() : nullptr);
            PreparedStatement_setString(p, 6,
                                        S->principal ? Principal_getName(S->principal) : nullptr);
        }
        PreparedStatement_setBlob(p, 7, blob.data(), (int)blob.size());
        PreparedStatement_setString(p, 8, S->id.c_str());
        PreparedStatement_execute(p);
        CATCH(SQLException)
        Error_error("SQLException storing Session %s -- %s\n", S->id.c_str(),
                    Exception_frame.message);
        FINALLY
        Connection_close(c);
    END_TRY;
}

HttpSession_T HttpSession_load(SessionManager_T manager, const char *id) {
    ASSERT(manager);
    ASSERT(id);
    ConnectionPool_T database = SessionManager_getDatabase(manager);
    Connection_T c = database ? ConnectionPool_getConnection(database) : nullptr;
    if (!c) {
        Error_error("Cannot load session %s -- Connection not available\n", id);
        return nullptr;
    }
    HttpSession_T S = nullptr;
    TRY
        PreparedStatement_T p = Connection_prepareStatement(
            c, "select ctime, atime, itime, authtype, principal, data from session where id = ?;");
        PreparedStatement_setString(p, 1, id);
        ResultSet_T r = PreparedStatement_executeQuery(p);
        if (ResultSet_next(r)) {
            S = HttpSession_new(manager);
            S->id = id;
            S->persistent = true;
            S->creationTime = ResultSet_getInt(r, 1);
            S->lastAccessedTime = ResultSet_getInt(r, 2);
            S->thisAccessedTime = S->lastAccessedTime.load();
            S->maxInactiveInterval = (int)ResultSet_getInt(r, 3);
            const char *authType = ResultSet_getString(r, 4);
            if (authType) HttpSession_setAuthType(S, authType);
            int size = 0;
            const void *data = ResultSet_getBlob(r, 6, &size);
            HttpSession_decodeAttributes(S, (const char *)data, (size_t)size);
            const char *name = ResultSet_getString(r, 5);
            if (name) {
                // The realm's reference becomes the session's
                Principal_T principal = Realm_getPrincipal(Realm_getInstance(), name);
                std::lock_guard<std::mutex> lock(S->mutex);
                S->principal = principal;
            }
        }
        ELSE Error_error("%s loading Session %s -- %s\n", Exception_frame.exception->name, id,
                         Exception_frame.message);
        if (S) HttpSession_free(&S);
        FINALLY
        Connection_close(c);
    END_TRY;
    return S;
}

/* ------------------------------------------------------------------ Shared mode */

bool HttpSession_isChanged(HttpSession_T S) {
    ASSERT(S);
    return S->changed;
}

void HttpSession_setChanged(HttpSession_T S, bool changed) {
    ASSERT(S);
    S->changed = changed;
}

bool HttpSession_isStored(HttpSession_T S) {
    ASSERT(S);
    return S->stored;
}

int64_t HttpSession_getVersion(HttpSession_T S) {
    ASSERT(S);
    return S->version;
}

int64_t HttpSession_getStoredAccess(HttpSession_T S) {
    ASSERT(S);
    return S->storedAccess;
}

/* Raises an atomic time to at least t */
static void _raise(std::atomic<int64_t> &time, int64_t t) {
    int64_t now = time.load();
    while (now < t && !time.compare_exchange_weak(now, t)) {
    }
}

void HttpSession_seeAccess(HttpSession_T S, int64_t atime) {
    ASSERT(S);
    _raise(S->storedAccess, atime);
    _raise(S->thisAccessedTime, atime);
    _raise(S->lastAccessedTime, atime);
}

bool HttpSession_read(HttpSession_T S, Connection_T c) {
    ASSERT(S);
    ASSERT(c);
    std::string id;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        id = S->id;
    }
    PreparedStatement_T p = Connection_prepareStatement(
        c, "SELECT ctime, atime, itime, authtype, principal, data, version FROM session "
           "WHERE id = ?;");
    PreparedStatement_setString(p, 1, id.c_str());
    ResultSet_T r = PreparedStatement_executeQuery(p);
    if (!ResultSet_next(r)) return false;
    // Everything is read and checked before the session changes, so a corrupt row
    // leaves it as it was
    int64_t ctime = ResultSet_getInt(r, 1);
    int64_t atime = ResultSet_getInt(r, 2);
    int itime = (int)ResultSet_getInt(r, 3);
    const char *type = ResultSet_getString(r, 4);
    std::string authType = type ? type : "";
    bool hasAuthType = type != nullptr;
    const char *name = ResultSet_getString(r, 5);
    std::string principalName = name ? name : "";
    bool hasPrincipal = name != nullptr;
    int size = 0;
    const void *data = ResultSet_getBlob(r, 6, &size);
    std::unordered_map<std::string, std::string> attributes;
    _decode((const char *)data, (size_t)size, attributes);
    int64_t version = ResultSet_getInt(r, 7);
    // The same user keeps the principal the session holds, which requests may be using;
    // else the realm's reference becomes the session's, and a user no longer in the realm
    // leaves the session without one
    bool same;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        same = hasPrincipal && S->principal && principalName == Principal_getName(S->principal);
    }
    Principal_T principal = hasPrincipal && !same
                                ? Realm_getPrincipal(Realm_getInstance(), principalName.c_str())
                                : nullptr;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        S->attributes.swap(attributes);
        if (!same) {
            Principal_T old = S->principal;
            S->principal = principal;
            if (old) Principal_decrement(old);
        }
        S->authType = authType;
        S->hasAuthType = hasAuthType;
    }
    S->creationTime = ctime;
    S->lastAccessedTime = atime;
    S->thisAccessedTime = atime;
    S->storedAccess = atime;
    S->maxInactiveInterval = itime;
    S->version = version;
    S->stored = true;
    S->persistent = true;
    S->changed = false;
    return true;
}

bool HttpSession_write(HttpSession_T S, Connection_T c) {
    ASSERT(S);
    ASSERT(c);
    // Cleared before the state is taken: a change made while the row is written marks the
    // session again for the next write
    S->changed = false;
    bool stored = S->stored;
    std::string id, authType, principal, blob;
    bool hasAuthType, hasPrincipal;
    blob = HttpSession_encodeAttributes(S);
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        id = S->id;
        authType = S->authType;
        hasAuthType = S->hasAuthType;
        hasPrincipal = S->principal != nullptr;
        if (hasPrincipal) principal = Principal_getName(S->principal);
    }
    int64_t atime = S->thisAccessedTime;
    const char *path = Context_getContextPath(S->context);
    bool written = false;
    TRY
        // Without a row: an insert, or the update of a row of this id another server made
        // meanwhile. With one: an update of it only, so a session deleted elsewhere (a
        // logout, an expiry) is not brought back
        PreparedStatement_T p = Connection_prepareStatement(
            c, stored ? "UPDATE session SET context = ?, ctime = ?, atime = ?, itime = ?, "
                        "authtype = ?, principal = ?, data = ?, version = version + 1 "
                        "WHERE id = ? RETURNING version;"
                      : "INSERT INTO session(context, ctime, atime, itime, authtype, principal, "
                        "data, id, version) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1) "
                        "ON CONFLICT(id) DO UPDATE SET context = excluded.context, "
                        "ctime = excluded.ctime, atime = excluded.atime, itime = excluded.itime, "
                        "authtype = excluded.authtype, principal = excluded.principal, "
                        "data = excluded.data, version = session.version + 1 RETURNING version;");
        PreparedStatement_setString(p, 1, path ? path : "");
        PreparedStatement_setInt(p, 2, S->creationTime);
        PreparedStatement_setInt(p, 3, atime);
        PreparedStatement_setInt(p, 4, S->maxInactiveInterval);
        PreparedStatement_setString(p, 5, hasAuthType ? authType.c_str() : nullptr);
        PreparedStatement_setString(p, 6, hasPrincipal ? principal.c_str() : nullptr);
        PreparedStatement_setBlob(p, 7, blob.data(), (int)blob.size());
        PreparedStatement_setString(p, 8, id.c_str());
        ResultSet_T r = PreparedStatement_executeQuery(p);
        if (ResultSet_next(r)) {
            S->version = ResultSet_getInt(r, 1);
            S->stored = true;
            _raise(S->storedAccess, atime);
            written = true;
        }
        ELSE S->changed = true;
        RETHROW;
    END_TRY;
    return written;
}

void HttpSession_forgetRow(HttpSession_T S) {
    ASSERT(S);
    S->stored = false;
    S->version = 0;
}

void HttpSession_writeAccess(HttpSession_T S, Connection_T c) {
    ASSERT(S);
    ASSERT(c);
    int64_t atime = S->thisAccessedTime;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        id = S->id;
    }
    // Only forward: a server with an older view never moves the row's time back
    PreparedStatement_T p =
        Connection_prepareStatement(c, "UPDATE session SET atime = ? WHERE id = ? AND atime < ?;");
    PreparedStatement_setInt(p, 1, atime);
    PreparedStatement_setString(p, 2, id.c_str());
    PreparedStatement_setInt(p, 3, atime);
    PreparedStatement_execute(p);
    _raise(S->storedAccess, atime);
}
