#include "net/Acceptor.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "event/ConnectionSet.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "system/OS.h"
#include "system/Time.h"

// Pause after accept ran out of descriptors, in ms
#define ACCEPT_PAUSE 100

struct Acceptor_S {
    ServerSocket_T socket;
    ConnectionSet_T set;
    uint64_t tag;
    Acceptor_Admit admit;
    void *data;
    // Keeps the socket from being taken out of the set and closed while a worker accepts
    std::mutex lock;
    bool listening = false;          // in the set
    std::atomic<bool> again{false};  // more came while a worker was accepting
    bool closed = false;             // accepting ended for good
    int64_t pausedUntil = 0;         // accepting waits for descriptors until then
    bool outOfDescriptors = false;   // logged for this episode
};

Acceptor_T Acceptor_new(ServerSocket_T socket, ConnectionSet_T set, uint64_t tag,
                        Acceptor_Admit admit, void *data) {
    ASSERT(socket);
    ASSERT(set);
    ASSERT(admit);
    Acceptor_T A = new Acceptor_S;
    A->socket = socket;
    A->set = set;
    A->tag = tag;
    A->admit = admit;
    A->data = data;
    return A;
}

void Acceptor_free(Acceptor_T *A) {
    ASSERT(A && *A);
    delete *A;
    *A = nullptr;
}

/* Puts the socket in the set (lock held): edge-triggered, each arrival of connections
 * wakes one worker, and being put in reports those already waiting */
static bool _listen(Acceptor_T A) {
    if (!ConnectionSet_watch(A->set, ServerSocket_getSocket(A->socket), A->tag)) return false;
    A->listening = true;
    return true;
}

/* Takes the socket out of the set (lock held) */
static void _unlisten(Acceptor_T A) {
    if (!A->listening) return;
    ConnectionSet_unwatch(A->set, ServerSocket_getSocket(A->socket));
    A->listening = false;
}

bool Acceptor_listen(Acceptor_T A) {
    ASSERT(A);
    std::lock_guard<std::mutex> lock(A->lock);
    return _listen(A);
}

/* Accepts the connections waiting and admits each (lock held) */
static void _acceptWaiting(Acceptor_T A) {
    InetAddress_T C;
    while ((C = ServerSocket_accept(A->socket))) {
        A->outOfDescriptors = false;
        InetAddress_setNonBlocking(C);
        if (!A->admit(A->data, C)) {
            Error_error("Could not register a new connection with the Reactor -- %s\n",
                        System_getLastError());
            InetAddress_abort(&C);
        }
    }
    if (errno == EMFILE || errno == ENFILE) {
        // No descriptor for the next connection: stop accepting for a moment instead of
        // being woken for it again and again; the connections already open go on
        if (!A->outOfDescriptors)
            Error_error("Cannot accept new connections -- %s; accepting paused until "
                        "descriptors are free\n",
                        System_getLastError());
        A->outOfDescriptors = true;
        _unlisten(A);
        A->pausedUntil = Time_coarseMilli() + ACCEPT_PAUSE;
    }
}

/* A worker that finds another accepting does not wait for it (in a burst of connections
 * every arrival is an event, and the workers would queue on the lock instead of serving):
 * it leaves a note, which the one accepting reads after it lets go and accepts again */
void Acceptor_accept(Acceptor_T A) {
    ASSERT(A);
    A->again.store(true);
    while (A->again.load()) {
        std::unique_lock<std::mutex> lock(A->lock, std::try_to_lock);
        if (!lock) return;
        A->again.store(false);
        if (A->listening) _acceptWaiting(A);
    }
}

void Acceptor_service(Acceptor_T A, int64_t now) {
    ASSERT(A);
    {
        std::unique_lock<std::mutex> lock(A->lock, std::try_to_lock);
        if (lock && A->pausedUntil && now >= A->pausedUntil) {
            A->pausedUntil = 0;
            if (!A->closed && !_listen(A))
                Error_error("Connector: cannot accept again -- %s\n", System_getLastError());
        }
    }
    // The worker woken by the socket put back in the set may have found the lock still held
    // here: its note is read now, or those connections would wait for the next call
    if (A->again.load()) Acceptor_accept(A);
}

void Acceptor_close(Acceptor_T A) {
    ASSERT(A);
    std::lock_guard<std::mutex> lock(A->lock);
    _unlisten(A);
    ServerSocket_close(A->socket);
    A->closed = true;
    A->pausedUntil = 0;
}
