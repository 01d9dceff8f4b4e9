#ifndef AUTHENTICATOR_INCLUDED
#define AUTHENTICATOR_INCLUDED

/*
 * Decides whether a request may go on to its servlet: the context's protection against
 * cross-site request forgery, then the security constraints covering the request
 * (transport and client address through the realm), authentication by the context's
 * login method (BASIC, FORM; client certificates and LDAP authenticate nobody) and the
 * roles. Constraint patterns, the login page and the error page are matched against the
 * request path below the context path, as servlet mappings are. Runs on worker threads,
 * many at a time: the constraints and the login configuration are only read.
 */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct Principal_S *Principal_T;
typedef struct Cookie_S *Cookie_T;

/* The action of the login form: every constraint covers a URI ending with it */
#define AUTHENTICATOR_SECURITY_CHECK "/x_security_check"
/* Session attribute holding the URI (and query) asked for before the login page */
#define AUTHENTICATOR_STORED_URI "com.corvantile.authenticator"
/* Session attribute that turns the CSRF check off for the session */
#define AUTHENTICATOR_CSRF_PROTECTION "x_csrf_protection"
/* Seconds a remember-me login keeps the session: 90 days */
#define AUTHENTICATOR_REMEMBER_ME 7776000

/* The request URI below the request's context path: what constraint patterns, the login
 * page, the error page and the login action are compared with; null without a URI */
const char *Authenticator_contextRelativePath(HttpRequest_T request);
/* True when the request is the form login's action: its context-relative path is
 * "/x_security_check" (case ignored) */
bool Authenticator_isSecurityCheck(HttpRequest_T request);

/* True when the request has been answered here (error, challenge, redirect, login
 * page); false when it may go on to the servlet */
bool Authenticator_invoke(HttpRequest_T request, HttpResponse_T response);
/* Records principal (whose reference passes to the request) and authType in the
 * request and, when the request has a session (none is created), in the session */
void Authenticator_register(HttpRequest_T request, HttpResponse_T response,
                            Principal_T principal, const char *authType);
/* Logs name in with password from the request's client address through the realm
 * (Realm_login). The principal, with a reference for the caller, or null; then *answered
 * tells whether the response already holds 429 with Retry-After (the address failed too
 * often and must wait); otherwise the caller answers the refusal. A refusal goes to the
 * error log unless it is summed up with others */
Principal_T Authenticator_login(HttpRequest_T request, HttpResponse_T response, const char *name,
                                const char *password, bool *answered);
/* The request's query for a URL the client is sent to: null for methods other than GET
 * and HEAD, whose parameters may come from a posted body */
const char *Authenticator_getURLQuery(HttpRequest_T request);
/* After a login: moves the request's session (unless it was created by this request)
 * to a new identifier and sends the client the new session cookie unless
 * sendCookie is false. Answers the session's identifier; null without a session, or
 * when the identifier could not be changed (the session is then invalidated) */
const char *Authenticator_renewSession(HttpRequest_T request, HttpResponse_T response,
                                       bool sendCookie);
/* The session cookie for the request's session identifier, scoped to its context */
Cookie_T Authenticator_sessionCookie(HttpRequest_T request);

#endif
