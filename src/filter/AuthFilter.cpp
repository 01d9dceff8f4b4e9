#include "filter/AuthFilter.h"

#include "filter/FilterChain.h"

/* The authenticator comes with authentication; until then every request needs none, so
 * the filter continues the chain untouched. */
static void _doFilter(HttpRequest_T request, HttpResponse_T response, FilterChain_T chain) {
    FilterChain_doFilter(chain, request, response);
}

Filter_T CreateAuthFilter(void) {
    return Filter_new("Auth", _doFilter);
}
