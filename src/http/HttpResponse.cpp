#include "http/HttpResponse.h"

#include "exceptions/Exception.h"
#include "io/Chain.h"
#include "io/OutputStream.h"
#include "system/Arena.h"
#include "util/Str.h"

/* One header: a name and its value (null for none) */
struct Header {
    const char *name;
    const char *value;
    Header *next;
};

struct HttpResponse_S {
    Arena_T arena;
    HttpRequest_T request;
    OutputStream_T outputStream;
    HttpConnector_T connector;
    const char *protocol;
    Chain_T head;
    Header *headers; // newest first
    int status;
    bool committed;
    bool keepAlive;
};

HttpResponse_T HttpResponse_new(Arena_T arena) {
    ASSERT(arena);
    HttpResponse_T R =
        (HttpResponse_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct HttpResponse_S));
    R->arena = arena;
    R->head = Chain_alloc(arena);
    R->status = 200;
    R->protocol = "HTTP/1.1";
    return R;
}

void HttpResponse_free(HttpResponse_T *R) {
    ASSERT(R && *R);
    *R = nullptr;
}

void HttpResponse_setRequest(HttpResponse_T R, HttpRequest_T request) {
    ASSERT(R);
    R->request = request;
}

HttpRequest_T HttpResponse_getRequest(HttpResponse_T R) {
    ASSERT(R);
    return R->request;
}

void HttpResponse_setOutputStream(HttpResponse_T R, OutputStream_T stream) {
    ASSERT(R);
    ASSERT(stream);
    R->outputStream = stream;
    OutputStream_setResponse(stream, R);
    OutputStream_setBufferSize(stream, 8192);
}

OutputStream_T HttpResponse_getOutputStream(HttpResponse_T R) {
    ASSERT(R);
    return R->outputStream;
}

void HttpResponse_setConnector(HttpResponse_T R, HttpConnector_T connector) {
    ASSERT(R);
    R->connector = connector;
}

HttpConnector_T HttpResponse_getConnector(HttpResponse_T R) {
    ASSERT(R);
    return R->connector;
}

void HttpResponse_setProtocol(HttpResponse_T R, const char *protocol) {
    ASSERT(R);
    ASSERT(protocol);
    R->protocol = Str_dup_arena(R->arena, protocol);
}

const char *HttpResponse_getProtocol(HttpResponse_T R) {
    ASSERT(R);
    return R->protocol;
}

void HttpResponse_setKeepAlive(HttpResponse_T R, bool keepAlive) {
    ASSERT(R);
    R->keepAlive = keepAlive;
}

bool HttpResponse_getKeepAlive(HttpResponse_T R) {
    ASSERT(R);
    return R->keepAlive;
}

void HttpResponse_removeHeader(HttpResponse_T R, const char *name) {
    ASSERT(R);
    ASSERT(name);
    for (Header **h = &R->headers; *h;) {
        if (Str_isEqual((*h)->name, name))
            *h = (*h)->next;
        else
            h = &(*h)->next;
    }
}

void HttpResponse_setHeader(HttpResponse_T R, const char *name, const char *fmt, ...) {
    ASSERT(R);
    ASSERT(name);
    if (R->committed) return;
    HttpResponse_removeHeader(R, name);
    Header *h = (Header *)Arena_alloc(R->arena, (int64_t)sizeof(Header));
    h->name = Str_dup_arena(R->arena, name);
    h->value = nullptr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        h->value = Str_vcat_arena(R->arena, fmt, ap);
        va_end(ap);
    }
    h->next = R->headers;
    R->headers = h;
}

const char *HttpResponse_getHeader(HttpResponse_T R, const char *name) {
    ASSERT(R);
    ASSERT(name);
    for (Header *h = R->headers; h; h = h->next)
        if (Str_isEqual(h->name, name)) return h->value;
    return nullptr;
}

bool HttpResponse_isCommited(HttpResponse_T R) {
    ASSERT(R);
    return R->committed;
}

void HttpResponse_commit(HttpResponse_T R) {
    ASSERT(R);
    if (R->committed) return;
    R->committed = true;
    Chain_print(R->head, "%s %d %s\r\n", R->protocol, R->status, "OK");
    bool hasLength = false;
    for (Header *h = R->headers; h; h = h->next)
        if (Str_isEqual(h->name, "Content-Length")) hasLength = true;
    if (!hasLength && R->outputStream) {
        OutputStream_setChunked(R->outputStream, true);
        Chain_print(R->head, "Transfer-Encoding: chunked\r\n");
    }
    for (Header *h = R->headers; h; h = h->next)
        Chain_print(R->head, "%s: %s\r\n", h->name, h->value ? h->value : "");
    Chain_print(R->head, "\r\n");
    if (R->outputStream) OutputStream_commit(R->outputStream, R->head);
}
