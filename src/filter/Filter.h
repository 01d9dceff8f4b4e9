#ifndef FILTER_INCLUDED
#define FILTER_INCLUDED

/*
 * A named filter a context runs in front of its servlets. Its function gets the request,
 * the response and the chain; it continues the chain or answers the request itself.
 * A null filter is the assertion "F" ("F && *F" for the free).
 */

typedef struct Filter_S *Filter_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct FilterChain_S *FilterChain_T;

typedef void (*Filter_doFilter_T)(HttpRequest_T request, HttpResponse_T response,
                                  FilterChain_T chain);

/* name ("name") and doFilter ("doFilter") non-null; the name is copied */
Filter_T Filter_new(const char *name, Filter_doFilter_T doFilter);
void Filter_free(Filter_T *F);
const char *Filter_getName(Filter_T F);
/* Runs the filter's function */
void Filter_doFilter(Filter_T F, HttpRequest_T request, HttpResponse_T response,
                     FilterChain_T chain);

#endif
