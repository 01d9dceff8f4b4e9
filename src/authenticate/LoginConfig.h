#ifndef LOGINCONFIG_INCLUDED
#define LOGINCONFIG_INCLUDED

#include "system/Arena.h"

/*
 * How users of a context log in: the method (BASIC, FORM or CLIENT_CERT), the realm
 * name, and for FORM the login and error pages. Lives in its context's arena; the
 * setters keep arena copies. A null configuration is the assertion "C".
 */

typedef struct LoginConfig_S *LoginConfig_T;

/* arena non-null ("arena") */
LoginConfig_T LoginConfig_new(Arena_T arena);
/* Each value non-null ("method", "loginPage", "errorPage", "realmName") */
void LoginConfig_setAuthMethod(LoginConfig_T C, const char *method);
const char *LoginConfig_getAuthMethod(LoginConfig_T C);
void LoginConfig_setLoginPage(LoginConfig_T C, const char *loginPage);
const char *LoginConfig_getLoginPage(LoginConfig_T C);
void LoginConfig_setErrorPage(LoginConfig_T C, const char *errorPage);
const char *LoginConfig_getErrorPage(LoginConfig_T C);
void LoginConfig_setRealmName(LoginConfig_T C, const char *realmName);
const char *LoginConfig_getRealmName(LoginConfig_T C);

#endif
