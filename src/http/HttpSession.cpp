/*
 * Keeps one HTTP session in memory: its id, times, string attributes, principal and auth type,
 * plus a reference count that hands removal to the session manager. The attributes, principal and
 * auth type sit behind the mutex, and the scalar fields are atomics read without it. Attributes
 * encode to a blob of "length:text;" records, a name record then a value record, and decode back
 * strictly. Single-server mode saves and loads a whole row with store and load. Shared mode keeps
 * the row in step through read, write and writeAccess, tracked by the changed, stored, version and
 * storedAccess fields.
 */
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
#include "kernel/SessionStore.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "system/Time.h"
#include "thread/Thread.h"
#include "util/Str.h"

// Sizing hints only: the attribute map reserves this many buckets and the encoded blob this many
// bytes up front.
#define ATTRIBUTES_SIZE_HINT 15
#define BLOB_SIZE_HINT 512

struct HttpSession_S {
    std::string id;
    std::string authType;
    bool hasAuthType = false;
    // True until the first access, when HttpSession_access clears it.
    std::atomic<bool> isNew{true};
    std::atomic<bool> isValid{true};
    std::atomic<bool> persistent{false};
    Context_T context = nullptr;
    std::unordered_map<std::string, std::string> attributes;
    Principal_T principal = nullptr;
    std::atomic<int64_t> creationTime{0};
    std::atomic<int64_t> lastAccessedTime{0};
    std::atomic<int64_t> thisAccessedTime{0};
    // A negative interval means the session never times out; HttpSession_isValid returns true at
    // once for it.
    std::atomic<int> maxInactiveInterval{-1};
    SessionManager_T manager = nullptr;
    std::mutex mutex; // guards attributes, principal and authType
    // When a decrement takes the count from 1 or below, the manager is asked to remove the session
    // if it is invalid.
    std::atomic<int64_t> refcount{0};
    // The shared mode's view of the session's row
    std::atomic<bool> changed{false};
    // Whether the row is known to exist in the store; HttpSession_write passes it to choose
    // between an insert and an update only.
    std::atomic<bool> stored{false};
    // Row version from the last read or write; setId and forgetRow put it back to 0.
    std::atomic<int64_t> version{0};
    // Latest access time known to be in the row; it only moves forward, through _raise.
    std::atomic<int64_t> storedAccess{0};
};

/* ------------------------------------------------------------------ Private */

/* Reads "%ld:" at *p within end; the length, or -1 when the text is not that */
static long _length(const char **p, const char *end) {
    const char *s = *p;
    long n = 0;
    // At least one digit is needed, so an empty length or a non-digit gives -1.
    if (s >= end || *s < '0' || *s > '9') return -1;
    for (; s < end && *s >= '0' && *s <= '9'; s++) {
        // Digits stop adding up as soon as the number exceeds the bytes left, so the long cannot
        // overflow on a long run of digits.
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
    // The n bytes must be followed by a ';' inside the blob. For "3:abc;", *p ends at 'a' with 4
    // bytes left; 3 < 4 and (*p)[3] is ';'. A ';' inside the text is allowed, since only the
    // length marks where the text ends.
    if (n < 0 || n >= end - *p || (*p)[n] != ';') return false;
    out.assign(*p, (size_t)n);
    *p += n + 1;
    return true;
}

// The new reference is taken before the old one is dropped, so setting the principal already held
// never lets its count reach zero in between.
static void _setPrincipal(HttpSession_T S, Principal_T principal) {
    if (principal) Principal_increment(principal);
    Principal_T old = S->principal;
    S->principal = principal;
    if (old) Principal_decrement(old);
}

/* ------------------------------------------------------------------ Public */

HttpSession_T HttpSession_new(SessionManager_T manager) {
    ASSERT(manager);
    // The id stays empty until setId; the times stay 0.
    HttpSession_T S = new HttpSession_S;
    S->attributes.reserve(ATTRIBUTES_SIZE_HINT);
    S->manager = manager;
    S->context = SessionManager_getContext(manager);
    return S;
}

void HttpSession_free(HttpSession_T *S) {
    ASSERT(S && *S);
    // Gives back the session's own principal reference before the object goes.
    if ((*S)->principal) Principal_decrement((*S)->principal);
    delete *S;
    *S = nullptr;
}

// Returns the session to a fresh state under the mutex so it can be used again; the id, manager,
// context and times are kept, and the reference count drops to 0.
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

// A new id means no row is known yet, and all three times are stamped with the same now. Unlike
// changeId, this does not take the mutex.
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

// Keeps the times and the stored and version fields, and marks the session changed so the next
// shared-mode write carries the new id.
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

// Shifts the times: last takes the previous this, and this becomes now. Accesses at 100 and then
// 160 leave last at 100 and this at 160.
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
    // With interval 1800 and last access 1000, a check at 2700 gives 1700 and the session is
    // valid. At 2800 it gives 1800, which is not less, and the session is marked invalid for good.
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
    // An expired session reports -1, and the isValid call may mark it invalid as a side effect.
    return HttpSession_isValid(S) ? S->creationTime.load() : -1;
}

int64_t HttpSession_getLastAccessedTime(HttpSession_T S) {
    ASSERT(S);
    return S->lastAccessedTime;
}

void HttpSession_setMaxInactiveInterval(HttpSession_T S, int interval) {
    ASSERT(S);
    // exchange returns the old interval, so setting the same value does not mark the session
    // changed.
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

// Returns the principal with an extra reference that the caller owns and must decrement;
// getPrincipal returns the session's pointer with no reference added.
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
    // A null type records no auth type, so getAuthType can tell it apart from an empty string.
    S->hasAuthType = type != nullptr;
    S->authType = type ? type : "";
    S->changed = true;
}

const char *HttpSession_getAuthType(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    // The pointer is into the session's string and holds only until the auth type is set again.
    return S->hasAuthType ? S->authType.c_str() : nullptr;
}

void HttpSession_setAttribute(HttpSession_T S, const char *name, const char *format, ...) {
    ASSERT(S);
    // A null name or an invalid session is ignored. A null format removes the name. The value is
    // formatted outside the lock.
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
    // The value is copied into the request's arena so the caller's pointer outlives the lock; any
    // exception is logged and null returned.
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
    // A missing or empty value gives -1, else whatever Str_parseInt makes of the text.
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
    // Unlike setAttribute, which quietly ignores an invalid session, this asserts that it is
    // valid.
    ASSERT(S->isValid);
    ASSERT(name);
    std::lock_guard<std::mutex> lock(S->mutex);
    if (S->attributes.erase(name)) S->changed = true;
}

void HttpSession_removeAttributes(HttpSession_T S) {
    ASSERT(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    // Marks the session changed only when there was something to clear.
    if (!S->attributes.empty()) S->changed = true;
    S->attributes.clear();
}

void HttpSession_removeAttributeNames(HttpSession_T S, const char *prefix) {
    ASSERT(S);
    ASSERT(prefix);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto i = S->attributes.begin(); i != S->attributes.end();) {
        if (Str_startsWith(i->first.c_str(), prefix)) {
            // erase returns the next iterator, so the loop goes on safely while removing.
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
    // apply runs while the mutex is held, and std::mutex is not recursive, so apply must not call
    // locking methods of this session.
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
    // fetch_sub returns the count before the decrement, so 1 or less means no holder is left.
    if (S->refcount.fetch_sub(1) <= 1) SessionManager_removeInvalid(manager, id.c_str());
}

int64_t HttpSession_refcount(HttpSession_T S) {
    ASSERT(S);
    return S->refcount;
}

// A name "a" with value "xy" gives "1:a;2:xy;". Records follow the hash map's order, which is not
// fixed.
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
    // A null or empty blob adds nothing.
    if (!blob || !length) return;
    const char *p = blob, *end = blob + length;
    while (p < end) {
        std::string name, value;
        // A name record with no value record after it is malformed too.
        if (!_record(&p, end, name) || !_record(&p, end, value))
            THROW(AssertException, "Illegal format of Session data blob");
        read[std::move(name)] = std::move(value);
    }
}

// Decoding into a temporary first means a malformed blob throws before any attribute changes.
// Decoded names overwrite existing ones; others are kept.
void HttpSession_decodeAttributes(HttpSession_T S, const char *blob, size_t length) {
    ASSERT(S);
    std::unordered_map<std::string, std::string> read;
    _decode(blob, length, read);
    std::lock_guard<std::mutex> lock(S->mutex);
    for (auto &a : read) S->attributes[a.first] = std::move(a.second);
}

/* The session as the row of the single-server mode: its access time the last one */
static SessionStore_Row _savedRow(HttpSession_T S) {
    SessionStore_Row row;
    const char *path = Context_getContextPath(S->context);
    row.context = path ? path : "";
    row.ctime = S->creationTime;
    // The saved access time is lastAccessedTime, whereas HttpSession_write saves thisAccessedTime.
    row.atime = S->lastAccessedTime;
    row.itime = S->maxInactiveInterval;
    // Encoded before the mutex is taken, since encodeAttributes locks it itself.
    row.data = HttpSession_encodeAttributes(S);
    std::lock_guard<std::mutex> lock(S->mutex);
    if (S->hasAuthType) row.authType = S->authType;
    if (S->principal) row.principal = Principal_getName(S->principal);
    return row;
}

void HttpSession_store(HttpSession_T S) {
    ASSERT(S);
    ConnectionPool_T database = SessionManager_getDatabase(S->manager);
    Connection_T c = database ? ConnectionPool_getConnection(database) : nullptr;
    // Without a pool or a connection the save is logged and skipped.
    if (!c) {
        Error_error("Cannot save session %s to database -- Connection not available\n",
                    S->id.c_str());
        return;
    }
    TRY
        SessionStore_Row row = _savedRow(S);
        SessionStore_save(c, S->id.c_str(), &row);
        // Only SQLException is logged here; other exceptions propagate after FINALLY closes the
        // connection.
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
        SessionStore_Row row;
        // An id with no row gives null without logging.
        if (SessionStore_load(c, id, &row)) {
            S = HttpSession_new(manager);
            S->id = id;
            S->persistent = true;
            S->creationTime = row.ctime;
            S->lastAccessedTime = row.atime;
            // this equals last, so the next access keeps the stored time as the last access.
            S->thisAccessedTime = S->lastAccessedTime.load();
            S->maxInactiveInterval = row.itime;
            if (row.authType) HttpSession_setAuthType(S, row.authType->c_str());
            HttpSession_decodeAttributes(S, row.data.data(), row.data.size());
            if (row.principal) {
                // The realm's reference becomes the session's
                Principal_T principal =
                    Realm_getPrincipal(Realm_getInstance(), row.principal->c_str());
                std::lock_guard<std::mutex> lock(S->mutex);
                S->principal = principal;
            }
        }
        ELSE Error_error("%s loading Session %s -- %s\n", Exception_frame.exception->name, id,
                         Exception_frame.message);
        // On any exception the half-built session is freed and null returned.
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
    // On failure compare_exchange_weak reloads now, and the loop ends once now is at least t. With
    // the time at 50 and t at 40, nothing changes.
    while (now < t && !time.compare_exchange_weak(now, t)) {
    }
}

// Another server's access time can only move these times forward, never back.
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
    SessionStore_Row row;
    // No row gives false. A corrupt blob makes _decode throw before anything here is touched.
    if (!SessionStore_read(c, id.c_str(), &row)) return false;
    // Everything is read and checked before the session changes, so a corrupt row
    // leaves it as it was
    std::unordered_map<std::string, std::string> attributes;
    _decode(row.data.data(), row.data.size(), attributes);
    bool hasAuthType = row.authType.has_value();
    std::string authType = row.authType.value_or("");
    bool hasPrincipal = row.principal.has_value();
    std::string principalName = row.principal.value_or("");
    // The same user keeps the principal the session holds, which requests may be using;
    // else the realm's reference becomes the session's, and a user no longer in the realm
    // leaves the session without one
    bool same;
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        // Compared under the lock; the realm lookup below runs outside it.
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
    S->creationTime = row.ctime;
    // Both access times take the row's time, so the next access makes it the last access.
    S->lastAccessedTime = row.atime;
    S->thisAccessedTime = row.atime;
    S->storedAccess = row.atime;
    S->maxInactiveInterval = row.itime;
    S->version = row.version;
    S->stored = true;
    S->persistent = true;
    // The session now matches its row, so nothing is pending.
    S->changed = false;
    return true;
}

bool HttpSession_write(HttpSession_T S, Connection_T c) {
    ASSERT(S);
    ASSERT(c);
    // Cleared before the state is taken: a change made while the row is written marks the
    // session again for the next write
    S->changed = false;
    // Read once so the whole write uses the same choice between insert and update.
    bool stored = S->stored;
    SessionStore_Row row;
    std::string id;
    row.data = HttpSession_encodeAttributes(S);
    {
        std::lock_guard<std::mutex> lock(S->mutex);
        id = S->id;
        if (S->hasAuthType) row.authType = S->authType;
        if (S->principal) row.principal = Principal_getName(S->principal);
    }
    // The row gets the current access time, unlike _savedRow, which uses the last one.
    int64_t atime = S->thisAccessedTime;
    const char *path = Context_getContextPath(S->context);
    row.context = path ? path : "";
    row.ctime = S->creationTime;
    row.atime = atime;
    row.itime = S->maxInactiveInterval;
    bool written = false;
    TRY
        // Without a row: an insert, or the update of a row of this id another server made
        // meanwhile. With one: an update of it only, so a session deleted elsewhere (a
        // logout, an expiry) is not brought back
        int64_t version = 0;
        if (SessionStore_write(c, id.c_str(), &row, stored, &version)) {
            S->version = version;
            S->stored = true;
            _raise(S->storedAccess, atime);
            written = true;
        }
        // An exception marks the session changed again so a later write retries, then passes the
        // exception on.
        ELSE S->changed = true;
        RETHROW;
    END_TRY;
    return written;
}

// The next write then acts as if there is no row: an insert, or an update of a row made meanwhile.
void HttpSession_forgetRow(HttpSession_T S) {
    ASSERT(S);
    S->stored = false;
    S->version = 0;
}

// Writes only the access time, leaving attributes, principal and version as they are.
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
    SessionStore_touch(c, id.c_str(), atime);
    _raise(S->storedAccess, atime);
}
