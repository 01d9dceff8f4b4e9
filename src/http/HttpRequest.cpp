#include "http/HttpRequest.h"

#include <cstring>

#include "exceptions/Exception.h"
#include "system/Arena.h"
#include "util/Str.h"

struct HttpRequest_S {
    Arena_T arena;
    int acceptEncoding;
    char *serverName;
    char *requestURI;
};

HttpRequest_T HttpRequest_new(Arena_T arena) {
    ASSERT(arena);
    HttpRequest_T R = (HttpRequest_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct HttpRequest_S));
    R->arena = arena;
    return R;
}

void HttpRequest_setAcceptEncoding(HttpRequest_T R, int acceptEncoding) {
    ASSERT(R);
    R->acceptEncoding = acceptEncoding;
}

int HttpRequest_getAcceptEncoding(HttpRequest_T R) {
    ASSERT(R);
    return R->acceptEncoding;
}

void HttpRequest_setServerName(HttpRequest_T R, const char *serverName) {
    ASSERT(R);
    R->serverName = Str_toLower(Str_dup_arena(R->arena, serverName));
}

const char *HttpRequest_getServerName(HttpRequest_T R) {
    ASSERT(R);
    return R->serverName;
}

void HttpRequest_setRequestURI(HttpRequest_T R, const char *requestURI) {
    ASSERT(R);
    R->requestURI = Str_dup_arena(R->arena, requestURI);
}

const char *HttpRequest_getRequestURI(HttpRequest_T R) {
    ASSERT(R);
    return R->requestURI;
}
