#include "authenticate/LoginConfig.h"

#include "exceptions/Exception.h"
#include "util/Str.h"

struct LoginConfig_S {
    Arena_T arena;
    const char *authMethod;
    const char *loginPage;
    const char *errorPage;
    const char *realmName;
};

LoginConfig_T LoginConfig_new(Arena_T arena) {
    ASSERT(arena);
    LoginConfig_T C = (LoginConfig_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct LoginConfig_S));
    C->arena = arena;
    return C;
}

void LoginConfig_setAuthMethod(LoginConfig_T C, const char *method) {
    ASSERT(C);
    ASSERT(method);
    C->authMethod = Str_dup_arena(C->arena, method);
}

const char *LoginConfig_getAuthMethod(LoginConfig_T C) {
    ASSERT(C);
    return C->authMethod;
}

void LoginConfig_setLoginPage(LoginConfig_T C, const char *loginPage) {
    ASSERT(C);
    ASSERT(loginPage);
    C->loginPage = Str_dup_arena(C->arena, loginPage);
}

const char *LoginConfig_getLoginPage(LoginConfig_T C) {
    ASSERT(C);
    return C->loginPage;
}

void LoginConfig_setErrorPage(LoginConfig_T C, const char *errorPage) {
    ASSERT(C);
    ASSERT(errorPage);
    C->errorPage = Str_dup_arena(C->arena, errorPage);
}

const char *LoginConfig_getErrorPage(LoginConfig_T C) {
    ASSERT(C);
    return C->errorPage;
}

void LoginConfig_setRealmName(LoginConfig_T C, const char *realmName) {
    ASSERT(C);
    ASSERT(realmName);
    C->realmName = Str_dup_arena(C->arena, realmName);
}

const char *LoginConfig_getRealmName(LoginConfig_T C) {
    ASSERT(C);
    return C->realmName;
}
