#include "http/HttpConnector.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Container.h"
#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpStore.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "servlets/StatusServlet.h"
#include "ssl/SSL.h"
#include "ssl/SSLClientConfig.h"
#include "ssl/TLSVersion.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/Dispatcher.h"
#include "thread/Thread.h"
#include "util/Fmt.h"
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
    int maxKeepAliveRequests; // requests one connection may serve
    int busyPoll;             // microseconds a worker looks for events before it sleeps
    char *ciphers;
    int minTLSVersion;
    int maxTLSVersion;
    Engine_T engine;
    Reactor_T reactor;
    // Run-time parts, made by start and released by stop
    Dispatcher_T dispatcher;
    ServerSocket_T serverSocket;
    SSLHosts_T sslHosts;       // what TLS handshakes of accepted connections need
    HttpConnector_Run *run;    // the connection set, its slots and workers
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
    if (C->dispatcher) Dispatcher_free(&C->dispatcher);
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

/* ------------------------------------------------------- Connection processing */

/*
 * How connections are served. The connector keeps its own epoll set of connection
 * sockets, each put in once, edge-triggered: every arrival of bytes is one event. The
 * workers (the dispatcher's threads, each running _poller) wait on that set themselves,
 * taking a batch of events per wait. The worker that takes a connection's event owns the
 * connection until it would block: it finishes the TLS handshake, reads and parses the
 * head, reads the body, runs the servlet, writes the answer, logs it and goes straight on
 * with the next request when its bytes are already here. Only then does it let the
 * connection go (no system call) and serve the next event of its batch. A request thus
 * stays on one thread, and a servlet that blocks holds up its own worker only: the
 * events its worker had not reached are handed to the others.
 *
 * The listening socket is in the set too: the worker that takes its event accepts the
 * connections waiting and puts them in the set, so a new connection costs no thread switch.
 * The loop thread, on a timer, ends connections whose wait ran out, hands over the rest of
 * a held-up worker's batch (accepting itself when that batch held the listening socket's
 * event) and adds workers when every one of the pool's is held up by a servlet. A slot per
 * descriptor says who owns the connection: armed (the set or the timer may take it) or busy (one
 * thread has it; pending when an event came meanwhile); its generation tells events of a closed
 * connection from those of a newer one on the same descriptor.
 */

// Stream waits of a servlet, for the socket to take more response, for the next head on
// a kept-alive connection and for each step of a TLS handshake, in milliseconds
#define WRITE_TIMEOUT 15000
#define KEEPALIVE_TIMEOUT 15000
#define SSL_ACCEPT_TIMEOUT 3000
#define HEAD_TIMEOUT_STEP 1000
#define READ_CHUNK 8192
#define MAX_HEAD 8192
// The timer's period; waits are checked every twelfth tick
#define TICK 20
#define EXPIRY_TICKS 12
// A worker that has been on one connection this long counts as held up
#define HELD_UP 20
// Workers stop spinning before they sleep after this many spins in a row found nothing
#define SPIN_MISSES 4
// How long the pool keeps the pollers it needed, and how often a poller beyond the base
// wakes without events to see whether it is still wanted, in milliseconds
#define WANTED_FOR 250
// Events a worker takes from the set at once
#define BATCH 16
// A worker takes a deferred connection at least every this many picks
#define DEFERRED_TURN 4
// The event that tells the workers the connector stops, and the one that wakes one of them
// for connections handed over
#define EVENT_STOP UINT64_MAX
#define EVENT_HANDOVER (UINT64_MAX - 1)
// The event of the listening socket: connections wait to be accepted
#define EVENT_ACCEPT (UINT64_MAX - 2)
// Pause after accept ran out of descriptors
#define ACCEPT_PAUSE 100

// Arming: being put in the set (a worker may take it, the timer not yet); armed: in the
// set (a worker or the timer may take it); busy: one thread has it. Pending marks a busy
// slot whose connection had an event meanwhile: its owner runs its step again before
// letting it go, so no event is lost while nobody waits for it.
enum { SLOT_FREE = 0, SLOT_ARMED = 1, SLOT_BUSY = 2, SLOT_ARMING = 3, SLOT_PENDING = 0x10 };
enum { PHASE_TLS, PHASE_HEAD, PHASE_BODY, PHASE_WRITE };

namespace {

struct Slot {
    std::atomic<uint64_t> word{0};    // generation << 8 | state
    std::atomic<int64_t> deadline{0}; // when the armed wait runs out, ms since the epoch
    // The owner's (the armed connection's fields are handed over with the state)
    InetAddress_T connection = nullptr;
    HttpStore_T store = nullptr; // the body being read
    int phase = PHASE_HEAD;
    long budget = 0;          // what is left of the head's time, ms
    uint32_t events = 0;      // what the set reports for it (EPOLLOUT once a write waited)
    bool handshaking = false; // the TLS handshake has begun
    bool heard = false;       // bytes of the head came since its last wait
    bool slow = false;        // its last request held its worker up (HELD_UP or longer)
    int64_t accepted = 0;     // when it was accepted, ms since the epoch
    // Armed waiting for a request that has not begun (new or kept-alive): a graceful stop
    // need not wait for it
    std::atomic<bool> idle{false};
};

struct Poller {
    std::atomic<bool> used{false};
    std::atomic<int64_t> busySince{0}; // when it took its connection; 0 while waiting
    std::atomic<int> tid{0};           // its thread, as the kernel knows it
    // The events of its last wait: it serves batch[next] onwards, one by one; those it has
    // not reached while held up are taken from it (next moved past count) and handed over
    std::atomic<uint64_t> batch[BATCH];
    std::atomic<int> count{0};
    std::atomic<int> next{0};
};

} // namespace

struct HttpConnector_Run {
    int epoll = -1;
    int wake = -1; // an event descriptor, readable once the connector stops
    int slotCount = 0;
    std::unique_ptr<Slot[]> slots;
    std::atomic<int> maxSocket{-1};
    int basePollers = 0;
    int maxPollers = 0;
    std::unique_ptr<Poller[]> pollers;
    std::atomic<int> live{0}; // pollers started and not retired
    // Pollers the load needs: the base and those blocked on their requests lately (see
    // _grow). A poller above it retires, so that after a burst of blocking requests the usual
    // ones are not spread over more threads than the processors, each sleeping and waking
    // for a few events
    std::atomic<int> wanted{0};
    // The most needed in the timer's current window of WANTED_FOR and in the one before
    int needed = 0, neededBefore = 0;
    // Likewise the most pollers held up on a request; while some were, each worker takes
    // one event per wait (see _poller)
    int held = 0, heldBefore = 0;
    std::atomic<bool> holding{false};
    int64_t neededSince = 0;
    bool starved = false; // at the timer's last tick every poller was busy with events waiting
    int handover = -1;        // an event descriptor that wakes one worker for handed-over connections
    std::mutex handedLock;
    std::vector<InetAddress_T> handed; // connections taken from a held-up worker, busy
    std::atomic<int> handedCount{0};
    // While every worker the pool may have is started, a connection whose last request held
    // its worker up waits here (busy) behind those whose requests were quick, so that quick
    // requests are not queued behind slow ones for the few workers that come free: a worker
    // takes one from here when no event is ready, and every DEFERRED_TURN picks regardless
    std::mutex deferredLock;
    std::deque<InetAddress_T> deferred;
    std::atomic<int> deferredCount{0};
    std::atomic<bool> stopping{false};
    // Spinning before a worker sleeps (see _wait): the worker spinning, if any, and the
    // spins in a row that found nothing
    std::atomic<bool> spinning{false};
    std::atomic<int> spinMisses{0};
    int timerKey = -1;
    long ticks = 0;
    // The listening socket is in the set while accepting: the worker that takes its event
    // accepts what is pending. The lock keeps the socket from being taken out of the set
    // and closed while a worker accepts on it
    std::mutex acceptLock;
    bool accepting = false;        // in the set
    std::atomic<bool> acceptAgain{false}; // more came while a worker was accepting
    bool acceptClosed = false;     // the connector stopped accepting for good
    int64_t acceptPausedUntil = 0; // accept waits for descriptors until then
    bool outOfDescriptors = false; // logged for this episode
    // A graceful stop has begun: nothing more is accepted, answers close their connection
    std::atomic<bool> draining{false};
    int64_t drainDeadline = 0; // when the requests in progress are given up, ms
    int drainPort = 0;         // the port that was listened on, for the report
};

static inline uint64_t _word(uint64_t generation, int state) {
    return (generation << 8) | (uint64_t)state;
}

static inline uint64_t _generation(uint64_t word) {
    return (word >> 8) & 0xffffffffull;
}

static Slot *_slot(InetAddress_T C) {
    HttpConnector_T H = InetAddress_getConnector(C);
    int fd = InetAddress_getSocket(C);
    if (!H || !H->run || fd < 0 || fd >= H->run->slotCount) return nullptr;
    Slot *s = &H->run->slots[fd];
    return s->connection == C ? s : nullptr;
}

/* Gives up the slot of a connection about to close: the descriptor's next connection
 * comes with a new generation */
static void _vacate(InetAddress_T C) {
    Slot *s = _slot(C);
    if (!s) return;
    s->connection = nullptr;
    s->store = nullptr;
    uint64_t generation = _generation(s->word.load(std::memory_order_relaxed));
    s->word.store(_word((generation + 1) & 0xffffffffull, SLOT_FREE), std::memory_order_release);
}

static void _close(InetAddress_T C) {
    _vacate(C);
    InetAddress_free(&C);
}

static void _abort(InetAddress_T C) {
    _vacate(C);
    InetAddress_abort(&C);
}

static void _answer404(Context_T, HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_sendError(response, 404, "%s", HttpRequest_getRequestURI(request));
}

void (*HttpConnector_Invoke)(Context_T context, HttpRequest_T request,
                             HttpResponse_T response) = _answer404;

/* Answers the client with the connector's own page and closes the connection in order */
static void _errorPage(InetAddress_T C, int status, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
static void _errorPage(InetAddress_T C, int status, const char *fmt, ...) {
    char *message = nullptr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        message = Str_vcat(fmt, ap);
        va_end(ap);
    }
    const char *text = message ? message : "";
    StatusServlet_count(status); // before the answer goes out, as every answer
    HttpResponse_sendEarlyError(InetAddress_getOutputStream(C), status, text);
    HttpRequest_T request = InetAddress_getRequest(C);
    char elapsed[11] = {0};
    char *handled = nullptr;
    if (request) {
        Fmt_time2str((double)(Time_milli() - HttpRequest_getTimestamp(request)), elapsed);
        handled = Str_cat(" -- \"%s %s %s\" request handled in %s", HttpRequest_getMethod(request),
                          Logger_escape(HttpRequest_getRequestURI(request)).c_str(),
                          HttpRequest_getProtocol(request), elapsed);
    }
    Error_error("[client %s] HTTP %d %s %s%s\n", InetAddress_getRemoteHostAddress(C), status,
                HttpResponse_status(status), text, handled ? handled : "");
    FREE(handled);
    FREE(message);
    if (request) HttpRequest_end(request);
    _close(C);
}

static void _cancel(InetAddress_T C) {
    Error_warn("[client %s] cancel the request -- the server is being stopped\n",
               InetAddress_getRemoteHostAddress(C));
}

static void _endRequest(InetAddress_T C) {
    HttpRequest_T request = InetAddress_getRequest(C);
    if (request) HttpRequest_end(request);
}

/* Ends a connection that cannot go on: the body it was storing, its request, and the
 * socket, reset */
static void _drop(InetAddress_T C) {
    Slot *s = _slot(C);
    if (s && s->store) {
        HttpStore_destroy(s->store);
        s->store = nullptr;
    }
    _endRequest(C);
    _abort(C);
}

/* Puts a new connection on fd in the set, edge-triggered: from then on each arrival of
 * bytes (or the peer's close) is one event, whoever has the connection, and no system call
 * is needed to wait again. False when the set refused it: errno tells why */
static bool _enter(HttpConnector_Run *run, int fd, int64_t deadline) {
    Slot &s = run->slots[fd];
    s.deadline.store(deadline, std::memory_order_relaxed);
    s.events = EPOLLIN | EPOLLET;
    uint64_t generation = _generation(s.word.load(std::memory_order_acquire));
    struct epoll_event event = {};
    event.events = s.events;
    event.data.u64 = (generation << 32) | (uint32_t)fd;
    uint64_t arming = _word(generation, SLOT_ARMING);
    s.word.store(arming, std::memory_order_release);
    int rc = epoll_ctl(run->epoll, EPOLL_CTL_ADD, fd, &event);
    if (rc != 0 && errno == EEXIST) {
        // A descriptor closed while duplicated elsewhere can stay in the set: take it anew
        epoll_ctl(run->epoll, EPOLL_CTL_DEL, fd, nullptr);
        rc = epoll_ctl(run->epoll, EPOLL_CTL_ADD, fd, &event);
    }
    if (rc == 0) {
        // Now the timer may take it too (unless a worker already has it)
        s.word.compare_exchange_strong(arming, _word(generation, SLOT_ARMED),
                                       std::memory_order_release, std::memory_order_relaxed);
        return true;
    }
    int error = errno;
    s.word.store(_word(generation, SLOT_BUSY), std::memory_order_relaxed);
    errno = error;
    return false;
}

/* Now in ms for waits, pauses and the held-up check (the timer compares with it too), from
 * the clock the kernel keeps per tick: a few ms behind at most and far cheaper to read
 * than the exact one */
static int64_t _tickMilli() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The connection's next phase begins: its wait may last timeout ms from now */
static void _begin(Slot &s, int phase, long timeout) {
    s.phase = phase;
    s.deadline.store(_tickMilli() + timeout, std::memory_order_relaxed);
}

/* Lets the slot go (busy to armed): true instead when an event came while this thread had
 * it, which leaves the connection this thread's to run its step again */
static bool _release(Slot &s) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t generation = _generation(w);
        if ((w & 0xff) == (SLOT_BUSY | SLOT_PENDING)) {
            if (s.word.compare_exchange_weak(w, _word(generation, SLOT_BUSY),
                                             std::memory_order_relaxed))
                return true;
        } else if (s.word.compare_exchange_weak(w, _word(generation, SLOT_ARMED),
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
            return false;
        }
    }
}

/* Hands the connection back to the set to wait for events (EPOLLIN or EPOLLOUT) in phase,
 * at most timeout ms from now (a negative timeout keeps the wait's deadline). True when
 * the connection is still this thread's and the phase's step should run again, false when
 * another thread may own it (or it was dropped). */
static bool _arm(HttpConnector_T H, InetAddress_T C, int phase, long timeout, uint32_t events,
                 bool idle = false) {
    int fd = InetAddress_getSocket(C);
    Slot &s = H->run->slots[fd];
    s.phase = phase;
    s.idle.store(idle, std::memory_order_relaxed);
    if (timeout >= 0) s.deadline.store(_tickMilli() + timeout, std::memory_order_relaxed);
    if ((events & EPOLLOUT) && !(s.events & EPOLLOUT)) {
        // The first wait for the socket to take more: writability joins the events (once
        // writable meanwhile, the set reports it at once)
        struct epoll_event event = {};
        event.events = s.events | EPOLLOUT;
        event.data.u64 = (_generation(s.word.load(std::memory_order_relaxed)) << 32) |
                         (uint32_t)fd;
        if (epoll_ctl(H->run->epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
            Error_error("Could not register connection from [%s] with Reactor -- %s\n",
                        InetAddress_getRemoteHostAddress(C), System_getLastError());
            _drop(C);
            return false;
        }
        s.events = event.events;
    }
    return _release(s);
}

static void _logAccess(InetAddress_T C, HttpRequest_T request, HttpResponse_T response) {
    Context_T context = HttpResponse_getContext(response);
    if (!context) return;
    Logger_T logger = Host_getAccessLogger(Context_getHost(context));
    if (!logger) return;
    Logger_Access_T entry = {};
    entry.host = InetAddress_getRemoteHostName(C);
    entry.user = HttpRequest_getRemoteUser(request);
    entry.method = HttpRequest_getMethod(request);
    entry.uri = HttpRequest_getRequestURI(request);
    entry.protocol = HttpRequest_getProtocol(request);
    entry.status = HttpResponse_getStatus(response);
    entry.bytes = HttpResponse_getBytesWritten(response);
    entry.referer = HttpRequest_getHeader(request, "Referer");
    entry.userAgent = HttpRequest_getHeader(request, "User-Agent");
    entry.started = HttpRequest_getTimestamp(request);
    Logger_logAccess(logger, &entry);
}

/*
 * The steps of a connection, run by the thread that owns it. Each returns true when the
 * connection is still this thread's and its next step (the slot's phase) should run at
 * once, false when it was armed again or closed.
 */

/* The response is sent: log it, then keep the connection for the next request or close it */
static bool _endResponse(HttpConnector_T H, InetAddress_T C) {
    HttpRequest_T request = InetAddress_getRequest(C);
    HttpResponse_T response = InetAddress_getResponse(C);
    if (request && response) {
        StatusServlet_countBytes(HttpResponse_getBytesWritten(response));
        _logAccess(C, request, response);
    }
    if (request) HttpRequest_end(request);
    if (!response || !HttpResponse_getKeepAlive(response) ||
        H->run->draining.load(std::memory_order_relaxed)) {
        _close(C);
        return false;
    }
    // Bytes the last read may have left in the socket bring no new event: read on first
    bool drained = InputStream_isDrained(InetAddress_getInputStream(C));
    InetAddress_release(C);
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    _begin(s, PHASE_HEAD, KEEPALIVE_TIMEOUT);
    s.budget = KEEPALIVE_TIMEOUT;
    s.heard = false;
    s.idle.store(true, std::memory_order_relaxed);
    // The client sent the next request along: read it now
    if (InetAddress_hasPendingInput(C) || !drained) return true;
    return _arm(H, C, PHASE_HEAD, -1, EPOLLIN, true);
}

/* Writes what the response still holds without waiting; the socket's readiness for more
 * is awaited in the set */
static bool _sendResponse(HttpConnector_T H, InetAddress_T C) {
    OutputStream_T out = InetAddress_getOutputStream(C);
    int before = OutputStream_buffered(out);
    if (OutputStream_flush(out) >= 0 && !OutputStream_isClosed(out)) {
        int left = OutputStream_buffered(out);
        if (left == 0) return _endResponse(H, C);
        // The wait restarts only when the socket took something
        return _arm(H, C, PHASE_WRITE, left < before ? WRITE_TIMEOUT : -1, EPOLLOUT);
    }
    HttpRequest_T request = InetAddress_getRequest(C);
    char elapsed[11] = {0};
    Fmt_time2str((double)(Time_milli() - HttpRequest_getTimestamp(request)), elapsed);
    Error_error("[client %s] could not send full response -- connection was closed (\"%s "
                "%s %s\" request handled in %s)\n",
                InetAddress_getRemoteHostAddress(C), HttpRequest_getMethod(request),
                Logger_escape(HttpRequest_getRequestURI(request)).c_str(),
                HttpRequest_getProtocol(request), elapsed);
    _drop(C);
    return false;
}

/* Runs the context for the request on this thread, then sends the answer */
static bool _process(HttpConnector_T H, InetAddress_T C) {
    HttpRequest_T request = InetAddress_getRequest(C);
    Context_T context = HttpRequest_getContext(request);
    HttpResponse_T response = HttpRequest_getResponse(request);
    Host_T host = Context_getHost(context);
    TRY
        {
            if (ThreadData_set(Request_Arena, HttpRequest_getArena(request)) != 0)
                THROW(AssertException, "%s",
                      "ThreadData_set(Request_Arena, HttpRequest_getArena(request))");
            if (ThreadData_set(SSLClient_Config, Host_getSSLClientConfig(host)) != 0)
                THROW(AssertException, "%s",
                      "ThreadData_set(SSLClient_Config, Host_getSSLClientConfig(host))");
            // A body refused while parsing already holds its 400 answer
            bool parsed = HttpRequest_parseStore(request);
            InetAddress_setBlocking(C);
            if (parsed) {
                // Timed only while the pool is full, the one state where a slow connection
                // is deferred (see _poller)
                HttpConnector_Run *run = H->run;
                bool full = run->live.load(std::memory_order_relaxed) >= run->maxPollers;
                int64_t start = full ? _tickMilli() : 0;
                HttpConnector_Invoke(context, request, response);
                run->slots[InetAddress_getSocket(C)].slow = full && _tickMilli() - start >= HELD_UP;
            }
        }
        ELSE {
            Error_error("%s: %s raised in %s at %s:%d when processing URL %s\n",
                        Exception_frame.exception->name, Exception_frame.message,
                        Exception_frame.func, Exception_frame.file, Exception_frame.line,
                        Logger_escape(HttpRequest_getRequestURI(request)).c_str());
            Exception_Frame_T raised = Exception_frame; // the inner block has its own frame
            TRY
                {
                    HttpResponse_sendError(response, 500, "%s: %s", raised.exception->name,
                                           raised.message);
                }
                ELSE {
                    Error_error("%s: %s\n", Exception_frame.exception->name,
                                Exception_frame.message);
                }
            END_TRY;
        }
    END_TRY;
    // While the server stops, the answer tells the client the connection ends with it
    if (H->run->draining.load(std::memory_order_relaxed) && !HttpResponse_isCommited(response))
        HttpResponse_setKeepAlive(response, false);
    TRY
        { HttpResponse_finalize(response); }
        ELSE {
            Error_error("%s: %s\n", Exception_frame.exception->name, Exception_frame.message);
        }
    END_TRY;
    InetAddress_setNonBlocking(C);
    ThreadData_set(Request_Arena, nullptr);
    // Counted before the answer goes out: a client that has it finds it counted
    StatusServlet_count(HttpResponse_getStatus(response));
    _begin(H->run->slots[InetAddress_getSocket(C)], PHASE_WRITE, WRITE_TIMEOUT);
    return _sendResponse(H, C);
}

/* Reads body bytes that are here into the store, exactly up to the declared length (or
 * the end of a chunked body); what follows belongs to the next request */
static bool _readBody(HttpConnector_T H, InetAddress_T C) {
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    HttpStore_T store = s.store;
    HttpRequest_T request = InetAddress_getRequest(C);
    InputStream_T in = InetAddress_getInputStream(C);
    const char *client = InetAddress_getRemoteHostAddress(C);
    int64_t length = HttpRequest_getContentLength(request);
    bool chunked = length < 0;
    bool came = false; // bytes came in this step
    char buffer[READ_CHUNK];
    for (;;) {
        int want = (int)sizeof buffer;
        int64_t uploaded = HttpStore_getUploadedDataSize(store);
        if (!chunked && length - uploaded < want) want = (int)(length - uploaded);
        int n = want > 0 ? InputStream_readBytes(in, buffer, want) : 0;
        if (n < 0 && InputStream_isMalformed(in)) {
            // The client's framing, not the network, failed: tell it and close
            s.store = nullptr;
            HttpStore_destroy(store);
            _errorPage(C, 400, "Malformed chunked request body");
            return false;
        }
        if (n < 0) {
            Error_error("[client %s] could not read request body -- network error\n", client);
            break;
        }
        if (n > 0 && chunked && uploaded + n > H->contentLengthLimit) {
            s.store = nullptr;
            HttpStore_destroy(store);
            _errorPage(C, 413, "Request entity too large");
            return false;
        }
        if (n > 0 && !HttpStore_write(store, buffer, n)) {
            if (HttpStore_isTooLarge(store)) {
                s.store = nullptr;
                HttpStore_destroy(store); // removes its temporary file
                _errorPage(C, 413, "Request entity too large");
                return false;
            }
            Error_error("[client %s] could not process request body -- store write error\n",
                        client);
            break;
        }
        uploaded += n;
        came |= n > 0;
        if (chunked ? !InputStream_isChunked(in) : uploaded >= length) {
            if (!HttpStore_close(store)) {
                Error_error("[client %s] could not process request body -- store write error\n",
                            client);
                break;
            }
            s.store = nullptr;
            if (chunked) HttpRequest_setContentLength(request, uploaded);
            HttpRequest_setStore(request, store);
            return _process(H, C);
        }
        if (n == 0) {
            if (Inputstream_peerClosed(in)) {
                Error_error("[client %s] could not read request body -- peer closed connection\n",
                            client);
                break;
            }
            // The wait restarts only when bytes came
            return _arm(H, C, PHASE_BODY, came ? H->connectionTimeout : -1, EPOLLIN);
        }
    }
    _drop(C);
    return false;
}

/* Sends the interim answer a client that waits before its body asked for; false when
 * the socket did not take it whole (the client would read half a line before the answer) */
static bool _continue(InetAddress_T C) {
    static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    int n = (int)sizeof interim - 1;
    long written = InetAddress_getSSL(C) ? (long)SSLWrite(InetAddress_getSSL(C), interim, n)
                                         : (long)Net_write(InetAddress_getSocket(C), interim, n, 0);
    return written == n;
}

/* Parses a complete head and sends the request on its way */
static bool _parseRequest(HttpConnector_T H, InetAddress_T C, char *head, int length) {
    HttpRequest_T request = HttpRequest_new(InetAddress_getArena(C));
    HttpRequest_setTimestamp(request, Time_milli());
    HttpLexer_State_T state = {};
    state.status = 200;
    state.head = head;
    state.end = head + length;
    state.request = request;
    state.connection = C;
    if (HttpLexer_parse(&state, 200) != 200) {
        _errorPage(C, state.status, "%s", state.message);
        return false;
    }
    Context_T context = H->engine ? Engine_map(H->engine, request) : nullptr;
    if (!context) {
        _errorPage(C, 404, "No Context found");
        return false;
    }
    if (H->proxyScheme) HttpRequest_setScheme(request, H->proxyScheme);
    if (H->proxyName) HttpRequest_setServerName(request, H->proxyName);
    if (H->proxyPort > 0) HttpRequest_setServerPort(request, H->proxyPort);
    HttpRequest_setContext(request, context);
    HttpResponse_setContext(state.response, context);
    bool chunked = InputStream_isChunked(InetAddress_getInputStream(C));
    if (!state.hasBody && !chunked) return _process(H, C);
    if (chunked) HttpRequest_setContentLength(request, -1);
    // A chunked body's size is known at its end; the limit bounds what is stored
    int64_t declared = chunked ? (int64_t)H->contentLengthLimit : state.contentLength;
    HttpStore_T store = HttpStore_alloc(C, state.contentKind, declared,
                                        chunked ? 0 : H->contentLengthBufferLimit,
                                        HttpRequest_getContentEncoding(request) == 1);
    if (!store) {
        _errorPage(C, 500, "Cannot process POST data");
        return false;
    }
    const char *expect = HttpRequest_getHeader(request, "Expect");
    if (expect && Str_isEqual(expect, "100-continue") &&
        InputStream_buffered(InetAddress_getInputStream(C)) == 0 && !_continue(C)) {
        HttpStore_destroy(store);
        _drop(C);
        return false;
    }
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    s.store = store;
    _begin(s, PHASE_BODY, H->connectionTimeout);
    return _readBody(H, C);
}

static bool _readRequest(HttpConnector_T H, InetAddress_T C) {
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    char *head = nullptr;
    InputStream_T in = InetAddress_getInputStream(C);
    int before = InputStream_filled(in);
    int n = InputStream_hasRequest(in, &head);
    if (n == -1) {
        _close(C);
        return false;
    }
    if (n == -2) {
        // The raw head never reaches the log: its size and its first line, escaped
        std::string first(head ? head : "", head ? strcspn(head, "\r\n") : 0);
        if (first.size() > 256) first.resize(256);
        Error_error("[client %s] Request head exceeded maximum size %d -- \"%s\"\n",
                    InetAddress_getRemoteHostAddress(C), MAX_HEAD,
                    Logger_escape(first.c_str()).c_str());
        // A request line that alone fills the buffer has a path over the limit
        if (!head || !memchr(head, '\n', MAX_HEAD))
            _errorPage(C, 414, "Path too long");
        else
            _errorPage(C, 431, "Request header too large");
        return false;
    }
    if (n == 0) {
        s.heard |= InputStream_filled(in) != before;
        // More may be in the socket without an event to tell (TLS reads a record at a
        // time): read on before waiting
        if (!InputStream_isDrained(in)) return true;
        bool heard = s.heard;
        s.heard = false;
        // An event whose bytes an earlier read took: wait on, the deadline unchanged
        if (!heard)
            return _arm(H, C, PHASE_HEAD, -1, EPOLLIN, s.idle.load(std::memory_order_relaxed));
        // Each wait that leaves the head incomplete takes a second off its time
        if (s.budget - HEAD_TIMEOUT_STEP > 0) {
            s.budget -= HEAD_TIMEOUT_STEP;
            return _arm(H, C, PHASE_HEAD, s.budget, EPOLLIN);
        }
        Error_error("[client %s] read request timed out -- partial or no request received\n",
                    InetAddress_getRemoteHostAddress(C));
        _abort(C);
        return false;
    }
    return _parseRequest(H, C, head, n);
}

static bool _handshake(HttpConnector_T H, InetAddress_T C) {
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    int status = s.handshaking ? SSLAccept_retry(C) : SSLAccept(C, &H->sslHosts);
    s.handshaking = true;
    if (status == SSL_Accepted) {
        // The head's time counts from the connection's start: the handshake took its part
        long left = H->connectionTimeout - (long)(_tickMilli() - s.accepted);
        if (left < 1) left = 1;
        _begin(s, PHASE_HEAD, left);
        s.budget = left;
        return true;
    }
    if (status == SSL_WantRead || status == SSL_WantWrite) {
        return _arm(H, C, PHASE_TLS, SSL_ACCEPT_TIMEOUT,
                    status == SSL_WantRead ? EPOLLIN : EPOLLOUT);
    }
    _abort(C);
    return false;
}

/* Runs the connection's steps for as long as it needs no waiting */
static void _run(HttpConnector_T H, InetAddress_T C) {
    Slot &s = H->run->slots[InetAddress_getSocket(C)];
    bool more = true;
    while (more) {
        switch (s.phase) {
        case PHASE_TLS:
            more = _handshake(H, C);
            break;
        case PHASE_HEAD:
            more = _readRequest(H, C);
            break;
        case PHASE_BODY:
            more = _readBody(H, C);
            break;
        default:
            more = _sendResponse(H, C);
            break;
        }
    }
}

/* A connection whose wait ran out, taken by the timer on the loop thread */
static void _expire(HttpConnector_T H, Slot &s) {
    InetAddress_T C = s.connection;
    const char *client = InetAddress_getRemoteHostAddress(C);
    switch (s.phase) {
    case PHASE_TLS:
        Error_debug("[client %s] -- SSL accept timed out\n", client);
        break;
    case PHASE_HEAD:
        // Nothing came on a new connection: tell the client; an idle kept-alive one just
        // closes, in order
        if (InetAddress_getKeepAlive(C) == H->maxKeepAliveRequests) return _errorPage(C, 408);
        return _close(C);
    case PHASE_BODY:
        Error_error("[client %s] could not read request body -- read timed out\n", client);
        break;
    default:
        Error_error("[client %s] could not send a full response -- write timed out\n", client);
        break;
    }
    _drop(C);
}

/* Takes an armed slot for this thread: false when another took it or it is gone. A
 * worker woken by the set (event) also takes a slot still being armed, and marks a busy
 * one pending so that its owner runs its step again. */
static bool _claim(Slot &s, uint64_t generation, bool event = false) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    for (;;) {
        if (_generation(w) != generation) return false;
        int state = (int)(w & 0xff);
        uint64_t next;
        if (state == SLOT_ARMED || (event && state == SLOT_ARMING))
            next = _word(generation, SLOT_BUSY);
        else if (event && state == SLOT_BUSY)
            next = _word(generation, SLOT_BUSY | SLOT_PENDING);
        else
            return false;
        if (s.word.compare_exchange_weak(w, next, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return next == _word(generation, SLOT_BUSY);
    }
}

static void _accept(HttpConnector_T H);

/* A connection whose last request was slow waits behind the quick ones (busy) */
static void _defer(HttpConnector_Run *run, InetAddress_T C) {
    std::lock_guard<std::mutex> lock(run->deferredLock);
    run->deferred.push_back(C);
    run->deferredCount.store((int)run->deferred.size(), std::memory_order_relaxed);
}

/* Serves a connection a worker took from the handed-over or the deferred ones */
static void _serveTaken(HttpConnector_T H, Poller *self, InetAddress_T C) {
    self->busySince.store(_tickMilli(), std::memory_order_relaxed);
    _run(H, C);
}

/* The connection deferred longest, or null */
static InetAddress_T _takeDeferred(HttpConnector_Run *run) {
    std::lock_guard<std::mutex> lock(run->deferredLock);
    if (run->deferred.empty()) return nullptr;
    InetAddress_T C = run->deferred.front();
    run->deferred.pop_front();
    run->deferredCount.store((int)run->deferred.size(), std::memory_order_relaxed);
    return C;
}

static int64_t _nowMicro() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Waits up to wait ms for events of the set. With busyPoll set, a worker that just served
 * events first looks again for that long before it sleeps: a client on a kept-alive
 * connection that sends its next request within that time is served without the worker's
 * sleep and wake-up, the larger part of a quick request's latency. One worker spins at a
 * time, yielding the processor to any other thread ready to run; after SPIN_MISSES spins
 * in a row found nothing, none spins until a sleep ends with events sooner than a spin
 * would have lasted, so that requests further apart than that cost no spinning */
static int _wait(HttpConnector_T H, struct epoll_event *events, int max, int wait, bool served) {
    HttpConnector_Run *run = H->run;
    int spin = H->busyPoll;
    if (spin <= 0 || wait == 0) return epoll_wait(run->epoll, events, max, wait);
    int n;
    if (served && run->spinMisses.load(std::memory_order_relaxed) < SPIN_MISSES &&
        !run->spinning.exchange(true, std::memory_order_acquire)) {
        int64_t until = _nowMicro() + spin;
        while ((n = epoll_wait(run->epoll, events, max, 0)) == 0 && _nowMicro() < until)
            sched_yield();
        run->spinning.store(false, std::memory_order_release);
        if (n > 0) run->spinMisses.store(0, std::memory_order_relaxed);
        if (n == 0) run->spinMisses.fetch_add(1, std::memory_order_relaxed);
        if (n != 0) return n;
    }
    int64_t start = _nowMicro();
    n = epoll_wait(run->epoll, events, max, wait);
    if (n > 0 && _nowMicro() - start < spin) run->spinMisses.store(0, std::memory_order_relaxed);
    return n;
}

/* A worker: waits on the connector's set and serves the connection of each event, until
 * the connector stops or, beyond the pool's base, no event came for processorTimeout */
static void _poller(void *item) {
    HttpConnector_T H = (HttpConnector_T)item;
    HttpConnector_Run *run = H->run;
    Poller *self = nullptr;
    for (int i = 0; i < run->maxPollers && !self; i++) {
        bool unused = false;
        if (run->pollers[i].used.compare_exchange_strong(unused, true)) self = &run->pollers[i];
    }
    if (!self) {
        run->live--;
        return;
    }
    self->tid.store((int)gettid(), std::memory_order_relaxed);
    int idle = H->processorTimeout > 0 ? (int)((int64_t)H->processorTimeout * 1000) : 1000;
    unsigned picks = 0;
    int idleFor = 0; // ms waited without events
    bool stop = false, served = false;
    while (!stop && !run->stopping.load(std::memory_order_relaxed)) {
        self->busySince.store(0, std::memory_order_relaxed);
        // Connections taken from a held-up worker come first
        if (run->handedCount.load(std::memory_order_relaxed) > 0) {
            InetAddress_T C = nullptr;
            {
                std::lock_guard<std::mutex> lock(run->handedLock);
                if (!run->handed.empty()) {
                    C = run->handed.back();
                    run->handed.pop_back();
                    run->handedCount.store((int)run->handed.size(), std::memory_order_relaxed);
                }
            }
            if (C) {
                _serveTaken(H, self, C);
                continue;
            }
        }
        // Above what the load needs: retire
        int pollers = run->live.load(std::memory_order_relaxed);
        if (pollers > run->basePollers && pollers > run->wanted.load(std::memory_order_relaxed) &&
            run->live.compare_exchange_strong(pollers, pollers - 1)) {
            self->used = false;
            return;
        }
        // Deferred connections: one every DEFERRED_TURN picks, else when no event is ready.
        // A worker beyond the base wakes each WANTED_FOR to see whether the load still
        // wants it: the set wakes the latest waiter first, so after a burst of blocking
        // requests the extra workers are never woken by events and would stay until
        // processorTimeout
        int wait = pollers > run->basePollers ? std::min(idle, WANTED_FOR) : idle;
        if (run->deferredCount.load(std::memory_order_relaxed) > 0) {
            InetAddress_T C = ++picks % DEFERRED_TURN == 0 ? _takeDeferred(run) : nullptr;
            if (C) {
                _serveTaken(H, self, C);
                continue;
            }
            wait = 0;
        }
        // A batch waits behind whichever of its requests blocks until the timer hands the
        // rest over: while requests have lately held their workers up, one event at a time
        struct epoll_event events[BATCH];
        bool holding = run->holding.load(std::memory_order_relaxed);
        int n = _wait(H, events, holding ? 1 : BATCH, wait, served);
        served = n > 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error_error("Connector: waiting for events failed -- %s\n", System_getLastError());
            break;
        }
        idleFor = n > 0 ? 0 : idleFor + wait;
        if (n == 0 && wait == 0) {
            if (InetAddress_T C = _takeDeferred(run)) _serveTaken(H, self, C);
            continue;
        }
        if (n == 0) {
            // Idle for processorTimeout: a worker beyond the base retires (one no longer
            // wanted retires at the top of the loop)
            if (idleFor < idle) continue;
            int live = run->live.load();
            if (live > run->basePollers && run->live.compare_exchange_strong(live, live - 1)) {
                self->used = false;
                return;
            }
            idleFor = 0; // a worker of the base counts afresh (an idle server's would overflow)
            continue;
        }
        for (int i = 0; i < n; i++) self->batch[i].store(events[i].data.u64, std::memory_order_relaxed);
        self->count.store(n, std::memory_order_relaxed);
        self->next.store(0, std::memory_order_release);
        for (int i; (i = self->next.fetch_add(1, std::memory_order_acq_rel)) < n;) {
            uint64_t event = self->batch[i].load(std::memory_order_relaxed);
            if (event == EVENT_STOP) {
                // The rest of the batch is served first: nothing taken is left unanswered
                stop = true;
                continue;
            }
            if (event == EVENT_ACCEPT) {
                _accept(H);
                continue;
            }
            int fd = (int)(uint32_t)event;
            if (event == EVENT_HANDOVER || fd < 0 || fd >= run->slotCount) continue;
            Slot &s = run->slots[fd];
            if (!_claim(s, event >> 32, true)) continue;
            if (s.slow && run->live.load(std::memory_order_relaxed) >= run->maxPollers) {
                _defer(run, s.connection);
                continue;
            }
            self->busySince.store(_tickMilli(), std::memory_order_relaxed);
            _run(H, s.connection);
            self->busySince.store(0, std::memory_order_relaxed);
        }
    }
    self->busySince.store(0, std::memory_order_relaxed);
    self->used = false;
    run->live--;
}

/* Takes the events a worker held up on one connection has not reached and hands their
 * connections to the other workers (waking one), so that a servlet that blocks holds up
 * only its own connection */
static void _handOver(HttpConnector_T H, Poller &p) {
    HttpConnector_Run *run = H->run;
    int count = p.count.load(std::memory_order_relaxed);
    if (p.next.load(std::memory_order_relaxed) >= count) return;
    int first = p.next.fetch_add(BATCH, std::memory_order_acq_rel);
    count = p.count.load(std::memory_order_relaxed);
    std::vector<InetAddress_T> taken;
    bool acceptToo = false, wakeToo = false;
    for (int i = first; i < count; i++) {
        uint64_t event = p.batch[i].load(std::memory_order_relaxed);
        int fd = (int)(uint32_t)event;
        if (event == EVENT_ACCEPT) {
            acceptToo = true;
            continue;
        }
        // The wake-up for connections handed over before: another worker must get it
        if (event == EVENT_HANDOVER) wakeToo = true;
        if (event >= EVENT_HANDOVER || fd < 0 || fd >= run->slotCount) continue;
        // Claimed as the set's event it is: a connection another worker still serves is
        // marked pending, so that its owner reads the bytes this event told of before it
        // lets the connection go (edge-triggered, the set will not tell of them again)
        Slot &s = run->slots[fd];
        if (_claim(s, event >> 32, true)) taken.push_back(s.connection);
    }
    // Connections waiting to be accepted are not left behind the held-up request either
    if (acceptToo) _accept(H);
    if (taken.empty() && !wakeToo) return;
    {
        std::lock_guard<std::mutex> lock(run->handedLock);
        run->handed.insert(run->handed.end(), taken.begin(), taken.end());
        run->handedCount.store((int)run->handed.size(), std::memory_order_relaxed);
    }
    uint64_t one = 1;
    if (write(run->handover, &one, sizeof one) < 0 && errno != EAGAIN)
        Error_error("Connector: cannot wake a worker -- %s\n", System_getLastError());
}

static void _addPollers(HttpConnector_T H, int n) {
    HttpConnector_Run *run = H->run;
    for (; n > 0; n--) {
        int live = run->live.load();
        if (live >= run->maxPollers) return;
        if (!run->live.compare_exchange_strong(live, live + 1)) continue;
        if (!Dispatcher_add(H->dispatcher, H)) {
            run->live--;
            return;
        }
    }
}

/* Whether the thread is running or waits only for a processor: a worker long on one
 * request that is not blocked is busy computing (or its core is busy), and more workers
 * would not serve it sooner. When the kernel does not tell, it counts as blocked. */
static bool _runnable(int tid) {
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return false;
    stat[n] = 0;
    // "tid (name) state ...": the name may hold anything, so the state follows the last ')'
    const char *end = strrchr(stat, ')');
    return end && end[1] == ' ' && end[2] == 'R';
}

/* Adds workers when servlets hold the pool's up: while fewer than the base are free of
 * long requests, and, when every worker is busy with some held up and events are waiting,
 * as many more as are held up */
static void _grow(HttpConnector_T H, int64_t now) {
    HttpConnector_Run *run = H->run;
    for (int i = 0; i < run->maxPollers; i++) {
        int64_t since = run->pollers[i].busySince.load(std::memory_order_relaxed);
        if (since > 0 && now - since >= HELD_UP) _handOver(H, run->pollers[i]);
    }
    int live = run->live.load();
    // Not started
    if (live == 0) return;
    // Busy pollers; of them those held up, on their connection (in a servlet, mostly) for
    // HELD_UP or longer, whether blocked or computing: a held-up poller no longer counts as
    // one that waits for events, and another takes its place, so that requests that compute
    // as long as there are cores do not leave new connections and quick requests unserved.
    // And those briefly on their request but blocked in the kernel (asleep in a servlet,
    // waiting for a socket or a lock), asked of the kernel while the pool has grown
    int held = 0, busy = 0, blocked = 0;
    bool grown = live > run->basePollers;
    for (int i = 0; i < run->maxPollers; i++) {
        int64_t since = run->pollers[i].busySince.load(std::memory_order_relaxed);
        if (since <= 0) continue;
        busy++;
        if (now - since >= HELD_UP)
            held++;
        else if (grown && !_runnable(run->pollers[i].tid.load(std::memory_order_relaxed)))
            blocked++;
    }
    // The pool keeps what it needed in the last window, and shrinks to what it needs after:
    // the base, and while requests hold their pollers up, one for each held-up poller and
    // each poller blocked however briefly. A poller briefly on a request and runnable
    // (preempted) needs no thread of its own beyond the base: counting those would keep a
    // grown pool grown under load. Nor does one blocked a moment (on a lock, a page) when
    // none is held up: the pool only grew for held-up requests, and counting those moments,
    // which some tick of a second nearly always catches under load, kept a poller beyond the
    // base for tens of seconds after the blocking ended
    if (now - run->neededSince >= WANTED_FOR) {
        run->neededBefore = run->needed;
        run->needed = 0;
        run->heldBefore = run->held;
        run->held = 0;
        run->neededSince = now;
    }
    run->held = std::max(run->held, held);
    bool holding = run->held > 0 || run->heldBefore > 0;
    run->holding.store(holding, std::memory_order_relaxed);
    run->needed = std::max(run->needed, run->basePollers + (holding ? held + blocked : 0));
    run->wanted.store(std::max(run->needed, run->neededBefore), std::memory_order_relaxed);
    // No room left to grow
    if (live >= run->maxPollers) {
        run->starved = false;
        return;
    }
    int add = 0;
    if (live - held < run->basePollers) add = run->basePollers - (live - held);
    // Every poller busy, some held up, and events waiting: as many more as are held up when
    // it was so at the tick before too, else the base. A single such tick is mostly the
    // free pollers caught on quick requests while the blocked ones sleep: adding the held-up
    // count then overshot the pool by tens of pollers every few seconds under steady
    // blocking, and each poller beyond the processors slept and woke for a request
    bool starved = false;
    if (held > 0 && busy >= live) {
        struct pollfd ready = {run->epoll, POLLIN, 0};
        starved = poll(&ready, 1, 0) == 1;
    }
    if (starved) add = std::max(add, run->starved ? held : run->basePollers);
    run->starved = starved;
    if (add <= 0) return;
    // The pool now needs what it grows to: else the new workers, finding more workers than
    // were wanted at this tick, would retire at once, and the pool would grow by its base
    // per tick however many requests wait
    run->needed = std::max(run->needed, live + add);
    run->wanted.store(std::max(run->needed, run->neededBefore), std::memory_order_relaxed);
    _addPollers(H, add);
}

/* Puts the listening socket in the set (lock held): edge-triggered, each arrival of
 * connections wakes one worker, and being put in reports those already waiting */
static bool _listen(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = EVENT_ACCEPT;
    if (epoll_ctl(run->epoll, EPOLL_CTL_ADD, ServerSocket_getSocket(H->serverSocket), &event) != 0)
        return false;
    run->accepting = true;
    return true;
}

/* Takes the listening socket out of the set (lock held) */
static void _unlisten(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    if (!run->accepting) return;
    epoll_ctl(run->epoll, EPOLL_CTL_DEL, ServerSocket_getSocket(H->serverSocket), nullptr);
    run->accepting = false;
}

/* Ends accepting for good: out of the set, then closed, so that no worker accepts on a
 * closed socket or on a descriptor that came to stand for another file */
static void _closeListening(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    if (!run) {
        if (H->serverSocket) ServerSocket_close(H->serverSocket);
        return;
    }
    std::lock_guard<std::mutex> lock(run->acceptLock);
    if (H->serverSocket) {
        _unlisten(H);
        ServerSocket_close(H->serverSocket);
    }
    run->acceptClosed = true;
    run->acceptPausedUntil = 0;
}

/* The timer's work: more workers when held up, accepting again after a pause, and on
 * every twelfth call the end of waits that ran out */
static void _service(HttpConnector_T H, int64_t now) {
    HttpConnector_Run *run = H->run;
    _grow(H, now);
    {
        std::unique_lock<std::mutex> lock(run->acceptLock, std::try_to_lock);
        if (lock && run->acceptPausedUntil && now >= run->acceptPausedUntil) {
            run->acceptPausedUntil = 0;
            if (!run->acceptClosed && !_listen(H))
                Error_error("Connector: cannot accept again -- %s\n", System_getLastError());
        }
    }
    // The worker woken by the listening socket put back in the set may have found the lock
    // still held here: its note is read now, or those connections would wait for the next
    if (run->acceptAgain.load()) _accept(H);
    if (++run->ticks % EXPIRY_TICKS) return;
    int max = run->maxSocket.load();
    for (int fd = 0; fd <= max; fd++) {
        Slot &s = run->slots[fd];
        uint64_t w = s.word.load(std::memory_order_relaxed);
        if ((w & 0xff) != SLOT_ARMED || s.deadline.load(std::memory_order_relaxed) > now)
            continue;
        if (_claim(s, _generation(w))) _expire(H, s);
    }
}

static void _tick(Timer_T timer) {
    HttpConnector_T H = (HttpConnector_T)Timer_getData(timer);
    HttpConnector_Run *run = H->run;
    if (!run || run->stopping) return;
    _service(H, _tickMilli());
}

/* Puts an accepted connection in the set, waiting for its first bytes */
static bool _admit(HttpConnector_T H, InetAddress_T C) {
    HttpConnector_Run *run = H->run;
    int fd = InetAddress_getSocket(C);
    if (fd < 0 || fd >= run->slotCount) {
        Error_error("Error: Reached max concurrent connection\n");
        errno = EMFILE;
        return false;
    }
    Slot &s = run->slots[fd];
    // The descriptor's last connection let go of the slot (_vacate, a release): its writes
    // come before ours
    (void)s.word.load(std::memory_order_acquire);
    s.connection = C;
    s.store = nullptr;
    s.handshaking = false;
    s.heard = false;
    s.slow = false;
    s.idle.store(true, std::memory_order_relaxed);
    s.budget = H->connectionTimeout;
    s.phase = H->secure ? PHASE_TLS : PHASE_HEAD;
    int max = run->maxSocket.load();
    while (fd > max && !run->maxSocket.compare_exchange_weak(max, fd)) {
    }
    s.accepted = _tickMilli();
    int64_t deadline = s.accepted + (H->secure ? SSL_ACCEPT_TIMEOUT : H->connectionTimeout);
    if (_enter(run, fd, deadline)) return true;
    int error = errno;
    _vacate(C);
    errno = error;
    return false;
}

/* Accepts the connections waiting and puts each in the set (lock held): on the worker that
 * took the listening socket's event (or the timer, when that worker is held up) */
static void _acceptWaiting(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    InetAddress_T C;
    while ((C = ServerSocket_accept(H->serverSocket))) {
        run->outOfDescriptors = false;
        InetAddress_setNonBlocking(C);
        InetAddress_setConnector(C, H);
        InetAddress_setEnableLookups(C, H->enableLookups);
        InetAddress_setMaxKeepAlive(C, H->maxKeepAliveRequests);
        if (!_admit(H, C)) {
            Error_error("Could not register a new connection with the Reactor -- %s\n",
                        System_getLastError());
            InetAddress_abort(&C);
        }
    }
    if (errno == EMFILE || errno == ENFILE) {
        // No descriptor for the next connection: stop accepting for a moment instead of
        // being woken for it again and again; the connections already open go on
        if (!run->outOfDescriptors)
            Error_error("Cannot accept new connections -- %s; accepting paused until "
                        "descriptors are free\n",
                        System_getLastError());
        run->outOfDescriptors = true;
        _unlisten(H);
        run->acceptPausedUntil = _tickMilli() + ACCEPT_PAUSE;
    }
}

/* A worker that finds another accepting does not wait for it (in a burst of connections
 * every arrival is an event, and the workers would queue on the lock instead of serving):
 * it leaves a note, which the one accepting reads after it lets go and accepts again */
static void _accept(HttpConnector_T H) {
    HttpConnector_Run *run = H->run;
    run->acceptAgain.store(true);
    while (run->acceptAgain.load()) {
        std::unique_lock<std::mutex> lock(run->acceptLock, std::try_to_lock);
        if (!lock) return;
        run->acceptAgain.store(false);
        if (run->accepting) _acceptWaiting(H);
    }
}

/* ----------------------------------------------------------- Start and stop */

void HttpConnector_start(HttpConnector_T H) {
    ASSERT(H);
    Error_debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n",
                H->ipVersion, H->scheme, H->bindAddress ? H->bindAddress : "*", H->port,
                H->processorThreads);
    auto run = std::make_unique<HttpConnector_Run>();
    run->epoll = epoll_create1(EPOLL_CLOEXEC);
    run->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    run->handover = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (run->epoll < 0 || run->wake < 0 || run->handover < 0) {
        if (run->epoll >= 0) close(run->epoll);
        if (run->wake >= 0) close(run->wake);
        if (run->handover >= 0) close(run->handover);
        THROW(IOException, "Cannot create the connection poller -- %s\n", System_getLastError());
    }
    struct epoll_event stop = {};
    stop.events = EPOLLIN; // level-triggered: every worker sees it
    stop.data.u64 = EVENT_STOP;
    epoll_ctl(run->epoll, EPOLL_CTL_ADD, run->wake, &stop);
    struct epoll_event handover = {};
    handover.events = EPOLLIN | EPOLLET; // each write wakes one worker
    handover.data.u64 = EVENT_HANDOVER;
    epoll_ctl(run->epoll, EPOLL_CTL_ADD, run->handover, &handover);
    run->slotCount = Container_Concurrency > 0 ? Container_Concurrency : DEFAULT_CONCURRENCY;
    run->slots.reset(new Slot[run->slotCount]);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    run->maxPollers = H->processorThreads;
    run->basePollers = (int)std::min<long>(cores > 0 ? cores : 1, H->processorThreads);
    run->wanted.store(run->basePollers);
    run->pollers.reset(new Poller[run->maxPollers]);
    H->run = run.release();
    H->dispatcher = Dispatcher_new(H->processorThreads, H->processorTimeout, _poller);
    H->serverSocket = ServerSocket_new(H->port, H->bindAddress, H->ipVersion);
    ServerSocket_setConnectionTimeout(H->serverSocket, H->connectionTimeout);
    ServerSocket_setSecure(H->serverSocket, H->secure);
    H->sslHosts = {H->engine, H->minTLSVersion, H->maxTLSVersion, H->ciphers};
    {
        std::lock_guard<std::mutex> lock(H->run->acceptLock);
        if (!_listen(H))
            THROW(IOException, "Cannot accept connections -- %s\n", System_getLastError());
    }
    // The workers accept, so the pool's base starts now
    _addPollers(H, H->run->basePollers);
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
    HttpConnector_Run *run = H->run;
    if (run) {
        run->stopping = true;
        if (run->timerKey >= 0) Reactor_cancelTimer(H->reactor, run->timerKey);
        uint64_t one = 1;
        if (write(run->wake, &one, sizeof one) < 0)
            Error_error("Connector: cannot wake the workers -- %s\n", System_getLastError());
    }
    // Waits for the workers: each finishes the connection it has
    if (H->dispatcher) Dispatcher_free(&H->dispatcher);
    if (run) {
        // Connections still waiting end here
        int max = run->maxSocket.load();
        for (int fd = 0; fd <= max; fd++) {
            Slot &s = run->slots[fd];
            uint64_t w = s.word.load(std::memory_order_acquire);
            if ((w & 0xff) != SLOT_ARMED || !_claim(s, _generation(w))) continue;
            _cancel(s.connection);
            _drop(s.connection);
        }
        // and those handed over or deferred that no worker took
        for (InetAddress_T C : run->handed) {
            _cancel(C);
            _drop(C);
        }
        for (InetAddress_T C : run->deferred) {
            _cancel(C);
            _drop(C);
        }
        close(run->epoll);
        close(run->wake);
        close(run->handover);
        delete run;
        H->run = nullptr;
    }
    if (H->serverSocket) ServerSocket_free(&H->serverSocket);
    Error_debug("Connector stopped\n");
}

/* ------------------------------------------------------------ Graceful stop */

/* True while a connection has a request begun: a worker has it, it waits for more of a
 * request or for the socket to take the answer, or a new request waits unread */
static bool _inProgress(HttpConnector_Run *run) {
    int max = run->maxSocket.load();
    for (int fd = 0; fd <= max; fd++) {
        Slot &s = run->slots[fd];
        int state = (int)(s.word.load(std::memory_order_acquire) & 0xff);
        if (state == SLOT_FREE) continue;
        if (state != SLOT_ARMED || !s.idle.load(std::memory_order_relaxed)) return true;
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 1) return true;
    }
    return false;
}

void HttpConnector_stopAccepting(HttpConnector_T H) {
    ASSERT(H);
    if (H->run && !H->run->draining) H->run->drainPort = HttpConnector_getLocalPort(H);
    _closeListening(H);
    HttpConnector_Run *run = H->run;
    if (run && !run->draining) {
        run->drainDeadline = Time_milli() + (int64_t)H->processorTimeout * 1000;
        run->draining = true;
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
        _service(H, now);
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
    // Armed connections are asked in one call whether bytes wait for a worker
    std::vector<struct pollfd> armed;
    std::vector<bool> idle;
    int max = run->maxSocket.load();
    for (int fd = 0; fd <= max; fd++) {
        Slot &s = run->slots[fd];
        int state = (int)(s.word.load(std::memory_order_acquire) & 0xff);
        if (state == SLOT_FREE) continue;
        load->open++;
        if (state != SLOT_ARMED) continue;
        armed.push_back({fd, POLLIN, 0});
        idle.push_back(s.idle.load(std::memory_order_relaxed));
    }
    if (!armed.empty() && poll(armed.data(), armed.size(), 0) < 0)
        for (auto &p : armed) p.revents = 0;
    for (size_t i = 0; i < armed.size(); i++) {
        if (armed[i].revents & POLLIN)
            load->queued++;
        else if (idle[i])
            load->idle++;
    }
    int live = run->live.load();
    for (int i = 0; i < run->maxPollers; i++)
        if (run->pollers[i].busySince.load(std::memory_order_relaxed) > 0) load->busyWorkers++;
    load->idleWorkers = std::max(0, live - load->busyWorkers);
}
