#include "authenticate/Realm.h"

#include <cstdio>
#include <cstring>

#include "authenticate/SecurityConstraint.h"
#include "authenticate/UserStore.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "net/URL.h"
#include "ssl/Crypto.h"
#include "thread/Thread.h"
#include "util/LRU.h"
#include "util/Str.h"

struct Realm_S {
    LRU_T cache = nullptr; // user name -> principal; the key is the principal's own name
    ConnectionPool_T database = nullptr;
    LoginGuard_T guard = nullptr;
    // What a name nobody has is checked against: a salted SHA-256 form of random text
    char dummy[MD_SIZE] = "";
};

// Guards the realm's creation and release, the cache and the database loads
static Mutex_T _mutex = PTHREAD_MUTEX_INITIALIZER;
static Realm_T _realm = nullptr;

#define STR_DEF(s) ((s) && *(s))

static const char *const _noPermission =
    "You do not have permission to access the requested resource.";

/* ----------------------------------------------------------------- Private */

/* Every database failure of the realm's pool becomes an SQLException for its caller */
static void _abortHandler(const char *error) {
    THROW(SQLException, "%s", error);
}

static void _freeDatabase(Realm_T R) {
    if (R->database) {
        URL_T url = ConnectionPool_getURL(R->database);
        ConnectionPool_free(&R->database);
        URL_free(&url);
    }
}

/* Reads name and its roles from the database; null when the user does not exist or
 * cannot be loaded */
static Principal_T _load(Realm_T R, const char *name) {
    if (!R->database) {
        Error_debug("Cannot load Principal - no Realm database defined\n");
        return nullptr;
    }
    Connection_T c = ConnectionPool_getConnection(R->database);
    if (!c) {
        Error_error("Realm: Cannot load Principal (%s) -- Realm Connection not available\n",
                    name);
        return nullptr;
    }
    Principal_T P = nullptr;
    TRY
        UserStore_User user;
        if (UserStore_find(c, name, &user)) {
            P = Principal_new(name, user.password ? user.password->c_str() : nullptr);
            for (const std::string &role : UserStore_roles(c, user.id))
                Principal_addRole(P, role.c_str());
        }
    ELSE
        Error_error("Realm: Cannot load Principal, %s -- %s\n", Exception_frame.exception->name,
                    Exception_frame.message);
        if (P) Principal_free(&P);
    FINALLY
        Connection_close(c);
    END_TRY;
    return P;
}

/* Makes room for one more principal: past the bound, the least recently used principal
 * that nobody holds is freed. When every principal is held the cache grows */
static void _evict(Realm_T R) {
    if (LRU_length(R->cache) < REALM_CACHE_SIZE) return;
    LRU_rewind(R->cache);
    for (Principal_T P; (P = (Principal_T)LRU_next(R->cache));) {
        if (Principal_refcount(P) == 0 && !Principal_isPurged(P)) {
            const char *name = Principal_getName(P);
            LRU_remove(R->cache, name);
            if (Principal_freeIfUnused(P)) return;
            LRU_put(R->cache, Principal_getName(P), P); // taken meanwhile: keep it
        }
    }
}

/* The principal of name from the cache or the database, with a reference taken for the
 * caller; null when it cannot be had */
static Principal_T _lookup(Realm_T R, const char *name) {
    Principal_T P = nullptr;
    LOCK(_mutex)
        P = (Principal_T)LRU_get(R->cache, name);
        if (!P) {
            P = _load(R, name);
            if (P) {
                _evict(R);
                LRU_put(R->cache, Principal_getName(P), P);
            }
        }
        if (P) Principal_increment(P);
    END_LOCK;
    return P;
}

/* True when a constraint of the list passes check: the permission checks ask each
 * constraint that covers the request the same way */
template <class Check> static bool _anyConstraint(List_T constraints, Check check) {
    for (List_Iterator_T it = List_iterator(constraints); List_hasNext(it);)
        if (check((SecurityConstraint_T)List_next(&it))) return true;
    return false;
}

/* ------------------------------------------------------------------ Public */

Realm_T Realm_getInstance(void) {
    Realm_T R = nullptr;
    LOCK(_mutex)
        if (!_realm) {
            Realm_T r = new Realm_S;
            r->cache = LRU_new(REALM_CACHE_SIZE);
            r->guard = LoginGuard_new(nullptr);
            char secret[CRYPTO_ID_SIZE];
            if (!Crypto_random(secret) || !Crypto_shaPassword(secret, r->dummy))
                r->dummy[0] = 0;
            _realm = r;
        }
        R = _realm;
    END_LOCK;
    return R;
}

void Realm_free(void) {
    LOCK(_mutex)
        if (_realm) {
            _freeDatabase(_realm);
            // Principals still held stay valid for their holders
            for (Principal_T P; (P = (Principal_T)LRU_removeEldest(_realm->cache));)
                Principal_release(P);
            LRU_free(&_realm->cache);
            LoginGuard_free(&_realm->guard);
            delete _realm;
            _realm = nullptr;
        }
    END_LOCK;
}

void Realm_setDatabase(Realm_T R, ConnectionPool_T database) {
    ASSERT(R);
    ASSERT(database);
    LOCK(_mutex)
        if (R->database != database) _freeDatabase(R);
        if (Container_Debug) ConnectionPool_Debug = 1;
        R->database = database;
        ConnectionPool_setAbortHandler(database, _abortHandler);
    END_LOCK;
    ConnectionPool_start(database);
}

ConnectionPool_T Realm_getDatabase(Realm_T R) {
    ASSERT(R);
    return R->database;
}

Principal_T Realm_getPrincipal(Realm_T R, const char *name) {
    ASSERT(R);
    if (!name) return nullptr;
    return _lookup(R, name);
}

Principal_T Realm_authenticate(Realm_T R, const char *name, const char *password) {
    ASSERT(R);
    if (!STR_DEF(name) || !STR_DEF(password)) return nullptr;
    // The reference taken by the look-up keeps the principal alive while the password is
    // verified outside the lock; a refused caller gives it back
    Principal_T P = _lookup(R, name);
    if (!P) {
        if (R->dummy[0]) Crypto_shaAuth(password, R->dummy);
    } else if (!Principal_authenticate(P, password)) {
        Principal_decrement(P);
        P = nullptr;
    }
    return P;
}

Realm_Login Realm_login(Realm_T R, const char *name, const char *password, const char *address) {
    ASSERT(R);
    Realm_Login login;
    int64_t wait = LoginGuard_admit(R->guard, name, address);
    if (wait > 0) {
        login.retryAfter = (int)((wait + 999) / 1000);
        return login;
    }
    // A locked name pays the same check as any other, and is refused whatever it gave
    bool locked = LoginGuard_isLocked(R->guard, name);
    login.principal = Realm_authenticate(R, name, password);
    if (login.principal && locked) {
        Principal_decrement(login.principal);
        login.principal = nullptr;
    }
    if (login.principal)
        LoginGuard_succeeded(R->guard, name);
    else
        login.report = LoginGuard_failed(R->guard, name, address);
    return login;
}

void Realm_setLockOut(Realm_T R, const LoginGuard_Settings *settings) {
    ASSERT(R);
    ASSERT(settings);
    LoginGuard_setSettings(R->guard, settings);
}

LoginGuard_Settings Realm_getLockOut(Realm_T R) {
    ASSERT(R);
    return LoginGuard_getSettings(R->guard);
}

void Realm_invalidate(Realm_T R, const char *name) {
    ASSERT(R);
    if (!name) return;
    LOCK(_mutex)
        Principal_T P = (Principal_T)LRU_remove(R->cache, name);
        if (P) Principal_release(P);
    END_LOCK;
}

Principal_T Realm_authenticateX509(Realm_T R, const void *certificate) {
    ASSERT(R);
    (void)certificate;
    return nullptr;
}

int Realm_size(Realm_T R) {
    ASSERT(R);
    int n = 0;
    LOCK(_mutex)
        n = LRU_length(R->cache);
    END_LOCK;
    return n;
}

bool Realm_hasIpAddressPermission(Realm_T R, const Realm_Request *request,
                                  Realm_Response *response, List_T constraints) {
    ASSERT(R);
    ASSERT(request);
    ASSERT(response);
    ASSERT(constraints);
    if (_anyConstraint(constraints, [request](SecurityConstraint_T c) {
            return SecurityConstraint_findIpAddress(c, request->remoteAddress);
        }))
        return true;
    response->status = 403;
    response->message = _noPermission;
    return false;
}

bool Realm_hasResourcePermission(Realm_T R, const Realm_Request *request,
                                 Realm_Response *response, List_T constraints) {
    ASSERT(R);
    ASSERT(request);
    ASSERT(response);
    ASSERT(constraints);
    if (request->principal && _anyConstraint(constraints, [request](SecurityConstraint_T c) {
            return SecurityConstraint_findAuthRoles(c, request->principal);
        }))
        return true;
    response->status = 403;
    response->message = _noPermission;
    return false;
}

bool Realm_hasUserDataPermission(Realm_T R, const Realm_Request *request,
                                 Realm_Response *response, List_T constraints) {
    ASSERT(R);
    ASSERT(request);
    ASSERT(response);
    ASSERT(constraints);
    if (_anyConstraint(constraints, [](SecurityConstraint_T c) {
            const char *guarantee = SecurityConstraint_getUserConstraint(c);
            return !guarantee || Str_isEqual(guarantee, "NONE");
        }))
        return true;
    if (request->secure) return true;
    const char *uri = request->requestURI ? request->requestURI : "";
    // Without a server name there is no https URL to send the client to
    if (request->redirectPort <= 0 || !STR_DEF(request->serverName)) {
        response->status = 403;
        response->message = uri;
        return false;
    }
    char session[256] = "";
    if (request->sessionIdFromURL && request->sessionId)
        snprintf(session, sizeof session, ";xsessionid=%s", request->sessionId);
    bool query = STR_DEF(request->queryString);
    response->status = 302;
    response->location = std::string("https://") + request->serverName + ":" +
                         std::to_string(request->redirectPort) + uri + session +
                         (query ? "?" : "") + (query ? request->queryString : "");
    return false;
}
