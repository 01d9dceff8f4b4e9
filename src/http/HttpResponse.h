#ifndef HTTPRESPONSE_INCLUDED
#define HTTPRESPONSE_INCLUDED

#include <cstdarg>

/*
 * The response a servlet builds, as far as its output stream needs it: the head is
 * formatted into a chain at the commit and handed to the stream, headers can be set and
 * removed, and the request tells whether gzip is accepted. Lives in an arena.
 */

typedef struct HttpResponse_S *HttpResponse_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct OutputStream_S *OutputStream_T;
typedef struct Arena_S *Arena_T;
typedef struct HttpConnector_S *HttpConnector_T;

/* A response in the arena: status 200, protocol "HTTP/1.1", no headers */
HttpResponse_T HttpResponse_new(Arena_T arena);
/* Releases what the response holds outside its arena and clears *R */
void HttpResponse_free(HttpResponse_T *R);

void HttpResponse_setRequest(HttpResponse_T R, HttpRequest_T request);
HttpRequest_T HttpResponse_getRequest(HttpResponse_T R);
/* Attaches the stream, tells it its response and sets its buffer size to 8192 */
void HttpResponse_setOutputStream(HttpResponse_T R, OutputStream_T stream);
OutputStream_T HttpResponse_getOutputStream(HttpResponse_T R);

/* The connector the response goes out on */
void HttpResponse_setConnector(HttpResponse_T R, HttpConnector_T connector);
HttpConnector_T HttpResponse_getConnector(HttpResponse_T R);
/* The protocol of the status line, copied; "HTTP/1.1" by default */
void HttpResponse_setProtocol(HttpResponse_T R, const char *protocol);
const char *HttpResponse_getProtocol(HttpResponse_T R);
/* Whether the connection stays open after this response */
void HttpResponse_setKeepAlive(HttpResponse_T R, bool keepAlive);
bool HttpResponse_getKeepAlive(HttpResponse_T R);

/* Replaces every value of name by the formatted value (no value for a null fmt);
 * ignored once committed */
void HttpResponse_setHeader(HttpResponse_T R, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The first value of name, or null */
const char *HttpResponse_getHeader(HttpResponse_T R, const char *name);
/* Removes name with its values, also after a commit */
void HttpResponse_removeHeader(HttpResponse_T R, const char *name);

bool HttpResponse_isCommited(HttpResponse_T R);
/* Formats the head once and hands it to the output stream: without a Content-Length
 * header the body is sent chunked */
void HttpResponse_commit(HttpResponse_T R);

#endif
