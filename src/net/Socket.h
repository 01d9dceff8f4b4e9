#ifndef SOCKET_INCLUDED
#define SOCKET_INCLUDED

#include "net/InetAddress.h"

/*
 * An outbound TCP client connection to host:port, optionally over TLS, with its
 * connection object and streams; and name-resolution helpers.
 */

typedef struct Socket_S *Socket_T;

/* Connects (3000 ms at most) and, when secure, starts TLS with host as the server name.
 * Raises IOException with the system's error text on failure. */
Socket_T Socket_new(const char *host, int port, bool secure);
/* Flushes the output stream, closes the connection orderly, frees and clears *S */
void Socket_free(Socket_T *S);
/* Resets the connection without flushing, frees and clears *S */
void Socket_abort(Socket_T *S);
/* Starts TLS on a plain connection; nothing when already secure */
void Socket_starttls(Socket_T S);

InputStream_T Socket_getInputStream(Socket_T S);
/* The output stream, with a buffer size of 2920 */
OutputStream_T Socket_getOutputStream(Socket_T S);
/* Once true stays true: an existing stream of the socket is closed */
bool Socket_isClosed(Socket_T S);
bool Socket_canRead(Socket_T S, long timeoutMs);
bool Socket_canWrite(Socket_T S, long timeoutMs);
bool Socket_shutdownRead(Socket_T S);
bool Socket_shutdownWrite(Socket_T S);
int Socket_getSocket(Socket_T S);
const char *Socket_getHost(Socket_T S);
int Socket_getPort(Socket_T S);
InetAddress_T Socket_getInetAddress(Socket_T S);
void Socket_setInetAddress(Socket_T S, InetAddress_T inet);

/* buf with the system host name, or null with the system's error text in buf */
char *Socket_localhost(char *buf, int len);
/* Number of TCP addresses host resolves to; of IP version 4 or 6 */
int Socket_resolve(const char *host);
int Socket_vresolve(const char *host, int version);
/* buf with the numeric text of host's first IPv4 or IPv6 address, or null with the
 * resolver's message in buf */
char *Socket_ip4(const char *host, char *buf, int size);
char *Socket_ip6(const char *host, char *buf, int size);

#endif
