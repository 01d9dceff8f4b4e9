#ifndef LOGINCONFIG_INCLUDED
#define LOGINCONFIG_INCLUDED

#include "system/Arena.h"

/*
 * How users of a context log in: the method (BASIC, FORM or CLIENT_CERT, checked by the
 * descriptor reader; the authentication filter goes by its first letter), the realm name,
 * and for FORM the login and error pages. Every value is null until set. Lives in its
 * context's arena; the setters keep arena copies. A null configuration is the assertion
 * "S".
 */

typedef struct LoginConfig_S *LoginConfig_T;

/* arena non-null ("arena") */
LoginConfig_T LoginConfig_new(Arena_T arena);
/* Each value non-null ("method", "loginPage", "errorPage", "realmName") */
void LoginConfig_setAuthMethod(LoginConfig_T S, const char *method);
const char *LoginConfig_getAuthMethod(LoginConfig_T S);
void LoginConfig_setLoginPage(LoginConfig_T S, const char *loginPage);
const char *LoginConfig_getLoginPage(LoginConfig_T S);
void LoginConfig_setErrorPage(LoginConfig_T S, const char *errorPage);
const char *LoginConfig_getErrorPage(LoginConfig_T S);
void LoginConfig_setRealmName(LoginConfig_T S, const char *realmName);
const char *LoginConfig_getRealmName(LoginConfig_T S);

#endif
