#include "kernel/Loader.h"

#include <map>
#include <mutex>
#include <string>

#include "exceptions/Exception.h"
#include "kernel/Wrapper.h"

struct Loader_S {
    Arena_T arena = nullptr;
    Context_T context = nullptr;
    std::mutex mutex;
    std::map<std::string, Wrapper_T> servlets;
};

Loader_T Loader_new(Arena_T arena) {
    ASSERT(arena);
    Loader_T L = new Loader_S;
    L->arena = arena;
    return L;
}

void Loader_free(Loader_T *L) {
    ASSERT(L && *L);
    for (auto &s : (*L)->servlets) Wrapper_free(&s.second);
    delete *L;
    *L = nullptr;
}

void Loader_setContext(Loader_T L, Context_T context) {
    ASSERT(L);
    ASSERT(context);
    L->context = context;
}

Context_T Loader_getContext(Loader_T L) {
    ASSERT(L);
    return L->context;
}

Wrapper_T Loader_createServlet(Loader_T L, const char *name) {
    ASSERT(L);
    ASSERT(name);
    Wrapper_T servlet = Wrapper_new();
    Wrapper_setName(servlet, name);
    Wrapper_setVirtual(servlet, true);
    std::lock_guard<std::mutex> lock(L->mutex);
    Wrapper_T &slot = L->servlets[name];
    if (slot) Wrapper_free(&slot);
    slot = servlet;
    return servlet;
}

Wrapper_T Loader_lookup(Loader_T L, const char *name) {
    ASSERT(L);
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(L->mutex);
    auto found = L->servlets.find(name);
    return found == L->servlets.end() ? nullptr : found->second;
}

void Loader_start(Loader_T L) {
    ASSERT(L);
}

void Loader_stop(Loader_T L) {
    ASSERT(L);
}
