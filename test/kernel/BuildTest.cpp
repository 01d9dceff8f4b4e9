/*
 * Tests reading a server.xml file into a Build tree and starting it: which element may nest in
 * which, each element's attributes and their units, faults reported with the file and line, and
 * the shared state a reading sets up, such as the error log, the file cache, the mime map and the
 * thread's outbound TLS settings. Each test writes its file into a fresh temporary home and calls
 * Build_parse through CAUGHT, which gives the text of an exception or an empty string on success.
 * A failed reading leaves B null and its shared state given up. TearDown frees any tree left, then
 * destroys the error module and the reactor so the next test starts afresh.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Container.h"
#include "TestUtil.h"
#include "authenticate/Principal.h"
#include "authenticate/Realm.h"
#include "db/ConnectionPool.h"
#include "event/Reactor.h"
#include "http/HttpConnector.h"
#include "kernel/Build.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/Host.h"
#include "kernel/Logger.h"
#include "kernel/SessionManager.h"
#include "net/URL.h"
#include "ssl/SSLClientConfig.h"
#include "system/FileCache.h"
#include "thread/Thread.h"
#include "util/List.h"

#include <openssl/ssl.h>

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The element at index n of a list, or null
void *nth(List_T L, int n) {
    // n counts down with each element taken, so index 0 gives the first element.
    for (List_Iterator_T it = List_iterator(L); List_hasNext(it); n--) {
        void *e = List_next(&it);
        if (n == 0) return e;
    }
    return nullptr;
}

// A home with conf/, logs/, webapps/ROOT, webapps/app and an empty SQLite file
// db/users.db; each case writes its own conf/server.xml
struct BuildTest : ::testing::Test {
    TempDir temp{"buildtest"};
    const std::string home = temp.path;
    const std::string serverXml = home + "/conf/server.xml";
    // Set by a successful parse and freed in TearDown; stays null after a failed reading.
    Build_T B = nullptr;

    void SetUp() override {
        // Debug output is off so setting up the home prints nothing.
        Container_Debug = 0;
        // Directories that the attributes below point at; certs starts empty and tests write the
        // files they need.
        for (const char *dir : {"conf", "logs", "webapps/ROOT", "webapps/app", "db", "certs"})
            fs::create_directories(home + "/" + dir);
        // Contexts with a deployment descriptor of their own start without a warning
        for (const char *app : {"webapps/ROOT", "webapps/app"}) {
            fs::create_directories(home + "/" + app + "/WEB-INF");
            std::ofstream(home + "/" + app + "/WEB-INF/web.xml") << "<web-app/>\n";
        }
        // An empty users.db exists so realm URLs pointing at db/users.db find a file, while
        // db/missing.db does not.
        temp.write("db/users.db", "");
    }
    void TearDown() override {
        // A test may already have freed the tree, so only one left set is freed.
        if (B) Build_free(&B);
        // A failed reading leaves the error log open for the abort report
        Error_destroy();
        // Build_start uses the reactor, so it is freed to give each test a new one.
        Reactor_free();
        Container_Debug = 0;
    }
    // Writes server.xml and reads it; "" or the failure
    std::string parse(const std::string &xml) {
        temp.write("conf/server.xml", xml);
        // B is assigned only when Build_parse returns; on an exception it keeps its earlier value,
        // which the fault cases expect to be null.
        return CAUGHT(B = Build_parse(home.c_str(), serverXml.c_str()));
    }
    // The failure report of a fault on line
    std::string fault(const std::string &message, int line) const {
        return "AssertException: " + message + " -- in '" + serverXml + "' near line " +
               std::to_string(line);
    }
    // A file whose one Host (localhost, appBase webapps) holds hostBody and whose Engine
    // holds engineBody before it; each element on its own line from line 4
    static std::string inHost(const std::string &hostBody, const std::string &engineBody = "") {
        return "<Server>\n<Service>\n<Engine defaultHost=\"localhost\">\n" + engineBody +
               "<Host name=\"localhost\" appBase=\"webapps\">\n" + hostBody +
               "</Host>\n</Engine>\n</Service>\n</Server>\n";
    }
    static std::string inService(const std::string &serviceBody) {
        return "<Server>\n<Service>\n" + serviceBody + "</Service>\n</Server>\n";
    }
    HttpConnector_T firstConnector() {
        List_T connectors = Build_connectors(B);
        // A tree without connectors gives null here.
        return List_length(connectors) ? (HttpConnector_T)nth(connectors, 0) : nullptr;
    }
};

} // namespace

TEST_F(BuildTest, NullArgumentsAndMissingDefaultHost) {
    EXPECT_EQ("AssertException: containerHome", CAUGHT(Build_parse(nullptr, serverXml.c_str())));
    EXPECT_EQ("AssertException: server_xml", CAUGHT(Build_parse(home.c_str(), nullptr)));
    // An empty home has no base for relative paths
    temp.write("conf/server.xml", "<Server/>\n");
    EXPECT_EQ(fault("a->parsedHome && *a->parsedHome", 1),
              CAUGHT(Build_parse("", serverXml.c_str())));
    // A server without an engine reads, but has nothing to start
    ASSERT_EQ("", parse("<Server/>\n"));
    // Reading succeeds, but anything that needs the default host fails, and each caller has its
    // own message.
    EXPECT_EQ("AssertException: The Default Host is not defined", CAUGHT(Build_defaultHost(B)));
    EXPECT_EQ("AssertException: Default host is not defined", CAUGHT(Build_start(B)));
    EXPECT_EQ(nullptr, Build_findHost(B, "localhost"));
    EXPECT_EQ(0, List_length(Build_connectors(B)));
    // A realm exists even without a Realm element, but it has no database.
    EXPECT_NE(nullptr, Build_realm(B));
    EXPECT_EQ(nullptr, Realm_getDatabase(Build_realm(B)));
}

TEST_F(BuildTest, FaultsNameTheFileAndLine) {
    const std::string connectorIn = "<Connector port=\"8080\"/>\n";
    struct {
        std::string xml, message;
        int line;
    } cases[] = {
        // The element tree
        {"<Config/>\n", "XML parse error -- invalid element <Config>", 1},
        {"<Server>\n<Engine defaultHost=\"localhost\"/>\n</Server>\n",
         "XML parse error -- element <Engine> not allowed inside <Server>", 2},
        {inService("<Host name=\"localhost\" appBase=\"webapps\"/>\n"),
         "XML parse error -- element <Host> not allowed inside <Service>", 3},
        {inHost("", connectorIn),
         "XML parse error -- element <Connector> not allowed inside <Engine>", 4},
        {inHost("<Realm url=\"sqlite:///db/users.db\"/>\n"),
         "XML parse error -- element <Realm> not allowed inside <Host>", 5},
        {inHost("<SSLClientConfig>\n<Context path=\"\" docBase=\"ROOT\"/>\n</SSLClientConfig>\n"),
         "XML parse error -- element <Context> not allowed inside <SSLClientConfig>", 6},
        {"<Server/>\n<Service/>\n", "XML parse error -- invalid element Service;", 2},
        {"<Server>\n</Service>\n", "XML parse error -- invalid element </Service>", 2},
        {inHost("<Context path=\"\" docBase=\"ROOT\">\n</SSLClientConfig>\n"),
         "XML parse error -- invalid element </SSLClientConfig>", 6},
        // An element left open fails the reader at the end of the input
        {"<Server>\n<Service>\n</Service>\n",
         "XML parse error -- Parse error at line [4] near \"\" -- syntax error", 4},
        {"<!-- nothing -->\n", "The XML Parser is not in the correct stop state", 2},
        {"<Server>\n<Service/>\ntext\n</Server>\n",
         "XML parse error -- Parse error at line [3] near \"text\n</Server>\n\" -- syntax error",
         3},
        // Connector
        {inService("<Connector ipversion=\"5\"/>\n"),
         "Configure parameter(ipversion): Invalid IP-version (5)", 3},
        {inService("<Connector busyPoll=\"10001\"/>\n"),
         "Configure parameter(busyPoll): Invalid value (10001)", 3},
        {inService("<Connector busyPoll=\"-1\"/>\n"),
         "Configure parameter(busyPoll): Invalid value (-1)", 3},
        {inService("<Connector port=\"x80\"/>\n"),
         "The value 'x80' given in <Connector> attribute 'port' is not a number", 3},
        // A number beyond int is not cut down to another port
        {inService("<Connector port=\"4294967376\"/>\n"),
         "The value '4294967376' given in <Connector> attribute 'port' is not a number", 3},
        {inService("<Connector contentLengthLimit=\"MB\"/>\n"),
         "The value 'MB' given in <Connector> attribute 'contentLengthLimit' is not a valid number",
         3},
        {inService("<Connector contentLengthLimit=\"3GB\"/>\n"),
         "The value '3GB' given in <Connector> attribute 'contentLengthLimit' is not a valid "
         "number",
         3},
        // A worker counts processorTimeout in milliseconds in an int: at most a day
        {inService("<Connector processorTimeout=\"-1\"/>\n"),
         "The value '-1' given in <Connector> attribute 'processorTimeout' is not between 0 and "
         "86400 seconds",
         3},
        {inService("<Connector processorTimeout=\"-5s\"/>\n"),
         "The value '-5s' given in <Connector> attribute 'processorTimeout' is not between 0 and "
         "86400 seconds",
         3},
        {inService("<Connector processorTimeout=\"86401\"/>\n"),
         "The value '86401' given in <Connector> attribute 'processorTimeout' is not between 0 "
         "and 86400 seconds",
         3},
        {inService("<Connector processorTimeout=\"25d\"/>\n"),
         "The value '25d' given in <Connector> attribute 'processorTimeout' is not between 0 and "
         "86400 seconds",
         3},
        {inService("<Connector processorTimeout=\"2147484\"/>\n"),
         "The value '2147484' given in <Connector> attribute 'processorTimeout' is not between 0 "
         "and 86400 seconds",
         3},
        {inService("<Connector connectionTimeout=\"soon\"/>\n"),
         "The value 'soon' given in <Connector> attribute 'connectionTimeout' is not a valid "
         "number",
         3},
        // Engine
        // (a start tag is reported once the reader knows whether text follows it)
        {inService("<Engine>\n</Engine>\n"),
         "The defaultHost attribute was not defined in the <Engine> element", 4},
        {inService("<Engine defaultHost=\"localhost\" fileCache=\"lots\"/>\n"),
         "The value 'lots' given in <Engine> attribute 'fileCache' is not a valid number", 3},
        // ErrorLogger
        {inHost("", "<ErrorLogger fileName=\"error.log\"/>\n"),
         "The directory attribute in <ErrorLogger> is not defined", 4},
        {inHost("", "<ErrorLogger directory=\"logs\"/>\n"),
         "The fileName attribute in <ErrorLogger> is not defined", 4},
        {inHost("", "<ErrorLogger directory=\"nologs\" fileName=\"error.log\"/>\n"),
         "The directory '" + home +
             "/nologs' specified in the directory attribute in <ErrorLogger> does not exist or "
             "cannot be resolved",
         4},
        {inHost("", "<ErrorLogger directory=\"logs\" fileName=\"error.log\" rotate=\"hour\"/>\n"),
         "<ErrorLogger>: invalid rotate value", 4},
        // Realm
        {inHost("", "<Realm/>\n"), "The url attribute was not defined in the <Realm> element", 4},
        {inHost("", "<Realm url=\"users.db\"/>\n"), "Invalid URL 'users.db' in <Realm>", 4},
        {inHost("", "<Realm url=\"mysql://localhost/users\"/>\n"),
         "Database protocol 'mysql' not supported in <Realm>", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" minConnections=\"30\"/>\n"),
         "minConnections is greater than maxConnections (30 > 20) in <Realm>\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" maxConnections=\"2\"/>\n"),
         "minConnections is greater than maxConnections (5 > 2) in <Realm>\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" minConnections=\"-1\"/>\n"),
         "minConnections in <Realm> has a negative value\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" maxConnections=\"-1\"/>\n"),
         "maxConnections in <Realm> has a negative value\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" reapConnections=\"0\"/>\n"),
         "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" reapConnections=\"86401\"/>\n"),
         "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" failureCount=\"-1\"/>\n"),
         "failureCount in <Realm> must be at least 0\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" addressFailureCount=\"many\"/>\n"),
         "The value 'many' given in <Realm> attribute 'addressFailureCount' is not a number", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" failureCacheSize=\"0\"/>\n"),
         "failureCacheSize in <Realm> must be at least 1\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" lockOutTime=\"0s\"/>\n"),
         "lockOutTime in <Realm> must be a time between 1ms and 365d\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" failureWindow=\"366d\"/>\n"),
         "failureWindow in <Realm> must be a time between 1ms and 365d\n", 4},
        {inHost("", "<Realm url=\"sqlite:///db/users.db\" addressFailureWindow=\"soon\"/>\n"),
         "The value 'soon' given in <Realm> attribute 'addressFailureWindow' is not a valid "
         "number",
         4},
        {inHost("", "<Realm url=\"sqlite:///db/missing.db\"/>\n"),
         "Realm database '" + home + "/db/missing.db' does not exist", 4},
        // Host
        {inService("<Engine defaultHost=\"localhost\">\n<Host appBase=\"webapps\"/>\n</Engine>\n"),
         "The name attribute was not defined in the <Host> element", 4},
        {inService("<Engine defaultHost=\"localhost\">\n<Host name=\"no-such-host.invalid\" "
                   "appBase=\"webapps\"/>\n</Engine>\n"),
         "Cannot resolve host 'no-such-host.invalid' given in <Host> attribute 'name'", 4},
        {inService("<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\"/>\n</Engine>\n"),
         "The appBase attribute was not defined in the <Host> element", 4},
        {inService("<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\" "
                   "appBase=\"nowhere\"/>\n</Engine>\n"),
         "The directory '" + home + "/nowhere' given in <Host> attribute 'appBase' does not exist",
         4},
        {inService(
             "<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\" appBase=\"webapps\" "
             "alias=\"no-such-host.invalid\"/>\n</Engine>\n"),
         "Cannot resolve host 'no-such-host.invalid' given in <Host> attribute 'alias'", 4},
        {inService(
             "<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\" appBase=\"webapps\" "
             "certificate=\"certs/none.pem\"/>\n</Engine>\n"),
         "Certificate file '" + home +
             "/certs/none.pem' given in <Host> certificate attribute does not exist",
         4},
        {inService(
             "<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\" appBase=\"webapps\" "
             "certificate=\"" +
             home + "/db/users.db\" certificateKey=\"certs/none.key\"/>\n</Engine>\n"),
         "Certificate private key file '" + home +
             "/certs/none.key' given in <Host> certificateKey attribute does not exist",
         4},
        {inService(
             "<Engine defaultHost=\"localhost\">\n<Host name=\"localhost\" "
             "appBase=\"webapps\"/>\n<Host name=\"LOCALHOST\" appBase=\"webapps\"/>\n</Engine>\n"),
         "A host with the name 'localhost' has already been added", 5},
        // Context
        {inHost("<Context docBase=\"app\"/>\n"),
         "The path attribute was not defined in the <Context> element", 5},
        {inHost("<Context path=\"app\" docBase=\"app\"/>\n"),
         "Invalid path attribute in <Context> element", 5},
        {inHost("<Context path=\"/" + std::string(1023, 'a') + "\" docBase=\"app\"/>\n"),
         "Invalid path attribute in <Context> element", 5},
        {inHost("<Context path=\"/app\"/>\n"),
         "The docBase attribute was not defined in the <Context> element", 5},
        {inHost("<Context path=\"/app\" docBase=\"nowhere\"/>\n"),
         "The directory '" + home +
             "/webapps/nowhere' given in <Context> attribute 'docBase' does not exist",
         5},
        {inHost("<Context path=\"/app\" docBase=\"app\" sessionTimeout=\"0\"/>\n"),
         "sessionTimeout must be > 0", 5},
        {inHost("<Context path=\"/app\" docBase=\"app\" sessionAccessInterval=\"500ms\"/>\n"),
         "sessionAccessInterval must be > 0", 5},
        {inHost("<Context path=\"/app\" docBase=\"app\" maxActiveSessions=\"many\"/>\n"),
         "The value 'many' given in <Context> attribute 'maxActiveSessions' is not a number", 5},
        // Loggers
        {inHost("<Logger directory=\"logs\" fileName=\"app.log\" rotate=\"year\"/>\n"),
         "<Logger> for <Host> 'localhost': invalid rotate value", 5},
        {inHost("<AccessLogger directory=\"logs\" fileName=\"access.log\" rotate=\"\"/>\n"),
         "<AccessLogger> for <Host> 'localhost': invalid rotate value", 5},
        {inHost("<AccessLogger fileName=\"access.log\"/>\n"),
         "The directory attribute in <AccessLogger> is not defined", 5},
        {inHost("<Logger directory=\"logs\"/>\n"),
         "The fileName attribute in <Logger> is not defined", 5},
        // Outbound TLS settings
        {inHost("<SSLClientConfig>\n<ClientCertificate keyPath=\"k\"/>\n</SSLClientConfig>\n"),
         "<ClientCertificate> missing required path attribute", 6},
        {inHost("<SSLClientConfig>\n<ClientCertificate path=\"c\" "
                "keyPath=\"\"/>\n</SSLClientConfig>\n"),
         "<ClientCertificate> missing required keyPath attribute", 6},
        {inHost("<SSLClientConfig>\n<ClientCertificate path=\"" + home + "/none.pem\" keyPath=\"" +
                home + "/db/users.db\"/>\n</SSLClientConfig>\n"),
         "<ClientCertificate> the path attribute '" + home +
             "/none.pem' is not a file or does not exist",
         6},
        {inHost("<SSLClientConfig>\n<ClientCertificate path=\"" + home +
                "/db/users.db\" keyPath=\"" + home + "/db\"/>\n</SSLClientConfig>\n"),
         "<ClientCertificate> the keyPath attribute '" + home +
             "/db' is not a file or does not exist",
         6},
        {inHost("<SSLClientConfig>\n<CACertificatePath/>\n</SSLClientConfig>\n"),
         "<CACertificatePath> missing required path attribute", 6},
        {inHost(
             "<SSLClientConfig>\n<CACertificatePath path=\"/no/such/ca\"/>\n</SSLClientConfig>\n"),
         "<CACertificatePath> '/no/such/ca' does not exist", 6},
        {inHost("<SSLClientConfig>\n<HandshakeTimeout value=\"0ms\"/>\n</SSLClientConfig>\n"),
         "HandshakeTimeout must be > 0", 6},
        {inHost("<SSLClientConfig>\n<HandshakeTimeout value=\"never\"/>\n</SSLClientConfig>\n"),
         "The value 'never' given in <HandshakeTimeout> attribute 'value' is not a valid number",
         6},
    };
    for (const auto &c : cases) {
        // Warnings printed while reading are captured and dropped so they do not mix with the test
        // output.
        CaptureStderr();
        std::string got = parse(c.xml);
        GetCapturedStderr();
        EXPECT_EQ(fault(c.message, c.line), got) << c.xml;
        // A failed reading gives no tree.
        EXPECT_EQ(nullptr, B);
        // The tree is given up with its singletons: the next reading starts afresh
        EXPECT_EQ("AssertException: mimeMapping", CAUGHT(Config_getMimeType("a.html"))) << c.xml;
        // Closing the error module after each case ends any error log the failed reading left open
        // before the next one starts.
        Error_destroy();
    }
}

TEST_F(BuildTest, DebugReportsTheSteps) {
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    std::string got = parse(inHost(""));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ("", got);
    // The reading steps come first, then the default host, and last a warning because the home has
    // no conf/web.xml.
    EXPECT_EQ("Start parsing the server xml file\nEnd parsing the server xml file\n"
              "Setting Host 'localhost' as default Host\n"
              "Warning: default Deployment Descriptor not found in '" +
                  home + "/conf/web.xml'\n",
              out);
}

TEST_F(BuildTest, FaultsAfterReadingCarryNoLine) {
    // The default host is looked up once the whole file is read
    std::string xml = inHost("");
    size_t at = xml.find("defaultHost=\"localhost\"");
    // 'defaultHost="localhost"' is 23 characters and is swapped for a host that no Host element
    // defines.
    xml.replace(at, 23, "defaultHost=\"other\"");
    // This fault has no file and line part, because the check runs only after the whole file is
    // read.
    EXPECT_EQ("AssertException: Unknown Default Host 'other'", parse(xml));
    EXPECT_EQ(nullptr, B);
    // conf/web.xml reports its own faults
    temp.write("conf/web.xml",
               "<web-app>\n<mime-mapping>\n<servlet/>\n</mime-mapping>\n</web-app>\n");
    EXPECT_EQ("AssertException: XML parse error -- invalid element <servlet> in '" + home +
                  "/conf/web.xml' at line 3",
              parse(inHost("")));
    EXPECT_EQ(nullptr, B);
}

TEST_F(BuildTest, ConnectorValues) {
    // Times are in seconds: "2m" and "120" both give 120, "1.5m" gives 90 and "500ms" gives 0.
    // Sizes take decimal and binary units: "1MB" is 1000000 and "1MiB" is 1048576. The "port" row
    // read through getBusyPoll shows busy polling is 0 when not given, and the last row shows
    // "IPVersion" is accepted as well as "ipversion".
    struct {
        std::string attribute;
        int (*get)(HttpConnector_T);
        int expected;
    } cases[] = {
        {"connectionTimeout=\"2m\"", HttpConnector_getConnectionTimeout, 120},
        {"connectionTimeout=\"120\"", HttpConnector_getConnectionTimeout, 120},
        {"connectionTimeout=\"500ms\"", HttpConnector_getConnectionTimeout, 0},
        {"connectionTimeout=\"1.5m\"", HttpConnector_getConnectionTimeout, 90},
        {"processorTimeout=\"90s\"", HttpConnector_getProcessorTimeout, 90},
        {"processorTimeout=\"0\"", HttpConnector_getProcessorTimeout, 0},
        {"processorTimeout=\"1d\"", HttpConnector_getProcessorTimeout, 86400},
        {"contentLengthLimit=\"1MB\"", HttpConnector_getContentLengthLimit, 1000000},
        {"contentLengthLimit=\"1MiB\"", HttpConnector_getContentLengthLimit, 1048576},
        {"contentLengthBufferLimit=\"64kB\"", HttpConnector_getContentLengthBufferLimit, 64000},
        {"contentLengthBufferLimit=\"4096\"", HttpConnector_getContentLengthBufferLimit, 4096},
        {"maxPostSize=\"512kB\"", HttpConnector_getMaxPostSize, 512000},
        {"port=\"8443\"", HttpConnector_getPort, 8443},
        {"redirectPort=\"443\"", HttpConnector_getRedirectPort, 443},
        {"proxyPort=\"80\"", HttpConnector_getProxyPort, 80},
        {"processors=\"4\"", HttpConnector_getProcessorThreads, 4},
        {"ipversion=\"6\"", HttpConnector_getIPVersion, 6},
        {"busyPoll=\"100\"", HttpConnector_getBusyPoll, 100},
        {"port=\"80\"", HttpConnector_getBusyPoll, 0},
        {"IPVersion=\"4\"", HttpConnector_getIPVersion, 4},
    };
    for (const auto &c : cases) {
        // Each case reads its own file and frees the tree before the next.
        ASSERT_EQ("", parse(inService("<Connector " + c.attribute + "/>\n"))) << c.attribute;
        HttpConnector_T C = firstConnector();
        ASSERT_NE(nullptr, C);
        EXPECT_EQ(c.expected, c.get(C)) << c.attribute;
        Build_free(&B);
    }
    // Flags are true for "true" alone; text attributes are passed on
    CaptureStderr();
    // Secure="TRUE" turns out true, so the match ignores case, while "yes" leaves enableLookups
    // false; tls="1.3" sets the minimum TLS version.
    ASSERT_EQ("", parse(inService(
                      "<Connector Secure=\"TRUE\" enableLookups=\"yes\" address=\"127.0.0.1\" "
                      "proxyName=\"www.example.com\" ciphers=\"HIGH\" tls=\"1.3\" "
                      "proxyScheme=\"HTTPS\" bogus=\"1\"/>\n")));
    // An unknown attribute brings a warning, not a fault.
    EXPECT_EQ("Warning: Unknown configure parameter 'bogus'\n", GetCapturedStderr());
    HttpConnector_T C = firstConnector();
    EXPECT_TRUE(HttpConnector_getSecure(C));
    EXPECT_FALSE(HttpConnector_getEnableLookups(C));
    EXPECT_STREQ("127.0.0.1", HttpConnector_getBindAddress(C));
    EXPECT_STREQ("www.example.com", HttpConnector_getProxyName(C));
    EXPECT_STREQ("HIGH", HttpConnector_getCiphers(C));
    EXPECT_EQ(TLS1_3_VERSION, HttpConnector_getMinTLSVersion(C));
    // The proxy scheme is kept in lower case.
    EXPECT_STREQ("https", HttpConnector_getProxyScheme(C));
    Build_free(&B);
    // A doubtful proxy scheme is reported and kept
    CaptureStderr();
    ASSERT_EQ("", parse(inService("<Connector proxyScheme=\"FTP\"/>\n")));
    // An unexpected scheme is lower-cased, warned about and kept.
    EXPECT_EQ("Warning: proxyScheme should be http or https, not 'ftp'\n", GetCapturedStderr());
    EXPECT_STREQ("ftp", HttpConnector_getProxyScheme(firstConnector()));
}

TEST_F(BuildTest, RealmDatabase) {
    // A path under the home is rewritten to the file there
    ASSERT_EQ("", parse(inHost("", "<Realm url=\"sqlite:///db/users.db\" maxConnections=\"3\" "
                                   "minConnections=\"2\" reapConnections=\"60\"/>\n")));
    ConnectionPool_T pool = Realm_getDatabase(Build_realm(B));
    ASSERT_NE(nullptr, pool);
    // The path "/db/users.db" in the URL is taken as relative to the home.
    EXPECT_EQ(home + "/db/users.db", URL_getPath(ConnectionPool_getURL(pool)));
    // The pool starts with its minimum of 2 connections.
    EXPECT_EQ(2, ConnectionPool_size(pool)); // started with the minimum
    // The realm's lock-out settings as counts and milliseconds, in the order of the struct
    auto lockOut = [this]() {
        LoginGuard_Settings set = Realm_getLockOut(Build_realm(B));
        return std::vector<int64_t>{set.attempts,        set.window,        set.lockTime,
                                    set.addressAttempts, set.addressWindow, set.records};
    };
    // Without lock-out attributes the defaults hold
    EXPECT_EQ(std::vector<int64_t>({5, 300000, 300000, 20, 60000, 10000}), lockOut());
    Build_free(&B);
    // The lock-out settings: counts, and times with a unit or in seconds
    ASSERT_EQ("", parse(inHost("", "<Realm url=\"sqlite:///db/users.db\" failureCount=\"3\" "
                                   "failureWindow=\"10m\" lockOutTime=\"90\" "
                                   "addressFailureCount=\"0\" addressFailureWindow=\"1500ms\" "
                                   "failureCacheSize=\"50\"/>\n")));
    // "10m" gives 600000 ms, the bare "90" is seconds and gives 90000, "1500ms" gives 1500, and an
    // address failure count of 0 is accepted.
    EXPECT_EQ(std::vector<int64_t>({3, 600000, 90000, 0, 1500, 50}), lockOut());
    Build_free(&B);
    // An absolute path to an existing file is taken as it is; the scheme in any case
    ASSERT_EQ("", parse(inHost("", "<Realm url=\"SQLite://" + home + "/db/users.db\"/>\n")));
    pool = Realm_getDatabase(Build_realm(B));
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(home + "/db/users.db", URL_getPath(ConnectionPool_getURL(pool)));
    // With no connection attributes the pool starts with the default minimum of 5.
    EXPECT_EQ(5, ConnectionPool_size(pool));
    Build_free(&B);
    // A database that cannot be opened fails the reading
    temp.write("db/bad.db", std::string(4096, 'x'));
    std::string got = parse(inHost("", "<Realm url=\"sqlite:///db/bad.db\"/>\n"));
    // Only the start of the message is checked, since the text after it comes from the database
    // layer.
    EXPECT_EQ(0u, got.find("AssertException: Failed to start connection pool -- ")) << got;
    EXPECT_NE(std::string::npos, got.find(" -- in '" + serverXml + "' near line 4")) << got;
}

TEST_F(BuildTest, ElementNamesIgnoreCase) {
    // Element and attribute names in any case are read the same way, and a rotate value of "Week"
    // is accepted.
    ASSERT_EQ("", parse("<server><SERVICE><engine DEFAULTHOST=\"LocalHost\">"
                        "<errorlogger DIRECTORY=\"logs\" filename=\"error.log\" ROTATE=\"Week\"/>"
                        "<host NAME=\"localhost\" APPBASE=\"webapps\"><context PATH=\"\" "
                        "DOCBASE=\"ROOT\"/></host></engine></service></server>"));
    ASSERT_NE(nullptr, Error_getLogger());
    EXPECT_EQ(home + "/logs/error.log", Logger_getFileName(Error_getLogger()));
    EXPECT_TRUE(Logger_getRotate(Error_getLogger()));
    // The default host "LocalHost" finds the host named "localhost", so host names are compared
    // ignoring case.
    EXPECT_EQ(Build_findHost(B, "localhost"), Build_defaultHost(B));
    Build_free(&B);
    // Freeing the tree closed the error log
    EXPECT_EQ(nullptr, Error_getLogger());
}

TEST_F(BuildTest, ContextsAreCreatedOnceAndUpdated) {
    CaptureStderr();
    // The second element with path /app updates the context made by the first: its docBase
    // "nowhere" neither fails the reading nor replaces the first docBase, while its other
    // attributes apply.
    ASSERT_EQ("", parse(inHost("<Context path=\"/app\" docBase=\"app\" sessionTimeout=\"30m\" "
                               "maxActiveSessions=\"0\" bogus=\"x\"/>\n"
                               "<Context path=\"/app\" docBase=\"nowhere\" reloadable=\"true\" "
                               "saveSessions=\"true\" maxActiveSessions=\"10\" "
                               "sharedSessions=\"true\" sessionAccessInterval=\"2m\" "
                               "sessionCookieOnly=\"true\" allowDotFiles=\"true\"/>\n"
                               "<Context path=\"/abs\" docBase=\"" +
                               home +
                               "/webapps/app\" "
                               "sessionTimeout=\"500ms\"/>\n")));
    // An unknown Context attribute brings a warning, not a fault.
    EXPECT_EQ("Warning: Unknown configure parameter 'bogus'\n", GetCapturedStderr());
    // Host lookup ignores the case of the name.
    Host_T H = Build_findHost(B, "LOCALHOST");
    ASSERT_NE(nullptr, H);
    Context_T app = Host_getContext(H, "/app");
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(home + "/webapps/app", Context_getDocBase(app));
    // The first element's "30m" is 1800 seconds and is kept, since the second element does not set
    // sessionTimeout.
    EXPECT_EQ(1800, Context_getSessionTimeout(app));
    EXPECT_TRUE(Context_getReloadable(app));
    EXPECT_TRUE(Context_getSaveSessions(app));
    ASSERT_NE(nullptr, Context_getSessionManager(app));
    // The second element's 10 replaces the first element's 0.
    EXPECT_EQ(10, SessionManager_getMaxActiveSessions(Context_getSessionManager(app)));
    EXPECT_TRUE(SessionManager_isShared(Context_getSessionManager(app)));
    // "2m" is 120 seconds.
    EXPECT_EQ(120, SessionManager_getAccessInterval(Context_getSessionManager(app)));
    EXPECT_TRUE(Context_getSessionCookieOnly(app));
    EXPECT_TRUE(Context_getAllowDotFiles(app));
    Context_T abs = Host_getContext(H, "/abs");
    ASSERT_NE(nullptr, abs);
    // An absolute docBase is used as given, not joined to the appBase.
    EXPECT_EQ(home + "/webapps/app", Context_getDocBase(abs));
    // "500ms" is below a second and gives 0.
    EXPECT_EQ(0, Context_getSessionTimeout(abs));
    // Session ids in URLs and dot files are off unless asked for
    EXPECT_FALSE(Context_getSessionCookieOnly(abs));
    EXPECT_FALSE(Context_getAllowDotFiles(abs));
    EXPECT_EQ(nullptr, Context_getSessionManager(abs));
    // No root context in the file
    EXPECT_EQ(nullptr, Host_getDefaultContext(H));
}

TEST_F(BuildTest, FullConfiguration) {
    // Test certificates only need to be files here; the TLS contexts come at start
    temp.write("certs/server.pem", "certificate");
    temp.write("certs/server.key", "key");
    temp.write("certs/ca.pem", "ca");
    // The second host's appBase, with a ROOT directory in it.
    fs::create_directories(home + "/other/ROOT");
    // A nested directory for the host logger, given relative to the home.
    fs::create_directories(home + "/logs/hosts");
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!-- the whole server -->\n"
        "<Server>\n"
        " <Service>\n"
        "  <Connector port=\"8080\"/>\n"
        "  <Connector port=\"8443\" Secure=\"true\" redirectPort=\"0\"/>\n"
        "  <Engine defaultHost=\"LocalHost\" fileCache=\"2MB\">\n"
        "   <ErrorLogger directory=\"logs\" fileName=\"error.log\"/>\n"
        "   <Realm url=\"sqlite:///db/users.db\" minConnections=\"1\" maxConnections=\"4\"/>\n"
        "   <Host name=\"localhost\" appBase=\"webapps\" certificate=\"certs/server.pem\" "
        "certificateKey=\"" +
        home +
        "/certs/server.key\" address=\"127.0.0.1\">\n"
        "    <Logger directory=\"logs/hosts\" fileName=\"localhost.log\" timestamp=\"true\" "
        "rotate=\"day\"/>\n"
        "    <AccessLogger directory=\"" +
        home +
        "/logs\" fileName=\"access.log\" rotate=\"MONTH\"/>\n"
        "    <Context path=\"\" docBase=\"ROOT\"/>\n"
        "    <Context path=\"/app\" docBase=\"app\" saveSessions=\"true\"/>\n"
        "    <SSLClientConfig>\n"
        "     <SelfSignedCertificate allow=\"yes\"/>\n"
        "     <CipherSuites>\n      HIGH:\n      !aNULL\n     </CipherSuites>\n"
        "     <Protocols versions=\"1.3\"/>\n"
        "     <HostnameVerification enable=\"false\"/>\n"
        "     <ClientCertificate path=\"" +
        home + "/certs/server.pem\" keyPath=\"" + home +
        "/certs/server.key\"/>\n"
        "     <CACertificatePath path=\"" +
        home +
        "/certs/ca.pem\"/>\n"
        "     <HandshakeTimeout value=\"5s\"/>\n"
        "    </SSLClientConfig>\n"
        "   </Host>\n"
        "   <Host name=\"127.0.0.1\" appBase=\"" +
        home +
        "/other\" alias=\"127.0.0.2\" alias=\"127.0.0.3\" port=\"80\">\n"
        "    <SSLClientConfig/>\n"
        "   </Host>\n"
        "  </Engine>\n"
        " </Service>\n"
        "</Server>\n";
    // A web.xml with one mime mapping, read along with server.xml; its type is looked up below.
    temp.write("conf/web.xml", "<web-app><mime-mapping><extension>html</extension>"
                               "<mime-type>text/html</mime-type></mime-mapping></web-app>\n");
    CaptureStderr();
    ASSERT_EQ("", parse(xml));
    // The Host's port attribute is unknown: a warning, not a fault.
    EXPECT_EQ("Warning: Unknown <Host> attribute 'port'\n", GetCapturedStderr());

    // Connectors: the one written last comes first
    List_T connectors = Build_connectors(B);
    ASSERT_EQ(2, List_length(connectors));
    EXPECT_EQ(8443, HttpConnector_getPort((HttpConnector_T)nth(connectors, 0)));
    EXPECT_TRUE(HttpConnector_getSecure((HttpConnector_T)nth(connectors, 0)));
    EXPECT_EQ(8080, HttpConnector_getPort((HttpConnector_T)nth(connectors, 1)));
    // "2MB" sets the file cache size to 2000000 bytes.
    EXPECT_EQ(2000000, FileCache_getMaxSize(FileCache_getInstance()));
    ASSERT_NE(nullptr, Error_getLogger());
    EXPECT_EQ(home + "/logs/error.log", Logger_getFileName(Error_getLogger()));
    ConnectionPool_T pool = Realm_getDatabase(Build_realm(B));
    ASSERT_NE(nullptr, pool);
    // The pool starts with the file's minConnections of 1.
    EXPECT_EQ(1, ConnectionPool_size(pool));
    EXPECT_STREQ("text/html", Config_getMimeType("index.html"));

    Host_T H = Build_defaultHost(B);
    EXPECT_EQ(H, Build_findHost(B, "localhost"));
    EXPECT_STREQ("localhost", Host_getName(H));
    EXPECT_EQ(home + "/webapps", Host_getAppBase(H));
    // The relative certificate is resolved under the home; the absolute key path is kept.
    EXPECT_EQ(home + "/certs/server.pem", Host_getCertificate(H));
    EXPECT_EQ(home + "/certs/server.key", Host_getCertificateKey(H));
    EXPECT_EQ(nullptr, Host_getAddress(H)); // accepted and ignored
    ASSERT_NE(nullptr, Host_getLogger(H));
    // The logger directory "logs/hosts" is resolved under the home.
    EXPECT_EQ(home + "/logs/hosts/localhost.log", Logger_getFileName(Host_getLogger(H)));
    EXPECT_TRUE(Logger_getTimestamp(Host_getLogger(H)));
    EXPECT_TRUE(Logger_getRotate(Host_getLogger(H)));
    ASSERT_NE(nullptr, Host_getAccessLogger(H));
    EXPECT_EQ(home + "/logs/access.log", Logger_getFileName(Host_getAccessLogger(H)));
    EXPECT_TRUE(Logger_getRotate(Host_getAccessLogger(H)));
    // The context with the empty path is the host's default context.
    Context_T root = Host_getDefaultContext(H);
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("", Context_getContextPath(root));
    EXPECT_EQ(home + "/webapps/ROOT", Context_getDocBase(root));
    Context_T app = Host_getContext(H, "/app");
    ASSERT_NE(nullptr, app);
    EXPECT_TRUE(Context_getSaveSessions(app));
    // A path under /app maps to the /app context rather than the root one.
    EXPECT_EQ(app, Host_map(H, "/app/index.html"));

    SSLClientConfig_T config = Host_getSSLClientConfig(H);
    EXPECT_TRUE(SSLClientConfig_allowSelfSigned(config));
    // The CipherSuites text is joined with its spaces and line ends removed: "HIGH:" and "!aNULL"
    // become "HIGH:!aNULL".
    EXPECT_STREQ("HIGH:!aNULL", SSLClientConfig_cipherSuites(config));
    EXPECT_EQ(TLS1_3_VERSION, SSLClientConfig_minTLSVersion(config));
    EXPECT_FALSE(SSLClientConfig_hostnameVerification(config));
    EXPECT_EQ(home + "/certs/server.pem", SSLClientConfig_clientCertificatePath(config));
    EXPECT_EQ(home + "/certs/server.key", SSLClientConfig_clientCertificateKeyPath(config));
    EXPECT_EQ(home + "/certs/ca.pem", SSLClientConfig_caCertificatePath(config));
    // "5s" is 5000 milliseconds.
    EXPECT_EQ(5000, SSLClientConfig_handshakeTimeout(config));
    // Outbound connections of the reading thread use the default host's settings
    EXPECT_EQ(config, ThreadData_get(SSLClient_Config));

    Host_T other = Build_findHost(B, "127.0.0.1");
    ASSERT_NE(nullptr, other);
    EXPECT_NE(H, other);
    // A host is also found by any of its aliases.
    EXPECT_EQ(other, Build_findHost(B, "127.0.0.3"));
    List_T aliases = Host_getAliases(other);
    // Both alias attributes are kept, in the order written.
    ASSERT_EQ(2, List_length(aliases));
    EXPECT_STREQ("127.0.0.2", (const char *)nth(aliases, 0));
    EXPECT_STREQ("127.0.0.3", (const char *)nth(aliases, 1));
    EXPECT_EQ(home + "/other", Host_getAppBase(other));
    // There is no default context before start, even though other/ROOT exists.
    EXPECT_EQ(nullptr, Host_getDefaultContext(other));
    // An empty SSLClientConfig keeps its defaults: self-signed certificates are not allowed.
    EXPECT_FALSE(SSLClientConfig_allowSelfSigned(Host_getSSLClientConfig(other)));

    // Freeing the tree takes the thread's pointer to the settings back
    Build_free(&B);
    EXPECT_EQ(nullptr, ThreadData_get(SSLClient_Config));
}

TEST_F(BuildTest, StartGivesTheDefaultHostItsRootContext) {
    ASSERT_EQ("", parse(inHost("<Context path=\"/app\" docBase=\"app\"/>\n")));
    Host_T H = Build_defaultHost(B);
    // The file gives /app only, so there is no root context before start.
    ASSERT_EQ(nullptr, Host_getDefaultContext(H));
    // The loop runs until a timer on it stops the server
    Reactor_T R = Reactor_getInstance();
    Timer_T timer = Reactor_createTimer(R);
    Timer_setData(timer, B);
    // Build_start returns only once this handler calls Build_stop on the tree stored in the timer.
    Timer_setHandler(timer, [](Timer_T t) { Build_stop((Build_T)Timer_getData(t)); });
    // Scheduled with delay 1 and interval 0; a negative result would mean it was not scheduled.
    ASSERT_GE(Reactor_scheduleTimer(R, timer, 1, 0), 0);
    CaptureStderr();
    // Set only around Build_start and reset right after, so later tests run with it off.
    Container_Standalone = true;
    Build_start(B);
    Container_Standalone = false;
    std::string out = GetCapturedStderr();
    std::string version = std::string(Container_Name) + " " + Container_Version;
    // Starting and stopping each print one line to stderr, headed by the container's name and
    // version.
    EXPECT_EQ(version + " started\n" + version + " is shutting down.. (please wait)\n", out);
    Context_T root = Host_getDefaultContext(H);
    // Start gave the default host a root context from webapps/ROOT.
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("", Context_getContextPath(root));
    EXPECT_EQ(home + "/webapps/ROOT", Context_getDocBase(root));
    EXPECT_EQ(root, Host_map(H, "/index.html"));
    CaptureStderr();
    Build_free(&B);
    // Freeing a started tree prints the stopped line.
    EXPECT_EQ(version + " stopped\n", GetCapturedStderr());

    // Without the ROOT directory there is no default context to give
    fs::remove_all(home + "/webapps/ROOT");
    // Without webapps/ROOT the reading still succeeds; only start fails.
    ASSERT_EQ("", parse(inHost("")));
    EXPECT_EQ("AssertException: Default ROOT appBase '" + home +
                  "/webapps/ROOT' for the default Context does not exist",
              CAUGHT(Build_start(B)));
}

TEST_F(BuildTest, ShippedHomeReads) {
    // The ready home of the source tree, copied with a database made for it
    const std::string shipped = std::string(TEST_SOURCE_DIR) + "/../home";
    // The shipped home must be present for this test to mean anything.
    ASSERT_TRUE(fs::is_regular_file(shipped + "/conf/server.xml"));
    fs::remove_all(home + "/conf");
    fs::remove_all(home + "/webapps");
    fs::copy(shipped + "/conf", home + "/conf", fs::copy_options::recursive);
    fs::copy(shipped + "/webapps", home + "/webapps", fs::copy_options::recursive);
    // The database made from the shipped schema, as scripts/run.sh makes it
    fs::remove(home + "/db/users.db");
    // A URL with an absolute path to the new database file.
    URL_T url = URL_create("sqlite://%s/db/users.db", home.c_str());
    ConnectionPool_T db = ConnectionPool_new(url);
    ConnectionPool_start(db);
    Connection_T c = ConnectionPool_getConnection(db);
    ASSERT_NE(nullptr, c);
    // The shipped schema.sql creates the tables the realm reads.
    Connection_execute(c, "%s", TempDir::read(home + "/conf/schema.sql").c_str());
    Connection_close(c);
    // The test's own pool and URL are freed before the reading, which opens the database through
    // the realm.
    ConnectionPool_free(&db);
    URL_free(&url);
    ASSERT_EQ("", CAUGHT(B = Build_parse(home.c_str(), serverXml.c_str())));
    List_T connectors = Build_connectors(B);
    // The shipped file defines a single connector, on port 8080.
    ASSERT_EQ(1, List_length(connectors));
    EXPECT_EQ(8080, HttpConnector_getPort((HttpConnector_T)nth(connectors, 0)));
    Host_T H = Build_defaultHost(B);
    EXPECT_STREQ("localhost", Host_getName(H));
    EXPECT_EQ(home + "/webapps", Host_getAppBase(H));
    ASSERT_NE(nullptr, Host_getDefaultContext(H));
    EXPECT_EQ(home + "/webapps/ROOT", Context_getDocBase(Host_getDefaultContext(H)));
    EXPECT_TRUE(fs::is_regular_file(home + "/webapps/ROOT/index.html"));
    ASSERT_NE(nullptr, Error_getLogger());
    EXPECT_EQ(home + "/logs/error.log", Logger_getFileName(Error_getLogger()));
    ConnectionPool_T pool = Realm_getDatabase(Build_realm(B));
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(home + "/db/users.db", URL_getPath(ConnectionPool_getURL(pool)));
    // The shipped conf/web.xml maps .html to text/html.
    EXPECT_STREQ("text/html", Config_getMimeType("index.html"));
    // The realm reads users from it
    c = ConnectionPool_getConnection(pool);
    ASSERT_NE(nullptr, c);
    Connection_execute(c, "INSERT INTO users(id, uname, password) VALUES(1, 'ann', "
                          "'5f4dcc3b5aa765d61d8327deb882cf99');");
    Connection_close(c);
    // Authentication against the inserted row returns a principal.
    Principal_T ann = Realm_authenticate(Build_realm(B), "ann", "password");
    ASSERT_NE(nullptr, ann);
    // Principal_decrement is called once on the returned principal after the test is done with it.
    Principal_decrement(ann);
}
