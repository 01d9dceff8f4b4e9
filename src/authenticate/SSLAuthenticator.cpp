/*
 * Refuses every certificate login: nobody is ever authenticated here.
 */
#include "authenticate/SSLAuthenticator.h"

bool SSLAuthenticator_authenticate(void) {
    return false;
}
