/*
 * Keeps every open connection to one database URL in a list guarded by one mutex; each connection
 * is either idle (available) or handed out. getConnection hands out the first idle connection that
 * answers a ping, else opens a new one while the maximum allows. returnConnection clears a
 * connection and marks it idle, or closes it when it no longer works. start opens the initial
 * connections and, when a reaper period is set, starts a thread that sweeps out broken and surplus
 * idle ones; free stops that thread before closing every connection. Opening, clearing and freeing
 * connections run outside the lock, and database errors go through ConnectionPool_abort, which
 * throws.
 */
#include "db/ConnectionPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "exceptions/Exception.h"
#include "util/Str.h"

// When nonzero, _debug writes pool messages to stderr.
int ConnectionPool_Debug = 0;

#define DEFAULT_INITIAL_CONNECTIONS 5
#define DEFAULT_MAX_CONNECTIONS 20

struct ConnectionPool_S {
    URL_T url = nullptr;
    std::mutex mutex;
    std::vector<Connection_T> connections; // every open connection
    // Counting connections still being opened keeps callers that check the maximum at the same
    // time under it. With max 20, 19 open and one opening, a further caller is refused.
    int opening = 0;                       // being opened outside the lock, counted as open
    int initial = DEFAULT_INITIAL_CONNECTIONS;
    int max = DEFAULT_MAX_CONNECTIONS;
    // With 0, start creates no reaper thread.
    int reaper = 0; // seconds between sweeps, 0 for none
    void (*abortHandler)(const char *error) = nullptr;
    bool started = false;
    bool stopping = false;
    std::condition_variable wake; // ends the reaper's wait when stopping
    std::thread reaperThread;
};

static void _debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void _debug(const char *format, ...) {
    if (ConnectionPool_Debug) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
    }
}

static long long _now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

/* Takes C out of the pool's list; the lock is held */
static void _remove(ConnectionPool_T P, Connection_T C) {
    // Removing a connection that is not in the list does nothing.
    auto i = std::find(P->connections.begin(), P->connections.end(), C);
    if (i != P->connections.end()) P->connections.erase(i);
}

/* Closes idle connections that stopped working, and those idle for a whole reaper
 * period while more than the initial number are open */
static void _reap(ConnectionPool_T P) {
    std::vector<Connection_T> closed;
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        std::vector<Connection_T> idle;
        for (Connection_T C : P->connections)
            if (Connection_isAvailable(C)) idle.push_back(C);
        // Longest idle first
        std::sort(idle.begin(), idle.end(), [](Connection_T a, Connection_T b) {
            return Connection_getLastAccessedTime(a) < Connection_getLastAccessedTime(b);
        });
        long long now = _now();
        int open = (int)P->connections.size();
        for (Connection_T C : idle) {
            // Age only counts while more than the initial number are open, and open drops with
            // each close. With initial 5, 8 open and 4 old idle ones, three are closed and the
            // fourth is kept. A broken connection is closed regardless; an expired one is not
            // pinged.
            bool expired =
                open > P->initial && now - Connection_getLastAccessedTime(C) >= P->reaper;
            if (expired || !Connection_ping(C)) {
                _remove(P, C);
                closed.push_back(C);
                open--;
            }
        }
    }
    if (!closed.empty()) _debug("Database pool: reaped %zu connection(s)\n", closed.size());
    // Taken out of the list under the lock so no caller can be handed them, but freed after it is
    // released because freeing may talk to the server.
    for (Connection_T C : closed) Connection_free(&C);
}

static void _reaper(ConnectionPool_T P) {
    std::unique_lock<std::mutex> lock(P->mutex);
    while (!P->stopping) {
        // The predicate makes wait_for answer true once free has set stopping, which ends the
        // thread. After a full period it answers false and a sweep runs. The lock is dropped for
        // the sweep because _reap takes the same non-recursive mutex.
        if (P->wake.wait_for(lock, std::chrono::seconds(P->reaper), [P] { return P->stopping; }))
            break;
        lock.unlock();
        _reap(P);
        lock.lock();
    }
}

/* A new connection while the maximum allows, else null; the lock is not held */
static Connection_T _open(ConnectionPool_T P, std::string &error) {
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        // Connections being opened count toward the maximum.
        if ((int)P->connections.size() + P->opening >= P->max) {
            error = "maximum number of connections reached";
            return nullptr;
        }
        P->opening++;
    }
    // Opening can be slow, so it runs without the lock while the reserved count holds the slot.
    Connection_T C = Connection_new(P, error);
    std::lock_guard<std::mutex> lock(P->mutex);
    P->opening--;
    // The new connection stays not available because it goes straight to the caller.
    if (C) P->connections.push_back(C);
    return C;
}

/* -- Public */

bool Connection_isSupported(const char *protocol) {
    // Connection_new picks the driver from this same protocol word.
    return Str_isEqual(protocol, "sqlite") || Str_isEqual(protocol, "postgresql");
}

ConnectionPool_T ConnectionPool_new(URL_T url) {
    ASSERT(url);
    if (!Connection_isSupported(URL_getProtocol(url)))
        THROW(SQLException, "Database protocol '%s' not supported", URL_getProtocol(url));
    auto P = new ConnectionPool_S;
    P->url = url;
    return P;
}

void ConnectionPool_free(ConnectionPool_T *P) {
    ASSERT(P && *P);
    ConnectionPool_T pool = *P;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        // stopping is set under the lock so the reaper's predicate sees it, and then the reaper is
        // woken.
        pool->stopping = true;
    }
    pool->wake.notify_all();
    // The reaper is joined first so no sweep touches the list while it is being freed.
    if (pool->reaperThread.joinable()) pool->reaperThread.join();
    // Handed-out connections are in the list too, so these are freed with the rest.
    for (Connection_T C : pool->connections) Connection_free(&C);
    delete pool;
    *P = nullptr;
}

URL_T ConnectionPool_getURL(ConnectionPool_T P) {
    ASSERT(P);
    return P->url;
}

void ConnectionPool_setInitialConnections(ConnectionPool_T P, int n) {
    ASSERT(P);
    ASSERT(n >= 0);
    std::lock_guard<std::mutex> lock(P->mutex);
    P->initial = n;
}

void ConnectionPool_setMaxConnections(ConnectionPool_T P, int n) {
    ASSERT(P);
    ASSERT(n >= 0);
    std::lock_guard<std::mutex> lock(P->mutex);
    P->max = n;
}

void ConnectionPool_setReaper(ConnectionPool_T P, int seconds) {
    ASSERT(P);
    // The period is read by start, which starts a reaper only when a period is set, and by the
    // reaper itself.
    ASSERT(seconds > 0);
    std::lock_guard<std::mutex> lock(P->mutex);
    P->reaper = seconds;
}

void ConnectionPool_setAbortHandler(ConnectionPool_T P, void (*handler)(const char *error)) {
    ASSERT(P);
    std::lock_guard<std::mutex> lock(P->mutex);
    P->abortHandler = handler;
}

void ConnectionPool_start(ConnectionPool_T P) {
    ASSERT(P);
    int initial;
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        // A second start does nothing.
        if (P->started) return;
        // The initial count is capped by the maximum: initial 5 with max 3 opens 3.
        initial = std::min(P->initial, P->max);
    }
    // Counting from the current size means connections already opened through getConnection count
    // toward the initial number.
    for (int i = ConnectionPool_size(P); i < initial; i++) {
        std::string error;
        Connection_T C = Connection_new(P, error);
        if (!C) {
            char message[EXCEPTION_MESSAGE_LENGTH];
            snprintf(message, sizeof message, "Failed to start connection pool -- %s",
                     error.c_str());
            // ConnectionPool_abort throws, so a null connection never reaches the lines below.
            ConnectionPool_abort(P, message);
        }
        // The initial connections start out idle, ready for getConnection.
        Connection_setAvailable(C, true);
        std::lock_guard<std::mutex> lock(P->mutex);
        P->connections.push_back(C);
    }
    std::lock_guard<std::mutex> lock(P->mutex);
    P->started = true;
    // The thread starts while the lock is held, and its first wait blocks until start releases the
    // lock.
    if (P->reaper > 0) P->reaperThread = std::thread(_reaper, P);
    _debug("Database pool: started with %d connection(s) to %s://%s%s\n",
           (int)P->connections.size(), URL_getProtocol(P->url),
           URL_getHost(P->url) ? URL_getHost(P->url) : "",
           URL_getPath(P->url) ? URL_getPath(P->url) : "");
}

Connection_T ConnectionPool_getConnection(ConnectionPool_T P) {
    ASSERT(P);
    std::vector<Connection_T> dead;
    Connection_T found = nullptr;
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        // i advances only past busy connections; erasing a dead one moves the next entry into slot
        // i. The loop stops at the first usable idle connection.
        for (size_t i = 0; i < P->connections.size() && !found;) {
            Connection_T C = P->connections[i];
            if (!Connection_isAvailable(C)) {
                i++;
            } else if (!Connection_ping(C)) {
                P->connections.erase(P->connections.begin() + (long)i);
                dead.push_back(C);
            } else {
                Connection_setAvailable(C, false);
                found = C;
            }
        }
    }
    // Dead connections are freed after the lock is released.
    for (Connection_T C : dead) Connection_free(&C);
    if (found) return found;
    std::string error;
    // With no idle connection, a new one is opened while the maximum allows. Otherwise, or when
    // opening fails, null is returned and the reason is only logged, so the caller has to check
    // for null.
    Connection_T C = _open(P, error);
    if (!C) _debug("Database pool: no connection -- %s\n", error.c_str());
    return C;
}

int ConnectionPool_size(ConnectionPool_T P) {
    ASSERT(P);
    std::lock_guard<std::mutex> lock(P->mutex);
    return (int)P->connections.size();
}

int ConnectionPool_active(ConnectionPool_T P) {
    ASSERT(P);
    std::lock_guard<std::mutex> lock(P->mutex);
    return (int)std::count_if(P->connections.begin(), P->connections.end(),
                              [](Connection_T C) { return !Connection_isAvailable(C); });
}

void ConnectionPool_returnConnection(ConnectionPool_T P, Connection_T C) {
    ASSERT(P);
    ASSERT(C);
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        // A connection that is already idle was returned before, and the second return is ignored.
        if (Connection_isAvailable(C)) return; // closed twice
    }
    // Statements and an open transaction end outside the lock: they may talk to a server
    bool usable = Connection_clear(C);
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        if (usable) {
            // Marking it idle also restamps the time the reaper measures from.
            Connection_setAvailable(C, true);
            return;
        }
        // An unusable connection leaves the list under the lock and is freed after it.
        _remove(P, C);
    }
    _debug("Database pool: closed a connection that stopped working\n");
    Connection_free(&C);
}

void ConnectionPool_abort(ConnectionPool_T P, const char *error) {
    ASSERT(P);
    void (*handler)(const char *);
    {
        std::lock_guard<std::mutex> lock(P->mutex);
        // The handler is copied under the lock and called without it, so the handler runs without
        // the pool's mutex held.
        handler = P->abortHandler;
    }
    _debug("Database error: %s\n", error);
    if (handler) handler(error);
    // This function never returns normally; callers rely on that to skip their code that follows
    // an error.
    THROW(SQLException, "%s", error);
    abort(); // not reached: an exception nobody catches ends the process
}
