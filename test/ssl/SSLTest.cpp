/*
 * Exercises the TLS layer end to end over real loopback connections. The tests cover server
 * handshakes that pick a host certificate by server name, the connector's protocol and cipher
 * bounds, and outbound verification driven by a per-thread client configuration. They also cover
 * data in both directions, read and handshake timeouts, and the texts of the errors raised or
 * logged. Certificates are generated once per process with the openssl command line into a
 * temporary directory that every test shares. Each handshake runs one end on a helper thread and
 * the other on the test thread, and joins before comparing results. TearDown clears the thread
 * configuration so each test starts from the defaults.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "io/InputStream.h"
#include "kernel/Engine.h"
#include "kernel/Host.h"
#include "io/OutputStream.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "system/Net.h"
#include "ssl/SSL.h"
#include "ssl/SSLClientConfig.h"
#include "thread/Thread.h"

namespace {

// Certificates made once per test process: a CA, hosts a.example and b.example signed by
// it (b's key inside its certificate file), a self-signed localhost and an Ed25519 key
struct Certificates {
    // Temporary directory that every openssl command runs in; path() joins file names onto it.
    std::string dir;
    Certificates() {
        char tmpl[] = "/tmp/ssltest.XXXXXX";
        // mkdtemp fills in the X's in place, which is why the template is a writable local array
        // rather than a literal.
        dir = mkdtemp(tmpl);
        // Options shared by every key: a P-256 EC key written without a passphrase (-nodes), so
        // keys load without a prompt.
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The CA:TRUE and keyCertSign extensions are what let verifiers accept this certificate as
        // the issuer of a and b.
        run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA" +
            " -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // Each host gets a key and request, an extension file naming it in subjectAltName, and a
        // certificate signed by the CA. -CAcreateserial writes the serial file on the first pass
        // and the second pass reuses it.
        for (std::string h : {"a", "b"}) {
            run("openssl req " + ec + " -keyout " + h + ".key -out " + h + ".csr -subj /CN=" + h +
                ".example");
            // The doubled backslash reaches the shell as \n, which printf turns into a newline.
            run("printf 'subjectAltName=DNS:" + h + ".example\\n' > " + h + ".ext");
            run("openssl x509 -req -in " + h + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
                " -days 2 -extfile " + h + ".ext -out " + h + ".pem");
        }
        // Certificate and key in one file, for the host whose key path is left empty and must be
        // read from the certificate file.
        run("cat b.pem b.key > b-with-key.pem");
        run("openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 2" +
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost");
        run("openssl genpkey -algorithm ed25519 -out ed.key");
        // rehash adds the hash-named links OpenSSL needs to find a CA inside a directory; the
        // OutboundVerification case that passes cadir depends on them.
        run("mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir");
    }
    // Because certs() holds the object as a function static, this runs at process exit and removes
    // every generated file.
    ~Certificates() { system(("rm -rf " + dir).c_str()); }
    // Output is discarded. A nonzero exit records a failure in the running test but does not stop
    // later commands.
    void run(const std::string &cmd) {
        std::string full = "cd " + dir + " && (" + cmd + ") >/dev/null 2>&1";
        if (system(full.c_str()) != 0) ADD_FAILURE() << "failed: " << cmd;
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

// Built on the first call, so only tests that need certificates pay for generating them; later
// calls reuse the same files.
const Certificates &certs() {
    static Certificates c;
    return c;
}

// A loopback TCP connection seen from both ends: the accepted connection and the
// outbound one, their descriptors non-blocking
struct Link {
    // The destructor frees each end that is set.
    InetAddress_T server = nullptr, client = nullptr;
    Link() {
        struct sockaddr_in a, peer = {};
        socklen_t len = sizeof a, peerLen = sizeof peer;
        // The listener's address lands in the first sockaddr, which the client then connects to.
        int l = loopbackListener(&a);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        // Both sockets are still blocking here, so connect completes against the listen backlog
        // and the accept that follows returns at once, all on one thread.
        connect(c, (struct sockaddr *)&a, len);
        int s = accept(l, (struct sockaddr *)&peer, &peerLen);
        // Only one connection is ever accepted, so the listener closes right away.
        close(l);
        // Non-blocking descriptors make handshakes return want-read or want-write, which serve
        // polls for; opensslClient switches its end back to blocking for its own call.
        fcntl(s, F_SETFL, O_NONBLOCK);
        fcntl(c, F_SETFL, O_NONBLOCK);
        int port = ntohs(a.sin_port);
        server = InetAddress_new(port, s, (struct sockaddr *)&peer, (int)peerLen, false);
        client = InetAddress_new(port, c, (struct sockaddr *)&a, (int)len, true);
    }
    ~Link() {
        if (server) InetAddress_free(&server);
        if (client) InetAddress_free(&client);
    }
    int clientFd() { return InetAddress_getSocket(client); }
};

// An engine whose hosts are started, so that those with a certificate have their TLS
// server context, and the connector's side of a handshake over it
struct Hosts {
    // A fresh engine for each Hosts; freed in the destructor.
    Engine_T engine = Engine_new();
    SSLHosts_T face;
    // With the default upper bound of 0, a client with no bounds gets TLS 1.3 (see
    // ConnectorBoundsDecideTheProtocol). The bounds and cipher list are fixed in face here, and
    // serve passes face to SSLAccept.
    Hosts(int min = 771, int max = 0, const char *ciphers = SSL_DefaultCiphers) {
        face = {engine, min, max, ciphers};
    }
    ~Hosts() { Engine_free(&engine); }
    // A started host; without a certificate it has no TLS object
    Host_T add(const char *name, const std::string &certificate = "", const std::string &key = "",
               bool isDefault = false) {
        Host_T host = Host_new();
        Host_setName(host, name);
        if (!certificate.empty()) Host_setCertificate(host, certificate.c_str());
        if (!key.empty()) Host_setCertificateKey(host, key.c_str());
        Engine_addHost(engine, host);
        if (isDefault) Engine_setDefaultHost(engine, host);
        // Started last, after the certificate paths and the engine are set, so the host's TLS
        // context is built from them.
        Host_start(host);
        return host;
    }
};

// Runs a server handshake to its end, waiting on the events the statuses ask for
int serve(InetAddress_T connection, const SSLHosts_T *hosts) {
    // On the non-blocking link this returns a want status whenever the handshake must wait for the
    // peer.
    int status = SSLAccept(connection, hosts);
    while (status == SSL_WantRead || status == SSL_WantWrite) {
        struct pollfd p = {InetAddress_getSocket(connection),
                           (short)(status == SSL_WantRead ? POLLIN : POLLOUT), 0};
        // If poll fails or nothing happens within 5 s, the loop ends and the last want status is
        // returned. A stuck handshake then fails the caller's comparison with SSL_Accepted or
        // SSL_Failed instead of hanging.
        if (poll(&p, 1, 5000) != 1) break;
        // Continues the same handshake; the connection already holds its state, so no hosts are
        // passed again.
        status = SSLAccept_retry(connection);
    }
    return status;
}

// What a plain OpenSSL client saw of a handshake
struct Seen {
    bool ok = false;
    std::string subject;
    // SSL_version of a successful handshake, e.g. TLS1_3_VERSION; stays 0 when the handshake
    // fails.
    int version = 0;
    // OpenSSL reason code of the last queued error on failure, e.g. SSL_R_TLSV1_ALERT_UNKNOWN_CA
    // when the server answered with that alert.
    int reason = 0;
};

// Runs a blocking OpenSSL client handshake on one end of a link. It takes an optional server name,
// version bounds where 0 means OpenSSL's own limit, and an optional TLS 1.2 cipher list, and
// leaves the descriptor's flags as it found them.
Seen opensslClient(int fd, const char *sni, int minVersion = 0, int maxVersion = 0,
                   const char *ciphers = nullptr) {
    Seen seen;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // OpenSSL's default security level refuses versions below TLS 1.2, so level 0 lets the client
    // really offer TLS 1.1 and the refusal comes from the server.
    if (minVersion && minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers); // the TLS 1.2 suites offered
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    int flags = fcntl(fd, F_GETFL);
    // Blocking, so SSL_connect runs to completion without a retry loop; the saved flags are
    // restored below.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Cleared first so that the reason read on failure belongs to this handshake.
    ERR_clear_error();
    seen.ok = SSL_connect(ssl) == 1;
    if (seen.ok) {
        // get1 takes a reference of its own, released by X509_free below.
        X509 *peer = SSL_get1_peer_certificate(ssl);
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        X509_free(peer);
        seen.subject = cn;
        seen.version = SSL_version(ssl);
        // Sends close_notify without waiting for the peer's reply.
        SSL_shutdown(ssl);
    } else {
        seen.reason = ERR_GET_REASON(ERR_peek_last_error());
    }
    fcntl(fd, F_SETFL, flags);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // Leaves no OpenSSL errors on this thread's queue for the next case or for the library's own
    // error reporting.
    ERR_clear_error();
    return seen;
}

// Runs a call with Container_Debug at 1 and returns what it printed on standard output
template <typename F> std::string debugOutput(F call) {
    // The debug level is restored before the capture is read. The capture holds everything the
    // call printed to stdout, not just debug lines.
    int saved = Container_Debug;
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    call();
    Container_Debug = saved;
    return testing::internal::GetCapturedStdout();
}

class SSLTest : public testing::Test {
  protected:
    // Writing to a connection whose peer has gone then returns an error instead of killing the
    // test process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    // Keeps a test's client configuration from carrying over into the next one; each test frees
    // its own configuration.
    void TearDown() override { ThreadData_set(SSLClient_Config, nullptr); }
    // Hosts a.example (alias www.a.example), b.example (the default, its key in its
    // certificate file) and nocert.example without a certificate
    void engine(Hosts &h) {
        const Certificates &c = certs();
        Host_T a = Host_new();
        Host_setName(a, "a.example");
        Host_addAlias(a, "WWW.A.example");
        Host_setCertificate(a, c.path("a.pem").c_str());
        Host_setCertificateKey(a, c.path("a.key").c_str());
        Engine_addHost(h.engine, a);
        // Built by hand rather than with add(), because the alias must be set before the host is
        // started.
        Host_start(a);
        // Default host with an empty key path, so its key is read from the combined certificate
        // file.
        h.add("b.example", c.path("b-with-key.pem"), "", true);
        h.add("nocert.example");
    }
    // An outbound handshake to a server presenting the default host's certificate;
    // returns "" or the exception it raised
    std::string connectTo(const char *server, const char *name, SSLClientConfig_T config) {
        const Certificates &c = certs();
        Hosts h;
        // The only host, and the default one, so the server presents this certificate whatever
        // name the client sends.
        h.add("server", c.path((std::string(server) + ".pem").c_str()),
              c.path((std::string(server) + ".key").c_str()), true);
        Link p;
        // The server's status is ignored; each case judges the outcome from what the connector
        // raised.
        std::thread t([&] { serve(p.server, &h.face); });
        ThreadData_set(SSLClient_Config, config);
        // The name is both sent as the server name and, when hostname verification is on, checked
        // against the certificate.
        std::string caught = CAUGHT(SSLConnect(p.client, name));
        EXPECT_NE(nullptr, InetAddress_getSSL(p.client)); // kept by the connection either way
        // The server thread may still be waiting for handshake data after the client gave up;
        // shutting the client end makes it see the close instead of waiting out serve's 5 s poll.
        shutdown(p.clientFd(), SHUT_RDWR);
        t.join();
        return caught;
    }
};

} // namespace

TEST_F(SSLTest, ServerNameChoosesTheHostCertificate) {
    Hosts h;
    engine(h);
    struct {
        const char *sni, *subject;
    } cases[] = {
        {"a.example", "a.example"},     {"b.example", "b.example"},
        {nullptr, "b.example"},         // no name: the default host
        {"other.example", "b.example"}, // a name the engine does not know: the default host
        {"A.Example", "a.example"},     // names are matched without regard to case
        {"www.a.example", "a.example"}, // an alias
    };
    // Each case uses a new link against the same engine.
    for (auto &c : cases) {
        Link p;
        Seen seen;
        // Both ends run in this process, so the blocking client needs its own thread while serve
        // drives the server end.
        std::thread t([&] { seen = opensslClient(p.clientFd(), c.sni); });
        EXPECT_EQ(SSL_Accepted, serve(p.server, &h.face));
        t.join();
        EXPECT_TRUE(seen.ok);
        EXPECT_EQ(c.subject, seen.subject) << (c.sni ? c.sni : "(none)");
    }
}

TEST_F(SSLTest, HostWithoutCertificateFailsWithUnknownCA) {
    Hosts h;
    engine(h);
    Link p;
    Seen seen;
    std::thread t([&] { seen = opensslClient(p.clientFd(), "nocert.example"); });
    // A host that was asked for by name and has no certificate is reported on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SSL_Failed, serve(p.server, &h.face));
    EXPECT_EQ("TLS: No certificate defined for host 'nocert.example'\n",
              testing::internal::GetCapturedStderr());
    t.join();
    EXPECT_FALSE(seen.ok);
    EXPECT_EQ(SSL_R_TLSV1_ALERT_UNKNOWN_CA, seen.reason);

    // A default host without a certificate is reported at debug level only
    Hosts plain;
    // No server name is sent, so the default host is chosen. Its missing certificate goes to
    // stdout only at debug level, hence debugOutput rather than a stderr capture.
    plain.add("plain.example", "", "", true);
    Link q;
    std::thread u([&] { seen = opensslClient(q.clientFd(), nullptr); });
    std::string out = debugOutput([&] { EXPECT_EQ(SSL_Failed, serve(q.server, &plain.face)); });
    u.join();
    // Position 0 means the message starts the captured output.
    EXPECT_EQ(0u, out.find("TLS: No certificate defined for host 'plain.example'\n")) << out;
    EXPECT_FALSE(seen.ok);
    EXPECT_EQ(SSL_R_TLSV1_ALERT_UNKNOWN_CA, seen.reason);
}

TEST_F(SSLTest, ConnectorBoundsDecideTheProtocol) {
    struct {
        int serverMin, serverMax, clientMin, clientMax;
        int version; // 0: refused
    } cases[] = {
        {771, 0, TLS1_1_VERSION, TLS1_1_VERSION, 0},
        {771, 0, 0, 0, TLS1_3_VERSION},
        {772, 772, 0, TLS1_2_VERSION, 0},
        {772, 772, 0, 0, TLS1_3_VERSION},
        {771, 771, 0, 0, TLS1_2_VERSION},
        {771, 771, TLS1_3_VERSION, 0, 0},
    };
    // For example, server bounds 772..772 against a client capped at TLS1_2_VERSION share no
    // version and are refused. Server bounds 771..771 give TLS 1.2 to an unbounded client, and a
    // client whose minimum is TLS1_3_VERSION is refused.
    for (auto &c : cases) {
        // The bounds are fixed in face when Hosts is built, so each case builds a fresh engine.
        Hosts h(c.serverMin, c.serverMax);
        engine(h);
        Link p;
        Seen seen;
        std::thread t(
            [&] { seen = opensslClient(p.clientFd(), "a.example", c.clientMin, c.clientMax); });
        int status = serve(p.server, &h.face);
        t.join();
        // The server's status and the client's view must agree on every case.
        EXPECT_EQ(c.version ? SSL_Accepted : SSL_Failed, status);
        EXPECT_EQ(c.version != 0, seen.ok);
        if (c.version) {
            EXPECT_EQ(c.version, seen.version);
        }
    }
}

TEST_F(SSLTest, ConnectorCipherListOpenSSLRejectsIsIgnored) {
    // Bounds 771..771 force TLS 1.2, where the cipher list applies; the handshake is still
    // expected to succeed with a list OpenSSL cannot parse.
    Hosts h(771, 771, "NO-SUCH-CIPHER");
    engine(h);
    Link p;
    Seen seen;
    std::thread t([&] { seen = opensslClient(p.clientFd(), "a.example"); });
    EXPECT_EQ(SSL_Accepted, serve(p.server, &h.face));
    t.join();
    EXPECT_TRUE(seen.ok);
}

// TLS 1.2 takes only forward-secret AEAD suites by default: ECDHE with AES-GCM or
// ChaCha20-Poly1305; TLS 1.3 keeps its own suites
TEST_F(SSLTest, DefaultCiphersAreForwardSecretAEAD) {
    // A bare OpenSSL context, used only to see what the default list expands to.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(ctx, SSL_DefaultCiphers));
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
    int tls12 = 0, tls13 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
        const char *name = SSL_CIPHER_get_name(c);
        // TLS 1.3 suites are configured apart from the cipher list but appear in the same stack,
        // so they are counted separately and not checked.
        if (std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
            tls13++;
            continue;
        }
        tls12++;
        int cipher = SSL_CIPHER_get_cipher_nid(c);
        EXPECT_EQ(NID_kx_ecdhe, SSL_CIPHER_get_kx_nid(c)) << name;
        EXPECT_TRUE(SSL_CIPHER_is_aead(c)) << name;
        EXPECT_TRUE(cipher == NID_aes_128_gcm || cipher == NID_aes_256_gcm ||
                    cipher == NID_chacha20_poly1305)
            << name;
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(6, tls12); // AES-128-GCM, AES-256-GCM, ChaCha20 with ECDSA and RSA keys
    EXPECT_EQ(3, tls13);
    // What a client offering one TLS 1.2 suite (or any suite of TLS 1.3, as before) gets
    // from a connector with the default list
    struct {
        const char *offered; // null: a TLS 1.3 client
        bool accepted;
    } cases[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE-ECDSA-AES128-SHA", false},    // CBC
        {"ECDHE-ECDSA-AES256-SHA384", false}, // CBC
        {"ECDHE-ECDSA-AES128-CCM", false},
        {"AES128-GCM-SHA256", false}, // static RSA key exchange
        {nullptr, true},
    };
    // CCM is AEAD with ECDHE yet is refused, so the key exchange and AEAD together do not decide
    // acceptance; the cipher must also be GCM or ChaCha20.
    for (auto &c : cases) {
        const char *offered = c.offered ? c.offered : "TLS 1.3";
        Hosts h;
        engine(h);
        Link p;
        Seen seen;
        std::thread t([&] {
            // Cases that offer a suite cap the client at TLS 1.2, so it cannot fall back on TLS
            // 1.3, whose suites the cipher list does not govern.
            seen = opensslClient(p.clientFd(), "a.example", 0, c.offered ? TLS1_2_VERSION : 0,
                                 c.offered);
        });
        int status = serve(p.server, &h.face);
        t.join();
        EXPECT_EQ(c.accepted ? SSL_Accepted : SSL_Failed, status) << offered;
        EXPECT_EQ(c.accepted, seen.ok) << offered;
        if (c.accepted) {
            EXPECT_EQ(c.offered ? TLS1_2_VERSION : TLS1_3_VERSION, seen.version) << offered;
        }
    }
}

TEST_F(SSLTest, OutboundVerification) {
    const Certificates &c = certs();
    std::string caFile = c.path("ca.pem"), caDir = c.path("cadir"), selfPem = c.path("self.pem");
    struct {
        const char *server, *name, *ca;
        bool allowSelfSigned, verifyName;
        const char *error; // null: accepted
    } cases[] = {
        {"self", "localhost", nullptr, false, true, "self-signed certificate"},
        {"self", "localhost", nullptr, true, true, nullptr},
        {"self", "wrong.example", nullptr, true, true, "hostname mismatch"},
        {"self", "wrong.example", nullptr, true, false, nullptr},
        {"a", "a.example", caFile.c_str(), false, true, nullptr},
        {"a", "a.example", caDir.c_str(), false, true, nullptr},
        {"a", "b.example", caFile.c_str(), false, true, "hostname mismatch"},
        {"a", "b.example", caFile.c_str(), false, false, nullptr},
        {"a", nullptr, caFile.c_str(), false, true, "invalid certificate verification context"},
        {"a", nullptr, caFile.c_str(), false, false, nullptr},
        {"a", "a.example", selfPem.c_str(), true, true, "unable to get local issuer"},
    };
    // Pairs to note: self-signed is refused until allowed, and the name is checked against the SAN
    // unless verification is off. A null name fails with a verification-context error only while
    // verification is on. A CA-signed server checked against the self-signed certificate as its
    // only anchor still fails, even with self-signed allowed.
    for (auto &k : cases) {
        SSLClientConfig_T config = SSLClientConfig_new();
        SSLClientConfig_setAllowSelfSigned(config, k.allowSelfSigned);
        SSLClientConfig_setHostnameVerification(config, k.verifyName);
        // A null path leaves no CA set (DefaultsAndSetters shows that setting null reads back as
        // null).
        SSLClientConfig_setCACertificatePath(config, k.ca);
        std::string caught = connectTo(k.server, k.name, config);
        SCOPED_TRACE(std::string(k.server) + " as " + (k.name ? k.name : "(none)"));
        if (k.error) {
            // Every failure starts with this prefix, which names the peer's address, followed by
            // OpenSSL's text.
            EXPECT_EQ(0u, caught.find("IOException: SSL connect error [127.0.0.1] ")) << caught;
            EXPECT_NE(std::string::npos, caught.find(k.error)) << caught;
        } else {
            EXPECT_EQ("", caught);
        }
        SSLClientConfig_free(&config);
    }
}

TEST_F(SSLTest, WithoutThreadConfigurationTheDefaultsApply) {
    // The defaults trust only the system's anchors and refuse self-signed servers
    ThreadData_set(SSLClient_Config, nullptr);
    // The self-signed server is refused outright, and the test CA's certificate is not among the
    // system's anchors, so its issuer cannot be found.
    EXPECT_NE(std::string::npos, connectTo("self", "localhost", nullptr).find("self-signed"));
    EXPECT_NE(std::string::npos, connectTo("a", "a.example", nullptr).find("local issuer"));
}

TEST_F(SSLTest, ClientConfigurationErrors) {
    const Certificates &c = certs();
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, c.path("ca.pem").c_str());
    ThreadData_set(SSLClient_Config, config);
    struct {
        std::function<void()> set;
        std::string prefix;
    } cases[] = {
        {[&] { SSLClientConfig_setCipherSuites(config, "NOPE"); },
         "IOException: Error setting cipher suits 'NOPE' -- "},
        {[&] {
             // Restores the cipher list broken by the previous case, then breaks the CA path. Each
             // case repairs the previous fault before adding its own, so only one fault is live at
             // a time.
             SSLClientConfig_setCipherSuites(config, SSL_DefaultCiphers);
             SSLClientConfig_setCACertificatePath(config, c.path("missing.pem").c_str());
         },
         "IOException: Error setting CA Certificate Path '" + c.path("missing.pem") + "' -- "},
        {[&] {
             SSLClientConfig_setCACertificatePath(config, c.path("ca.pem").c_str());
             SSLClientConfig_setClientCertificate(config, c.path("missing.pem").c_str(),
                                                  c.path("a.key").c_str());
         },
         "IOException: Error setting client certificate '" + c.path("missing.pem") + "' -- "},
        {[&] {
             SSLClientConfig_setClientCertificate(config, c.path("a.pem").c_str(),
                                                  c.path("missing.key").c_str());
         },
         "IOException: Error setting client certificate private key '" + c.path("missing.key") +
             "' -- "},
        {[&] {
             // ed.key is a valid Ed25519 key, but it is not the EC key whose public half is in
             // a.pem.
             SSLClientConfig_setClientCertificate(config, c.path("a.pem").c_str(),
                                                  c.path("ed.key").c_str());
         },
         "IOException: Client certificate private key does not match the client certificate "
         "public key -- "},
    };
    // Each case changes the shared configuration, and the error surfaces at the next SSLConnect,
    // not at the setter.
    for (auto &k : cases) {
        k.set();
        Link p;
        // No server runs on this link; the expected error arises before any answer from the peer
        // is needed.
        std::string caught = CAUGHT(SSLConnect(p.client, "a.example"));
        EXPECT_EQ(0u, caught.find(k.prefix)) << caught;
        // The prefix must be followed by OpenSSL's own error text.
        EXPECT_GT(caught.size(), k.prefix.size()) << "OpenSSL's text is missing";
    }
    // A matching client certificate loads and the handshake goes through
    SSLClientConfig_setClientCertificate(config, c.path("a.pem").c_str(), c.path("a.key").c_str());
    EXPECT_EQ("", connectTo("a", "a.example", config));
    SSLClientConfig_free(&config);
}

TEST_F(SSLTest, DataBothWaysAndACleanClose) {
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, certs().path("ca.pem").c_str());
    ThreadData_set(SSLClient_Config, config);
    Hosts h;
    engine(h);
    Link p;
    // The server handshake runs on a thread while SSLConnect drives the client end on this one.
    std::thread t([&] { EXPECT_EQ(SSL_Accepted, serve(p.server, &h.face)); });
    SSLConnect(p.client, "a.example");
    t.join();
    SSL_T server = InetAddress_getSSL(p.server), client = InetAddress_getSSL(p.client);

    // A body larger than a TLS record goes one way, a reply the other way
    std::string body(100000, 0);
    // A varying pattern, so a dropped or reordered chunk changes the comparison. At 100000 bytes
    // it spans several TLS records, each at most 16 KiB of plaintext.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + i / 251);
    std::string received;
    // Read concurrently, so the writer is not held up by full socket buffers.
    std::thread reader([&] {
        char buf[8192];
        while (received.size() < body.size()) {
            int n = SSLRead(server, buf, sizeof buf);
            // Stops on an error or close instead of spinning.
            if (n <= 0) break;
            received.append(buf, n);
        }
        EXPECT_EQ(5, SSLWrite(server, "reply", 5));
    });
    size_t sent = 0;
    while (sent < body.size()) {
        // SSLWrite may take only part of what is left, so the loop advances by what it reports.
        int n = SSLWrite(client, body.data() + sent, (int)(body.size() - sent));
        ASSERT_GT(n, 0);
        sent += n;
    }
    reader.join();
    EXPECT_TRUE(received == body);
    char buf[16] = {0};
    // The 5-byte reply comes in one record: reading 2 bytes decrypts it all and leaves 3 pending.
    EXPECT_EQ(2, SSLRead(client, buf, 2));
    EXPECT_EQ(3, SSLPending(client)); // the rest of the record is already decrypted
    EXPECT_EQ(3, SSLRead(client, buf + 2, sizeof buf - 2));
    EXPECT_STREQ("reply", buf);
    // A zero-length read returns 0 without consuming anything.
    EXPECT_EQ(0, SSLRead(client, buf, 0));

    // The connection's streams go through TLS
    OutputStream_T out = InetAddress_getOutputStream(p.client);
    OutputStream_print(out, "ping %d\n", 42);
    // The flush reports the 8 bytes of "ping 42\n".
    EXPECT_EQ(8, OutputStream_flush(out));
    char line[32];
    EXPECT_STREQ("ping 42\n",
                 InputStream_readLine(InetAddress_getInputStream(p.server), line, sizeof line));

    // Ending the server's connection sends close_notify: the client sees an end, not a
    // timeout
    InetAddress_free(&p.server);
    // Preset so the test can tell an orderly end apart from a timeout, which
    // ReadWithoutDataWaitsOnlyTheStreamTimeout shows as 0 with errno EAGAIN.
    errno = EAGAIN;
    EXPECT_EQ(0, SSLRead(client, buf, sizeof buf));
    EXPECT_NE(EAGAIN, errno);
    SSLClientConfig_free(&config);
}

// A mapped file truncated while a TLS stream sends it: the bytes still backed go out, the
// copy of the lost pages fails and closes the stream, and the process goes on
TEST_F(SSLTest, MappedFileThatShrinksEndsTheStreamNotTheProcess) {
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, certs().path("ca.pem").c_str());
    ThreadData_set(SSLClient_Config, config);
    Hosts h;
    engine(h);
    Link p;
    std::thread t([&] { EXPECT_EQ(SSL_Accepted, serve(p.server, &h.face)); });
    SSLConnect(p.client, "a.example");
    t.join();

    long page = sysconf(_SC_PAGESIZE);
    // Three pages, so that truncating to one leaves two pages of the mapping without backing.
    std::string content((size_t)page * 3, 'm');
    char path[] = "/tmp/sslmapXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Unlinked at once: the open descriptor keeps the file for mmap and ftruncate.
    unlink(path); // the descriptor keeps the file, and no failed assertion leaves it behind
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    // The mapping covers all three pages while the file is still whole.
    void *map = mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    OutputStream_T out = InetAddress_getOutputStream(p.client);
    // The first flush sends only the first page, which stays backed after the truncation.
    OutputStream_setFileMap(out, map, page);
    EXPECT_EQ(page, OutputStream_flush(out)); // still whole
    // The file shrinks to one page, so the last two pages of the mapping are no longer backed by
    // the file.
    ASSERT_EQ(ftruncate(fd, page), 0);
    // Now the whole mapped length, so the copy reaches the pages the truncation removed.
    OutputStream_setFileMap(out, map, (long)content.size());
    EXPECT_EQ(-1, OutputStream_flush(out));
    EXPECT_TRUE(OutputStream_isClosed(out));
    std::string received;
    char buf[8192];
    // Reads until one page has arrived or the read ends.
    for (int n; received.size() < (size_t)page &&
                (n = SSLRead(InetAddress_getSSL(p.server), buf, sizeof buf)) > 0;)
        received.append(buf, (size_t)n);
    // Exactly the first flush's page is expected.
    EXPECT_EQ(received, content.substr(0, (size_t)page));
    munmap(map, content.size());
    close(fd);
    SSLClientConfig_free(&config);
}

TEST_F(SSLTest, ReadWithoutDataWaitsOnlyTheStreamTimeout) {
    Hosts h;
    engine(h);
    Link p;
    // The server only completes the handshake and then sends nothing, so the client's reads find
    // no data.
    std::thread t([&] { serve(p.server, &h.face); });
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, certs().path("ca.pem").c_str());
    ThreadData_set(SSLClient_Config, config);
    SSLConnect(p.client, "a.example");
    t.join();
    SSL_T client = InetAddress_getSSL(p.client);
    InputStream_T in = InetAddress_getInputStream(p.client);
    char buf[16];
    // With a timeout of 0 and then 100 ms, a read with no data returns 0 with errno EAGAIN after
    // at least that long.
    for (long timeout : {0L, 100L}) {
        InputStream_setTimeout(in, timeout);
        errno = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, SSLRead(client, buf, sizeof buf));
        EXPECT_EQ(EAGAIN, errno);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
    }
    // Data that arrives within the wait is delivered
    InputStream_setTimeout(in, 3000);
    // The data arrives 50 ms into a 3000 ms wait.
    std::thread w([&] {
        usleep(50000);
        SSLWrite(InetAddress_getSSL(p.server), "late", 4);
    });
    EXPECT_EQ(4, SSLRead(client, buf, sizeof buf));
    w.join();
    SSLClientConfig_free(&config);
}

TEST_F(SSLTest, StalledHandshakeIsDroppedAfterTheWait) {
    SSLClientConfig_T config = SSLClientConfig_new();
    // In milliseconds; the default is 3000 (see DefaultsAndSetters).
    SSLClientConfig_setHandshakeTimeout(config, 200);
    ThreadData_set(SSLClient_Config, config);
    Link p; // the server end never answers
    auto start = std::chrono::steady_clock::now();
    std::string caught = CAUGHT(SSLConnect(p.client, "a.example"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The timeout is reported with the peer's address and strerror(ETIMEDOUT).
    EXPECT_EQ(std::string("IOException: SSL connect error [127.0.0.1] ") + strerror(ETIMEDOUT),
              caught);
    EXPECT_NE(nullptr, InetAddress_getSSL(p.client)); // released with the connection
    SSLClientConfig_free(&config);
}

TEST_F(SSLTest, SecureSocketsTalkToASecureListener) {
    // A listener presenting the self-signed localhost certificate, answering one line
    ServerSocket_T listener = ServerSocket_new(0, "127.0.0.1", 4);
    int port = Net_getLocalPort(ServerSocket_getSocket(listener));
    Hosts h;
    h.add("localhost", certs().path("self.pem"), certs().path("self.key"), true);
    // Accepts one connection, completes the server handshake and answers the line it reads with
    // "got " before it. If the handshake fails, the connection is simply freed.
    auto answerOne = [&] {
        // Waits up to 5 s for the client's connection to be pending before accepting.
        ASSERT_TRUE(Net_canRead(ServerSocket_getSocket(listener), 5000));
        InetAddress_T c = ServerSocket_accept(listener);
        ASSERT_NE(nullptr, c);
        if (serve(c, &h.face) == SSL_Accepted) {
            char line[64];
            if (InputStream_readLine(InetAddress_getInputStream(c), line, sizeof line)) {
                OutputStream_print(InetAddress_getOutputStream(c), "got %s", line);
                OutputStream_flush(InetAddress_getOutputStream(c));
            }
        }
        InetAddress_free(&c);
    };
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setAllowSelfSigned(config, true);
    ThreadData_set(SSLClient_Config, config);

    std::thread t(answerOne);
    // Connects by the name localhost, which matches the self-signed certificate's subjectAltName.
    Socket_T S = Socket_new("localhost", port, true);
    OutputStream_print(Socket_getOutputStream(S), "hello\n");
    EXPECT_LT(0, OutputStream_flush(Socket_getOutputStream(S)));
    char line[64];
    EXPECT_STREQ("got hello\n", InputStream_readLine(Socket_getInputStream(S), line, sizeof line));
    Socket_free(&S);
    t.join();

    // The socket's host name is what the certificate is checked against
    std::thread u(answerOne);
    // By address, with a certificate that names only DNS:localhost, verification fails on the name
    // even though self-signed certificates are allowed.
    std::string caught = CAUGHT(Socket_new("127.0.0.1", port, true));
    EXPECT_EQ(0u, caught.find("IOException: SSL connect error [127.0.0.1] ")) << caught;
    EXPECT_NE(std::string::npos, caught.find("hostname mismatch")) << caught;
    u.join();
    ServerSocket_free(&listener);
    SSLClientConfig_free(&config);
}

TEST_F(SSLTest, GarbageClientHelloFails) {
    Hosts h;
    engine(h);
    Link p;
    const char *junk = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    // Written before serve starts, so the server's first read gets an HTTP request instead of a
    // ClientHello.
    ASSERT_EQ((ssize_t)strlen(junk), write(p.clientFd(), junk, strlen(junk)));
    int status = -1;
    std::string out = debugOutput([&] { status = serve(p.server, &h.face); });
    EXPECT_EQ(SSL_Failed, status);
    const char *prefix = "Cannot accept secure connection from [127.0.0.1] -- ";
    EXPECT_EQ(0u, out.find(prefix)) << out;
    // OpenSSL's reason follows the prefix, and the line ends with a newline.
    EXPECT_GT(out.size(), strlen(prefix) + 1);
    EXPECT_EQ('\n', out.back());
}

TEST_F(SSLTest, HostCertificateErrors) {
    const Certificates &c = certs();
    std::string missing = c.path("missing.pem"), aPem = c.path("a.pem"), bKey = c.path("b.key");
    struct {
        std::string certificate;
        const char *key;
        std::string prefix;
    } cases[] = {
        {missing, nullptr, "IOException: Error loading CA file '" + missing + "' -- "},
        {aPem, nullptr, "IOException: Error loading private key from file '" + aPem + "' -- "},
        {aPem, bKey.c_str(), "IOException: Error loading private key from file '" + bKey + "' -- "},
        {c.path("a.key"), nullptr,
         "IOException: Error loading CA file '" + c.path("a.key") + "' -- "},
    };
    // Each case must fail with its own message. A missing file, or a key file given as the
    // certificate, fails as the CA file. a.pem with no key path fails loading a key from a.pem
    // itself. a.pem with b's key fails as that key's file.
    for (auto &k : cases) {
        SSL_T S = nullptr;
        // The handle is assigned only if SSLNew returns, so it stays null when it raises.
        std::string caught = CAUGHT(S = SSLNew(k.certificate.c_str(), k.key));
        EXPECT_EQ(0u, caught.find(k.prefix)) << caught;
        EXPECT_GT(caught.size(), k.prefix.size());
        EXPECT_EQ(nullptr, S);
    }
    SSL_T none = nullptr;
    // Freeing or releasing a null handle raises an assertion rather than returning quietly.
    EXPECT_EQ("AssertException: S && *S", CAUGHT(SSLFree(&none)));
    EXPECT_EQ("AssertException: S && *S", CAUGHT(SSLRelease(&none)));
}

TEST(SSLClientConfigTest, DefaultsAndSetters) {
    SSLClientConfig_T C = SSLClientConfig_new();
    EXPECT_FALSE(SSLClientConfig_allowSelfSigned(C));
    EXPECT_TRUE(SSLClientConfig_hostnameVerification(C));
    EXPECT_EQ(771, SSLClientConfig_minTLSVersion(C));
    EXPECT_EQ(0, SSLClientConfig_maxTLSVersion(C));
    EXPECT_EQ(3000, SSLClientConfig_handshakeTimeout(C));
    EXPECT_STREQ(SSL_DefaultCiphers, SSLClientConfig_cipherSuites(C));
    EXPECT_EQ(nullptr, SSLClientConfig_clientCertificatePath(C));
    EXPECT_EQ(nullptr, SSLClientConfig_clientCertificateKeyPath(C));
    EXPECT_EQ(nullptr, SSLClientConfig_caCertificatePath(C));

    // Whitespace and line breaks around and between the entries are removed.
    SSLClientConfig_setCipherSuites(
        C, "  ECDHE-ECDSA-AES256-GCM-SHA384:\n\tECDHE-RSA-AES256-GCM-SHA384 \r\n");
    EXPECT_STREQ("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384",
                 SSLClientConfig_cipherSuites(C));
    // A single version sets both bounds to 772.
    SSLClientConfig_setProtocols(C, "1.3");
    EXPECT_EQ(772, SSLClientConfig_minTLSVersion(C));
    EXPECT_EQ(772, SSLClientConfig_maxTLSVersion(C));
    EXPECT_EQ("AssertException: TLS min > TLS max",
              CAUGHT(SSLClientConfig_setProtocols(C, "1.3:1.2")));
    // An empty lower bound is read as 0.
    SSLClientConfig_setProtocols(C, ":1.3");
    EXPECT_EQ(0, SSLClientConfig_minTLSVersion(C));
    EXPECT_EQ(772, SSLClientConfig_maxTLSVersion(C));
    SSLClientConfig_setClientCertificate(C, "/c.pem", "/c.key");
    EXPECT_STREQ("/c.pem", SSLClientConfig_clientCertificatePath(C));
    EXPECT_STREQ("/c.key", SSLClientConfig_clientCertificateKeyPath(C));
    SSLClientConfig_setCACertificatePath(C, "/ca");
    EXPECT_STREQ("/ca", SSLClientConfig_caCertificatePath(C));
    // Null clears a path that was set before.
    SSLClientConfig_setCACertificatePath(C, nullptr);
    EXPECT_EQ(nullptr, SSLClientConfig_caCertificatePath(C));
    SSLClientConfig_setAllowSelfSigned(C, true);
    SSLClientConfig_setHostnameVerification(C, false);
    SSLClientConfig_setHandshakeTimeout(C, 1500);
    EXPECT_TRUE(SSLClientConfig_allowSelfSigned(C));
    EXPECT_FALSE(SSLClientConfig_hostnameVerification(C));
    EXPECT_EQ(1500, SSLClientConfig_handshakeTimeout(C));

    // Null arguments to the setters raise assertions naming the parameter.
    EXPECT_EQ("AssertException: cipherSuites", CAUGHT(SSLClientConfig_setCipherSuites(C, nullptr)));
    EXPECT_EQ("AssertException: versions", CAUGHT(SSLClientConfig_setProtocols(C, nullptr)));
    EXPECT_EQ("AssertException: clientCertificatePath",
              CAUGHT(SSLClientConfig_setClientCertificate(C, nullptr, "/k")));
    EXPECT_EQ("AssertException: clientCertificateKeyPath",
              CAUGHT(SSLClientConfig_setClientCertificate(C, "/c", nullptr)));
    SSLClientConfig_free(&C);
    // Freeing also nulls the caller's handle.
    EXPECT_EQ(nullptr, C);
}
