#ifndef HTTPREQUEST_INCLUDED
#define HTTPREQUEST_INCLUDED

#include <stdarg.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One HTTP request as a servlet sees it: what the request parser found, what the
 * connector and the dispatcher add while routing it, and views computed on demand
 * (session, user, query string, URLs, parts). Everything lives in the request's arena,
 * the connection's, and goes when the connection is made ready for its next request.
 *
 * Headers, parameters, attributes and cookies are multi-maps with names compared without
 * regard to case. Parameters and parts keep the order of the request (path parameters,
 * query, then body): a single-value lookup gives the first value. For headers, attributes
 * and cookies the most recently added value is the one a single-value lookup gives.
 * A null request handle is an AssertException ("H") in every operation. A request is
 * used by one thread at a time.
 */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct Arena_S *Arena_T;
typedef struct Map_S *Map_T;
typedef struct List_S *List_T;
typedef struct Cookie_S *Cookie_T;
typedef struct Principal_S *Principal_T;
typedef struct InetAddress_S *InetAddress_T;
typedef struct InputStream_S *InputStream_T;
typedef struct HttpConnector_S *HttpConnector_T;
typedef struct Logger_S *Logger_T;
typedef struct Context_S *Context_T;
typedef struct ServletContext_S *ServletContext_T;
typedef struct ServletConfig_S *ServletConfig_T;
typedef struct Wrapper_S *Wrapper_T;
typedef struct RequestDispatcher_S *RequestDispatcher_T;
typedef struct SessionManager_S *SessionManager_T;
typedef struct HttpSession_S *HttpSession_T;
typedef struct HttpStore_S *HttpStore_T;
typedef struct Part_S *Part_T;

/* Method codes */
#define HTTP_GET 0
#define HTTP_POST 1
#define HTTP_HEAD 2
#define HTTP_PUT 3
#define HTTP_DELETE 4
#define HTTP_TRACE 5
#define HTTP_OPTIONS 6

/* ---------------------------------------------------------------- Life cycle */

/* A zeroed request in the arena with its maps and parts list; content length -1 */
HttpRequest_T HttpRequest_new(Arena_T arena);
/* The response is done or abandoned: releases the principal and the session the request
 * holds and removes the body store */
void HttpRequest_end(HttpRequest_T H);
Arena_T HttpRequest_getArena(HttpRequest_T H);

/* ---------------------------------------------------------------- Setters */

void HttpRequest_setMethod(HttpRequest_T H, int method);
void HttpRequest_setRequestURI(HttpRequest_T H, const char *uri);
void HttpRequest_setProtocol(HttpRequest_T H, const char *protocol);
void HttpRequest_setPathInfo(HttpRequest_T H, const char *pathInfo);
void HttpRequest_setContentLength(HttpRequest_T H, int64_t contentLength);
void HttpRequest_setTimestamp(HttpRequest_T H, int64_t milliseconds);
/* The user an authenticator established; the caller's reference passes to the request */
void HttpRequest_setUserPrincipal(HttpRequest_T H, Principal_T principal);
void HttpRequest_setInetAddress(HttpRequest_T H, InetAddress_T connection);
void HttpRequest_setScheme(HttpRequest_T H, const char *scheme);
/* Stored in lower case */
void HttpRequest_setServerName(HttpRequest_T H, const char *serverName);
void HttpRequest_setServerPort(HttpRequest_T H, int serverPort);
void HttpRequest_setAuthType(HttpRequest_T H, const char *authType);
void HttpRequest_setContextPath(HttpRequest_T H, const char *contextPath);
void HttpRequest_setServletPath(HttpRequest_T H, const char *servletPath);
void HttpRequest_setRequestSessionId(HttpRequest_T H, const char *sessionId);
/* True when the requested session id came from the URL, false from a cookie */
void HttpRequest_setRequestedSessionURL(HttpRequest_T H, bool fromURL);
void HttpRequest_setConnector(HttpRequest_T H, HttpConnector_T connector);
void HttpRequest_setServletConfig(HttpRequest_T H, ServletConfig_T servletConfig);
/* 1 when the body is gzip-compressed */
void HttpRequest_setContentEncoding(HttpRequest_T H, int contentEncoding);
/* 1 when the client accepts gzip content coding, else 0 */
void HttpRequest_setAcceptEncoding(HttpRequest_T H, int acceptEncoding);
void HttpRequest_setStore(HttpRequest_T H, HttpStore_T store);
void HttpRequest_setInputStream(HttpRequest_T H, InputStream_T stream);
void HttpRequest_setSecure(HttpRequest_T H, bool secure);
void HttpRequest_setWrapper(HttpRequest_T H, Wrapper_T wrapper);
void HttpRequest_setLogger(HttpRequest_T H, Logger_T logger);
/* Non-null */
void HttpRequest_setResponse(HttpRequest_T H, HttpResponse_T response);
/* Non-null; also records the context's session manager */
void HttpRequest_setContext(HttpRequest_T H, Context_T context);
/* Copies of name and value; value added under name */
void HttpRequest_addHeader(HttpRequest_T H, const char *name, const char *value);
/* As HttpRequest_addHeader, but the value comes after the name's earlier values and a new
 * name after the earlier names */
void HttpRequest_addParameter(HttpRequest_T H, const char *name, const char *value);
/* Files the (non-null) cookie under its name */
void HttpRequest_addCookie(HttpRequest_T H, Cookie_T cookie);
/* Appends the (non-null) part to the parts */
void HttpRequest_addPart(HttpRequest_T H, Part_T part);

/* ---------------------------------------------------------------- Headers */

/* The most recent value, or null */
const char *HttpRequest_getHeader(HttpRequest_T H, const char *name);
/* All values, most recent first, null-terminated; empty when absent */
const char **HttpRequest_getHeaderValues(HttpRequest_T H, const char *name);
/* The names, most recently added first, null-terminated */
const char **HttpRequest_getHeaderNames(HttpRequest_T H);
Map_T HttpRequest_getHeaderMap(HttpRequest_T H);
bool HttpRequest_containsHeader(HttpRequest_T H, const char *name);
/* True if one value of name contains text, case ignored */
bool HttpRequest_containsHeaderValue(HttpRequest_T H, const char *name, const char *text);
/* Seconds since the epoch of an HTTP date, -1 when absent or not a valid HTTP date */
int64_t HttpRequest_getDateHeader(HttpRequest_T H, const char *name);
/* -1 when absent; NumberFormatException for a value that is not a number */
int HttpRequest_getIntHeader(HttpRequest_T H, const char *name);
const char *HttpRequest_getAuthorization(HttpRequest_T H);
const char *HttpRequest_getContentType(HttpRequest_T H);

/* ---------------------------------------------------------------- Parameters */

/* The name is formatted into 256 bytes; the first value or null */
const char *HttpRequest_getParameter(HttpRequest_T H, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* The value when present and non-empty, else def */
const char *HttpRequest_getParameterDefault(HttpRequest_T H, const char *name, const char *def);
/* -1 when absent; NumberFormatException for a value that is not a number */
int HttpRequest_getIntParameter(HttpRequest_T H, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
long long HttpRequest_getLLongParameter(HttpRequest_T H, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* All values in the order of the request, null-terminated; empty when absent */
const char **HttpRequest_getParameterValues(HttpRequest_T H, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* The names in the order they first appear, null-terminated */
const char **HttpRequest_getParameterNames(HttpRequest_T H);
/* Names and values in the order of the request */
Map_T HttpRequest_getParameterMap(HttpRequest_T H);
/* "name=value&..." rebuilt from the parameters, names and values percent-encoded again
 * (all but letters, digits and "-._~"), or null without any */
const char *HttpRequest_getQueryString(HttpRequest_T H);

/* ---------------------------------------------------------------- Attributes */

/* Adds the formatted value under name (earlier values stay as older values); a null name
 * or format does nothing */
void HttpRequest_setAttribute(HttpRequest_T H, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *HttpRequest_getAttribute(HttpRequest_T H, const char *name);
/* All values, most recent first, null-terminated; empty when absent */
const char **HttpRequest_getAttributeValues(HttpRequest_T H, const char *name);
const char **HttpRequest_getAttributeNames(HttpRequest_T H);
Map_T HttpRequest_getAttributeMap(HttpRequest_T H);
void HttpRequest_removeAttribute(HttpRequest_T H, const char *name);

/* ---------------------------------------------------------------- Cookies */

/* The most recent cookie of name (case ignored), or null */
Cookie_T HttpRequest_getCookie(HttpRequest_T H, const char *name);
/* Every cookie, null-terminated; empty when there are none */
Cookie_T *HttpRequest_getCookies(HttpRequest_T H);
Map_T HttpRequest_getCookieMap(HttpRequest_T H);

/* ---------------------------------------------------------------- Request line, routing */

/* The method's name, "?" for an unknown code */
const char *HttpRequest_getMethod(HttpRequest_T H);
int HttpRequest_method(HttpRequest_T H);
const char *HttpRequest_getRequestURI(HttpRequest_T H);
const char *HttpRequest_getProtocol(HttpRequest_T H);
const char *HttpRequest_getContextPath(HttpRequest_T H);
const char *HttpRequest_getServletPath(HttpRequest_T H);
const char *HttpRequest_getPathInfo(HttpRequest_T H);
/* The real path of a non-empty path info through the servlet context, else null */
const char *HttpRequest_getPathTranslated(HttpRequest_T H);
int64_t HttpRequest_getContentLength(HttpRequest_T H);
int HttpRequest_getContentEncoding(HttpRequest_T H);
int HttpRequest_getAcceptEncoding(HttpRequest_T H);
int64_t HttpRequest_getTimestamp(HttpRequest_T H);

/* ---------------------------------------------------------------- Server and client */

/* The request's scheme, else the connector's, else "http" */
const char *HttpRequest_getScheme(HttpRequest_T H);
/* Null when neither a Host header nor a proxy name gave one */
const char *HttpRequest_getServerName(HttpRequest_T H);
/* The stored port, else the connection's local port (then stored) */
int HttpRequest_getServerPort(HttpRequest_T H);
/* "scheme://name[:port]", the port left out when it is 80 */
const char *HttpRequest_getServerURL(HttpRequest_T H);
/* The server URL and the request URI with spaces written as "%20" */
const char *HttpRequest_getRequestURL(HttpRequest_T H);
const char *HttpRequest_getRemoteAddr(HttpRequest_T H);
int HttpRequest_getRemotePort(HttpRequest_T H);
const char *HttpRequest_getRemoteHost(HttpRequest_T H);
const char *HttpRequest_getLocalName(HttpRequest_T H);
const char *HttpRequest_getLocalAddr(HttpRequest_T H);
int HttpRequest_getLocalPort(HttpRequest_T H);
bool HttpRequest_isSecure(HttpRequest_T H);
InetAddress_T HttpRequest_getInetAddress(HttpRequest_T H);
HttpConnector_T HttpRequest_getConnector(HttpRequest_T H);
InputStream_T HttpRequest_getInputStream(HttpRequest_T H);

/* ---------------------------------------------------------------- Servlet environment */

Context_T HttpRequest_getContext(HttpRequest_T H);
ServletContext_T HttpRequest_getServletContext(HttpRequest_T H);
ServletConfig_T HttpRequest_getServletConfig(HttpRequest_T H);
Wrapper_T HttpRequest_getWrapper(HttpRequest_T H);
HttpResponse_T HttpRequest_getResponse(HttpRequest_T H);
SessionManager_T HttpRequest_getSessionManager(HttpRequest_T H);
/* A dispatcher to path (absolute; below the context path unless the context path is
 * its whole first segment; a query part becomes parameters, ahead of the request's own);
 * null for a relative or too long path, or when no servlet maps it. The dispatched copy
 * shares the request's parameters, session, user and session id (one session reference,
 * the request's), and has its own attributes: the request's, plus the dispatch
 * attributes */
RequestDispatcher_T HttpRequest_getRequestDispatcher(HttpRequest_T H, const char *path);
/* Through the context's logger; nothing without a logger or a format */
void HttpRequest_log(HttpRequest_T H, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void HttpRequest_vlog(HttpRequest_T H, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* ---------------------------------------------------------------- Session and user */

/* The request's session; looked up by the requested id, else created when create is
 * true; null without a session manager */
HttpSession_T HttpRequest_getSession(HttpRequest_T H, bool create);
const char *HttpRequest_getRequestSessionId(HttpRequest_T H);
/* The token a form protected against request forgery posts as CSRFToken: the
 * HMAC-SHA256 of the requested session id under the server's secret, 64 hexadecimal
 * characters in the request's arena. A page that leaks it leaks no session. Null
 * without a session id */
const char *HttpRequest_getCSRFToken(HttpRequest_T H);
bool HttpRequest_isRequestedSessionIdFromURL(HttpRequest_T H);
bool HttpRequest_isRequestedSessionIdFromCookie(HttpRequest_T H);
/* Whether the request's context keeps session ids out of URLs (Context_setSessionCookieOnly):
 * an id sent in the URL is then dropped when the context is set */
bool HttpRequest_isSessionCookieOnly(HttpRequest_T H);
const char *HttpRequest_getAuthType(HttpRequest_T H);
const char *HttpRequest_getRemoteUser(HttpRequest_T H);
Principal_T HttpRequest_getUserPrincipal(HttpRequest_T H);
bool HttpRequest_isUserInRole(HttpRequest_T H, const char *role);

/* ---------------------------------------------------------------- Body */

/* Parses the body store into parameters or parts once; false when the body was refused
 * (more parameters or parts than allowed, or a name too long): the response then holds a
 * 400 answer */
bool HttpRequest_parseStore(HttpRequest_T H);
/* The first part named name, or null */
Part_T HttpRequest_getPart(HttpRequest_T H, const char *name);
/* The parts in the order of the body */
List_T HttpRequest_getParts(HttpRequest_T H);
HttpStore_T HttpRequest_getStore(HttpRequest_T H);

#ifdef __cplusplus
}

/* -- Framework wiring, not for modules */

/*
 * What the request asks of the servlet kernel, the session manager and the body store.
 * The modules that provide these install their functions here when they start; a null
 * function means the service is not there: no session manager for a context, no session
 * found or created, no servlet context, no real path, no dispatcher, no parts.
 */
typedef struct HttpRequest_Services_T {
    /* The context's session manager and servlet context, and its real path for a path */
    SessionManager_T (*sessionManager)(Context_T context);
    ServletContext_T (*servletContext)(Context_T context);
    const char *(*realPath)(ServletContext_T servletContext, const char *path, Arena_T arena);
    /* Maps copy (its request URI the dispatched path) in the context; a dispatcher made
     * from request and copy when a servlet maps it, else null */
    RequestDispatcher_T (*dispatcher)(Context_T context, HttpRequest_T request, HttpRequest_T copy);
    /* Whether the context keeps session ids out of URLs */
    bool (*sessionCookieOnly)(Context_T context);
    /* Sessions: find by id (null when unknown), create, and what the request uses */
    HttpSession_T (*findSession)(SessionManager_T manager, const char *id);
    HttpSession_T (*createSession)(SessionManager_T manager);
    const char *(*sessionId)(HttpSession_T session);
    void (*sessionIncrement)(HttpSession_T session);
    void (*sessionDecrement)(HttpSession_T session);
    /* The session's principal with a reference taken for the caller, who gives it back with
     * Principal_decrement; taken under the session's lock, so a login changing at the same
     * time never frees it under the caller */
    Principal_T (*sessionPrincipal)(HttpSession_T session);
    const char *(*sessionAuthType)(HttpSession_T session);
    void (*sessionInvalidate)(HttpSession_T session);
    /* The body store: parse into parts (added with HttpRequest_addPart), false with the
     * reason in refused when the body is refused; and remove */
    bool (*parseStore)(HttpRequest_T request, HttpStore_T store, const char **refused);
    void (*removeStore)(HttpStore_T store);
    const char *(*partName)(Part_T part);
} HttpRequest_Services_T;

/* The installed services; never null (all functions null until modules install theirs) */
extern HttpRequest_Services_T HttpRequest_Services;
#endif

#endif
