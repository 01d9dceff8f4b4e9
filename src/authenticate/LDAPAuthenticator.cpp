/*
 * Answers false on every call, so no directory login ever succeeds.
 */
#include "authenticate/LDAPAuthenticator.h"

bool LDAPAuthenticator_authenticate(void) {
    return false;
}
