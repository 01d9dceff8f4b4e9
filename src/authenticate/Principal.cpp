/*
 * A realm user: a name fixed at construction, a set of roles, and credentials checked by their
 * first character ('#' SHA, '$' sodium, anything else MD5 hex). Its lifetime is shared between
 * holders, counted by increment and decrement, and the realm, which marks it purged; whichever
 * drops the last claim deletes it. Only the credentials take a lock, since setPassword may run
 * while authenticate reads them; roles take none.
 */
#include "authenticate/Principal.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "exceptions/Exception.h"
#include "ssl/Crypto.h"
#include "util/Str.h"

/*
 * The count and the purged mark share one atomic word, count * 2 + purged, so that the
 * realm's purge and a holder's last decrement agree on who frees the principal.
 */
struct Principal_S {
    const std::string name;
    std::set<std::string> roles;
    std::atomic<int64_t> state{0};
    std::mutex lock; // guards credentials
    std::string credentials;

    Principal_S(const char *n, const char *c) : name(n), credentials(c) {}
};

static const int64_t Purged = 1;

Principal_T Principal_new(const char *name, const char *credentials) {
    ASSERT(name);
    ASSERT(credentials);
    return new Principal_S(name, credentials);
}

void Principal_free(Principal_T *P) {
    ASSERT(P && *P);
    delete *P;
    *P = nullptr;
}

const char *Principal_getName(Principal_T P) {
    ASSERT(P);
    return P->name.c_str();
}

void Principal_addRole(Principal_T P, const char *role) {
    ASSERT(P);
    ASSERT(role);
    P->roles.insert(role);
}

bool Principal_hasRole(Principal_T P, const char *role) {
    ASSERT(P);
    return role && P->roles.count(role) > 0;
}

bool Principal_authenticate(Principal_T P, const char *credentials) {
    ASSERT(P);
    if (!credentials || !*credentials) return false;
    std::string stored;
    {
        std::lock_guard<std::mutex> guard(P->lock);
        // Lowering in place under the lock changes the stored form once; later calls copy the
        // already lowered text.
        if (P->credentials[0] != '#' && P->credentials[0] != '$')
            // The MD5 form may have been stored in upper case
            Str_toLower(P->credentials.data());
        stored = P->credentials;
    }
    // The copy is checked outside the lock, so a slow hash comparison does not hold up
    // setPassword.
    switch (stored[0]) {
    // Empty credentials, as left by an empty password, never match.
    case '\0':
        return false;
    case '#':
        return Crypto_shaAuth(credentials, stored.c_str());
    case '$':
        return Crypto_sodiumAuth(credentials, stored.c_str());
    default: {
        char md5[CRYPTO_MD5_SIZE];
        return Crypto_md5(credentials, md5) && Str_authcompare(md5, stored.c_str()) == 0;
    }
    }
}

void Principal_setPassword(Principal_T P, const char *password) {
    ASSERT(P);
    ASSERT(password);
    std::lock_guard<std::mutex> guard(P->lock);
    P->credentials = password;
}

void Principal_increment(Principal_T P) {
    ASSERT(P);
    P->state.fetch_add(2);
}

void Principal_decrement(Principal_T P) {
    ASSERT(P);
    int64_t before = P->state.fetch_sub(2);
    // before is the state ahead of this decrement: a count of 1 with the purged bit (state 3)
    // means this was the last holder after the realm let go, so it deletes.
    if ((before >> 1) <= 1 && (before & Purged)) delete P;
}

int64_t Principal_refcount(Principal_T P) {
    ASSERT(P);
    return P->state.load() >> 1;
}

void Principal_purge(Principal_T P) {
    ASSERT(P);
    P->state.fetch_or(Purged);
}

bool Principal_isPurged(Principal_T P) {
    ASSERT(P);
    return P->state.load() & Purged;
}

bool Principal_release(Principal_T P) {
    ASSERT(P);
    // Setting the bit and reading the old state in one step means exactly one of release and a
    // racing last decrement sees both the purge and no holder left, and deletes.
    int64_t before = P->state.fetch_or(Purged);
    if (before & Purged) return false; // already left to its holders
    if ((before >> 1) < 1) {
        delete P;
        return true;
    }
    return false;
}

bool Principal_freeIfUnused(Principal_T P) {
    ASSERT(P);
    int64_t expected = 0;
    // Mark it purged first, so a racing increment cannot revive a freed principal
    if (!P->state.compare_exchange_strong(expected, Purged)) return false;
    delete P;
    return true;
}
