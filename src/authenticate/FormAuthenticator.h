#ifndef FORMAUTHENTICATOR_INCLUDED
#define FORMAUTHENTICATOR_INCLUDED

/*
 * FORM login: a request that needs a user is answered with the login page (rendered
 * under the URL asked for, which the session remembers); the page's form posts
 * x_username and x_password to "/x_security_check" below the context, and a good login
 * is redirected back to the URL first asked for. A failed one gets the error page with
 * the header "x-auth: denied".
 */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct LoginConfig_S *LoginConfig_T;

/* True when the request is authenticated; false when it has been answered (login page,
 * error page, redirect after the login, or an error) */
bool FormAuthenticator_authenticate(HttpRequest_T request, HttpResponse_T response,
                                    LoginConfig_T config);

#endif
