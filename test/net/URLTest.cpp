#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <climits>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "net/URL.h"
#include "system/Mem.h"

namespace {

// A null C string shown as "(null)" so expectations can name it
std::string show(const char *s) {
    return s ? "'" + std::string(s) + "'" : "(null)";
}

struct Parsed {
    const char *text;
    const char *protocol, *user, *password, *host;
    int port;
    const char *path, *query, *ref, *string;
};

} // namespace

TEST(URLTest, ParsesEveryPartOfTheText) {
    const char *N = nullptr;
    const Parsed cases[] = {
        {"ftp://h:2121/a%20b/c?x=1&y=a+b#top", "ftp", N, N, "h", 2121, "/a b/c", "x=1&y=a+b", "top",
         "ftp://h:2121/a b/c?x=1&y=a+b"},
        // User information: escapes decoded and written back decoded
        {"http://joe:p%40ss@example.com/x", "http", "joe", "p@ss", "example.com", 80, "/x", N, N,
         "http://joe:p@ss@example.com/x"},
        {"http://:secret@h/", "http", "", "secret", "h", 80, "/", N, N, "http://:secret@h/"},
        {"http://joe@h/", "http", "joe", N, "h", 80, "/", N, N, "http://joe@h/"},
        {"http://joe:@h/", "http", "joe", "", "h", 80, "/", N, N, "http://joe:@h/"},
        {"http://a%3Ab:c%3ad@h", "http", "a:b", "c:d", "h", 80, N, N, N, "http://a:b:c:d@h"},
        // An at sign later in the text makes all before it the user information
        {"http://h/p?x=a@b/", "http", "h/p?x=a", N, "b", 80, "/", N, N, "http://h/p?x=a@b/"},
        {"file:///etc/app/server.xml", "file", N, N, N, -1, "/etc/app/server.xml", N, N,
         "file:///etc/app/server.xml"},
        {"file:///a b", "file", N, N, N, -1, "/a", N, N, "file:///a"},
        {"file:///a+b%2Bc", "file", N, N, N, -1, "/a+b+c", N, N, "file:///a+b+c"},
        {"http://h/a+b%20c?x=a+b", "http", N, N, "h", 80, "/a+b c", "x=a+b", N,
         "http://h/a+b c?x=a+b"},
        {"https://[::1]/", "https", N, N, "::1", 443, "/", N, N, "https://[::1]/"},
        {"https://[fe80::1%25em0]:8443/x", "https", N, N, "fe80::1%25em0", 8443, "/x", N, N,
         "https://[fe80::1%25em0]:8443/x"},
        {"mysql://localhost/db", "mysql", N, N, "localhost", 3306, "/db", N, N,
         "mysql://localhost/db"},
        {"foo://x", "foo", N, N, "x", -1, N, N, N, "foo://x"},
        {"xx ftp://h/", "ftp", N, N, "h", 21, "/", N, N, "ftp://h/"},
        {"FTP://h", "FTP", N, N, "h", 21, N, N, N, "FTP://h"},
        {"PostgreSQL://u:p@db.example:6432/users?sslmode=require", "PostgreSQL", "u", "p",
         "db.example", 6432, "/users", "sslmode=require", N,
         "PostgreSQL://u:p@db.example:6432/users?sslmode=require"},
        // A colon without digits ends the scan: default port, no path
        {"ftp://h:abc/", "ftp", N, N, "h", 21, N, N, N, "ftp://h"},
        // A fragment only after a path; an empty fragment is still one
        {"ftp://h#top", "ftp", N, N, "h", 21, N, N, N, "ftp://h"},
        {"ftp://h/#", "ftp", N, N, "h", 21, "/", N, "", "ftp://h/"},
        {"http://h/p#a b", "http", N, N, "h", 80, "/p", N, "a", "http://h/p"},
        // The query string is kept raw; it runs to "#"
        {"http://h/p?a=%41 b#f", "http", N, N, "h", 80, "/p", "a=%41 b", "f", "http://h/p?a=%41 b"},
        {"http://h/?", "http", N, N, "h", 80, "/", "", N, "http://h/?"},
        // White space in the authority is skipped; a later host replaces an earlier one
        {"http:// h\t/x", "http", N, N, "h", 80, "/x", N, N, "http://h/x"},
        {"http://a b/", "http", N, N, "b", 80, "/", N, N, "http://b/"},
        // Defaults of the other schemes
        {"gopher://g", "gopher", N, N, "g", 70, N, N, N, "gopher://g"},
        {"imaps://g", "imaps", N, N, "g", 993, N, N, N, "imaps://g"},
        {"ldaps://g", "ldaps", N, N, "g", 636, N, N, N, "ldaps://g"},
        {"oracle://g", "oracle", N, N, "g", 1521, N, N, N, "oracle://g"},
        {"telnet://g", "telnet", N, N, "g", 23, N, N, N, "telnet://g"},
        {"feed://g", "feed", N, N, "g", 80, N, N, N, "feed://g"},
        // Ports at the ends of the range
        {"http://h:0/", "http", N, N, "h", 0, "/", N, N, "http://h:0/"},
        {"http://h:65535/", "http", N, N, "h", 65535, "/", N, N, "http://h:65535/"},
        {"http://h:00080/", "http", N, N, "h", 80, "/", N, N, "http://h:80/"},
        // An unclosed bracket ends the scan with what was found
        {"http://[::1/", "http", N, N, N, 80, N, N, N, "http://"},
        {"http://[]/", "http", N, N, N, 80, N, N, N, "http://"},
        // Path parameters are not part of the path
        {"http://h/a;b=c", "http", N, N, "h", 80, "/a", N, N, "http://h/a"},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        URL_T U = URL_new(c.text);
        ASSERT_NE(nullptr, U);
        EXPECT_EQ(show(c.protocol), show(URL_getProtocol(U)));
        EXPECT_EQ(show(c.user), show(URL_getUser(U)));
        EXPECT_EQ(show(c.password), show(URL_getPassword(U)));
        EXPECT_EQ(show(c.host), show(URL_getHost(U)));
        EXPECT_EQ(c.port, URL_getPort(U));
        EXPECT_EQ(show(c.path), show(URL_getPath(U)));
        EXPECT_EQ(show(c.query), show(URL_getQueryString(U)));
        EXPECT_EQ(show(c.ref), show(URL_getRef(U)));
        EXPECT_EQ(show(c.string), show(URL_toString(U)));
        EXPECT_EQ(show(c.string), show(URL_toString(U))); // the cached text
        URL_free(&U);
        EXPECT_EQ(nullptr, U);
    }
}

TEST(URLTest, IPv6HostsAreMarkedAndBracketedAgain) {
    URL_T U = URL_new("http://u@[2001:db8::7]:8080/p");
    EXPECT_TRUE(URL_isIPv6(U));
    EXPECT_STREQ("2001:db8::7", URL_getHost(U));
    EXPECT_STREQ("http://u@[2001:db8::7]:8080/p", URL_toString(U));
    URL_free(&U);
    U = URL_new("http://[::1]/ http://plain/"); // the scan ends at the space after the path
    EXPECT_TRUE(URL_isIPv6(U));
    URL_free(&U);
    U = URL_new("http://[::1] plain/"); // a later name host replaces the bracketed one
    EXPECT_FALSE(URL_isIPv6(U));
    EXPECT_STREQ("plain", URL_getHost(U));
    EXPECT_STREQ("http://plain/", URL_toString(U));
    URL_free(&U);
}

TEST(URLTest, TextsWithoutASchemeOrWithAnImpossiblePortGiveNull) {
    EXPECT_EQ(nullptr, URL_new(nullptr));
    EXPECT_EQ(nullptr, URL_create(nullptr));
    for (const char *text :
         {"", "example.com/x", "://h/", "http:/h/", "http:", "ht tp//h", "_://h"})
        EXPECT_EQ(nullptr, URL_new(text)) << text;
    // Text before a scheme is skipped even when it is punctuation
    URL_T U = URL_new("-http://h");
    ASSERT_NE(nullptr, U);
    EXPECT_STREQ("http", URL_getProtocol(U));
    URL_free(&U);
    // A port no connection can use makes the whole text invalid rather than being cut
    // to 16 bits on connect
    for (const char *text : {"http://h:65536/", "http://h:99999/", "http://h:99999999999999999999/",
                             "postgresql://u:p@h:100000/db"})
        EXPECT_EQ(nullptr, URL_new(text)) << text;
}

TEST(URLTest, CreateFormatsTheText) {
    URL_T U = URL_create("file://%s", "/etc/a b.xml");
    ASSERT_NE(nullptr, U);
    EXPECT_STREQ("/etc/a", URL_getPath(U));
    URL_free(&U);
    U = URL_create("%s://%s:%d%s", "https", "h", 8443, "/x?y=1");
    EXPECT_EQ(8443, URL_getPort(U));
    EXPECT_STREQ("y=1", URL_getQueryString(U));
    URL_free(&U);
    EXPECT_EQ(nullptr, URL_create("%s", "no scheme"));
}

TEST(URLTest, FromPathGivesTheFileBack) {
    TempDir temp("urlpath");
    const char *names[] = {"plain.xml", "a b.xml", "a+b.xml", "100%.xml", "50%20off.xml",
                           "what?.xml", "x;y=1.xml", "hash#1.xml"};
    for (const char *name : names) {
        std::string path = temp.write(name, "x");
        URL_T U = URL_fromPath(path.c_str());
        ASSERT_NE(nullptr, U) << name;
        EXPECT_STREQ("file", URL_getProtocol(U));
        EXPECT_EQ(path, URL_getPath(U) ? URL_getPath(U) : "") << name;
        URL_free(&U);
    }
    // A relative path that resolves becomes absolute
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(temp.path.c_str()));
    URL_T U = URL_fromPath("a b.xml");
    EXPECT_EQ(0, chdir(cwd));
    ASSERT_NE(nullptr, U);
    EXPECT_EQ(temp.file("a b.xml"), URL_getPath(U));
    URL_free(&U);
    EXPECT_EQ(nullptr, URL_fromPath(nullptr));
    EXPECT_EQ(nullptr, URL_fromPath(""));
}

TEST(URLTest, ParametersComeNewestFirst) {
    URL_T U = URL_new("ftp://h/p;a=1;b=2?c=3");
    EXPECT_STREQ("/p", URL_getPath(U));
    EXPECT_STREQ("c=3", URL_getQueryString(U));
    const char **names = URL_getParameterNames(U);
    ASSERT_NE(nullptr, names);
    std::vector<std::string> got;
    for (int i = 0; names[i]; i++)
        got.push_back(std::string(names[i]) + "=" + URL_getParameter(U, names[i]));
    EXPECT_EQ((std::vector<std::string>{"c=3", "b=2", "a=1"}), got);
    EXPECT_EQ(names, URL_getParameterNames(U)); // built once
    URL_free(&U);

    struct {
        const char *text;
        std::vector<std::string> pairs; // names newest first, each with its lookup's value
    } cases[] = {
        // A name given twice: both listed, the later value wins the lookup
        {"http://h/?a=1&a=2", {"a=2", "a=2"}},
        // Values decoded, names not; "&" does not end a name
        {"http://h/?n%41me=v%41+x&x&y=2&z=", {"z=", "x&y=2", "n%41me=vA x"}},
        {"http://h/?a=b=c", {"a=b=c"}},
        // A value without a name ends the splitting; a name without value adds nothing
        {"http://h/?a=1&=2&b=3", {"a=1"}},
        {"http://h/?=1&a=2", {}},
        {"http://h/?flag", {}},
        // Path parameters: values decoded; a value without name ends the scan
        {"http://h/p;x=%2F;y=a+b?q=1", {"q=1", "y=a b", "x=/"}},
        {"http://h/p;=1?q=1", {}},
        {"http://h/p;a;b=2", {"b=2"}},
        {"http://h/p;a=1=2?q=1", {"a=1"}},
        {"http://h/p;a=1/rest?q=1", {"a=1"}},
        {"http://h/p;a=1#f?x=1", {"a=1"}},
        {"http://h/p", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        U = URL_new(c.text);
        ASSERT_NE(nullptr, U);
        std::vector<std::string> pairs;
        names = URL_getParameterNames(U);
        for (int i = 0; names && names[i]; i++)
            pairs.push_back(std::string(names[i]) + "=" + URL_getParameter(U, names[i]));
        EXPECT_EQ(c.pairs, pairs);
        if (c.pairs.empty()) {
            EXPECT_EQ(nullptr, names);
        }
        URL_free(&U);
    }
    U = URL_new("http://h/?a=1&a=2&A=3");
    EXPECT_STREQ("2", URL_getParameter(U, "a"));
    EXPECT_STREQ("3", URL_getParameter(U, "A")); // byte for byte
    EXPECT_EQ(nullptr, URL_getParameter(U, "b"));
    EXPECT_EQ("AssertException: name", CAUGHT(URL_getParameter(U, nullptr)));
    URL_free(&U);
}

TEST(URLTest, SettersReplaceTheCopyAndTheText) {
    URL_T U = URL_new("postgresql://u:p@h/db?x=1#f");
    const char **names = URL_getParameterNames(U);
    EXPECT_STREQ("postgresql://u:p@h/db?x=1", URL_toString(U));
    URL_setUser(U, "new user");
    URL_setPassword(U, "p@ss");
    URL_setPath(U, "/var/db/users.db");
    EXPECT_STREQ("new user", URL_getUser(U));
    EXPECT_STREQ("p@ss", URL_getPassword(U));
    EXPECT_STREQ("/var/db/users.db", URL_getPath(U));
    EXPECT_STREQ("postgresql://new user:p@ss@h/var/db/users.db?x=1", URL_toString(U));
    URL_setPassword(U, nullptr);
    URL_setUser(U, nullptr);
    EXPECT_STREQ("postgresql://h/var/db/users.db?x=1", URL_toString(U));
    EXPECT_EQ("AssertException: path", CAUGHT(URL_setPath(U, nullptr)));
    // The parameters are not touched by the setters: an array taken earlier stays valid
    EXPECT_EQ(names, URL_getParameterNames(U));
    EXPECT_STREQ("x", names[0]);
    URL_free(&U);
    URL_T none = nullptr;
    EXPECT_EQ("AssertException: U", CAUGHT(URL_getHost(none)));
    EXPECT_EQ("AssertException: U && *U", CAUGHT(URL_free(&none)));
}

TEST(URLTest, HostileTextsNeverCrashOrHang) {
    // Long texts of every kind of token, each scanned in linear time
    const size_t n = 1 << 20;
    std::vector<std::string> texts = {
        "http://" + std::string(n, ' '),    "http://" + std::string(n, 'a') + "@",
        "http://" + std::string(n, 'a'),    "http://" + std::string(n, '@'),
        "http://" + std::string(n, '['),    "http://h/" + std::string(n, ';'),
        "http://h/?" + std::string(n, '&'), "http://h/?" + std::string(n, '='),
        "http://h:" + std::string(n, '9'),  std::string(n, 'x') + ":/",
        std::string(n, ':') + "//",         "http://h/" + std::string(n, '%'),
    };
    for (const auto &t : texts) {
        URL_T U = URL_new(t.c_str());
        if (U) {
            URL_toString(U);
            URL_getParameterNames(U);
            URL_free(&U);
        }
    }
    // Random texts over the characters that matter to the scanner
    const char alphabet[] = "ab1:/@[]%;=&?# \t\r\n+.-\"<>\x7f\x01\xff";
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; i++) {
        std::string t = "http://";
        int length = (int)(random() % 40);
        for (int k = 0; k < length; k++) t += alphabet[random() % (sizeof alphabet - 1)];
        URL_T U = URL_new(t.c_str());
        ASSERT_NE(nullptr, U) << t;
        URL_toString(U);
        const char **names = URL_getParameterNames(U);
        for (int k = 0; names && names[k]; k++) ASSERT_NE(nullptr, URL_getParameter(U, names[k]));
        URL_free(&U);
    }
}

// A query string or form reads '+' as a space, a path as a plus; escapes alike
TEST(URLTest, UnescapeDecodesInPlaceAndStopsAtACutEscape) {
    struct {
        const char *in, *out, *path;
    } cases[] = {
        {"a%20b+c", "a b c", "a b+c"},
        {"%41%4a%4A", "AJJ", "AJJ"},
        {"100%", "100", "100"},
        {"x%4", "x", "x"},
        {"%zz%41", "%zzA", "%zzA"},
        {"%4g", "%4g", "%4g"},
        {"%%41", "%A", "%A"},
        {"+++", "   ", "+++"},
        {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"plain", "plain", "plain"},
        {"%", "", ""},
        {"/a+b.txt", "/a b.txt", "/a+b.txt"},
        {"/a%2Bb+%zz%4", "/a+b %zz", "/a+b+%zz"},
    };
    for (const auto &c : cases) {
        for (bool path : {false, true}) {
            // Exactly sized heap copies, so a read past the end would be reported
            size_t len = strlen(c.in);
            char *s = (char *)malloc(len + 1);
            memcpy(s, c.in, len + 1);
            EXPECT_EQ(s, path ? URL_unescapePath(s) : URL_unescape(s));
            EXPECT_STREQ(path ? c.path : c.out, s) << c.in << (path ? " as a path" : "");
            free(s);
        }
    }
    EXPECT_EQ(nullptr, URL_unescape(nullptr));
    EXPECT_EQ(nullptr, URL_unescapePath(nullptr));
    char empty[] = "";
    EXPECT_EQ(empty, URL_unescape(empty));
}

TEST(URLTest, EscapeWritesUnsafeBytesAsUpperCaseHex) {
    char *e = URL_escape("a b/c?d");
    EXPECT_STREQ("a%20b/c?d", e);
    FREE(e);
    e = URL_escape("\"#%<>[\\]^`{|}\x7f\xff\t:@&=+$,;!*'()~");
    EXPECT_STREQ("%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7F%FF%09:@&=+$,;!*'()~", e);
    FREE(e);
    EXPECT_EQ(nullptr, URL_escape(nullptr));
    e = URL_escape("");
    EXPECT_STREQ("", e);
    FREE(e);
    // Every byte but '+' comes back through escape and unescape
    std::string all;
    for (int c = 1; c < 256; c++)
        if (c != '+') all += (char)c;
    e = URL_escape(all.c_str());
    for (const char *p = e; *p; p++) EXPECT_FALSE(URL_isunsafe(*p) && *p != '%') << (int)*p;
    EXPECT_EQ(all, std::string(URL_unescape(e)));
    FREE(e);
}

TEST(URLTest, UnsafeBytesAreExactlyTheTable) {
    const std::string punctuation = "\"#%<>[\\]^`{|}";
    for (int c = 0; c < 256; c++) {
        bool expected = c <= 0x20 || c >= 0x7F || punctuation.find((char)c) != std::string::npos;
        EXPECT_EQ(expected, URL_isunsafe(c)) << c;
        EXPECT_EQ(expected, URL_isunsafe((char)c)) << c; // signed chars too
    }
}

TEST(URLTest, NormalizeRemovesDotsAndRepeatedSlashes) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"//a///b/./c", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a"},
        {"/../x", "/x"},
        {"/a/b/../../..", "/"},
        {"/a//../b", "/b"},
        {"", ""}, // no room for "/" in the buffer of an empty text
        {"/", "/"},
        {"//", "/"},
        {"/a/b/", "/a/b/"},
        {"/a/./", "/a/"},
        {"/a/.", "/a"},
        {"/a/b/../", "/a/"},
        {"/.", "/"},
        {"/..", "/"},
        {"a/./b", "a/b"},
        {"x/../y", "/y"},
        {"a/b/../c", "a/c"},
        {"/.b/..c/c..", "/.b/..c/c.."},
        {"/a/.../b", "/a/.../b"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/c/../../../../../d/", "/d/"},
        // Paths that need nothing done, and near misses of them
        {"/a/b", "/a/b"},
        {"a/b/", "a/b/"},
        {"/..a/b.", "/..a/b."},
        {"./a", "a"},
        {"a//", "a/"},
        {"/a/..", "/"},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(buf, URL_normalize(buf));
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    EXPECT_EQ(nullptr, URL_normalize(nullptr));
    // The empty text in a buffer of exactly one byte: nothing is written past it
    std::unique_ptr<char[]> empty(new char[1]);
    empty[0] = 0;
    EXPECT_STREQ("", URL_normalize(empty.get()));
}

TEST(URLTest, AbsoluteMeansAColonAndTwoSlashesAfterTheFirstCharacter) {
    struct {
        const char *text;
        bool absolute;
    } cases[] = {
        {"a://b", true},         {"http://h/x", true}, {":a://b", true},   {"/x", false},
        {"x:y", false},          {":x//", false},      {"x:/", false},     {"x:", false},
        {"/a?u=http://h", true}, {"", false},          {"a:/b://", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.absolute, URL_isabsolute(c.text)) << c.text;
    EXPECT_FALSE(URL_isabsolute(nullptr));
}

TEST(URLTest, DatabaseGettersArePlainExportedSymbols) {
    // A library loaded at run time finds these by their plain names
    struct {
        const char *name;
        void *address;
    } getters[] = {
        {"URL_getProtocol", (void *)&URL_getProtocol},
        {"URL_getUser", (void *)&URL_getUser},
        {"URL_getPassword", (void *)&URL_getPassword},
        {"URL_getHost", (void *)&URL_getHost},
        {"URL_getPort", (void *)&URL_getPort},
        {"URL_getPath", (void *)&URL_getPath},
        {"URL_getParameter", (void *)&URL_getParameter},
        {"URL_getParameterNames", (void *)&URL_getParameterNames},
    };
    for (const auto &g : getters) EXPECT_EQ(g.address, dlsym(RTLD_DEFAULT, g.name)) << g.name;
}
