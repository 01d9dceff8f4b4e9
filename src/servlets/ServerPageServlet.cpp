#include "servlets/ServerPageServlet.h"

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/ServletContext.h"
#include "kernel/Wrapper.h"
#include "serverpages/ServerPage.h"

/* Renders the page the servlet path names; false when there is no such page, or none a
 * client may ask for (under a hidden name) */
static bool _render(HttpRequest_T req, HttpResponse_T res) {
    ASSERT(req && res);
    HttpResponse_setContentType(res, "text/html");
    const char *path = HttpRequest_getServletPath(req);
    ServletContext_T context = HttpRequest_getServletContext(req);
    if (path && context && ServletContext_isHidden(context, path)) return false;
    ServerPage_T page = HttpResponse_getServerPage(res, path);
    if (!page) return false;
    ServerPage_write(page);
    return true;
}

static void _doGet(HttpRequest_T req, HttpResponse_T res) {
    if (!_render(req, res))
        HttpResponse_sendError(res, 404, "The requested URL was not found on this server");
}

// HEAD answers as GET does, 404 for a missing page too; the response drops the body
static void _doHead(HttpRequest_T req, HttpResponse_T res) {
    if (!_render(req, res)) HttpResponse_sendError(res, 404, nullptr);
}

void CreateServerPageServlet(Wrapper_T S) {
    ASSERT(S);
    ASSERT(Wrapper_isVirtual(S));
    Wrapper_setDoGet(S, _doGet);
    Wrapper_setDoPost(S, _doGet);
    Wrapper_setDoHead(S, _doHead);
}
