#include "filter/AuthFilter.h"

#include "authenticate/Authenticator.h"
#include "filter/FilterChain.h"

/* The chain goes on only when the authenticator has not answered the request itself */
static void _doFilter(HttpRequest_T request, HttpResponse_T response, FilterChain_T chain) {
    if (!Authenticator_invoke(request, response)) FilterChain_doFilter(chain, request, response);
}

Filter_T CreateAuthFilter(void) {
    return Filter_new("Auth", _doFilter);
}
