/*
 * Holds a filter as a copied name and a function pointer. Filter_doFilter passes the request,
 * response and chain straight to that function, and Filter_free deletes the record and nulls the
 * caller's handle.
 */
#include "filter/Filter.h"

#include <string>

#include "exceptions/Exception.h"

struct Filter_S {
    std::string name;
    Filter_doFilter_T doFilter = nullptr;
};

Filter_T Filter_new(const char *name, Filter_doFilter_T doFilter) {
    ASSERT(name);
    ASSERT(doFilter);
    Filter_T F = new Filter_S;
    F->name = name;
    F->doFilter = doFilter;
    return F;
}

void Filter_free(Filter_T *F) {
    ASSERT(F && *F);
    delete *F;
    *F = nullptr;
}

const char *Filter_getName(Filter_T F) {
    ASSERT(F);
    return F->name.c_str();
}

void Filter_doFilter(Filter_T F, HttpRequest_T request, HttpResponse_T response,
                     FilterChain_T chain) {
    ASSERT(F);
    ASSERT(F->doFilter);
    F->doFilter(request, response, chain);
}
