/*
 * Runs another path of the same context for a request, either as a forward or an include.
 * RequestDispatcher_new places the dispatcher in the calling request's arena, pairs the wrapped
 * request with the caller's response, and copies the caller's path parts onto the wrapped request
 * as attributes. Forward and include both run the wrapped request through its context. Each run
 * happens under a Processing guard that flags the shared response only while that run lasts.
 */
#include "kernel/RequestDispatcher.h"

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/Context.h"
#include "system/Arena.h"

struct RequestDispatcher_S {
    HttpRequest_T request; // the wrapped request
    HttpResponse_T response;
};

/* ------------------------------------------------------------------ Private */

/* Marks the response as inside a forward or an include for one run, also when the run
 * raises, so a later answer on the response is not taken for part of the dispatch */
class Processing {
  public:
    Processing(HttpResponse_T response, void (*mark)(HttpResponse_T, bool))
        : response(response), mark(mark) {
        mark(response, true);
    }
    ~Processing() { mark(response, false); }
    Processing(const Processing &) = delete;
    Processing &operator=(const Processing &) = delete;

  private:
    HttpResponse_T response;
    void (*mark)(HttpResponse_T, bool);
};

// Every dispatch ends here. The wrapped request must already carry a context, and the output goes
// to the caller's response, which the dispatcher holds.
static void _invoke(RequestDispatcher_T D) {
    Context_T context = HttpRequest_getContext(D->request);
    ASSERT(context);
    Context_invoke(context, D->request, D->response);
}

/* ------------------------------------------------------------------ Public */

RequestDispatcher_T RequestDispatcher_new(HttpRequest_T parent, HttpRequest_T wrap) {
    ASSERT(wrap);
    ASSERT(parent);
    // This is arena memory, so the dispatcher is never freed on its own and lasts as long as the
    // parent request's arena.
    RequestDispatcher_T D = (RequestDispatcher_T)Arena_alloc(
        HttpRequest_getArena(parent), (int64_t)sizeof(struct RequestDispatcher_S));
    D->request = wrap;
    D->response = HttpRequest_getResponse(parent);
    const char *value;
    // Passing each value through "%s" keeps a percent sign in a URI from being read as a format. A
    // missing value here becomes an empty attribute, while a missing path info or query string is
    // left unset instead.
    HttpRequest_setAttribute(wrap, "servlet.request_uri", "%s",
                             (value = HttpRequest_getRequestURI(parent)) ? value : "");
    HttpRequest_setAttribute(wrap, "servlet.context_path", "%s",
                             (value = HttpRequest_getContextPath(parent)) ? value : "");
    HttpRequest_setAttribute(wrap, "servlet.servlet_path", "%s",
                             (value = HttpRequest_getServletPath(parent)) ? value : "");
    if ((value = HttpRequest_getPathInfo(parent)))
        HttpRequest_setAttribute(wrap, "servlet.path_info", "%s", value);
    if ((value = HttpRequest_getQueryString(parent)))
        HttpRequest_setAttribute(wrap, "servlet.query_string", "%s", value);
    return D;
}

bool RequestDispatcher_forward(RequestDispatcher_T D) {
    ASSERT(D);
    // This check runs before the reset, so a committed response keeps both what it already sent
    // and its buffer.
    if (HttpResponse_isCommited(D->response)) return false;
    HttpResponse_resetBuffer(D->response);
    Processing forwarding(D->response, HttpResponse_setProcessingForward);
    _invoke(D);
    return true;
}

bool RequestDispatcher_include(RequestDispatcher_T D) {
    ASSERT(D);
    Processing including(D->response, HttpResponse_setProcessingInclude);
    // No commit check and no reset here: the included output is appended to whatever the caller
    // has buffered or sent.
    _invoke(D);
    return true;
}
