#include "authenticate/BasicAuthenticator.h"

#include <cstring>
#include <strings.h>

#include "authenticate/Authenticator.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/Principal.h"
#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "ssl/Base64.h"
#include "util/Str.h"

/* Credentials are read from at most this many characters after "Basic " */
#define CREDENTIALS_MAX 192
/* The decoded credentials fit this buffer: 192 Base64 characters give 144 bytes */
#define DECODED_SIZE 256

static int _hex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* In place: "%" with two hexadecimal digits becomes the byte they give. Unlike form
 * text, a "+" stays a "+": it is part of a user name or password, not a space */
static void _unescape(char *s) {
    char *out = s;
    for (; *s; s++) {
        int high, low;
        if (*s == '%' && (high = _hex(s[1])) >= 0 && (low = _hex(s[2])) >= 0) {
            *out++ = (char)(high * 16 + low);
            s += 2;
        } else {
            *out++ = *s;
        }
    }
    *out = 0;
}

/* The principal of the request's credentials with a reference for the caller, or null;
 * *answered when the response already holds the answer */
static Principal_T _authenticate(HttpRequest_T request, HttpResponse_T response, bool *answered) {
    const char *authorization = HttpRequest_getAuthorization(request);
    if (!authorization || strncasecmp(authorization, "Basic ", 6) != 0) return nullptr;
    char credentials[CREDENTIALS_MAX + 1];
    Str_copy(credentials, authorization + 6, CREDENTIALS_MAX);
    Str_trim(credentials);
    char decoded[DECODED_SIZE] = {};
    Base64_decode(decoded, credentials);
    char *colon = strchr(decoded, ':');
    if (!colon) return nullptr;
    *colon = 0;
    char *user = decoded;
    char *password = colon + 1;
    if (!*user || !*password) return nullptr;
    _unescape(user);
    _unescape(password);
    return Authenticator_login(request, response, user, password, answered);
}

bool BasicAuthenticator_authenticate(HttpRequest_T request, HttpResponse_T response,
                                     LoginConfig_T config) {
    ASSERT(request);
    ASSERT(response);
    if (HttpRequest_getUserPrincipal(request)) return true;
    bool answered = false;
    Principal_T principal = _authenticate(request, response, &answered);
    if (answered) return false;
    if (principal) {
        // The session is made only for a user who logged in, so refused clients cannot
        // fill the session table
        if (HttpRequest_getSessionManager(request) && !HttpRequest_getSession(request, true)) {
            Principal_decrement(principal); // nobody took it over
            HttpResponse_sendError(response, 500, "Cannot create a new session");
            return false;
        }
        Authenticator_register(request, response, principal, "BASIC");
        if (HttpRequest_getSession(request, false) &&
            !Authenticator_renewSession(request, response, true)) {
            HttpResponse_sendError(response, 500, "Cannot renew the login session");
            return false;
        }
        return true;
    }
    const char *realmName = config ? LoginConfig_getRealmName(config) : nullptr;
    if (!realmName) realmName = HttpRequest_getServerName(request);
    HttpResponse_setHeader(response, "WWW-Authenticate", "Basic realm=\"%s\"",
                           realmName ? realmName : "");
    HttpResponse_sendError(response, 401, "Your are not authorized to access the requested resource");
    return false;
}
