#ifndef REALM_INCLUDED
#define REALM_INCLUDED

#include <string>

#include "Container.h"
#include "authenticate/LoginGuard.h"
#include "authenticate/Principal.h"
#include "db/ConnectionPool.h"
#include "util/List.h"

/*
 * The realm: the process-wide source of users. It owns the user database's pool, loads a
 * principal from the tables users, roles and userroles (through UserStore) on its first
 * use, keeps up to 1000 principals in a cache, authenticates a name and password against
 * the stored password, and answers the permission questions of the authentication filter.
 * Logins go through its LoginGuard, which locks a name after repeated failures and holds
 * off an address that fails too often.
 *
 * A principal handed out (Realm_getPrincipal, Realm_authenticate) carries one reference
 * for its holder, who gives it back with Principal_decrement; it stays valid until then,
 * also when the realm invalidates it meanwhile. Every operation may run on any thread.
 */

/* Cache bound: past it, a load evicts the least recently used principal nobody holds */
#define REALM_CACHE_SIZE 1000

/* The realm, created on first call with an empty cache and no database */
Realm_T Realm_getInstance(void);
/* Frees the database pool (and its URL), the cached principals and the realm. A
 * principal still held is left to its holders, who free it with their last
 * Principal_decrement. Nothing happens when no realm exists */
void Realm_free(void);

/* Takes the pool (non-null) and its URL, freeing a previous pool; sets the pool's debug
 * switch when Container_Debug is on, installs a handler that throws every database
 * failure as SQLException and starts the pool */
void Realm_setDatabase(Realm_T R, ConnectionPool_T database);
/* The realm's database pool, or null when no database is configured */
ConnectionPool_T Realm_getDatabase(Realm_T R);

/* The principal of name, loaded on a miss, with a reference taken for the caller; null
 * when the user does not exist or cannot be loaded */
Principal_T Realm_getPrincipal(Realm_T R, const char *name);
/* The principal of name when password matches its stored password, with a reference
 * taken for the caller; null otherwise, and for a null or empty name or password. A name
 * nobody has costs a password check against a made-up salted SHA-256 form, so the time
 * taken does not tell whether the user exists (an Argon2id form costs more than either) */
Principal_T Realm_authenticate(Realm_T R, const char *name, const char *password);

/* What a login attempt gave */
struct Realm_Login {
    Principal_T principal = nullptr; // the user, with a reference for the caller; null when refused
    int retryAfter = 0;  // seconds the client address must wait: its attempt was not looked at
    bool report = false; // a refusal the caller writes to the log; false when summed up
};
/* Authenticates name and password from the client address (null as "") under the
 * realm's LoginGuard: a held-off address gets retryAfter and no check; a locked name is
 * refused as a wrong password is, whatever the password; a failure is counted */
Realm_Login Realm_login(Realm_T R, const char *name, const char *password, const char *address);
/* Replaces the lock-out settings (non-null), keeping the failures counted so far */
void Realm_setLockOut(Realm_T R, const LoginGuard_Settings *settings);
/* The lock-out settings in force */
LoginGuard_Settings Realm_getLockOut(Realm_T R);
/* Drops name from the cache so the next look-up reads the database again */
void Realm_invalidate(Realm_T R, const char *name);
/* Users by client certificate are not supported: always null */
Principal_T Realm_authenticateX509(Realm_T R, const void *certificate);
/* Number of cached principals */
int Realm_size(Realm_T R);

/*
 * The permission checks of the authentication filter. They read what they need of the
 * request from a Realm_Request, ask each constraint of a list of the SecurityConstraint_T
 * that cover the request, and a refusing check leaves its answer in a Realm_Response:
 * status 403 with a message, or status 302 with the location of a redirect.
 */

/* What the checks read of a request */
struct Realm_Request {
    const char *remoteAddress = nullptr;
    Principal_T principal = nullptr; // the authenticated user, or null
    bool secure = false;             // came over TLS
    int redirectPort = 0;            // the connector's port for requests needing TLS
    const char *serverName = nullptr;
    const char *requestURI = nullptr;
    const char *queryString = nullptr;
    const char *sessionId = nullptr; // the requested session id
    bool sessionIdFromURL = false;   // it came as the path parameter ";xsessionid="
};

/* The answer of a refusing check */
struct Realm_Response {
    int status = 0; // 0 while nothing was answered
    std::string message;
    std::string location;
};

/* True when a constraint of the list admits the client address
 * (SecurityConstraint_findIpAddress); otherwise 403 "You do not have permission to
 * access the requested resource." */
bool Realm_hasIpAddressPermission(Realm_T R, const Realm_Request *request,
                                  Realm_Response *response, List_T constraints);
/* True when the request has a user and a constraint admits the user's roles
 * (SecurityConstraint_findAuthRoles); otherwise 403 as above */
bool Realm_hasResourcePermission(Realm_T R, const Realm_Request *request,
                                 Realm_Response *response, List_T constraints);
/* True when some constraint asks no transport guarantee (its user constraint is null or
 * "NONE") or the request came over TLS. Otherwise a redirect to the same resource over
 * https on the redirect port, or, when the connector has none (or the request named no
 * server), 403 with the request URI */
bool Realm_hasUserDataPermission(Realm_T R, const Realm_Request *request,
                                 Realm_Response *response, List_T constraints);

#endif
