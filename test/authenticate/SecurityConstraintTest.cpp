/*
 * Unit tests that drive the security-constraint, security-collection and login-config modules
 * through their C interfaces and check the answers they give. A fixture creates a fresh arena
 * before each test and disposes of it after, so the collections, constraints and login configs
 * built from it live only as long as one test, while Principals are made apart from the arena and
 * freed by hand. Helper methods build collections from pattern and method lists and join them into
 * constraints in the order given. That order matters because CSRF lookups ask the newest
 * collection first. Most tests are tables of cases run in a loop, each tagged with SCOPED_TRACE so
 * a failure names its row.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/Principal.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "system/Arena.h"

namespace {

// The arena field owns everything the helpers create, and gtest builds a new fixture for each
// TEST_F, so no state carries over from one test to the next.
class SecurityConstraintTest : public ::testing::Test {
  protected:
    // A new arena per test; the *_new calls in the tests all take this arena.
    void SetUp() override { arena = Arena_new(); }
    // Disposing of the arena releases the collections, constraints and login configs together,
    // which is why the tests never free them one by one.
    void TearDown() override { Arena_dispose(&arena); }

    /* A collection of patterns ("!" in front: CSRF-protected) and methods */
    SecurityCollection_T collection(const std::vector<const char *> &patterns,
                                    const std::vector<const char *> &methods = {}) {
        SecurityCollection_T c = SecurityCollection_new(arena);
        for (const char *p : patterns) {
            if (p[0] == '!')
                SecurityCollection_addPatternWithCSRFProtection(c, p + 1);
            else
                SecurityCollection_addPattern(c, p);
        }
        // Methods go in after all patterns; an empty list leaves the collection without methods,
        // which the cases below treat as covering any method.
        for (const char *m : methods) SecurityCollection_addMethod(c, m);
        return c;
    }

    // The vector is taken by value and added in order, so its last element is the newest
    // collection; an empty vector gives a constraint with no collections, which covers nothing.
    SecurityConstraint_T constraint(std::vector<SecurityCollection_T> collections) {
        SecurityConstraint_T s = SecurityConstraint_new(arena);
        for (SecurityCollection_T c : collections) SecurityConstraint_addCollection(s, c);
        return s;
    }

    // Set in SetUp before any helper runs.
    Arena_T arena = nullptr;
};

TEST_F(SecurityConstraintTest, PatternsAndMethodsCoverARequest) {
    // The 6 characters of "/long/" plus 2000 'x' give a 2006-character path, far over the
    // 1024-character pattern limit, to show that paths are not capped by that limit.
    const std::string longPath = "/long/" + std::string(2000, 'x');
    // A pattern whose prefix ends at 1022 characters, and a longer path under it
    const std::string longPrefix = "/" + std::string(1021, 'p');
    // longPattern is 1022 + 2 = 1024 characters, the largest pattern accepted, and underLongPrefix
    // is 1022 + 2006 = 3028 characters long.
    const std::string longPattern = longPrefix + "/*", underLongPrefix = longPrefix + longPath;
    // Each row becomes a one-collection constraint; covered is the expected answer of
    // SecurityConstraint_included for that path and method.
    struct Case {
        std::vector<const char *> patterns, methods;
        const char *path, *method;
        bool covered;
    } cases[] = {
        // Prefix before extension, extension, neither; any method without methods listed
        {{"/admin/*", "*.csp"}, {}, "/admin/x.csp", "GET", true},
        {{"/admin/*", "*.csp"}, {}, "/public/a.csp", "POST", true},
        {{"/admin/*", "*.csp"}, {}, "/public/a.html", "GET", false},
        {{"/admin/*", "*.csp"}, {}, "/admin", "DELETE", true},
        {{"/admin/*", "*.csp"}, {}, "/admin/", "GET", true},
        {{"/admin/*", "*.csp"}, {}, "/admin/users/1", "OPTIONS", true},
        {{"/admin/*", "*.csp"}, {}, "/administrator", "GET", false},
        {{"/admin/*", "*.csp"}, {}, "/ADMIN/x", "GET", false},
        {{"/admin/*", "*.csp"}, {}, "/public/a.csp/more", "GET", true},
        // Only the first dot of the path gives the extension
        {{"/admin/*", "*.csp"}, {}, "/release.2/page.csp", "GET", false},
        {{"*.2"}, {}, "/release.2/page.csp", "GET", true},
        {{"*.csp"}, {}, "/.csp", "GET", true},
        // A path must start with "/"
        {{"/admin/*", "*.csp"}, {}, "admin/x", "GET", false},
        {{"/admin/*", "*.csp"}, {}, "", "GET", false},
        // Exact patterns match the path itself only
        {{"/exact"}, {}, "/exact", "GET", true},
        {{"/exact"}, {}, "/exact/", "GET", false},
        {{"/exact"}, {}, "/exactly", "GET", false},
        {{"/exact"}, {}, "/exact/x", "GET", false},
        // Deeper prefixes, and every prefix of the path is tried
        {{"/a/b/*"}, {}, "/a/b/c/d", "GET", true},
        {{"/a/b/*"}, {}, "/a/bc", "GET", false},
        {{"/a/b/*"}, {}, "/a", "GET", false},
        {{"/a/*"}, {}, "/a/b/c/d.csp", "GET", true},
        // "/*" and "/" both match every path
        {{"/*"}, {}, "/", "GET", true},
        {{"/*"}, {}, "/any/thing.html", "TRACE", true},
        {{"/"}, {}, "/x", "HEAD", true},
        {{"/"}, {}, "relative", "GET", false},
        // Methods: a collection listing methods covers those only
        {{"/x"}, {"POST"}, "/x", "POST", true},
        {{"/x"}, {"POST"}, "/x", "GET", false},
        {{"/x"}, {"POST"}, "/x", "PUT", false},
        {{"/x"}, {"get", "Put"}, "/x", "GET", true},
        {{"/x"}, {"get", "Put"}, "/x", "PUT", true},
        {{"/x"}, {"get", "Put"}, "/x", "POST", false},
        {{"/x"}, {"get", "Put"}, "/x", "HEAD", false},
        {{"/x"}, {"POST"}, "/y", "POST", false},
        // Long paths: prefixes within the first 1024 characters still match
        {{"/long/*"}, {}, longPath.c_str(), "GET", true},
        {{"/other/*"}, {}, longPath.c_str(), "GET", false},
        {{longPattern.c_str()}, {}, underLongPrefix.c_str(), "GET", true},
    };
    // Numbers the rows from 0 so the trace shows which one failed.
    int i = 0;
    for (Case &c : cases) {
        // The path is cut to its first 40 characters so the 2006- and 3028-character paths do not
        // flood the failure output.
        SCOPED_TRACE(testing::Message()
                     << "case " << i++ << " " << std::string(c.path, 0, 40) << " " << c.method);
        SecurityCollection_T coll = collection(c.patterns, c.methods);
        // A one-element list, so the answer depends on this collection alone.
        SecurityConstraint_T s = constraint({coll});
        EXPECT_EQ(SecurityConstraint_included(s, c.path, c.method), c.covered);
        // findPattern takes no method, so it can agree with covered only when no methods are
        // listed; for "/x" limited to POST and asked with GET, the pattern is found yet the
        // request is not covered.
        if (c.methods.empty()) {
            EXPECT_EQ(SecurityCollection_findPattern(coll, c.path), c.covered);
        }
    }
}

TEST_F(SecurityConstraintTest, SeveralCollectionsAndMissingArguments) {
    SecurityConstraint_T s =
        constraint({collection({"/a/*"}, {"POST"}), collection({"/b/*", "*.jsp"})});
    EXPECT_TRUE(SecurityConstraint_included(s, "/a/x", "POST"));
    EXPECT_FALSE(SecurityConstraint_included(s, "/a/x", "GET"));
    EXPECT_TRUE(SecurityConstraint_included(s, "/b/x", "GET"));
    // The first collection refuses GET, but "*.jsp" in the second covers the path, so one covering
    // collection is enough.
    EXPECT_TRUE(SecurityConstraint_included(s, "/a/x.jsp", "GET"));
    // A null path or method is answered with false, whereas a null constraint fails an assertion.
    EXPECT_FALSE(SecurityConstraint_included(s, nullptr, "GET"));
    EXPECT_FALSE(SecurityConstraint_included(s, "/a/x", nullptr));
    // A constraint without collections covers nothing, and findPattern answers false for a null
    // path.
    EXPECT_FALSE(SecurityConstraint_included(constraint({}), "/", "GET"));
    EXPECT_FALSE(SecurityCollection_findPattern(collection({"/"}), nullptr));
}

TEST_F(SecurityConstraintTest, MethodsAreTheSevenOfHttp) {
    SecurityCollection_T c = collection({"/"});
    EXPECT_FALSE(SecurityCollection_hasMethods(c));
    // Text outside the seven HTTP methods fails an assertion that quotes it, including the empty
    // string and a valid name with extra letters.
    EXPECT_EQ(CAUGHT(SecurityCollection_addMethod(c, "PATCH")),
              "AssertException: Invalid HTTP method 'PATCH'");
    EXPECT_EQ(CAUGHT(SecurityCollection_addMethod(c, "")),
              "AssertException: Invalid HTTP method ''");
    EXPECT_EQ(CAUGHT(SecurityCollection_addMethod(c, "GETX")),
              "AssertException: Invalid HTTP method 'GETX'");
    // The refused additions left no method behind.
    EXPECT_FALSE(SecurityCollection_hasMethods(c));
    // A null method fails a separate assertion instead of being reported as invalid text.
    EXPECT_EQ(CAUGHT(SecurityCollection_addMethod(c, nullptr)), "AssertException: method");
    EXPECT_EQ(CAUGHT(SecurityCollection_findMethod(c, nullptr)), "AssertException: method");

    // Each method added alone is found, and no other of the seven
    const char *const methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};
    // This is a 7 by 7 grid of checks: each collection holds one method, and only the method equal
    // to it by strcmp is expected to be found.
    for (const char *added : methods) {
        SCOPED_TRACE(added);
        SecurityCollection_T one = collection({"/"}, {added});
        EXPECT_TRUE(SecurityCollection_hasMethods(one));
        for (const char *asked : methods)
            EXPECT_EQ(SecurityCollection_findMethod(one, asked), strcmp(added, asked) == 0)
                << asked;
        // Names outside the seven are not found, even in a collection that holds a method.
        EXPECT_FALSE(SecurityCollection_findMethod(one, "PATCH"));
        EXPECT_FALSE(SecurityCollection_findMethod(one, "CONNECT"));
        EXPECT_FALSE(SecurityCollection_findMethod(one, ""));
    }
}

TEST_F(SecurityConstraintTest, PatternsAreLimitedTo1024Characters) {
    SecurityCollection_T c = collection({});
    // 1 + 1023 = 1024 characters, the longest pattern accepted; as an exact pattern it then
    // matches itself.
    std::string longest = "/" + std::string(1023, 'a');
    EXPECT_EQ(CAUGHT(SecurityCollection_addPattern(c, longest.c_str())), "");
    EXPECT_TRUE(SecurityCollection_findPattern(c, longest.c_str()));
    // At 1025 characters, both add functions refuse it with the same message.
    std::string tooLong = longest + "a";
    EXPECT_EQ(CAUGHT(SecurityCollection_addPattern(c, tooLong.c_str())),
              "AssertException: url-pattern too long, max length = 1024");
    EXPECT_EQ(CAUGHT(SecurityCollection_addPatternWithCSRFProtection(c, tooLong.c_str())),
              "AssertException: url-pattern too long, max length = 1024");
    // The refused CSRF-protected add did not leave a protected path behind.
    EXPECT_FALSE(SecurityCollection_containsCSRFProtectedPaths(c));
    EXPECT_FALSE(SecurityCollection_findPattern(c, tooLong.c_str()));
    // Prefix patterns of any length cover the paths below them
    std::string deep = "/" + std::string(70, 'd');
    SecurityCollection_addPattern(c, (deep + "/*").c_str());
    EXPECT_TRUE(SecurityCollection_findPattern(c, (deep + "/x/y").c_str()));
    EXPECT_TRUE(SecurityCollection_findPattern(c, deep.c_str()));
    EXPECT_FALSE(SecurityCollection_findPattern(c, (deep + "x").c_str()));
    EXPECT_EQ(CAUGHT(SecurityCollection_addPattern(c, nullptr)), "AssertException: pattern");
    // The collection keeps its own copy of a pattern
    char pattern[] = "/mine/*";
    SecurityCollection_addPattern(c, pattern);
    pattern[1] = 'X';
    EXPECT_TRUE(SecurityCollection_findPattern(c, "/mine/x"));
}

TEST_F(SecurityConstraintTest, CSRFMarksFollowThePatternFound) {
    // Two of the four patterns carry the mark: the exact "/form/submit" and the extension "*.do".
    SecurityCollection_T c = collection({"/form/*", "!/form/submit", "!*.do", "/plain.do"});
    EXPECT_TRUE(SecurityCollection_containsCSRFProtectedPaths(c));
    struct {
        const char *path;
        bool found, csrf;
    } cases[] = {
        {"/form/submit", true, true},
        {"/form/other", true, false}, // the prefix pattern is not protected
        {"/form/x.do", true, false},  // a prefix beats an extension
        {"/shop/buy.do", true, true},
        {"/plain.do", true, false}, // an exact pattern beats an extension
        {"/elsewhere", false, false},
        {nullptr, false, false},
    };
    // The protection flag is expected to come from the pattern that matched, so a path can be
    // found yet unprotected.
    for (auto &k : cases) {
        SCOPED_TRACE(k.path ? k.path : "(null)");
        // A null path is neither found nor protected, and raises no assertion.
        EXPECT_EQ(SecurityCollection_findPattern(c, k.path), k.found);
        EXPECT_EQ(SecurityCollection_isPathCSRFProtected(c, k.path), k.csrf);
    }

    // A later mark of the same pattern replaces the earlier; the collection still counts
    // as having had protected paths
    SecurityCollection_addPattern(c, "/form/submit");
    EXPECT_FALSE(SecurityCollection_isPathCSRFProtected(c, "/form/submit"));
    // Marking the existing prefix pattern turns on protection for the paths that fall to it, such
    // as "/form/other".
    SecurityCollection_addPatternWithCSRFProtection(c, "/form/*");
    EXPECT_TRUE(SecurityCollection_isPathCSRFProtected(c, "/form/other"));
    EXPECT_TRUE(SecurityCollection_containsCSRFProtectedPaths(c));

    // "/*" protects every path
    SecurityCollection_T all = collection({"!/*"});
    EXPECT_TRUE(SecurityCollection_isPathCSRFProtected(all, "/"));
    EXPECT_TRUE(SecurityCollection_isPathCSRFProtected(all, "/a/b.html"));
    EXPECT_FALSE(SecurityCollection_isPathCSRFProtected(all, "a"));
}

TEST_F(SecurityConstraintTest, CSRFProtectedCollectionOfAConstraint) {
    SecurityCollection_T plain = collection({"/a/*", "/b/*"});
    SecurityCollection_T older = collection({"!/a/*", "/b/*"});
    SecurityCollection_T newer = collection({"!/a/x", "!/b/*"});
    EXPECT_FALSE(SecurityConstraint_containsCSRFProtection(constraint({plain})));
    SecurityConstraint_T s = constraint({plain, older, newer});
    EXPECT_TRUE(SecurityConstraint_containsCSRFProtection(s));
    // Collections are asked newest first
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(s, "/a/x"), newer);
    // newer has no pattern for "/a/y", so older, the next one back, answers.
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(s, "/a/y"), older);
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(s, "/b/y"), newer);
    // No collection protects "/c", so the answer is null, as it is for a null path and for a
    // constraint without collections.
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(s, "/c"), nullptr);
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(s, nullptr), nullptr);
    EXPECT_EQ(SecurityConstraint_getCSRFProtectedCollection(constraint({}), "/a/x"), nullptr);
}

TEST_F(SecurityConstraintTest, ClientAddresses) {
    // Each row lists the allowed addresses and asks whether the client is admitted.
    struct Case {
        std::vector<const char *> allowed;
        const char *client;
        bool admitted;
    } cases[] = {
        // No address: every client, even one whose address is unknown
        {{}, "10.0.0.1", true},
        {{}, nullptr, true},
        // A "*" ends a prefix; IPv4-mapped IPv6 clients count as their IPv4 address
        {{"192.168.1.*"}, "192.168.1.7", true},
        {{"192.168.1.*"}, "::ffff:192.168.1.7", true},
        {{"192.168.1.*"}, "::FFFF:192.168.1.7", true},
        {{"192.168.1.*"}, "10.0.0.1", false},
        {{"192.168.1.*"}, "192.168.10.1", false},
        {{"192.168.1.*"}, "::ffff:10.0.0.1", false},
        {{"192.168.1.*"}, nullptr, false},
        {{"192.168.*.1"}, "192.168.77.2", true},
        {{"192.168.1*"}, "192.168.10.1", true},
        // A whole address admits that address only, not longer ones it begins
        {{"10.0.0.1"}, "10.0.0.1", true},
        {{"10.0.0.1"}, "10.0.0.15", false},
        {{"10.0.0.1"}, "10.0.0.100", false},
        {{"10.0.0.1"}, "::ffff:10.0.0.1", true},
        {{"10.0.0.1"}, "10.0.0.", false},
        // A final separator makes a prefix
        {{"192.168."}, "192.168.5.5", true},
        {{"192.168."}, "192.169.5.5", false},
        // "*" admits every known address
        {{"*"}, "203.0.113.9", true},
        {{"*"}, "2001:db8::1", true},
        {{"*"}, nullptr, false},
        // IPv6, letters without regard to case
        {{"FE80::*"}, "fe80::1", true},
        {{"FE80::*"}, "2001:db8::1", false},
        {{"2001:db8::1"}, "2001:DB8::1", true},
        {{"2001:db8::1"}, "2001:db8::10", false},
        {{"2001:db8:"}, "2001:db8::5", true},
        {{"::1"}, "::1", true},
        {{"::1"}, "::ffff:127.0.0.1", false},
        // An allowed address in IPv4-mapped form is its IPv4 address
        {{"::ffff:10.0.0.*"}, "10.0.0.3", true},
        {{"::ffff:10.0.0.*"}, "::ffff:10.0.0.3", true},
        {{"::ffff:*"}, "2001:db8::1", false},
        // Several addresses: any one admits
        {{"10.0.0.1", "172.16.*"}, "172.16.0.9", true},
        {{"10.0.0.1", "172.16.*"}, "10.0.0.1", true},
        {{"10.0.0.1", "172.16.*"}, "10.0.0.2", false},
        // An empty address admits nobody
        {{""}, "10.0.0.1", false},
    };
    int i = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "case " << i++ << " " << (c.client ? c.client : "(null)"));
        // A fresh constraint per row, so addresses from earlier rows never widen the list.
        SecurityConstraint_T s = SecurityConstraint_new(arena);
        for (const char *a : c.allowed) SecurityConstraint_addIpAddress(s, a);
        // Going by the rows, a null client is admitted only when the list is empty.
        EXPECT_EQ(SecurityConstraint_findIpAddress(s, c.client), c.admitted);
    }
    SecurityConstraint_T s = SecurityConstraint_new(arena);
    // A null address fails an assertion named IpAddress.
    EXPECT_EQ(CAUGHT(SecurityConstraint_addIpAddress(s, nullptr)), "AssertException: IpAddress");
    // The constraint keeps its own copy
    char address[] = "10.1.*";
    SecurityConstraint_addIpAddress(s, address);
    address[0] = '9';
    EXPECT_TRUE(SecurityConstraint_findIpAddress(s, "10.1.2.3"));
}

TEST_F(SecurityConstraintTest, RolesAndAuthentication) {
    // Principals are not made from the arena, so all four are freed by hand; the second
    // constructor argument is the same for each and plays no part in the checks.
    Principal_T user = Principal_new("ann", "x");
    Principal_addRole(user, "user");
    Principal_T guest = Principal_new("bob", "x");
    Principal_addRole(guest, "guest");
    // none starts without a role and gains "admin" later.
    Principal_T none = Principal_new("cid", "x");

    // No role: authentication is not required and no role admits anyone
    SecurityConstraint_T open = SecurityConstraint_new(arena);
    // With no roles added, the constraint does not require authentication.
    EXPECT_FALSE(SecurityConstraint_getAuthConstraint(open));
    EXPECT_FALSE(SecurityConstraint_allRoles(open));
    // A constraint without roles admits no one, not even a principal who holds roles.
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(open, user));

    // Named roles: required, exact text
    SecurityConstraint_T named = SecurityConstraint_new(arena);
    char role[] = "admin";
    // Adding a role reports true and turns on the authentication flag checked below.
    EXPECT_TRUE(SecurityConstraint_addAuthRole(named, role));
    // Alters only the caller's buffer after the add.
    role[0] = 'x';
    EXPECT_TRUE(SecurityConstraint_addAuthRole(named, "user"));
    EXPECT_TRUE(SecurityConstraint_getAuthConstraint(named));
    EXPECT_FALSE(SecurityConstraint_allRoles(named));
    EXPECT_TRUE(SecurityConstraint_findAuthRoles(named, user));
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(named, guest));
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(named, none));
    // A null principal is refused rather than asserted.
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(named, nullptr));
    // none now holds "admin" and is admitted through the stored copy.
    Principal_addRole(none, "admin");
    EXPECT_TRUE(SecurityConstraint_findAuthRoles(named, none)); // the copy, not "xdmin"
    SecurityConstraint_T cased = SecurityConstraint_new(arena);
    SecurityConstraint_addAuthRole(cased, "User");
    // Role names are compared with regard to case, so "User" does not admit a holder of "user".
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(cased, user));

    // "*": every authenticated user, authentication required
    SecurityConstraint_T all = SecurityConstraint_new(arena);
    EXPECT_TRUE(SecurityConstraint_addAuthRole(all, "*"));
    EXPECT_TRUE(SecurityConstraint_allRoles(all));
    EXPECT_TRUE(SecurityConstraint_getAuthConstraint(all));
    EXPECT_TRUE(SecurityConstraint_findAuthRoles(all, guest));
    Principal_T roleless = Principal_new("dan", "x");
    // Under "*", a principal holding no role is still admitted; only a null principal is refused.
    EXPECT_TRUE(SecurityConstraint_findAuthRoles(all, roleless));
    // Freed at once, since this principal is used only here.
    Principal_free(&roleless);
    EXPECT_FALSE(SecurityConstraint_findAuthRoles(all, nullptr));

    // The flag can be set and cleared; "*" requires authentication regardless
    SecurityConstraint_setAuthConstraint(named, false);
    EXPECT_FALSE(SecurityConstraint_getAuthConstraint(named));
    // The flag can be set on even with no roles added.
    SecurityConstraint_setAuthConstraint(open, true);
    EXPECT_TRUE(SecurityConstraint_getAuthConstraint(open));
    // Once "*" was added, clearing the flag does not take effect.
    SecurityConstraint_setAuthConstraint(all, false);
    EXPECT_TRUE(SecurityConstraint_getAuthConstraint(all));

    EXPECT_EQ(CAUGHT(SecurityConstraint_addAuthRole(open, nullptr)), "AssertException: authRole");
    // Freed explicitly because Principal_new takes no arena.
    Principal_free(&user);
    Principal_free(&guest);
    Principal_free(&none);
}

TEST_F(SecurityConstraintTest, NamesTransportAndNullHandles) {
    SecurityConstraint_T s = SecurityConstraint_new(arena);
    // A new constraint reports the user constraint "NONE" and has no display name.
    EXPECT_STREQ(SecurityConstraint_getUserConstraint(s), "NONE");
    EXPECT_EQ(SecurityConstraint_getDisplayName(s), nullptr);
    char text[] = "CONFIDENTIAL";
    // The text is copied, so changing the buffer's first letter afterwards still leaves
    // "CONFIDENTIAL".
    SecurityConstraint_setUserConstraint(s, text);
    text[0] = 'X';
    EXPECT_STREQ(SecurityConstraint_getUserConstraint(s), "CONFIDENTIAL");
    char name[] = "Admin area";
    SecurityConstraint_setDisplayName(s, name);
    name[0] = 'X';
    EXPECT_STREQ(SecurityConstraint_getDisplayName(s), "Admin area");

    SecurityCollection_T c = SecurityCollection_new(arena);
    // A new collection has neither a name nor a description.
    EXPECT_EQ(SecurityCollection_getName(c), nullptr);
    EXPECT_EQ(SecurityCollection_getDescription(c), nullptr);
    char resource[] = "admin pages";
    SecurityCollection_setName(c, resource);
    SecurityCollection_setDescription(c, "what administrators see");
    resource[0] = 'X';
    EXPECT_STREQ(SecurityCollection_getName(c), "admin pages");
    EXPECT_STREQ(SecurityCollection_getDescription(c), "what administrators see");

    // Each function tried here with a null arena or handle fails an assertion named after its
    // argument, "S" for the object handle.
    EXPECT_EQ(CAUGHT(SecurityConstraint_new(nullptr)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(SecurityCollection_new(nullptr)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(SecurityConstraint_included(nullptr, "/", "GET")), "AssertException: S");
    EXPECT_EQ(CAUGHT(SecurityConstraint_findIpAddress(nullptr, "::1")), "AssertException: S");
    EXPECT_EQ(CAUGHT(SecurityConstraint_getUserConstraint(nullptr)), "AssertException: S");
    // A null collection is refused with its own message.
    EXPECT_EQ(CAUGHT(SecurityConstraint_addCollection(s, nullptr)), "AssertException: collection");
    EXPECT_EQ(CAUGHT(SecurityCollection_findPattern(nullptr, "/")), "AssertException: S");
    EXPECT_EQ(CAUGHT(SecurityCollection_isPathCSRFProtected(nullptr, "/")), "AssertException: S");
    EXPECT_EQ(CAUGHT(SecurityCollection_addMethod(nullptr, "GET")), "AssertException: S");
    EXPECT_EQ(CAUGHT(SecurityCollection_getName(nullptr)), "AssertException: S");
}

TEST_F(SecurityConstraintTest, LoginConfiguration) {
    // A new login config reports all four fields as null until they are set.
    LoginConfig_T config = LoginConfig_new(arena);
    EXPECT_EQ(LoginConfig_getAuthMethod(config), nullptr);
    EXPECT_EQ(LoginConfig_getLoginPage(config), nullptr);
    EXPECT_EQ(LoginConfig_getErrorPage(config), nullptr);
    EXPECT_EQ(LoginConfig_getRealmName(config), nullptr);

    char method[] = "FORM", login[] = "/login.csp", error[] = "/error.csp", realm[] = "Admins";
    LoginConfig_setAuthMethod(config, method);
    LoginConfig_setLoginPage(config, login);
    LoginConfig_setErrorPage(config, error);
    LoginConfig_setRealmName(config, realm);
    // Alters the caller's four buffers after they were handed over; the getters below still return
    // the original texts.
    method[0] = login[1] = error[1] = realm[0] = 'X';
    EXPECT_STREQ(LoginConfig_getAuthMethod(config), "FORM");
    EXPECT_STREQ(LoginConfig_getLoginPage(config), "/login.csp");
    EXPECT_STREQ(LoginConfig_getErrorPage(config), "/error.csp");
    EXPECT_STREQ(LoginConfig_getRealmName(config), "Admins");
    // A second set replaces the earlier value.
    LoginConfig_setAuthMethod(config, "BASIC");
    EXPECT_STREQ(LoginConfig_getAuthMethod(config), "BASIC");

    EXPECT_EQ(CAUGHT(LoginConfig_new(nullptr)), "AssertException: arena");
    // Each setter refuses null with a message naming its argument.
    EXPECT_EQ(CAUGHT(LoginConfig_setAuthMethod(config, nullptr)), "AssertException: method");
    EXPECT_EQ(CAUGHT(LoginConfig_setLoginPage(config, nullptr)), "AssertException: loginPage");
    EXPECT_EQ(CAUGHT(LoginConfig_setErrorPage(config, nullptr)), "AssertException: errorPage");
    EXPECT_EQ(CAUGHT(LoginConfig_setRealmName(config, nullptr)), "AssertException: realmName");
    EXPECT_STREQ(LoginConfig_getAuthMethod(config), "BASIC"); // a refused value changes nothing
    // A null config fails with "S", as the other modules' handles do.
    EXPECT_EQ(CAUGHT(LoginConfig_getAuthMethod(nullptr)), "AssertException: S");
    EXPECT_EQ(CAUGHT(LoginConfig_setRealmName(nullptr, "x")), "AssertException: S");
}

} // namespace
