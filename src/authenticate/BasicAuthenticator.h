#ifndef BASICAUTHENTICATOR_INCLUDED
#define BASICAUTHENTICATOR_INCLUDED

/*
 * HTTP BASIC login: the user name and password of the Authorization header, checked by
 * the realm. With sessions, the login is kept in the session for later requests.
 */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct LoginConfig_S *LoginConfig_T;

/* True when the request is authenticated; false when it is not, after answering it
 * (401 with a challenge naming the realm, or 500 when no session can be made) */
bool BasicAuthenticator_authenticate(HttpRequest_T request, HttpResponse_T response,
                                     LoginConfig_T config);

#endif
