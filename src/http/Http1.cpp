#include "http/Http1.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "http/HttpCounters.h"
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
#include "event/ConnectionSet.h"
#include "net/InetAddress.h"
#include "ssl/SSLClientConfig.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/Thread.h"
#include "thread/WorkerPool.h"
#include "util/Fmt.h"
#include "util/Str.h"

// The wait for the next head on a kept-alive connection, in milliseconds
#define KEEPALIVE_TIMEOUT 15000
// A body must come at this many bytes a second on average over each window of this many
// milliseconds (at most the connection timeout), or its request ends with 408
#define BODY_MIN_RATE 1024
#define BODY_WINDOW 10000
#define READ_CHUNK 8192
#define MAX_HEAD 8192

// The step a channel runs next
enum { PHASE_HEAD, PHASE_BODY, PHASE_WRITE };

static void _answer404(Context_T, HttpRequest_T request, HttpResponse_T response) {
    HttpResponse_sendError(response, 404, "%s", HttpRequest_getRequestURI(request));
}

void (*HttpConnector_Invoke)(Context_T context, HttpRequest_T request,
                             HttpResponse_T response) = _answer404;


/* Answers the client with the connector's own page and closes the connection in order */
static void _errorPage(Channel *c, int status, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
static void _errorPage(Channel *c, int status, const char *fmt, ...) {
    InetAddress_T C = c->socket;
    char *message = nullptr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        message = Str_vcat(fmt, ap);
        va_end(ap);
    }
    const char *text = message ? message : "";
    HttpCounters_count(status); // before the answer goes out, as every answer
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
    Channel_close(c);
}


static void _endRequest(InetAddress_T C) {
    HttpRequest_T request = InetAddress_getRequest(C);
    if (request) HttpRequest_end(request);
}

/* Ends a connection that cannot go on: the body it was storing, its request, and the
 * socket, reset */
static void _drop(Channel *c) {
    if (c->store) {
        HttpStore_destroy(c->store);
        c->store = nullptr;
    }
    _endRequest(c->socket);
    Channel_abort(c);
}


static void _logAccess(InetAddress_T C, HttpRequest_T request, HttpResponse_T response) {
    Context_T context = HttpResponse_getContext(response);
    if (!context) return;
    Logger_T logger = Host_getAccessLogger(Context_getHost(context));
    if (!logger) return;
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

/*
 * The steps of a channel, run by the thread that owns it. Each returns true when the
 * channel is still this thread's and its next step (its phase) should run at once, false
 * when it was armed again or ended.
 */

static long _connectionTimeout(Channel *c) {
    return (long)HttpConnector_getConnectionTimeout(c->home->connector) * 1000;
}

static int64_t _formLimit(Channel *c) {
    return HttpConnector_getMaxPostSize(c->home->connector);
}

/* The most body bytes of the kind that are stored */
static int64_t _bodyLimit(Channel *c, int kind) {
    int64_t limit = HttpConnector_getContentLengthLimit(c->home->connector);
    return kind == HTTP_BODY_FORM ? std::min(limit, _formLimit(c)) : limit;
}

/* The channel's next phase begins: its wait may last timeout ms from now */
static void _begin(Channel *c, int phase, long timeout) {
    c->phase = phase;
    Channel_begin(c, timeout);
}

static bool _arm(Channel *c, int phase, long timeout, bool write, bool idle = false) {
    c->phase = phase;
    return Channel_arm(c, write, timeout, idle);
}

/* The response is sent: log it, then keep the connection for the next request or close it */
static bool _endResponse(Channel *c) {
    InetAddress_T C = c->socket;
    HttpRequest_T request = InetAddress_getRequest(C);
    HttpResponse_T response = InetAddress_getResponse(C);
    if (request && response) {
        HttpCounters_countBytes(HttpResponse_getBytesWritten(response));
        _logAccess(C, request, response);
    }
    if (request) HttpRequest_end(request);
    if (!response || !HttpResponse_getKeepAlive(response) ||
        c->home->draining.load(std::memory_order_relaxed)) {
        Channel_close(c);
        return false;
    }
    // Bytes the last read may have left in the socket bring no new event: read on first
    bool drained = InputStream_isDrained(InetAddress_getInputStream(C));
    InetAddress_release(C);
    _begin(c, PHASE_HEAD, KEEPALIVE_TIMEOUT);
    c->heard = false;
    ConnectionSet_setIdle(c->home->set, InetAddress_getSocket(C), true);
    // The client sent the next request along: read it now
    if (InetAddress_hasPendingInput(C) || !drained) return true;
    return _arm(c, PHASE_HEAD, -1, false, true);
}

/* Writes what the response still holds without waiting; the socket's readiness for more
 * is awaited in the set */
static bool _sendResponse(Channel *c) {
    InetAddress_T C = c->socket;
    OutputStream_T out = InetAddress_getOutputStream(C);
    int before = OutputStream_buffered(out);
    if (OutputStream_flush(out) >= 0 && !OutputStream_isClosed(out)) {
        int left = OutputStream_buffered(out);
        if (left == 0) return _endResponse(c);
        // The wait restarts when the socket took something; what the client takes meanwhile
        // without making room enough for an event is seen when the wait runs out (_expire)
        c->unsent = Net_unsent(InetAddress_getSocket(C));
        return _arm(c, PHASE_WRITE, left < before ? _connectionTimeout(c) : -1, true);
    }
    HttpRequest_T request = InetAddress_getRequest(C);
    char elapsed[11] = {0};
    Fmt_time2str((double)(Time_milli() - HttpRequest_getTimestamp(request)), elapsed);
    Error_error("[client %s] could not send full response -- connection was closed (\"%s "
                "%s %s\" request handled in %s)\n",
                InetAddress_getRemoteHostAddress(C), HttpRequest_getMethod(request),
                Logger_escape(HttpRequest_getRequestURI(request)).c_str(),
                HttpRequest_getProtocol(request), elapsed);
    _drop(c);
    return false;
}

/* Runs the context for the request on this thread, then sends the answer */
static bool _process(Channel *c) {
    InetAddress_T C = c->socket;
    HttpRequest_T request = InetAddress_getRequest(C);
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
            if (parsed) {
                // Timed only while the pool is full, the one state where a slow connection
                // waits behind quick ones (see WorkerPool)
                bool full = WorkerPool_isFull(c->home->pool);
                int64_t start = full ? Time_coarseMilli() : 0;
                HttpConnector_Invoke(context, request, response);
                c->slow = full && Time_coarseMilli() - start >= WORKERPOOL_HELD_UP;
            }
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
    // While the server stops, the answer tells the client the connection ends with it
    if (c->home->draining.load(std::memory_order_relaxed) && !HttpResponse_isCommited(response))
        HttpResponse_setKeepAlive(response, false);
    TRY
        { HttpResponse_finalize(response); }
        ELSE {
            Error_error("%s: %s\n", Exception_frame.exception->name, Exception_frame.message);
        }
    END_TRY;
    InetAddress_setNonBlocking(C);
    ThreadData_set(Request_Arena, nullptr);
    // Counted before the answer goes out: a client that has it finds it counted
    HttpCounters_count(HttpResponse_getStatus(response));
    _begin(c, PHASE_WRITE, _connectionTimeout(c));
    return _sendResponse(c);
}

/* The body cannot be taken: its store goes, the client is told and the connection closes */
static bool _refuseBody(Channel *c, int status, const char *message) {
    HttpStore_T store = c->store;
    c->store = nullptr;
    HttpStore_destroy(store); // removes its temporary file
    _errorPage(c, status, "%s", message);
    return false;
}

/* Whether the body came slower than BODY_MIN_RATE over the window that just ended (a new
 * window begins then) */
static bool _tooSlow(Channel *c) {
    int64_t now = Time_coarseMilli();
    int64_t window = std::min<int64_t>(BODY_WINDOW, _connectionTimeout(c));
    if (now - c->windowStart < window) return false;
    bool slow = c->windowBytes * 1000 < (int64_t)BODY_MIN_RATE * (now - c->windowStart);
    c->windowStart = now;
    c->windowBytes = 0;
    return slow;
}

/* Reads body bytes that are here into the store, exactly up to the declared length (or
 * the end of a chunked body); what follows belongs to the next request */
static bool _readBody(Channel *c) {
    InetAddress_T C = c->socket;
    HttpStore_T store = c->store;
    HttpRequest_T request = InetAddress_getRequest(C);
    InputStream_T in = InetAddress_getInputStream(C);
    const char *client = InetAddress_getRemoteHostAddress(C);
    int64_t limit = _bodyLimit(c, HttpStore_getContentType(store));
    int64_t length = HttpRequest_getContentLength(request);
    bool chunked = length < 0;
    bool came = false; // bytes came in this step
    char buffer[READ_CHUNK];
    for (;;) {
        int want = (int)sizeof buffer;
        int64_t uploaded = HttpStore_getUploadedDataSize(store);
        if (!chunked && length - uploaded < want) want = (int)(length - uploaded);
        int n = want > 0 ? InputStream_readBytes(in, buffer, want) : 0;
        // The client's framing, not the network, failed: tell it and close
        if (n < 0 && InputStream_isMalformed(in))
            return _refuseBody(c, 400, "Malformed chunked request body");
        if (n < 0) {
            Error_error("[client %s] could not read request body -- network error\n", client);
            break;
        }
        if (n > 0 && chunked && uploaded + n > limit)
            return _refuseBody(c, 413, "Request entity too large");
        if (n > 0 && !HttpStore_write(store, buffer, n)) {
            if (HttpStore_isTooLarge(store)) return _refuseBody(c, 413, "Request entity too large");
            Error_error("[client %s] could not process request body -- store write error\n",
                        client);
            break;
        }
        uploaded += n;
        came |= n > 0;
        c->windowBytes += n;
        if (chunked ? !InputStream_isChunked(in) : uploaded >= length) {
            if (!HttpStore_close(store)) {
                Error_error("[client %s] could not process request body -- store write error\n",
                            client);
                break;
            }
            c->store = nullptr;
            if (chunked) HttpRequest_setContentLength(request, uploaded);
            HttpRequest_setStore(request, store);
            return _process(c);
        }
        if (n == 0) {
            if (Inputstream_peerClosed(in)) {
                Error_error("[client %s] could not read request body -- peer closed connection\n",
                            client);
                break;
            }
            if (_tooSlow(c)) {
                _refuseBody(c, 408, "Request body too slow");
                return false;
            }
            // The wait restarts only when bytes came
            return _arm(c, PHASE_BODY, came ? _connectionTimeout(c) : -1, false);
        }
    }
    _drop(c);
    return false;
}

/* Sends the interim answer a client that waits before its body asked for; false when
 * the socket did not take it whole (the client would read half a line before the answer) */
static bool _continue(InetAddress_T C) {
    static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    int n = (int)sizeof interim - 1;
    long written = InetAddress_getSSL(C) ? (long)SSLWrite(InetAddress_getSSL(C), interim, n)
                                         : (long)Net_write(InetAddress_getSocket(C), interim, n, 0);
    return written == n;
}

/* Parses a complete head and sends the request on its way */
static bool _parseRequest(Channel *c, char *head, int length) {
    InetAddress_T C = c->socket;
    HttpConnector_T H = c->home->connector;
    HttpRequest_T request = HttpRequest_new(InetAddress_getArena(C));
    HttpRequest_setTimestamp(request, Time_milli());
    HttpLexer_State_T state = {};
    state.status = 200;
    state.head = head;
    state.end = head + length;
    state.request = request;
    state.connection = C;
    if (HttpLexer_parse(&state, 200) != 200) {
        _errorPage(c, state.status, "%s", state.message);
        return false;
    }
    Engine_T engine = HttpConnector_getEngine(H);
    Context_T context = engine ? Engine_map(engine, request) : nullptr;
    if (!context) {
        _errorPage(c, 404, "No Context found");
        return false;
    }
    if (const char *scheme = HttpConnector_getProxyScheme(H)) HttpRequest_setScheme(request, scheme);
    if (const char *name = HttpConnector_getProxyName(H)) HttpRequest_setServerName(request, name);
    if (int port = HttpConnector_getProxyPort(H)) HttpRequest_setServerPort(request, port);
    HttpRequest_setContext(request, context);
    HttpResponse_setContext(state.response, context);
    bool chunked = InputStream_isChunked(InetAddress_getInputStream(C));
    if (!state.hasBody && !chunked) return _process(c);
    if (chunked) HttpRequest_setContentLength(request, -1);
    // A form is parsed into parameters in memory: it has a limit of its own
    if (state.contentKind == HTTP_BODY_FORM && state.contentLength > _formLimit(c)) {
        _errorPage(c, 413, "Request entity too large");
        return false;
    }
    // A chunked body's size is known at its end; the limit bounds what is stored
    int64_t declared = chunked ? _bodyLimit(c, state.contentKind) : state.contentLength;
    HttpStore_T store =
        HttpStore_alloc(C, state.contentKind, declared,
                        chunked ? 0 : HttpConnector_getContentLengthBufferLimit(H),
                        HttpRequest_getContentEncoding(request) == 1);
    if (!store) {
        _errorPage(c, 500, "Cannot process POST data");
        return false;
    }
    const char *expect = HttpRequest_getHeader(request, "Expect");
    if (expect && Str_isEqual(expect, "100-continue") &&
        InputStream_buffered(InetAddress_getInputStream(C)) == 0 && !_continue(C)) {
        HttpStore_destroy(store);
        _drop(c);
        return false;
    }
    c->store = store;
    c->windowStart = Time_coarseMilli();
    c->windowBytes = 0;
    _begin(c, PHASE_BODY, _connectionTimeout(c));
    return _readBody(c);
}

static bool _readRequest(Channel *c) {
    InetAddress_T C = c->socket;
    char *head = nullptr;
    InputStream_T in = InetAddress_getInputStream(C);
    int before = InputStream_filled(in);
    int n = InputStream_hasRequest(in, &head);
    if (n == -1) {
        Channel_close(c);
        return false;
    }
    if (n == -2) {
        // The raw head never reaches the log: its size and its first line, escaped
        std::string first(head ? head : "", head ? strcspn(head, "\r\n") : 0);
        if (first.size() > 256) first.resize(256);
        Error_error("[client %s] Request head exceeded maximum size %d -- \"%s\"\n",
                    InetAddress_getRemoteHostAddress(C), MAX_HEAD,
                    Logger_escape(first.c_str()).c_str());
        // A request line that alone fills the buffer has a path over the limit
        if (!head || !memchr(head, '\n', MAX_HEAD))
            _errorPage(c, 414, "Path too long");
        else
            _errorPage(c, 431, "Request header too large");
        return false;
    }
    if (n == 0) {
        c->heard |= InputStream_filled(in) != before;
        // More may be in the socket without an event to tell (TLS reads a record at a
        // time): read on before waiting
        if (!InputStream_isDrained(in)) return true;
        bool heard = c->heard;
        c->heard = false;
        bool idle = ConnectionSet_isIdle(c->home->set, InetAddress_getSocket(C));
        // An event whose bytes an earlier read took: wait on, the deadline unchanged
        if (!heard) return _arm(c, PHASE_HEAD, -1, false, idle);
        // The head's first bytes came: the whole head has the connection timeout from now,
        // however slowly the rest trickles in
        return _arm(c, PHASE_HEAD, idle ? _connectionTimeout(c) : -1, false);
    }
    return _parseRequest(c, head, n);
}

/* Runs the channel's steps for as long as it needs no waiting */
static void _run(Channel *c) {
    bool more = true;
    while (more) {
        switch (c->phase) {
        case PHASE_HEAD:
            more = _readRequest(c);
            break;
        case PHASE_BODY:
            more = _readBody(c);
            break;
        default:
            more = _sendResponse(c);
            break;
        }
    }
}

/* A channel whose wait ran out, taken by the timer */
static void _expire(Channel *c) {
    InetAddress_T C = c->socket;
    const char *client = InetAddress_getRemoteHostAddress(C);
    switch (c->phase) {
    case PHASE_HEAD:
        // Nothing came on a new connection, or a head came only in part: tell the client;
        // an idle kept-alive one just closes, in order
        if (InetAddress_getKeepAlive(C) ==
                HttpConnector_getMaxKeepAliveRequests(c->home->connector) ||
            !ConnectionSet_isIdle(c->home->set, InetAddress_getSocket(C)))
            return _errorPage(c, 408);
        return Channel_close(c);
    case PHASE_BODY:
        Error_error("[client %s] could not read request body -- read timed out\n", client);
        break;
    default: {
        // The client took some of the answer since the wait began, only not room enough
        // for the set to tell: a slow reader is waited for as long as it reads
        long unsent = Net_unsent(InetAddress_getSocket(C));
        if (unsent >= 0 && unsent < c->unsent) {
            c->unsent = unsent;
            if (Channel_arm(c, true, _connectionTimeout(c))) Channel_give(c);
            return;
        }
        Error_error("[client %s] could not send a full response -- write timed out\n", client);
        break;
    }
    }
    _drop(c);
}

void Http1_open(Channel *c) {
    c->phase = PHASE_HEAD;
    c->store = nullptr;
    c->heard = false;
}

const Protocol Http1_Protocol = {"http/1.1", _run, _expire, _drop};
