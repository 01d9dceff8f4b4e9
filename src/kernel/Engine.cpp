/*
 * Keeps the server's virtual hosts in three arena tables, by name, by lower-case alias and by
 * address, all pointing at the same host objects, and uses them to pick the host and then the
 * context of each request. Engine_addHost checks every key before it writes any. Engine_map falls
 * back to the default host when the request's name is unknown. Start and stop walk the hosts
 * before the service, and the hosts must start before the secure-connector check, since a host
 * gets its SSL object only in Host_start.
 */
#include "kernel/Engine.h"

#include <cctype>
#include <set>
#include <string>

#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Service.h"
#include "system/Arena.h"
#include "util/List.h"
#include "util/Str.h"
#include "util/Table.h"

struct Engine_S {
    Arena_T arena = nullptr;
    Table_T hosts = nullptr;     // name -> host, owns the hosts
    Table_T aliases = nullptr;   // lower-case alias (an arena copy) -> host
    Table_T addresses = nullptr; // address -> host
    Service_T service = nullptr;
    Host_T defaultHost = nullptr;
    // Kept next to defaultHost so that Engine_map can give a request without a server name the
    // default host's name.
    const char *defaultHostName = nullptr;
};

/* ------------------------------------------------------------------ Private */

static void _startHost(const void *, void **host, void *) {
    Host_start((Host_T)*host);
}

// Table_map callback: sets the flag through found when a host has built an SSL object; it never
// clears the flag.
static void _hasCertificate(const void *, void **host, void *found) {
    if (Host_getSSL((Host_T)*host)) *(bool *)found = true;
}

/* A secure connector needs a host with a certificate, else every handshake would fail:
 * the engine refuses to start instead */
static void _checkSecureConnectors(Engine_T E) {
    bool certified = false;
    Table_map(E->hosts, _hasCertificate, &certified);
    if (certified) return;
    // Reached only when no host is certified: any secure connector then stops the start with the
    // exception below.
    for (List_Iterator_T it = List_iterator(Service_getConnectors(E->service)); List_hasNext(it);) {
        HttpConnector_T connector = (HttpConnector_T)List_next(&it);
        if (HttpConnector_getSecure(connector))
            THROW(AssertException,
                  "The connector on port %d is secure, but no host has a certificate: set the "
                  "certificate of a Host in server.xml, or make the connector not secure",
                  HttpConnector_getPort(connector));
    }
}

static void _stopHost(const void *, void **host, void *) {
    Host_stop((Host_T)*host);
}

static void _freeHost(const void *, void **host, void *) {
    Host_T H = (Host_T)*host;
    Host_free(&H);
}

/* ------------------------------------------------------------------- Public */

Engine_T Engine_new(void) {
    // The tables live in the engine's arena, so disposing the arena frees them and the alias keys,
    // but not the hosts they point to.
    Engine_T E = new Engine_S;
    E->arena = Arena_new();
    E->hosts = Table_alloc(E->arena, 10, Str_cmp, Str_hash);
    E->aliases = Table_alloc(E->arena, 20, Str_cmp, Str_hash);
    E->addresses = Table_alloc(E->arena, 20, Str_cmp, Str_hash);
    return E;
}

void Engine_free(Engine_T *E) {
    ASSERT(E && *E);
    Engine_T engine = *E;
    // Hosts first: their loggers cancel reactor timers, so they go before the reactor
    Table_map(engine->hosts, _freeHost, nullptr);
    // Only after the hosts are freed, because the arena holds the table being walked above.
    Arena_dispose(&engine->arena);
    if (engine->service) Service_free(&engine->service);
    delete engine;
    *E = nullptr;
}

void Engine_setService(Engine_T E, Service_T service) {
    ASSERT(E);
    ASSERT(service);
    E->service = service;
}

Service_T Engine_getService(Engine_T E) {
    ASSERT(E);
    return E->service;
}

void Engine_addHost(Engine_T E, Host_T host) {
    ASSERT(E);
    ASSERT(host);
    const char *name = Host_getName(host);
    const char *address = Host_getAddress(host);
    List_T aliases = Host_getAliases(host);
    // Every check before any registration, so that a refused host is not half registered
    if (Table_has(E->hosts, name))
        THROW(AssertException, "A host with the name '%s' has already been added", name);
    if (address && Table_has(E->addresses, address))
        THROW(AssertException, "A host with the address '%s' has already been added", address);
    std::set<std::string> keys;
    for (List_Iterator_T it = List_iterator(aliases); List_hasNext(it);) {
        const char *alias = (const char *)List_next(&it);
        std::string key(alias);
        for (char &c : key) c = (char)tolower((unsigned char)c);
        if (Table_has(E->aliases, key.c_str()) || !keys.insert(key).second)
            THROW(AssertException, "A host with the alias '%s' has already been added", alias);
    }
    Table_put(E->hosts, name, host);
    if (address) Table_put(E->addresses, address, host);
    for (List_Iterator_T it = List_iterator(aliases); List_hasNext(it);)
        Table_put(E->aliases, Str_toLower(Str_dup_arena(E->arena, (const char *)List_next(&it))),
                  host);
}

void Engine_setDefaultHost(Engine_T E, Host_T host) {
    ASSERT(E);
    ASSERT(host);
    E->defaultHost = host;
    // The host's own pointer, lower-cased by Host_setName; it stays valid as long as the host
    // does.
    E->defaultHostName = Host_getName(host);
}

Host_T Engine_getDefaultHost(Engine_T E) {
    ASSERT(E);
    return E->defaultHost;
}

Host_T Engine_findHost(Engine_T E, const char *name) {
    ASSERT(E);
    Host_T host = (Host_T)Table_get(E->hosts, name);
    // A name wins over an alias: when the name lookup hits, the alias table is never consulted.
    return host ? host : (Host_T)Table_get(E->aliases, name);
}

Host_T Engine_findHostWithAddress(Engine_T E, const char *address) {
    ASSERT(E);
    return (Host_T)Table_get(E->addresses, address);
}

Context_T Engine_map(Engine_T E, HttpRequest_T request) {
    ASSERT(E);
    ASSERT(request);
    const char *name = HttpRequest_getServerName(request);
    // Only with a default host: the request gets that host's name, so later code sees a name, and
    // the lookup below finds the default host by it.
    if (!name && E->defaultHostName) {
        HttpRequest_setServerName(request, E->defaultHostName);
        name = HttpRequest_getServerName(request);
    }
    Host_T host = Engine_findHost(E, name);
    // An unknown name falls back to the default host; the result is null only when there is no
    // default host.
    if (!host) host = E->defaultHost;
    return host ? Host_map(host, HttpRequest_getRequestURI(request)) : nullptr;
}

void Engine_start(Engine_T E) {
    ASSERT(E);
    // Checked before anything starts, so a refused start leaves every host stopped.
    if (!E->defaultHost) THROW(AssertException, "Default host not defined");
    Error_debug("Engine started\n");
    Table_map(E->hosts, _startHost, nullptr);
    if (E->service) {
        // After the hosts: Host_start builds each host's SSL object from its certificate, and the
        // check looks for those objects.
        _checkSecureConnectors(E);
        Service_start(E->service);
    }
}

void Engine_stop(Engine_T E) {
    ASSERT(E);
    // Hosts stop first, stopping their contexts and freeing their SSL objects, then the service.
    Table_map(E->hosts, _stopHost, nullptr);
    if (E->service) Service_stop(E->service);
    Error_debug("Engine stopped\n");
}
