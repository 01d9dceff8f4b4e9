#ifndef FILTERCHAIN_INCLUDED
#define FILTERCHAIN_INCLUDED

#include "filter/Filter.h"

/*
 * The filters of a context with a servlet at their end, run in order for one request.
 * A chain lives on the stack of the thread that runs it. A null chain is the assertion
 * "F".
 */

typedef struct List_S *List_T;
typedef struct List_Node_S *List_Iterator_T;
typedef struct Wrapper_S *Wrapper_T;

struct FilterChain_S {
    List_Iterator_T next; // the filter to run next, null when only the servlet remains
    Wrapper_T servlet;
};

/* A chain over the filters of the list filterChain ("filterChain") ending at servlet
 * ("servlet") */
struct FilterChain_S FilterChain_init(List_T filterChain, Wrapper_T servlet);
/* Runs the next filter, which continues the chain with this same chain or answers the
 * request itself; with no filter left, calls the servlet's handler for the method */
void FilterChain_doFilter(FilterChain_T F, HttpRequest_T request, HttpResponse_T response);
/* The name of the servlet at the end of the chain */
const char *FilterChain_servletName(FilterChain_T F);

#endif
