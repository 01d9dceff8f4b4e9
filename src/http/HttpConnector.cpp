#include "http/HttpConnector.h"

#include <climits>
#include <cstdint>
#include <unistd.h>

#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "net/ServerSocket.h"
#include "ssl/SSLClientConfig.h"
#include "ssl/TLSVersion.h"
#include "system/Mem.h"
#include "thread/Dispatcher.h"
#include "util/Str.h"

struct HttpConnector_S {
    int port;
    bool secure;
    int ipVersion;
    char *bindAddress; // null for all addresses
    int proxyPort;
    char *proxyName;
    char *proxyScheme;
    int redirectPort;
    bool enableLookups;
    const char *scheme;
    int processorThreads;
    int processorTimeout;  // seconds
    int connectionTimeout; // milliseconds
    int contentLengthLimit;
    int contentLengthBufferLimit;
    char *ciphers;
    int minTLSVersion;
    int maxTLSVersion;
    Engine_T engine;
    Reactor_T reactor;
    // Run-time parts, made by start and released by stop
    Dispatcher_T dispatcher;
    ServerSocket_T serverSocket;
    EventHandler_T acceptHandler;
    EventHandler_T responseHandler;
    int responsePipe[2]; // read end, write end; -1 when closed
};

/* ------------------------------------------------------------------ Public */

HttpConnector_T HttpConnector_new(void) {
    HttpConnector_T H;
    NEW(H);
    H->port = 8080;
    H->secure = false;
    H->ipVersion = 4;
    H->scheme = "http";
    H->processorThreads = 128;
    H->processorTimeout = 30;
    H->connectionTimeout = 30000;
    H->contentLengthLimit = 51200000;
    H->contentLengthBufferLimit = 32768;
    H->ciphers = Str_dup(SSL_DefaultCiphers);
    H->minTLSVersion = TLSVERSION_1_2;
    H->maxTLSVersion = 0;
    H->reactor = Reactor_getInstance();
    H->responsePipe[0] = H->responsePipe[1] = -1;
    return H;
}

void HttpConnector_free(HttpConnector_T *H) {
    ASSERT(H && *H);
    HttpConnector_T C = *H;
    if (C->serverSocket) ServerSocket_free(&C->serverSocket);
    if (C->dispatcher) Dispatcher_free(&C->dispatcher);
    for (int &fd : C->responsePipe)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    FREE(C->bindAddress);
    FREE(C->proxyName);
    FREE(C->proxyScheme);
    FREE(C->ciphers);
    FREE(*H);
}

void HttpConnector_setEngine(HttpConnector_T H, Engine_T engine) {
    ASSERT(H);
    H->engine = engine;
}

Engine_T HttpConnector_getEngine(HttpConnector_T H) {
    ASSERT(H);
    return H->engine;
}

void HttpConnector_setPort(HttpConnector_T H, int port) {
    ASSERT(H);
    ASSERT(port >= 0);
    ASSERT(port <= 65535);
    H->port = port;
}

int HttpConnector_getPort(HttpConnector_T H) {
    ASSERT(H);
    return H->port;
}

void HttpConnector_setSecure(HttpConnector_T H, bool secure) {
    ASSERT(H);
    H->secure = secure;
    H->scheme = secure ? "https" : "http";
}

bool HttpConnector_getSecure(HttpConnector_T H) {
    ASSERT(H);
    return H->secure;
}

const char *HttpConnector_getScheme(HttpConnector_T H) {
    ASSERT(H);
    return H->scheme;
}

void HttpConnector_setIPVersion(HttpConnector_T H, int ipVersion) {
    ASSERT(H);
    H->ipVersion = ipVersion;
}

int HttpConnector_getIPVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->ipVersion;
}

void HttpConnector_setBindAddress(HttpConnector_T H, const char *address) {
    ASSERT(H);
    FREE(H->bindAddress);
    if (address && !Str_isByteEqual(address, "*")) H->bindAddress = Str_dup(address);
}

const char *HttpConnector_getBindAddress(HttpConnector_T H) {
    ASSERT(H);
    return H->bindAddress;
}

void HttpConnector_setConnectionTimeout(HttpConnector_T H, int seconds) {
    ASSERT(H);
    // Kept in milliseconds; a count of seconds too large for that is held at the limit
    int64_t milliseconds = (int64_t)seconds * 1000;
    if (milliseconds > INT_MAX) milliseconds = INT_MAX / 1000 * 1000;
    if (milliseconds < INT_MIN) milliseconds = INT_MIN / 1000 * 1000;
    H->connectionTimeout = (int)milliseconds;
}

int HttpConnector_getConnectionTimeout(HttpConnector_T H) {
    ASSERT(H);
    return H->connectionTimeout / 1000;
}

void HttpConnector_setProcessorThreads(HttpConnector_T H, int processors) {
    ASSERT(H);
    ASSERT(processors > 0);
    H->processorThreads = processors;
}

int HttpConnector_getProcessorThreads(HttpConnector_T H) {
    ASSERT(H);
    return H->processorThreads;
}

void HttpConnector_setProcessorTimeout(HttpConnector_T H, int timeout) {
    ASSERT(H);
    ASSERT(timeout >= 0);
    H->processorTimeout = timeout;
}

int HttpConnector_getProcessorTimeout(HttpConnector_T H) {
    ASSERT(H);
    return H->processorTimeout;
}

void HttpConnector_setContentLengthLimit(HttpConnector_T H, int limit) {
    ASSERT(H);
    ASSERT(limit >= 0);
    H->contentLengthLimit = limit;
}

int HttpConnector_getContentLengthLimit(HttpConnector_T H) {
    ASSERT(H);
    return H->contentLengthLimit;
}

void HttpConnector_setContentLengthBufferLimit(HttpConnector_T H, int limit) {
    ASSERT(H);
    ASSERT(limit >= 0);
    H->contentLengthBufferLimit = limit;
}

int HttpConnector_getContentLengthBufferLimit(HttpConnector_T H) {
    ASSERT(H);
    return H->contentLengthBufferLimit;
}

void HttpConnector_setRedirectPort(HttpConnector_T H, int redirectPort) {
    ASSERT(H);
    ASSERT(redirectPort >= 0);
    ASSERT(redirectPort <= 65535);
    H->redirectPort = redirectPort;
}

int HttpConnector_getRedirectPort(HttpConnector_T H) {
    ASSERT(H);
    return H->redirectPort;
}

void HttpConnector_setProxyPort(HttpConnector_T H, int proxyPort) {
    ASSERT(H);
    ASSERT(proxyPort >= 0);
    ASSERT(proxyPort <= 65535);
    H->proxyPort = proxyPort;
}

int HttpConnector_getProxyPort(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyPort;
}

void HttpConnector_setProxyName(HttpConnector_T H, const char *name) {
    ASSERT(H);
    FREE(H->proxyName);
    H->proxyName = Str_dup(name);
}

const char *HttpConnector_getProxyName(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyName;
}

void HttpConnector_setProxyScheme(HttpConnector_T H, const char *scheme) {
    ASSERT(H);
    FREE(H->proxyScheme);
    H->proxyScheme = Str_dup(scheme);
}

const char *HttpConnector_getProxyScheme(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyScheme;
}

void HttpConnector_setEnableLookups(HttpConnector_T H, bool enableLookups) {
    ASSERT(H);
    H->enableLookups = enableLookups;
}

bool HttpConnector_getEnableLookups(HttpConnector_T H) {
    ASSERT(H);
    return H->enableLookups;
}

void HttpConnector_setCiphers(HttpConnector_T H, const char *ciphers) {
    ASSERT(H);
    ASSERT(ciphers);
    if (Str_isByteEqual(H->ciphers, ciphers)) return;
    FREE(H->ciphers);
    H->ciphers = Str_dup(ciphers);
}

const char *HttpConnector_getCiphers(HttpConnector_T H) {
    ASSERT(H);
    return H->ciphers;
}

void HttpConnector_setTLSVersion(HttpConnector_T H, const char *versions) {
    ASSERT(H);
    ASSERT(versions);
    // Parsed aside, so that a text that fails leaves the connector's bounds as they were
    int min, max;
    TLSVersion_parse(versions, &min, &max);
    H->minTLSVersion = min;
    H->maxTLSVersion = max;
}

int HttpConnector_getMinTLSVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->minTLSVersion;
}

int HttpConnector_getMaxTLSVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->maxTLSVersion;
}

void HttpConnector_start(HttpConnector_T H) {
    ASSERT(H);
}

void HttpConnector_stop(HttpConnector_T H) {
    ASSERT(H);
}
