#include "kernel/Wrapper.h"

#include <string>

#include "exceptions/Exception.h"

struct Wrapper_S {
    std::string name;
    Context_T context = nullptr;
    bool isVirtual = true;
};

Wrapper_T Wrapper_new(void) {
    return new Wrapper_S;
}

void Wrapper_free(Wrapper_T *W) {
    ASSERT(W && *W);
    delete *W;
    *W = nullptr;
}

void Wrapper_setName(Wrapper_T W, const char *name) {
    ASSERT(W);
    W->name = name ? name : "";
}

const char *Wrapper_getName(Wrapper_T W) {
    ASSERT(W);
    return W->name.c_str();
}

void Wrapper_setContext(Wrapper_T W, Context_T context) {
    ASSERT(W);
    ASSERT(context);
    W->context = context;
}

Context_T Wrapper_getContext(Wrapper_T W) {
    ASSERT(W);
    return W->context;
}

void Wrapper_setVirtual(Wrapper_T W, bool isVirtual) {
    ASSERT(W);
    W->isVirtual = isVirtual;
}

bool Wrapper_isVirtual(Wrapper_T W) {
    ASSERT(W);
    return W->isVirtual;
}
