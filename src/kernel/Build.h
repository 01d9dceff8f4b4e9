#ifndef BUILD_INCLUDED
#define BUILD_INCLUDED

#include "Container.h"

/*
 * The bootstrapped server tree read from conf/server.xml: one service with its HTTP
 * connectors and one engine with the error log, the realm's database and the virtual
 * hosts with their contexts, logs and outbound TLS settings. The realm and the file
 * cache are process singletons created with the tree and freed with it.
 *
 * Every fault in the file is an AssertException "%s -- in '%s' near line %d" (the
 * fault, the file, the reader's line); warnings are printed and reading goes on.
 */

typedef struct Host_S *Host_T;
typedef struct List_S *List_T;
typedef struct Table_S *Table_T;

/* One-time runtime initialisation of the process */
void Build_init(void);
/* Reads serverXml with home as the base of relative paths, sets the default host and
 * reads <home>/conf/web.xml when it exists. Null arguments are the assertions
 * "containerHome" and "server_xml" */
Build_T Build_parse(const char *containerHome, const char *server_xml);
/* An empty tree: the default deployment descriptor store, the engine and its service,
 * the realm and the file cache */
Build_T Build_new(void);
/* Frees the default deployment descriptor store, the engine, the file cache, the realm,
 * the error log and the reactor; prints "%s %s stopped\n"; clears *B */
void Build_free(Build_T *B);
/* Checks the defaults (a default host, which gets its appBase's ROOT directory as the
 * default context when it has none), starts the engine and runs the reactor until
 * Build_stop */
void Build_start(Build_T B);
void Build_stop(Build_T B);
/* The realm singleton */
Realm_T Build_realm(Build_T B);
/* The service's connectors, the one added last first */
List_T Build_connectors(Build_T B);
/* Every virtual host by name (fixed once started: read without a lock) */
Table_T Build_hosts(Build_T B);
/* The engine's default host; AssertException "The Default Host is not defined" */
Host_T Build_defaultHost(Build_T B);
/* The host named name (case ignored), or null */
Host_T Build_findHost(Build_T B, const char *name);

#endif
