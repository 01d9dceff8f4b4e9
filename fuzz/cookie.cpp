// Cookie headers, and every cookie read written back as a Set-Cookie value
#include "FuzzTarget.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "system/Arena.h"

static void _add(void *context, Cookie_T cookie) {
    TRY { Cookie_toString(cookie); }
    ELSE {} // a field that would break the header is refused
    END_TRY;
    (void)context;
}

static void _session(void *, const char *) {}

FUZZ_TARGET(cookie) {
    Arena_T arena = Arena_new();
    Cookie_Handler_T handler = {nullptr, _add, _session};
    Cookie_parse(arena, (const char *)data, (int64_t)size, &handler);
    Arena_dispose(&arena);
    return 0;
}
