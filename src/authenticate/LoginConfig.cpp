/*
 * Plain storage of four login strings; a setter replaces its value with a fresh arena copy and
 * does not free the earlier one, and a getter hands out that copy as it stands.
 */
#include "authenticate/LoginConfig.h"

#include "exceptions/Exception.h"
#include "util/Str.h"

struct LoginConfig_S {
    Arena_T arena;
    const char *loginPage;
    const char *errorPage;
    const char *realmName;
    const char *authMethod;
};

LoginConfig_T LoginConfig_new(Arena_T arena) {
    ASSERT(arena);
    // Arena_calloc zeroes the struct, which is what leaves every string null until its setter
    // runs.
    LoginConfig_T S = (LoginConfig_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct LoginConfig_S));
    S->arena = arena;
    return S;
}

void LoginConfig_setAuthMethod(LoginConfig_T S, const char *method) {
    ASSERT(S);
    ASSERT(method);
    // The getters return this copy, so the caller's buffer may change or go away after the call.
    S->authMethod = Str_dup_arena(S->arena, method);
}

const char *LoginConfig_getAuthMethod(LoginConfig_T S) {
    ASSERT(S);
    return S->authMethod;
}

void LoginConfig_setLoginPage(LoginConfig_T S, const char *loginPage) {
    ASSERT(S);
    ASSERT(loginPage);
    S->loginPage = Str_dup_arena(S->arena, loginPage);
}

// FormAuthenticator answers 500 when this is null, just as when no dispatcher exists for the page.
const char *LoginConfig_getLoginPage(LoginConfig_T S) {
    ASSERT(S);
    return S->loginPage;
}

void LoginConfig_setErrorPage(LoginConfig_T S, const char *errorPage) {
    ASSERT(S);
    ASSERT(errorPage);
    S->errorPage = Str_dup_arena(S->arena, errorPage);
}

const char *LoginConfig_getErrorPage(LoginConfig_T S) {
    ASSERT(S);
    return S->errorPage;
}

void LoginConfig_setRealmName(LoginConfig_T S, const char *realmName) {
    ASSERT(S);
    ASSERT(realmName);
    S->realmName = Str_dup_arena(S->arena, realmName);
}

// Null when unset; BasicAuthenticator then names the server in its challenge instead.
const char *LoginConfig_getRealmName(LoginConfig_T S) {
    ASSERT(S);
    return S->realmName;
}
