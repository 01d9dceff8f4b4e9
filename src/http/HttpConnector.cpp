#include "http/HttpConnector.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Container.h"
#include "event/ConnectionSet.h"
#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "http/Channel.h"
#include "http/Http1.h"
#include "kernel/Error.h"
#include "net/Acceptor.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "ssl/SSL.h"
#include "ssl/TLSVersion.h"
#include "system/Mem.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/WorkerPool.h"
#include "util/Str.h"

struct HttpConnector_Run;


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
    int maxPostSize; // largest form body
    int maxKeepAliveRequests; // requests one connection may serve
    int busyPoll;             // microseconds a worker looks for events before it sleeps
    char *ciphers;
    int minTLSVersion;
    int maxTLSVersion;
    Engine_T engine;
    Reactor_T reactor;
    // Run-time parts, made by start and released by stop
    ServerSocket_T serverSocket;
    HttpConnector_Run *run; // the connection set, the workers, the acceptor and the channels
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
    H->maxPostSize = 2097152;
    H->maxKeepAliveRequests = 100;
    H->busyPoll = 0;
    H->ciphers = Str_dup(SSL_DefaultCiphers);
    H->minTLSVersion = TLSVERSION_1_2;
    H->maxTLSVersion = 0;
    H->reactor = Reactor_getInstance();
    return H;
}

void HttpConnector_free(HttpConnector_T *H) {
    ASSERT(H && *H);
    HttpConnector_T C = *H;
    if (C->run) HttpConnector_stop(C);
    if (C->serverSocket) ServerSocket_free(&C->serverSocket);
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
    ASSERT(timeout <= HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT);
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

void HttpConnector_setMaxPostSize(HttpConnector_T H, int limit) {
    ASSERT(H);
    ASSERT(limit >= 0);
    H->maxPostSize = limit;
}

int HttpConnector_getMaxPostSize(HttpConnector_T H) {
    ASSERT(H);
    return H->maxPostSize;
}

void HttpConnector_setMaxKeepAliveRequests(HttpConnector_T H, int requests) {
    ASSERT(H);
    ASSERT(requests >= 0);
    H->maxKeepAliveRequests = requests;
}

int HttpConnector_getMaxKeepAliveRequests(HttpConnector_T H) {
    ASSERT(H);
    return H->maxKeepAliveRequests;
}

void HttpConnector_setBusyPoll(HttpConnector_T H, int micros) {
    ASSERT(H);
    ASSERT(micros >= 0 && micros <= HTTP_CONNECTOR_MAX_BUSY_POLL);
    H->busyPoll = micros;
}

int HttpConnector_getBusyPoll(HttpConnector_T H) {
    ASSERT(H);
    return H->busyPoll;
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

/* ------------------------------------------------------------ Start and stop */

/*
 * A started connector: its channels (http/Channel.h) in a connection set
 * (event/ConnectionSet), served by a worker pool (thread/WorkerPool) that waits on the set
 * itself, new connections admitted by the acceptor (net/Acceptor) on the worker that takes
 * the listening socket's event, and a timer on the reactor's thread that hands over the
 * events of held-up workers, grows the pool, resumes accepting after a pause and ends the
 * waits that ran out.
 */

// The timer's period in ms; waits are checked every twelfth tick
#define TICK 20
#define EXPIRY_TICKS 12
// The event of the listening socket: connections wait to be accepted
#define EVENT_ACCEPT CONNECTIONSET_TAG(CONNECTIONSET_FIRST_TAG)

struct HttpConnector_Run {
    Channels channels;
    std::unique_ptr<Channel[]> all;
    int timerKey = -1;
    long ticks = 0;
    std::atomic<bool> stopping{false};
    int64_t drainDeadline = 0; // when the requests in progress are given up, ms
    int drainPort = 0;         // the port that was listened on, for the report
};

/* What the workers serve: the set's events, each claimed as its channel */

static int _wait(void *data, uint64_t *events, int max, int ms) {
    return ConnectionSet_wait(((Channels *)data)->set, events, max, ms);
}

static bool _ready(void *data) {
    return ConnectionSet_isReady(((Channels *)data)->set);
}

static void *_take(void *data, uint64_t event) {
    Channels *home = (Channels *)data;
    if (event == EVENT_ACCEPT) {
        Acceptor_accept(home->acceptor);
        return nullptr;
    }
    return ConnectionSet_claim(home->set, event);
}

static void _serve(void *, void *work) {
    Channel_run((Channel *)work);
}

static bool _slow(void *, void *work) {
    return ((Channel *)work)->slow;
}

/* A channel the stop ends: one no worker took, or one still waiting */
static void _cancel(Channel *c) {
    Error_warn("[client %s] cancel the request -- the server is being stopped\n",
               InetAddress_getRemoteHostAddress(c->socket));
    c->protocol->drop(c);
}

static void _cancelWork(void *, void *work) {
    _cancel((Channel *)work);
}

static void _cancelWaiting(void *connection, void *) {
    _cancel((Channel *)connection);
}

static bool _wake(void *data, bool all) {
    return ConnectionSet_wake(((Channels *)data)->set, all);
}

static bool _admit(void *data, InetAddress_T C) {
    return Channel_open((Channels *)data, C);
}

static void _expired(void *connection, void *) {
    Channel *c = (Channel *)connection;
    c->protocol->expire(c);
}

/* The timer's work: the pool's, the acceptor's, and on every twelfth call the end of waits
 * that ran out */
static void _service(HttpConnector_Run *run, int64_t now) {
    WorkerPool_service(run->channels.pool, now);
    Acceptor_service(run->channels.acceptor, now);
    if (++run->ticks % EXPIRY_TICKS) return;
    ConnectionSet_sweep(run->channels.set, now, _expired, nullptr);
}

static void _tick(Timer_T timer) {
    HttpConnector_T H = (HttpConnector_T)Timer_getData(timer);
    HttpConnector_Run *run = H->run;
    if (!run || run->stopping) return;
    _service(run, Time_coarseMilli());
}

/* Ends accepting for good: out of the set, then closed */
static void _closeListening(HttpConnector_T H) {
    if (H->run)
        Acceptor_close(H->run->channels.acceptor);
    else if (H->serverSocket)
        ServerSocket_close(H->serverSocket);
}

/* Frees what start made, in the reverse order */
static void _release(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    Channels &home = run->channels;
    if (home.pool) WorkerPool_free(&home.pool);
    if (home.acceptor) Acceptor_free(&home.acceptor);
    if (home.set) ConnectionSet_free(&home.set);
    delete run;
    H->run = nullptr;
}

void HttpConnector_start(HttpConnector_T H) {
    ASSERT(H);
    Error_debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n",
                H->ipVersion, H->scheme, H->bindAddress ? H->bindAddress : "*", H->port,
                H->processorThreads);
    H->run = new HttpConnector_Run;
    Channels &home = H->run->channels;
    home.connector = H;
    home.sslHosts = {H->engine, H->minTLSVersion, H->maxTLSVersion, H->ciphers};
    TRY
        {
            int slots = Container_Concurrency > 0 ? Container_Concurrency : DEFAULT_CONCURRENCY;
            home.set = ConnectionSet_new(slots);
            H->run->all.reset(new Channel[slots]);
            home.all = H->run->all.get();
            long cores = sysconf(_SC_NPROCESSORS_ONLN);
            int base = (int)std::min<long>(cores > 0 ? cores : 1, H->processorThreads);
            WorkerPool_Source source = {&home, _wait, _ready, _take, _serve, _slow, _cancelWork,
                                        _wake, CONNECTIONSET_WAKE_ONE};
            home.pool = WorkerPool_new(&source, base, H->processorThreads, H->processorTimeout,
                                       H->busyPoll);
            H->serverSocket = ServerSocket_new(H->port, H->bindAddress, H->ipVersion);
            ServerSocket_setConnectionTimeout(H->serverSocket, H->connectionTimeout);
            ServerSocket_setSecure(H->serverSocket, H->secure);
            home.acceptor = Acceptor_new(H->serverSocket, home.set, EVENT_ACCEPT, _admit, &home);
            if (!Acceptor_listen(home.acceptor))
                THROW(IOException, "Cannot accept connections -- %s\n", System_getLastError());
        }
        ELSE {
            _release(H);
            RETHROW;
        }
    END_TRY;
    // The workers accept, so the pool's base starts now
    WorkerPool_start(home.pool);
    Timer_T timer = Reactor_createTimer(H->reactor);
    Timer_setData(timer, H);
    Timer_setHandler(timer, _tick);
    H->run->timerKey = Reactor_scheduleTimer(H->reactor, timer, TICK, TICK);
}

int HttpConnector_getLocalPort(HttpConnector_T H) {
    ASSERT(H);
    if (!H->serverSocket) return -1;
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(ServerSocket_getSocket(H->serverSocket), (struct sockaddr *)&address,
                    &length) != 0)
        return -1;
    if (address.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&address)->sin6_port);
    return ntohs(((struct sockaddr_in *)&address)->sin_port);
}

void HttpConnector_stop(HttpConnector_T H) {
    ASSERT(H);
    Error_debug("Stopping IPv%d Connector with scheme '%s' at %s:%d\n", H->ipVersion, H->scheme,
                H->bindAddress ? H->bindAddress : "*", H->port);
    _closeListening(H);
    if (HttpConnector_Run *run = H->run) {
        run->stopping = true;
        if (run->timerKey >= 0) Reactor_cancelTimer(H->reactor, run->timerKey);
        // Waits for the workers: each finishes the connection it has; those handed over
        // or deferred that no worker took end there
        WorkerPool_stop(run->channels.pool);
        // and connections still waiting end here
        ConnectionSet_sweep(run->channels.set, INT64_MAX, _cancelWaiting, nullptr);
        _release(H);
    }
    if (H->serverSocket) ServerSocket_free(&H->serverSocket);
    Error_debug("Connector stopped\n");
}

/* ------------------------------------------------------------ Graceful stop */

/* True while a connection has a request begun: a worker has it, it waits for more of a
 * request or for the socket to take the answer, or a new request waits unread */
static bool _inProgress(HttpConnector_Run *run) {
    ConnectionSet_Census census;
    ConnectionSet_census(run->channels.set, &census);
    return census.open > census.idle;
}

void HttpConnector_stopAccepting(HttpConnector_T H) {
    ASSERT(H);
    HttpConnector_Run *run = H->run;
    if (run && !run->channels.draining) run->drainPort = HttpConnector_getLocalPort(H);
    _closeListening(H);
    if (run && !run->channels.draining) {
        run->drainDeadline = Time_milli() + (int64_t)H->processorTimeout * 1000;
        run->channels.draining = true;
    }
}

bool HttpConnector_drain(HttpConnector_T H) {
    ASSERT(H);
    HttpConnector_stopAccepting(H);
    HttpConnector_Run *run = H->run;
    if (!run) return true;
    // The reactor thread waits here, so the timer's work is done here meanwhile
    for (;;) {
        if (!_inProgress(run)) return true;
        int64_t now = Time_milli();
        if (now >= run->drainDeadline) break;
        _service(run, now);
        usleep(TICK * 1000);
    }
    Error_error("Connector at port %d: requests still in progress after %d seconds -- ending "
                "them\n",
                run->drainPort, H->processorTimeout);
    return false;
}

void HttpConnector_getLoad(HttpConnector_T H, HttpConnector_Load *load) {
    ASSERT(H);
    ASSERT(load);
    *load = {};
    HttpConnector_Run *run = H->run;
    if (!run) return;
    ConnectionSet_Census census;
    ConnectionSet_census(run->channels.set, &census);
    load->open = census.open;
    load->idle = census.idle;
    load->queued = census.queued;
    WorkerPool_Load workers;
    WorkerPool_getLoad(run->channels.pool, &workers);
    load->busyWorkers = workers.busy;
    load->idleWorkers = std::max(0, workers.live - workers.busy);
}
