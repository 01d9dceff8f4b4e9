/*
 * Runs a context's filters one at a time through a chain value whose iterator each call advances,
 * then dispatches to the servlet by request method.
 */
#include "filter/FilterChain.h"

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/Wrapper.h"
#include "util/List.h"

struct FilterChain_S FilterChain_init(List_T filterChain, Wrapper_T servlet) {
    ASSERT(filterChain);
    ASSERT(servlet);
    return FilterChain_S{List_iterator(filterChain), servlet};
}

void FilterChain_doFilter(FilterChain_T F, HttpRequest_T request, HttpResponse_T response) {
    ASSERT(F);
    // Each filter receives this same chain and must call back here to continue. The iterator moves
    // on before the filter runs, so the next call sees the following filter or the servlet.
    if (List_hasNext(F->next)) {
        Filter_T filter = (Filter_T)List_next(&F->next);
        Filter_doFilter(filter, request, response, F);
        return;
    }
    // Method codes index the handlers in this order
    static void (*const handlers[])(Wrapper_T, HttpRequest_T, HttpResponse_T) = {
        Wrapper_doGet,    Wrapper_doPost,  Wrapper_doHead,   Wrapper_doPut,
        Wrapper_doDelete, Wrapper_doTrace, Wrapper_doOptions};
    int method = HttpRequest_method(request);
    // A code of 2 picks Wrapper_doHead. A negative code, or one of 7 or more, goes to the 405
    // branch.
    if (method >= 0 && method < (int)(sizeof handlers / sizeof handlers[0])) {
        handlers[method](F->servlet, request, response);
    } else { // no handler can exist for a method outside the known ones
        HttpResponse_setHeader(response, "Connection", "close");
        HttpResponse_setHeader(response, "Allow", "%s", Wrapper_allow(F->servlet));
        HttpResponse_sendError(response, 405, "Method: %s not allowed for this URL",
                               HttpRequest_getMethod(request));
    }
}

const char *FilterChain_servletName(FilterChain_T F) {
    ASSERT(F);
    return Wrapper_getName(F->servlet);
}
