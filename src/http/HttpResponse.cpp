/*
 * Builds and sends the answer to one HTTP request. Servlets set the status and headers on a
 * response that lives in the request's arena, and write the body through its output stream. The
 * commit writes the head into a chain that the stream sends ahead of the body: the status line,
 * Date and Server, then the framing (Content-Length, chunked or close), a default Content-Type,
 * the fixed headers and any new session cookie, the servlet's headers, and the keep-alive lines.
 * Once the answer is committed, or while an include runs, changes to the status and headers are
 * ignored. Finalize gives an uncommitted answer its Content-Length and ends a chunked one. Session
 * checks, server pages, real paths and MIME types come from functions other modules install in
 * HttpResponse_Services, and each one is skipped while it is null.
 */
#include "http/HttpResponse.h"

#include <charconv>
#include <cstring>
#include <string>
#include <strings.h>

#include "Container.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "io/Chain.h"
#include "io/File.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "net/InetAddress.h"
#include "net/URL.h"
#include "system/Arena.h"
#include "system/FileCache.h"
#include "system/Time.h"
#include "util/Map.h"
#include "util/Str.h"

// Zero-initialized, so every function pointer starts null and each use tests it first.
HttpResponse_Services_T HttpResponse_Services = {};

// One answer, allocated in the request's arena. Names in the headers map are arena copies, except
// the literal names that _setLiteral stores.
struct HttpResponse_S {
    int status;
    bool keepAlive;
    const char *protocol;
    bool committed;
    bool aborted;    // the answer cannot be completed: it ends without its final chunk
    bool fixedNamed; // a header every answer carries was set: it is replaced in place
    unsigned named;  // names the head asks about that are set (NAMED_*)
    Map_T headers;
    // The mapped file the body is sent from, held from the file cache and given back when it is
    // replaced or when the response is freed.
    FileMap_T fileMap;
    Context_T context;
    // Server pages keyed by real path, so each path is loaded at most once per response; freed in
    // HttpResponse_free.
    Map_T serverPages;
    // Recorded even when the answer is frozen, so finalize does not put its own Content-Length
    // over one a servlet gave.
    bool contentLengthSet;
    HttpRequest_T request;
    bool processingForward;
    bool processingInclude;
    HttpConnector_T connector;
    // The head's bytes, built by commit and handed to the output stream to go ahead of the body.
    Chain_T head;
    OutputStream_T outputStream;
    Arena_T arena;
};

// The arguments, in order: code and reason for the title, reason for the heading, the message,
// then the container's name and version.
#define BUILTIN_PAGE                                                                               \
    "<html>\r\n<head><title>%d %s</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n" \
    "<hr>%s/%s\r\n</body>\r\n</html>\r\n"

/* ------------------------------------------------------------------ Private */

static inline bool _frozen(HttpResponse_T H) {
    // Committed means the head has been written. During an include, status and headers are also
    // left alone, so an included servlet changes only the body.
    return H->committed || H->processingInclude;
}

/* A header value made safe in place: CR and LF turned into spaces */
static const char *_scrub(char *v) {
    // Works on the copy in place, so a value cannot begin a further header line: "a\r\nX: b"
    // becomes "a  X: b".
    for (char *p = v; *p; p++)
        if (*p == '\r' || *p == '\n') *p = ' ';
    return v;
}

/* An arena copy of a header value with CR and LF turned into spaces */
static const char *_value(HttpResponse_T H, const char *fmt, va_list ap) {
    // A null format stores a null value, which _writeHeader writes as the name with nothing after
    // the colon.
    if (!fmt) return nullptr;
    // A plain copy: most values are given as one string, or as a text without a format
    if (fmt[0] == '%' && fmt[1] == 's' && !fmt[2]) {
        const char *s = va_arg(ap, const char *);
        // A null string argument is stored as "(null)".
        return _scrub(Str_dup_arena(H->arena, s ? s : "(null)"));
    }
    // A format with no '%' is taken as plain text, and the arguments are not read.
    if (!strchr(fmt, '%')) return _scrub(Str_dup_arena(H->arena, fmt));
    // Scrubbing runs after formatting, so CR and LF that come from the arguments are turned into
    // spaces as well.
    return _scrub(Str_vcat_arena(H->arena, fmt, ap));
}

/* The headers every answer carries, as the head lists them: each is newer than the
 * servlet's own headers, so it comes first unless the servlet set the name itself, which
 * keeps the servlet's place with the fixed value */
#define FIXED(name, value) {name, value, sizeof name - 1}
// Each name's length is kept so that _noteFixed can compare lengths before strcasecmp. The table's
// order is the order of the lines in the head.
static const struct {
    const char *name, *value;
    size_t length;
} _fixed[] = {FIXED("Permissions-Policy", "geolocation=(),microphone=()"),
              FIXED("Referrer-Policy", "same-origin"),
              FIXED("X-XSS-Protection", "0"), // the old filters did more harm than good
              FIXED("Strict-Transport-Security", "max-age=63072000; includeSubDomains"),
              FIXED("X-Content-Type-Options", "nosniff"),
              FIXED("Content-Security-Policy", "frame-ancestors 'self'"),
              FIXED("X-Frame-Options", "SAMEORIGIN")};
#undef FIXED
// Index of Strict-Transport-Security in _fixed. _joinFixed and commit both skip this index for an
// answer that is not secure, so it must follow the entry if the table is reordered.
enum { FIXED_TRANSPORT = 3 }; // only over TLS

// One "Name: value\r\n" line per entry in table order: six lines without TLS, seven with it.
static std::string _joinFixed(bool secure) {
    std::string lines;
    for (int i = 0; i < (int)(sizeof _fixed / sizeof *_fixed); i++)
        if (i != FIXED_TRANSPORT || secure)
            lines += std::string(_fixed[i].name) + ": " + _fixed[i].value + "\r\n";
    return lines;
}

/* The fixed headers' lines in one piece, without or with the TLS one */
static const std::string &_fixedLines(bool secure) {
    // Both strings are built on the first call; C++ makes this initialization of local statics
    // thread-safe.
    static const std::string plain = _joinFixed(false), tls = _joinFixed(true);
    return secure ? tls : plain;
}

// Names the head asks about, kept as bits while they are set and removed, so that the
// map need not be asked
enum { NAMED_TYPE = 1, NAMED_LENGTH = 2, NAMED_CONNECTION = 4 };

// The length test comes first, so most names are turned away with a single comparison. Any other
// name gives 0, so removing it leaves every bit as it was.
static unsigned _namedBit(const char *name, size_t length) {
    if (length == 12 && strcasecmp(name, "Content-Type") == 0) return NAMED_TYPE;
    if (length == 14 && strcasecmp(name, "Content-Length") == 0) return NAMED_LENGTH;
    if (length == 10 && strcasecmp(name, "Connection") == 0) return NAMED_CONNECTION;
    return 0;
}

// Records the name's bit and whether the servlet set one of the fixed names. Commit uses that flag
// to choose between writing the fixed lines straight and setting them in the map. Once the flag is
// true, the table is no longer scanned.
static void _noteFixed(HttpResponse_T H, const char *name) {
    if (!name) return;
    size_t length = strlen(name);
    H->named |= _namedBit(name, length);
    if (H->fixedNamed) return;
    for (auto &f : _fixed)
        if (f.length == length && strcasecmp(f.name, name) == 0) H->fixedNamed = true;
}

/* Whether the header is set, for a name with a bit */
static bool _has(HttpResponse_T H, unsigned bit) {
    return H->named & bit;
}

/* Sets a header whatever the state: the commit fills in its own headers this way */
static void _set(HttpResponse_T H, const char *name, const char *value) {
    // The name is copied into the arena. The value is stored as given, so callers pass arena or
    // static strings.
    _noteFixed(H, name);
    Map_set(H->headers, Str_dup_arena(H->arena, name), value);
}

/* _set for a name that lives as long as the program (a literal): no copy is needed, and
 * the response's own names need no check, only their bit (NAMED_*) if they have one */
static void _setLiteral(HttpResponse_T H, const char *name, const char *value, unsigned bit = 0) {
    // Skips _noteFixed's scan and leaves fixedNamed alone, so the fixed values that commit sets
    // never count as the servlet's own.
    H->named |= bit;
    Map_set(H->headers, name, value);
}

// The adding counterpart of _set: a further value under the name, with the same bookkeeping.
static void _put(HttpResponse_T H, const char *name, const char *value) {
    _noteFixed(H, name);
    Map_put(H->headers, Str_dup_arena(H->arena, name), value);
}

static bool _isHead(HttpResponse_T H) {
    // A response that has no request yet is treated as not HEAD.
    return H->request && HttpRequest_method(H->request) == HTTP_HEAD;
}

/* The request came over TLS or through a proxy that speaks https */
static bool _isSecure(HttpResponse_T H) {
    if (H->request && HttpRequest_isSecure(H->request)) return true;
    // Used both for the Strict-Transport-Security line and for the secure flag of the session
    // cookie.
    return H->connector && Str_isEqual(HttpConnector_getProxyScheme(H->connector), "https");
}

/* The stream buffers 8192 bytes before it commits the head early; the body of a HEAD
 * answer is only counted (for its Content-Length), never held nor sent */
static void _bufferSize(HttpResponse_T H) {
    // Called from both setRequest and setOutputStream, since either may come first. It does
    // nothing until the stream is set, and the discard flag is right only once the request is
    // known.
    if (H->outputStream) {
        OutputStream_setBufferSize(H->outputStream, 8192);
        OutputStream_setDiscard(H->outputStream, _isHead(H));
    }
}

static void _discardBody(HttpResponse_T H) {
    // Drops body bytes still buffered in the stream; a response without a stream has none to drop.
    if (H->outputStream) OutputStream_clear(H->outputStream);
}

/* The head is built with plain appends into a buffer that goes to its chain in one write
 * (or more for a head that outgrows it): it is written for every answer */
struct _Head {
    // The chain that flush writes into; each write call is either buffered or written straight,
    // keeping the order of the bytes.
    Chain_T chain;
    size_t used = 0;
    char buffer[2048];
    explicit _Head(Chain_T chain) : chain(chain) {}
    // The caller must flush once at the end, or the buffered tail never reaches the chain.
    void flush() {
        if (used) Chain_write(chain, buffer, (long)used);
        used = 0;
    }
    void write(const char *s, size_t n) {
        // When s does not fit in the space left, the buffer is flushed first. A piece larger than
        // the whole buffer goes straight to the chain. With used 2000 and n 100, 2000 bytes are
        // flushed, then 100 are copied in at 0.
        if (n > sizeof buffer - used) {
            flush();
            if (n > sizeof buffer) {
                Chain_write(chain, s, (long)n);
                return;
            }
        }
        memcpy(buffer + used, s, n);
        used += n;
    }
};

static inline void _append(_Head &out, const char *s) {
    out.write(s, strlen(s));
}

static void _appendNumber(_Head &out, long long n) {
    // 24 bytes hold any long long, sign included (at most 20 characters). to_chars writes no NUL,
    // so the length comes from r.ptr.
    char digits[24];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    out.write(digits, (size_t)(r.ptr - digits));
}

/* An arena copy of n in decimal */
static const char *_number(HttpResponse_T H, unsigned long long n) {
    char digits[24];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
    // Copied by length, because the digits have no terminating NUL.
    return Str_ndup_arena(H->arena, digits, (int)(r.ptr - digits));
}

// Map_map callback; closure is the _Head being filled.
static void _writeHeader(const char *key, void *value, void *closure) {
    _Head &out = *(_Head *)closure;
    _append(out, key);
    out.write(": ", 2);
    if (value) _append(out, (const char *)value);
    out.write("\r\n", 2);
}

/* The session cookie when the request's session was made for this request, else null */
static const char *_sessionCookie(HttpResponse_T H) {
    // Without the sessionIsNew service no cookie is ever sent.
    if (!H->context || !H->request || !HttpResponse_Services.sessionIsNew) return nullptr;
    // create is false: only a session that already exists is used; none is made here.
    HttpSession_T session = HttpRequest_getSession(H->request, false);
    if (!session || !HttpResponse_Services.sessionIsNew(session)) return nullptr;
    const char *id = HttpRequest_getRequestSessionId(H->request);
    if (!id) return nullptr;
    // The root context's cookie covers every path of the host; an empty path would leave
    // it to the directory of the page that happened to create the session
    const char *path = Context_getContextPath(H->context);
    // The cookie is marked secure when the request came over TLS or through an https proxy. A
    // context path of "" gives the cookie path "/", and "/shop" stays "/shop".
    Cookie_T cookie = Cookie_allocSession(H->arena, id, path && *path ? path : "/", _isSecure(H));
    return Cookie_toString(cookie);
}

/* ------------------------------------------------------------------ Life cycle */

HttpResponse_T HttpResponse_new(Arena_T arena) {
    ASSERT(arena);
    // Arena_calloc zeroes everything else: not committed or aborted, no named bits, no request,
    // stream or context.
    HttpResponse_T H =
        (HttpResponse_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct HttpResponse_S));
    H->arena = arena;
    H->status = 200;
    H->keepAlive = true;
    H->protocol = "HTTP/1.1";
    H->head = Chain_alloc(arena);
    H->headers = Map_alloc(arena);
    H->serverPages = Map_alloc(arena);
    return H;
}

// Map_map callback; the page's address is passed so that pageFree can clear it.
static void _freePage(const char *, void *value, void *) {
    ServerPage_T page = (ServerPage_T)value;
    if (page && HttpResponse_Services.pageFree) HttpResponse_Services.pageFree(&page);
}

void HttpResponse_free(HttpResponse_T *R) {
    ASSERT(R && *R);
    HttpResponse_T H = *R;
    // Pages are freed before the map is cleared. The struct and its maps stay in the arena.
    Map_map(H->serverPages, _freePage, nullptr);
    Map_clear(H->serverPages);
    if (H->fileMap) {
        FileMap_T map = H->fileMap;
        // Cleared before the map is returned, so the response never points at a map it no longer
        // holds.
        H->fileMap = nullptr;
        FileCache_return(FileCache_getInstance(), map);
    }
    *R = nullptr;
}

/* ------------------------------------------------------------------ Properties */

void HttpResponse_setRequest(HttpResponse_T H, HttpRequest_T request) {
    ASSERT(H);
    // The HEAD discard mode can only be decided once the request is known, so it is applied again
    // here.
    H->request = request;
    _bufferSize(H);
}

HttpRequest_T HttpResponse_getRequest(HttpResponse_T H) {
    ASSERT(H);
    return H->request;
}

void HttpResponse_setOutputStream(HttpResponse_T H, OutputStream_T stream) {
    ASSERT(H);
    ASSERT(stream);
    H->outputStream = stream;
    // Lets the stream reach this response before the buffer size and discard mode are applied.
    OutputStream_setResponse(stream, H);
    _bufferSize(H);
}

OutputStream_T HttpResponse_getOutputStream(HttpResponse_T H) {
    ASSERT(H);
    return H->outputStream;
}

void HttpResponse_setConnector(HttpResponse_T H, HttpConnector_T connector) {
    ASSERT(H);
    H->connector = connector;
}

HttpConnector_T HttpResponse_getConnector(HttpResponse_T H) {
    ASSERT(H);
    return H->connector;
}

void HttpResponse_setContext(HttpResponse_T H, Context_T context) {
    ASSERT(H);
    H->context = context;
}

Context_T HttpResponse_getContext(HttpResponse_T H) {
    ASSERT(H);
    return H->context;
}

ServletContext_T HttpResponse_getServletContext(HttpResponse_T H) {
    ASSERT(H);
    return H->context ? Context_getServletContext(H->context) : nullptr;
}

void HttpResponse_setProtocol(HttpResponse_T H, const char *protocol) {
    ASSERT(H);
    ASSERT(protocol);
    // The usual ones need no copy
    H->protocol = Str_isByteEqual(protocol, "HTTP/1.1")   ? "HTTP/1.1"
                  : Str_isByteEqual(protocol, "HTTP/1.0") ? "HTTP/1.0"
                                                      : Str_dup_arena(H->arena, protocol);
}

const char *HttpResponse_getProtocol(HttpResponse_T H) {
    ASSERT(H);
    return H->protocol;
}

void HttpResponse_setKeepAlive(HttpResponse_T H, bool keepAlive) {
    ASSERT(H);
    H->keepAlive = keepAlive;
    // The Connection: close header is what commit reads. Setting keep-alive true afterwards does
    // not remove that header, so commit still closes. When the answer is frozen, only the flag
    // changes.
    if (!keepAlive) HttpResponse_setHeader(H, "Connection", "close");
}

bool HttpResponse_getKeepAlive(HttpResponse_T H) {
    ASSERT(H);
    return H->keepAlive;
}

void HttpResponse_setStatus(HttpResponse_T H, int status) {
    ASSERT(H);
    if (_frozen(H)) return; // the status is part of the head
    H->status = status;
}

int HttpResponse_getStatus(HttpResponse_T H) {
    ASSERT(H);
    return H->status;
}

void HttpResponse_setProcessingInclude(HttpResponse_T H, bool processing) {
    ASSERT(H);
    H->processingInclude = processing;
}

bool HttpResponse_isProcessingInclude(HttpResponse_T H) {
    ASSERT(H);
    return H->processingInclude;
}

void HttpResponse_setProcessingForward(HttpResponse_T H, bool processing) {
    ASSERT(H);
    H->processingForward = processing;
}

bool HttpResponse_isProcessingForward(HttpResponse_T H) {
    ASSERT(H);
    return H->processingForward;
}

long HttpResponse_getBytesWritten(HttpResponse_T H) {
    ASSERT(H);
    // Zero when no stream is set.
    return H->outputStream ? OutputStream_getBytesWritten(H->outputStream) : 0;
}

Arena_T HttpResponse_getArena(HttpResponse_T H) {
    ASSERT(H);
    return H->arena;
}

bool HttpResponse_isCommited(HttpResponse_T H) {
    ASSERT(H);
    return H->committed;
}

/* ------------------------------------------------------------------ Headers */

void HttpResponse_vsetHeader(HttpResponse_T H, const char *name, const char *fmt, va_list ap) {
    ASSERT(H);
    ASSERT(name);
    if (_frozen(H)) return;
    // Ignored without a word when frozen. A null format stores a null value (see _value).
    _set(H, name, _value(H, fmt, ap));
}

void HttpResponse_setHeader(HttpResponse_T H, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    HttpResponse_vsetHeader(H, name, fmt, ap);
    va_end(ap);
}

void HttpResponse_vaddHeader(HttpResponse_T H, const char *name, const char *fmt, va_list ap) {
    ASSERT(H);
    ASSERT(name);
    if (_frozen(H)) return;
    _put(H, name, _value(H, fmt, ap));
}

void HttpResponse_addHeader(HttpResponse_T H, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    HttpResponse_vaddHeader(H, name, fmt, ap);
    va_end(ap);
}

void HttpResponse_setIntHeader(HttpResponse_T H, const char *name, int value) {
    // The "%d" format takes _value's formatting path and yields an arena copy.
    HttpResponse_setHeader(H, name, "%d", value);
}

void HttpResponse_addIntHeader(HttpResponse_T H, const char *name, int value) {
    HttpResponse_addHeader(H, name, "%d", value);
}

void HttpResponse_setDateHeader(HttpResponse_T H, const char *name, int64_t seconds) {
    char date[30];
    // date lives on the stack; _value's "%s" path copies it into the arena before this frame ends.
    HttpResponse_setHeader(H, name, "%s", Time_str(seconds, date));
}

void HttpResponse_addDateHeader(HttpResponse_T H, const char *name, int64_t seconds) {
    char date[30];
    HttpResponse_addHeader(H, name, "%s", Time_str(seconds, date));
}

void HttpResponse_setContentLength(HttpResponse_T H, unsigned long long length) {
    ASSERT(H);
    // Set before the frozen test, so finalize honours it even on a committed answer.
    H->contentLengthSet = true;
    // The NAMED_LENGTH bit tells commit that the length is known, so the body is neither chunked
    // nor ended by a close.
    if (!_frozen(H)) _setLiteral(H, "Content-Length", _number(H, length), NAMED_LENGTH);
}

void HttpResponse_setContentType(HttpResponse_T H, const char *type) {
    ASSERT(H);
    ASSERT(type);
    if (!_frozen(H))
        _setLiteral(H, "Content-Type", _scrub(Str_dup_arena(H->arena, type)), NAMED_TYPE);
}

void HttpResponse_addCookie(HttpResponse_T H, Cookie_T cookie) {
    ASSERT(H);
    ASSERT(cookie);
    // Added, not set, so earlier cookies stay. The "%s" path copies and scrubs the cookie's text.
    HttpResponse_addHeader(H, "Set-Cookie", "%s", Cookie_toString(cookie));
}

void HttpResponse_removeHeader(HttpResponse_T H, const char *name) {
    ASSERT(H);
    ASSERT(name);
    // Clears the name's bit, if it has one, together with the map entry so that commit sees the
    // removal. Unlike the setters, this does not check _frozen.
    H->named &= ~_namedBit(name, strlen(name));
    Map_remove(H->headers, name);
}

const char *HttpResponse_getHeader(HttpResponse_T H, const char *name) {
    ASSERT(H);
    return (const char *)Map_get(H->headers, name);
}

bool HttpResponse_containsHeader(HttpResponse_T H, const char *name) {
    ASSERT(H);
    // A null name gives false.
    return name && Map_has(H->headers, name);
}

bool HttpResponse_containsHeaderValue(HttpResponse_T H, const char *name, const char *text) {
    ASSERT(H);
    return Map_hasValue(H->headers, name, text);
}

/* ------------------------------------------------------------------ Body and commit */

void HttpResponse_reset(HttpResponse_T H) {
    ASSERT(H);
    // Status, headers, header bits and the length flag go back to their defaults and the buffered
    // body is dropped. Keep-alive, protocol, request and stream stay.
    if (_frozen(H)) return;
    _discardBody(H);
    H->status = 200;
    H->contentLengthSet = false;
    H->fixedNamed = false;
    H->named = 0;
    Map_clear(H->headers);
}

void HttpResponse_resetBuffer(HttpResponse_T H) {
    ASSERT(H);
    if (_frozen(H)) return;
    // Drops only the body; status and headers stay.
    _discardBody(H);
}

/* The HTTP date of now, formatted once a second per thread */
static const char *_date(void) {
    // Formats at most once a second per thread. -1 forces formatting on the first call.
    thread_local int64_t second = -1;
    thread_local char date[30];
    int64_t now = Time_now();
    if (now != second) {
        Time_str(now, date);
        second = now;
    }
    return date;
}

void HttpResponse_commit(HttpResponse_T H) {
    ASSERT(H);
    // A second call does nothing. committed is set before the head is built, so anything reached
    // from here sees the answer as committed.
    if (H->committed) return;
    H->committed = true;
    bool head = _isHead(H);
    if (head && H->outputStream) {
        // A HEAD answer has the headers a GET would have but no body
        const char *encoding = HttpResponse_getHeader(H, "Content-Encoding");
        OutputStream_clear(H->outputStream);
        if (encoding) _set(H, "Content-Encoding", encoding);
    }
    // The order of the head: status line, Date, Server, framing, Content-Type, the cookie and
    // fixed lines, the map's headers, the keep-alive lines, then a blank line.
    _Head out(H->head);
    _append(out, H->protocol);
    out.write(" ", 1);
    _appendNumber(out, H->status);
    out.write(" ", 1);
    _append(out, HttpResponse_status(H->status));
    out.write("\r\nDate: ", 8);
    _append(out, _date());
    out.write("\r\nServer: ", 10);
    _append(out, Container_Name);
    out.write("/", 1);
    _append(out, Container_Version);
    out.write("\r\n", 2);
    // Framing. Without keep-alive, or with Connection: close, the body is not chunked and the
    // close ends it. Otherwise, when no Content-Length is set and the method is not HEAD, an
    // HTTP/1.1 answer becomes chunked and an HTTP/1.0 one closes. An HTTP/1.1 answer with
    // keep-alive and no length gets "Transfer-Encoding: chunked".
    if (!H->keepAlive || ((H->named & NAMED_CONNECTION) &&
                          Str_isEqual(HttpResponse_getHeader(H, "Connection"), "close"))) {
        H->keepAlive = false;
        if (H->outputStream) OutputStream_setChunked(H->outputStream, false);
    } else if (!_has(H, NAMED_LENGTH) && !head) {
        if (Str_isEqual(H->protocol, "HTTP/1.0")) {
            // An HTTP/1.0 client knows no chunked coding: the close ends the body
            H->keepAlive = false;
            // Goes into the map, so it is written with the map's headers below. keepAlive is now
            // false, so no keep-alive lines follow.
            _set(H, "Connection", "close");
        } else {
            if (H->outputStream) OutputStream_setChunked(H->outputStream, true);
            _append(out, "Transfer-Encoding: chunked\r\n");
        }
    }
    // The default when the servlet set no type.
    if (!_has(H, NAMED_TYPE)) _append(out, "Content-Type: text/plain\r\n");
    bool secure = _isSecure(H);
    const char *cookie = _sessionCookie(H);
    if (H->fixedNamed) {
        // Set in the map, oldest first, so that each takes the servlet's place or comes first
        for (int i = (int)(sizeof _fixed / sizeof *_fixed) - 1; i >= 0; i--)
            if (i != FIXED_TRANSPORT || secure) _setLiteral(H, _fixed[i].name, _fixed[i].value);
        // Added after the fixed values, so it joins any Set-Cookie values the servlet added.
        if (cookie) _put(H, "Set-Cookie", cookie);
    } else {
        // None is in the map: written straight, in the order the map would give them. A
        // new cookie name would be the newest of all; a cookie joins the servlet's own.
        if (cookie && !Map_has(H->headers, "Set-Cookie")) {
            out.write("Set-Cookie: ", 12);
            _append(out, cookie);
            out.write("\r\n", 2);
        } else if (cookie) {
            _put(H, "Set-Cookie", cookie);
        }
        // The prebuilt lines; the TLS variant includes Strict-Transport-Security.
        const std::string &lines = _fixedLines(secure);
        out.write(lines.data(), lines.size());
    }
    Map_map(H->headers, _writeHeader, &out);
    // keepAlive may have been turned off above, in which case neither keep-alive line is written.
    if (H->keepAlive) {
        // max: the requests the connection may still serve
        InetAddress_T connection = H->request ? HttpRequest_getInetAddress(H->request) : nullptr;
        _append(out, "Connection: keep-alive\r\nKeep-Alive: timeout=15, max=");
        // 1 when there is no request or connection to ask.
        _appendNumber(out, connection ? InetAddress_getKeepAlive(connection) : 1);
        out.write("\r\n", 2);
    }
    out.write("\r\n", 2);
    // Flushing puts the buffer's tail into the chain before the stream takes it.
    out.flush();
    if (H->outputStream) OutputStream_commit(H->outputStream, H->head);
}

void HttpResponse_finalize(HttpResponse_T H) {
    ASSERT(H);
    if (H->outputStream) OutputStream_end(H->outputStream);
    // An answer still uncommitted here has its whole body buffered, or counted and discarded for
    // HEAD, so the size is known. 300 buffered bytes give Content-Length 300, and a HEAD of a
    // 5000-byte body gives 5000 with no body.
    if (!H->committed) {
        if (!H->contentLengthSet) {
            long length = H->outputStream ? OutputStream_buffered(H->outputStream) +
                                                OutputStream_getDiscarded(H->outputStream)
                                          : 0;
            _setLiteral(H, "Content-Length", _number(H, (unsigned long long)length), NAMED_LENGTH);
        }
        // The length set above makes commit pick neither chunking nor close, and the stream is
        // told not to chunk.
        if (H->outputStream) OutputStream_setChunked(H->outputStream, false);
        HttpResponse_commit(H);
    } else if (H->outputStream && OutputStream_isChunked(H->outputStream) && !H->aborted) {
        OutputStream_endChunked(H->outputStream);
    }
}

void HttpResponse_abort(HttpResponse_T H) {
    ASSERT(H);
    H->aborted = true;
    // getKeepAlive now reports false, so the connection is not kept for another request.
    H->keepAlive = false;
}

bool HttpResponse_isAborted(HttpResponse_T H) {
    ASSERT(H);
    return H->aborted;
}

void HttpResponse_setFileMap(HttpResponse_T H, FileMap_T map) {
    ASSERT(H);
    ASSERT(map);
    // The previous map goes back to the cache unless it is the same map.
    if (H->fileMap && H->fileMap != map) FileCache_return(FileCache_getInstance(), H->fileMap);
    H->fileMap = map;
    // When the answer is frozen, this sets only the length flag.
    HttpResponse_setContentLength(H, (unsigned long long)map->size);
    // A MIME type from the file's path through the servlet context, only when no Content-Type was
    // given and the service is installed.
    if (!_has(H, NAMED_TYPE) && HttpResponse_Services.mimeType) {
        ServletContext_T sc = HttpResponse_getServletContext(H);
        const char *type =
            sc && map->file ? HttpResponse_Services.mimeType(sc, File_getPath(map->file)) : nullptr;
        if (type) HttpResponse_setContentType(H, type);
    }
    // A HEAD answer gets only the headers. Once committed, the stream is not given the map. The
    // commit follows at once.
    if (H->outputStream && !_isHead(H) && !H->committed)
        OutputStream_setFileMap(H->outputStream, map->address, (long)map->size);
    HttpResponse_commit(H);
}

void HttpResponse_addFileMapRange(HttpResponse_T H, FileMap_T map, size_t offset, size_t length) {
    ASSERT(H);
    ASSERT(map);
    // Written as a subtraction so offset plus length cannot overflow. With size 100 and offset 40,
    // a length of 60 passes and 61 fails.
    ASSERT(offset <= map->size && length <= map->size - offset);
    if (H->fileMap != map) {
        if (H->fileMap) FileCache_return(FileCache_getInstance(), H->fileMap);
        H->fileMap = map;
    }
    // A zero length adds nothing. Unlike setFileMap, this neither sets Content-Length nor commits.
    if (H->outputStream && !_isHead(H) && length > 0)
        OutputStream_setFileMap(H->outputStream, (const char *)map->address + offset, (long)length);
}

const char *HttpResponse_encodeURL(HttpResponse_T H, const char *url) {
    ASSERT(H);
    // A null or empty URL, or no request, is returned as given.
    if (!url || !*url || !H->request) return url;
    HttpSession_T session = HttpRequest_getSession(H->request, false);
    // The id is put into the URL only when there is a session, the id did not come from a cookie,
    // and the context allows ids in URLs.
    if (!session || HttpRequest_isRequestedSessionIdFromCookie(H->request) ||
        HttpRequest_isSessionCookieOnly(H->request))
        return url;
    const char *id = HttpRequest_getRequestSessionId(H->request);
    if (!id) return url;
    if (URL_isabsolute(url)) {
        const char *name = HttpRequest_getServerName(H->request);
        if (!name) return url;
        bool found = false;
        for (const char *p = strchr(url, '/'); p && !found; p = strchr(p + 1, '/'))
            found = Str_startsWith(p + 1, name);
        if (!found) return url;
    }
    // The id goes before the query, or before the fragment when there is no query: "/a?x=1"
    // becomes "/a;xsessionid=ID?x=1", "/p#top" becomes "/p;xsessionid=ID#top", and "/p" becomes
    // "/p;xsessionid=ID".
    size_t cut = strcspn(url, "?");
    if (!url[cut]) cut = strcspn(url, "#");
    return Str_cat_arena(H->arena, "%.*s;xsessionid=%s%s", (int)cut, url, id, url + cut);
}

/* ------------------------------------------------------------------ Redirects and errors */

void HttpResponse_sendRedirect(HttpResponse_T H, const char *fmt, ...) {
    ASSERT(H);
    const char *location = fmt;
    ASSERT(location);
    if (_frozen(H)) return;
    _discardBody(H);
    // A non-empty format is formatted with the arguments. An empty one stays empty and becomes
    // "/".
    if (*fmt) {
        va_list ap;
        va_start(ap, fmt);
        location = Str_vcat_arena(H->arena, fmt, ap);
        va_end(ap);
    }
    if (!*location) location = "/";
    if (URL_isabsolute(location)) {
        // An absolute location is used as given, and the connection is closed.
        HttpResponse_setHeader(H, "Connection", "close");
        HttpResponse_setHeader(H, "Location", "%s", location);
    } else {
        char *path;
        if (*location == '/') {
            // A path from the root is copied, capped at 1024 bytes.
            path = Str_ndup_arena(H->arena, location, 1024);
        } else {
            const char *uri = H->request ? HttpRequest_getRequestURI(H->request) : nullptr;
            // A relative location is joined to the request URI with '/': "/app/list" and "edit"
            // give "/app/list/edit" before normalizing.
            path = Str_cat_arena(H->arena, "%s/%s", uri ? uri : "", location);
        }
        URL_normalize(path);
        const char *server = H->request ? HttpRequest_getServerURL(H->request) : nullptr;
        HttpResponse_setHeader(H, "Location", "%s%s", server ? server : "", path);
    }
    // Set directly, since the frozen test above has already passed; the earlier body has been
    // dropped.
    H->status = 302;
    HttpResponse_commit(H);
}

/* The context's error page as a server page for the response, or null */
static ServerPage_T _errorPage(HttpResponse_T H, int code) {
    // Null when the context names no page for the code.
    const char *path = Context_getErrorPage(H->context, code);
    if (!path) return nullptr;
    return HttpResponse_getServerPage(H, path);
}

void HttpResponse_vsendError(HttpResponse_T H, int code, const char *fmt, va_list ap) {
    ASSERT(H);
    if (_frozen(H)) return;
    // sendError needs a context for its error pages.
    ASSERT(H->context);
    const char *message = "";
    if (fmt) {
        va_list copy;
        // A copy, so the caller's va_list is left unread.
        va_copy(copy, ap);
        // Entity-encoded, since the text goes into an HTML page.
        message = Str_entityify_arena(H->arena, Str_vcat_arena(H->arena, fmt, copy));
        va_end(copy);
    }
    _discardBody(H);
    // Removed so the error page does not carry a coding that was set for the servlet's own body.
    HttpResponse_removeHeader(H, "Content-Encoding");
    HttpResponse_setContentType(H, "text/html");
    H->status = code;
    // Every error except 404 closes the connection.
    if (code != 404) HttpResponse_setHeader(H, "Connection", "close");
    const char *reason = HttpResponse_status(code);
    ServerPage_T page = _errorPage(H, code);
    if (page && HttpResponse_Services.pageWrite) {
        if (HttpResponse_Services.pageSetErrorPage) HttpResponse_Services.pageSetErrorPage(page);
        if (HttpResponse_Services.pageSetInt)
            HttpResponse_Services.pageSetInt(page, "Error.status_code", code);
        if (HttpResponse_Services.pageSetString)
            HttpResponse_Services.pageSetString(page, "Error.message", fmt ? message : reason);
        HttpResponse_Services.pageWrite(page);
    } else if (H->outputStream) {
        // The built-in page when no error page is configured or no page writer is installed.
        OutputStream_print(H->outputStream, BUILTIN_PAGE, code, reason, reason, message,
                           Container_Name, Container_Version);
    }
    // Writing the page may have committed the answer already.
    if (!H->committed) HttpResponse_commit(H);
}

void HttpResponse_sendError(HttpResponse_T H, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    HttpResponse_vsendError(H, code, fmt, ap);
    va_end(ap);
}

void HttpResponse_sendEarlyError(OutputStream_T stream, int code, const char *message) {
    ASSERT(stream);
    char date[30];
    const char *reason = HttpResponse_status(code);
    if (!message) message = "";
    // For errors before a response exists: the stream is detached from any response and its
    // discard mode is turned off, so the page is sent even for a HEAD request. The head and the
    // page go out in one print, with Connection: close, and are flushed.
    OutputStream_setResponse(stream, nullptr);
    OutputStream_setDiscard(stream, false);
    OutputStream_print(
        stream,
        "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nServer: %s/%s\r\n"
        "Content-Type: text/html\r\n\r\n<html>\r\n<head><title>%d %s</title></head>\r\n"
        "<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n<hr>%s/%s\r\n</body>\r\n"
        "</html>\r\n",
        code, reason, Time_str(Time_now(), date), Container_Name, Container_Version, code, reason,
        reason, message, Container_Name, Container_Version);
    OutputStream_flush(stream);
}

ServerPage_T HttpResponse_getServerPage(HttpResponse_T H, const char *path) {
    ASSERT(H);
    // Null when there is no path or when either service is missing.
    if (!path || !HttpResponse_Services.realPath || !HttpResponse_Services.pageNew) return nullptr;
    ServletContext_T sc = HttpResponse_getServletContext(H);
    if (!sc) return nullptr;
    struct stat status;
    // The service also fills status with the file's stat, which pageNew receives.
    const char *realPath = HttpResponse_Services.realPath(sc, path, H->arena, &status);
    if (!realPath) return nullptr;
    // Cached per real path; the key is copied into the arena when the page is stored.
    ServerPage_T page = (ServerPage_T)Map_get(H->serverPages, realPath);
    if (page) return page;
    page = HttpResponse_Services.pageNew(realPath, &status, H);
    if (page) Map_put(H->serverPages, Str_dup_arena(H->arena, realPath), page);
    return page;
}

/* ------------------------------------------------------------------ Status texts */

const char *HttpResponse_status(int code) {
    // Unlisted codes give "Unknown status", which commit writes into the status line as it is.
    switch (code) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity too large";
    case 414:
        return "Request URI too large";
    case 415:
        return "Unsupported media type";
    case 416:
        return "Range not satisfiable";
    case 417:
        return "Expectation failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server error";
    case 501:
        return "Not implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "Version not supported";
    default:
        return "Unknown status";
    }
}
