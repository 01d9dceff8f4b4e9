#include "http/HttpConnector.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpStore.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "ssl/SSL.h"
#include "ssl/SSLClientConfig.h"
#include "ssl/TLSVersion.h"
#include "system/Mem.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/Dispatcher.h"
#include "thread/Thread.h"
#include "util/Fmt.h"
#include "util/Str.h"

struct HttpConnector_S {
    int port;
    bool secure;
    int ipVersion;
    char *bindAddress; // null for all addresses
    int proxyPort;
    char *proxyName;
    char *proxyScheme;
    int redirectPort;
    bool enableLookups;
    const char *scheme;
    int processorThreads;
    int processorTimeout;  // seconds
    int connectionTimeout; // milliseconds
    int contentLengthLimit;
    int contentLengthBufferLimit;
    char *ciphers;
    int minTLSVersion;
    int maxTLSVersion;
    Engine_T engine;
    Reactor_T reactor;
    // Run-time parts, made by start and released by stop
    Dispatcher_T dispatcher;
    ServerSocket_T serverSocket;
    EventHandler_T acceptHandler;
    EventHandler_T responseHandler;
    int responsePipe[2]; // read end, write end; -1 when closed
    SSLHosts_T sslHosts; // what TLS handshakes of accepted connections need
};

/* ------------------------------------------------------------------ Public */

HttpConnector_T HttpConnector_new(void) {
    HttpConnector_T H;
    NEW(H);
    H->port = 8080;
    H->secure = false;
    H->ipVersion = 4;
    H->scheme = "http";
    H->processorThreads = 128;
    H->processorTimeout = 30;
    H->connectionTimeout = 30000;
    H->contentLengthLimit = 51200000;
    H->contentLengthBufferLimit = 32768;
    H->ciphers = Str_dup(SSL_DefaultCiphers);
    H->minTLSVersion = TLSVERSION_1_2;
    H->maxTLSVersion = 0;
    H->reactor = Reactor_getInstance();
    H->responsePipe[0] = H->responsePipe[1] = -1;
    return H;
}

void HttpConnector_free(HttpConnector_T *H) {
    ASSERT(H && *H);
    HttpConnector_T C = *H;
    if (C->serverSocket) ServerSocket_free(&C->serverSocket);
    if (C->dispatcher) Dispatcher_free(&C->dispatcher);
    for (int &fd : C->responsePipe)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    FREE(C->bindAddress);
    FREE(C->proxyName);
    FREE(C->proxyScheme);
    FREE(C->ciphers);
    FREE(*H);
}

void HttpConnector_setEngine(HttpConnector_T H, Engine_T engine) {
    ASSERT(H);
    H->engine = engine;
}

Engine_T HttpConnector_getEngine(HttpConnector_T H) {
    ASSERT(H);
    return H->engine;
}

void HttpConnector_setPort(HttpConnector_T H, int port) {
    ASSERT(H);
    ASSERT(port >= 0);
    ASSERT(port <= 65535);
    H->port = port;
}

int HttpConnector_getPort(HttpConnector_T H) {
    ASSERT(H);
    return H->port;
}

void HttpConnector_setSecure(HttpConnector_T H, bool secure) {
    ASSERT(H);
    H->secure = secure;
    H->scheme = secure ? "https" : "http";
}

bool HttpConnector_getSecure(HttpConnector_T H) {
    ASSERT(H);
    return H->secure;
}

const char *HttpConnector_getScheme(HttpConnector_T H) {
    ASSERT(H);
    return H->scheme;
}

void HttpConnector_setIPVersion(HttpConnector_T H, int ipVersion) {
    ASSERT(H);
    H->ipVersion = ipVersion;
}

int HttpConnector_getIPVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->ipVersion;
}

void HttpConnector_setBindAddress(HttpConnector_T H, const char *address) {
    ASSERT(H);
    FREE(H->bindAddress);
    if (address && !Str_isByteEqual(address, "*")) H->bindAddress = Str_dup(address);
}

const char *HttpConnector_getBindAddress(HttpConnector_T H) {
    ASSERT(H);
    return H->bindAddress;
}

void HttpConnector_setConnectionTimeout(HttpConnector_T H, int seconds) {
    ASSERT(H);
    // Kept in milliseconds; a count of seconds too large for that is held at the limit
    int64_t milliseconds = (int64_t)seconds * 1000;
    if (milliseconds > INT_MAX) milliseconds = INT_MAX / 1000 * 1000;
    if (milliseconds < INT_MIN) milliseconds = INT_MIN / 1000 * 1000;
    H->connectionTimeout = (int)milliseconds;
}

int HttpConnector_getConnectionTimeout(HttpConnector_T H) {
    ASSERT(H);
    return H->connectionTimeout / 1000;
}

void HttpConnector_setProcessorThreads(HttpConnector_T H, int processors) {
    ASSERT(H);
    ASSERT(processors > 0);
    H->processorThreads = processors;
}

int HttpConnector_getProcessorThreads(HttpConnector_T H) {
    ASSERT(H);
    return H->processorThreads;
}

void HttpConnector_setProcessorTimeout(HttpConnector_T H, int timeout) {
    ASSERT(H);
    ASSERT(timeout >= 0);
    H->processorTimeout = timeout;
}

int HttpConnector_getProcessorTimeout(HttpConnector_T H) {
    ASSERT(H);
    return H->processorTimeout;
}

void HttpConnector_setContentLengthLimit(HttpConnector_T H, int limit) {
    ASSERT(H);
    ASSERT(limit >= 0);
    H->contentLengthLimit = limit;
}

int HttpConnector_getContentLengthLimit(HttpConnector_T H) {
    ASSERT(H);
    return H->contentLengthLimit;
}

void HttpConnector_setContentLengthBufferLimit(HttpConnector_T H, int limit) {
    ASSERT(H);
    ASSERT(limit >= 0);
    H->contentLengthBufferLimit = limit;
}

int HttpConnector_getContentLengthBufferLimit(HttpConnector_T H) {
    ASSERT(H);
    return H->contentLengthBufferLimit;
}

void HttpConnector_setRedirectPort(HttpConnector_T H, int redirectPort) {
    ASSERT(H);
    ASSERT(redirectPort >= 0);
    ASSERT(redirectPort <= 65535);
    H->redirectPort = redirectPort;
}

int HttpConnector_getRedirectPort(HttpConnector_T H) {
    ASSERT(H);
    return H->redirectPort;
}

void HttpConnector_setProxyPort(HttpConnector_T H, int proxyPort) {
    ASSERT(H);
    ASSERT(proxyPort >= 0);
    ASSERT(proxyPort <= 65535);
    H->proxyPort = proxyPort;
}

int HttpConnector_getProxyPort(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyPort;
}

void HttpConnector_setProxyName(HttpConnector_T H, const char *name) {
    ASSERT(H);
    FREE(H->proxyName);
    H->proxyName = Str_dup(name);
}

const char *HttpConnector_getProxyName(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyName;
}

void HttpConnector_setProxyScheme(HttpConnector_T H, const char *scheme) {
    ASSERT(H);
    FREE(H->proxyScheme);
    H->proxyScheme = Str_dup(scheme);
}

const char *HttpConnector_getProxyScheme(HttpConnector_T H) {
    ASSERT(H);
    return H->proxyScheme;
}

void HttpConnector_setEnableLookups(HttpConnector_T H, bool enableLookups) {
    ASSERT(H);
    H->enableLookups = enableLookups;
}

bool HttpConnector_getEnableLookups(HttpConnector_T H) {
    ASSERT(H);
    return H->enableLookups;
}

void HttpConnector_setCiphers(HttpConnector_T H, const char *ciphers) {
    ASSERT(H);
    ASSERT(ciphers);
    if (Str_isByteEqual(H->ciphers, ciphers)) return;
    FREE(H->ciphers);
    H->ciphers = Str_dup(ciphers);
}

const char *HttpConnector_getCiphers(HttpConnector_T H) {
    ASSERT(H);
    return H->ciphers;
}

void HttpConnector_setTLSVersion(HttpConnector_T H, const char *versions) {
    ASSERT(H);
    ASSERT(versions);
    // Parsed aside, so that a text that fails leaves the connector's bounds as they were
    int min, max;
    TLSVersion_parse(versions, &min, &max);
    H->minTLSVersion = min;
    H->maxTLSVersion = max;
}

int HttpConnector_getMinTLSVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->minTLSVersion;
}

int HttpConnector_getMaxTLSVersion(HttpConnector_T H) {
    ASSERT(H);
    return H->maxTLSVersion;
}

/* ------------------------------------------------------- Connection processing */

// Stream waits of a servlet, for the socket to take more response, for the next head on
// a kept-alive connection and for each step of a TLS handshake, in milliseconds
#define BLOCKING_TIMEOUT 3000
#define WRITE_TIMEOUT 15000
#define KEEPALIVE_TIMEOUT 15000
#define SSL_ACCEPT_TIMEOUT 3000
#define HEAD_TIMEOUT_STEP 1000
#define READ_CHUNK 8192
#define MAX_HEAD 8192

static void _answer404(Context_T, HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_sendError(response, 404, "%s", HttpRequest_getRequestURI(request));
}

void (*HttpConnector_Invoke)(Context_T context, HttpRequest_T request,
                             HttpResponse_T response) = _answer404;

static void _readRequest(EventHandler_T handler, int events);

/* Answers the client with the connector's own page and closes the connection in order */
static void _errorPage(InetAddress_T C, int status, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
static void _errorPage(InetAddress_T C, int status, const char *fmt, ...) {
    char *message = nullptr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        message = Str_vcat(fmt, ap);
        va_end(ap);
    }
    const char *text = message ? message : "";
    HttpResponse_sendEarlyError(InetAddress_getOutputStream(C), status, text);
    HttpRequest_T request = InetAddress_getRequest(C);
    char elapsed[11] = {0};
    char *handled = nullptr;
    if (request) {
        Fmt_time2str((double)(Time_milli() - HttpRequest_getTimestamp(request)), elapsed);
        handled = Str_cat(" -- \"%s %s %s\" request handled in %s", HttpRequest_getMethod(request),
                          Logger_escape(HttpRequest_getRequestURI(request)).c_str(),
                          HttpRequest_getProtocol(request), elapsed);
    }
    Error_error("[client %s] HTTP %d %s %s%s\n", InetAddress_getRemoteHostAddress(C), status,
                HttpResponse_status(status), text, handled ? handled : "");
    FREE(handled);
    FREE(message);
    if (request) HttpRequest_end(request);
    InetAddress_free(&C);
}

static void _cancel(InetAddress_T C) {
    Error_warn("[client %s] cancel the request -- the server is being stopped\n",
               InetAddress_getRemoteHostAddress(C));
}

static void _endRequest(InetAddress_T C) {
    HttpRequest_T request = InetAddress_getRequest(C);
    if (request) HttpRequest_end(request);
}

/* Arms the connection's slot for events with the given handler function and timeout */
static bool _register(HttpConnector_T H, EventHandler_T handler, void *data,
                      EventHandler_Callback callback, long timeout, int events) {
    EventHandler_setData(handler, data);
    EventHandler_setHandler(handler, callback);
    EventHandler_setTimeout(handler, timeout);
    return Reactor_registerHandler(H->reactor, handler, events);
}

static void _logAccess(InetAddress_T C, HttpRequest_T request, HttpResponse_T response) {
    Context_T context = HttpResponse_getContext(response);
    if (!context) return;
    Logger_T logger = Host_getAccessLogger(Context_getHost(context));
    if (!logger) return;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) THROW(AssertException, "%s", System_getLastError());
    Logger_Access_T entry = {};
    entry.host = InetAddress_getRemoteHostName(C);
    entry.user = HttpRequest_getRemoteUser(request);
    entry.method = HttpRequest_getMethod(request);
    entry.uri = HttpRequest_getRequestURI(request);
    entry.protocol = HttpRequest_getProtocol(request);
    entry.status = HttpResponse_getStatus(response);
    entry.bytes = HttpResponse_getBytesWritten(response);
    entry.referer = HttpRequest_getHeader(request, "Referer");
    entry.userAgent = HttpRequest_getHeader(request, "User-Agent");
    entry.started = HttpRequest_getTimestamp(request);
    Logger_logAccess(logger, &entry);
}

/* The response is sent: log it, then keep the connection for the next request or close it */
static void _endResponse(EventHandler_T handler, InetAddress_T C) {
    HttpConnector_T H = InetAddress_getConnector(C);
    HttpRequest_T request = InetAddress_getRequest(C);
    HttpResponse_T response = InetAddress_getResponse(C);
    if (request && response) _logAccess(C, request, response);
    if (request) HttpRequest_end(request);
    if (response && HttpResponse_getKeepAlive(response)) {
        InetAddress_release(C);
        if (!_register(H, handler, C, _readRequest, KEEPALIVE_TIMEOUT, Reactor_Read)) {
            Error_error("Could not register keep-alive connection from [%s] with Reactor\n",
                        InetAddress_getRemoteHostAddress(C));
            InetAddress_abort(&C);
        }
        return;
    }
    InetAddress_free(&C);
}

static void _sendResponse(EventHandler_T handler, int events) {
    InetAddress_T C = (InetAddress_T)EventHandler_getData(handler);
    if (events & Reactor_Write) {
        OutputStream_T out = InetAddress_getOutputStream(C);
        if (OutputStream_flush(out) >= 0 && !OutputStream_isClosed(out)) {
            if (OutputStream_buffered(out) == 0) return _endResponse(handler, C);
            if (!Reactor_registerHandler(InetAddress_getConnector(C)->reactor, handler,
                                         Reactor_Write))
                return _errorPage(C, 500, "Could not register with Reactor");
            return;
        }
        HttpRequest_T request = InetAddress_getRequest(C);
        char elapsed[11] = {0};
        Fmt_time2str((double)(Time_milli() - HttpRequest_getTimestamp(request)), elapsed);
        Error_error("[client %s] could not send full response -- connection was closed (\"%s "
                    "%s %s\" request handled in %s)\n",
                    InetAddress_getRemoteHostAddress(C), HttpRequest_getMethod(request),
                    Logger_escape(HttpRequest_getRequestURI(request)).c_str(),
                    HttpRequest_getProtocol(request), elapsed);
    } else if (events == Reactor_Timeout) {
        Error_error("[client %s] could not send a full response -- write timed out\n",
                    InetAddress_getRemoteHostAddress(C));
    } else if (events == Reactor_Stopping) {
        _cancel(C);
    } else {
        Error_error("Unexpected event [%d] received in _sendResponse\n", events);
    }
    _endRequest(C);
    InetAddress_abort(&C);
}

/* The worker side: runs the context for the request and hands the connection back */
static void _processor(void *item) {
    HttpRequest_T request = (HttpRequest_T)item;
    InetAddress_T C = HttpRequest_getInetAddress(request);
    HttpConnector_T H = InetAddress_getConnector(C);
    Context_T context = HttpRequest_getContext(request);
    HttpResponse_T response = HttpRequest_getResponse(request);
    Host_T host = Context_getHost(context);
    TRY
        {
            if (ThreadData_set(Request_Arena, HttpRequest_getArena(request)) != 0)
                THROW(AssertException, "%s",
                      "ThreadData_set(Request_Arena, HttpRequest_getArena(request))");
            if (ThreadData_set(SSLClient_Config, Host_getSSLClientConfig(host)) != 0)
                THROW(AssertException, "%s",
                      "ThreadData_set(SSLClient_Config, Host_getSSLClientConfig(host))");
            // A body refused while parsing already holds its 400 answer
            bool parsed = HttpRequest_parseStore(request);
            InetAddress_setBlocking(C);
            if (parsed) HttpConnector_Invoke(context, request, response);
        }
        ELSE {
            Error_error("%s: %s raised in %s at %s:%d when processing URL %s\n",
                        Exception_frame.exception->name, Exception_frame.message,
                        Exception_frame.func, Exception_frame.file, Exception_frame.line,
                        Logger_escape(HttpRequest_getRequestURI(request)).c_str());
            Exception_Frame_T raised = Exception_frame; // the inner block has its own frame
            TRY
                {
                    HttpResponse_sendError(response, 500, "%s: %s", raised.exception->name,
                                           raised.message);
                }
                ELSE {
                    Error_error("%s: %s\n", Exception_frame.exception->name,
                                Exception_frame.message);
                }
            END_TRY;
        }
    END_TRY;
    TRY
        { HttpResponse_finalize(response); }
        ELSE {
            Error_error("%s: %s\n", Exception_frame.exception->name, Exception_frame.message);
        }
    END_TRY;
    InetAddress_setNonBlocking(C);
    ThreadData_set(Request_Arena, nullptr);
    uint64_t address = (uint64_t)(uintptr_t)C;
    ssize_t n;
    do n = write(H->responsePipe[1], &address, sizeof address);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof address) Error_error("Failed writing to Response Pipe\n");
}

static void _queue(HttpConnector_T H, InetAddress_T C, HttpRequest_T request) {
    if (!Dispatcher_add(H->dispatcher, request))
        _errorPage(C, 500, "Could not add request to Dispatcher");
}

static void _handlePostData(EventHandler_T handler, int events) {
    HttpStore_T store = (HttpStore_T)EventHandler_getData(handler);
    InetAddress_T C = HttpStore_getInetAddress(store);
    HttpConnector_T H = InetAddress_getConnector(C);
    HttpRequest_T request = InetAddress_getRequest(C);
    const char *client = InetAddress_getRemoteHostAddress(C);
    if (events & Reactor_Read) {
        InputStream_T in = InetAddress_getInputStream(C);
        int64_t length = HttpRequest_getContentLength(request);
        char buffer[READ_CHUNK];
        while (true) {
            int n = InputStream_readBytes(in, buffer, sizeof buffer);
            if (n < 0) {
                Error_error("[client %s] could not read request body -- network error\n", client);
                break;
            }
            if (n == 0 && Inputstream_peerClosed(in)) {
                Error_error("[client %s] could not read request body -- peer closed connection\n",
                            client);
                break;
            }
            if (n > 0 && !HttpStore_write(store, buffer, n)) {
                if (HttpStore_isTooLarge(store)) {
                    HttpStore_destroy(store); // removes its temporary file
                    return _errorPage(C, 413, "Request entity too large");
                }
                Error_error("[client %s] could not process request body -- store write error\n",
                            client);
                break;
            }
            int64_t uploaded = HttpStore_getUploadedDataSize(store);
            if (uploaded >= length) {
                if (!HttpStore_close(store)) {
                    Error_error("[client %s] could not process request body -- store write error\n",
                                client);
                    break;
                }
                HttpRequest_setStore(request, store);
                if (!Dispatcher_add(H->dispatcher, request)) {
                    HttpRequest_setStore(request, nullptr);
                    HttpStore_destroy(store);
                    return _errorPage(C, 500, "Could not add request to Dispatcher");
                }
                return;
            }
            if (n > 0 && uploaded + InputStream_buffered(in) >= length) continue;
            if (!Reactor_registerHandler(H->reactor, handler, Reactor_Read)) {
                HttpStore_destroy(store);
                return _errorPage(C, 500, "Could not register with Reactor");
            }
            return;
        }
    } else if (events == Reactor_Timeout) {
        Error_error("[client %s] could not read request body -- read timed out\n", client);
    } else if (events == Reactor_Stopping) {
        _cancel(C);
    } else {
        Error_error("Unexpected event [%d] received in _handlePostData\n", events);
    }
    HttpStore_destroy(store);
    _endRequest(C);
    InetAddress_abort(&C);
}

/* Parses a complete head on the loop thread and sends the request on its way */
static void _parseRequest(EventHandler_T handler, InetAddress_T C, char *head, int length) {
    HttpConnector_T H = InetAddress_getConnector(C);
    HttpRequest_T request = HttpRequest_new(InetAddress_getArena(C));
    HttpRequest_setTimestamp(request, Time_milli());
    HttpLexer_State_T state = {};
    state.status = 200;
    state.head = head;
    state.end = head + length;
    state.request = request;
    state.connection = C;
    if (HttpLexer_parse(&state, 200) != 200)
        return _errorPage(C, state.status, "%s", state.message);
    Context_T context = H->engine ? Engine_map(H->engine, request) : nullptr;
    if (!context) return _errorPage(C, 404, "No Context found");
    if (H->proxyScheme) HttpRequest_setScheme(request, H->proxyScheme);
    if (H->proxyName) HttpRequest_setServerName(request, H->proxyName);
    if (H->proxyPort > 0) HttpRequest_setServerPort(request, H->proxyPort);
    HttpRequest_setContext(request, context);
    HttpResponse_setContext(state.response, context);
    if (!state.hasBody) return _queue(H, C, request);
    HttpStore_T store =
        HttpStore_alloc(C, state.contentKind, state.contentLength, H->contentLengthBufferLimit,
                        HttpRequest_getContentEncoding(request) == 1);
    if (!store) return _errorPage(C, 500, "Cannot process POST data");
    EventHandler_setData(handler, store);
    EventHandler_setHandler(handler, _handlePostData);
    EventHandler_setTimeout(handler, H->connectionTimeout);
    _handlePostData(handler, Reactor_Read);
}

static void _readRequest(EventHandler_T handler, int events) {
    InetAddress_T C = (InetAddress_T)EventHandler_getData(handler);
    if (events & Reactor_Read) {
        char *head = nullptr;
        int n = InputStream_hasRequest(InetAddress_getInputStream(C), &head);
        if (n == -1) return InetAddress_free(&C);
        if (n == -2) {
            // The raw head never reaches the log: its size and its first line, escaped
            std::string first(head ? head : "", head ? strcspn(head, "\r\n") : 0);
            if (first.size() > 256) first.resize(256);
            Error_error("[client %s] Request head exceeded maximum size %d -- \"%s\"\n",
                        InetAddress_getRemoteHostAddress(C), MAX_HEAD,
                        Logger_escape(first.c_str()).c_str());
            // A request line that alone fills the buffer has a path over the limit
            if (!head || !memchr(head, '\n', MAX_HEAD)) return _errorPage(C, 414, "Path too long");
            return _errorPage(C, 431, "Request header too large");
        }
        if (n == 0) {
            long t = EventHandler_getTimeout(handler);
            if (t - HEAD_TIMEOUT_STEP > 0) {
                EventHandler_setTimeout(handler, t - HEAD_TIMEOUT_STEP);
                if (!Reactor_registerHandler(InetAddress_getConnector(C)->reactor, handler,
                                             Reactor_Read))
                    _errorPage(C, 500, "Could not register with Reactor");
                return;
            }
            Error_error("[client %s] read request timed out -- partial or no request received\n",
                        InetAddress_getRemoteHostAddress(C));
            return InetAddress_abort(&C);
        }
        return _parseRequest(handler, C, head, n);
    }
    if (events == Reactor_Timeout) {
        if (InetAddress_getKeepAlive(C) == 100) return _errorPage(C, 408);
        return InetAddress_abort(&C);
    }
    if (events == Reactor_Stopping)
        _cancel(C);
    else
        Error_error("Unexpected event [%d] received in _readRequest\n", events);
    InetAddress_abort(&C);
}

static void _handlePendingSSLAccept(EventHandler_T handler, int events) {
    InetAddress_T C = (InetAddress_T)EventHandler_getData(handler);
    HttpConnector_T H = InetAddress_getConnector(C);
    if (events & (Reactor_Read | Reactor_Write)) {
        int status = SSLAccept_retry(C);
        if (status == SSL_Accepted) {
            EventHandler_setTimeout(handler, H->connectionTimeout);
            EventHandler_setHandler(handler, _readRequest);
            return _readRequest(handler, Reactor_Read);
        }
        if (status == SSL_WantRead || status == SSL_WantWrite) {
            if (!Reactor_registerHandler(H->reactor, handler, status))
                _errorPage(C, 500, "Could not register with Reactor");
            return;
        }
    } else if (events == Reactor_Timeout) {
        Error_debug("[client %s] -- SSL accept timed out\n", InetAddress_getRemoteHostAddress(C));
    } else if (events == Reactor_Stopping) {
        _cancel(C);
    } else {
        Error_error("Unexpected event [%d] received in _handlePendingSSLAccept\n", events);
    }
    InetAddress_abort(&C);
}

static void _acceptHandler(EventHandler_T handler, int) {
    HttpConnector_T H = (HttpConnector_T)EventHandler_getData(handler);
    InetAddress_T C;
    while ((C = ServerSocket_accept(H->serverSocket))) {
        InetAddress_setNonBlocking(C);
        InetAddress_setConnector(C, H);
        EventHandler_Callback next = _readRequest;
        int events = Reactor_Read;
        long timeout = H->connectionTimeout;
        if (H->secure) {
            int status = SSLAccept(C, &H->sslHosts);
            if (status == SSL_Failed) {
                InetAddress_abort(&C);
                continue;
            }
            if (status != SSL_Accepted) {
                next = _handlePendingSSLAccept;
                events = status;
                timeout = SSL_ACCEPT_TIMEOUT;
            }
        }
        EventHandler_T h = Reactor_createHandler(H->reactor, InetAddress_getSocket(C));
        if (h) InetAddress_setEnableLookups(C, H->enableLookups);
        if (!h || !_register(H, h, C, next, timeout, events)) {
            Error_error("Could not register a new connection with the Reactor -- %s\n",
                        System_getLastError());
            InetAddress_abort(&C);
            return;
        }
    }
}

/* Reads back one connection whose response a worker finished */
static InetAddress_T _takeResponse(HttpConnector_T H) {
    uint64_t address = 0;
    ssize_t n;
    do n = read(H->responsePipe[0], &address, sizeof address);
    while (n < 0 && errno == EINTR);
    return n == (ssize_t)sizeof address ? (InetAddress_T)(uintptr_t)address : nullptr;
}

static void _responseHandler(EventHandler_T handler, int) {
    HttpConnector_T H = (HttpConnector_T)EventHandler_getData(handler);
    InetAddress_T C = _takeResponse(H);
    if (!C) {
        Error_error("Failed reading from Response Pipe\n");
        return;
    }
    EventHandler_T h = Reactor_createHandler(H->reactor, InetAddress_getSocket(C));
    if (!h) return _errorPage(C, 500, "Could not create a new write handler");
    if (!_register(H, h, C, _sendResponse, WRITE_TIMEOUT, Reactor_Write))
        _errorPage(C, 500, "Could not register with Reactor");
}

/* ----------------------------------------------------------- Start and stop */

void HttpConnector_start(HttpConnector_T H) {
    ASSERT(H);
    Error_debug("Starting IPv%d Connector with scheme '%s' at %s:%d with %d processor threads\n",
                H->ipVersion, H->scheme, H->bindAddress ? H->bindAddress : "*", H->port,
                H->processorThreads);
    H->dispatcher = Dispatcher_new(H->processorThreads, H->processorTimeout, _processor);
    if (pipe2(H->responsePipe, O_CLOEXEC) != 0) {
        H->responsePipe[0] = H->responsePipe[1] = -1;
        THROW(IOException, "Cannot create response pipeline -- %s\n", System_getLastError());
    }
    // The loop must never wait on the pipe; workers write whole 8-byte messages
    fcntl(H->responsePipe[0], F_SETFL, fcntl(H->responsePipe[0], F_GETFL) | O_NONBLOCK);
    H->serverSocket = ServerSocket_new(H->port, H->bindAddress, H->ipVersion);
    ServerSocket_setConnectionTimeout(H->serverSocket, H->connectionTimeout);
    ServerSocket_setSecure(H->serverSocket, H->secure);
    H->sslHosts = {H->engine, H->minTLSVersion, H->maxTLSVersion, H->ciphers};
    H->responseHandler = Reactor_createHandler(H->reactor, H->responsePipe[0]);
    ASSERT(H->responseHandler);
    EventHandler_setPersistent(H->responseHandler, true);
    EventHandler_setPriority(H->responseHandler, 1);
    if (!_register(H, H->responseHandler, H, _responseHandler, -1, Reactor_Read))
        THROW(AssertException, "Could not register response handler");
    H->acceptHandler = Reactor_createHandler(H->reactor, ServerSocket_getSocket(H->serverSocket));
    ASSERT(H->acceptHandler);
    EventHandler_setPersistent(H->acceptHandler, true);
    EventHandler_setPriority(H->acceptHandler, 1);
    if (!_register(H, H->acceptHandler, H, _acceptHandler, -1, Reactor_Read))
        THROW(AssertException, "Could not register accept handler");
}

int HttpConnector_getLocalPort(HttpConnector_T H) {
    ASSERT(H);
    if (!H->serverSocket) return -1;
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(ServerSocket_getSocket(H->serverSocket), (struct sockaddr *)&address,
                    &length) != 0)
        return -1;
    if (address.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&address)->sin6_port);
    return ntohs(((struct sockaddr_in *)&address)->sin_port);
}

void HttpConnector_stop(HttpConnector_T H) {
    ASSERT(H);
    Error_debug("Stopping IPv%d Connector with scheme '%s' at %s:%d\n", H->ipVersion, H->scheme,
                H->bindAddress ? H->bindAddress : "*", H->port);
    if (H->serverSocket) ServerSocket_close(H->serverSocket);
    if (H->acceptHandler) Reactor_removeHandler(H->reactor, H->acceptHandler);
    if (H->responseHandler) Reactor_removeHandler(H->reactor, H->responseHandler);
    H->acceptHandler = H->responseHandler = nullptr;
    if (H->dispatcher) Dispatcher_free(&H->dispatcher);
    // Responses the loop did not take back would be lost with their connections: end them
    if (H->responsePipe[0] >= 0) {
        InetAddress_T C;
        while ((C = _takeResponse(H))) {
            _endRequest(C);
            InetAddress_abort(&C);
        }
    }
    for (int i : {1, 0})
        if (H->responsePipe[i] >= 0) {
            close(H->responsePipe[i]);
            H->responsePipe[i] = -1;
        }
    if (H->serverSocket) ServerSocket_free(&H->serverSocket);
    Error_debug("Connector stopped\n");
}
