#ifndef SERVERSOCKET_INCLUDED
#define SERVERSOCKET_INCLUDED

#include "net/InetAddress.h"

/*
 * A listening TCP socket for one connector: port, bind address (null for all
 * addresses) and IP version 4 or 6. An IPv6 socket takes IPv6 connections only. The
 * descriptor is non-blocking; it is used by the event-loop thread only.
 */

typedef struct ServerSocket_S *ServerSocket_T;

/* Listens on port; ipVersion is 4 or 6. Raises IOException "Creating a serversocket at
 * port %d -- %s" when the socket cannot be made. */
ServerSocket_T ServerSocket_new(int port, const char *bindAddress, int ipVersion);
/* Closes the descriptor unless closed, frees the object and clears *S */
void ServerSocket_free(ServerSocket_T *S);
/* One pending connection, or null (also when closed) */
InetAddress_T ServerSocket_accept(ServerSocket_T S);
/* A connection is pending now (false when closed) */
bool ServerSocket_hasConnection(ServerSocket_T S);
void ServerSocket_close(ServerSocket_T S);

int ServerSocket_getSocket(ServerSocket_T S);
int ServerSocket_getPort(ServerSocket_T S);
int ServerSocket_getIPVersion(ServerSocket_T S);
int ServerSocket_getAddrSize(ServerSocket_T S);
void ServerSocket_setAddrSize(ServerSocket_T S, int addrSize);
const char *ServerSocket_getBindAddress(ServerSocket_T S);
int ServerSocket_getConnectionTimeout(ServerSocket_T S);
void ServerSocket_setConnectionTimeout(ServerSocket_T S, int timeoutMs);
bool ServerSocket_isSecure(ServerSocket_T S);
void ServerSocket_setSecure(ServerSocket_T S, bool secure);

#endif
