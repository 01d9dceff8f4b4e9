/*
 * Measures TLS on the server side: complete handshakes accepted through SSLAccept, and bulk
 * SSLWrite and SSLRead over one established connection. Certificate runs the openssl command once
 * to make a CA and a host certificate, Server puts that certificate on a started default host of
 * an engine, and pair wraps a nonblocking Unix socket pair as a server and a client connection.
 * The client side always runs SSLConnect on its own thread with the client configuration set as
 * that thread's data, while the benchmark thread drives the accept through serve.
 */
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kernel/Engine.h"
#include "kernel/Host.h"
#include "net/InetAddress.h"
#include "ssl/SSL.h"
#include "thread/Thread.h"

namespace {

// A CA-signed certificate for a.example, made once with the openssl command
struct Certificate {
    // Temporary directory holding the keys, certificates and CSR; removed in the destructor.
    std::string dir;
    // True only when the whole openssl chain exits with status 0; both benchmarks skip otherwise.
    bool ok = false;
    Certificate() {
        char tmpl[] = "/tmp/sslbench.XXXXXX";
        dir = mkdtemp(tmpl);
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The chain makes a self-signed CA marked CA:TRUE, a key and request for a.example, an
        // extension file naming a.example as subject alternative name, and the host certificate
        // signed by the CA; the subshell lets one redirection silence every step.
        std::string cmd =
            "cd " + dir + " && (openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=CA -addext "
            "basicConstraints=critical,CA:TRUE"
            " && openssl req " +
            ec +
            " -keyout a.key -out a.csr -subj /CN=a.example"
            " && printf 'subjectAltName=DNS:a.example\\n' > a.ext"
            " && openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile a.ext -out a.pem) >/dev/null 2>&1";
        ok = system(cmd.c_str()) == 0;
    }
    // The status of the rm command is ignored.
    ~Certificate() { system(("rm -rf " + dir).c_str()); }
};

// An engine with one started host for a.example, the default host, whose TLS server
// context the connector's side of a handshake uses
struct Server {
    Engine_T engine = Engine_new();
    SSLHosts_T face;
    explicit Server(const Certificate &c) {
        Host_T host = Host_new();
        Host_setName(host, "a.example");
        Host_setCertificate(host, (c.dir + "/a.pem").c_str());
        Host_setCertificateKey(host, (c.dir + "/a.key").c_str());
        Engine_addHost(engine, host);
        Engine_setDefaultHost(engine, host);
        // Started only after the certificate and key are set.
        Host_start(host);
        // The hosts descriptor SSLAccept receives in serve.
        face = {engine, 771, 0, SSL_DefaultCiphers};
    }
    ~Server() { Engine_free(&engine); }
};

// Both ends of a socket pair as connections
void pair(InetAddress_T *server, InetAddress_T *client) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // Both ends are nonblocking, so the server side waits in serve's poll loop rather than inside
    // the accept.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    // A zeroed address with only its family set; the last InetAddress_new argument is false for
    // the server end and true for the client end.
    struct sockaddr addr = {};
    addr.sa_family = AF_UNIX;
    *server = InetAddress_new(0, sv[0], &addr, sizeof addr, false);
    *client = InetAddress_new(0, sv[1], &addr, sizeof addr, true);
}

// Starts the accept and, while it reports SSL_WantRead or SSL_WantWrite, polls the socket for up
// to 5000 ms and retries; the final status is returned, SSL_Accepted on success. A poll timeout is
// not checked: the retry runs regardless.
int serve(InetAddress_T c, const SSLHosts_T *hosts) {
    int status = SSLAccept(c, hosts);
    while (status == SSL_WantRead || status == SSL_WantWrite) {
        struct pollfd p = {InetAddress_getSocket(c), (short)(status == 1 ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 5000);
        status = SSLAccept_retry(c);
    }
    return status;
}

// One full handshake of an accepted connection with a client verifying the certificate
// against the CA and the name a.example
void BM_Handshake(benchmark::State &state) {
    // A function-local static, made on first call; BM_Transfer has its own, so openssl runs once
    // for each benchmark.
    static Certificate cert;
    if (!cert.ok) return state.SkipWithError("openssl");
    signal(SIGPIPE, SIG_IGN); // as in a running server: a closed peer is an error, not a signal
    Server server(cert);
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, (cert.dir + "/ca.pem").c_str());
    for (auto _ : state) {
        InetAddress_T s, c;
        // A fresh socket pair each iteration, freed after the join.
        pair(&s, &c);
        // Both ends must make progress at once, so the client runs on another thread; its
        // configuration is thread data and so is set inside that thread.
        std::thread client([&] {
            ThreadData_set(SSLClient_Config, config);
            SSLConnect(c, "a.example");
        });
        // SkipWithError does not leave the loop, so the client thread is still joined and both
        // connections freed.
        if (serve(s, &server.face) != SSL_Accepted) state.SkipWithError("handshake");
        client.join();
        InetAddress_free(&c);
        InetAddress_free(&s);
    }
    SSLClientConfig_free(&config);
}
// Real time, since the work is split across two threads and the benchmark thread's CPU time alone
// would leave out the client's.
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bulk transfer through SSLWrite and SSLRead in blocks of the given size
void BM_Transfer(benchmark::State &state) {
    static Certificate cert;
    if (!cert.ok) return state.SkipWithError("openssl");
    signal(SIGPIPE, SIG_IGN);
    Server server(cert);
    SSLClientConfig_T config = SSLClientConfig_new();
    SSLClientConfig_setCACertificatePath(config, (cert.dir + "/ca.pem").c_str());
    InetAddress_T s, c;
    // One connection is set up before the loop and reused by every iteration; the handshake's
    // status is not checked.
    pair(&s, &c);
    std::thread client([&] {
        ThreadData_set(SSLClient_Config, config);
        SSLConnect(c, "a.example");
    });
    serve(s, &server.face);
    client.join();
    const int block = (int)state.range(0);
    // 16 MiB, 16777216 bytes, per iteration. Writing stops once sent reaches it, so 16384-byte
    // blocks take exactly 1024 writes, while 1450-byte blocks take 11571 writes and send 16777950
    // bytes, 734 more.
    const long total = 16L << 20;
    std::string data(block, 'x');
    for (auto _ : state) {
        // Drains the server end in 64 KiB reads until the total is reached or a read fails,
        // running alongside the writer because the socket pair buffers only a limited amount.
        std::thread reader([&] {
            std::string buf(65536, 0);
            for (long got = 0; got < total;) {
                int n = SSLRead(InetAddress_getSSL(s), buf.data(), (int)buf.size());
                if (n <= 0) break;
                got += n;
            }
        });
        for (long sent = 0; sent < total;) {
            int n = SSLWrite(InetAddress_getSSL(c), data.data(), block);
            if (n <= 0) break;
            sent += n;
        }
        reader.join();
    }
    state.SetBytesProcessed(state.iterations() * total);
    InetAddress_free(&c);
    InetAddress_free(&s);
    SSLClientConfig_free(&config);
}
BENCHMARK(BM_Transfer)->Arg(1450)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
