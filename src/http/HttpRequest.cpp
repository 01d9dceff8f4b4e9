/*
 * Holds one HTTP request for the container: an arena-allocated record that the connector fills
 * through the setters and that servlets read through the getters, with copied strings, maps and
 * lists all living in the request's arena. The session, user, auth type and requested session id
 * are kept on the root request, and the copies that HttpRequest_getRequestDispatcher makes reach
 * them through origin. Derived values (query string, server URL, request URL, translated path) are
 * built on first use and cached, and the setters that change their inputs clear the cache.
 * Session, context, dispatch and body parsing go through the hooks in HttpRequest_Services, each
 * checked for null before it is called. HttpRequest_end gives back the principal, session and
 * store references the request holds.
 */
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include <climits>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "authenticate/Principal.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpLexer.h"
#include "kernel/Error.h"
#include "kernel/Logger.h"
#include "net/InetAddress.h"
#include "ssl/Crypto.h"
#include "system/Arena.h"
#include "system/Time.h"
#include "util/List.h"
#include "util/Map.h"
#include "util/Str.h"

// Zero-initialized, so every hook starts null; each use below checks its hook and falls back to
// null, false or nothing when the hook is missing.
HttpRequest_Services_T HttpRequest_Services = {};

// One request's state, allocated whole in arena; a dispatched copy starts as a bytewise copy of
// this record, so it shares every pointer but the ones the dispatcher replaces.
struct HttpRequest_S {
    // Cached by HttpRequest_getRequestURL; HttpRequest_setRequestURI and the dispatcher clear it
    // so it is rebuilt.
    const char *requestURL;
    const char *requestURI;
    bool secure;
    int method;
    int serverPort;
    const char *authType;
    const char *pathInfo;
    const char *protocol;
    // Built once by HttpRequest_getServerURL and never cleared, so later changes to scheme, name
    // or port do not reach it.
    const char *serverURL;
    const char *requestedSessionId;
    const char *scheme;
    const char *serverName;
    const char *contextPath;
    const char *servletPath;
    // Cache of the query string re-encoded from parameters; cleared whenever a parameter is added
    // or the dispatcher merges a target query.
    const char *queryString;
    int contentEncoding;
    int acceptEncoding;
    HttpSession_T session;
    // -1 when no length was set (HttpRequest_new sets it).
    int64_t contentLength;
    int64_t timestamp;
    Map_T attributes;
    // Cache for HttpRequest_getPathTranslated, cleared when the path info changes.
    const char *pathTranslated;
    // Names to values; a name can hold several values, read back in the order they were appended.
    Map_T parameters;
    Map_T headers;
    Map_T cookies;
    Principal_T userPrincipal;
    bool requestedSessionIdFromURL;
    InetAddress_T connection;
    InputStream_T inputStream;
    HttpConnector_T connector;
    HttpResponse_T response;
    Context_T context;
    SessionManager_T sessionManager;
    Logger_T logger;
    Wrapper_T wrapper;
    ServletConfig_T servletConfig;
    HttpStore_T store;
    // Set on the first HttpRequest_parseStore call, so the store is parsed at most once.
    bool partsParsed;
    List_T parts;
    // Owns every string, map, list and copy the request makes.
    Arena_T arena;
    // The request a dispatcher's copy was made from (null for the connector's request):
    // the copy's session, user and session id are that request's, so one reference is
    // taken, released once, and the response sees a session the target created
    HttpRequest_T origin;
    // The session was created here and the client sent no session cookie, so its id
    // reaches the client only through encoded URLs (and the cookie the response offers)
    bool sessionIdIssued;
};

// Indexed by the method code; HttpRequest_getMethod checks the code lies in 0..HTTP_OPTIONS before
// indexing.
static const char *_methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};

/* ------------------------------------------------------------------ Life cycle */

/* A list a servlet can loop over: values, or an empty null-terminated array for none */
static const char **_list(HttpRequest_T H, void **values) {
    // With no values, a one-slot zeroed array is returned, which reads as an empty null-terminated
    // list, so callers never get null.
    if (values) return (const char **)values;
    return (const char **)Arena_calloc(H->arena, 1, (int64_t)sizeof(char *));
}

// calloc zeroes every other field: origin null marks the root request, and all caches start empty.
HttpRequest_T HttpRequest_new(Arena_T arena) {
    ASSERT(arena);
    HttpRequest_T H = (HttpRequest_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct HttpRequest_S));
    H->arena = arena;
    // -1 marks that no Content-Length was given, apart from a body of zero bytes.
    H->contentLength = -1;
    // Every map and the part list exist from the start, so no getter has to test them for null.
    H->attributes = Map_alloc(arena);
    H->parameters = Map_alloc(arena);
    H->headers = Map_alloc(arena);
    H->cookies = Map_alloc(arena);
    H->parts = List_alloc(arena);
    return H;
}

// Each pointer is cleared before its reference is released, so a second call releases nothing
// twice.
void HttpRequest_end(HttpRequest_T H) {
    ASSERT(H);
    if (H->userPrincipal) {
        Principal_T p = H->userPrincipal;
        H->userPrincipal = nullptr;
        Principal_decrement(p);
    }
    if (H->session) {
        HttpSession_T s = H->session;
        H->session = nullptr;
        if (HttpRequest_Services.sessionDecrement) HttpRequest_Services.sessionDecrement(s);
    }
    if (H->store) {
        HttpStore_T s = H->store;
        H->store = nullptr;
        if (HttpRequest_Services.removeStore) HttpRequest_Services.removeStore(s);
    }
}

Arena_T HttpRequest_getArena(HttpRequest_T H) {
    ASSERT(H);
    return H->arena;
}

/* ------------------------------------------------------------------ Setters */

static const char *_copy(HttpRequest_T H, const char *s) {
    // Null stays null; anything else is duplicated into the request's arena, so the caller's
    // buffer need not stay valid.
    return s ? Str_dup_arena(H->arena, s) : nullptr;
}

/* The request that holds the session and the user: the connector's request, also for
 * the copies its dispatchers made */
static HttpRequest_T _root(HttpRequest_T H) {
    // Always one step: copies store the root as origin, so a copy of a copy still reaches the
    // connector's request.
    return H->origin ? H->origin : H;
}

void HttpRequest_setMethod(HttpRequest_T H, int method) {
    ASSERT(H);
    H->method = method;
}

// The cached URL was built from the old URI, so it is dropped and rebuilt on the next
// HttpRequest_getRequestURL.
void HttpRequest_setRequestURI(HttpRequest_T H, const char *uri) {
    ASSERT(H);
    H->requestURI = _copy(H, uri);
    H->requestURL = nullptr;
}

void HttpRequest_setProtocol(HttpRequest_T H, const char *protocol) {
    ASSERT(H);
    // The usual ones need no copy
    H->protocol = Str_isByteEqual(protocol, "HTTP/1.1")   ? "HTTP/1.1"
                  : Str_isByteEqual(protocol, "HTTP/1.0") ? "HTTP/1.0"
                                                      : _copy(H, protocol);
}

void HttpRequest_setPathInfo(HttpRequest_T H, const char *pathInfo) {
    ASSERT(H);
    // The translated path depends on the path info, so its cache is cleared with it.
    H->pathInfo = _copy(H, pathInfo);
    H->pathTranslated = nullptr;
}

void HttpRequest_setContentLength(HttpRequest_T H, int64_t contentLength) {
    ASSERT(H);
    H->contentLength = contentLength;
}

void HttpRequest_setTimestamp(HttpRequest_T H, int64_t milliseconds) {
    ASSERT(H);
    H->timestamp = milliseconds;
}

// Kept on the root, so the connector's request and every dispatched copy see one user; the request
// takes over the reference that comes with principal and releases it here on the next set or in
// HttpRequest_end.
void HttpRequest_setUserPrincipal(HttpRequest_T H, Principal_T principal) {
    ASSERT(H);
    H = _root(H);
    Principal_T old = H->userPrincipal;
    H->userPrincipal = principal;
    // The reference the request held goes back, also when the same user is set again
    // with a reference of its own
    if (old) Principal_decrement(old);
}

void HttpRequest_setInetAddress(HttpRequest_T H, InetAddress_T connection) {
    ASSERT(H);
    H->connection = connection;
}

void HttpRequest_setScheme(HttpRequest_T H, const char *scheme) {
    ASSERT(H);
    H->scheme = _copy(H, scheme);
}

void HttpRequest_setServerName(HttpRequest_T H, const char *serverName) {
    ASSERT(H);
    // Stored lowercased, so the server name compares the same whatever case the client wrote.
    H->serverName = serverName ? Str_toLower(Str_dup_arena(H->arena, serverName)) : nullptr;
}

void HttpRequest_setServerPort(HttpRequest_T H, int serverPort) {
    ASSERT(H);
    H->serverPort = serverPort;
}

void HttpRequest_setAuthType(HttpRequest_T H, const char *authType) {
    ASSERT(H);
    // Kept on the root together with the user it describes.
    H = _root(H);
    H->authType = _copy(H, authType);
}

void HttpRequest_setContextPath(HttpRequest_T H, const char *contextPath) {
    ASSERT(H);
    H->contextPath = _copy(H, contextPath);
}

void HttpRequest_setServletPath(HttpRequest_T H, const char *servletPath) {
    ASSERT(H);
    H->servletPath = _copy(H, servletPath);
}

void HttpRequest_setRequestSessionId(HttpRequest_T H, const char *sessionId) {
    ASSERT(H);
    // Kept on the root, where HttpRequest_getSession reads it.
    H = _root(H);
    H->requestedSessionId = _copy(H, sessionId);
}

void HttpRequest_setRequestedSessionURL(HttpRequest_T H, bool fromURL) {
    ASSERT(H);
    H->requestedSessionIdFromURL = fromURL;
}

void HttpRequest_setConnector(HttpRequest_T H, HttpConnector_T connector) {
    ASSERT(H);
    H->connector = connector;
}

void HttpRequest_setServletConfig(HttpRequest_T H, ServletConfig_T servletConfig) {
    ASSERT(H);
    H->servletConfig = servletConfig;
}

void HttpRequest_setContentEncoding(HttpRequest_T H, int contentEncoding) {
    ASSERT(H);
    H->contentEncoding = contentEncoding;
}

void HttpRequest_setAcceptEncoding(HttpRequest_T H, int acceptEncoding) {
    ASSERT(H);
    H->acceptEncoding = acceptEncoding;
}

void HttpRequest_setStore(HttpRequest_T H, HttpStore_T store) {
    ASSERT(H);
    H->store = store;
}

void HttpRequest_setInputStream(HttpRequest_T H, InputStream_T stream) {
    ASSERT(H);
    H->inputStream = stream;
}

void HttpRequest_setSecure(HttpRequest_T H, bool secure) {
    ASSERT(H);
    H->secure = secure;
}

void HttpRequest_setWrapper(HttpRequest_T H, Wrapper_T wrapper) {
    ASSERT(H);
    H->wrapper = wrapper;
}

void HttpRequest_setLogger(HttpRequest_T H, Logger_T logger) {
    ASSERT(H);
    H->logger = logger;
}

void HttpRequest_setResponse(HttpRequest_T H, HttpResponse_T response) {
    ASSERT(H);
    ASSERT(response);
    H->response = response;
}

void HttpRequest_setContext(HttpRequest_T H, Context_T context) {
    ASSERT(H);
    ASSERT(context);
    H->context = context;
    // The session manager comes from the context through the hook, or is null without one; with
    // none, HttpRequest_getSession returns null.
    H->sessionManager = HttpRequest_Services.sessionManager
                            ? HttpRequest_Services.sessionManager(context)
                            : nullptr;
    // A context that tracks sessions by cookie only takes no id from the URL: a link can
    // then never carry, leak or plant one
    HttpRequest_T R = _root(H);
    // For example, an id taken from a URL on a cookie-only context is dropped here, so the session
    // lookup later finds or creates a session without it.
    if (R->requestedSessionIdFromURL && HttpRequest_isSessionCookieOnly(H)) {
        R->requestedSessionId = nullptr;
        R->requestedSessionIdFromURL = false;
    }
}

bool HttpRequest_isSessionCookieOnly(HttpRequest_T H) {
    ASSERT(H);
    H = _root(H);
    // False unless a context is set and the hook exists and answers true.
    return H->context && HttpRequest_Services.sessionCookieOnly &&
           HttpRequest_Services.sessionCookieOnly(H->context);
}

void HttpRequest_addHeader(HttpRequest_T H, const char *name, const char *value) {
    ASSERT(H);
    // A header without a name is ignored; name and value are copied into the arena.
    if (!name) return;
    Map_put(H->headers, Str_dup_arena(H->arena, name), _copy(H, value));
}

void HttpRequest_addParameter(HttpRequest_T H, const char *name, const char *value) {
    ASSERT(H);
    // A parameter without a name is ignored; the cached query string is cleared so it is rebuilt
    // with the new value.
    if (!name) return;
    // Appended: values and names keep the order of the request
    Map_append(H->parameters, Str_dup_arena(H->arena, name), _copy(H, value));
    H->queryString = nullptr;
}

void HttpRequest_addCookie(HttpRequest_T H, Cookie_T cookie) {
    ASSERT(H);
    ASSERT(cookie);
    // Keyed by the cookie's own name, which is not copied; the cookie object itself is stored.
    Map_put(H->cookies, Cookie_getName(cookie), cookie);
}

void HttpRequest_addPart(HttpRequest_T H, Part_T part) {
    ASSERT(H);
    ASSERT(part);
    List_append(H->parts, part);
}

/* ------------------------------------------------------------------ Headers */

const char *HttpRequest_getHeader(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return (const char *)Map_get(H->headers, name);
}

const char **HttpRequest_getHeaderValues(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return _list(H, Map_gets(H->headers, name));
}

const char **HttpRequest_getHeaderNames(HttpRequest_T H) {
    ASSERT(H);
    return (const char **)Map_keys(H->headers);
}

Map_T HttpRequest_getHeaderMap(HttpRequest_T H) {
    ASSERT(H);
    return H->headers;
}

bool HttpRequest_containsHeader(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return name && Map_has(H->headers, name);
}

bool HttpRequest_containsHeaderValue(HttpRequest_T H, const char *name, const char *text) {
    ASSERT(H);
    return Map_hasValue(H->headers, name, text);
}

int64_t HttpRequest_getDateHeader(HttpRequest_T H, const char *name) {
    ASSERT(H);
    const char *value = HttpRequest_getHeader(H, name);
    // -1 when the header is absent; otherwise the value is parsed with Time_parseHttp, given the
    // current time.
    if (!value) return -1;
    return Time_parseHttp(value, Time_now());
}

int HttpRequest_getIntHeader(HttpRequest_T H, const char *name) {
    ASSERT(H);
    const char *value = HttpRequest_getHeader(H, name);
    // -1 both when the header is absent and when it holds -1.
    return value ? Str_parseInt(value) : -1;
}

const char *HttpRequest_getAuthorization(HttpRequest_T H) {
    return HttpRequest_getHeader(H, "Authorization");
}

const char *HttpRequest_getContentType(HttpRequest_T H) {
    return HttpRequest_getHeader(H, "Content-type");
}

/* ------------------------------------------------------------------ Parameters */

const char *HttpRequest_getParameter(HttpRequest_T H, const char *fmt, ...) {
    ASSERT(H);
    // The name is a format string expanded with the arguments by Map_vget; a null format gives
    // null.
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    const char *value = (const char *)Map_vget(H->parameters, fmt, ap);
    va_end(ap);
    return value;
}

const char *HttpRequest_getParameterDefault(HttpRequest_T H, const char *name, const char *def) {
    ASSERT(H);
    const char *value = (const char *)Map_get(H->parameters, name);
    // The default is returned both when the parameter is missing and when its value is empty.
    return value && *value ? value : def;
}

int HttpRequest_getIntParameter(HttpRequest_T H, const char *fmt, ...) {
    ASSERT(H);
    if (!fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    const char *value = (const char *)Map_vget(H->parameters, fmt, ap);
    va_end(ap);
    // -1 when the parameter is absent, the same as a parameter whose value is -1.
    return value ? Str_parseInt(value) : -1;
}

long long HttpRequest_getLLongParameter(HttpRequest_T H, const char *fmt, ...) {
    ASSERT(H);
    if (!fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    const char *value = (const char *)Map_vget(H->parameters, fmt, ap);
    va_end(ap);
    return value ? Str_parseLLong(value) : -1;
}

const char **HttpRequest_getParameterValues(HttpRequest_T H, const char *fmt, ...) {
    ASSERT(H);
    // Always a list, empty for a null format or an unknown name.
    if (!fmt) return _list(H, nullptr);
    va_list ap;
    va_start(ap, fmt);
    void **values = Map_vgets(H->parameters, fmt, ap);
    va_end(ap);
    return _list(H, values);
}

const char **HttpRequest_getParameterNames(HttpRequest_T H) {
    ASSERT(H);
    return (const char **)Map_keys(H->parameters);
}

Map_T HttpRequest_getParameterMap(HttpRequest_T H) {
    ASSERT(H);
    return H->parameters;
}

/* Appends text percent-encoded as a query component: every byte but letters, digits and
 * "-._~" is written as "%XX", so a decoded "&", "=", "+" or "%" in a name or value
 * cannot change what the text parses back to */
static void _encodeComponent(std::string &out, const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)text; p && *p; p++) {
        // For example "a b&c" becomes "a%20b%26c": space is 0x20 and "&" is 0x26, each byte
        // written as its two hex digits, high nibble first.
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += (char)*p;
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
}

static void _append(const char *key, void *value, void *closure) {
    // Called once per name and value pair; writes "name=value&", the trailing "&" being removed by
    // the caller.
    std::string *q = (std::string *)closure;
    _encodeComponent(*q, key);
    *q += '=';
    _encodeComponent(*q, (const char *)value);
    *q += '&';
}

const char *HttpRequest_getQueryString(HttpRequest_T H) {
    ASSERT(H);
    // Rebuilt from the decoded parameters, not kept as the client sent it: parameters a=1 and b="x
    // y" give "a=1&b=x%20y"; with no parameters the result stays null.
    if (!H->queryString && Map_length(H->parameters) > 0) {
        std::string q;
        Map_map(H->parameters, _append, &q);
        // Drops the "&" that follows the last pair.
        if (!q.empty() && q.back() == '&') q.pop_back();
        H->queryString = Str_dup_arena(H->arena, q.c_str());
    }
    return H->queryString;
}

/* ------------------------------------------------------------------ Attributes */

void HttpRequest_setAttribute(HttpRequest_T H, const char *name, const char *fmt, ...) {
    ASSERT(H);
    // Ignored when the name or format is null; the value is formatted into the arena.
    if (!name || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    char *value = Str_vcat_arena(H->arena, fmt, ap);
    va_end(ap);
    Map_put(H->attributes, Str_dup_arena(H->arena, name), value);
}

const char *HttpRequest_getAttribute(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return (const char *)Map_get(H->attributes, name);
}

const char **HttpRequest_getAttributeValues(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return _list(H, Map_gets(H->attributes, name));
}

const char **HttpRequest_getAttributeNames(HttpRequest_T H) {
    ASSERT(H);
    return (const char **)Map_keys(H->attributes);
}

Map_T HttpRequest_getAttributeMap(HttpRequest_T H) {
    ASSERT(H);
    return H->attributes;
}

void HttpRequest_removeAttribute(HttpRequest_T H, const char *name) {
    ASSERT(H);
    // A null name is ignored.
    if (name) Map_remove(H->attributes, name);
}

/* ------------------------------------------------------------------ Cookies */

Cookie_T HttpRequest_getCookie(HttpRequest_T H, const char *name) {
    ASSERT(H);
    return (Cookie_T)Map_get(H->cookies, name);
}

Cookie_T *HttpRequest_getCookies(HttpRequest_T H) {
    ASSERT(H);
    return (Cookie_T *)Map_values(H->cookies);
}

Map_T HttpRequest_getCookieMap(HttpRequest_T H) {
    ASSERT(H);
    return H->cookies;
}

/* ------------------------------------------------------------------ Request line, routing */

const char *HttpRequest_getMethod(HttpRequest_T H) {
    ASSERT(H);
    // "?" for any code outside the table.
    return H->method >= 0 && H->method <= HTTP_OPTIONS ? _methods[H->method] : "?";
}

int HttpRequest_method(HttpRequest_T H) {
    ASSERT(H);
    return H->method;
}

const char *HttpRequest_getRequestURI(HttpRequest_T H) {
    ASSERT(H);
    return H->requestURI;
}

const char *HttpRequest_getProtocol(HttpRequest_T H) {
    ASSERT(H);
    return H->protocol;
}

const char *HttpRequest_getContextPath(HttpRequest_T H) {
    ASSERT(H);
    return H->contextPath;
}

const char *HttpRequest_getServletPath(HttpRequest_T H) {
    ASSERT(H);
    return H->servletPath;
}

const char *HttpRequest_getPathInfo(HttpRequest_T H) {
    ASSERT(H);
    return H->pathInfo;
}

const char *HttpRequest_getPathTranslated(HttpRequest_T H) {
    ASSERT(H);
    // Computed only when path info is non-empty, the realPath hook exists and a servlet context is
    // found; otherwise null is returned and the next call tries again.
    if (!H->pathTranslated && H->pathInfo && *H->pathInfo && HttpRequest_Services.realPath) {
        ServletContext_T sc = HttpRequest_getServletContext(H);
        if (sc) H->pathTranslated = HttpRequest_Services.realPath(sc, H->pathInfo, H->arena);
    }
    return H->pathTranslated;
}

int64_t HttpRequest_getContentLength(HttpRequest_T H) {
    ASSERT(H);
    return H->contentLength;
}

int HttpRequest_getContentEncoding(HttpRequest_T H) {
    ASSERT(H);
    return H->contentEncoding;
}

int HttpRequest_getAcceptEncoding(HttpRequest_T H) {
    ASSERT(H);
    return H->acceptEncoding;
}

int64_t HttpRequest_getTimestamp(HttpRequest_T H) {
    ASSERT(H);
    return H->timestamp;
}

/* ------------------------------------------------------------------ Server and client */

const char *HttpRequest_getScheme(HttpRequest_T H) {
    ASSERT(H);
    // An explicit scheme wins, then the connector's, then "http".
    if (H->scheme) return H->scheme;
    if (H->connector) return HttpConnector_getScheme(H->connector);
    return "http";
}

const char *HttpRequest_getServerName(HttpRequest_T H) {
    ASSERT(H);
    return H->serverName;
}

int HttpRequest_getServerPort(HttpRequest_T H) {
    ASSERT(H);
    // With no positive port set, the connection's local port is taken and cached when positive;
    // otherwise the stored value (0 or below) is returned.
    if (H->serverPort <= 0 && H->connection) {
        int port = InetAddress_getLocalHostPort(H->connection);
        if (port > 0) H->serverPort = port;
    }
    return H->serverPort;
}

const char *HttpRequest_getServerURL(HttpRequest_T H) {
    ASSERT(H);
    if (!H->serverURL) {
        int port = HttpRequest_getServerPort(H);
        char portText[16] = "";
        if (port != 80) snprintf(portText, sizeof portText, ":%d", port);
        const char *name = H->serverName ? H->serverName : "";
        H->serverURL =
            Str_cat_arena(H->arena, "%s://%s%s", HttpRequest_getScheme(H), name, portText);
    }
    return H->serverURL;
}

const char *HttpRequest_getRequestURL(HttpRequest_T H) {
    ASSERT(H);
    if (!H->requestURL) {
        char *url = Str_cat_arena(H->arena, "%s%s", HttpRequest_getServerURL(H),
                                  H->requestURI ? H->requestURI : "");
        // A '+' in a path is itself, so a space is written as its escape
        H->requestURL = Str_replace_arena(H->arena, url, " ", "%20");
    }
    return H->requestURL;
}

const char *HttpRequest_getRemoteAddr(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getRemoteHostAddress(H->connection) : nullptr;
}

int HttpRequest_getRemotePort(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getRemoteHostPort(H->connection) : -1;
}

const char *HttpRequest_getRemoteHost(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getRemoteHostName(H->connection) : nullptr;
}

const char *HttpRequest_getLocalName(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getLocalHostName(H->connection) : nullptr;
}

const char *HttpRequest_getLocalAddr(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getLocalHostAddress(H->connection) : nullptr;
}

int HttpRequest_getLocalPort(HttpRequest_T H) {
    ASSERT(H);
    return H->connection ? InetAddress_getLocalHostPort(H->connection) : -1;
}

bool HttpRequest_isSecure(HttpRequest_T H) {
    ASSERT(H);
    return H->secure;
}

InetAddress_T HttpRequest_getInetAddress(HttpRequest_T H) {
    ASSERT(H);
    return H->connection;
}

HttpConnector_T HttpRequest_getConnector(HttpRequest_T H) {
    ASSERT(H);
    return H->connector;
}

InputStream_T HttpRequest_getInputStream(HttpRequest_T H) {
    ASSERT(H);
    return H->inputStream;
}

/* ------------------------------------------------------------------ Servlet environment */

Context_T HttpRequest_getContext(HttpRequest_T H) {
    ASSERT(H);
    return H->context;
}

ServletContext_T HttpRequest_getServletContext(HttpRequest_T H) {
    ASSERT(H);
    if (!H->context || !HttpRequest_Services.servletContext) return nullptr;
    return HttpRequest_Services.servletContext(H->context);
}

ServletConfig_T HttpRequest_getServletConfig(HttpRequest_T H) {
    ASSERT(H);
    return H->servletConfig;
}

Wrapper_T HttpRequest_getWrapper(HttpRequest_T H) {
    ASSERT(H);
    return H->wrapper;
}

HttpResponse_T HttpRequest_getResponse(HttpRequest_T H) {
    ASSERT(H);
    return H->response;
}

SessionManager_T HttpRequest_getSessionManager(HttpRequest_T H) {
    ASSERT(H);
    return H->sessionManager;
}

/* Collects the names and values of a map in its order */
static void _keep(const char *name, void *value, void *closure) {
    ((std::vector<std::pair<const char *, void *>> *)closure)->emplace_back(name, value);
}

RequestDispatcher_T HttpRequest_getRequestDispatcher(HttpRequest_T H, const char *path) {
    ASSERT(H);
    // Only paths starting with "/" are accepted; anything else gives null.
    if (!path || *path != '/') return nullptr;
    const char *query = strchr(path, '?');
    size_t pathLength = query ? (size_t)(query - path) : strlen(path);
    // Both the path before "?" and the whole text with its query must stay under 1024 bytes, else
    // null.
    if (pathLength >= 1024 || strlen(path) >= 1024) {
        Error_debug("HttpRequest_getRequestDispatcher: path length exceeds PATH_MAX\n");
        return nullptr;
    }
    // A request without a context path is treated as the root context "", which every "/" path
    // starts with.
    const char *contextPath = H->contextPath ? H->contextPath : "";
    // Already below the context only when the context path is a whole first segment:
    // "/apple.csp" is not below the context "/app"
    size_t contextLength = strlen(contextPath);
    bool prefixed = Str_startsWith(path, contextPath) &&
                    (path[contextLength] == '/' || path[contextLength] == '?' ||
                     !path[contextLength]);
    // With context "/app", "/app/x" and "/app?y=1" are used as they are, while "/x" and
    // "/apple.csp" become "/app/x" and "/app/apple.csp".
    char *target = prefixed ? Str_dup_arena(H->arena, path)
                            : Str_cat_arena(H->arena, "%s%s", contextPath, path);
    // The copy shares the caller's parameter, header and cookie maps, part list and every other
    // pointer; only attributes, requestURI, requestURL, origin and, with a target query, the query
    // caches are changed below.
    HttpRequest_T copy =
        (HttpRequest_T)Arena_alloc(H->arena, (int64_t)sizeof(struct HttpRequest_S));
    *copy = *H;
    // The root, not the caller, so dispatching from a copy still leads to the connector's request.
    copy->origin = _root(H);
    // The copy sees the caller's attributes; the dispatch attributes set on it stay its own
    copy->attributes = Map_alloc(H->arena);
    const char **names = HttpRequest_getAttributeNames(H);
    int count = 0;
    while (names && names[count]) count++;
    for (int i = count - 1; i >= 0; i--) { // oldest first, so the copy keeps the order
        // Values are read into a list and put from the last index down, the same reversal as for
        // the names.
        const char **values = HttpRequest_getAttributeValues(H, names[i]);
        int n = 0;
        while (values && values[n]) n++;
        while (n-- > 0) Map_put(copy->attributes, names[i], values[n]);
    }
    // The query is cut off in place in target, which is the arena copy, not the caller's path.
    char *q = strchr(target, '?');
    if (q) {
        *q++ = 0;
        // The target's query comes first: its parameters take precedence over the
        // request's own, which follow in their order
        std::vector<std::pair<const char *, void *>> kept;
        // The copy shares the caller's parameter map, so the target's query is parsed into that
        // map after it is emptied and the saved pairs are appended again: a request with a=1
        // dispatched to "?a=2&b=3" gives a with the values "2" then "1", and b with "3". The
        // caller's request keeps this merged map afterwards.
        Map_map(H->parameters, _keep, &kept);
        Map_clear(H->parameters);
        HttpLexer_parseUrlencoded(copy, q, (int64_t)strlen(q));
        for (const auto &p : kept) Map_append(H->parameters, p.first, p.second);
        // The shared parameters changed
        H->queryString = copy->queryString = copy->origin->queryString = nullptr;
    }
    // The copy's URI is the context-prefixed path without its query; its URL is rebuilt from that
    // on first use.
    copy->requestURI = target;
    copy->requestURL = nullptr;
    if (!H->context || !HttpRequest_Services.dispatcher) return nullptr;
    // The dispatcher hook is given both the calling request and the copy.
    return HttpRequest_Services.dispatcher(H->context, H, copy);
}

void HttpRequest_vlog(HttpRequest_T H, const char *fmt, va_list ap) {
    ASSERT(H);
    // Nothing is logged without a logger or a format.
    if (H->logger && fmt) Logger_vlog(H->logger, fmt, ap);
}

void HttpRequest_log(HttpRequest_T H, const char *fmt, ...) {
    ASSERT(H);
    va_list ap;
    va_start(ap, fmt);
    HttpRequest_vlog(H, fmt, ap);
    va_end(ap);
}

/* ------------------------------------------------------------------ Session and user */

HttpSession_T HttpRequest_getSession(HttpRequest_T H, bool create) {
    ASSERT(H);
    // The session pointer is also stored on the copy, but the reference is taken and held only by
    // the root request.
    if (H->origin) { // a dispatched copy uses the session of the request it came from
        H->session = HttpRequest_getSession(H->origin, create);
        return H->session;
    }
    // A session found earlier is returned even when create is false.
    if (H->session) return H->session;
    // Without a session manager (no context, or no hook) there is never a session.
    if (!H->sessionManager) return nullptr;
    const HttpRequest_Services_T &S = HttpRequest_Services;
    HttpSession_T session = nullptr;
    // The id the client sent is looked up first; a new session is made only when none is found,
    // create is true and the hook exists.
    if (H->requestedSessionId && S.findSession)
        session = S.findSession(H->sessionManager, H->requestedSessionId);
    bool created = false;
    if (!session && create && S.createSession) {
        session = S.createSession(H->sessionManager);
        created = session != nullptr;
    }
    if (session) {
        // For example, with no id sent, or with an id from a URL, issued becomes true; with a
        // stale id from a cookie it stays false.
        if (created) // the client has this id only if it takes the cookie or encoded URLs
            H->sessionIdIssued = !H->requestedSessionId || H->requestedSessionIdFromURL;
        // One reference per root request, released by HttpRequest_end through sessionDecrement.
        if (S.sessionIncrement) S.sessionIncrement(session);
        // The requested id is replaced by the session's own, so after creation
        // HttpRequest_getRequestSessionId returns the new id.
        if (S.sessionId) H->requestedSessionId = _copy(H, S.sessionId(session));
        H->session = session;
    }
    return session;
}

const char *HttpRequest_getRequestSessionId(HttpRequest_T H) {
    ASSERT(H);
    return _root(H)->requestedSessionId;
}

const char *HttpRequest_getCSRFToken(HttpRequest_T H) {
    ASSERT(H);
    // Null when the request has no session id; otherwise the id is turned into a
    // CRYPTO_SHA256_SIZE token by Crypto_serverMac in the request's arena, so every call with the
    // same id gives the same token.
    const char *id = HttpRequest_getRequestSessionId(H);
    if (!id) return nullptr;
    char *token = (char *)Arena_alloc(HttpRequest_getArena(H), CRYPTO_SHA256_SIZE);
    return Crypto_serverMac(id, token);
}

bool HttpRequest_isRequestedSessionIdFromURL(HttpRequest_T H) {
    ASSERT(H);
    H = _root(H);
    // True only when an id is present and it came from the URL.
    return H->requestedSessionId && H->requestedSessionIdFromURL;
}

bool HttpRequest_isRequestedSessionIdFromCookie(HttpRequest_T H) {
    ASSERT(H);
    H = _root(H);
    // A session created on this request with no session cookie sent counts as neither from a
    // cookie nor refused: requestedSessionId then holds the new id, yet this answers false.
    return H->requestedSessionId && !H->requestedSessionIdFromURL && !H->sessionIdIssued;
}

Principal_T HttpRequest_getUserPrincipal(HttpRequest_T H) {
    ASSERT(H);
    H = _root(H);
    // A user set explicitly or found before is returned without asking the session.
    if (H->userPrincipal) return H->userPrincipal;
    // create is false: asking for the user never makes a session.
    HttpSession_T session = HttpRequest_getSession(H, false);
    if (!session || !HttpRequest_Services.sessionPrincipal) return nullptr;
    Principal_T p = HttpRequest_Services.sessionPrincipal(session);
    if (!p) return nullptr;
    if (Principal_isPurged(p)) {
        // The user was removed from the realm: the session's login no longer holds
        Principal_decrement(p);
        if (HttpRequest_Services.sessionInvalidate) HttpRequest_Services.sessionInvalidate(session);
        return nullptr;
    }
    H->userPrincipal = p; // the reference the session service took is the request's
    return p;
}

const char *HttpRequest_getRemoteUser(HttpRequest_T H) {
    Principal_T p = HttpRequest_getUserPrincipal(H);
    return p ? Principal_getName(p) : nullptr;
}

bool HttpRequest_isUserInRole(HttpRequest_T H, const char *role) {
    Principal_T p = HttpRequest_getUserPrincipal(H);
    return p && Principal_hasRole(p, role);
}

const char *HttpRequest_getAuthType(HttpRequest_T H) {
    ASSERT(H);
    H = _root(H);
    if (H->authType) return H->authType;
    // Returns the explicit auth type first; otherwise the session's, but only after
    // HttpRequest_getUserPrincipal finds a live user, a check that may invalidate the session.
    HttpSession_T session = HttpRequest_getSession(H, false);
    // The session's login, while it holds (a user the realm removed has none)
    if (!session || !HttpRequest_Services.sessionAuthType || !HttpRequest_getUserPrincipal(H))
        return nullptr;
    return HttpRequest_Services.sessionAuthType(session);
}

/* ------------------------------------------------------------------ Body */

bool HttpRequest_parseStore(HttpRequest_T H) {
    ASSERT(H);
    // Later calls return true without parsing again, also after a refusal.
    if (H->partsParsed) return true;
    H->partsParsed = true;
    // The default message for the 400 page; the parseStore hook may point refused at its own text.
    const char *refused = "Too many parameters";
    if (H->store && HttpRequest_Services.parseStore &&
        !HttpRequest_Services.parseStore(H, H->store, &refused)) {
        // The error page is sent only when a response is set; false is returned either way.
        if (H->response) HttpResponse_sendError(H->response, 400, "%s", refused);
        return false;
    }
    return true;
}

Part_T HttpRequest_getPart(HttpRequest_T H, const char *name) {
    ASSERT(H);
    // Without the partName hook no part can be matched, so null is returned before the store is
    // parsed.
    if (!name || !HttpRequest_Services.partName) return nullptr;
    HttpRequest_parseStore(H);
    // Linear search in body order; the first part with the name wins.
    for (List_Iterator_T it = List_iterator(H->parts); List_hasNext(it);) {
        Part_T part = (Part_T)List_next(&it);
        if (Str_isEqual(HttpRequest_Services.partName(part), name)) return part;
    }
    return nullptr;
}

List_T HttpRequest_getParts(HttpRequest_T H) {
    ASSERT(H);
    // The store is parsed on first use; the list is empty when there is no store or no parseStore
    // hook.
    HttpRequest_parseStore(H);
    return H->parts;
}

HttpStore_T HttpRequest_getStore(HttpRequest_T H) {
    ASSERT(H);
    return H->store;
}
