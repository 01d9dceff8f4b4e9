#ifndef SSLAUTHENTICATOR_INCLUDED
#define SSLAUTHENTICATOR_INCLUDED

/* Login by client certificate: there are no certificate users, so nobody is
 * authenticated and nothing is written; always false */
bool SSLAuthenticator_authenticate(void);

#endif
