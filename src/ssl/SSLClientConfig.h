#ifndef SSLCLIENTCONFIG_INCLUDED
#define SSLCLIENTCONFIG_INCLUDED

/* How outbound TLS connections of a host verify servers and present themselves: self-signed
 * servers, host-name verification, protocol bounds, cipher list, client certificate, trust
 * anchors and the handshake timeout. A host owns one; the connecting thread finds it through
 * the thread key SSLClient_Config. String settings are owned copies. */

typedef struct SSLClientConfig_S *SSLClientConfig_T;

/* The cipher list of new client configurations and connectors (TLS 1.2 and below) */
extern const char *SSL_DefaultCiphers;

/* A configuration with the defaults: no self-signed servers, host names verified, TLS 1.2
 * and up, the default cipher list, the system's trust anchors, 3000 ms handshake waits */
SSLClientConfig_T SSLClientConfig_new(void);
void SSLClientConfig_free(SSLClientConfig_T *C);

void SSLClientConfig_setAllowSelfSigned(SSLClientConfig_T C, bool allowSelfSigned);
bool SSLClientConfig_allowSelfSigned(SSLClientConfig_T C);
void SSLClientConfig_setHostnameVerification(SSLClientConfig_T C, bool hostnameVerification);
bool SSLClientConfig_hostnameVerification(SSLClientConfig_T C);
/* Stores the OpenSSL cipher list with every white-space character removed */
void SSLClientConfig_setCipherSuites(SSLClientConfig_T C, const char *cipherSuites);
const char *SSLClientConfig_cipherSuites(SSLClientConfig_T C);
/* Sets both protocol bounds from a version range text (see TLSVersion_parse) */
void SSLClientConfig_setProtocols(SSLClientConfig_T C, const char *versions);
int SSLClientConfig_minTLSVersion(SSLClientConfig_T C);
int SSLClientConfig_maxTLSVersion(SSLClientConfig_T C);
/* PEM certificate chain and private key presented to servers that ask for one */
void SSLClientConfig_setClientCertificate(SSLClientConfig_T C, const char *clientCertificatePath,
                                          const char *clientCertificateKeyPath);
const char *SSLClientConfig_clientCertificatePath(SSLClientConfig_T C);
const char *SSLClientConfig_clientCertificateKeyPath(SSLClientConfig_T C);
/* A CA file or a hashed directory of CA certificates; null for the system's locations */
void SSLClientConfig_setCACertificatePath(SSLClientConfig_T C, const char *path);
const char *SSLClientConfig_caCertificatePath(SSLClientConfig_T C);
/* The longest single wait of a handshake, in milliseconds */
void SSLClientConfig_setHandshakeTimeout(SSLClientConfig_T C, long milliseconds);
long SSLClientConfig_handshakeTimeout(SSLClientConfig_T C);

#endif
