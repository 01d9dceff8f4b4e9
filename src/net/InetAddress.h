#ifndef INETADDRESS_INCLUDED
#define INETADDRESS_INCLUDED

#include <sys/socket.h>

#include "system/Arena.h"

/*
 * One TCP connection, accepted by a connector or made by a Socket: its descriptor, the
 * peer's address, the TLS object, an arena for everything tied to the connection, the
 * request and response currently on it, its streams (made on first use in the arena), a
 * keep-alive budget and cached host names. One thread uses a connection at a time; it
 * holds no lock.
 *
 * The descriptor always stays non-blocking. A "blocking" connection is one whose
 * streams wait up to 3000 ms for the socket; a non-blocking one gives them timeout 0.
 */

typedef struct InetAddress_S *InetAddress_T;
typedef struct SSL_S *SSL_T;
typedef struct InputStream_S *InputStream_T;
typedef struct OutputStream_S *OutputStream_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct HttpConnector_S *HttpConnector_T;

/* A connection on socket; port is the local (listening) port of an accepted connection
 * and the remote port of an outbound one. The peer's address (at most 128 bytes) is
 * copied. Keep-alive budget 100, blocking. */
InetAddress_T InetAddress_new(int port, int socket, const struct sockaddr *addr, int addrLen,
                              bool outbound);
/* Orderly end: releases TLS, frees the response, ends the output stream, shuts the
 * socket down both ways and closes it, disposes of the arena; clears *I */
void InetAddress_free(InetAddress_T *I);
/* As InetAddress_free, but the socket is reset (linger 0) instead of shut down */
void InetAddress_abort(InetAddress_T *I);
/* Ready for the next request on the connection: frees the response, ends the output
 * stream, empties the arena and forgets request, response, cached names and streams.
 * Socket, TLS, keep-alive budget, lookups setting and connector stay, and so do input
 * bytes not consumed yet: the next input stream starts with them. */
void InetAddress_release(InetAddress_T I);

void InetAddress_setNonBlocking(InetAddress_T I);
void InetAddress_setBlocking(InetAddress_T I);
bool InetAddress_isBlocking(InetAddress_T I);

/* The connection's streams, made on first use in its arena */
InputStream_T InetAddress_getInputStream(InetAddress_T I);
OutputStream_T InetAddress_getOutputStream(InetAddress_T I);

/* Attaches ssl (not null) to the connection and to whichever streams exist */
void InetAddress_setSSL(InetAddress_T I, SSL_T ssl);
SSL_T InetAddress_getSSL(InetAddress_T I);
bool InetAddress_isSecure(InetAddress_T I);

int InetAddress_getKeepAlive(InetAddress_T I);
/* Sets the budget of a fresh connection: the requests it may serve (the connector's
 * keep-alive setting) */
void InetAddress_setMaxKeepAlive(InetAddress_T I, int requests);
/* Whether request bytes are already here: carried over from the previous request,
 * buffered, or decrypted by TLS and waiting */
bool InetAddress_hasPendingInput(InetAddress_T I);
/* keep: one request fewer allowed; !keep: none more. Gives the new budget */
int InetAddress_setKeepAlive(InetAddress_T I, bool keep);

/* Peer and local names and addresses, in buffers of the connection's arena. Failed
 * lookups give empty strings or -1. */
const char *InetAddress_getRemoteHostAddress(InetAddress_T I);
const char *InetAddress_getRemoteHostName(InetAddress_T I);
int InetAddress_getRemoteHostPort(InetAddress_T I);
const char *InetAddress_getLocalHostName(InetAddress_T I);
const char *InetAddress_getLocalHostAddress(InetAddress_T I);
int InetAddress_getLocalHostPort(InetAddress_T I);
/* 4 or 6 */
int InetAddress_getVersion(InetAddress_T I);

Arena_T InetAddress_getArena(InetAddress_T I);
HttpRequest_T InetAddress_getRequest(InetAddress_T I);
void InetAddress_setRequest(InetAddress_T I, HttpRequest_T request);
HttpResponse_T InetAddress_getResponse(InetAddress_T I);
void InetAddress_setResponse(InetAddress_T I, HttpResponse_T response);
HttpConnector_T InetAddress_getConnector(InetAddress_T I);
void InetAddress_setConnector(InetAddress_T I, HttpConnector_T connector);
int InetAddress_getSocket(InetAddress_T I);
bool InetAddress_getEnableLookups(InetAddress_T I);
void InetAddress_setEnableLookups(InetAddress_T I, bool enable);

#endif
