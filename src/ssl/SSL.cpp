#include "ssl/SSL.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "exceptions/Exception.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "net/InetAddress.h"
#include "ssl/Crypto.h"
#include "system/Net.h"
#include "system/OS.h"
#include "thread/Thread.h"
#include "util/Str.h"

#define SHUTDOWN_TRIES 4
#define ERROR_SIZE 256

struct SSL_S {
    ::SSL *ssl = nullptr;
    int socket = -1;
    SSL_CTX *ctx = nullptr;
    InetAddress_T connection = nullptr;
};

// Where an outbound context keeps the SSLClientConfig it was built from
static int config_idx = -1;

/* ------------------------------------------------------------------ Private */

/* OpenSSL's text for the oldest error in the thread's queue, or "" */
static const char *_queueError(char *buf) {
    unsigned long e = ERR_get_error();
    if (e == 0) return "";
    ERR_error_string_n(e, buf, ERROR_SIZE);
    return buf;
}

/* Why an OpenSSL call on a connection failed: a certificate verification error, else the
 * error queue, else the system's error for a transport failure */
static const char *_sslError(SSL_S *S, int ret, char *buf) {
    if (S->ssl) {
        long verify = SSL_get_verify_result(S->ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            snprintf(buf, ERROR_SIZE, "certificate verify failed -- %s",
                     X509_verify_cert_error_string(verify));
            return buf;
        }
    }
    int savedErrno = errno;
    const char *text = _queueError(buf);
    if (*text) return text;
    if (S->ssl && SSL_get_error(S->ssl, ret) == SSL_ERROR_SYSCALL && savedErrno)
        return System_getError(savedErrno);
    return "unexpected end of connection";
}

/* The peer's host name for reports */
static const char *_peer(SSL_S *S) {
    return InetAddress_getRemoteHostName(S->connection);
}

/* Milliseconds until deadline, rounded up so that a wait never ends early; 0 when past */
static long _left(std::chrono::steady_clock::time_point deadline) {
    long left = (long)std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? left : 0;
}

/* Waits at most timeout milliseconds for the socket to become readable or writable */
static bool _wait(SSL_S *S, bool read, long timeout) {
    return read ? Net_canRead(S->socket, timeout) : Net_canWrite(S->socket, timeout);
}

/* The waits of reads and writes are those of the connection's streams */
static long _readTimeout(SSL_S *S) {
    return InputStream_getTimeout(InetAddress_getInputStream(S->connection));
}

static long _writeTimeout(SSL_S *S) {
    return OutputStream_getTimeout(InetAddress_getOutputStream(S->connection));
}

/* Frees what an object holds and the object */
static void _release(SSL_S *S) {
    if (S->ssl) {
        for (int i = 0; i < SHUTDOWN_TRIES && SSL_shutdown(S->ssl) != 1; i++)
            ;
        ERR_clear_error();
        SSL_free(S->ssl);
    }
    if (S->ctx) SSL_CTX_free(S->ctx);
    delete S;
}

/* Puts the connector's cipher list on an accepted connection. A list OpenSSL rejects is
 * ignored; the failed call may have emptied the connection's list, so OpenSSL's default
 * goes back in */
static void _connectorCiphers(::SSL *ssl, const SSLHosts_T *hosts) {
    if (hosts->ciphers && SSL_set_cipher_list(ssl, hosts->ciphers) != 1) {
        SSL_set_cipher_list(ssl, OSSL_default_cipher_list());
        ERR_clear_error();
    }
}

/* Switches the connection to a host's server context, with the host's options; the
 * connector's cipher list stays in force (the host's context has OpenSSL's own) */
static void _useHost(::SSL *ssl, SSL_S *host, const SSLHosts_T *hosts) {
    SSL_set_SSL_CTX(ssl, host->ctx);
    SSL_set_options(ssl, SSL_CTX_get_options(host->ctx));
    _connectorCiphers(ssl, hosts);
}

/* Chooses the certificate of an accepted connection by the client's server name; called
 * while the client hello is read, with or without a name. Host names are kept in lower
 * case and DNS names are case-insensitive, so the name is looked up in lower case. */
static int _sniCallback(::SSL *ssl, int *alert, void *arg) {
    const SSLHosts_T *hosts = (const SSLHosts_T *)arg;
    const char *sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    char name[TLSEXT_MAXLEN_host_name + 1] = "";
    if (sent) Str_toLower(Str_copy(name, sent, TLSEXT_MAXLEN_host_name));
    Host_T host = *name ? Engine_findHost(hosts->engine, name) : nullptr;
    if (host) {
        SSL_T S = Host_getSSL(host);
        if (S) {
            _useHost(ssl, S, hosts);
            return SSL_TLSEXT_ERR_OK;
        }
        Error_error("TLS: No certificate defined for host '%s'\n", name);
    } else {
        host = Engine_getDefaultHost(hosts->engine);
        SSL_T S = host ? Host_getSSL(host) : nullptr;
        if (S) {
            _useHost(ssl, S, hosts);
            return SSL_TLSEXT_ERR_OK;
        }
        const char *defaultName = host ? Host_getName(host) : nullptr;
        Error_debug("TLS: No certificate defined for host '%s'\n", defaultName ? defaultName : "");
    }
    *alert = SSL_AD_UNKNOWN_CA;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

/* Judges one certificate of an outbound handshake by the context's SSLClientConfig */
static int _verifyCallback(int preverify, X509_STORE_CTX *store) {
    ::SSL *ssl = (::SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    SSLClientConfig_T config =
        ssl ? (SSLClientConfig_T)SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), config_idx) : nullptr;
    if (!config) return 0; // the configuration is gone: nothing may be trusted
    if (!preverify) {
        if (X509_STORE_CTX_get_error(store) == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
            X509_STORE_CTX_get_error_depth(store) == 0 && SSLClientConfig_allowSelfSigned(config))
            X509_STORE_CTX_set_error(store, X509_V_OK);
        else
            return 0;
    }
    if (!SSLClientConfig_hostnameVerification(config)) return 1;
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || !*name) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CALL);
        return 0;
    }
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    X509 *leaf = chain ? sk_X509_value(chain, 0) : nullptr;
    if (!leaf) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
        return 0;
    }
    if (X509_check_host(leaf, name, 0, 0, nullptr) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    return 1;
}

/* One accept step mapped to a handshake status */
static int _acceptStep(SSL_S *S) {
    ERR_clear_error();
    int ret = SSL_accept(S->ssl);
    if (ret == 1) return SSL_Accepted;
    switch (SSL_get_error(S->ssl, ret)) {
    case SSL_ERROR_WANT_READ:
        return SSL_WantRead;
    case SSL_ERROR_WANT_WRITE:
        return SSL_WantWrite;
    default: {
        char error[ERROR_SIZE];
        Error_debug("Cannot accept secure connection from [%s] -- %s\n", _peer(S),
                    _sslError(S, ret, error));
        return SSL_Failed;
    }
    }
}

/* Prepares S (descriptor set) for a server handshake under the connector's settings */
static void _acceptSetup(SSL_S *S, const SSLHosts_T *hosts) {
    S->ctx = SSL_CTX_new(TLS_server_method());
    ASSERT(S->ctx);
    SSL_CTX_set_tlsext_servername_callback(S->ctx, _sniCallback);
    SSL_CTX_set_tlsext_servername_arg(S->ctx, (void *)hosts);
    SSL_CTX_set_min_proto_version(S->ctx, hosts->minTLSVersion);
    SSL_CTX_set_max_proto_version(S->ctx, hosts->maxTLSVersion);
    S->ssl = SSL_new(S->ctx);
    ASSERT(S->ssl);
    _connectorCiphers(S->ssl, hosts);
    SSL_set_fd(S->ssl, S->socket);
    SSL_set_mode(S->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(S->ssl);
}

/* Frees a per-call configuration and unhooks it from the context that points at it */
struct _CallConfig {
    SSLClientConfig_T config = nullptr;
    SSL_CTX **ctx = nullptr;
    ~_CallConfig() {
        if (config) {
            if (*ctx) SSL_CTX_set_ex_data(*ctx, config_idx, nullptr);
            SSLClientConfig_free(&config);
        }
    }
};

/* Builds the client context and connection of S and runs the handshake */
static void _connect(SSL_S *S, const char *serverName) {
    char error[ERROR_SIZE];
    _CallConfig call;
    call.ctx = &S->ctx;
    SSLClientConfig_T config = (SSLClientConfig_T)ThreadData_get(SSLClient_Config);
    if (!config) config = call.config = SSLClientConfig_new();
    S->ctx = SSL_CTX_new(TLS_client_method());
    ASSERT(S->ctx);
    SSL_CTX_set_options(S->ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (SSL_CTX_set_ex_data(S->ctx, config_idx, config) != 1)
        THROW(IOException, "Error setting config in SSL_CTX store -- %s", _queueError(error));
    SSL_CTX_set_min_proto_version(S->ctx, SSLClientConfig_minTLSVersion(config));
    SSL_CTX_set_max_proto_version(S->ctx, SSLClientConfig_maxTLSVersion(config));
    const char *ciphers = SSLClientConfig_cipherSuites(config);
    if (SSL_CTX_set_cipher_list(S->ctx, ciphers) != 1)
        THROW(IOException, "Error setting cipher suits '%s' -- %s", ciphers, _queueError(error));
    const char *ca = SSLClientConfig_caCertificatePath(config);
    if (ca) {
        struct stat st;
        bool isDir = stat(ca, &st) == 0 && S_ISDIR(st.st_mode);
        if (SSL_CTX_load_verify_locations(S->ctx, isDir ? nullptr : ca, isDir ? ca : nullptr) != 1)
            THROW(IOException, "Error setting CA Certificate Path '%s' -- %s", ca,
                  _queueError(error));
    } else {
        SSL_CTX_set_default_verify_paths(S->ctx);
    }
    SSL_CTX_set_verify(S->ctx, SSL_VERIFY_PEER, _verifyCallback);
    const char *certificate = SSLClientConfig_clientCertificatePath(config);
    const char *key = SSLClientConfig_clientCertificateKeyPath(config);
    if (certificate && *certificate && key && *key) {
        if (SSL_CTX_use_certificate_chain_file(S->ctx, certificate) != 1)
            THROW(IOException, "Error setting client certificate '%s' -- %s", certificate,
                  _queueError(error));
        if (SSL_CTX_use_PrivateKey_file(S->ctx, key, SSL_FILETYPE_PEM) != 1)
            THROW(IOException, "Error setting client certificate private key '%s' -- %s", key,
                  _queueError(error));
        if (SSL_CTX_check_private_key(S->ctx) != 1)
            THROW(IOException,
                  "Client certificate private key does not match the client certificate public "
                  "key -- %s",
                  _queueError(error));
    }
    S->ssl = SSL_new(S->ctx);
    ASSERT(S->ssl);
    SSL_set_mode(S->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (serverName) SSL_set_tlsext_host_name(S->ssl, serverName);
    SSL_set_connect_state(S->ssl);
    SSL_set_fd(S->ssl, S->socket);
    long timeout = SSLClientConfig_handshakeTimeout(config);
    for (;;) {
        ERR_clear_error();
        int ret = SSL_connect(S->ssl);
        if (ret == 1) return;
        int code = SSL_get_error(S->ssl, ret);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            THROW(IOException, "SSL connect error [%s] %s", _peer(S), _sslError(S, ret, error));
        if (!_wait(S, code == SSL_ERROR_WANT_READ, timeout))
            THROW(IOException, "SSL connect error [%s] %s", _peer(S), System_getError(ETIMEDOUT));
    }
}

/* ------------------------------------------------------------------- Public */

void SSLStart(void) {
    Crypto_start();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
    config_idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (config_idx < 0) {
        char error[ERROR_SIZE];
        THROW(IOException, "Error getting SSL_CTX store index for config -- %s",
              _queueError(error));
    }
}

void SSLStop(void) {
    Crypto_stop();
}

SSL_T SSLNew(const char *certificate, const char *key) {
    ASSERT(certificate);
    char error[ERROR_SIZE];
    std::unique_ptr<SSL_S, void (*)(SSL_S *)> S(new SSL_S, _release);
    S->ctx = SSL_CTX_new(TLS_server_method());
    ASSERT(S->ctx);
    if (SSL_CTX_load_verify_locations(S->ctx, certificate, nullptr) != 1 ||
        SSL_CTX_set_default_verify_paths(S->ctx) != 1)
        THROW(IOException, "Error loading CA file '%s' -- %s", certificate, _queueError(error));
    if (SSL_CTX_use_certificate_chain_file(S->ctx, certificate) != 1)
        THROW(IOException, "Error loading certificate '%s' -- %s", certificate, _queueError(error));
    const char *keyFile = key ? key : certificate;
    if (SSL_CTX_use_PrivateKey_file(S->ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        THROW(IOException, "Error loading private key from file '%s' -- %s", keyFile,
              _queueError(error));
    SSL_CTX_set_options(S->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                    SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(S->ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(S->ctx, SSL_SESS_CACHE_OFF);
    return S.release();
}

void SSLFree(SSL_T *S) {
    ASSERT(S && *S);
    _release(*S);
    *S = nullptr;
}

/* A connection's TLS object, attached at once so that the connection releases it
 * whatever happens next */
static SSL_S *_attach(InetAddress_T connection) {
    ASSERT(connection);
    SSL_S *S = new SSL_S;
    S->socket = InetAddress_getSocket(connection);
    S->connection = connection;
    InetAddress_setSSL(connection, S);
    return S;
}

int SSLAccept(InetAddress_T connection, const SSLHosts_T *hosts) {
    ASSERT(hosts);
    ASSERT(hosts->engine);
    SSL_S *S = _attach(connection);
    _acceptSetup(S, hosts);
    return _acceptStep(S);
}

int SSLAccept_retry(InetAddress_T connection) {
    ASSERT(connection);
    SSL_T S = InetAddress_getSSL(connection);
    ASSERT(S && S->ssl);
    return _acceptStep(S);
}

void SSLConnect(InetAddress_T connection, const char *serverName) {
    _connect(_attach(connection), serverName);
}

/* One read or write with the waits and outcomes the streams expect */
template <typename Op> static int _transfer(SSL_S *S, long timeout, const char *what, Op op) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        ERR_clear_error();
        int ret = op();
        if (ret > 0) return ret;
        int code = SSL_get_error(S->ssl, ret);
        if (code == SSL_ERROR_ZERO_RETURN) {
            errno = 0; // a clean close, not a timeout
            return 0;
        }
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            long left = _left(deadline);
            if (!_wait(S, code == SSL_ERROR_WANT_READ, left)) {
                errno = EAGAIN;
                return 0;
            }
            continue;
        }
        char error[ERROR_SIZE];
        Error_debug("SSL %s error [%s] %s\n", what, _peer(S), _sslError(S, ret, error));
        return ret < 0 ? ret : -1;
    }
}

int SSLRead(SSL_T S, void *buffer, int len) {
    ASSERT(S && S->ssl);
    if (len < 1) return 0;
    return _transfer(S, _readTimeout(S), "read", [&] { return SSL_read(S->ssl, buffer, len); });
}

int SSLWrite(SSL_T S, const void *bytes, int len) {
    ASSERT(S && S->ssl);
    if (len < 1) return 0;
    return _transfer(S, _writeTimeout(S), "write", [&] { return SSL_write(S->ssl, bytes, len); });
}

int SSLPending(SSL_T S) {
    ASSERT(S);
    return S->ssl ? SSL_pending(S->ssl) : 0;
}

void SSLRelease(SSL_T *S) {
    ASSERT(S && *S);
    _release(*S);
    *S = nullptr;
}
