/*
 * Exercises the deployment-descriptor reader through Config_parseDeploy and inspects what it
 * leaves in the store through Config_getMimeType and Config_getWelcomeFiles. Each test runs
 * between Config_init in SetUp and Config_destroy in TearDown, and writes its descriptors into a
 * temporary home with webXml. The cases cover accepted mappings and welcome files, the exact fault
 * text with path and line, unreadable files and a destroyed store, paths holding URL-special
 * characters, debug output, and the descriptor shipped with the server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Container.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

// A home directory with a conf directory, and the store initialised
struct ConfigTest : ::testing::Test {
    // home is initialised from temp.path, so temp must stay declared first; members are
    // initialised in declaration order.
    TempDir temp{"configtest"};
    const std::string home = temp.path;
    void SetUp() override {
        fs::create_directories(home + "/conf");
        Config_init();
    }
    void TearDown() override { Config_destroy(); }
    // The ofstream temporary is flushed and closed at the end of its statement, so the file is
    // complete before the returned path is parsed; calling it again overwrites the same web.xml.
    std::string webXml(const std::string &content, const std::string &dir = "conf") {
        fs::create_directories(home + "/" + dir);
        std::string path = home + "/" + dir + "/web.xml";
        std::ofstream(path) << content;
        return path;
    }
};

// Copies the store's welcome files in list order, so they can be compared as a vector.
std::vector<std::string> welcomeFiles() {
    std::vector<std::string> files;
    for (List_Iterator_T it = List_iterator(Config_getWelcomeFiles()); List_hasNext(it);)
        files.push_back((const char *)List_next(&it));
    return files;
}

// A missing mapping comes back as "(null)", so it compares like any string and shows readably in
// failure messages.
std::string mime(const char *path) {
    const char *type = Config_getMimeType(path);
    return type ? type : "(null)";
}

} // namespace

TEST_F(ConfigTest, ReadsMappingsAndWelcomeFiles) {
    // The descriptor mixes the cases the reader must handle: a mixed-case root, mapping children
    // in either order, padded and CDATA types, a duplicate txt extension, mappings missing a part,
    // an entity, an empty welcome file, and a mapping after the root element closes.
    std::string path = webXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE web-app>
<Web-App version="3.0">
  <display-name>ignored</display-name>
  <servlet><servlet-name>x</servlet-name><servlet-class>y</servlet-class></servlet>
  <servlet-mapping><servlet-name>x</servlet-name><url-pattern>*.x</url-pattern></servlet-mapping>
  <mime-mapping>
    <extension>HTML</extension>
    <mime-type>Text/HTML</mime-type>
  </mime-mapping>
  <MIME-MAPPING>
    <mime-type> image/PNG </mime-type>
    <Extension>png</Extension>
  </MIME-MAPPING>
  <mime-mapping><extension>txt</extension><mime-type><![CDATA[text/plain]]></mime-type></mime-mapping>
  <mime-mapping><extension>txt</extension><mime-type>text/x-later</mime-type></mime-mapping>
  <mime-mapping><extension>nomime</extension></mime-mapping>
  <mime-mapping><mime-type>text/noext</mime-type></mime-mapping>
  <mime-mapping><extension>amp</extension><mime-type>a&amp;b</mime-type></mime-mapping>
  <welcome-file-list>
    <welcome-file>pages/Index.HTML</welcome-file>
    <welcome-file>index.csp</welcome-file>
    <welcome-file></welcome-file>
    <welcome-file>Default.htm</welcome-file>
  </welcome-file-list>
</Web-App>
<after><mime-mapping><extension>late</extension><mime-type>x/y</mime-type></mime-mapping></after>
)");
    Config_parseDeploy(path.c_str());
    // Mapping extensions and types are lowercased when read ("HTML" with "Text/HTML" gives html →
    // text/html), but the lookup takes the path's extension unchanged, as the next check shows.
    EXPECT_EQ(mime("/a/index.html"), "text/html");
    EXPECT_EQ(mime("/a/index.HTML"), "(null)"); // the extension as written
    // " image/PNG " comes back both trimmed and lowercased.
    EXPECT_EQ(mime("logo.png"), "image/png");
    EXPECT_EQ(mime("notes.txt"), "text/x-later"); // a later mapping replaces
    EXPECT_EQ(mime("a.nomime"), "(null)");        // incomplete mappings add nothing
    EXPECT_EQ(mime("a.amp"), "a&amp;b");          // texts are not entity-decoded
    EXPECT_EQ(mime("a.late"), "(null)");          // nothing after web-app counts
    // A servlet-mapping url-pattern such as *.x registers no MIME type.
    EXPECT_EQ(mime("a.x"), "(null)");
    EXPECT_EQ(mime("noextension"), "(null)");
    // A welcome file without a name adds nothing
    EXPECT_EQ(welcomeFiles(), (std::vector<std::string>{"index.html", "index.csp", "default.htm"}));

    // Reading again adds to the store; init keeps what is there
    Config_init();
    // The second descriptor adds x.csp to the three files already held, giving 4, and the html
    // mapping from the first read survives the repeated Config_init.
    Config_parseDeploy(webXml("<web-app><welcome-file-list><welcome-file>x.csp</welcome-file>"
                              "</welcome-file-list></web-app>")
                           .c_str());
    EXPECT_EQ(welcomeFiles().size(), 4u);
    EXPECT_EQ(mime("a.html"), "text/html");
}

TEST_F(ConfigTest, FaultsNameThePathAndLine) {
    struct Fault {
        const char *xml;
        const char *message; // before " in '<path>' at line %d"
        int line;
    };
    const Fault faults[] = {
        {"<?xml version=\"1.0\"?>\n<web-ap>\n  <x/>\n</web-ap>\n",
         "XML parse error -- invalid element <web-ap>", 3},
        {"<web-app>\n  <mime-mapping>\n    <comment>x</comment>\n  </mime-mapping>\n</web-app>\n",
         "XML parse error -- invalid element <comment>", 3},
        {"<web-app>\n  <mime-mapping>\n    <extension>x</extension>\n  </foo>\n</web-app>\n",
         "XML parse error -- invalid element </foo>", 4},
        {"<web-app>\n  <mime-mapping>\n    <extension>x</extension>\n  "
         "</welcome-file>\n</web-app>\n",
         "XML parse error -- invalid element </welcome-file>", 4},
        {"<web-app>\n  <welcome-file-list>\n    <file>x</file>\n  "
         "</welcome-file-list>\n</web-app>\n",
         "XML parse error -- invalid element <file>", 3},
        {"<web-app>\n  <welcome-file-list>\n    <welcome-file>x</welcome-file>\n  </web-app>\n",
         "XML parse error -- invalid element </web-app>", 4},
        {"<web-app>\n  <welcome-file-list>\n  <mime-mapping/>\n</web-app>\n",
         "XML parse error -- invalid element <mime-mapping>", 3},
        {"<web-app>\n  <mime-mapping>\n    <extension>x</extension>text\n</web-app>\n",
         "Parse error at line [4] near \"text\n</web-app>\n\" -- syntax error", 4},
        {"<web-app>\n  <welcome-file-list/>\n", "Parse error at line [3] near \"\" -- syntax error",
         3},
        {"", "The Parser is not in the correct stop state", 1},
        {"<?xml version=\"1.0\"?>\n<!-- no elements -->\n",
         "The Parser is not in the correct stop state", 3},
        // End tags are not matched, so web-app may stay open
        {"<web-app>\n  <mime-mapping>\n  </mime-mapping>\n</mime-mapping>\n",
         "The Parser is not in the correct stop state", 5},
    };
    // Each fault overwrites the same web.xml, and CAUGHT yields the exception as "Type: message";
    // the descriptor is streamed with any failure so the case can be identified.
    for (const Fault &f : faults) {
        std::string path = webXml(f.xml);
        EXPECT_EQ(CAUGHT(Config_parseDeploy(path.c_str())),
                  "AssertException: " + std::string(f.message) + " in '" + path + "' at line " +
                      std::to_string(f.line))
            << f.xml;
    }
}

// A missing file and a directory both fail with the same message, and the store stays initialised
// and empty afterwards.
TEST_F(ConfigTest, MissingDescriptorOrStore) {
    std::string missing = home + "/conf/missing.xml";
    EXPECT_EQ(CAUGHT(Config_parseDeploy(missing.c_str())),
              "AssertException: Could not read the default deployment descriptor '" + missing +
                  "'");
    std::string dir = home + "/conf";
    EXPECT_EQ(CAUGHT(Config_parseDeploy(dir.c_str())),
              "AssertException: Could not read the default deployment descriptor '" + dir + "'");
    EXPECT_TRUE(Config_getWelcomeFiles() != nullptr);
    EXPECT_EQ(List_length(Config_getWelcomeFiles()), 0);

    // After destroy, a second destroy and every accessor fail an assertion that names the released
    // field; the store is reinitialised only so TearDown's own destroy succeeds.
    Config_destroy();
    EXPECT_EQ(CAUGHT(Config_destroy()), "AssertException: arena");
    EXPECT_EQ(CAUGHT(Config_getMimeType("a.html")), "AssertException: mimeMapping");
    EXPECT_EQ(CAUGHT(Config_addMimeType("a", "b")), "AssertException: mimeMapping");
    EXPECT_EQ(CAUGHT(Config_getWelcomeFiles()), "AssertException: welcomeFiles");
    EXPECT_EQ(CAUGHT(Config_addWelcomeFile("a")), "AssertException: welcomeFiles");
    Config_init(); // for TearDown
}

TEST_F(ConfigTest, PathsThatURLsWouldRewriteStillOpen) {
    // Spaces, plus signs and percent signs survive the file URL
    std::string path = webXml("<web-app><mime-mapping><extension>css</extension>"
                              "<mime-type>text/css</mime-type></mime-mapping></web-app>",
                              "my home+1%20/conf");
    // The descriptor sits in "my home+1%20/conf", so its path would be altered if the space, plus
    // sign or %20 were URL-encoded or decoded on the way to opening the file.
    Config_parseDeploy(path.c_str());
    EXPECT_EQ(mime("site.css"), "text/css");
}

TEST_F(ConfigTest, ReportsStartAndEndAtDebugLevel) {
    std::string path = webXml("<web-app/>");
    // Container_Debug is process-wide, so it is restored after the capture and later tests run
    // with their usual level.
    int saved = Container_Debug;
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    Config_parseDeploy(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    Container_Debug = saved;
    EXPECT_EQ(out, "Start parsing the standard deployment descriptor '" + path +
                       "'\nEnd parsing the deployment descriptor '" + path + "'\n");
}

TEST_F(ConfigTest, ShippedDescriptorParsesCleanly) {
    // The descriptor read here is the one under home/conf beside the test sources, so this test
    // breaks whenever that shipped file changes.
    std::string path = std::string(TEST_SOURCE_DIR) + "/../home/conf/web.xml";
    Config_parseDeploy(path.c_str());
    EXPECT_EQ(mime("index.html"), "text/html");
    EXPECT_EQ(mime("style.css"), "text/css");
    EXPECT_EQ(mime("app.js"), "text/javascript");
    EXPECT_EQ(mime("logo.png"), "image/png");
    EXPECT_EQ(mime("photo.jpg"), "image/jpeg");
    EXPECT_EQ(mime("icon.svg"), "image/svg+xml");
    EXPECT_EQ(mime("data.json"), "application/json");
    EXPECT_EQ(mime("doc.pdf"), "application/pdf");
    EXPECT_EQ(mime("font.woff2"), "font/woff2");
    EXPECT_EQ(welcomeFiles(), (std::vector<std::string>{"index.html", "index.htm", "index.csp"}));
}
