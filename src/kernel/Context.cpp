/*
 * Holds one web application of a host: its context path, document base, session settings, servlet
 * mappings, error pages, filters and security constraints, all allocated in one arena that
 * Context_free disposes. Context_new maps DefaultServlet to "/" and ServerPageServlet to "*.csp"
 * and installs the auth filter, so a fresh context already answers requests. The connector's
 * workers call Context_invoke, which uses Context_map to set the request's context path and logger
 * and to touch its session. Context_dispatch then picks a servlet by root, exact, longest path
 * prefix, extension and default mapping, and the filter chain runs in front of that servlet.
 * Context_start comes after configuration and starts the loader, the servlet context, the module
 * report and the session manager in that order; Context_stop undoes them.
 */
#include "kernel/Context.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "authenticate/SecurityConstraint.h"
#include "exceptions/Exception.h"
#include "filter/AuthFilter.h"
#include "filter/Filter.h"
#include "filter/FilterChain.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Loader.h"
#include "kernel/RequestDispatcher.h"
#include "kernel/Logger.h"
#include "kernel/ServletContext.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "net/URL.h"
#include "servlets/DefaultServlet.h"
#include "servlets/ServerPageServlet.h"
#include "system/Arena.h"
#include "util/List.h"
#include "util/Str.h"
#include "util/Table.h"

#define STATUS_KEY_SIZE 4        // "%d" of a status, at most three characters
#define DEFAULT_MAPPING_SIZE 255 // "/%s", at most 254 characters

// Every pointer member lives in, or was created from, the arena; calloc leaves unset members null,
// which Context_free relies on.
struct Context_S {
    const char *path;
    // Cached strlen of path, used by dispatch to strip the context path from each request URI.
    int32_t pathLength;
    const char *docBase;
    Host_T parent;
    bool reloadable;
    bool saveSessions;
    bool sessionCookieOnly; // session ids travel in the cookie only, never in URLs
    bool allowDotFiles;     // names starting with '.' are served
    // -1 means unset: Context_start only passes a positive value to the session manager.
    int32_t sessionTimeout;
    Loader_T loader;
    Table_T servletMappings; // URL pattern -> servlet name
    // The lengths of the mapped patterns (bit n for length n, the last for 63 and more): a
    // candidate pattern of no such length is not looked up
    uint64_t mappingLengths;
    Table_T errorPages;      // status text -> page path
    SessionManager_T sessionManager;
    LoginConfig_T loginConfig;
    List_T filters;
    List_T securityConstraints;
    List_T csrfConstraints;
    ServletContext_T servletContext;
    Arena_T arena;
};

/* ------------------------------------------------------------------ Private */

/* In place: removes trailing "/" and white space, never the first character */
static char *_trimTrailing(char *s) {
    // Example: "/app/ " becomes "/app", while "/" stays "/" and "" stays "".
    size_t n = strlen(s);
    while (n > 1 && (s[n - 1] == '/' || isspace((unsigned char)s[n - 1]))) s[--n] = 0;
    return s;
}

// Valid names are non-empty and free of '/', '.' and the characters URL_isunsafe rejects, so
// "Hello" passes and "a.b" does not.
static bool _validServletName(const char *name) {
    if (!*name) return false;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '.' || URL_isunsafe(*p)) return false;
    return true;
}

static const char *_hostName(Context_T C) {
    return C->parent && Host_getName(C->parent) ? Host_getName(C->parent) : "?";
}

/* ------------------------------------------------------------------- Public */

Context_T Context_new(void) {
    Arena_T arena = Arena_new();
    Context_T C = (Context_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct Context_S));
    C->arena = arena;
    // Marks the timeout as not configured.
    C->sessionTimeout = -1;
    // Any throw while building frees the partly built context and passes the exception on;
    // Context_free checks each member for null.
    TRY
        {
            C->loader = Loader_new(arena);
            Loader_setContext(C->loader, C);
            C->filters = List_alloc(arena);
            C->securityConstraints = List_alloc(arena);
            C->csrfConstraints = List_alloc(arena);
            C->servletContext = ServletContext_new(arena);
            ServletContext_setContext(C->servletContext, C);
            C->servletMappings = Table_alloc(arena, 5, Str_cmp, Str_hash);
            C->errorPages = Table_alloc(arena, 2, Str_cmp, Str_hash);
            CreateDefaultServlet(Context_createServlet(C, "DefaultServlet", "/"));
            CreateServerPageServlet(Context_createServlet(C, "ServerPageServlet", "*.csp"));
            Filter_T filter = CreateAuthFilter();
            ASSERT(filter);
            List_append(C->filters, filter);
        }
        ELSE {
            Context_free(&C);
            RETHROW;
        }
    END_TRY;
    return C;
}

void Context_free(Context_T *C) {
    ASSERT(C && *C);
    Context_T context = *C;
    // The members made from the arena are freed before the arena goes, because disposing it
    // releases the struct itself.
    if (context->loader) Loader_free(&context->loader);
    if (context->sessionManager) SessionManager_free(&context->sessionManager);
    if (context->servletContext) ServletContext_free(&context->servletContext);
    if (context->filters)
        for (Filter_T f; (f = (Filter_T)List_pop(context->filters));) Filter_free(&f);
    // The arena is copied out first because context lives inside it; after disposal only the
    // caller's pointer is cleared.
    Arena_T arena = context->arena;
    Arena_dispose(&arena);
    *C = nullptr;
}

void Context_setContextPath(Context_T C, const char *path) {
    ASSERT(C);
    ASSERT(path);
    ASSERT((path[0] == '\0') || (path[0] == '/'));
    // The copy is trimmed, so "/app/" is stored as "/app" with pathLength 4; an empty path stays
    // empty with length 0.
    C->path = _trimTrailing(Str_dup_arena(C->arena, path));
    C->pathLength = (int32_t)strlen(C->path);
}

const char *Context_getContextPath(Context_T C) {
    ASSERT(C);
    return C->path;
}

int Context_getPathLength(Context_T C) {
    ASSERT(C);
    return C->pathLength;
}

void Context_setDocBase(Context_T C, const char *docBase) {
    ASSERT(C);
    ASSERT(docBase);
    // A trailing "/" or white space is removed, so "/var/www/" is stored as "/var/www".
    C->docBase = _trimTrailing(Str_dup_arena(C->arena, docBase));
}

const char *Context_getDocBase(Context_T C) {
    ASSERT(C);
    return C->docBase;
}

void Context_setHost(Context_T C, Host_T parent) {
    ASSERT(C);
    ASSERT(parent);
    C->parent = parent;
}

Host_T Context_getHost(Context_T C) {
    ASSERT(C);
    return C->parent;
}

void Context_setSessionTimeout(Context_T C, int sessionTimeout) {
    ASSERT(C);
    C->sessionTimeout = sessionTimeout;
}

int Context_getSessionTimeout(Context_T C) {
    ASSERT(C);
    return C->sessionTimeout;
}

void Context_setSaveSessions(Context_T C, bool saveSessions) {
    ASSERT(C);
    C->saveSessions = saveSessions ? 1 : 0;
}

bool Context_getSaveSessions(Context_T C) {
    ASSERT(C);
    return C->saveSessions;
}

void Context_setReloadable(Context_T C, bool reloadable) {
    ASSERT(C);
    C->reloadable = reloadable;
}

bool Context_getReloadable(Context_T C) {
    ASSERT(C);
    return C->reloadable;
}

void Context_setSessionCookieOnly(Context_T C, bool cookieOnly) {
    ASSERT(C);
    C->sessionCookieOnly = cookieOnly;
}

bool Context_getSessionCookieOnly(Context_T C) {
    ASSERT(C);
    return C->sessionCookieOnly;
}

void Context_setAllowDotFiles(Context_T C, bool allow) {
    ASSERT(C);
    C->allowDotFiles = allow;
}

bool Context_getAllowDotFiles(Context_T C) {
    ASSERT(C);
    return C->allowDotFiles;
}

Loader_T Context_getLoader(Context_T C) {
    ASSERT(C);
    return C->loader;
}

ServletContext_T Context_getServletContext(Context_T C) {
    ASSERT(C);
    return C->servletContext;
}

void Context_setErrorPage(Context_T C, int status, const char *errorPage) {
    ASSERT(C);
    ASSERT(errorPage);
    char key[STATUS_KEY_SIZE];
    // The status becomes decimal text, so 404 is stored under the key "404".
    snprintf(key, sizeof key, "%d", status);
    const char *page = Str_dup_arena(C->arena, errorPage);
    if (Table_has(C->errorPages, key))
        Table_put(C->errorPages, key, (void *)page); // the stored key stays
    else
        Table_put(C->errorPages, Str_dup_arena(C->arena, key), (void *)page);
}

const char *Context_getErrorPage(Context_T C, int status) {
    ASSERT(C);
    char key[STATUS_KEY_SIZE];
    snprintf(key, sizeof key, "%d", status);
    return (const char *)Table_get(C->errorPages, key);
}

void Context_addFilter(Context_T C, Filter_T filter) {
    ASSERT(C);
    ASSERT(filter);
    List_append(C->filters, filter);
}

List_T Context_getFilters(Context_T C) {
    ASSERT(C);
    return C->filters;
}

void Context_addSecurityConstraint(Context_T C, SecurityConstraint_T constraint) {
    ASSERT(C);
    ASSERT(constraint);
    // A constraint with CSRF protection goes into both lists, so the check for CSRF protection
    // only needs the length of the second.
    List_push(C->securityConstraints, constraint);
    if (SecurityConstraint_containsCSRFProtection(constraint))
        List_push(C->csrfConstraints, constraint);
}

List_T Context_getSecurityConstraints(Context_T C) {
    ASSERT(C);
    return C->securityConstraints;
}

List_T Context_getSecurityConstraintsWithCSRFProtection(Context_T C) {
    ASSERT(C);
    return C->csrfConstraints;
}

bool Context_containsCSRFProtection(Context_T C) {
    ASSERT(C);
    return List_length(C->csrfConstraints) > 0;
}

void Context_setLoginConfig(Context_T C, LoginConfig_T config) {
    ASSERT(C);
    ASSERT(config);
    C->loginConfig = config;
}

LoginConfig_T Context_getLoginConfig(Context_T C) {
    ASSERT(C);
    return C->loginConfig;
}

void Context_activateSessionManager(Context_T C) {
    ASSERT(C);
    // The manager is made lazily; later calls keep the first one.
    if (!C->sessionManager) C->sessionManager = SessionManager_new(C->arena, C);
}

SessionManager_T Context_getSessionManager(Context_T C) {
    ASSERT(C);
    return C->sessionManager;
}

int Context_getActiveSessions(Context_T C) {
    ASSERT(C);
    return C->sessionManager ? SessionManager_getActiveSessions(C->sessionManager) : 0;
}

int Context_getMaxActiveSessions(Context_T C) {
    ASSERT(C);
    return C->sessionManager ? SessionManager_getMaxActiveSessions(C->sessionManager) : 0;
}

Wrapper_T Context_createServlet(Context_T C, const char *name, const char *pattern) {
    ASSERT(C);
    ASSERT(name);
    ASSERT(pattern);
    // The name is checked before the loader creates anything.
    if (!_validServletName(name))
        THROW(AssertException, "Servlet name '%s' contains invalid characters", name);
    Wrapper_T servlet = Loader_createServlet(C->loader, name);
    Wrapper_setContext(servlet, C);
    // This runs after the loader knows the name, because Context_addServletMapping maps nothing
    // for a name the loader cannot find.
    Context_addServletMapping(C, name, pattern);
    return servlet;
}

static inline uint64_t _lengthBit(size_t length) {
    // Example: length 5 sets bit 5; lengths 63 and 70 both set bit 63, so for long patterns the
    // table lookup still decides.
    return 1ull << (length < 63 ? length : 63);
}

/* The servlet mapped to pattern, of that length, or null */
static inline const char *_mapping(Context_T C, const char *pattern, size_t length) {
    return C->mappingLengths & _lengthBit(length)
               ? (const char *)Table_get(C->servletMappings, pattern)
               : nullptr;
}

bool Context_addServletMapping(Context_T C, const char *name, const char *pattern) {
    ASSERT(C);
    ASSERT(name);
    ASSERT(pattern);
    // An unknown servlet name adds no mapping and returns false.
    if (!Loader_lookup(C->loader, name)) return false;
    // "*.csp" is an extension pattern; "*.a/b" is not one and also does not start with '/', so it
    // throws.
    bool extension = pattern[0] == '*' && pattern[1] == '.' && !strchr(pattern, '/');
    if (!extension && pattern[0] != '/')
        THROW(AssertException, "Invalid URL pattern '%s'\n", pattern);
    const char *servlet = Str_dup_arena(C->arena, name);
    // Bits are only ever set, so replacing a pattern's servlet leaves its length bit in place.
    C->mappingLengths |= _lengthBit(strlen(pattern));
    if (Table_has(C->servletMappings, pattern))
        Table_put(C->servletMappings, pattern, (void *)servlet); // the stored key stays
    else
        Table_put(C->servletMappings, Str_dup_arena(C->arena, pattern), (void *)servlet);
    return true;
}

bool Context_createDefaultMapping(Context_T C, const char *name) {
    ASSERT(C);
    ASSERT(name);
    char pattern[DEFAULT_MAPPING_SIZE];
    pattern[0] = '/';
    // At most 253 characters of the name follow the '/', so "Hello" gives "/Hello" and a longer
    // name is cut.
    strncpy(pattern + 1, name, sizeof pattern - 2);
    pattern[sizeof pattern - 1] = 0;
    return Context_addServletMapping(C, name, pattern);
}

const char *Context_getServletMapping(Context_T C, const char *pattern) {
    ASSERT(C);
    return (const char *)Table_get(C->servletMappings, pattern);
}

/* ------------------------------------------------------------------ Request dispatch */

/* The servlet named by the mapping of pattern, setting the request's servlet path and path
 * info; null with the warning when there is no such mapping or the loader cannot produce
 * the servlet */
static Wrapper_T _servlet(Context_T C, HttpRequest_T req, const char *name, const char *path,
                          const char *servletPath, const char *pathInfo) {
    // A null name skips the lookup and takes the warning path.
    Wrapper_T servlet = name ? Loader_lookup(C->loader, name) : nullptr;
    if (!servlet) {
        Error_debug("Warning: [Context %s] Cannot load servlet for URL '%s'\n",
                    C->path ? C->path : "", path);
        return nullptr;
    }
    // Both are set only on success, so a failed lookup leaves the request as it was.
    HttpRequest_setServletPath(req, servletPath);
    HttpRequest_setPathInfo(req, pathInfo);
    return servlet;
}

Wrapper_T Context_dispatch(Context_T C, HttpRequest_T req) {
    ASSERT(C);
    ASSERT(req);
    const char *uri = HttpRequest_getRequestURI(req);
    if (!uri) uri = "";
    size_t uriLength = strlen(uri);
    // The request URI starts with the context path; the rest is what the mappings see
    const char *path =
        uri + ((size_t)C->pathLength <= uriLength ? (size_t)C->pathLength : uriLength);
    size_t length = strlen(path);
    const char *name;
    // The root
    if (length < 2) return _servlet(C, req, Context_getServletMapping(C, "/"), path, path, nullptr);
    // Exact
    if ((name = _mapping(C, path, length))) return _servlet(C, req, name, path, path, nullptr);
    // Path prefix, longest first: the whole path, then each prefix ending before a "/"
    std::string pattern(path);
    pattern += "/*";
    if ((name = _mapping(C, pattern.c_str(), pattern.size())))
        return _servlet(C, req, name, path, path, "");
    for (size_t i = length - 1; i >= 2; i--) {
        if (path[i] != '/' || !(C->mappingLengths & _lengthBit(i + 2))) continue;
        pattern.assign(path, i);
        pattern += "/*";
        if ((name = _mapping(C, pattern.c_str(), pattern.size()))) {
            std::string servletPath(path, i);
            return _servlet(C, req, name, path, servletPath.c_str(), path + i);
        }
    }
    // Extension: only the first "." of the path counts
    const char *dot = strchr(path + 1, '.');
    if (dot) {
        const char *slash = strchr(dot, '/');
        size_t extension = slash ? (size_t)(slash - dot) : strlen(dot);
        pattern.assign(1, '*');
        pattern.append(dot, extension);
        if ((name = _mapping(C, pattern.c_str(), pattern.size()))) {
            if (!slash) return _servlet(C, req, name, path, path, nullptr);
            std::string servletPath(path, (size_t)(slash - path));
            return _servlet(C, req, name, path, servletPath.c_str(), slash);
        }
    }
    // Default
    return _servlet(C, req, Context_getServletMapping(C, "/"), path, path, nullptr);
}

Wrapper_T Context_map(Context_T C, HttpRequest_T req, HttpResponse_T res) {
    ASSERT(C);
    ASSERT(req);
    ASSERT(res);
    // Set before dispatch, so the servlet and the filters see the context path; null becomes "".
    HttpRequest_setContextPath(req, C->path ? C->path : "");
    if (C->parent) HttpRequest_setLogger(req, Host_getLogger(C->parent));
    // A forwarded or included request is part of one the session already counted
    if (!HttpResponse_isProcessingForward(res) && !HttpResponse_isProcessingInclude(res)) {
        // false keeps the lookup from creating a session that the request did not already have.
        HttpSession_T session = HttpRequest_getSession(req, false);
        if (session && HttpSession_isValid(session)) HttpSession_access(session);
    }
    return Context_dispatch(C, req);
}

void Context_invoke(Context_T C, HttpRequest_T req, HttpResponse_T res) {
    ASSERT(C);
    ASSERT(req);
    ASSERT(res);
    Wrapper_T servlet = Context_map(C, req, res);
    // A null servlet means no mapping or no loadable servlet, answered with 404 before any filter
    // runs.
    if (!servlet) {
        HttpResponse_sendError(res, 404, "The requested URL was not found on this server");
        return;
    }
    HttpRequest_setServletConfig(req, Wrapper_getServletConfig(servlet));
    // The chain lives on the stack and walks the context's filters in list order, with the auth
    // filter from Context_new first, ending at the servlet.
    struct FilterChain_S chain = FilterChain_init(C->filters, servlet);
    FilterChain_doFilter(&chain, req, res);
    // Shared sessions go back to the database before the answer leaves, so the client's
    // next request finds them on any server
    if (C->sessionManager && SessionManager_isShared(C->sessionManager) &&
        !HttpResponse_isProcessingForward(res) && !HttpResponse_isProcessingInclude(res))
        SessionManager_endRequest(C->sessionManager, HttpRequest_getSession(req, false));
}

/* The request's dispatcher service: a dispatcher when a servlet maps the copy */
static RequestDispatcher_T _dispatcher(Context_T C, HttpRequest_T request, HttpRequest_T copy) {
    // Dispatching the copy sets servlet path and path info on the copy only, leaving the caller's
    // request untouched.
    if (!Context_dispatch(C, copy)) return nullptr;
    return RequestDispatcher_new(request, copy);
}

// Hooks the request and connector services to this file's functions; it returns true only so that
// a static can hold its result.
static bool _install() {
    HttpRequest_Services.dispatcher = _dispatcher;
    HttpRequest_Services.sessionCookieOnly = Context_getSessionCookieOnly;
    HttpConnector_Invoke = Context_invoke; // the connector's workers run the context
    return true;
}

// Installed before main runs, so a request never sees the service change
static const bool _installed = _install();

void Context_log(Context_T C, const char *m, ...) {
    va_list ap;
    va_start(ap, m);
    Context_vlog(C, m, ap);
    va_end(ap);
}

void Context_vlog(Context_T C, const char *m, va_list ap) {
    ASSERT(C);
    ASSERT(m);
    // Writes to the host's logger; nothing is written when the host has none.
    Logger_T logger = Host_getLogger(C->parent);
    if (logger) Logger_vlog(logger, m, ap);
}

/* One line for every module servlet: its file and the URL patterns that reach it, on
 * standard output and in the host's application log */
static void _reportModules(Context_T C) {
    std::map<std::string, std::vector<std::string>> patterns;
    // The array alternates key and value (pattern, servlet name) and ends in null, so p advances
    // by two.
    void **mappings = Table_toArray(C->servletMappings);
    for (void **p = mappings; p && *p; p += 2)
        patterns[(const char *)p[1]].push_back((const char *)p[0]);
    for (auto &[name, list] : patterns) {
        Wrapper_T servlet = Loader_lookup(C->loader, name.c_str());
        // Virtual wrappers and names the loader no longer knows are left out of the report.
        if (!servlet || Wrapper_isVirtual(servlet)) continue;
        std::sort(list.begin(), list.end());
        std::string line = std::string("Context '") + (C->path ? C->path : "") + "': servlet '" +
                           name + "' (" + Wrapper_getFilePath(servlet) + ") answers ";
        for (size_t i = 0; i < list.size(); i++) line += (i ? ", " : "") + list[i];
        line += '\n';
        Error_info("%s", line.c_str());
        if (C->parent) Context_log(C, "%s", line.c_str());
    }
}

void Context_start(Context_T C) {
    ASSERT(C);
    Error_debug("Context '%s' for Host '%s' started\n", C->path ? C->path : "", _hostName(C));
    // The loader starts before the configuration is parsed and before the report, which looks
    // servlets up through it.
    Loader_start(C->loader);
    ServletContext_parseConf(C->servletContext);
    _reportModules(C);
    if (C->sessionManager) {
        // Settings reach the session manager before it starts, and an unset or non-positive
        // timeout leaves its own default.
        if (C->sessionTimeout > 0)
            SessionManager_setMaxInactiveInterval(C->sessionManager, C->sessionTimeout);
        SessionManager_saveSessions(C->sessionManager, C->saveSessions);
        SessionManager_start(C->sessionManager);
    }
}

void Context_stop(Context_T C) {
    ASSERT(C);
    // Sessions stop while the loader and its servlets still run, the reverse of Context_start.
    if (C->sessionManager) SessionManager_stop(C->sessionManager);
    Loader_stop(C->loader);
    Error_debug("Context '%s' for Host '%s' stopped\n", C->path ? C->path : "", _hostName(C));
}
