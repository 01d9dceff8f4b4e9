#ifndef REQUESTDISPATCHER_INCLUDED
#define REQUESTDISPATCHER_INCLUDED
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Forwards a request to, or includes in its response, another path of the same context.
 * The dispatcher holds the wrapped request (a copy of the calling request carrying the
 * target path) and the calling request's response, and lives in the calling request's
 * arena. HttpRequest_getRequestDispatcher makes one (this module installs the request's
 * dispatcher service). A null dispatcher is the assertion "D".
 */

typedef struct RequestDispatcher_S *RequestDispatcher_T;
typedef struct HttpRequest_S *HttpRequest_T;

/* wrapped ("wrap") and parent ("parent") non-null. Sets the attributes
 * "servlet.request_uri", "servlet.context_path", "servlet.servlet_path" and, when the
 * parent has them, "servlet.path_info" and "servlet.query_string" of the parent on the
 * wrapped request */
RequestDispatcher_T RequestDispatcher_new(HttpRequest_T parent, HttpRequest_T wrapped);
/* False, doing nothing, when the response is committed. Else discards the buffered body
 * and runs the wrapped request in its context with the response marked as forwarding */
bool RequestDispatcher_forward(RequestDispatcher_T D);
/* Runs the wrapped request in its context with the response marked as including: the
 * output is added to what the caller wrote, and status and headers stay the caller's */
bool RequestDispatcher_include(RequestDispatcher_T D);

#ifdef __cplusplus
}
#endif

#endif
