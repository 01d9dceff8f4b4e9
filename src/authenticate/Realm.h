#ifndef REALM_INCLUDED
#define REALM_INCLUDED

#include "Container.h"

/* The user realm: principals and their roles, backed by the user database. */

/* The realm's database pool, or null when no database is configured */
ConnectionPool_T Realm_getDatabase(Realm_T R);

#endif
