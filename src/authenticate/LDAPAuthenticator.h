#ifndef LDAPAUTHENTICATOR_INCLUDED
#define LDAPAUTHENTICATOR_INCLUDED

/* Login against a directory: no directory is supported, so nobody is authenticated and
 * nothing is written; always false */
bool LDAPAuthenticator_authenticate(void);

#endif
