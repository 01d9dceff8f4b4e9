#include "http/HttpRequest.h"

#include <cstring>

#include "exceptions/Exception.h"
#include "system/Arena.h"

struct HttpRequest_S {
    int acceptEncoding;
};

HttpRequest_T HttpRequest_new(Arena_T arena) {
    ASSERT(arena);
    return (HttpRequest_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct HttpRequest_S));
}

void HttpRequest_setAcceptEncoding(HttpRequest_T R, int acceptEncoding) {
    ASSERT(R);
    R->acceptEncoding = acceptEncoding;
}

int HttpRequest_getAcceptEncoding(HttpRequest_T R) {
    ASSERT(R);
    return R->acceptEncoding;
}
