/*
 * Wraps a listening descriptor made by Net_createServerSocket together with its port, a copy of
 * the bind address, the IP version, a 3000 ms connection timeout and a secure flag. The closed
 * flag guards accept, hasConnection, close and free, so after ServerSocket_close no connection is
 * accepted and the descriptor is never closed twice.
 */
#include "net/ServerSocket.h"

#include <cerrno>
#include <cstring>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "util/Str.h"

struct ServerSocket_S {
    int port;
    char *bindAddress;
    int ipVersion;
    int socket;
    int addrSize;
    bool secure;
    int connectionTimeout;
    bool closed;
};

ServerSocket_T ServerSocket_new(int port, const char *bindAddress, int ipVersion) {
    ASSERT(ipVersion == 4 || ipVersion == 6);
    ServerSocket_T S;
    NEW(S);
    S->port = port;
    S->bindAddress = Str_dup(bindAddress);
    S->ipVersion = ipVersion;
    S->connectionTimeout = 3000;
    // The object is filled in first because Net_createServerSocket is handed the whole object
    // rather than separate values.
    S->socket = Net_createServerSocket(S);
    if (S->socket < 0) {
        // errno is saved before ServerSocket_free can change it, and closed is set so that free
        // does not close the failed descriptor.
        int error = errno;
        S->closed = true;
        ServerSocket_free(&S);
        THROW(IOException, "Creating a serversocket at port %d -- %s", port, strerror(error));
    }
    return S;
}

void ServerSocket_free(ServerSocket_T *S) {
    ASSERT(S && *S);
    if (!(*S)->closed) Net_close((*S)->socket);
    FREE((*S)->bindAddress);
    FREE(*S);
}

InetAddress_T ServerSocket_accept(ServerSocket_T S) {
    ASSERT(S);
    return S->closed ? nullptr : Net_accept(S);
}

bool ServerSocket_hasConnection(ServerSocket_T S) {
    ASSERT(S);
    // A timeout of 0 polls without waiting.
    return !S->closed && Net_canRead(S->socket, 0);
}

void ServerSocket_close(ServerSocket_T S) {
    ASSERT(S);
    if (!S->closed) {
        // Setting the flag before closing makes a second close, or a later free, leave the
        // descriptor alone.
        S->closed = true;
        Net_close(S->socket);
    }
}

int ServerSocket_getSocket(ServerSocket_T S) {
    ASSERT(S);
    return S->socket;
}

int ServerSocket_getPort(ServerSocket_T S) {
    ASSERT(S);
    return S->port;
}

int ServerSocket_getIPVersion(ServerSocket_T S) {
    ASSERT(S);
    return S->ipVersion;
}

int ServerSocket_getAddrSize(ServerSocket_T S) {
    ASSERT(S);
    return S->addrSize;
}

void ServerSocket_setAddrSize(ServerSocket_T S, int addrSize) {
    ASSERT(S);
    S->addrSize = addrSize;
}

const char *ServerSocket_getBindAddress(ServerSocket_T S) {
    ASSERT(S);
    return S->bindAddress;
}

int ServerSocket_getConnectionTimeout(ServerSocket_T S) {
    ASSERT(S);
    return S->connectionTimeout;
}

void ServerSocket_setConnectionTimeout(ServerSocket_T S, int timeoutMs) {
    ASSERT(S);
    S->connectionTimeout = timeoutMs;
}

bool ServerSocket_isSecure(ServerSocket_T S) {
    ASSERT(S);
    return S->secure;
}

void ServerSocket_setSecure(ServerSocket_T S, bool secure) {
    ASSERT(S);
    S->secure = secure;
}
