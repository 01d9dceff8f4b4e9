#ifndef HTTPCONNECTOR_INCLUDED
#define HTTPCONNECTOR_INCLUDED

/*
 * One HTTP listener of the server: its port, bind address and IP version, TLS on or off,
 * timeouts, worker-pool size, request-size limits, TLS cipher list and protocol bounds,
 * and the proxy and redirect information that shapes the URLs the server reports. The
 * configuration reader creates one per Connector element and sets it through the setters
 * below; the service attaches its engine and starts and stops it.
 *
 * Every function raises AssertException for a null connector.
 */

typedef struct HttpConnector_S *HttpConnector_T;
typedef struct Engine_S *Engine_T;
typedef struct Context_S *Context_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;

/* A connector with the defaults: port 8080, IPv4, all addresses, plain HTTP ("http"),
 * 128 processor threads with 30 s idle timeout, 30 s connection timeout, bodies up to
 * 51200000 bytes of which up to 32768 are held in memory, forms up to 2 MiB, the default cipher list, TLS
 * 1.2 and up, no proxy, no redirect port, no lookups, no engine, the process's reactor */
HttpConnector_T HttpConnector_new(void);
/* Frees the server socket and the dispatcher if they still exist, the owned strings and
 * the object, and clears *H */
void HttpConnector_free(HttpConnector_T *H);

/* Where requests are dispatched */
void HttpConnector_setEngine(HttpConnector_T H, Engine_T engine);
Engine_T HttpConnector_getEngine(HttpConnector_T H);

/* TCP port to listen on, 0 to 65535 */
void HttpConnector_setPort(HttpConnector_T H, int port);
int HttpConnector_getPort(HttpConnector_T H);

/* TLS on accepted connections; also sets the scheme to "https" or "http" */
void HttpConnector_setSecure(HttpConnector_T H, bool secure);
bool HttpConnector_getSecure(HttpConnector_T H);
/* "https" for a secure connector, else "http" */
const char *HttpConnector_getScheme(HttpConnector_T H);

/* 4 or 6 (an IPv6 connector takes IPv6 only); checked by the server socket at start */
void HttpConnector_setIPVersion(HttpConnector_T H, int ipVersion);
int HttpConnector_getIPVersion(HttpConnector_T H);

/* The address to bind; "*" or null means all addresses (kept as null) */
void HttpConnector_setBindAddress(HttpConnector_T H, const char *address);
const char *HttpConnector_getBindAddress(HttpConnector_T H);

/* Time allowed for a request head and for each wait for body data, in whole seconds
 * (kept in milliseconds for the connection handlers) */
void HttpConnector_setConnectionTimeout(HttpConnector_T H, int seconds);
int HttpConnector_getConnectionTimeout(HttpConnector_T H);

/* Most worker threads, > 0 */
void HttpConnector_setProcessorThreads(HttpConnector_T H, int processors);
int HttpConnector_getProcessorThreads(HttpConnector_T H);
/* Seconds an idle worker waits for work before it exits, 0 to
 * HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT (a day): the workers count it in milliseconds in
 * an int */
#define HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT 86400
void HttpConnector_setProcessorTimeout(HttpConnector_T H, int timeout);
int HttpConnector_getProcessorTimeout(HttpConnector_T H);

/* Largest request body accepted, in bytes, >= 0 */
void HttpConnector_setContentLengthLimit(HttpConnector_T H, int limit);
int HttpConnector_getContentLengthLimit(HttpConnector_T H);
/* Largest form body (application/x-www-form-urlencoded) accepted, in bytes, >= 0: forms
 * are parsed into parameters in memory, so they have a limit of their own beside the
 * body's; 2 MiB by default */
void HttpConnector_setMaxPostSize(HttpConnector_T H, int limit);
int HttpConnector_getMaxPostSize(HttpConnector_T H);
/* Bodies up to this many bytes are held in memory, larger ones in a file; >= 0 */
void HttpConnector_setContentLengthBufferLimit(HttpConnector_T H, int limit);
int HttpConnector_getContentLengthBufferLimit(HttpConnector_T H);

/* Requests one connection may serve before it closes (its keep-alive budget), >= 0;
 * 100 by default, 0 or 1 closes after every answer */
void HttpConnector_setMaxKeepAliveRequests(HttpConnector_T H, int requests);
int HttpConnector_getMaxKeepAliveRequests(HttpConnector_T H);

/* Microseconds a worker that just served requests keeps looking for the next before it
 * sleeps, 0 (the default) to HTTP_CONNECTOR_MAX_BUSY_POLL: lower latency for clients that
 * send their requests back to back, for processor time spent spinning (one worker spins
 * at a time, and none while spins find nothing) */
#define HTTP_CONNECTOR_MAX_BUSY_POLL 10000
void HttpConnector_setBusyPoll(HttpConnector_T H, int micros);
int HttpConnector_getBusyPoll(HttpConnector_T H);

/* Port to which requests needing transport security are redirected, 0 to 65535 (0 for
 * none) */
void HttpConnector_setRedirectPort(HttpConnector_T H, int redirectPort);
int HttpConnector_getRedirectPort(HttpConnector_T H);

/* What a proxy in front of the connector makes the server report: the port (when > 0,
 * at most 65535), the server name and the scheme, each instead of the connector's own.
 * Names and schemes are copied as given; null clears them */
void HttpConnector_setProxyPort(HttpConnector_T H, int proxyPort);
int HttpConnector_getProxyPort(HttpConnector_T H);
void HttpConnector_setProxyName(HttpConnector_T H, const char *name);
const char *HttpConnector_getProxyName(HttpConnector_T H);
void HttpConnector_setProxyScheme(HttpConnector_T H, const char *scheme);
const char *HttpConnector_getProxyScheme(HttpConnector_T H);

/* Reverse name lookups of peers, copied onto each accepted connection */
void HttpConnector_setEnableLookups(HttpConnector_T H, bool enableLookups);
bool HttpConnector_getEnableLookups(HttpConnector_T H);

/* OpenSSL cipher list (non-null) for TLS 1.2 and below on accepted connections */
void HttpConnector_setCiphers(HttpConnector_T H, const char *ciphers);
const char *HttpConnector_getCiphers(HttpConnector_T H);

/* TLS versions accepted, as a range text such as "1.2:1.3" or "1.3" (TLSVersion_parse);
 * a text that does not parse raises AssertException and changes nothing */
void HttpConnector_setTLSVersion(HttpConnector_T H, const char *versions);
/* OpenSSL version numbers, 0 for no bound */
int HttpConnector_getMinTLSVersion(HttpConnector_T H);
int HttpConnector_getMaxTLSVersion(HttpConnector_T H);

/* Opens the listening socket, the connection set and the worker pool, and registers the
 * accept handler and the connector's timer with the reactor; connections are accepted
 * while the reactor runs and served by the workers. Raises IOException when the set or
 * the socket cannot be made. */
void HttpConnector_start(HttpConnector_T H);
/* A graceful stop, first step: closes the listening socket (new connections are refused)
 * and starts the grace time of processorTimeout seconds for the requests in progress.
 * Answers given from then on close their connection. */
void HttpConnector_stopAccepting(HttpConnector_T H);
/* Stops accepting, then waits on the calling (reactor) thread until no request is in
 * progress or the grace time is over; false when requests were still running then.
 * Connections idle between requests are left for HttpConnector_stop to close. */
bool HttpConnector_drain(HttpConnector_T H);
/* Closes the listening socket, removes the handler and the timer, waits for the workers
 * to finish the connections they have, then ends every connection still open. */
void HttpConnector_stop(HttpConnector_T H);
/* The port the started connector listens on (the one the system chose for port 0), or
 * -1 when not started */
int HttpConnector_getLocalPort(HttpConnector_T H);

/* A snapshot of a started connector's load: connections open (idle ones among them:
 * between requests, nothing to read), connections with a request waiting for a worker,
 * workers serving a connection and workers waiting. All 0 when not started. */
typedef struct {
    int open;
    int idle;
    int queued;
    int busyWorkers;
    int idleWorkers;
} HttpConnector_Load;
void HttpConnector_getLoad(HttpConnector_T H, HttpConnector_Load *load);

/* What a worker runs for a mapped request: fills the response (or raises, which becomes a
 * 500 answer). Request dispatch installs its own; until then every request is answered
 * 404 through the response. */
extern void (*HttpConnector_Invoke)(Context_T context, HttpRequest_T request,
                                    HttpResponse_T response);

#endif
