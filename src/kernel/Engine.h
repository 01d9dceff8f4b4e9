#ifndef ENGINE_INCLUDED
#define ENGINE_INCLUDED

/*
 * The engine: every virtual host of the server by name, alias and address, the default
 * host, and the service. It selects the host and context of a request. The engine owns
 * its hosts and the service. The tree is built before any connector starts and only read
 * afterwards, so lookups take no lock. A null engine is the assertion "E" ("E && *E" for
 * the free).
 */

typedef struct Engine_S *Engine_T;
typedef struct Service_S *Service_T;
typedef struct Host_S *Host_T;
typedef struct Context_S *Context_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct Table_S *Table_T;

/* An engine without hosts, default host or service */
Engine_T Engine_new(void);
/* Frees every host, the engine's tables, then the service; clears *E */
void Engine_free(Engine_T *E);

/* service non-null ("service"); the engine owns it from now on */
void Engine_setService(Engine_T E, Service_T service);
Service_T Engine_getService(Engine_T E);

/* host non-null ("host"), taking ownership. Registers the host under its name, its
 * address when it has one and each of its aliases. A name, address or alias another host
 * registered already is an AssertException ("A host with the name '%s' has already been
 * added", "... the address ...", "... the alias ..."), and then nothing of the host is
 * registered and the caller keeps it. */
void Engine_addHost(Engine_T E, Host_T host);
/* host non-null ("host"): the host for requests that name no known host */
void Engine_setDefaultHost(Engine_T E, Host_T host);
Host_T Engine_getDefaultHost(Engine_T E);
/* The hosts by name; the engine owns them */
Table_T Engine_getHosts(Engine_T E);

/* The host registered under name, else under the alias name, else null. Names are
 * compared exactly: callers pass lower-case names */
Host_T Engine_findHost(Engine_T E, const char *name);
/* The host registered under address, or null */
Host_T Engine_findHostWithAddress(Engine_T E, const char *address);
/* The context for a request (non-null, "request"): the host named by the request's
 * server name or an alias of it, else the default host; a request without a server name
 * gets the default host's name. Then Host_map with the request path. Null when there is
 * no such host or it has no context for the path */
Context_T Engine_map(Engine_T E, HttpRequest_T request);

/* Requires a default host ("Default host not defined"); debug line "Engine started\n",
 * starts every host, then the service */
void Engine_start(Engine_T E);
/* Lets the service finish its requests in progress (Service_drain), stops every host
 * (saving sessions), then the service; debug line "Engine stopped\n" */
void Engine_stop(Engine_T E);

#endif
