/*
 * Stores a servlet's name, context and init parameters; every name and value is a heap copy that
 * ServletConfig_free releases. Parameter names are gathered only once, under std::call_once, so
 * concurrent first callers build the array a single time. A parameter set after that first call is
 * missing from the array.
 */
#include "kernel/ServletConfig.h"

#include <mutex>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "util/Map.h"
#include "util/Str.h"

struct ServletConfig_S {
    Map_T params; // name -> value, heap copies
    char *servletName;
    // Holds the same key pointers the map owns, so the free releases only the array and not the
    // strings.
    char **names; // built once, on the first request for it
    ServletContext_T servletContext;
    std::once_flag namesBuilt;
};

ServletConfig_T ServletConfig_new(void) {
    ServletConfig_T C = new ServletConfig_S{};
    C->params = Map_new();
    return C;
}

void ServletConfig_free(ServletConfig_T *C) {
    ASSERT(C && *C);
    ServletConfig_T config = *C;
    // Values first: the map looks keys up while it still holds them
    void **values = Map_values(config->params);
    for (void **v = values; v && *v; v++) Mem_free(*v);
    Mem_free(values);
    char **keys = Map_keys(config->params);
    Map_free(&config->params);
    for (char **k = keys; k && *k; k++) Mem_free(*k);
    Mem_free(keys);
    if (config->names) Mem_free(config->names);
    if (config->servletName) Mem_free(config->servletName);
    delete config;
    *C = nullptr;
}

void ServletConfig_setServletContext(ServletConfig_T C, ServletContext_T servletContext) {
    ASSERT(C);
    ASSERT(servletContext);
    C->servletContext = servletContext;
}

ServletContext_T ServletConfig_getServletContext(ServletConfig_T C) {
    ASSERT(C);
    return C->servletContext;
}

void ServletConfig_setServletName(ServletConfig_T C, const char *name) {
    ASSERT(C);
    // Copying before freeing the old name means a call that passes the current name back in never
    // reads freed memory.
    char *copy = Str_dup(name);
    if (C->servletName) Mem_free(C->servletName);
    C->servletName = copy;
}

const char *ServletConfig_getServletName(ServletConfig_T C) {
    ASSERT(C);
    return C->servletName;
}

void ServletConfig_setInitParameter(ServletConfig_T C, const char *name, const char *value) {
    ASSERT(C);
    ASSERT(name);
    // The map keeps the first copy of a key, so a repeated name is not copied again
    const char *key = Map_has(C->params, name) ? name : Str_dup(name);
    // Each call stores a fresh copy of value under the key.
    Map_put(C->params, key, Str_dup(value));
}

const char *ServletConfig_getInitParameter(ServletConfig_T C, const char *name) {
    ASSERT(C);
    return (const char *)Map_get(C->params, name);
}

const char **ServletConfig_getInitParameterNames(ServletConfig_T C) {
    ASSERT(C);
    // Capturing C is enough, because the flag lives in the configuration: each configuration
    // builds its own array once.
    std::call_once(C->namesBuilt, [C] { C->names = Map_keys(C->params); });
    return (const char **)C->names;
}
