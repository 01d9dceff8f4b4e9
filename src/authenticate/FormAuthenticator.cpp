#include "authenticate/FormAuthenticator.h"

#include <regex.h>

#include "authenticate/Authenticator.h"
#include "authenticate/LoginConfig.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "kernel/Error.h"
#include "kernel/RequestDispatcher.h"
#include "util/Str.h"

/* ------------------------------------------------------------------ Private */

/* A value asking for the CSRF check to be turned off */
static bool _csrfOff(const char *value) {
    static regex_t off;
    static const bool compiled = regcomp(&off, "off|no|false", REG_EXTENDED | REG_NOSUB) == 0;
    return value && compiled && regexec(&off, value, 0, nullptr, 0) == 0;
}

/* Remembers the URI asked for and answers with the login page */
static bool _showLoginPage(HttpRequest_T request, HttpResponse_T response, LoginConfig_T config) {
    const char *loginPage = LoginConfig_getLoginPage(config);
    RequestDispatcher_T dispatcher =
        loginPage ? HttpRequest_getRequestDispatcher(request, loginPage) : nullptr;
    if (!dispatcher) {
        HttpResponse_sendError(response, 500, "Unexpected error forwarding to login page");
        return false;
    }
    HttpSession_T session = HttpRequest_getSession(request, true);
    if (!session) {
        HttpResponse_sendError(response, 500, "Cannot create a new login session");
        return false;
    }
    const char *query = Authenticator_getURLQuery(request);
    HttpSession_setAttribute(session, AUTHENTICATOR_STORED_URI, "%s%s%s",
                             HttpRequest_getRequestURI(request), query ? "?" : "",
                             query ? query : "");
    RequestDispatcher_forward(dispatcher);
    return false;
}

/* The login action: the form's user name and password */
static bool _login(HttpRequest_T request, HttpResponse_T response, LoginConfig_T config) {
    HttpSession_T session = HttpRequest_getSession(request, false);
    if (!session) {
        HttpResponse_sendError(
            response, 401,
            "Cannot authenticate, the login session cookie was not accepted or has expired");
        return false;
    }
    bool answered = false;
    Principal_T principal = Authenticator_login(request, response,
                                                HttpRequest_getParameter(request, "x_username"),
                                                HttpRequest_getParameter(request, "x_password"),
                                                &answered);
    if (answered) return false;
    if (!principal) {
        const char *errorPage = LoginConfig_getErrorPage(config);
        RequestDispatcher_T dispatcher =
            errorPage ? HttpRequest_getRequestDispatcher(request, errorPage) : nullptr;
        if (!dispatcher) {
            HttpResponse_sendError(response, 500, "Unexpected error forwarding to error page");
            return false;
        }
        HttpResponse_setHeader(response, "x-auth", "denied");
        RequestDispatcher_forward(dispatcher);
        return false;
    }
    Authenticator_register(request, response, principal, "FORM");
    // The identifier the client had before the login may be known to others: the
    // logged-in session gets a new one (which is also the new CSRF token)
    const char *rememberMe = HttpRequest_getParameter(request, "x_remember_me");
    const char *stored = HttpSession_getAttribute(session, AUTHENTICATOR_STORED_URI);
    bool remember = stored && rememberMe && *rememberMe;
    const char *id = Authenticator_renewSession(request, response, !remember);
    if (!id) {
        HttpResponse_sendError(response, 500, "Cannot renew the login session");
        return false;
    }
    if (!stored) {
        HttpResponse_sendError(response, 400, "Invalid direct reference to form login page");
        return false;
    }
    if (remember) {
        HttpSession_setMaxInactiveInterval(session, AUTHENTICATOR_REMEMBER_ME);
        Cookie_T cookie = Authenticator_sessionCookie(request);
        Cookie_setMaxAge(cookie, AUTHENTICATOR_REMEMBER_ME);
        HttpResponse_addCookie(response, cookie);
    }
    if (_csrfOff(HttpRequest_getParameter(request, "x_csrf_protection")))
        HttpSession_setAttribute(session, AUTHENTICATOR_CSRF_PROTECTION, "off");
    // A client without cookies follows the session in the URL, now under its new id
    HttpResponse_sendRedirect(response, "%s", HttpResponse_encodeURL(response, stored));
    return false;
}

/* ------------------------------------------------------------------ Public */

bool FormAuthenticator_authenticate(HttpRequest_T request, HttpResponse_T response,
                                    LoginConfig_T config) {
    ASSERT(request);
    ASSERT(response);
    ASSERT(config);
    if (HttpRequest_getUserPrincipal(request)) return true;
    // Only the context's own login action logs in: elsewhere the name is just a page
    if (!Authenticator_isSecurityCheck(request)) return _showLoginPage(request, response, config);
    return _login(request, response, config);
}
