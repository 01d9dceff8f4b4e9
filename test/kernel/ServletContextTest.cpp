/*
 * Tests how a context's servlet context reads the deployment descriptor and answers from it:
 * servlet mappings and init parameters, session time-out, MIME types, welcome files, error pages,
 * security constraints and login settings, then real-path resolution, hidden dot names, attributes
 * and logging. The fixture lays out a document base holding one module under WEB-INF/classes,
 * registers server-wide MIME types and welcome files through Config, and builds a context at /app
 * whose loader is already started, so modules are known before a descriptor names them. parse
 * writes the XML where the context looks for its descriptor and returns the caught exception text,
 * empty on success.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "Container.h"
#include "TestUtil.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "http/HttpRequest.h"
#include "io/FileInputStream.h"
#include "kernel/Context.h"
#include "kernel/Host.h"
#include "kernel/Loader.h"
#include "kernel/Logger.h"
#include "kernel/ServletContext.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "system/Arena.h"
#include "thread/Thread.h"
#include "util/List.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

/* A document base holding the report module, a context serving it at /app, and the
 * server-wide MIME types and welcome files */
struct ServletContextTest : ::testing::Test {
    TempDir top{"servletcontext"};
    std::string docBase = top.file("www");
    // Null until fresh creates the first context; TearDown frees whichever context is current,
    // before Config_destroy.
    Context_T C = nullptr;

    void SetUp() override {
        Container_Debug = 0;
        std::filesystem::create_directories(docBase + "/WEB-INF/classes");
        // The module file is report.clazz, so the loader knows it as "report"; the servlet-class
        // entries in these descriptors that name this file resolve to it.
        std::filesystem::copy_file(std::string(TEST_SERVLETS) + "/v1/report.clazz",
                                   docBase + "/WEB-INF/classes/report.clazz");
        Config_init();
        // Server-wide defaults; a context whose descriptor gives no MIME types or welcome files
        // falls back to these, and the welcome files come back in this order.
        Config_addMimeType("css", "text/css");
        Config_addMimeType("html", "text/html");
        Config_addWelcomeFile("index.html");
        Config_addWelcomeFile("default.csp");
        fresh();
    }
    void TearDown() override {
        if (C) Context_free(&C);
        Config_destroy();
        Container_Debug = 0;
    }
    // A new context on the document base with its modules loaded
    void fresh(bool sessions = true) {
        // Each call drops the previous context, so a descriptor parsed in an earlier case leaves
        // nothing behind.
        if (C) Context_free(&C);
        C = Context_new();
        Context_setContextPath(C, "/app");
        Context_setDocBase(C, docBase.c_str());
        // Without a session manager a descriptor asking for CSRF protection is refused, which one
        // faulty case relies on.
        if (sessions) Context_activateSessionManager(C);
        // Loading the modules first lets the descriptor's servlet-class entries find them; a class
        // the loader does not know is only warned about.
        Loader_start(Context_getLoader(C));
    }
    ServletContext_T sc() { return Context_getServletContext(C); }
    std::string descriptor() const { return docBase + "/WEB-INF/web.xml"; }
    void write(const std::string &relative, const std::string &content) {
        std::filesystem::path p = docBase + "/" + relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Reads xml as the context's descriptor; "" or the exception
    std::string parse(const std::string &xml) {
        // The file is rewritten on every call, so each parse reads only the given XML; CAUGHT
        // turns an exception into its text, so "" means the descriptor was accepted.
        write("WEB-INF/web.xml", xml);
        return CAUGHT(ServletContext_parseConf(sc()));
    }
    std::vector<std::string> welcomeFiles() {
        std::vector<std::string> names;
        // List_toArray gives a null-terminated array, which the loop walks up to the null.
        void **array = List_toArray(ServletContext_getWelcomeFiles(sc()));
        for (void **p = array; p && *p; p++) names.push_back((const char *)*p);
        return names;
    }
};

// Tag names are matched without regard to case (SERVLET-MAPPING, Servlet-Name), and the values
// form, post and confidential come back upper-cased, as the assertions below show. The servlet
// stats names report.clazz without a directory and report names com/example/report.clazz, yet both
// resolve to the one loaded module.
const char *const FULL = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- everything a descriptor can say -->
<web-app>
  <servlet>
    <servlet-name>report</servlet-name>
    <servlet-class>com/example/report.clazz</servlet-class>
    <init-param><param-name>colour</param-name><param-value>blue</param-value></init-param>
    <init-param><param-name>empty</param-name><param-value/></init-param>
  </servlet>
  <servlet>
    <servlet-name>stats</servlet-name>
    <servlet-class>report.clazz</servlet-class>
  </servlet>
  <servlet-mapping>
    <servlet-name>report</servlet-name>
    <url-pattern>/reports/*</url-pattern>
    <url-pattern>*.rep</url-pattern>
  </servlet-mapping>
  <servlet-mapping><servlet-name>stats</servlet-name><url-pattern>/stats/now</url-pattern></servlet-mapping>
  <SERVLET-MAPPING><Servlet-Name>report</Servlet-Name><url-pattern>/*</url-pattern></SERVLET-MAPPING>
  <session-config><session-timeout>600</session-timeout></session-config>
  <mime-mapping><extension>rep</extension><mime-type>text/x-report</mime-type></mime-mapping>
  <mime-mapping><extension>html</extension><mime-type>text/x-mine</mime-type></mime-mapping>
  <welcome-file-list>
    <welcome-file>index.csp</welcome-file>
    <welcome-file>Index.HTML</welcome-file>
  </welcome-file-list>
  <error-page><error-code>404</error-code><location>/errors/404.csp</location></error-page>
  <error-page><error-code>500</error-code><location>/errors/</location></error-page>
  <security-constraint>
    <display-name>Admin</display-name>
    <web-resource-collection>
      <web-resource-name>admin pages</web-resource-name>
      <description>the admin area</description>
      <url-pattern>/admin/*</url-pattern>
      <http-method>GET</http-method>
      <http-method>post</http-method>
      <csrf-protect><url-pattern>/admin/save</url-pattern></csrf-protect>
    </web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
    <user-data-constraint><transport-guarantee>confidential</transport-guarantee></user-data-constraint>
    <ip-constraint><ip-address>192.168.1.*</ip-address></ip-constraint>
  </security-constraint>
  <security-constraint>
    <web-resource-collection><url-pattern>*.secret</url-pattern></web-resource-collection>
    <auth-constraint><role-name>*</role-name></auth-constraint>
  </security-constraint>
  <login-config>
    <auth-method>form</auth-method>
    <realm-name>Brolix</realm-name>
    <form-login-config>
      <form-login-page>/login.csp</form-login-page>
      <form-error-page>/login-error.csp</form-error-page>
    </form-login-config>
  </login-config>
</web-app>
)";

} // namespace

TEST_F(ServletContextTest, FullDescriptorBuildsTheContext) {
    // The 404 location must name an existing file, since the parser checks each error-page
    // location under the document base.
    write("errors/404.csp", "not found\n");
    std::filesystem::create_directories(docBase + "/errors/x");
    // With debug on, the parser prints its start and end lines on standard output; it is switched
    // off right after so later output stays out of the capture.
    Container_Debug = 1;
    CaptureStdout();
    std::string failure = parse(FULL);
    std::string out = GetCapturedStdout();
    Container_Debug = 0;
    ASSERT_EQ("", failure);
    EXPECT_NE(std::string::npos,
              out.find("Start parsing the deployment descriptor '" + descriptor() + "'\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("End parsing the deployment descriptor '" + descriptor() + "'\n"))
        << out;

    // Servlets: mapped by name, by their patterns, and "/*" as the default servlet; a
    // servlet declared under another name than its module's maps to the module
    for (const char *pattern : {"/report", "/reports/*", "*.rep", "/", "/stats", "/stats/now"})
        EXPECT_STREQ("report", Context_getServletMapping(C, pattern)) << pattern;
    EXPECT_STREQ("ServerPageServlet", Context_getServletMapping(C, "*.csp"));
    // Init parameters are stored on the loader's wrapper for the module, so they are read back
    // from there; an empty param-value element yields an empty string, not null.
    Wrapper_T report = Loader_lookup(Context_getLoader(C), "report");
    ASSERT_NE(nullptr, report);
    EXPECT_STREQ("blue", Wrapper_getParameter(report, "colour"));
    EXPECT_STREQ("", Wrapper_getParameter(report, "empty"));

    EXPECT_EQ(600, SessionManager_getMaxInactiveInterval(Context_getSessionManager(C)));

    // MIME types: the context's first, then the server's
    EXPECT_STREQ("text/x-report", ServletContext_getMimeType(sc(), "/x/a.rep"));
    // page.html gets the context's text/x-mine, hiding the server's text/html, while css exists
    // only server-wide. The extension comes from the last path segment, so "/dir.css/file" has
    // none and gets null, as does a null path.
    EXPECT_STREQ("text/x-mine", ServletContext_getMimeType(sc(), "page.html"));
    EXPECT_STREQ("text/css", ServletContext_getMimeType(sc(), "/style/site.css"));
    EXPECT_EQ(nullptr, ServletContext_getMimeType(sc(), "/a.unknown"));
    EXPECT_EQ(nullptr, ServletContext_getMimeType(sc(), "/no/extension"));
    EXPECT_EQ(nullptr, ServletContext_getMimeType(sc(), "/dir.css/file"));
    EXPECT_EQ(nullptr, ServletContext_getMimeType(sc(), nullptr));

    // Welcome files: the last declared first, as written
    EXPECT_EQ((std::vector<std::string>{"Index.HTML", "index.csp"}), welcomeFiles());

    EXPECT_STREQ("/errors/404.csp", Context_getErrorPage(C, 404));
    EXPECT_STREQ("/errors/", Context_getErrorPage(C, 500));

    // Security constraints, the last declared first
    void **constraints = List_toArray(Context_getSecurityConstraints(C));
    // The array ends with a null, so a null third slot shows exactly two constraints.
    ASSERT_NE(nullptr, constraints[0]);
    ASSERT_NE(nullptr, constraints[1]);
    ASSERT_EQ(nullptr, constraints[2]);
    SecurityConstraint_T any = (SecurityConstraint_T)constraints[0];
    // *.secret declares no http-method, so any method, DELETE here, is included; the role "*"
    // means all roles.
    EXPECT_TRUE(SecurityConstraint_allRoles(any));
    EXPECT_TRUE(SecurityConstraint_included(any, "/x/y.secret", "DELETE"));
    SecurityConstraint_T admin = (SecurityConstraint_T)constraints[1];
    EXPECT_STREQ("Admin", SecurityConstraint_getDisplayName(admin));
    EXPECT_TRUE(SecurityConstraint_included(admin, "/admin/users", "GET"));
    // post was declared in lower case and still matches POST; DELETE was not declared, so it is
    // outside the constraint.
    EXPECT_TRUE(SecurityConstraint_included(admin, "/admin/users", "POST"));
    EXPECT_FALSE(SecurityConstraint_included(admin, "/admin/users", "DELETE"));
    EXPECT_FALSE(SecurityConstraint_included(admin, "/public", "GET"));
    EXPECT_TRUE(SecurityConstraint_getAuthConstraint(admin));
    EXPECT_FALSE(SecurityConstraint_allRoles(admin));
    // confidential in the descriptor comes back upper-cased.
    EXPECT_STREQ("CONFIDENTIAL", SecurityConstraint_getUserConstraint(admin));
    // The 192.168.1.* pattern matches any address in that last part, and nothing outside it.
    EXPECT_TRUE(SecurityConstraint_findIpAddress(admin, "192.168.1.7"));
    EXPECT_FALSE(SecurityConstraint_findIpAddress(admin, "10.0.0.1"));
    SecurityCollection_T collection =
        SecurityConstraint_getCSRFProtectedCollection(admin, "/admin/save");
    ASSERT_NE(nullptr, collection);
    EXPECT_STREQ("admin pages", SecurityCollection_getName(collection));
    EXPECT_STREQ("the admin area", SecurityCollection_getDescription(collection));
    // The collection is found through its csrf-protect pattern /admin/save; /admin/users lies
    // under the collection's url-pattern but is not CSRF-protected.
    EXPECT_FALSE(SecurityCollection_isPathCSRFProtected(collection, "/admin/users"));
    EXPECT_TRUE(Context_containsCSRFProtection(C));

    LoginConfig_T login = Context_getLoginConfig(C);
    ASSERT_NE(nullptr, login);
    // The auth-method form comes back as FORM.
    EXPECT_STREQ("FORM", LoginConfig_getAuthMethod(login));
    EXPECT_STREQ("Brolix", LoginConfig_getRealmName(login));
    EXPECT_STREQ("/login.csp", LoginConfig_getLoginPage(login));
    EXPECT_STREQ("/login-error.csp", LoginConfig_getErrorPage(login));
}

TEST_F(ServletContextTest, FaultyDescriptorsEndTheReadingWithTheirLine) {
    write("errors/404.csp", "not found\n");
    struct Case {
        const char *xml;
        const char *message; // without " in '<path>' at line %d"
        int line;
        bool sessions = true;
    };
    const Case cases[] = {
        {"<webapp/>\n", "XML parse error -- invalid element <webapp>", 1},
        {"<web-app>\n<filter/>\n</web-app>\n",
         "XML parse error -- element <filter> not allowed inside <web-app>", 2},
        {"<web-app>\n<servlet>\n<bogus>x</bogus>\n</servlet>\n</web-app>\n",
         "XML parse error -- element <bogus> not allowed inside <servlet>", 3},
        {"<web-app>\n<servlet>\n</servlet-mapping>\n</web-app>\n",
         "XML parse error -- element <servlet-mapping> not allowed inside <servlet>", 3},
        {"<web-app>\n<login-config>\n<form-login-config>\n<realm-name>x</realm-name>\n",
         "form-login-config is invalid for authentication method 'null'", 4},
        // The reader pairs tags by nesting, not by name: here <web-app> is closed by the
        // second </servlet>
        {"<web-app>\n<servlet>\n</servlet>\n</servlet>\n",
         "The Parser is not in the correct stop state", 5},
        {"<web-app/>\n<web-app/>\n", "XML parse error -- invalid element <web-app>", 2},
        {"<web-app>\n<login-config><auth-method>BASIC</login-config>\n</web-app>\n</auth-method>\n",
         "XML parse error -- invalid element auth-method;", 4},
        {"<web-app>\n<servlet>\n<servlet-name/>\n</servlet>\n</web-app>\n",
         "A value is required for the <servlet-name> element", 3},
        {"<web-app>\n<servlet>\n<servlet-class>report.clazz</servlet-class>\n</servlet>\n</"
         "web-app>\n",
         "The <servlet-name> element must be defined before <servlet-class>", 3},
        {"<web-app>\n<servlet>\n<servlet-name>report</servlet-name>\n<init-param>\n"
         "<param-value>1</param-value>\n</init-param>\n</servlet>\n</web-app>\n",
         "The <param-name> must be defined before <param-value>", 5},
        {"<web-app>\n<servlet-mapping>\n<servlet-name>report</servlet-name>\n"
         "<url-pattern>reports</url-pattern>\n</servlet-mapping>\n</web-app>\n",
         "Invalid URL pattern 'reports'\n", 4},
        {"<web-app>\n<session-config>\n<session-timeout>soon</session-timeout>\n",
         "The <session-timeout> value is not a number", 3},
        {"<web-app>\n<mime-mapping>\n<extension>txt</extension>\n<mime-type> </mime-type>\n",
         "A value is required for the <mime-type> element", 4},
        {"<web-app>\n<welcome-file-list>\n<welcome-file></welcome-file>\n",
         "A value is required for the <welcome-file> element", 3},
        {"<web-app>\n<error-page>\n<error-code>x</error-code>\n",
         "The <error-code> value is not a number", 3},
        {"<web-app>\n<error-page>\n<error-code>404</error-code>\n"
         "<location>errors/404.csp</location>\n",
         "The value 'errors/404.csp' for <location> must start with a '/'", 4},
        {"<web-app>\n<error-page>\n<error-code>404</error-code>\n"
         "<location>/missing.csp</location>\n",
         "The file '/missing.csp' in <location>/missing.csp</location> does not exist.", 4},
        {"<web-app>\n<security-constraint>\n<web-resource-collection>\n"
         "<csrf-protect>\n<url-pattern>/x</url-pattern>\n",
         "web.xml: CSRF protection require Context to have session activated. Please edit "
         "<Context> with path '/app' in server.xml and set maxActiveSessions to a number "
         "larger than zero.",
         5, false},
        {"<web-app>\n<security-constraint>\n<web-resource-collection>\n"
         "<http-method>PATCH</http-method>\n",
         "Invalid HTTP method 'PATCH'", 4},
        {"<web-app>\n<security-constraint>\n<user-data-constraint>\n"
         "<transport-guarantee>SOMETIMES</transport-guarantee>\n",
         "Invalid value 'SOMETIMES' for <transport-guarantee> use one of CONFIDENTIAL, "
         "INTEGRAL or NONE",
         4},
        {"<web-app>\n<security-constraint>\n<ip-constraint>\n<ip-address/>\n",
         "A value is required for the <ip-address> element", 4},
        {"<web-app>\n<security-constraint>\n<auth-constraint>\n<role-name/>\n",
         "A value is required for the <role-name> element", 4},
        {"<web-app>\n<login-config><auth-method>BASIC</auth-method></login-config>\n"
         "<login-config>\n",
         "Only one <login-config> element is allowed", 4},
        {"<web-app>\n<login-config>\n<auth-method>DIGEST</auth-method>\n",
         "Authentication method 'DIGEST' is not supported", 3},
        {"<web-app>\n<login-config>\n<auth-method>BASIC</auth-method>\n<form-login-config>\n",
         "form-login-config is invalid for authentication method 'BASIC'", 5},
        {"<web-app>\n<login-config>\n<auth-method>FORM</auth-method>\n<form-login-config>\n"
         "<form-login-page>login.csp</form-login-page>\n",
         "The form-login-page URL must start with '/'", 5},
        {"<web-app>\n<login-config>\n<auth-method>FORM</auth-method>\n<form-login-config>\n"
         "<form-error-page>error.csp</form-error-page>\n",
         "The form-error-page URL must start with '/'", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        // A new context per case; sessions false leaves it without a session manager for the CSRF
        // case.
        fresh(c.sessions);
        // The message is followed by the descriptor's path and the line, counted from 1.
        std::string expected = std::string("AssertException: ") + c.message + " in '" +
                               descriptor() + "' at line " + std::to_string(c.line);
        EXPECT_EQ(expected, parse(c.xml));
    }
    // A syntax error carries the reader's report
    fresh();
    // An unclosed tag is a syntax error found by the XML reader; only the prefix and the path
    // suffix are compared because the reader's own report sits between them.
    std::string syntax = parse("<web-app>\n<servlet\n</web-app>\n");
    EXPECT_EQ(0u, syntax.find("AssertException: XML parse error -- Parse error at line ["))
        << syntax;
    EXPECT_NE(std::string::npos, syntax.find(" in '" + descriptor() + "' at line ")) << syntax;
}

TEST_F(ServletContextTest, UnknownServletsAreWarnedAboutAndSkipped) {
    CaptureStderr();
    // nosuch is not a module under WEB-INF/classes and ghost is never declared; both produce
    // warnings on standard error in document order, yet parsing succeeds and the valid /r mapping
    // is kept.
    std::string failure = parse("<web-app>\n"
                                "<servlet><servlet-name>nosuch</servlet-name>"
                                "<servlet-class>x/nosuch.clazz</servlet-class>"
                                "<init-param><param-name>a</param-name><param-value>b</param-value>"
                                "</init-param></servlet>\n"
                                "<servlet-mapping><servlet-name>ghost</servlet-name>"
                                "<url-pattern>/ghost/*</url-pattern></servlet-mapping>\n"
                                "<servlet-mapping><servlet-name>report</servlet-name>"
                                "<url-pattern>/r</url-pattern></servlet-mapping>\n"
                                "</web-app>\n");
    std::string errors = GetCapturedStderr();
    EXPECT_EQ("", failure);
    EXPECT_EQ("Warning: Cannot load servlet 'x/nosuch.clazz'\n"
              "Warning: Cannot find Servlet 'ghost' to map\n",
              errors);
    // The skipped servlet gets no mapping at all, neither by its name nor by the ghost pattern.
    EXPECT_EQ(nullptr, Context_getServletMapping(C, "/nosuch"));
    EXPECT_EQ(nullptr, Context_getServletMapping(C, "/ghost/*"));
    EXPECT_STREQ("report", Context_getServletMapping(C, "/r"));
    // The server.xml session time-out comes after the descriptor's and wins
    EXPECT_EQ("", parse("<web-app><session-config><session-timeout>60</session-timeout>"
                        "</session-config></web-app>"));
    // Set before start: starting reads the descriptor again, as the warning in the next test
    // shows, and then applies this 90 over the descriptor's 60.
    Context_setSessionTimeout(C, 90);
    Context_start(C);
    EXPECT_EQ(90, SessionManager_getMaxInactiveInterval(Context_getSessionManager(C)));
    Context_stop(C);
}

TEST_F(ServletContextTest, WithoutDescriptorTheServerWideSettingsApply) {
    // A context starts without a descriptor, with a warning
    CaptureStderr();
    // Starting without web.xml only prints the warning; it is not an error.
    Context_start(C);
    std::string errors = GetCapturedStderr();
    EXPECT_EQ("Warning: Deployment descriptor '" + descriptor() + "' cannot be loaded\n", errors);
    Context_stop(C);
    // Server-wide welcome files keep their declaration order, unlike a descriptor's list, which
    // comes back last first.
    EXPECT_EQ((std::vector<std::string>{"index.html", "default.csp"}), welcomeFiles());
    // Only the last segment's extension counts, so the dot in b.c is ignored; rep came only from
    // the full descriptor, so this context does not know it.
    EXPECT_STREQ("text/html", ServletContext_getMimeType(sc(), "/a/b.c/index.html"));
    EXPECT_STREQ("text/css", ServletContext_getMimeType(sc(), "x.css"));
    EXPECT_EQ(nullptr, ServletContext_getMimeType(sc(), "x.rep"));
    // A descriptor without MIME types or welcome files falls back too
    EXPECT_EQ("", parse("<web-app>\n<session-config><session-timeout>5</session-timeout>"
                        "</session-config>\n</web-app>\n"));
    EXPECT_EQ((std::vector<std::string>{"index.html", "default.csp"}), welcomeFiles());
    EXPECT_STREQ("text/html", ServletContext_getMimeType(sc(), "index.html"));
    // A context without a document base has no descriptor to read
    Context_T bare = Context_new();
    // Without a document base, parsing does nothing and raises nothing, and no path can be
    // resolved.
    EXPECT_EQ("", CAUGHT(ServletContext_parseConf(Context_getServletContext(bare))));
    EXPECT_EQ(nullptr, ServletContext_getRealPath(Context_getServletContext(bare), "/index.html"));
    Context_free(&bare);
}

// A path resolved before is resolved again once a link on its way leads to another file
TEST_F(ServletContextTest, RealPathsFollowLinksThatChange) {
    write("a/page.csp", "a\n");
    write("b/page.csp", "b\n");
    write("WEB-INF/page.csp", "secret\n");
    char base[PATH_MAX];
    // Expected paths are built on the canonical document base, because resolution returns paths
    // with every link resolved.
    ASSERT_NE(nullptr, realpath(docBase.c_str(), base));
    auto relink = [&](const char *to) {
        std::filesystem::remove(docBase + "/d");
        std::filesystem::create_directory_symlink(docBase + "/" + to, docBase + "/d");
    };
    // Null is turned into "" so both outcomes compare as strings.
    auto real = [&]() {
        const char *p = ServletContext_getRealPath(sc(), "/d/page.csp");
        return std::string(p ? p : "");
    };
    const struct {
        const char *target;
        std::string expected; // "" for null
    } steps[] = {
        {"a", std::string(base) + "/a/page.csp"},
        {"WEB-INF", ""},
        {"b", std::string(base) + "/b/page.csp"},
        {"a", std::string(base) + "/a/page.csp"},
    };
    // Each step repoints d; the second call must agree with the first even though the same path
    // was resolved before with another target. Pointing d at WEB-INF gives null because the
    // resolved file lies inside WEB-INF.
    for (auto &step : steps) {
        SCOPED_TRACE(step.target);
        relink(step.target);
        EXPECT_EQ(step.expected, real());
        EXPECT_EQ(step.expected, real()); // asked again, as known
    }
    // The file replaced by another of the same name is still found
    std::filesystem::remove(docBase + "/a/page.csp");
    write("a/page.csp", "a again\n");
    // A new file at the same path resolves as before; once it is removed, resolving gives null.
    EXPECT_EQ(std::string(base) + "/a/page.csp", real());
    std::filesystem::remove(docBase + "/a/page.csp");
    EXPECT_EQ("", real());
}

TEST_F(ServletContextTest, RealPathsStayInsideTheDocumentBaseAndOutOfWebInf) {
    write("index.html", "<p>home</p>\n");
    write("sub/page.html", "page\n");
    write("WEB-INF/web.xml", "<web-app/>\n");
    top.write("secret.txt", "outside\n");
    std::filesystem::create_directory_symlink(docBase + "/WEB-INF", docBase + "/link");
    char base[PATH_MAX];
    ASSERT_NE(nullptr, realpath(docBase.c_str(), base));
    std::string index = std::string(base) + "/index.html";
    struct Case {
        std::string path;
        std::string expected; // "" for null
    };
    // A path without a leading slash is taken from the base, "/" gives the base itself, and dot
    // segments and doubled slashes are normalised. WEB-INF is refused in any case and by any
    // route, including /link, a symlink to it; paths climbing above the base, missing files and a
    // single 1100-character name all give null.
    const Case cases[] = {
        {"/index.html", index},
        {"index.html", index},
        {"/sub/../index.html", index},
        {"//sub/./page.html", std::string(base) + "/sub/page.html"},
        {"/", base},
        {"/WEB-INF/web.xml", ""},
        {"/web-inf/web.xml", ""},
        {"/WEB-INF", ""},
        {"//WEB-INF/web.xml", ""},
        {"/./WEB-INF/web.xml", ""},
        {"/sub/../WEB-INF/web.xml", ""},
        {"/link/web.xml", ""},
        {"/../secret.txt", ""},
        {"/../../../../../../../etc/passwd", ""},
        {"/missing.html", ""},
        {"/" + std::string(1100, 'a'), ""},
    };
    // Each path is resolved three ways: with no request arena, with one set as the thread's
    // Request_Arena, and through the HTTP request service that takes the arena; all three must
    // agree.
    Arena_T arena = Arena_new();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *outside = ServletContext_getRealPath(sc(), c.path.c_str());
        EXPECT_EQ(c.expected, outside ? outside : "");
        // A request's arena holds the copy, and the request's service gives the same
        ThreadData_set(Request_Arena, arena);
        const char *inside = ServletContext_getRealPath(sc(), c.path.c_str());
        // Cleared again so the next case's first call runs without an arena.
        ThreadData_set(Request_Arena, nullptr);
        EXPECT_EQ(c.expected, inside ? inside : "");
        ASSERT_NE(nullptr, HttpRequest_Services.realPath);
        const char *service = HttpRequest_Services.realPath(sc(), c.path.c_str(), arena);
        EXPECT_EQ(c.expected, service ? service : "");
    }
    // Disposed only after the loop, since the copies made in the arena are compared inside it.
    Arena_dispose(&arena);
    // The request service finds the same servlet context from the context.
    EXPECT_EQ(sc(), HttpRequest_Services.servletContext(C));
    EXPECT_EQ("AssertException: path", CAUGHT(ServletContext_getRealPath(sc(), nullptr)));

    // Resources: regular files only, by the same rules
    FileInputStream_T in = ServletContext_getResourceAsStream(sc(), "/sub/../index.html");
    ASSERT_NE(nullptr, in);
    char line[64];
    ASSERT_NE(nullptr, FileInputStream_readLine(in, line, sizeof line));
    EXPECT_STREQ("<p>home</p>\n", line);
    FileInputStream_free(&in);
    // The same rules as real paths, plus regular files only: WEB-INF, the directory /sub and a
    // path outside the base all give null.
    EXPECT_EQ(nullptr, ServletContext_getResourceAsStream(sc(), "/WEB-INF/web.xml"));
    EXPECT_EQ(nullptr, ServletContext_getResourceAsStream(sc(), "/sub"));
    EXPECT_EQ(nullptr, ServletContext_getResourceAsStream(sc(), "/../secret.txt"));
}

// Names starting with a dot are kept from clients unless the context allows them; the
// well-known locations are not
TEST_F(ServletContextTest, DotNamesAreHiddenUnlessAllowed) {
    // A segment is hidden when it starts with a dot, wherever it stands; .well-known is exempt
    // only as the first segment spelled exactly, and not for a dot name below it. A dot inside or
    // at the end of a name, as in a.b or b., hides nothing.
    const struct {
        const char *path;
        bool hidden;
    } cases[] = {
        {"/.env", true},
        {"/.git/config", true},
        {"/.htpasswd", true},
        {"/a/.hidden/b.html", true},
        {"/a/.b", true},
        {"/..x", true},
        {".env", true},
        {"/.well-knownx/a", true},
        {"/a/.well-known/x", true},
        {"/.well-known/.secret", true},
        {"/.well-known/acme-challenge/token", false},
        {"/.well-known/security.txt", false},
        {"/.well-known", false},
        {"/index.html", false},
        {"/a.b/c.d", false},
        {"/a/b.", false},
        {"/", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.hidden, ServletContext_isHidden(sc(), c.path)) << c.path;
        // With dot files allowed nothing is hidden; the setting is put back so the next case
        // checks the default.
        Context_setAllowDotFiles(C, true);
        EXPECT_FALSE(ServletContext_isHidden(sc(), c.path)) << c.path;
        Context_setAllowDotFiles(C, false);
    }
}

TEST_F(ServletContextTest, Attributes) {
    int one = 1, two = 2;
    // setAttribute returns the value it replaces, null for a new name.
    EXPECT_EQ(nullptr, ServletContext_setAttribute(sc(), "counter", &one));
    EXPECT_EQ(&one, ServletContext_getAttribute(sc(), "counter"));
    EXPECT_EQ(&one, ServletContext_setAttribute(sc(), "counter", &two));
    EXPECT_EQ(&two, ServletContext_getAttribute(sc(), "counter"));
    EXPECT_EQ(nullptr, ServletContext_getAttribute(sc(), "Counter")); // names are exact
    // A null name simply finds nothing here, while set and remove below assert on it.
    EXPECT_EQ(nullptr, ServletContext_getAttribute(sc(), nullptr));
    // A null value removes the attribute
    EXPECT_EQ(&two, ServletContext_setAttribute(sc(), "counter", nullptr));
    EXPECT_EQ(nullptr, ServletContext_getAttribute(sc(), "counter"));
    // Already removed by the null value, so removing returns null.
    EXPECT_EQ(nullptr, ServletContext_removeAttribute(sc(), "counter"));
    // The name is copied; the value is the caller's
    std::string name = "temporary";
    ServletContext_setAttribute(sc(), name.c_str(), &one);
    name = "overwritten";
    EXPECT_EQ(&one, ServletContext_removeAttribute(sc(), "temporary"));
    ServletContext_setAttribute(sc(), "kept", &one); // freed with the context
    EXPECT_EQ("AssertException: name", CAUGHT(ServletContext_setAttribute(sc(), nullptr, &one)));
    EXPECT_EQ("AssertException: name", CAUGHT(ServletContext_removeAttribute(sc(), nullptr)));
    EXPECT_EQ("AssertException: C", CAUGHT(ServletContext_getAttribute(nullptr, "kept")));

    // Worker threads change attributes at once
    std::vector<std::thread> threads;
    std::vector<int> values(4);
    // Each thread alone uses its own name, so its set, get and remove must see its own value while
    // all four keep overwriting shared; afterwards shared holds one of the four addresses.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t, &values] {
            std::string own = "thread" + std::to_string(t);
            for (int i = 0; i < 2000; i++) {
                ServletContext_setAttribute(sc(), own.c_str(), &values[t]);
                EXPECT_EQ(&values[t], ServletContext_getAttribute(sc(), own.c_str()));
                ServletContext_setAttribute(sc(), "shared", &values[t]);
                EXPECT_EQ(&values[t], ServletContext_removeAttribute(sc(), own.c_str()));
            }
        });
    for (std::thread &t : threads) t.join();
    void *shared = ServletContext_getAttribute(sc(), "shared");
    EXPECT_TRUE(shared >= &values[0] && shared <= &values[3]);
}

TEST_F(ServletContextTest, IdentityLoggingAndPreconditions) {
    EXPECT_STREQ("Xelt/2.1.1", ServletContext_getServerInfo());
    // The document base comes back as it was set, not canonicalised.
    EXPECT_EQ(docBase, ServletContext_getDocumentBase(sc()));
    EXPECT_STREQ("/app", ServletContext_getContextPath(sc()));
    EXPECT_EQ(C, ServletContext_getContext(sc()));

    // Logging goes to the host's application log; nothing without a host or a format
    ServletContext_log(sc(), "nobody hears %s\n", "this");
    // The line logged above, before any host was set, went nowhere; from here the host's logger
    // receives the context's lines.
    std::string log = top.file("app.log");
    Host_T H = Host_new();
    Host_addContext(H, C);
    Host_setLogger(H, Logger_new(log.c_str()));
    // A null format writes nothing.
    ServletContext_log(sc(), nullptr);
    ServletContext_log(sc(), "report %d done\n", 7);
    std::string text = TempDir::read(log);
    // The expected text starts with a space because the logger stamps each line first.
    EXPECT_NE(std::string::npos, text.find(" report 7 done\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("nobody")) << text;
    // Host_addContext handed the context to the host; clearing C keeps TearDown from freeing it a
    // second time.
    C = nullptr; // the host frees it
    Host_free(&H);

    // Without a context set
    Arena_T arena = Arena_new();
    // A servlet context made from an arena with no parent context: each call below that needs the
    // parent asserts, and setContext refuses null.
    ServletContext_T alone = ServletContext_new(arena);
    EXPECT_EQ("AssertException: C->parent", CAUGHT(ServletContext_parseConf(alone)));
    EXPECT_EQ("AssertException: C->parent", CAUGHT(ServletContext_getDocumentBase(alone)));
    EXPECT_EQ("AssertException: C->parent", CAUGHT(ServletContext_getRealPath(alone, "/")));
    EXPECT_EQ("AssertException: context", CAUGHT(ServletContext_setContext(alone, nullptr)));
    EXPECT_EQ("AssertException: arena", CAUGHT(ServletContext_new(nullptr)));
    // Freed before the arena it was made from is disposed.
    ServletContext_free(&alone);
    EXPECT_EQ(nullptr, alone);
    Arena_dispose(&arena);
}
