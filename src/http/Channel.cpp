#include "http/Channel.h"

#include <algorithm>
#include <cerrno>

#include "event/ConnectionSet.h"
#include "http/Http1.h"
#include "http/HttpConnector.h"
#include "kernel/Error.h"
#include "net/InetAddress.h"
#include "system/Net.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/WorkerPool.h"

// Each step of a TLS handshake may wait this long, in ms
#define SSL_ACCEPT_TIMEOUT 3000

bool Channel_open(Channels *home, InetAddress_T C) {
    HttpConnector_T H = home->connector;
    int fd = InetAddress_getSocket(C);
    if (fd < 0 || fd >= ConnectionSet_getSlots(home->set)) {
        Error_error("Error: Reached max concurrent connection\n");
        errno = EMFILE;
        return false;
    }
    // The descriptor's last channel gave its slot up: its writes come before ours
    (void)ConnectionSet_isFree(home->set, fd);
    InetAddress_setConnector(C, H);
    InetAddress_setEnableLookups(C, HttpConnector_getEnableLookups(H));
    InetAddress_setMaxKeepAlive(C, HttpConnector_getMaxKeepAliveRequests(H));
    bool secure = HttpConnector_getSecure(H);
    long timeout = (long)HttpConnector_getConnectionTimeout(H) * 1000;
    Channel &c = home->all[fd];
    c.socket = C;
    c.home = home;
    c.protocol = secure ? &Channel_Handshake : &Http1_Protocol;
    c.slow = false;
    c.handshaking = false;
    Http1_open(&c);
    c.accepted = Time_coarseMilli();
    if (ConnectionSet_enter(home->set, fd, &c, c.accepted + (secure ? SSL_ACCEPT_TIMEOUT : timeout)))
        return true;
    int error = errno;
    ConnectionSet_vacate(home->set, fd);
    c.socket = nullptr;
    errno = error;
    return false;
}

void Channel_run(Channel *c) {
    c->protocol->run(c);
}

void Channel_give(Channel *c) {
    WorkerPool_give(c->home->pool, c);
}

void Channel_begin(Channel *c, long timeout) {
    ConnectionSet_setDeadline(c->home->set, InetAddress_getSocket(c->socket),
                              Time_coarseMilli() + timeout);
}

bool Channel_arm(Channel *c, bool write, long timeout, bool idle) {
    ConnectionSet_T set = c->home->set;
    int fd = InetAddress_getSocket(c->socket);
    ConnectionSet_setIdle(set, fd, idle);
    if (timeout >= 0) ConnectionSet_setDeadline(set, fd, Time_coarseMilli() + timeout);
    int rc = ConnectionSet_arm(set, fd, write);
    if (rc >= 0) return rc == 1;
    Error_error("Could not register connection from [%s] with Reactor -- %s\n",
                InetAddress_getRemoteHostAddress(c->socket), System_getLastError());
    c->protocol->drop(c);
    return false;
}

/* Gives up the slot of a channel about to end: the descriptor's next connection comes
 * with a new generation */
static InetAddress_T _vacate(Channel *c) {
    InetAddress_T C = c->socket;
    int fd = InetAddress_getSocket(C);
    if (ConnectionSet_holds(c->home->set, fd, c)) {
        c->socket = nullptr;
        c->store = nullptr;
        ConnectionSet_vacate(c->home->set, fd);
    }
    return C;
}

void Channel_close(Channel *c) {
    InetAddress_T C = _vacate(c);
    InetAddress_free(&C);
}

void Channel_abort(Channel *c) {
    InetAddress_T C = _vacate(c);
    InetAddress_abort(&C);
}

/* ------------------------------------------------------------ TLS handshake */

static void _handshakeExpired(Channel *c) {
    Error_debug("[client %s] -- SSL accept timed out\n",
                InetAddress_getRemoteHostAddress(c->socket));
    Channel_abort(c);
}

/* Runs the handshake while it needs no waiting, each step within SSL_ACCEPT_TIMEOUT and the
 * whole within the connection timeout of the connection's start; once done, HTTP/1.1 takes
 * the channel, and the head's time counts from the connection's start too (the handshake
 * took its part) */
static void _handshake(Channel *c) {
    InetAddress_T C = c->socket;
    long timeout = (long)HttpConnector_getConnectionTimeout(c->home->connector) * 1000;
    for (;;) {
        int status = c->handshaking ? SSLAccept_retry(C) : SSLAccept(C, &c->home->sslHosts);
        c->handshaking = true;
        long left = timeout - (long)(Time_coarseMilli() - c->accepted);
        if (status == SSL_Accepted) {
            if (left < 1) left = 1;
            Http1_open(c);
            Channel_begin(c, left);
            c->protocol = &Http1_Protocol;
            return Channel_run(c);
        }
        if (status != SSL_WantRead && status != SSL_WantWrite) return Channel_abort(c);
        if (left <= 0) return _handshakeExpired(c);
        if (!Channel_arm(c, status == SSL_WantWrite, std::min<long>(SSL_ACCEPT_TIMEOUT, left)))
            return;
    }
}

const Protocol Channel_Handshake = {"tls", _handshake, _handshakeExpired, Channel_abort};
