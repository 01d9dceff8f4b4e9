#include "serverpages/ServerPage.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "io/File.h"
#include "io/OutputStream.h"
#include "kernel/Error.h"
#include "kernel/ServletContext.h"
#include "serverpages/Escape.h"
#include "serverpages/HDF.h"
#include "serverpages/Template.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/Map.h"
#include "util/Str.h"

// Request parameter values longer than this are cut, ending in "..."
#define MAX_PARAMETER_VALUE 32767
// Composed data-set names are cut to this many characters
#define MAX_NAME 256

struct ServerPage_S {
    HDF_T hdf;
    Arena_T arena;
    const char *path;
    OutputStream_T stream;
    HttpResponse_T response;
    bool isErrorPage;
    // The template's status, taken when the page was made: its parse need not check it again
    struct stat checked;
};

/* ---------------------------------------------------------------- Private methods */

static void _reportHDF(ServerPage_T P) {
    Error_error("ServerPage '%s' error -- %s\n", P->path ? P->path : "null", HDF_getError(P->hdf));
}

/* Sets a name below node filled from the request. A name the data set refuses (a client
 * may send "a..b" or an empty name) is skipped: it must not make the whole page fail */
static void _put(HDF_T node, const char *name, const char *value) {
    HDF_setValue(node, name, value);
}

static void _putInt(HDF_T node, const char *name, long long value) {
    HDF_setInt(node, name, value);
}

/* Where the entries of one of the request's maps go: the node named name below Request,
 * made with the first entry; the full name of an entry is cut to MAX_NAME bytes */
struct _Prefix {
    HDF_T request;
    const char *name;
    HDF_T node = nullptr;
    void put(const char *key, size_t length, const char *value) {
        if (!node && !(node = HDF_makeNode(request, name))) return;
        size_t room = MAX_NAME - (sizeof "Request." - 1) - strlen(name) - 1;
        if (length <= room) {
            _put(node, key, value);
            return;
        }
        std::string cut(key, room);
        _put(node, cut.c_str(), value);
    }
};

static void _putString(const char *key, void *value, void *closure) {
    ((_Prefix *)closure)->put(key, strlen(key), (const char *)value);
}

static void _putCookie(const char *key, void *value, void *closure) {
    ((_Prefix *)closure)->put(key, strlen(key), value ? Cookie_getValue((Cookie_T)value) : nullptr);
}

static void _putHeader(const char *key, void *value, void *closure) {
    std::string name;
    for (const char *c = key; *c; c++)
        if (!strchr("\t\n\r !\"#%&()*+,-/:<=>?[]|", *c)) name += *c;
    ((_Prefix *)closure)->put(name.c_str(), name.size(), (const char *)value);
}

/* A name's first value, as HttpRequest_getParameter gives it: the map passes the values
 * of one name in a row, in the order of the request, and the later ones are skipped */
struct _Parameters : _Prefix {
    const char *previous = nullptr;
};

static void _putParameter(const char *key, void *value, void *closure) {
    _Parameters *p = (_Parameters *)closure;
    if (key == p->previous) return;
    p->previous = key;
    const char *v = (const char *)value;
    if (v && strlen(v) > MAX_PARAMETER_VALUE) {
        char *cut = Str_ndup(v, MAX_PARAMETER_VALUE + 1);
        Str_trunc(cut, MAX_PARAMETER_VALUE);
        p->put(key, strlen(key), cut);
        Mem_free(cut);
    } else {
        p->put(key, strlen(key), v);
    }
}

/* The request's part of the data set, made the first time a page or servlet reads below
 * Request: a page that shows none of it does not pay for it */
static void _fillRequest(HDF_T request, void *context) {
    ServerPage_T P = (ServerPage_T)context;
    HttpRequest_T req = HttpResponse_getRequest(P->response);
    if (!req) return;
    const char *uri = HttpRequest_getRequestURI(req);
    _put(request, "URI", uri);
    _put(request, "ServletPath", HttpRequest_getServletPath(req));
    _put(request, "PathInfo", HttpRequest_getPathInfo(req));
    int level = 0;
    for (const char *c = uri; c && *c; c++) level += *c == '/';
    _putInt(request, "PathLevel", level);
    _put(request, "QueryString", HttpRequest_getQueryString(req));
    _put(request, "ContextPath", HttpRequest_getContextPath(req));
    _put(request, "PathTranslated", P->path);
    _put(request, "Method", HttpRequest_getMethod(req));
    _put(request, "Protocol", HttpRequest_getProtocol(req));
    _put(request, "RemoteAddr", HttpRequest_getRemoteAddr(req));
    _put(request, "ServerName", HttpRequest_getServerName(req));
    _putInt(request, "ServerPort", HttpRequest_getServerPort(req));
    _putInt(request, "Secure", HttpRequest_isSecure(req) ? 1 : 0);
    _put(request, "AuthType", HttpRequest_getAuthType(req));
    _put(request, "RemoteUser", HttpRequest_getRemoteUser(req));
    _put(request, "SessionId", HttpRequest_getRequestSessionId(req));
    _put(request, "CSRFToken", HttpRequest_getCSRFToken(req));
    _Prefix attributes = {request, "Attr"};
    Map_map(HttpRequest_getAttributeMap(req), _putString, &attributes);
    _Prefix cookies = {request, "Cookie"};
    Map_map(HttpRequest_getCookieMap(req), _putCookie, &cookies);
    _Prefix headers = {request, "Header"};
    Map_map(HttpRequest_getHeaderMap(req), _putHeader, &headers);
    _Parameters parameters;
    parameters.request = request;
    parameters.name = "Param";
    Map_map(HttpRequest_getParameterMap(req), _putParameter, &parameters);
}

static void _fill(ServerPage_T P, HttpRequest_T req) {
    ServletContext_T sc = HttpResponse_getServletContext(P->response);
    _put(P->hdf, "hdf.loadpaths.0", sc ? ServletContext_getDocumentBase(sc) : nullptr);
    if (!req) return;
    // Made now, so that it keeps its place among the data set's names
    HDF_T request = HDF_makeNode(P->hdf, "Request");
    if (request) HDF_setFill(request, _fillRequest, P);
}

/* Where a rendering writes: the renderer gathers the many small pieces of a page (texts
 * between commands, each variable) and hands them over in large writes. Only a write can
 * close the stream, so whether it is open is asked after each */
static bool _output(void *context, const char *data, size_t length) {
    OutputStream_T stream = ((ServerPage_T)context)->stream;
    if (!stream || OutputStream_isClosed(stream)) return false;
    OutputStream_write(stream, data, (long)length);
    return !OutputStream_isClosed(stream);
}

/* The text functions of every page, registered once for the program */
static Template_T _functions() {
    static Template_T functions = [] {
        Template_T T = Template_new(HDF_new()); // lives as long as the program
        Escape_register(T);
        return T;
    }();
    return functions;
}

/* ---------------------------------------------------------------- Public methods */

/* A page of the template at path; status, when given, is the file's, just taken */
static ServerPage_T _new(Arena_T arena, const char *path, const struct stat *status,
                         HttpResponse_T res) {
    ASSERT(res);
    ASSERT(arena);
    int error = 0;
    struct stat st;
    if (status) st = *status;
    if (!path)
        error = ENOENT;
    else if (access(path, R_OK) != 0 || (!status && stat(path, &st) != 0))
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EISDIR;
    if (error) {
        Error_error("ServerPage: cannot read ServerPage template '%s' -- %s\n",
                    path ? path : "null", strerror(error));
        return nullptr;
    }
    ServerPage_T P = (ServerPage_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct ServerPage_S));
    P->arena = arena;
    P->path = Str_dup_arena(arena, path);
    P->checked = st;
    P->response = res;
    P->stream = HttpResponse_getOutputStream(res);
    P->hdf = HDF_new();
    HttpRequest_T req = HttpResponse_getRequest(res);
    _fill(P, req);
    // Compressed when the client takes gzip; either way the answer varies with it
    if (req && P->stream) OutputStream_startCompress(P->stream, 6);
    return P;
}

ServerPage_T ServerPage_new(Arena_T arena, const char *path, HttpResponse_T res) {
    return _new(arena, path, nullptr, res);
}

void ServerPage_free(ServerPage_T *P) {
    ASSERT(P && *P);
    HDF_free(&(*P)->hdf);
    *P = nullptr; // the memory goes with the arena
}

void ServerPage_setErrorPage(ServerPage_T P) {
    ASSERT(P);
    P->isErrorPage = true;
}

bool ServerPage_isErrorPage(ServerPage_T P) {
    ASSERT(P);
    return P->isErrorPage;
}

const char *ServerPage_getPath(ServerPage_T P) {
    ASSERT(P);
    return P->path;
}

bool ServerPage_add(ServerPage_T P, const char *name, const char *value) {
    ASSERT(P);
    if (!name || !*name) return false;
    if (HDF_setValue(P->hdf, name, value && *value ? value : nullptr)) return true;
    _reportHDF(P);
    return false;
}

bool ServerPage_vadd(ServerPage_T P, const char *format, ...) {
    ASSERT(P);
    if (!format || !*format) return false;
    va_list ap;
    va_start(ap, format);
    bool ok = HDF_vsetFormat(P->hdf, format, ap);
    va_end(ap);
    if (!ok) _reportHDF(P);
    return ok;
}

bool ServerPage_addInt(ServerPage_T P, const char *name, long long number) {
    ASSERT(P);
    if (!name || !*name) return false;
    if (HDF_setInt(P->hdf, name, number)) return true;
    _reportHDF(P);
    return false;
}

const char *ServerPage_get(ServerPage_T P, const char *name, const char *def) {
    ASSERT(P);
    if (!name || !*name) return def;
    return HDF_getValue(P->hdf, name, def);
}

long long ServerPage_getInt(ServerPage_T P, const char *name, long long def) {
    ASSERT(P);
    if (!name || !*name) return def;
    return HDF_getInt(P->hdf, name, def);
}

bool ServerPage_loadFromString(ServerPage_T P, const char *text) {
    ASSERT(P);
    if (!text || !*text) return false;
    if (HDF_readString(P->hdf, text)) return true;
    _reportHDF(P);
    return false;
}

bool ServerPage_loadFromFile(ServerPage_T P, const char *path) {
    ASSERT(P);
    if (HDF_readFile(P->hdf, path)) return true;
    _reportHDF(P);
    return false;
}

/* The template error for the client: files of the document base are named by their path
 * in the context ("/a/page.csp:3: ..."), never by where they lie on disk */
static std::string _clientError(ServerPage_T P, const char *error) {
    std::string text = error;
    ServletContext_T sc = HttpResponse_getServletContext(P->response);
    const char *docBase = sc ? ServletContext_getDocumentBase(sc) : nullptr;
    if (!docBase || !*docBase) return text;
    char real[PATH_MAX];
    for (const char *base :
         {(const char *)(File_getRealPath(docBase, real) ? real : nullptr), docBase}) {
        if (!base || Str_isEqual(base, "/")) continue;
        std::string prefix = std::string(base) + "/";
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
            text.erase(at, prefix.size() - 1);
    }
    return text;
}

/* A rendering that failed, reported: before the head went out the page answers 500 (an
 * error page keeps its status), after it the answer is cut short, so that no client or
 * cache takes the part for the whole */
static void _renderFailed(ServerPage_T P, const char *error) {
    HttpResponse_T res = P->response;
    bool committed = HttpResponse_isCommited(res);
    Error_error("ServerPage error: %s%s\n", error, committed ? " -- the answer was cut short" : "");
    if (committed)
        HttpResponse_abort(res);
    else if (!P->isErrorPage)
        HttpResponse_sendError(res, 500, nullptr);
}

bool ServerPage_write(ServerPage_T P) {
    ASSERT(P);
    HttpResponse_T res = P->response;
    Template_T T = Template_new(P->hdf);
    Template_shareFunctions(T, _functions());
    bool parsed = *P->path == '/' ? Template_parseCheckedFile(T, P->path, &P->checked)
                                  : Template_parseFile(T, P->path);
    if (!parsed) {
        const char *error = Template_getError(T);
        // A page that does not parse is a fault of the server's: the client is told so
        if (!P->isErrorPage) HttpResponse_setStatus(res, 500);
        if (P->stream)
            OutputStream_print(P->stream, "ServerPage error:\r\n\r\n%s",
                               _clientError(P, error).c_str());
        Error_error("ServerPage error: %s\n", error);
        Template_free(&T);
        return false;
    }
    HttpResponse_setContentType(res, "text/html");
    bool ok = true;
    if (!HDF_getValue(P->hdf, "Response.redirect", nullptr)) {
        ok = Template_render(T, _output, P);
        // A client that went away leaves nothing to answer; any other failure is the page's
        if (!ok && !(P->stream && OutputStream_isClosed(P->stream))) {
            _renderFailed(P, Template_getError(T));
            Template_free(&T);
            return false;
        }
    }
    HttpRequest_T req = HttpResponse_getRequest(res);
    if (HDF_getValue(P->hdf, "Session.invalidate", nullptr) && req) {
        HttpSession_T session = HttpRequest_getSession(req, false);
        if (session) HttpSession_invalidate(session);
    }
    const char *redirect = HDF_getValue(P->hdf, "Response.redirect", nullptr);
    if (redirect) {
        HttpResponse_sendRedirect(res, "%s", redirect);
    } else if (!P->isErrorPage) {
        long long status = HDF_getInt(P->hdf, "Error.status_code", 0);
        if (status > 0)
            HttpResponse_sendError(res, (int)status, "%s",
                                   HDF_getValue(P->hdf, "Error.message", ""));
    }
    Template_free(&T);
    return ok;
}

/* ---------------------------------------------------------------- Response services */

static ServerPage_T _pageNew(const char *realPath, const struct stat *status,
                             HttpResponse_T response) {
    return _new(HttpResponse_getArena(response), realPath, status, response);
}

static void _pageSetInt(ServerPage_T P, const char *name, int value) {
    ServerPage_addInt(P, name, value);
}

static void _pageSetString(ServerPage_T P, const char *name, const char *value) {
    ServerPage_add(P, name, value);
}

static void _pageWrite(ServerPage_T P) {
    ServerPage_write(P);
}

static bool _install() {
    HttpResponse_Services_T &S = HttpResponse_Services;
    S.pageNew = _pageNew;
    S.pageSetErrorPage = ServerPage_setErrorPage;
    S.pageSetInt = _pageSetInt;
    S.pageSetString = _pageSetString;
    S.pageWrite = _pageWrite;
    S.pageFree = ServerPage_free;
    return true;
}

// Installed before main runs, so a request never sees the services change
static const bool _installed = _install();
