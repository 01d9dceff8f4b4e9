#ifndef CHANNEL_INCLUDED
#define CHANNEL_INCLUDED

#include <atomic>
#include <cstdint>

#include "ssl/SSL.h"

/*
 * A connection of a connector as its protocols see it, and what a protocol is.
 *
 * The connector's rooms: the connection set (event/ConnectionSet) says who owns each
 * connection; the worker pool (thread/WorkerPool) waits on the set and runs the channel of
 * each event; the acceptor (net/Acceptor) admits new connections into the set; and a
 * protocol speaks on each channel. A channel has one protocol at a time: a TLS connection
 * begins with the handshake's, which hands it to HTTP/1.1 (http/Channel.cpp, http/Http1).
 *
 * A protocol's functions run on the thread that owns the channel (a worker for run, the
 * timer's thread for expire, the stopping thread for drop), and return once the channel is
 * armed again (Channel_arm), closed or dropped: after that it may be another thread's.
 * A protocol keeps what it needs between events in the channel. More protocols plug in
 * beside HTTP/1.1 without touching the set, the pool or the acceptor:
 *   - HTTP/2: the handshake hands the channel to it when ALPN chose "h2"; its run reads
 *     frames into a session the channel keeps, and runs each complete stream's request
 *     as work of its own on a worker, writing frames back under the session's lock.
 *   - WebSocket: HTTP/1.1 hands the channel over after a 101 answer to an upgrade; its run
 *     reads frames and passes messages to the handler, its expire sends a ping or closes.
 */

typedef struct HttpConnector_S *HttpConnector_T;
typedef struct InetAddress_S *InetAddress_T;
typedef struct HttpStore_S *HttpStore_T;
typedef struct ConnectionSet_S *ConnectionSet_T;
typedef struct WorkerPool_S *WorkerPool_T;
typedef struct Acceptor_S *Acceptor_T;
struct Channel;

struct Protocol {
    const char *name;
    /* The channel's socket has bytes, takes more, or the channel was handed over: runs the
     * protocol's steps for as long as they need no waiting */
    void (*run)(Channel *c);
    /* The channel's wait ran out: ends it, telling the client when that is due */
    void (*expire)(Channel *c);
    /* Ends the channel at once: frees what the protocol holds and resets the socket */
    void (*drop)(Channel *c);
};

/* The live parts of a started connector, shared by its channels */
struct Channels {
    HttpConnector_T connector; // its settings
    ConnectionSet_T set = nullptr;
    WorkerPool_T pool = nullptr;
    Acceptor_T acceptor = nullptr;
    SSLHosts_T sslHosts = {};        // what TLS handshakes need
    Channel *all = nullptr;          // one per descriptor of the set
    // A graceful stop has begun: nothing more is accepted, answers close their connection
    std::atomic<bool> draining{false};
};

struct Channel {
    InetAddress_T socket = nullptr;
    Channels *home = nullptr;
    const Protocol *protocol = nullptr;
    int64_t accepted = 0;     // when, ms since the epoch
    bool slow = false;        // its last request held its worker up (see WorkerPool)
    bool handshaking = false; // the TLS handshake has begun
    // HTTP/1.1: the step to run next, the body being read, whether bytes of the head came
    // since its last wait, the body bytes of the rate window begun at windowStart (ms), and
    // the answer's bytes the socket held when the last write wait began
    int phase = 0;
    HttpStore_T store = nullptr;
    bool heard = false;
    int64_t windowStart = 0;
    int64_t windowBytes = 0;
    long unsent = 0;
};

/* The protocol of TLS connections until their handshake is done */
extern const Protocol Channel_Handshake;

/* Admits a connection just accepted: a channel on its descriptor, waiting for its first
 * bytes; false with errno when the set has no room for it */
bool Channel_open(Channels *home, InetAddress_T C);
/* Runs the channel's protocol */
void Channel_run(Channel *c);
/* The channel's next wait may last timeout ms from now */
void Channel_begin(Channel *c, long timeout);
/* Lets the channel wait for bytes (or for its socket to take more too, when write), at
 * most timeout ms from now (a negative timeout keeps the deadline); idle: it waits for a
 * request to begin. True when it is still this thread's and its step should run again,
 * false when another thread may own it (or it was dropped) */
bool Channel_arm(Channel *c, bool write, long timeout, bool idle = false);
/* Hands a channel the calling thread owns to a worker, which runs it: the timer's thread
 * found it has work */
void Channel_give(Channel *c);
/* The channel ends: orderly, or reset. Its slot is given up first */
void Channel_close(Channel *c);
void Channel_abort(Channel *c);

#endif
