/*
 * An outbound connection: Socket_new copies the host, gets the descriptor from Net_createSocket,
 * and from then on works through the connection object in inet, which holds TLS and hands out the
 * streams. The streams are fetched once and cached, and Socket_setInetAddress drops that cache
 * when the connection changes. Socket_free flushes pending output before an orderly close, while
 * Socket_abort resets at once; both free the host copy. The name helpers forward to the Net layer.
 */
#include "net/Socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "exceptions/Exception.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "util/Str.h"

#include "ssl/SSL.h"

/* Output buffer size of an outbound connection: two full segments */
#define SOCKET_BUFFER_SIZE 2920

struct Socket_S {
    int port;
    int socket;
    bool closed;
    char *host;
    InputStream_T inputStream;
    OutputStream_T outputStream;
    // Owns the descriptor and TLS; it is ended by Socket_free or Socket_abort, never by _free.
    InetAddress_T inet;
};

/* Frees a socket's own parts; the connection is ended by the caller */
static void _free(Socket_T *S) {
    FREE((*S)->host);
    FREE(*S);
}

Socket_T Socket_new(const char *host, int port, bool secure) {
    ASSERT(host);
    ASSERT(port >= 0);
    Socket_T S;
    NEW(S);
    S->host = Str_dup(host);
    S->port = port;
    TRY
        S->socket = Net_createSocket(S);
        if (S->socket < 0) THROW(IOException, "%s", strerror(errno));
        // TLS is started only when asked for and not already in place, with host as the server
        // name.
        if (secure && !InetAddress_isSecure(S->inet)) SSLConnect(S->inet, S->host);
        InetAddress_setEnableLookups(S->inet, true);
        // On any exception, a connection made so far is reset rather than closed orderly, the
        // object is freed and the exception goes on to the caller, who is left nothing to free.
        ELSE if (S->inet) InetAddress_abort(&S->inet);
        _free(&S);
        RETHROW;
    END_TRY;
    return S;
}

void Socket_free(Socket_T *S) {
    ASSERT(S && *S);
    // Flushing is repeated while it reports a positive count and stops at zero or a negative
    // result, all before the connection is closed.
    if ((*S)->outputStream)
        while (OutputStream_flush((*S)->outputStream) > 0) {
        }
    if ((*S)->inet) InetAddress_free(&(*S)->inet);
    _free(S);
}

void Socket_abort(Socket_T *S) {
    ASSERT(S && *S);
    if ((*S)->inet) InetAddress_abort(&(*S)->inet);
    _free(S);
}

void Socket_starttls(Socket_T S) {
    ASSERT(S);
    if (!InetAddress_isSecure(S->inet)) SSLConnect(S->inet, S->host);
}

InputStream_T Socket_getInputStream(Socket_T S) {
    ASSERT(S);
    if (!S->inputStream) S->inputStream = InetAddress_getInputStream(S->inet);
    return S->inputStream;
}

OutputStream_T Socket_getOutputStream(Socket_T S) {
    ASSERT(S);
    if (!S->outputStream) {
        S->outputStream = InetAddress_getOutputStream(S->inet);
        // The buffer size is set only when the stream is first fetched.
        OutputStream_setBufferSize(S->outputStream, SOCKET_BUFFER_SIZE);
    }
    return S->outputStream;
}

bool Socket_isClosed(Socket_T S) {
    ASSERT(S);
    // A stream never fetched does not count, and once the flag is true it is no longer recomputed.
    if (!S->closed)
        S->closed = (S->outputStream && OutputStream_isClosed(S->outputStream)) ||
                    (S->inputStream && InputStream_isClosed(S->inputStream));
    return S->closed;
}

bool Socket_canRead(Socket_T S, long timeoutMs) {
    ASSERT(S);
    // Bytes already read into the stream are there to be read without the socket
    if (S->inputStream && InputStream_buffered(S->inputStream) > 0) return true;
    return Net_canRead(S->socket, timeoutMs);
}

bool Socket_canWrite(Socket_T S, long timeoutMs) {
    ASSERT(S);
    return Net_canWrite(S->socket, timeoutMs);
}

bool Socket_shutdownRead(Socket_T S) {
    ASSERT(S);
    return Net_shutdown(S->socket, SHUT_RD);
}

bool Socket_shutdownWrite(Socket_T S) {
    ASSERT(S);
    return Net_shutdown(S->socket, SHUT_WR);
}

int Socket_getSocket(Socket_T S) {
    ASSERT(S);
    return S->socket;
}

const char *Socket_getHost(Socket_T S) {
    ASSERT(S);
    return S->host;
}

int Socket_getPort(Socket_T S) {
    ASSERT(S);
    return S->port;
}

InetAddress_T Socket_getInetAddress(Socket_T S) {
    ASSERT(S);
    return S->inet;
}

void Socket_setInetAddress(Socket_T S, InetAddress_T inet) {
    ASSERT(S);
    ASSERT(inet);
    S->inet = inet;
    // Streams cached for the previous connection are dropped, so the getters fetch them from the
    // new one.
    S->socket = InetAddress_getSocket(inet);
    S->inputStream = nullptr;
    S->outputStream = nullptr;
}

/* ---------------------------------------------------------- Name helpers */

char *Socket_localhost(char *result, int len) {
    ASSERT(result);
    if (Net_getHostName(result, len) == 0) return result;
    // On failure the error text is copied, cut to len - 1 bytes; a len of 0 or less leaves the
    // buffer untouched.
    if (len > 0) Str_copy(result, strerror(errno), len - 1);
    return nullptr;
}

int Socket_resolve(const char *hostname) {
    ASSERT(hostname);
    return Net_resolve(hostname);
}

int Socket_vresolve(const char *hostname, int version) {
    ASSERT(hostname);
    return Net_vresolve(hostname, version);
}

char *Socket_ip4(const char *hostname, char *result, int size) {
    ASSERT(hostname);
    ASSERT(result);
    return Net_getAddressOfHost(hostname, 4, result, size);
}

char *Socket_ip6(const char *hostname, char *result, int size) {
    ASSERT(hostname);
    ASSERT(result);
    return Net_getAddressOfHost(hostname, 6, result, size);
}
