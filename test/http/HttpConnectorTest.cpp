/*
 * Checks the HttpConnector settings object through its public getters and setters, with a fresh
 * connector for each test from the fixture. The tests cover the defaults of a new connector,
 * setters that accept or refuse values at the ends of their ranges, strings the connector copies
 * rather than keeps, the parse of a TLS version text into two numeric bounds, and the assertions
 * raised for a null handle. Refusals are seen through CAUGHT, whose text is compared with the
 * assertion message. Each refusal is then followed by a read that shows the stored value did not
 * change.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "TestUtil.h"
#include "http/HttpConnector.h"
#include "ssl/SSLClientConfig.h"

namespace {

// Each test gets its own connector in SetUp, so settings changed by one test never carry over into
// another.
struct HttpConnectorTest : ::testing::Test {
    HttpConnector_T H = nullptr;
    void SetUp() override { H = HttpConnector_new(); }
    // The null check is needed because NullConnectorIsAnAssertion frees H itself, and a successful
    // free sets the handle to null; freeing again would raise the "H && *H" assertion.
    void TearDown() override {
        if (H) HttpConnector_free(&H);
    }
};

} // namespace

TEST_F(HttpConnectorTest, NewConnectorHasTheDefaults) {
    EXPECT_EQ(8080, HttpConnector_getPort(H));
    EXPECT_FALSE(HttpConnector_getSecure(H));
    EXPECT_STREQ("http", HttpConnector_getScheme(H));
    EXPECT_EQ(4, HttpConnector_getIPVersion(H));
    EXPECT_EQ(nullptr, HttpConnector_getBindAddress(H));
    EXPECT_EQ(0, HttpConnector_getProxyPort(H));
    EXPECT_EQ(nullptr, HttpConnector_getProxyName(H));
    EXPECT_EQ(nullptr, HttpConnector_getProxyScheme(H));
    EXPECT_EQ(0, HttpConnector_getRedirectPort(H));
    EXPECT_FALSE(HttpConnector_getEnableLookups(H));
    EXPECT_EQ(128, HttpConnector_getProcessorThreads(H));
    EXPECT_EQ(30, HttpConnector_getProcessorTimeout(H));
    EXPECT_EQ(30, HttpConnector_getConnectionTimeout(H));
    EXPECT_EQ(51200000, HttpConnector_getContentLengthLimit(H));
    EXPECT_EQ(32768, HttpConnector_getContentLengthBufferLimit(H));
    EXPECT_STREQ(SSL_DefaultCiphers, HttpConnector_getCiphers(H));
    // This compares pointers, not text: the default cipher list is a copy owned by the connector,
    // so a later setCiphers can replace it without touching SSL_DefaultCiphers.
    EXPECT_NE(SSL_DefaultCiphers, HttpConnector_getCiphers(H)); // its own copy
    // This is the same value the TLS text "1.2" gives in TLSVersionTextSetsBothBounds, and a max
    // of 0 is what an empty upper side such as "1.3:" gives.
    EXPECT_EQ(771, HttpConnector_getMinTLSVersion(H));
    EXPECT_EQ(0, HttpConnector_getMaxTLSVersion(H));
    EXPECT_EQ(nullptr, HttpConnector_getEngine(H));
}

// Each setter with values it takes, read back through its getter
TEST_F(HttpConnectorTest, SettersTakeValidValues) {
    // There is one row per integer setting, and the lambdas capture by reference, so they act on
    // the fixture's current connector H each time they run.
    struct {
        const char *name;
        std::function<void(int)> set;
        std::function<int()> get;
        std::vector<int> values;
    } cases[] = {
        {"port",
         [&](int v) { HttpConnector_setPort(H, v); },
         [&] { return HttpConnector_getPort(H); },
         {0, 1, 80, 443, 65535}},
        {"redirectPort",
         [&](int v) { HttpConnector_setRedirectPort(H, v); },
         [&] { return HttpConnector_getRedirectPort(H); },
         {0, 8443, 65535}},
        {"proxyPort",
         [&](int v) { HttpConnector_setProxyPort(H, v); },
         [&] { return HttpConnector_getProxyPort(H); },
         {0, 443, 65535}},
        {"processors",
         [&](int v) { HttpConnector_setProcessorThreads(H, v); },
         [&] { return HttpConnector_getProcessorThreads(H); },
         {1, 2, 1000}},
        {"processorTimeout",
         [&](int v) { HttpConnector_setProcessorTimeout(H, v); },
         [&] { return HttpConnector_getProcessorTimeout(H); },
         {0, 1, 3600, HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT}},
        {"contentLengthLimit",
         [&](int v) { HttpConnector_setContentLengthLimit(H, v); },
         [&] { return HttpConnector_getContentLengthLimit(H); },
         {0, 1, INT_MAX}},
        {"contentLengthBufferLimit",
         [&](int v) { HttpConnector_setContentLengthBufferLimit(H, v); },
         [&] { return HttpConnector_getContentLengthBufferLimit(H); },
         {0, 8192, INT_MAX}},
        {"connectionTimeout",
         [&](int v) { HttpConnector_setConnectionTimeout(H, v); },
         [&] { return HttpConnector_getConnectionTimeout(H); },
         {0, 1, 5, 3600}},
        {"ipversion",
         [&](int v) { HttpConnector_setIPVersion(H, v); },
         [&] { return HttpConnector_getIPVersion(H); },
         {6, 4}},
    };
    // Values run in table order against one connector, so each read checks the value just set
    // rather than a default. The rows hold range ends that must be accepted: 0 and 65535 for
    // ports, INT_MAX for the two content limits, and HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT itself.
    for (auto &c : cases)
        for (int v : c.values) {
            // An empty CAUGHT text means the setter raised nothing; the name and value are
            // streamed so that a failing row can be found.
            EXPECT_EQ("", CAUGHT(c.set(v))) << c.name << " " << v;
            EXPECT_EQ(v, c.get()) << c.name;
        }
}

// Each refusal raises its assertion and leaves the value as it was
TEST_F(HttpConnectorTest, SettersRefuseOutOfRangeValues) {
    // Assertion messages name the failed condition, so rows for the same setter differ by the
    // bound that was crossed: -1 gives "port >= 0" and 65536 gives "port <= 65535".
    struct {
        std::function<void()> set;
        std::function<int()> get;
        const char *message;
    } cases[] = {
        {[&] { HttpConnector_setPort(H, -1); }, [&] { return HttpConnector_getPort(H); },
         "AssertException: port >= 0"},
        {[&] { HttpConnector_setPort(H, INT_MIN); }, [&] { return HttpConnector_getPort(H); },
         "AssertException: port >= 0"},
        {[&] { HttpConnector_setPort(H, 65536); }, [&] { return HttpConnector_getPort(H); },
         "AssertException: port <= 65535"},
        {[&] { HttpConnector_setRedirectPort(H, -1); },
         [&] { return HttpConnector_getRedirectPort(H); }, "AssertException: redirectPort >= 0"},
        {[&] { HttpConnector_setRedirectPort(H, 70000); },
         [&] { return HttpConnector_getRedirectPort(H); },
         "AssertException: redirectPort <= 65535"},
        {[&] { HttpConnector_setProxyPort(H, -443); },
         [&] { return HttpConnector_getProxyPort(H); }, "AssertException: proxyPort >= 0"},
        {[&] { HttpConnector_setProxyPort(H, 65536); },
         [&] { return HttpConnector_getProxyPort(H); }, "AssertException: proxyPort <= 65535"},
        {[&] { HttpConnector_setProcessorThreads(H, 0); },
         [&] { return HttpConnector_getProcessorThreads(H); }, "AssertException: processors > 0"},
        {[&] { HttpConnector_setProcessorThreads(H, -5); },
         [&] { return HttpConnector_getProcessorThreads(H); }, "AssertException: processors > 0"},
        {[&] { HttpConnector_setProcessorTimeout(H, -1); },
         [&] { return HttpConnector_getProcessorTimeout(H); }, "AssertException: timeout >= 0"},
        {[&] { HttpConnector_setProcessorTimeout(H, HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT + 1); },
         [&] { return HttpConnector_getProcessorTimeout(H); },
         "AssertException: timeout <= HTTP_CONNECTOR_MAX_PROCESSOR_TIMEOUT"},
        {[&] { HttpConnector_setContentLengthLimit(H, -1); },
         [&] { return HttpConnector_getContentLengthLimit(H); }, "AssertException: limit >= 0"},
        {[&] { HttpConnector_setContentLengthBufferLimit(H, -1); },
         [&] { return HttpConnector_getContentLengthBufferLimit(H); },
         "AssertException: limit >= 0"},
    };
    for (auto &c : cases) {
        // The value is read before each refusal and compared after it, which shows that every
        // setter here checks its argument before storing anything.
        int before = c.get();
        EXPECT_EQ(c.message, CAUGHT(c.set()));
        EXPECT_EQ(before, c.get()) << c.message;
    }
}

// The scheme follows the secure flag in both directions, so turning security off again gives back
// "http".
TEST_F(HttpConnectorTest, SecureChangesTheScheme) {
    HttpConnector_setSecure(H, true);
    EXPECT_TRUE(HttpConnector_getSecure(H));
    EXPECT_STREQ("https", HttpConnector_getScheme(H));
    HttpConnector_setSecure(H, false);
    EXPECT_STREQ("http", HttpConnector_getScheme(H));
}

TEST_F(HttpConnectorTest, BindAddressStarMeansAllAddresses) {
    char address[] = "127.0.0.1";
    HttpConnector_setBindAddress(H, address);
    // Changing the caller's buffer after the call must not show through the getter, which shows
    // that setBindAddress stores a copy.
    address[0] = 'X'; // the connector keeps its own copy
    EXPECT_STREQ("127.0.0.1", HttpConnector_getBindAddress(H));
    // "*" and nullptr both clear the address, so a null result from the getter stands for binding
    // to all addresses.
    HttpConnector_setBindAddress(H, "*");
    EXPECT_EQ(nullptr, HttpConnector_getBindAddress(H));
    HttpConnector_setBindAddress(H, "::1");
    EXPECT_STREQ("::1", HttpConnector_getBindAddress(H));
    HttpConnector_setBindAddress(H, nullptr);
    EXPECT_EQ(nullptr, HttpConnector_getBindAddress(H));
}

// Seconds in, seconds out; a count too large for milliseconds is held at the limit
TEST_F(HttpConnectorTest, ConnectionTimeoutIsSecondsOutside) {
    // The timeout is given and read back in seconds. INT_MAX seconds cannot be held as
    // milliseconds in an int, so it reads back as INT_MAX / 1000 = 2147483, and INT_MIN likewise
    // reads back as -2147483; neither call raises an assertion.
    HttpConnector_setConnectionTimeout(H, 5);
    EXPECT_EQ(5, HttpConnector_getConnectionTimeout(H));
    HttpConnector_setConnectionTimeout(H, INT_MAX);
    EXPECT_EQ(INT_MAX / 1000, HttpConnector_getConnectionTimeout(H));
    HttpConnector_setConnectionTimeout(H, INT_MIN);
    EXPECT_EQ(INT_MIN / 1000, HttpConnector_getConnectionTimeout(H));
}

// name is a std::string whose first byte is overwritten after the call, so an unchanged getter
// result shows that the proxy name was copied.
TEST_F(HttpConnectorTest, ProxySettingsAreCopiedAndReplaced) {
    std::string name = "www.example.org";
    HttpConnector_setProxyName(H, name.c_str());
    HttpConnector_setProxyScheme(H, "https");
    HttpConnector_setProxyPort(H, 443);
    name[0] = 'X';
    EXPECT_STREQ("www.example.org", HttpConnector_getProxyName(H));
    EXPECT_STREQ("https", HttpConnector_getProxyScheme(H));
    EXPECT_EQ(443, HttpConnector_getProxyPort(H));
    // Not checked here: the configuration reader warns about odd schemes
    HttpConnector_setProxyScheme(H, "gopher");
    EXPECT_STREQ("gopher", HttpConnector_getProxyScheme(H));
    // A null name clears the stored proxy name, just as a null bind address does.
    HttpConnector_setProxyName(H, nullptr);
    EXPECT_EQ(nullptr, HttpConnector_getProxyName(H));
    HttpConnector_setEnableLookups(H, true);
    EXPECT_TRUE(HttpConnector_getEnableLookups(H));
    HttpConnector_setRedirectPort(H, 8443);
    EXPECT_EQ(8443, HttpConnector_getRedirectPort(H));
}

TEST_F(HttpConnectorTest, CiphersAreReplacedOnlyWhenTheyDiffer) {
    HttpConnector_setCiphers(H, "HIGH:!aNULL");
    // The pointer is kept so a later call can show whether the stored copy was replaced.
    const char *stored = HttpConnector_getCiphers(H);
    EXPECT_STREQ("HIGH:!aNULL", stored);
    // This passes a different buffer holding equal text; the comparison is on contents, so the
    // stored copy and its address stay.
    HttpConnector_setCiphers(H, std::string("HIGH:!aNULL").c_str());
    EXPECT_EQ(stored, HttpConnector_getCiphers(H)); // the same text keeps the same copy
    HttpConnector_setCiphers(H, "high:!aNULL");     // differs by case: replaced
    EXPECT_STREQ("high:!aNULL", HttpConnector_getCiphers(H));
    // A null cipher list is refused with an assertion, and the previous list stays in place.
    EXPECT_EQ("AssertException: ciphers", CAUGHT(HttpConnector_setCiphers(H, nullptr)));
    EXPECT_STREQ("high:!aNULL", HttpConnector_getCiphers(H));
}

// A text of "min:max" sets both bounds, and a single version sets both to that version. An empty
// side gives 0: ":1.3" gives min 0 and "1.3:" gives max 0. In these rows "1.2" maps to 771 and
// "1.3" to 772.
TEST_F(HttpConnectorTest, TLSVersionTextSetsBothBounds) {
    struct {
        const char *text;
        int min, max;
    } cases[] = {
        {"1.3", 772, 772}, {"1.2:1.3", 771, 772}, {"1.2", 771, 771},
        {"1.3:", 772, 0},  {":1.3", 0, 772},
    };
    for (auto &c : cases) {
        EXPECT_EQ("", CAUGHT(HttpConnector_setTLSVersion(H, c.text))) << c.text;
        EXPECT_EQ(c.min, HttpConnector_getMinTLSVersion(H)) << c.text;
        EXPECT_EQ(c.max, HttpConnector_getMaxTLSVersion(H)) << c.text;
    }
    // A text that does not parse is refused and the bounds stay as they were
    HttpConnector_setTLSVersion(H, "1.2:1.3");
    // Before these rows the bounds are set to 771 and 772 by "1.2:1.3", so each refusal can check
    // that neither bound moved. The rows cover a reversed range, an unsupported version, an empty
    // text and a null text, each with its own message.
    struct {
        const char *text, *message;
    } bad[] = {
        {"1.3:1.2", "AssertException: TLS min > TLS max"},
        {"1.1", "AssertException: Unsupported tls version '1.1'"},
        {"", "AssertException: Invalid tls format string"},
        {nullptr, "AssertException: versions"},
    };
    for (auto &b : bad) {
        EXPECT_EQ(b.message, CAUGHT(HttpConnector_setTLSVersion(H, b.text)));
        EXPECT_EQ(771, HttpConnector_getMinTLSVersion(H)) << b.message;
        EXPECT_EQ(772, HttpConnector_getMaxTLSVersion(H)) << b.message;
    }
}

TEST_F(HttpConnectorTest, EngineIsKeptAsGiven) {
    // Only the address is used: the connector stores and returns the pointer, and the test never
    // reads the int.
    int engine; // opaque to the connector
    HttpConnector_setEngine(H, (Engine_T)&engine);
    EXPECT_EQ((Engine_T)&engine, HttpConnector_getEngine(H));
    HttpConnector_setEngine(H, nullptr);
    EXPECT_EQ(nullptr, HttpConnector_getEngine(H));
}

TEST_F(HttpConnectorTest, NullConnectorIsAnAssertion) {
    HttpConnector_T none = nullptr;
    // Each call checks its handle first and raises "H"; start raises the same assertion as the
    // getters and setters.
    EXPECT_EQ("AssertException: H", CAUGHT(HttpConnector_getPort(none)));
    EXPECT_EQ("AssertException: H", CAUGHT(HttpConnector_setPort(none, 80)));
    EXPECT_EQ("AssertException: H", CAUGHT(HttpConnector_setTLSVersion(none, "1.3")));
    EXPECT_EQ("AssertException: H", CAUGHT(HttpConnector_getScheme(none)));
    EXPECT_EQ("AssertException: H", CAUGHT(HttpConnector_start(none)));
    // free takes the address of the handle and asserts both that address and the handle it points
    // to, so a null pointer to a handle and a pointer to a null handle both fail.
    EXPECT_EQ("AssertException: H && *H", CAUGHT(HttpConnector_free(&none)));
    EXPECT_EQ("AssertException: H && *H", CAUGHT(HttpConnector_free(nullptr)));
    // Freeing clears the handle
    HttpConnector_setBindAddress(H, "127.0.0.1");
    // Strings are set before freeing, so the free runs with owned copies of a bind address, a
    // proxy name and a proxy scheme in place.
    HttpConnector_setProxyName(H, "proxy");
    HttpConnector_setProxyScheme(H, "https");
    HttpConnector_free(&H);
    // free resets H to null, which is also why TearDown skips its own free after this test.
    EXPECT_EQ(nullptr, H);
}
