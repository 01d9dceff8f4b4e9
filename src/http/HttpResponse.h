#ifndef HTTPRESPONSE_INCLUDED
#define HTTPRESPONSE_INCLUDED

#include <stdarg.h>
#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The response a servlet builds: status, headers, cookies and a body written to the
 * connection's buffering output stream. The head is formatted into a chain once, at the
 * commit, and spliced in front of the body; without a Content-Length the body goes out
 * chunked. Lives in the request's arena. A null response is an AssertException ("H").
 *
 * Operations that change the head do nothing once the response is committed or while an
 * include is being processed (removeHeader excepted).
 */

typedef struct HttpResponse_S *HttpResponse_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct OutputStream_S *OutputStream_T;
typedef struct Arena_S *Arena_T;
typedef struct HttpConnector_S *HttpConnector_T;
typedef struct Context_S *Context_T;
typedef struct ServletContext_S *ServletContext_T;
typedef struct HttpSession_S *HttpSession_T;
typedef struct ServerPage_S *ServerPage_T;
typedef struct Cookie_S *Cookie_T;
typedef struct FileMap *FileMap_T;

/* ---------------------------------------------------------------- Life cycle */

/* A response in the arena: status 200, protocol "HTTP/1.1", keep-alive, no headers */
HttpResponse_T HttpResponse_new(Arena_T arena);
/* Frees the server pages made for the response, gives a file map back to the file
 * cache and clears *R; the memory stays in the arena */
void HttpResponse_free(HttpResponse_T *R);

/* ---------------------------------------------------------------- Properties */

void HttpResponse_setRequest(HttpResponse_T H, HttpRequest_T request);
HttpRequest_T HttpResponse_getRequest(HttpResponse_T H);
/* Attaches the stream, tells it its response and sets its buffer size to 8192; for a
 * HEAD request (known when the request is set) the whole body is buffered instead, since
 * it is dropped at the commit and must not go out after an early commit */
void HttpResponse_setOutputStream(HttpResponse_T H, OutputStream_T stream);
OutputStream_T HttpResponse_getOutputStream(HttpResponse_T H);
/* The connector the response goes out on */
void HttpResponse_setConnector(HttpResponse_T H, HttpConnector_T connector);
HttpConnector_T HttpResponse_getConnector(HttpResponse_T H);
void HttpResponse_setContext(HttpResponse_T H, Context_T context);
Context_T HttpResponse_getContext(HttpResponse_T H);
/* The context's servlet context; null without a context */
ServletContext_T HttpResponse_getServletContext(HttpResponse_T H);
/* The protocol of the status line, copied; "HTTP/1.1" by default */
void HttpResponse_setProtocol(HttpResponse_T H, const char *protocol);
const char *HttpResponse_getProtocol(HttpResponse_T H);
/* Whether the connection stays open after this response; false also sets
 * "Connection: close" */
void HttpResponse_setKeepAlive(HttpResponse_T H, bool keepAlive);
bool HttpResponse_getKeepAlive(HttpResponse_T H);
void HttpResponse_setStatus(HttpResponse_T H, int status);
int HttpResponse_getStatus(HttpResponse_T H);
void HttpResponse_setProcessingInclude(HttpResponse_T H, bool processing);
bool HttpResponse_isProcessingInclude(HttpResponse_T H);
void HttpResponse_setProcessingForward(HttpResponse_T H, bool processing);
bool HttpResponse_isProcessingForward(HttpResponse_T H);
/* Body bytes the output stream has written */
long HttpResponse_getBytesWritten(HttpResponse_T H);
Arena_T HttpResponse_getArena(HttpResponse_T H);
bool HttpResponse_isCommited(HttpResponse_T H);

/* ---------------------------------------------------------------- Headers */

/* Replaces every value of name by the formatted value (no value for a null fmt). CR and
 * LF in a value become spaces so that a value cannot start another header */
void HttpResponse_setHeader(HttpResponse_T H, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void HttpResponse_vsetHeader(HttpResponse_T H, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* As setHeader, adding the value beside the existing ones */
void HttpResponse_addHeader(HttpResponse_T H, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void HttpResponse_vaddHeader(HttpResponse_T H, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void HttpResponse_setIntHeader(HttpResponse_T H, const char *name, int value);
void HttpResponse_addIntHeader(HttpResponse_T H, const char *name, int value);
/* The HTTP date of seconds */
void HttpResponse_setDateHeader(HttpResponse_T H, const char *name, int64_t seconds);
void HttpResponse_addDateHeader(HttpResponse_T H, const char *name, int64_t seconds);
/* Marks the length as set (always) and sets "Content-Length" */
void HttpResponse_setContentLength(HttpResponse_T H, unsigned long long length);
void HttpResponse_setContentType(HttpResponse_T H, const char *type);
/* Adds a "Set-Cookie" value rendered by Cookie_toString */
void HttpResponse_addCookie(HttpResponse_T H, Cookie_T cookie);
/* Removes name with its values, also after a commit */
void HttpResponse_removeHeader(HttpResponse_T H, const char *name);
/* The most recent value of name, or null */
const char *HttpResponse_getHeader(HttpResponse_T H, const char *name);
bool HttpResponse_containsHeader(HttpResponse_T H, const char *name);
/* True if a value of name contains text, case ignored */
bool HttpResponse_containsHeaderValue(HttpResponse_T H, const char *name, const char *text);

/* ---------------------------------------------------------------- Body and commit */

/* Unless committed or including: discards the buffered body, status 200, no headers */
void HttpResponse_reset(HttpResponse_T H);
/* Unless committed or including: discards the buffered body */
void HttpResponse_resetBuffer(HttpResponse_T H);
/* Formats the head once and splices it in front of the body; further calls do nothing */
void HttpResponse_commit(HttpResponse_T H);
/* Ends the body: compression finished, then either Content-Length set and committed, or
 * the final chunk written */
void HttpResponse_finalize(HttpResponse_T H);
/* For an answer committed that cannot be completed (its head went out, its body failed
 * half way): what is buffered goes out, then the connection closes without the final
 * chunk, so that the client sees the answer cut short rather than a whole one. Before the
 * commit, answer an error instead */
void HttpResponse_abort(HttpResponse_T H);
bool HttpResponse_isAborted(HttpResponse_T H);
/* The body is map (a reference taken from the file cache, given back by
 * HttpResponse_free); sets the length and type and commits */
void HttpResponse_setFileMap(HttpResponse_T H, FileMap_T map);
/* Queues length bytes of map from offset as body, behind what is already buffered, without
 * setting a header or committing: for a body made of parts of a file. The response holds
 * map (a reference taken from the file cache, given back by HttpResponse_free); further
 * calls pass the same map. The range must lie within the map ("offset <= map->size ...") */
void HttpResponse_addFileMapRange(HttpResponse_T H, FileMap_T map, size_t offset, size_t length);
/* The URL with ";xsessionid=<id>" inserted when the session id did not come in a cookie,
 * unless the context tracks sessions by cookie only */
const char *HttpResponse_encodeURL(HttpResponse_T H, const char *url);

/* ---------------------------------------------------------------- Redirects and errors */

/* 302 with a Location: an absolute URL unchanged (closing the connection), else the
 * server URL and the normalised path (relative to the request URI) */
void HttpResponse_sendRedirect(HttpResponse_T H, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* The context's error page for code, or the built-in page, with the formatted message
 * HTML-escaped; the connection closes after it unless code is 404 */
void HttpResponse_sendError(HttpResponse_T H, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void HttpResponse_vsendError(HttpResponse_T H, int code, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* The connector's page for a request that could not be parsed or routed: detaches the
 * stream from its response, writes a whole response with the (unescaped) message and
 * flushes it */
void HttpResponse_sendEarlyError(OutputStream_T stream, int code, const char *message);
/* The server page for a context-relative path, registered to go with the response; null
 * when the path does not resolve or no page can be made */
ServerPage_T HttpResponse_getServerPage(HttpResponse_T H, const char *path);

/* The reason text of a status code, "Unknown status" for codes not known */
const char *HttpResponse_status(int code);

#ifdef __cplusplus
}

/* -- Framework wiring, not for modules */

/*
 * What the response asks of the servlet context, the sessions and the server pages. The
 * modules that provide these install their functions here; a null function means the
 * service is not there: no real path, no MIME type, no new session, no server page.
 */
typedef struct HttpResponse_Services_T {
    /* The real path of a context-relative path, or null; status, when given, receives the
     * status of the file found there */
    const char *(*realPath)(ServletContext_T servletContext, const char *path, Arena_T arena,
                            struct stat *status);
    /* The MIME type for a file path, or null */
    const char *(*mimeType)(ServletContext_T servletContext, const char *path);
    /* Whether the session was created for this request */
    bool (*sessionIsNew)(HttpSession_T session);
    /* A server page made from realPath, whose file has that status, for the response, or
     * null */
    ServerPage_T (*pageNew)(const char *realPath, const struct stat *status,
                            HttpResponse_T response);
    void (*pageSetErrorPage)(ServerPage_T page);
    void (*pageSetInt)(ServerPage_T page, const char *name, int value);
    void (*pageSetString)(ServerPage_T page, const char *name, const char *value);
    /* Renders the page into the response's body */
    void (*pageWrite)(ServerPage_T page);
    void (*pageFree)(ServerPage_T *page);
} HttpResponse_Services_T;

/* The installed services; all functions null until modules install theirs */
extern HttpResponse_Services_T HttpResponse_Services;
#endif

#endif
