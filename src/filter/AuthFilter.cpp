#include "filter/AuthFilter.h"

/* The authenticator and the filter chain it continues come with authentication and
 * request dispatch; until then the filter lets every request through untouched. */
static void _doFilter(HttpRequest_T, HttpResponse_T, FilterChain_T) {}

Filter_T CreateAuthFilter(void) {
    return Filter_new("Auth", _doFilter);
}
