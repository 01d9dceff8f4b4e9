#ifndef CONTEXT_INCLUDED
#define CONTEXT_INCLUDED

#include <cstdarg>

/*
 * One web application of a host: its context path and document base, servlet mappings,
 * error pages, filters (the authentication filter first), security constraints, login
 * configuration, session settings, its servlet registry (loader), its deployment
 * descriptor state (servlet context) and, on demand, its session manager. Everything
 * the setters copy lives in the context's arena. The context owns its filters, loader,
 * servlet context and session manager. A null context is the assertion "C" ("C && *C"
 * for the free).
 */

typedef struct Context_S *Context_T;
typedef struct Host_S *Host_T;
typedef struct Loader_S *Loader_T;
typedef struct Wrapper_S *Wrapper_T;
typedef struct Filter_S *Filter_T;
typedef struct ServletContext_S *ServletContext_T;
typedef struct SessionManager_S *SessionManager_T;
typedef struct LoginConfig_S *LoginConfig_T;
typedef struct SecurityConstraint_S *SecurityConstraint_T;
typedef struct List_S *List_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;

/* A context with its loader and servlet context, the built-in servlets "DefaultServlet"
 * at "/" and "ServerPageServlet" at "*.csp", and the authentication filter "Auth";
 * session timeout -1, sessions not saved, not reloadable, no session manager */
Context_T Context_new(void);
/* Frees the loader, the session manager (saving nothing), the servlet context, every
 * filter and the arena, and clears *C */
void Context_free(Context_T *C);

/* path non-null ("path"), empty or starting with "/"; trailing "/" and white space are
 * removed, never the first character */
void Context_setContextPath(Context_T C, const char *path);
const char *Context_getContextPath(Context_T C);
/* Length of the stored context path */
int Context_getPathLength(Context_T C);
/* docBase non-null ("docBase"); trailing "/" and white space removed */
void Context_setDocBase(Context_T C, const char *docBase);
const char *Context_getDocBase(Context_T C);
/* parent non-null ("parent") */
void Context_setHost(Context_T C, Host_T parent);
Host_T Context_getHost(Context_T C);
/* Seconds; -1 means not set */
void Context_setSessionTimeout(Context_T C, int sessionTimeout);
int Context_getSessionTimeout(Context_T C);
void Context_setSaveSessions(Context_T C, bool saveSessions);
bool Context_getSaveSessions(Context_T C);
void Context_setReloadable(Context_T C, bool reloadable);
bool Context_getReloadable(Context_T C);
/* Session ids in the cookie only: no id is taken from a URL's ";xsessionid=" and
 * HttpResponse_encodeURL leaves URLs as they are. Off by default */
void Context_setSessionCookieOnly(Context_T C, bool cookieOnly);
bool Context_getSessionCookieOnly(Context_T C);
/* Whether files and directories whose names start with '.' are served; off by default,
 * when they answer 404 (except under "/.well-known/") */
void Context_setAllowDotFiles(Context_T C, bool allow);
bool Context_getAllowDotFiles(Context_T C);
Loader_T Context_getLoader(Context_T C);
ServletContext_T Context_getServletContext(Context_T C);

/* errorPage non-null ("errorPage") for status, keyed by the status printed with at most
 * three characters (1000 is stored as "100"); a later page replaces an earlier one */
void Context_setErrorPage(Context_T C, int status, const char *errorPage);
/* The page for status, or null */
const char *Context_getErrorPage(Context_T C, int status);

/* filter non-null ("filter"), appended; the context owns it */
void Context_addFilter(Context_T C, Filter_T filter);
/* The filters in the order they run */
List_T Context_getFilters(Context_T C);

/* constraint non-null ("constraint"), inserted first; also first among the
 * CSRF-protecting constraints when it protects a path against request forgery */
void Context_addSecurityConstraint(Context_T C, SecurityConstraint_T constraint);
List_T Context_getSecurityConstraints(Context_T C);
List_T Context_getSecurityConstraintsWithCSRFProtection(Context_T C);
bool Context_containsCSRFProtection(Context_T C);
/* config non-null ("config") */
void Context_setLoginConfig(Context_T C, LoginConfig_T config);
LoginConfig_T Context_getLoginConfig(Context_T C);

/* Creates the session manager unless there is one */
void Context_activateSessionManager(Context_T C);
SessionManager_T Context_getSessionManager(Context_T C);
/* The session manager's figures; 0 without one */
int Context_getActiveSessions(Context_T C);
int Context_getMaxActiveSessions(Context_T C);

/* An in-memory servlet record named name, registered with the loader (replacing one of
 * that name), given this context and mapped at pattern. name ("name") and pattern
 * ("pattern") non-null; a name that is empty or holds "/", "." or a URL-unsafe byte is
 * the assertion "Servlet name '%s' contains invalid characters" */
Wrapper_T Context_createServlet(Context_T C, const char *name, const char *pattern);
/* Maps pattern to the servlet name; false, mapping nothing, when the loader knows no
 * such servlet. A pattern must begin with "/", or with "*." and hold no "/": else
 * "Invalid URL pattern '%s'\n". A later mapping of a pattern replaces the earlier one */
bool Context_addServletMapping(Context_T C, const char *name, const char *pattern);
/* Maps "/<name>" to the servlet name as Context_addServletMapping */
bool Context_createDefaultMapping(Context_T C, const char *name);
/* The servlet name mapped at exactly pattern, or null */
const char *Context_getServletMapping(Context_T C, const char *pattern);

/* Runs the request in the context: maps it to a servlet (Context_map), else answers 404
 * "The requested URL was not found on this server"; stores the servlet's configuration
 * in the request and runs the context's filters with the servlet at their end. Exceptions
 * of filters and servlets pass to the caller. C ("C"), request ("req") and response
 * ("res") non-null */
void Context_invoke(Context_T C, HttpRequest_T request, HttpResponse_T response);
/* Sets the request's context path and logger (the host's application log); outside a
 * forward or include records an access to the request's existing, valid session; then
 * maps the request URI after the context path to a servlet (Context_dispatch) */
Wrapper_T Context_map(Context_T C, HttpRequest_T request, HttpResponse_T response);
/* The servlet the request URI after the context path maps to, setting the request's
 * servlet path and path info: the exact pattern, the longest path
 * prefix pattern (a prefix ending in "/" and "*"), the pattern "*" and the extension
 * after the first ".", else "/". Null, with the debug line
 * "Warning: [Context %s] Cannot load servlet for URL '%s'\n", when the mapped servlet
 * cannot be loaded or nothing is mapped at "/". C ("C") and request ("req") non-null */
Wrapper_T Context_dispatch(Context_T C, HttpRequest_T request);

/* Writes to the host's application log, when it has one; m non-null ("m") */
void Context_log(Context_T C, const char *m, ...) __attribute__((format(printf, 2, 3)));
void Context_vlog(Context_T C, const char *m, va_list ap) __attribute__((format(printf, 2, 0)));

/* Debug line "Context '%s' for Host '%s' started\n", starts the loader, reads the
 * deployment descriptor and starts the session manager, if any, with the context's
 * session timeout (when above 0) and save flag */
void Context_start(Context_T C);
/* Stops the session manager, if any, and the loader; debug line "Context '%s' for Host
 * '%s' stopped\n" */
void Context_stop(Context_T C);

#endif
