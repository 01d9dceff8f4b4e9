/*
 * Holds one TCP connection, accepted or outbound, with its peer address, TLS session, streams and
 * the request and response in progress. Per-request things live in an arena that
 * InetAddress_release empties between requests, while the host names, the remote address and,
 * during pipelining, the input stream live on the heap for the connection's life. Streams are made
 * on first use with the current blocking timeout and TLS session, and the setters update those
 * already made. InetAddress_free closes the socket with a shutdown and InetAddress_abort resets
 * it; both first end the TLS session, the response and the output.
 */
#include "net/InetAddress.h"

#include <cstring>
#include <sys/socket.h>

#include "exceptions/Exception.h"
#include "http/HttpResponse.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "util/Str.h"

#include "ssl/SSL.h"

/* Stream timeout of a blocking connection; 0 when not blocking */
#define BLOCKING_TIMEOUT 3000
#define ADDRESS_SIZE 41
#define NAME_SIZE 256

struct InetAddress_S {
    // For an accepted connection the listening port, for an outbound one the port connected to;
    // the port getters read it that way.
    int port;
    SSL_T ssl;
    int socket;
    struct sockaddr_storage addr;
    socklen_t addrLen;
    // Requests the connection may still serve; InetAddress_setKeepAlive counts it down.
    int keepAlive;
    // -1 until InetAddress_getRemoteHostPort first works it out.
    int remotePort;
    HttpConnector_T connector;
    bool blocking;
    bool enableLookups;
    bool outbound;
    // Emptied, not disposed, by InetAddress_release; the local address and the streams made by the
    // getters live in it.
    Arena_T arena;
    HttpRequest_T request;
    HttpResponse_T response;
    // Names found once and kept for the connection's life (a lookup may ask DNS)
    char *localHostName;
    char *remoteHostName;
    char *remoteAddress;
    char *localAddress; // in the arena, made again for each request
    InputStream_T inputStream;
    OutputStream_T outputStream;
    // The input stream is on the heap, not in the arena: it holds bytes of the next
    // request that came with the previous one (a pipelining client) and is kept across
    // requests while it does
    bool ownStream;
};

// The peer address is copied, so addr need not outlive the call; keepAlive starts at 100 requests,
// the remote port unknown and the connection blocking.
InetAddress_T InetAddress_new(int port, int socket, const struct sockaddr *addr, int addrLen,
                              bool outbound) {
    ASSERT(addr);
    ASSERT(addrLen > 0 && addrLen <= (int)sizeof(struct sockaddr_storage));
    InetAddress_T I;
    NEW(I);
    I->port = port;
    I->socket = socket;
    memcpy(&I->addr, addr, (size_t)addrLen);
    I->addrLen = (socklen_t)addrLen;
    I->keepAlive = 100;
    I->remotePort = -1;
    I->blocking = true;
    I->outbound = outbound;
    I->arena = Arena_new();
    return I;
}

/* What every end of a connection does before the socket goes: TLS, response, output */
static void _finish(InetAddress_T I) {
    if (I->ssl) SSLRelease(&I->ssl);
    if (I->response) HttpResponse_free(&I->response);
    if (I->outputStream) OutputStream_end(I->outputStream);
}

static void _dispose(InetAddress_T *I) {
    // Only a heap stream is freed here; one in the arena goes with Arena_dispose.
    if ((*I)->ownStream && (*I)->inputStream) InputStream_free(&(*I)->inputStream);
    FREE((*I)->localHostName);
    FREE((*I)->remoteHostName);
    FREE((*I)->remoteAddress);
    Arena_dispose(&(*I)->arena);
    FREE(*I);
}

void InetAddress_free(InetAddress_T *I) {
    ASSERT(I && *I);
    _finish(*I);
    Net_shutdown((*I)->socket, SHUT_RDWR);
    Net_close((*I)->socket);
    _dispose(I);
}

void InetAddress_abort(InetAddress_T *I) {
    ASSERT(I && *I);
    _finish(*I);
    // Net_abort instead of shutdown and close; the acceptor ends a connection its admit function
    // refused this way.
    Net_abort((*I)->socket);
    _dispose(I);
}

static long _timeout(InetAddress_T I) {
    return I->blocking ? BLOCKING_TIMEOUT : 0;
}

// Ends a request but not the connection: the TLS session, the names and the socket stay, and
// unread input is carried over to the next request.
void InetAddress_release(InetAddress_T I) {
    ASSERT(I);
    if (I->response) HttpResponse_free(&I->response);
    if (I->outputStream) OutputStream_end(I->outputStream);
    InputStream_T kept = nullptr;
    if (I->inputStream) {
        const char *bytes;
        int n = InputStream_unread(I->inputStream, &bytes);
        if (n > 0 && I->ownStream) {
            // Pipelining goes on: the stream stays, its next request moved to the front
            kept = I->inputStream;
            InputStream_restart(kept);
        } else if (n > 0) {
            // The arena's stream goes with the request: its unread bytes move to a stream
            // of the connection's own
            kept = InputStream_new(I->socket);
            InputStream_preload(kept, bytes, n);
            if (I->ssl) InputStream_setSSL(kept, I->ssl);
            I->ownStream = true;
        } else if (I->ownStream) {
            InputStream_free(&I->inputStream);
            I->ownStream = false;
        }
        // The carried stream follows the connection's present blocking mode, which may have
        // changed since the stream was made.
        if (kept) InputStream_setTimeout(kept, _timeout(I));
    }
    // Arena_free keeps the arena for the next request; the pointers cleared below pointed into it
    // or were freed above.
    Arena_free(I->arena);
    I->request = nullptr;
    I->response = nullptr;
    I->localAddress = nullptr;
    I->inputStream = kept;
    I->outputStream = nullptr;
}

/* ---------------------------------------------------------- Streams */

void InetAddress_setNonBlocking(InetAddress_T I) {
    ASSERT(I);
    I->blocking = false;
    // Streams made later take the mode from _timeout.
    if (I->inputStream) InputStream_setTimeout(I->inputStream, 0);
    if (I->outputStream) OutputStream_setTimeout(I->outputStream, 0);
}

void InetAddress_setBlocking(InetAddress_T I) {
    ASSERT(I);
    I->blocking = true;
    if (I->inputStream) InputStream_setTimeout(I->inputStream, BLOCKING_TIMEOUT);
    if (I->outputStream) OutputStream_setTimeout(I->outputStream, BLOCKING_TIMEOUT);
}

bool InetAddress_isBlocking(InetAddress_T I) {
    ASSERT(I);
    return I->blocking;
}

InputStream_T InetAddress_getInputStream(InetAddress_T I) {
    ASSERT(I);
    if (!I->inputStream) {
        // In the arena, so it goes with the request unless InetAddress_release moves its unread
        // bytes to the heap.
        I->inputStream = InputStream_alloc(I->arena, I->socket);
        InputStream_setTimeout(I->inputStream, _timeout(I));
        if (I->ssl) InputStream_setSSL(I->inputStream, I->ssl);
    }
    return I->inputStream;
}

OutputStream_T InetAddress_getOutputStream(InetAddress_T I) {
    ASSERT(I);
    if (!I->outputStream) {
        I->outputStream = OutputStream_alloc(I->arena, I->socket);
        OutputStream_setTimeout(I->outputStream, _timeout(I));
        if (I->ssl) OutputStream_setSSL(I->outputStream, I->ssl);
    }
    return I->outputStream;
}

void InetAddress_setSSL(InetAddress_T I, SSL_T ssl) {
    ASSERT(I);
    ASSERT(ssl);
    // Streams not yet made pick the session up in their getters.
    I->ssl = ssl;
    if (I->inputStream) InputStream_setSSL(I->inputStream, ssl);
    if (I->outputStream) OutputStream_setSSL(I->outputStream, ssl);
}

SSL_T InetAddress_getSSL(InetAddress_T I) {
    ASSERT(I);
    return I->ssl;
}

bool InetAddress_isSecure(InetAddress_T I) {
    ASSERT(I);
    return I->ssl != nullptr;
}

/* ---------------------------------------------------------- Keep-alive */

int InetAddress_getKeepAlive(InetAddress_T I) {
    ASSERT(I);
    return I->keepAlive;
}

void InetAddress_setMaxKeepAlive(InetAddress_T I, int requests) {
    ASSERT(I);
    ASSERT(requests >= 0);
    I->keepAlive = requests;
}

bool InetAddress_hasPendingInput(InetAddress_T I) {
    ASSERT(I);
    // Bytes already read off the socket, in the stream's buffer or decrypted by TLS, do not show
    // as readiness of the socket, so a wait on the socket alone could miss them.
    if (I->inputStream && InputStream_buffered(I->inputStream) > 0) return true;
    return I->ssl && SSLPending(I->ssl) > 0;
}

int InetAddress_setKeepAlive(InetAddress_T I, bool keep) {
    ASSERT(I);
    // Example: from the initial 100, each kept request leaves 99, 98 and so on down to 0, where it
    // stays; a refusal sets 0 at once. The caller gets the requests left.
    if (!keep)
        I->keepAlive = 0;
    else if (I->keepAlive > 0)
        I->keepAlive--;
    return I->keepAlive;
}

/* ---------------------------------------------------------- Names and addresses */

/* A string buffer of the connection, made in the arena on first use; fresh tells
 * whether it was just made (and so still needs filling) */
static char *_buffer(InetAddress_T I, char *&slot, int size, bool *fresh) {
    *fresh = slot == nullptr;
    if (*fresh) {
        slot = (char *)Arena_alloc(I->arena, size);
        *slot = 0;
    }
    return slot;
}

static const struct sockaddr *_peer(InetAddress_T I) {
    return (const struct sockaddr *)&I->addr;
}

const char *InetAddress_getRemoteHostAddress(InetAddress_T I) {
    ASSERT(I);
    // Made once for the connection: its peer does not change
    if (!I->remoteAddress) {
        char buf[ADDRESS_SIZE] = "";
        Net_getAddrInfo(_peer(I), I->addrLen, buf, ADDRESS_SIZE);
        // On the heap, so InetAddress_release keeps it; _dispose frees it.
        I->remoteAddress = Str_dup(buf);
    }
    return I->remoteAddress;
}

const char *InetAddress_getRemoteHostName(InetAddress_T I) {
    ASSERT(I);
    if (!I->remoteHostName) {
        char buf[NAME_SIZE] = "";
        // Lookups on give the peer's name, off its numeric address; the first call decides, since
        // the result is cached whatever enableLookups becomes later.
        if (I->enableLookups)
            Net_getNameInfo(_peer(I), I->addrLen, buf, NAME_SIZE);
        else
            Net_getAddrInfo(_peer(I), I->addrLen, buf, NAME_SIZE);
        I->remoteHostName = Str_dup(buf);
    }
    return I->remoteHostName;
}

int InetAddress_getRemoteHostPort(InetAddress_T I) {
    ASSERT(I);
    // An outbound connection's peer port is the port it connected to; an accepted one's comes from
    // the peer address. Example: a client connecting from port 51000 to a server on 8080 gives
    // 51000 here and 8080 as the local port.
    if (I->remotePort == -1) I->remotePort = I->outbound ? I->port : Net_getPort(_peer(I));
    return I->remotePort;
}

const char *InetAddress_getLocalHostName(InetAddress_T I) {
    ASSERT(I);
    if (!I->localHostName) {
        char buf[NAME_SIZE] = "";
        // Same rule as the remote name, for the socket's local end.
        if (I->enableLookups)
            Net_getLocalNameInfo(I->socket, buf, NAME_SIZE);
        else
            Net_getLocalAddrInfo(I->socket, buf, NAME_SIZE);
        I->localHostName = Str_dup(buf);
    }
    return I->localHostName;
}

const char *InetAddress_getLocalHostAddress(InetAddress_T I) {
    ASSERT(I);
    bool fresh;
    // Kept in the arena, so after each InetAddress_release the address is looked up again.
    char *buf = _buffer(I, I->localAddress, ADDRESS_SIZE, &fresh);
    if (fresh) Net_getLocalAddrInfo(I->socket, buf, ADDRESS_SIZE);
    return buf;
}

int InetAddress_getLocalHostPort(InetAddress_T I) {
    ASSERT(I);
    // The reverse of the remote port: outbound asks the socket for the port it was given, accepted
    // uses the stored port.
    return I->outbound ? Net_getLocalPort(I->socket) : I->port;
}

int InetAddress_getVersion(InetAddress_T I) {
    ASSERT(I);
    return Net_getIPVersion(_peer(I));
}

/* ---------------------------------------------------------- Plain accessors */

Arena_T InetAddress_getArena(InetAddress_T I) {
    ASSERT(I);
    return I->arena;
}

HttpRequest_T InetAddress_getRequest(InetAddress_T I) {
    ASSERT(I);
    return I->request;
}

// The record only forgets the request in InetAddress_release; it never frees it.
void InetAddress_setRequest(InetAddress_T I, HttpRequest_T request) {
    ASSERT(I);
    I->request = request;
}

HttpResponse_T InetAddress_getResponse(InetAddress_T I) {
    ASSERT(I);
    return I->response;
}

// The record frees this response in InetAddress_release, InetAddress_free and InetAddress_abort.
void InetAddress_setResponse(InetAddress_T I, HttpResponse_T response) {
    ASSERT(I);
    I->response = response;
}

HttpConnector_T InetAddress_getConnector(InetAddress_T I) {
    ASSERT(I);
    return I->connector;
}

void InetAddress_setConnector(InetAddress_T I, HttpConnector_T connector) {
    ASSERT(I);
    I->connector = connector;
}

int InetAddress_getSocket(InetAddress_T I) {
    ASSERT(I);
    return I->socket;
}

bool InetAddress_getEnableLookups(InetAddress_T I) {
    ASSERT(I);
    return I->enableLookups;
}

void InetAddress_setEnableLookups(InetAddress_T I, bool enable) {
    ASSERT(I);
    I->enableLookups = enable;
}
