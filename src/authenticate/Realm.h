#ifndef REALM_INCLUDED
#define REALM_INCLUDED

#include "Container.h"

/* The user realm: principals and their roles, backed by the user database. One realm
 * per process. */

/* The realm, created on first call without a database */
Realm_T Realm_getInstance(void);
/* Frees the database pool (and its URL) and the realm; nothing when there is no realm */
void Realm_free(void);
/* database non-null ("database"): replaces and frees a previous pool, routes the pool's
 * failures to SQLException and starts the pool */
void Realm_setDatabase(Realm_T R, ConnectionPool_T database);
/* The realm's database pool, or null when no database is configured */
ConnectionPool_T Realm_getDatabase(Realm_T R);

#endif
