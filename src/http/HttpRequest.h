#ifndef HTTPREQUEST_INCLUDED
#define HTTPREQUEST_INCLUDED

/* The request, as far as the response's output stream needs it. Lives in an arena. */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct Arena_S *Arena_T;

/* A zeroed request in the arena */
HttpRequest_T HttpRequest_new(Arena_T arena);
/* 1 when the client accepts gzip content coding, else 0 */
void HttpRequest_setAcceptEncoding(HttpRequest_T R, int acceptEncoding);
int HttpRequest_getAcceptEncoding(HttpRequest_T R);

#endif
