#ifndef PRINCIPAL_INCLUDED
#define PRINCIPAL_INCLUDED

#include <cstdint>

/*
 * A user of the realm: name, roles and the stored password exactly as read from the user
 * database. The realm's cache owns a principal; holders outside the cache count
 * themselves with Principal_increment and Principal_decrement. A principal removed from
 * the cache while still held is marked purged and freed by its last Principal_decrement.
 *
 * Stored password forms, by their first character:
 *   '#'  the salted SHA-256 form (Crypto_shaAuth)
 *   '$'  the Argon2id form (Crypto_sodiumAuth)
 *   else the MD5 of the password as hexadecimal text, in either case
 *
 * The count and the purged mark change atomically; the stored password has its own lock,
 * so any thread may authenticate against a shared principal.
 */

typedef struct Principal_S *Principal_T;

/* Copies name and credentials (both non-null); no roles, count 0 */
Principal_T Principal_new(const char *name, const char *credentials);
/* Frees the principal whatever its count and clears *P */
void Principal_free(Principal_T *P);
const char *Principal_getName(Principal_T P);
/* Adds a copy of role (non-null) unless it is present */
void Principal_addRole(Principal_T P, const char *role);
/* Whether the principal has role (exact text); false for null */
bool Principal_hasRole(Principal_T P, const char *role);
/* True when credentials (the given password) match the stored form; false for a null
 * or empty password */
bool Principal_authenticate(Principal_T P, const char *credentials);
/* Replaces the stored password form by a copy of password (non-null) */
void Principal_setPassword(Principal_T P, const char *password);
void Principal_increment(Principal_T P);
/* Subtracts 1; frees a purged principal when the count was 1 or less before. The handle
 * must not be used afterwards by this holder */
void Principal_decrement(Principal_T P);
int64_t Principal_refcount(Principal_T P);
void Principal_purge(Principal_T P);
bool Principal_isPurged(Principal_T P);

/* -- Used by the realm */

/* Marks P purged and frees it when no holder is left (count below 1), in one atomic
 * step against Principal_decrement; true when it was freed */
bool Principal_release(Principal_T P);
/* Frees P when its count is 0 and it is not purged, atomically against
 * Principal_increment; true when it was freed */
bool Principal_freeIfUnused(Principal_T P);

#endif
