/*
 * Keeps a host's client-side TLS settings behind an opaque handle. SSLClientConfig_new gives a
 * record with the struct's member defaults, each setter ASSERTs the handle and overwrites one
 * field, and each getter reads one back. String settings live in std::string or std::optional
 * members, so a returned pointer points into the record and lasts only until that field is changed
 * or the record is freed. Protocol bounds come from TLSVersion_parse.
 */
#include "ssl/SSLClientConfig.h"

#include <cctype>
#include <optional>
#include <string>

#include "exceptions/Exception.h"
#include "ssl/TLSVersion.h"

/* TLS 1.2 suites with forward secrecy (ECDHE) and authenticated encryption (AES-GCM,
 * ChaCha20-Poly1305) only: no static RSA key exchange, no CBC. TLS 1.3 suites are set
 * apart by OpenSSL and stay as they are */
const char *SSL_DefaultCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK:@STRENGTH";

struct SSLClientConfig_S {
    bool allowSelfSigned = false;
    bool hostnameVerification = true;
    int minTLSVersion = TLSVERSION_1_2;
    // 0 sets no upper bound on the protocol version.
    int maxTLSVersion = 0;
    // Milliseconds, the longest single wait of a handshake.
    long handshakeTimeout = 3000;
    std::string cipherSuites = SSL_DefaultCiphers;
    std::optional<std::string> clientCertificatePath;
    std::optional<std::string> clientCertificateKeyPath;
    std::optional<std::string> caCertificatePath;
};

/* Replaces the stored copy only when the text differs */
static void _set(std::optional<std::string> &field, const char *value) {
    // A null value clears the setting, so the getter answers null again; for the CA path that
    // means the system's locations.
    if (!value)
        field.reset();
    else if (!field || *field != value)
        field = value;
}

// Null for an unset field, otherwise a pointer into the stored string that stays valid until _set
// replaces or resets it.
static const char *_get(const std::optional<std::string> &field) {
    return field ? field->c_str() : nullptr;
}

SSLClientConfig_T SSLClientConfig_new(void) {
    return new SSLClientConfig_S;
}

void SSLClientConfig_free(SSLClientConfig_T *C) {
    // The handle must point to a live record; after a free *C is null, so a second free fails this
    // assertion.
    ASSERT(C && *C);
    delete *C;
    *C = nullptr;
}

void SSLClientConfig_setAllowSelfSigned(SSLClientConfig_T C, bool allowSelfSigned) {
    ASSERT(C);
    C->allowSelfSigned = allowSelfSigned;
}

bool SSLClientConfig_allowSelfSigned(SSLClientConfig_T C) {
    ASSERT(C);
    return C->allowSelfSigned;
}

void SSLClientConfig_setHostnameVerification(SSLClientConfig_T C, bool hostnameVerification) {
    ASSERT(C);
    C->hostnameVerification = hostnameVerification;
}

bool SSLClientConfig_hostnameVerification(SSLClientConfig_T C) {
    ASSERT(C);
    return C->hostnameVerification;
}

void SSLClientConfig_setCipherSuites(SSLClientConfig_T C, const char *cipherSuites) {
    ASSERT(C);
    ASSERT(cipherSuites);
    std::string list;
    // Every white-space character is dropped, e.g. "ECDHE+AESGCM : ECDHE+CHACHA20\n" becomes
    // "ECDHE+AESGCM:ECDHE+CHACHA20"; the cast keeps isspace away from negative char values.
    for (const char *s = cipherSuites; *s; s++)
        if (!isspace((unsigned char)*s)) list += *s;
    // An unchanged list keeps the stored string, so pointers from SSLClientConfig_cipherSuites
    // stay valid.
    if (list != C->cipherSuites) C->cipherSuites = std::move(list);
}

const char *SSLClientConfig_cipherSuites(SSLClientConfig_T C) {
    ASSERT(C);
    return C->cipherSuites.c_str();
}

void SSLClientConfig_setProtocols(SSLClientConfig_T C, const char *versions) {
    ASSERT(C);
    ASSERT(versions);
    // The parser writes straight into the record: when it throws, the bounds hold what it last
    // wrote, both 0 for an empty text.
    TLSVersion_parse(versions, &C->minTLSVersion, &C->maxTLSVersion);
}

int SSLClientConfig_minTLSVersion(SSLClientConfig_T C) {
    ASSERT(C);
    return C->minTLSVersion;
}

int SSLClientConfig_maxTLSVersion(SSLClientConfig_T C) {
    ASSERT(C);
    return C->maxTLSVersion;
}

void SSLClientConfig_setClientCertificate(SSLClientConfig_T C, const char *clientCertificatePath,
                                          const char *clientCertificateKeyPath) {
    ASSERT(C);
    ASSERT(clientCertificatePath);
    ASSERT(clientCertificateKeyPath);
    // Both paths are asserted non-null, so neither field is reset here.
    _set(C->clientCertificatePath, clientCertificatePath);
    _set(C->clientCertificateKeyPath, clientCertificateKeyPath);
}

const char *SSLClientConfig_clientCertificatePath(SSLClientConfig_T C) {
    ASSERT(C);
    return _get(C->clientCertificatePath);
}

const char *SSLClientConfig_clientCertificateKeyPath(SSLClientConfig_T C) {
    ASSERT(C);
    return _get(C->clientCertificateKeyPath);
}

void SSLClientConfig_setCACertificatePath(SSLClientConfig_T C, const char *path) {
    ASSERT(C);
    _set(C->caCertificatePath, path);
}

const char *SSLClientConfig_caCertificatePath(SSLClientConfig_T C) {
    ASSERT(C);
    return _get(C->caCertificatePath);
}

void SSLClientConfig_setHandshakeTimeout(SSLClientConfig_T C, long milliseconds) {
    ASSERT(C);
    // No range check: zero or negative values are stored as given.
    C->handshakeTimeout = milliseconds;
}

long SSLClientConfig_handshakeTimeout(SSLClientConfig_T C) {
    ASSERT(C);
    return C->handshakeTimeout;
}
