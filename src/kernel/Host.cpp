/*
 * Holds one virtual host: its name, address and aliases, all lower-cased into its arena, plus its
 * certificate paths, its loggers and its contexts keyed by context path. Host_map maps a request
 * URI to a context by dropping path segments until a key matches. Host_start builds the server SSL
 * object from the certificate and starts each context, and Host_stop stops the contexts and frees
 * the SSL object again. The client SSL configuration is the part worker threads touch; it sits
 * behind an atomic pointer plus a mutex. The host owns its contexts, loggers, SSL objects and
 * client configuration and frees them in Host_free.
 */
#include "kernel/Host.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Container.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/Logger.h"
#include "ssl/SSL.h"
#include "ssl/SSLClientConfig.h"
#include "system/Arena.h"
#include "util/List.h"
#include "util/Str.h"
#include "util/Table.h"

struct Host_S {
    Arena_T arena = nullptr;
    const char *name = nullptr;
    const char *address = nullptr;
    const char *appBase = nullptr;
    const char *certificate = nullptr;
    const char *certificateKey = nullptr;
    List_T aliases = nullptr;
    Table_T contexts = nullptr; // context path -> context, owns the contexts
    Context_T defaultContext = nullptr;
    // Owned by the host: replacing it frees the old one, and Host_free frees the current one.
    Logger_T logger = nullptr;
    Logger_T accessLogger = nullptr;
    SSL_T ssl = nullptr;
    // Made on first use by a worker thread when the configuration gave none
    std::atomic<SSLClientConfig_T> sslClientConfig{nullptr};
    // Serializes the creation and replacement of sslClientConfig; plain reads go through the
    // atomic without it.
    std::mutex mutex;
};

/* ------------------------------------------------------------------ Private */

static void _startContext(const void *, void **context, void *) {
    Context_start((Context_T)*context);
}

static void _stopContext(const void *, void **context, void *) {
    Context_stop((Context_T)*context);
}

static void _freeContext(const void *, void **context, void *) {
    Context_T C = (Context_T)*context;
    Context_free(&C);
}

/* A lower-case arena copy of s, or null */
static const char *_lower(Host_T H, const char *s) {
    // Lower-casing works on the arena copy, so the caller's string stays as it was.
    return Str_toLower(Str_dup_arena(H->arena, s));
}

/* ------------------------------------------------------------------- Public */

Host_T Host_new(void) {
    Host_T H = new Host_S;
    H->arena = Arena_new();
    H->aliases = List_alloc(H->arena);
    H->contexts = Table_alloc(H->arena, 5, Str_cmp, Str_hash);
    return H;
}

void Host_free(Host_T *H) {
    ASSERT(H && *H);
    Host_T host = *H;
    // Contexts go first, while the arena that holds their table is still alive.
    Table_map(host->contexts, _freeContext, nullptr);
    if (host->logger) Logger_free(&host->logger);
    if (host->accessLogger) Logger_free(&host->accessLogger);
    Arena_dispose(&host->arena);
    if (host->ssl) SSLFree(&host->ssl);
    SSLClientConfig_T config = host->sslClientConfig.load();
    if (config) SSLClientConfig_free(&config);
    delete host;
    *H = nullptr;
}

void Host_setName(Host_T H, const char *name) {
    ASSERT(H);
    H->name = _lower(H, name);
}

const char *Host_getName(Host_T H) {
    ASSERT(H);
    return H->name;
}

void Host_setAddress(Host_T H, const char *address) {
    ASSERT(H);
    H->address = _lower(H, address);
}

const char *Host_getAddress(Host_T H) {
    ASSERT(H);
    return H->address;
}

void Host_setAppBase(Host_T H, const char *appBase) {
    ASSERT(H);
    ASSERT(appBase);
    // Checked when it is set, so a bad appbase fails while the host is being configured.
    if (!File_isDirectory(appBase))
        THROW(AssertException, "Host appbase '%s' is not a directory", appBase);
    H->appBase = Str_dup_arena(H->arena, appBase);
}

const char *Host_getAppBase(Host_T H) {
    ASSERT(H);
    return H->appBase;
}

void Host_addAlias(Host_T H, const char *alias) {
    ASSERT(H);
    ASSERT(alias);
    List_append(H->aliases, (void *)_lower(H, alias));
}

List_T Host_getAliases(Host_T H) {
    ASSERT(H);
    return H->aliases;
}

void Host_setCertificate(Host_T H, const char *certificate) {
    ASSERT(H);
    ASSERT(certificate);
    H->certificate = Str_dup_arena(H->arena, certificate);
}

const char *Host_getCertificate(Host_T H) {
    ASSERT(H);
    return H->certificate;
}

void Host_setCertificateKey(Host_T H, const char *certificateKey) {
    ASSERT(H);
    ASSERT(certificateKey);
    H->certificateKey = Str_dup_arena(H->arena, certificateKey);
}

const char *Host_getCertificateKey(Host_T H) {
    ASSERT(H);
    return H->certificateKey;
}

SSL_T Host_getSSL(Host_T H) {
    ASSERT(H);
    return H->ssl;
}

void Host_setLogger(Host_T H, Logger_T logger) {
    ASSERT(H);
    // Setting the same logger again keeps it; a different logger frees the previous one.
    if (H->logger && H->logger != logger) Logger_free(&H->logger);
    H->logger = logger;
    if (logger) Logger_setUnbuffered(logger);
}

void Host_setAccessLogger(Host_T H, Logger_T logger) {
    ASSERT(H);
    if (H->accessLogger && H->accessLogger != logger) Logger_free(&H->accessLogger);
    H->accessLogger = logger;
    // Access log lines are written without the logger's timestamp.
    if (logger) Logger_setTimestamp(logger, false);
}

Logger_T Host_getLogger(Host_T H) {
    return H ? H->logger : nullptr;
}

Logger_T Host_getAccessLogger(Host_T H) {
    return H ? H->accessLogger : nullptr;
}

void Host_setSSLClientConfig(Host_T H, SSLClientConfig_T config) {
    ASSERT(H);
    std::lock_guard<std::mutex> lock(H->mutex);
    // exchange returns the previous configuration, which is freed unless it is the one being set
    // again.
    SSLClientConfig_T old = H->sslClientConfig.exchange(config);
    if (old && old != config) SSLClientConfig_free(&old);
}

SSLClientConfig_T Host_getSSLClientConfig(Host_T H) {
    ASSERT(H);
    // Fast path: an existing configuration is returned without taking the lock.
    SSLClientConfig_T config = H->sslClientConfig.load();
    if (config) return config;
    std::lock_guard<std::mutex> lock(H->mutex);
    // Loaded again under the lock: another thread may have created a configuration between the
    // first load and the lock, and making a second one would leak the first.
    config = H->sslClientConfig.load();
    if (!config) {
        config = SSLClientConfig_new();
        H->sslClientConfig.store(config);
    }
    return config;
}

void Host_addContext(Host_T H, Context_T context) {
    ASSERT(H);
    ASSERT(context);
    const char *path = Context_getContextPath(context);
    ASSERT(path);
    // The table keeps the key of a binding it replaces, and that key is the old context's
    // path: the old binding goes, so that the new context's path becomes the key
    Context_T old = (Context_T)Table_remove(H->contexts, path);
    Table_put(H->contexts, path, context);
    Context_setHost(context, H);
    if (old && old != context) {
        // The table held the only reference: the replaced context goes now, and the new
        // one takes its place as default
        if (H->defaultContext == old) H->defaultContext = context;
        Context_free(&old);
    }
}

void Host_setDefaultContext(Host_T H, Context_T context) {
    ASSERT(H);
    ASSERT(context);
    H->defaultContext = context;
    // The default is set before adding. If the path replaces a context, the new context is
    // therefore already the default when the old one is freed.
    Host_addContext(H, context);
}

Context_T Host_getContext(Host_T H, const char *path) {
    ASSERT(H);
    ASSERT(path);
    return (Context_T)Table_get(H->contexts, path);
}

Context_T Host_getDefaultContext(Host_T H) {
    ASSERT(H);
    return H->defaultContext;
}

Context_T Host_map(Host_T H, const char *uri) {
    ASSERT(H);
    // A missing or empty URI maps to the default context.
    if (!uri || !*uri) return H->defaultContext;
    char path[PATH_SIZE];
    // The local copy is cut to at most PATH_SIZE - 1 bytes and then shortened in place.
    Str_copy(path, uri, PATH_SIZE - 1);
    // Tries the whole path, then drops its last segment each round: "/shop/cart/item" tries
    // "/shop/cart/item", then "/shop/cart", then "/shop"; after that the remainder is empty and
    // the default context is returned.
    for (;;) {
        Context_T context = (Context_T)Table_get(H->contexts, path);
        if (context) return context;
        char *slash = strrchr(path, '/');
        // A URI without any '/' matches only when it is itself a key.
        if (!slash) return H->defaultContext;
        *slash = 0;
        if (!*path) return H->defaultContext;
    }
}

void Host_start(Host_T H) {
    ASSERT(H);
    // Built only when there is a certificate and no SSL object yet, so an SSL object that already
    // exists is kept.
    if (H->certificate && !H->ssl) H->ssl = SSLNew(H->certificate, H->certificateKey);
    Error_debug("Host '%s' started\n", H->name ? H->name : "");
    Table_map(H->contexts, _startContext, nullptr);
}

Table_T Host_getContexts(Host_T H) {
    ASSERT(H);
    return H->contexts;
}

void Host_stop(Host_T H) {
    ASSERT(H);
    Table_map(H->contexts, _stopContext, nullptr);
    // Freed on each stop, so the next Host_start builds a new one.
    if (H->ssl) SSLFree(&H->ssl);
    Error_debug("Host '%s' stopped\n", H->name ? H->name : "");
}
