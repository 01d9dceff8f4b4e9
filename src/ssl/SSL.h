#ifndef SSL_INCLUDED
#define SSL_INCLUDED

#include "ssl/SSLClientConfig.h"

/*
 * TLS on OpenSSL 3: the process-wide start, one server context per virtual host with a
 * certificate, non-blocking server handshakes whose certificate is chosen by the client's
 * server name, blocking client handshakes configured by an SSLClientConfig, and the read,
 * write and pending adapters used by the streams.
 *
 * A TLS object (SSL_T; OpenSSL owns the name SSL) belongs either to a host (it holds the
 * host's server context) or to one connection (it holds the OpenSSL connection and the
 * context made for it). A connection's object is used by one thread at a time.
 */

typedef struct SSL_S *SSL_T;
typedef struct InetAddress_S *InetAddress_T;
typedef struct Engine_S *Engine_T;

/*
 * What the server-name callback of an accepted connection needs from the connector that
 * accepted it. The connector keeps one for as long as it accepts connections and passes it
 * to SSLAccept.
 *
 *   engine: the connector's engine; the client's server name selects one of its hosts
 *       (Engine_findHost), else its default host, and that host's TLS object is used.
 *   minTLSVersion, maxTLSVersion: the connector's protocol bounds, 0 meaning none.
 *   ciphers: the connector's cipher list for TLS 1.2 and below, or null for OpenSSL's.
 */
typedef struct SSLHosts_T {
    Engine_T engine;
    int minTLSVersion;
    int maxTLSVersion;
    const char *ciphers;
} SSLHosts_T;

/* Handshake status of an accepted connection: complete, wait for readable and retry, wait
 * for writable and retry, failed. 1 and 2 are the reactor's read and write events. */
enum { SSL_Accepted = 0, SSL_WantRead = 1, SSL_WantWrite = 2, SSL_Failed = 3 };

/* Starts the crypto module and OpenSSL's TLS library; IOException when the context store
 * index cannot be reserved. Once per process, before any thread starts. */
void SSLStart(void);
/* Stops the crypto module (process exit) */
void SSLStop(void);

/* A host's TLS object: a server context with the PEM certificate chain at certificate
 * (also trusted as CA file) and the private key from key, or from the certificate file
 * when key is null. IOException when a file cannot be loaded. */
SSL_T SSLNew(const char *certificate, const char *key);
void SSLFree(SSL_T *S);

/* Creates the connection's TLS object, attaches it to the connection and starts the
 * server handshake; returns a handshake status. A failure is reported at debug level. */
int SSLAccept(InetAddress_T connection, const SSLHosts_T *hosts);
/* Continues a handshake that returned SSL_WantRead or SSL_WantWrite */
int SSLAccept_retry(InetAddress_T connection);
/* Creates the connection's TLS object, attaches it to the connection and runs the client
 * handshake with serverName sent as SNI, configured by the thread's SSLClient_Config (a
 * default configuration when the thread has none). IOException on failure; the
 * connection keeps the object either way. */
void SSLConnect(InetAddress_T connection, const char *serverName);

/* Reads or writes at most len bytes, waiting at most the connection's input or output
 * stream timeout (milliseconds) for the socket. Returns the bytes moved; 0 with errno
 * EAGAIN when nothing could be done in time, 0 with errno 0 when the peer closed TLS; a
 * negative value on an error (reported at debug level). */
int SSLRead(SSL_T S, void *buffer, int len);
int SSLWrite(SSL_T S, const void *bytes, int len);
/* Bytes already decrypted and buffered by OpenSSL */
int SSLPending(SSL_T S);
/* Shuts the TLS connection down, frees the object and clears the handle */
void SSLRelease(SSL_T *S);

#endif
