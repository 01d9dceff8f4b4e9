#ifndef HTTPREQUEST_INCLUDED
#define HTTPREQUEST_INCLUDED

/* The request, as far as the response's output stream and the engine's host and context
 * selection need it. Lives in an arena; string setters keep arena copies. */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct Arena_S *Arena_T;

/* A zeroed request in the arena */
HttpRequest_T HttpRequest_new(Arena_T arena);
/* 1 when the client accepts gzip content coding, else 0 */
void HttpRequest_setAcceptEncoding(HttpRequest_T R, int acceptEncoding);
int HttpRequest_getAcceptEncoding(HttpRequest_T R);
/* The host name the request is for, stored in lower case; null when none is known */
void HttpRequest_setServerName(HttpRequest_T R, const char *serverName);
const char *HttpRequest_getServerName(HttpRequest_T R);
/* The decoded, normalised request path */
void HttpRequest_setRequestURI(HttpRequest_T R, const char *requestURI);
const char *HttpRequest_getRequestURI(HttpRequest_T R);

#endif
