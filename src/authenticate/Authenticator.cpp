/*
 * Decides for each request whether its context's security configuration lets it through.
 * Authenticator_invoke returns true when it has already answered with an error or redirect, and
 * false when the request should proceed. Its fixed sequence is: a CSRF check, collecting the
 * constraints that cover the request, no-cache headers, exempting the form login pages, the
 * realm's transport and address checks, authentication by the method named in the login config,
 * and finally the realm's role check. Private helpers build the Realm_Request snapshot the realm
 * reads and turn a Realm_Response into a reply. The public helpers (login with realm throttling,
 * session renewal, session cookie, URL query) serve the individual authenticators.
 */
#include "authenticate/Authenticator.h"

#include <cstring>
#include <strings.h>

#include "authenticate/BasicAuthenticator.h"
#include "authenticate/FormAuthenticator.h"
#include "authenticate/LDAPAuthenticator.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/Realm.h"
#include "authenticate/SSLAuthenticator.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "http/Part.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/SessionManager.h"
#include "util/List.h"
#include "util/Str.h"

static const char *_noPermission = "You do not have permission to access the requested resource.";

/* ------------------------------------------------------------------ Private */


/* What the realm's permission checks read of the request */
static Realm_Request _realmRequest(HttpRequest_T request) {
    Realm_Request r;
    r.remoteAddress = HttpRequest_getRemoteAddr(request);
    r.principal = HttpRequest_getUserPrincipal(request);
    r.secure = HttpRequest_isSecure(request);
    HttpConnector_T connector = HttpRequest_getConnector(request);
    // A request without a connector gets redirect port 0.
    r.redirectPort = connector ? HttpConnector_getRedirectPort(connector) : 0;
    r.serverName = HttpRequest_getServerName(request);
    r.requestURI = HttpRequest_getRequestURI(request);
    // Goes through Authenticator_getURLQuery, so a posted body's fields never reach a URL the
    // realm builds.
    r.queryString = Authenticator_getURLQuery(request);
    r.sessionId = HttpRequest_getRequestSessionId(request);
    r.sessionIdFromURL = HttpRequest_isRequestedSessionIdFromURL(request);
    return r;
}

/* Sends a refusing check's answer: a redirect or an error */
static void _answer(HttpResponse_T response, const Realm_Response &answer) {
    // Only a 302 carrying a location becomes a redirect. Any other answer is sent as an error,
    // with status 0 turned into 403.
    if (answer.status == 302 && !answer.location.empty())
        HttpResponse_sendRedirect(response, "%s", answer.location.c_str());
    else
        HttpResponse_sendError(response, answer.status ? answer.status : 403, "%s",
                               answer.message.c_str());
}

/* The CSRF token the request carries: a form or query parameter, a field of a
 * multipart/form-data body, or a header; null when it has none */
static const char *_csrfToken(HttpRequest_T request) {
    // The sources are tried in order: parameter, multipart field, header. The first one found
    // wins, and a file part never counts as a token.
    const char *token = HttpRequest_getParameter(request, "CSRFToken");
    if (!token) {
        Part_T part = HttpRequest_getPart(request, "CSRFToken");
        if (part && !Part_isaFile(part)) token = Part_getContentAsString(part);
    }
    if (!token) token = HttpRequest_getHeader(request, "CSRFToken");
    return token;
}

/* True when the request was refused for a missing or wrong CSRF token */
static bool _csrfRefused(HttpRequest_T request, HttpResponse_T response, Context_T context,
                         const char *path) {
    // The first constraint that has a CSRF-protected collection matching the path and method
    // decides. Every branch after that returns, so later constraints are not consulted.
    for (List_Iterator_T it = List_iterator(Context_getSecurityConstraintsWithCSRFProtection(context));
         List_hasNext(it);) {
        SecurityConstraint_T constraint = (SecurityConstraint_T)List_next(&it);
        SecurityCollection_T collection =
            SecurityConstraint_getCSRFProtectedCollection(constraint, path);
        if (!collection) continue;
        // A collection for other methods leaves the request to the other constraints
        if (SecurityCollection_hasMethods(collection) &&
            !SecurityCollection_findMethod(collection, HttpRequest_getMethod(request)))
            continue;
        // A request with no existing session is refused as "Missing", whatever token it carries.
        HttpSession_T session = HttpRequest_getSession(request, false);
        if (session) {
            // A session holding the AUTHENTICATOR_CSRF_PROTECTION attribute passes without a token
            // check.
            if (HttpSession_hasAttribute(session, AUTHENTICATOR_CSRF_PROTECTION)) return false;
            const char *token = _csrfToken(request);
            if (token) {
                const char *expected = HttpRequest_getCSRFToken(request);
                // A zero result from Str_authcompare means the tokens match. A token that differs,
                // or one for which no expected token exists, is refused as invalid and logged.
                if (expected && Str_authcompare(token, expected) == 0) return false;
                HttpResponse_sendError(response, 403, "Invalid CSRF Token");
                const char *address = HttpRequest_getRemoteAddr(request);
                Error_error("CSRF Token does not match for [%s] at %s\n", address ? address : "",
                            HttpRequest_getRequestURL(request));
                return true;
            }
        }
        HttpResponse_sendError(response, 403, "Missing required CSRF Token");
        return true;
    }
    return false;
}

/* ------------------------------------------------------------------ Public */

const char *Authenticator_contextRelativePath(HttpRequest_T request) {
    ASSERT(request);
    const char *uri = HttpRequest_getRequestURI(request);
    Context_T context = HttpRequest_getContext(request);
    // Without a URI or a context, the URI is returned unchanged, and it may be null.
    if (!uri || !context) return uri;
    size_t length = (size_t)Context_getPathLength(context);
    // With context path "/shop" (length 5), "/shop/cart" gives "/cart". A URI shorter than the
    // context path is returned whole.
    return strlen(uri) >= length ? uri + length : uri;
}

bool Authenticator_isSecurityCheck(HttpRequest_T request) {
    const char *path = Authenticator_contextRelativePath(request);
    // The whole context-relative path is compared, ignoring case. Authenticator_invoke instead
    // checks whether the full URI ends with the name.
    return path && strcasecmp(path, AUTHENTICATOR_SECURITY_CHECK) == 0;
}

void Authenticator_register(HttpRequest_T request, HttpResponse_T response,
                            Principal_T principal, const char *authType) {
    ASSERT(request);
    (void)response;
    // The principal is always set on the request. It is copied to the session only if a session
    // already exists; none is created here.
    HttpRequest_setAuthType(request, authType);
    HttpRequest_setUserPrincipal(request, principal);
    HttpSession_T session = HttpRequest_getSession(request, false);
    if (session) {
        HttpSession_setAuthType(session, authType);
        HttpSession_setPrincipal(session, principal);
    }
}

Principal_T Authenticator_login(HttpRequest_T request, HttpResponse_T response, const char *name,
                                const char *password, bool *answered) {
    ASSERT(request);
    ASSERT(response);
    ASSERT(answered);
    const char *address = HttpRequest_getRemoteAddr(request);
    Realm_Login login = Realm_login(Realm_getInstance(), name, password, address);
    *answered = login.retryAfter > 0;
    if (*answered) {
        HttpResponse_setHeader(response, "Retry-After", "%d", login.retryAfter);
        HttpResponse_sendError(response, 429,
                               "Too many failed logins from your address, try again in %d s",
                               login.retryAfter);
    } else if (!login.principal && login.report) {
        Error_error("Unauthorized, authentication failed for [%s] at %s\n", address ? address : "",
                    HttpRequest_getRequestURL(request));
    }
    return login.principal;
}

const char *Authenticator_getURLQuery(HttpRequest_T request) {
    ASSERT(request);
    // The query rebuilt from parameters holds a posted body's fields too; those never go
    // into a URL the client is sent to (a login form's password would land in the address
    // bar, the history and the logs), so only GET and HEAD keep it
    const char *method = HttpRequest_getMethod(request);
    bool safe = Str_isEqual(method, "GET") || Str_isEqual(method, "HEAD");
    return safe ? HttpRequest_getQueryString(request) : nullptr;
}

const char *Authenticator_renewSession(HttpRequest_T request, HttpResponse_T response,
                                       bool sendCookie) {
    ASSERT(request);
    ASSERT(response);
    HttpSession_T session = HttpRequest_getSession(request, false);
    if (!session) return nullptr;
    // A session made by this request has an id nobody else has seen; it goes out with
    // the response's own session cookie
    if (HttpSession_isNew(session)) return HttpRequest_getRequestSessionId(request);
    SessionManager_T manager = HttpRequest_getSessionManager(request);
    // On success the request takes the new id, so the cookie built from the request carries it.
    if (!manager || !SessionManager_changeSessionId(manager, session)) {
        // Kept under its old identifier the logged-in session could be one planted by
        // someone else: it ends, and the login fails
        HttpSession_invalidate(session);
        return nullptr;
    }
    HttpRequest_setRequestSessionId(request, HttpSession_getId(session));
    if (sendCookie) HttpResponse_addCookie(response, Authenticator_sessionCookie(request));
    return HttpRequest_getRequestSessionId(request);
}

Cookie_T Authenticator_sessionCookie(HttpRequest_T request) {
    ASSERT(request);
    const char *path = HttpRequest_getContextPath(request);
    // The cookie is marked secure when the connection is secure or the scheme is https. The root
    // context, whose path is empty, gets path "/".
    bool secure =
        HttpRequest_isSecure(request) || Str_isEqual(HttpRequest_getScheme(request), "https");
    return Cookie_allocSession(HttpRequest_getArena(request),
                               HttpRequest_getRequestSessionId(request),
                               path && *path ? path : "/", secure);
}

bool Authenticator_invoke(HttpRequest_T request, HttpResponse_T response) {
    ASSERT(request);
    ASSERT(response);
    // 1. Without a user database nothing is protected
    Realm_T realm = Realm_getInstance();
    if (!Realm_getDatabase(realm)) return false;
    Context_T context = HttpRequest_getContext(request);
    if (!context) return false;
    const char *path = Authenticator_contextRelativePath(request);
    if (!path) return false;
    // 2. Cross-site request forgery
    if (Context_containsCSRFProtection(context) && _csrfRefused(request, response, context, path))
        return true;
    // 3. The constraints covering the request, oldest first
    List_T all = Context_getSecurityConstraints(context);
    if (!all || List_length(all) == 0) return false;
    const char *uri = HttpRequest_getRequestURI(request);
    // For a URL ending in the security-check name, every constraint counts, whatever the path and
    // method.
    bool securityCheck = Str_endsWith(uri, AUTHENTICATOR_SECURITY_CHECK);
    const char *method = HttpRequest_getMethod(request);
    List_T constraints = nullptr; // made with the first that covers the request
    for (List_Iterator_T it = List_iterator(all); List_hasNext(it);) {
        SecurityConstraint_T constraint = (SecurityConstraint_T)List_next(&it);
        if (securityCheck || SecurityConstraint_included(constraint, path, method)) {
            // The list lives in the request's arena and is created only once a constraint matches.
            if (!constraints) constraints = List_alloc(HttpRequest_getArena(request));
            List_push(constraints, constraint);
        }
    }
    if (!constraints) return false;
    // 4. A protected answer is never cached
    HttpResponse_setHeader(response, "Pragma", "no-cache");
    HttpResponse_setHeader(response, "Cache-Control", "no-store, no-cache");
    HttpResponse_setHeader(response, "Expires", "0");
    // 5. The form login's own pages are always reachable
    LoginConfig_T config = Context_getLoginConfig(context);
    const char *authMethod = config ? LoginConfig_getAuthMethod(config) : nullptr;
    // The method is told apart by its first letter. 'F' selects the form login, whose login and
    // error pages are compared with the context-relative path, ignoring case.
    if (authMethod && *authMethod == 'F') {
        const char *loginPage = LoginConfig_getLoginPage(config);
        const char *errorPage = LoginConfig_getErrorPage(config);
        if ((loginPage && strcasecmp(path, loginPage) == 0) ||
            (errorPage && strcasecmp(path, errorPage) == 0))
            return false;
    }
    // 6. Transport and client address
    {
        // The address check runs only when the transport check passes. Whichever check refuses
        // fills the answer that is sent.
        Realm_Request r = _realmRequest(request);
        Realm_Response answer;
        if (!Realm_hasUserDataPermission(realm, &r, &answer, constraints) ||
            !Realm_hasIpAddressPermission(realm, &r, &answer, constraints)) {
            _answer(response, answer);
            return true;
        }
    }
    // 7. Authentication
    if (!config) {
        List_Iterator_T it = List_iterator(constraints);
        if (SecurityConstraint_getAuthConstraint((SecurityConstraint_T)List_next(&it))) {
            HttpResponse_sendError(response, 403, "%s", _noPermission);
            return true;
        }
        return false;
    }
    for (List_Iterator_T it = List_iterator(constraints); List_hasNext(it);) {
        SecurityConstraint_T constraint = (SecurityConstraint_T)List_next(&it);
        // Reaching a constraint without an auth constraint ends the loop with false. Otherwise
        // every collected constraint runs the same authenticator again.
        if (!SecurityConstraint_getAuthConstraint(constraint)) return false;
        bool authenticated;
        switch (authMethod ? *authMethod : 0) {
        case 'B':
            authenticated = BasicAuthenticator_authenticate(request, response, config);
            break;
        case 'C':
            authenticated = SSLAuthenticator_authenticate();
            break;
        case 'F':
            authenticated = FormAuthenticator_authenticate(request, response, config);
            break;
        case 'L':
            authenticated = LDAPAuthenticator_authenticate();
            break;
        default: // no method, or one nobody knows
            HttpResponse_sendError(response, 403, "%s", _noPermission);
            return true;
        }
        // A failed authentication returns true, so the request goes no further.
        if (!authenticated) return true;
    }
    // 8. Roles
    Realm_Request r = _realmRequest(request);
    Realm_Response answer;
    if (!Realm_hasResourcePermission(realm, &r, &answer, constraints)) {
        _answer(response, answer);
        return true;
    }
    return false;
}
