/*
 * Tests for a host: setters that copy and lower-case, loggers the host owns, a client TLS
 * configuration made on first use, mapping of URIs to contexts by the longest whole-segment
 * prefix, replacement of contexts under a taken path, start and stop order, and a server TLS
 * context that lives from start to stop. Each test gets a fresh host and a temporary directory for
 * logs, certificates and app bases. TearDown frees the host when the test has not, then the
 * reactor, then removes the directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"
#include "kernel/Context.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "ssl/SSLClientConfig.h"
#include "util/List.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct HostTest : ::testing::Test {
    Host_T H = nullptr;
    std::string dir;
    void SetUp() override {
        Container_Debug = 0;
        char tmpl[] = "/tmp/hosttestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        // mkdtemp has rewritten tmpl in place; dir keeps the path for file names and for removal
        // in TearDown.
        dir = tmpl;
        H = Host_new();
    }
    void TearDown() override {
        // Tests that free H themselves leave it null, and Host_free on a null handle asserts.
        if (H) Host_free(&H);
        Reactor_free(); // after the loggers, which cancel their timers in it
        Container_Debug = 0;
        std::filesystem::remove_all(dir);
    }
    // A context at path added to the host
    Context_T context(const char *path) {
        Context_T C = Context_new();
        Context_setContextPath(C, path);
        // The host takes the context; AContextUnderATakenPathReplacesTheOldOne shows that a
        // context it replaces is freed.
        Host_addContext(H, C);
        return C;
    }
    static std::string contents(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(HostTest, NullHandlesAndArguments) {
    Host_T none = nullptr;
    struct {
        std::string caught, expected;
    } cases[] = {
        {CAUGHT(Host_free(&none)), "H && *H"},
        {CAUGHT(Host_free(nullptr)), "H && *H"},
        {CAUGHT(Host_getName(none)), "H"},
        {CAUGHT(Host_map(none, "/")), "H"},
        {CAUGHT(Host_start(none)), "H"},
        {CAUGHT(Host_getSSLClientConfig(none)), "H"},
        {CAUGHT(Host_setAppBase(H, nullptr)), "appBase"},
        {CAUGHT(Host_addAlias(H, nullptr)), "alias"},
        {CAUGHT(Host_setCertificate(H, nullptr)), "certificate"},
        {CAUGHT(Host_setCertificateKey(H, nullptr)), "certificateKey"},
        {CAUGHT(Host_addContext(H, nullptr)), "context"},
        {CAUGHT(Host_setDefaultContext(H, nullptr)), "context"},
        {CAUGHT(Host_getContext(H, nullptr)), "path"},
    };
    for (auto &c : cases) EXPECT_EQ("AssertException: " + c.expected, c.caught);
    // The logger getters answer null for a null host
    EXPECT_EQ(nullptr, Host_getLogger(nullptr));
    EXPECT_EQ(nullptr, Host_getAccessLogger(nullptr));
}

TEST_F(HostTest, SettersCopyAndLowerCase) {
    char name[] = "WWW.Example.COM", address[] = "FE80::1";
    Host_setName(H, name);
    Host_setAddress(H, address);
    // Changing the caller's buffers after the calls leaves the stored values alone.
    name[0] = address[0] = 'x'; // copies were kept
    EXPECT_STREQ("www.example.com", Host_getName(H));
    EXPECT_STREQ("fe80::1", Host_getAddress(H));
    Host_addAlias(H, "Example.COM");
    Host_addAlias(H, "web.example.com");
    void **aliases = List_toArray(Host_getAliases(H));
    // Aliases are kept in the order they were added, each lower-cased.
    EXPECT_STREQ("example.com", (char *)aliases[0]);
    EXPECT_STREQ("web.example.com", (char *)aliases[1]);
    EXPECT_EQ(nullptr, aliases[2]);
    Host_setCertificate(H, "/etc/Cert.pem");
    Host_setCertificateKey(H, "/etc/Key.pem");
    EXPECT_STREQ("/etc/Cert.pem", Host_getCertificate(H)); // paths keep their case
    EXPECT_STREQ("/etc/Key.pem", Host_getCertificateKey(H));

    Host_setAppBase(H, dir.c_str());
    EXPECT_EQ(dir, Host_getAppBase(H));
    std::string file = dir + "/file";
    std::ofstream(file) << "x";
    // Both a path that does not exist and a regular file are refused.
    for (const std::string &bad : {dir + "/none", file})
        EXPECT_EQ("AssertException: Host appbase '" + bad + "' is not a directory",
                  CAUGHT(Host_setAppBase(H, bad.c_str())));
    EXPECT_EQ(dir, Host_getAppBase(H)); // unchanged by a refusal
}

TEST_F(HostTest, LoggersAreOwnedUnbufferedAndTheAccessLogHasNoTimestamp) {
    std::string app = dir + "/app.log", app2 = dir + "/app2.log", access = dir + "/access.log";
    Host_setLogger(H, Logger_new(app.c_str()));
    Logger_log(Host_getLogger(H), "first\n");
    // The app log prefixes each line (hence the search for " first") and writes it straight to the
    // file.
    EXPECT_NE(std::string::npos, contents(app).find(" first\n")); // written at once
    Host_setLogger(H, Logger_new(app2.c_str())); // the first is freed (ASan would see a leak)
    EXPECT_EQ(app2, Logger_getFileName(Host_getLogger(H)));

    Host_setAccessLogger(H, Logger_new(access.c_str()));
    EXPECT_FALSE(Logger_getTimestamp(Host_getAccessLogger(H)));
    // The second access logger opens the same file, and the first one, which never logged a line,
    // is freed.
    Host_setAccessLogger(H, Logger_new(access.c_str()));
    Logger_log(Host_getAccessLogger(H), "127.0.0.1 - - line\n");
    Host_free(&H); // closes both logs, flushing the buffered access log
    // The file holds exactly the line, with no stamp in front of it.
    EXPECT_EQ("127.0.0.1 - - line\n", contents(access));
}

TEST_F(HostTest, ClientConfigurationIsMadeOnceOnFirstUse) {
    std::vector<SSLClientConfig_T> seen(8);
    std::vector<std::thread> threads;
    // Eight threads ask at once; if a configuration were made more than once, the set below would
    // hold more than one pointer.
    for (auto &s : seen) threads.emplace_back([&] { s = Host_getSSLClientConfig(H); });
    for (auto &t : threads) t.join();
    ASSERT_NE(nullptr, seen[0]);
    EXPECT_EQ(1u, std::set<SSLClientConfig_T>(seen.begin(), seen.end()).size());
    EXPECT_TRUE(SSLClientConfig_hostnameVerification(seen[0])); // the defaults

    SSLClientConfig_T mine = SSLClientConfig_new();
    SSLClientConfig_setAllowSelfSigned(mine, true);
    Host_setSSLClientConfig(H, mine); // the default one is freed
    EXPECT_EQ(mine, Host_getSSLClientConfig(H));
    // Setting the current configuration again must not free it, or the getter below would return
    // freed memory.
    Host_setSSLClientConfig(H, mine); // setting it again keeps it
    EXPECT_TRUE(SSLClientConfig_allowSelfSigned(Host_getSSLClientConfig(H)));
}

TEST_F(HostTest, MapChoosesTheLongestWholeSegmentContextPath) {
    // Without contexts or a default context, mapping has no fallback.
    EXPECT_EQ(nullptr, Host_map(H, "/app")); // no contexts, no default
    Context_T root = Context_new();
    Context_setContextPath(root, "");
    Host_setDefaultContext(H, root);
    Context_T app = context("/app");
    // The trailing slash is trimmed when the path is stored, so this context is found under
    // "/app/list" below.
    Context_T list = context("/app/list/");
    Context_T other = context("/other");
    EXPECT_EQ(root, Host_getDefaultContext(H));
    EXPECT_EQ(H, Context_getHost(app));
    struct {
        const char *uri;
        Context_T expected;
    } cases[] = {
        {"/app", app},
        {"/app/", app},
        {"/app/x", app},
        {"/app/list", list},
        {"/app/list/x/y", list},
        {"/app/listing", app},
        {"/application", root},
        {"/", root},
        {"", root},
        {nullptr, root},
        {"/other/a", other},
        {"/APP", root},
        {"app", root},
        {"//app", root},
        {"/x/app", root},
    };
    for (auto &c : cases) EXPECT_EQ(c.expected, Host_map(H, c.uri)) << (c.uri ? c.uri : "null");

    // Only the first 1024 characters are looked at
    std::string longUri = "/app/" + std::string(1019, 'x');
    EXPECT_EQ(app, Host_map(H, (longUri + "/more").c_str()));

    EXPECT_EQ(list, Host_getContext(H, "/app/list"));
    // Lookup by path is exact and the key is stored trimmed, so the untrimmed form misses.
    EXPECT_EQ(nullptr, Host_getContext(H, "/app/list/"));
    // The length of "/app" is 4.
    EXPECT_EQ(4, Context_getPathLength(app));
}

TEST_F(HostTest, AContextUnderATakenPathReplacesTheOldOne) {
    context("/app");
    Context_T second = context("/app/"); // the same path once trimmed: the first is freed
    EXPECT_EQ(second, Host_getContext(H, "/app"));
    EXPECT_EQ(second, Host_map(H, "/app/x"));
    // The table's key is the path of the context it holds, not that of the freed one: a
    // context made now takes the freed context's memory
    Context_T other = context("/zzzzzzzz");
    EXPECT_EQ(second, Host_getContext(H, "/app"));
    EXPECT_EQ(second, Host_map(H, "/app/x"));
    EXPECT_EQ(other, Host_getContext(H, "/zzzzzzzz"));
    Context_T third = context("/app"); // ASan sees a leak or a double free
    EXPECT_EQ(third, Host_getContext(H, "/app"));

    // Adding the default context again changes nothing
    Context_T root = Context_new();
    Context_setContextPath(root, "");
    Host_setDefaultContext(H, root);
    // Adding the default context as an ordinary context as well leaves it in place.
    Host_addContext(H, root);
    EXPECT_EQ(root, Host_getDefaultContext(H));
    // A new context with the empty path replaces the default too
    Context_T root2 = context("");
    EXPECT_EQ(root2, Host_getDefaultContext(H));
    EXPECT_EQ(root2, Host_map(H, "/nothing"));
}

TEST_F(HostTest, StartAndStopOrder) {
    Host_setName(H, "example.com");
    context("/app");
    Container_Debug = 1;
    CaptureStdout();
    Host_start(H);
    std::string started = GetCapturedStdout();
    CaptureStdout();
    Host_stop(H);
    std::string stopped = GetCapturedStdout();
    Container_Debug = 0;
    // Starting traces the host before its contexts; stopping traces the contexts before the host.
    EXPECT_EQ("Host 'example.com' started\nContext '/app' for Host 'example.com' started\n",
              started);
    EXPECT_EQ("Context '/app' for Host 'example.com' stopped\nHost 'example.com' stopped\n",
              stopped);
    // Without a certificate, starting makes no server TLS context.
    EXPECT_EQ(nullptr, Host_getSSL(H)); // no certificate, no TLS context
}

TEST_F(HostTest, TLSServerContextLivesFromStartToStop) {
    std::string cert = dir + "/host.pem";
    // The command makes a self-signed P-256 certificate with its unencrypted key in the same file
    // and hides the tool's output; if the tool fails, the ASSERT ends the test.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout " +
                      cert + " -out " + cert +
                      " -days 1 -subj /CN=example.com "
                      ">/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));
    Host_setCertificate(H, cert.c_str()); // the key is in the certificate file
    EXPECT_EQ(nullptr, Host_getSSL(H));
    Host_start(H);
    // Host_start builds the server TLS context from the certificate, and Host_stop below releases
    // it.
    EXPECT_NE(nullptr, Host_getSSL(H));
    Host_stop(H);
    EXPECT_EQ(nullptr, Host_getSSL(H));
    Host_start(H); // freed with the host when it is not stopped

    Host_T broken = Host_new();
    Host_setCertificate(broken, (dir + "/missing.pem").c_str());
    // A missing certificate file makes start raise an IOException whose message begins with the
    // text checked here.
    EXPECT_EQ(0u, CAUGHT(Host_start(broken)).find("IOException: Error loading CA file"));
    // The failed start leaves no TLS context behind, so the broken host can be freed straight
    // away.
    EXPECT_EQ(nullptr, Host_getSSL(broken));
    Host_free(&broken);
}
