#include "kernel/ServletContext.h"

#include "exceptions/Exception.h"

struct ServletContext_S {
    Arena_T arena = nullptr;
    Context_T parent = nullptr;
};

ServletContext_T ServletContext_new(Arena_T arena) {
    ASSERT(arena);
    ServletContext_T C = new ServletContext_S;
    C->arena = arena;
    return C;
}

void ServletContext_free(ServletContext_T *C) {
    ASSERT(C && *C);
    delete *C;
    *C = nullptr;
}

void ServletContext_setContext(ServletContext_T C, Context_T context) {
    ASSERT(C);
    ASSERT(context);
    C->parent = context;
}

Context_T ServletContext_getContext(ServletContext_T C) {
    ASSERT(C);
    return C->parent;
}

void ServletContext_parseConf(ServletContext_T C) {
    ASSERT(C);
    ASSERT(C->parent);
}
