/*
 * Tests the cookie module in three parts: building an arena-backed cookie through its setters,
 * rendering it as a Set-Cookie value with Cookie_toString, and reading a Cookie request header
 * with Cookie_parse, which reports each cookie and any session id through the callbacks of a
 * handler. The fixture gives each test a fresh arena, and cookies, renderings and parsed results
 * all live in it until TearDown. Header reading always goes through parse(), which collects the
 * callbacks' output in a Read. Most tests are tables of inputs and expected strings, and CAUGHT
 * yields the assertion message or an empty string when nothing is raised.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "http/Cookie.h"
#include "system/Arena.h"
#include "system/Time.h"
#include "thread/Thread.h"

namespace {

// Each test gets its own arena, so cookies and strings from one test never outlive it.
class CookieTest : public ::testing::Test {
  protected:
    void SetUp() override { arena = Arena_new(); }
    // Disposing the arena frees every cookie, rendering and parsed value the test made from it.
    void TearDown() override { Arena_dispose(&arena); }
    Arena_T arena = nullptr;
};

/* What a Cookie header gave: the cookies in order and the last session id */
struct Read {
    // Cookies in the order Cookie_parse reported them.
    std::vector<Cookie_T> cookies;
    std::string sessionId;
    // Counts session-id callbacks, so a test can tell "none reported" apart from an empty id.
    int sessionIds = 0;
    // Message returned by Cookie_parse; null when the header was read without error.
    const char *message = nullptr;

    // "name=value path=.. domain=.. v=N" per cookie, joined by " | "
    std::string cookieList() const {
        // Path, domain and version are appended only when set (non-null path or domain, non-zero
        // version), so "a=1" means the cookie carries no attributes.
        std::string out;
        for (Cookie_T c : cookies) {
            if (!out.empty()) out += " | ";
            out += std::string(Cookie_getName(c)) + "=" + Cookie_getValue(c);
            if (Cookie_getPath(c)) out += std::string(" path=") + Cookie_getPath(c);
            if (Cookie_getDomain(c)) out += std::string(" domain=") + Cookie_getDomain(c);
            if (Cookie_getVersion(c)) out += " v=" + std::to_string(Cookie_getVersion(c));
        }
        return out;
    }
};

// Cookie callback of the handler; context is the Read given as the handler's first field.
void addCookie(void *context, Cookie_T cookie) {
    static_cast<Read *>(context)->cookies.push_back(cookie);
}

// Session callback: each call overwrites the id, so with several session items the last one wins,
// and the count grows by one.
void setSessionId(void *context, const char *sessionId) {
    Read *r = static_cast<Read *>(context);
    r->sessionId = sessionId;
    r->sessionIds++;
}

/* Reads the header from a heap buffer of exactly its length, so that a read past the
 * end is caught by the address sanitizer */
Read parse(Arena_T arena, const std::string &header) {
    Read r;
    // At least one byte is allocated so an empty header still has a valid pointer; only
    // header.size() bytes are copied and passed on, and no terminator follows them.
    std::unique_ptr<char[]> exact(new char[header.size() ? header.size() : 1]);
    memcpy(exact.get(), header.data(), header.size());
    // Handler fields in order: context, cookie callback, session-id callback.
    Cookie_Handler_T handler = {&r, addCookie, setSessionId};
    r.message = Cookie_parse(arena, exact.get(), (int64_t)header.size(), &handler);
    return r;
}

// Maps null to "(null)" so null and non-null C strings compare as std::string and print in failure
// messages.
std::string show(const char *s) {
    return s ? s : "(null)";
}

} // namespace

/* ---------------------------------------------------------------- The object */

TEST_F(CookieTest, NewCookieHasTheDefaults) {
    // A fresh cookie has version 0, maximum age -1, no path, domain or comment, neither flag, and
    // SameSite none.
    Cookie_T C = Cookie_alloc(arena, "id", "42");
    EXPECT_STREQ(Cookie_getName(C), "id");
    EXPECT_STREQ(Cookie_getValue(C), "42");
    EXPECT_EQ(Cookie_getVersion(C), 0);
    EXPECT_EQ(Cookie_getMaxAge(C), -1);
    EXPECT_EQ(Cookie_getPath(C), nullptr);
    EXPECT_EQ(Cookie_getDomain(C), nullptr);
    EXPECT_EQ(Cookie_getComment(C), nullptr);
    EXPECT_FALSE(Cookie_getSecure(C));
    EXPECT_FALSE(Cookie_getHttpOnly(C));
    EXPECT_EQ(Cookie_getSameSite(C), COOKIE_SAMESITE_NONE);
    // A null value is kept as null rather than becoming an empty string.
    EXPECT_EQ(Cookie_getValue(Cookie_alloc(arena, "x", nullptr)), nullptr);
}

TEST_F(CookieTest, SettersCopyIntoTheArena) {
    char name[] = "id", text[] = "value";
    Cookie_T C = Cookie_alloc(arena, name, text);
    Cookie_setComment(C, text);
    // Changing the source arrays after the calls must not change the cookie, which shows name,
    // value and comment were copied.
    name[0] = 'X';
    text[0] = 'X';
    EXPECT_STREQ(Cookie_getName(C), "id");
    EXPECT_STREQ(Cookie_getValue(C), "value");
    EXPECT_STREQ(Cookie_getComment(C), "value");

    Cookie_setValue(C, "other");
    EXPECT_STREQ(Cookie_getValue(C), "other");
    Cookie_setValue(C, nullptr);
    EXPECT_EQ(Cookie_getValue(C), nullptr);

    // Domains are stored in lower case, and null clears the domain.
    Cookie_setDomain(C, "Example.COM");
    EXPECT_STREQ(Cookie_getDomain(C), "example.com");
    Cookie_setDomain(C, nullptr);
    EXPECT_EQ(Cookie_getDomain(C), nullptr);

    // An empty or null path reads back as "/", unlike a null domain, which stays null.
    Cookie_setPath(C, "");
    EXPECT_STREQ(Cookie_getPath(C), "/");
    Cookie_setPath(C, "/app");
    EXPECT_STREQ(Cookie_getPath(C), "/app");
    Cookie_setPath(C, nullptr);
    EXPECT_STREQ(Cookie_getPath(C), "/");

    Cookie_setMaxAge(C, 7776000);
    Cookie_setVersion(C, 1);
    Cookie_setSecure(C, true);
    Cookie_setHttpOnly(C, true);
    Cookie_setSameSite(C, COOKIE_SAMESITE_LAX);
    EXPECT_EQ(Cookie_getMaxAge(C), 7776000);
    EXPECT_EQ(Cookie_getVersion(C), 1);
    EXPECT_TRUE(Cookie_getSecure(C));
    EXPECT_TRUE(Cookie_getHttpOnly(C));
    EXPECT_EQ(Cookie_getSameSite(C), COOKIE_SAMESITE_LAX);
}

// Attribute names are refused whatever their case, as are names starting with '$', holding blanks,
// ',', ';', control characters, or empty names; the assertion message quotes the name.
TEST_F(CookieTest, ReservedAndMalformedNamesAreRefused) {
    const char *refused[] = {
        "path",     "PATH",   "Comment", "discard",  "Domain",   "expires",
        "max-age",  "Secure", "version", "httponly", "SameSite", "$x",
        "$Version", "a b",    "a,b",     "a;b",      "",         "a\r\nSet-Cookie: x=1",
        "a\tb",     "a\x7f"};
    for (const char *name : refused)
        EXPECT_EQ(CAUGHT(Cookie_alloc(arena, name, "1")),
                  std::string("AssertException: Invalid Cookie name '") + name + "'")
            << name;
    // Names that only contain an attribute word, have '$' after the first character, or hold '='
    // or non-ASCII bytes are accepted.
    const char *accepted[] = {"id", "Paths", "xpath", "a$", "__Secure-id", "a=b", "ä"};
    for (const char *name : accepted) EXPECT_EQ(CAUGHT(Cookie_alloc(arena, name, "1")), "") << name;
}

// A null argument raises an AssertException naming that argument; the cookie handle is named C.
TEST_F(CookieTest, NullHandlesAreAssertionFailures) {
    EXPECT_EQ(CAUGHT(Cookie_alloc(nullptr, "id", "1")), "AssertException: arena");
    EXPECT_EQ(CAUGHT(Cookie_alloc(arena, nullptr, "1")), "AssertException: name");
    EXPECT_EQ(CAUGHT(Cookie_getName(nullptr)), "AssertException: C");
    EXPECT_EQ(CAUGHT(Cookie_setValue(nullptr, "v")), "AssertException: C");
    EXPECT_EQ(CAUGHT(Cookie_setPath(nullptr, "/")), "AssertException: C");
    EXPECT_EQ(CAUGHT(Cookie_getMaxAge(nullptr)), "AssertException: C");
    EXPECT_EQ(CAUGHT(Cookie_toString(nullptr)), "AssertException: C");
    Cookie_Handler_T handler = {};
    // The arena is checked before the handler and the text.
    EXPECT_EQ(CAUGHT(Cookie_parse(nullptr, "a=1", 3, &handler)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(Cookie_parse(arena, "a=1", 3, nullptr)), "AssertException: handler");
}

// Cookie_new takes its arena from the thread's Request_Arena slot, which is saved first and
// restored at the end so other tests see it unchanged.
TEST_F(CookieTest, NewUsesTheArenaOfTheCurrentRequest) {
    void *saved = ThreadData_get(Request_Arena);
    ThreadData_set(Request_Arena, nullptr);
    // With no arena in the slot, Cookie_new fails the same way as Cookie_alloc with a null arena.
    EXPECT_EQ(CAUGHT(Cookie_new("id", "1")), "AssertException: arena");
    ThreadData_set(Request_Arena, arena);
    Cookie_T C = Cookie_new("id", "1");
    EXPECT_STREQ(Cookie_getValue(C), "1");
    // The rendering lands in the same arena and lives until it is freed
    EXPECT_STREQ(Cookie_toString(C), "id=1");
    ThreadData_set(Request_Arena, saved);
}

/* ---------------------------------------------------------------- Set-Cookie */

namespace {
// One rendering row: the setter inputs and the Set-Cookie text they must give.
struct Rendering {
    const char *name, *value;
    int version;
    bool secure;
    const char *path, *domain, *comment;
    int64_t maxAge;
    bool httpOnly;
    // An int rather than the enum, so the table can also pass 3, which is rendered as no SameSite
    // attribute.
    int sameSite;
    const char *expected;
};
} // namespace

// Version 0 writes unquoted values with an Expires date; version 1 and above quote every value,
// add Version and write Max-Age instead. A maximum age of 0 gives a fixed Expires date in version
// 0 and Max-Age="0" in version 1. Secure also adds the __Secure- prefix to the name, and the
// comment appears only from version 1.
TEST_F(CookieTest, RendersSetCookieValues) {
    // N keeps the table narrow where a field is unset.
    const char *N = nullptr;
    const Rendering cases[] = {
        {"id", "42", 0, false, "/app", N, N, -1, true, 0, "id=42; Path=/app; HttpOnly"},
        {"id", "42", 1, false, "/app", N, N, 3600, true, 0,
         "id=\"42\"; Version=\"1\"; Max-Age=\"3600\"; Path=\"/app\"; HttpOnly"},
        {"id", "42", 0, false, N, N, N, 0, false, 0,
         "id=42; Expires=Sun, 21 Feb 1993 00:29:55 GMT"},
        {"id", "42", 1, false, N, N, N, 0, false, 0, "id=\"42\"; Version=\"1\"; Max-Age=\"0\""},
        // A negative age other than -1 writes no expiry either
        {"id", "42", 0, false, N, N, N, -5, false, 0, "id=42"},
        {"id", "42", 0, true, N, N, N, -1, false, 0, "__Secure-id=42; Secure"},
        {"id", "42", 0, false, N, "Example.COM", N, -1, false, 0, "id=42; Domain=example.com"},
        {"id", "42", 1, false, N, ".Example.com", N, -1, false, 0,
         "id=\"42\"; Version=\"1\"; Domain=\".example.com\""},
        // An empty path is written as "/"
        {"id", "42", 0, false, "", N, N, -1, false, 0, "id=42; Path=/"},
        // The comment only in the RFC 2109 form
        {"id", "42", 0, false, N, N, "why", -1, false, 0, "id=42"},
        {"id", "42", 1, false, N, N, "why", -1, false, 0,
         "id=\"42\"; Version=\"1\"; Comment=\"why\""},
        {"id", "42", 2, false, N, N, N, -1, false, 0, "id=\"42\"; Version=\"2\""},
        {"id", "42", 0, false, N, N, N, -1, false, COOKIE_SAMESITE_STRICT,
         "id=42; SameSite=strict"},
        {"id", "42", 0, false, N, N, N, -1, false, COOKIE_SAMESITE_LAX, "id=42; SameSite=lax"},
        {"id", "42", 0, false, N, N, N, -1, false, 3, "id=42"},
        // Missing values
        {"id", N, 0, false, N, N, N, -1, false, 0, "id="},
        {"id", N, 1, false, N, N, N, -1, false, 0, "id=\"\"; Version=\"1\""},
        {"id", "", 0, false, N, N, N, -1, false, 0, "id="},
        // Blanks and commas are written as they are; quotes inside quotes are escaped
        {"id", "a b,c", 0, false, N, N, N, -1, false, 0, "id=a b,c"},
        {"id", "a\"b\\c", 1, false, N, N, "say \"hi\"", -1, false, 0,
         "id=\"a\\\"b\\\\c\"; Version=\"1\"; Comment=\"say \\\"hi\\\"\""},
        {"id", "\"q\"", 0, false, N, N, N, -1, false, 0, "id=\"q\""},
        // Every attribute, in order
        {"id", "v", 0, true, "/p", "D.org", "c", 0, true, COOKIE_SAMESITE_STRICT,
         "__Secure-id=v; Domain=d.org; Expires=Sun, 21 Feb 1993 00:29:55 GMT; Path=/p; Secure; "
         "HttpOnly; SameSite=strict"},
        {"id", "v", 2, true, "/p", "D.org", "c", 0, true, COOKIE_SAMESITE_LAX,
         "__Secure-id=\"v\"; Version=\"2\"; Comment=\"c\"; Domain=\"d.org\"; Max-Age=\"0\"; "
         "Path=\"/p\"; Secure; HttpOnly; SameSite=lax"},
    };
    // Path, domain and comment are set only when the row gives them, so their defaults stay
    // otherwise; the other fields are always set.
    for (const Rendering &c : cases) {
        Cookie_T C = Cookie_alloc(arena, c.name, c.value);
        Cookie_setVersion(C, c.version);
        Cookie_setSecure(C, c.secure);
        if (c.path) Cookie_setPath(C, c.path);
        if (c.domain) Cookie_setDomain(C, c.domain);
        if (c.comment) Cookie_setComment(C, c.comment);
        Cookie_setMaxAge(C, c.maxAge);
        Cookie_setHttpOnly(C, c.httpOnly);
        Cookie_setSameSite(C, c.sameSite);
        EXPECT_EQ(show(Cookie_toString(C)), c.expected) << c.expected;
    }
}

// Expires is computed from the clock at rendering time, so it is checked against Time_now taken
// just before and after; with age 3600 it must lie between before+3600 and after+3600.
TEST_F(CookieTest, ExpiresIsNowPlusTheMaximumAge) {
    for (int64_t age : {1LL, 3600LL, 7776000LL}) {
        Cookie_T C = Cookie_alloc(arena, "id", "1");
        Cookie_setMaxAge(C, age);
        int64_t before = Time_now();
        std::string s = Cookie_toString(C);
        int64_t after = Time_now();
        ASSERT_EQ(s.rfind("id=1; Expires=", 0), 0u) << s;
        std::string date = s.substr(strlen("id=1; Expires="));
        // The date has a fixed width of 29 characters ending in " GMT".
        ASSERT_EQ(date.size(), 29u) << s;
        EXPECT_EQ(date.substr(25), " GMT");
        int64_t expires = Time_parse(date.c_str());
        EXPECT_GE(expires, before + age) << s;
        EXPECT_LE(expires, after + age) << s;
    }
}

// With INT64_MAX, version 0 stops the Expires date at the largest date the format can write, while
// version 1 writes the age as a plain number.
TEST_F(CookieTest, HugeMaximumAgeStopsAtTheLastWritableDate) {
    Cookie_T C = Cookie_alloc(arena, "id", "1");
    Cookie_setMaxAge(C, INT64_MAX);
    EXPECT_STREQ(Cookie_toString(C), "id=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
    Cookie_setVersion(C, 1);
    EXPECT_STREQ(Cookie_toString(C), "id=\"1\"; Version=\"1\"; Max-Age=\"9223372036854775807\"");
}

// The setters accept text with ';', line ends, tabs or other control characters, and it is
// Cookie_toString that refuses it, raising an AssertException naming the field and the cookie.
TEST_F(CookieTest, TextThatWouldInjectAttributesOrLinesIsNotWritten) {
    struct {
        const char *field;
        void (*set)(Cookie_T, const char *);
    } fields[] = {{"value", Cookie_setValue},
                  {"path", Cookie_setPath},
                  {"domain", Cookie_setDomain},
                  {"comment", Cookie_setComment}};
    const char *bad[] = {"x; Domain=evil.org",
                         "x\r\nSet-Cookie: admin=1",
                         "x\nLocation: /",
                         "x\r",
                         "x\ty",
                         "x\x01",
                         "x\x7f",
                         ";"};
    // Both versions are tried, so quoting in version 1 does not make such text acceptable.
    for (int version : {0, 1}) {
        for (const auto &f : fields) {
            for (const char *text : bad) {
                Cookie_T C = Cookie_alloc(arena, "id", "1");
                Cookie_setVersion(C, version);
                f.set(C, text);
                EXPECT_EQ(CAUGHT(Cookie_toString(C)),
                          std::string("AssertException: Invalid Cookie ") + f.field + " for 'id'")
                    << f.field << " " << text << " version " << version;
            }
        }
    }
}

// Session names match xsessionid in any case, with or without a __Secure- prefix, itself in any
// case; longer, shorter, empty or null names do not match.
TEST_F(CookieTest, SessionCookie) {
    const char *names[] = {"xsessionid", "XSESSIONID", "__Secure-xsessionid",
                           "__secure-XSessionId"};
    for (const char *name : names) EXPECT_TRUE(Cookie_isSessionName(name)) << name;
    const char *others[] = {"xsessionid2", "__Secure-", "sessionid", "", nullptr};
    for (const char *name : others) EXPECT_FALSE(Cookie_isSessionName(name)) << show(name);

    // Cookie_allocSession always adds HttpOnly and SameSite strict; an empty path becomes "/", and
    // secure adds both the prefix and the Secure flag.
    Cookie_T C = Cookie_allocSession(arena, "0123456789abcdef0123456789abcdef", "/app", false);
    EXPECT_STREQ(Cookie_toString(C),
                 "xsessionid=0123456789abcdef0123456789abcdef; Path=/app; HttpOnly; "
                 "SameSite=strict");
    C = Cookie_allocSession(arena, "abc", "", true);
    EXPECT_STREQ(Cookie_toString(C),
                 "__Secure-xsessionid=abc; Path=/; Secure; HttpOnly; SameSite=strict");
    // The cookie a client sends back carries the session id, not a cookie
    Read r = parse(arena, "__Secure-xsessionid=abc");
    EXPECT_EQ(r.sessionId, "abc");
    EXPECT_TRUE(r.cookies.empty());
}

/* ---------------------------------------------------------------- Cookie header */

namespace {
// One header row: the expected cookieList, the expected session id, and the expected error
// message.
struct Parsed {
    std::string header;
    const char *cookies;   // Read::cookieList
    const char *sessionId; // null: none
    const char *message;   // null: read
};
} // namespace

// Blanks around '=' and ';' are trimmed while commas and inner blanks stay in the value. Quotes
// are stripped, and a quoted value may hold ';'. $Version applies to the cookies after it, while
// $Path and $Domain attach to the cookie before them and are dropped when there is none or it was
// refused. A name runs to the first '=', so in "noval; b=2" the name "noval; b" is refused. A line
// end followed by a blank continues the header; one without ends it, and a bare CR is an error. A
// session id is taken only in its plain form; an id with '-', an empty or quoted id, or a blank
// before '=' is passed on as an ordinary cookie. On an error, the cookies reported before it stay.
TEST_F(CookieTest, ReadsCookieHeaders) {
    const char *N = nullptr;
    const Parsed cases[] = {
        {"a=1; b=2", "a=1 | b=2", N, N},
        {"  a=1;\tb = 2 ;c=3", "a=1 | b=2 | c=3", N, N},
        {"a=1;b=2;", "a=1 | b=2", N, N},
        // Commas and blanks belong to the value; a quoted value may hold a semicolon
        {"a=1, b=2", "a=1, b=2", N, N},
        {"a=1 b=2; c=3", "a=1 b=2 | c=3", N, N},
        {"a=\"x;y\"; b=2", "a=x;y | b=2", N, N},
        {"a=\"x y\" ; b=2", "a=x y | b=2", N, N},
        {"a=  \"x;y\"", "a=x;y", N, N},
        {"a=\"abc\"def", "a=abc\"def", N, N},
        {"a='q'", "a=q", N, N},
        {"a=x=y=z", "a=x=y=z", N, N},
        {"a=; b=\"\"", "a= | b=", N, N},
        {"a= ", "a=", N, N},
        // Attributes
        {"a=1; $Path=\"/x\"; b=2", "a=1 path=/x | b=2", N, N},
        {"$Version=\"1\"; a=1; $Path=/p; $Domain=Example.COM; b=2",
         "a=1 path=/p domain=example.com v=1 | b=2 v=1", N, N},
        {"a=1; $Version=2; b=2", "a=1 | b=2 v=2", N, N},
        {"$path=/x; $DOMAIN=d; a=1", "a=1", N, N},
        {"path=1; $Path=/x; a=2", "a=2", N, N},
        // Names are all text up to the first '='; refused names are skipped
        {"noval; b=2", "", N, N},
        {"a=1;;b=2", "a=1", N, N},
        {"noval", "", N, N},
        {"a=1; noval", "a=1", N, N},
        {"path=1; $x=2; a b=3; Max-Age=4; =5; ok=6", "ok=6", N, N},
        {"", "", N, N},
        {"   \t ", "", N, N},
        // Continuation lines; a line end ends the item before it
        {"a=1;\r\n b=2", "a=1 | b=2", N, N},
        {"a=1\r\n\tb=2", "a=1 | b=2", N, N},
        {"a=1;\n b=2", "a=1 | b=2", N, N},
        {"noval\r\n b=2", "b=2", N, N},
        {"a=1\r\nb=2", "a=1", N, N},
        {"a=1\r\n", "a=1", N, N},
        // Session items
        {"xsessionid=ABC; other=1", "other=1", "ABC", N},
        {"__SECURE-XSESSIONID=abc123", "", "abc123", N},
        {"XSessionId=A1", "", "A1", N},
        {"xsessionid=A; a=1; __Secure-xsessionid=B", "a=1", "B", N},
        {"a=1; xsessionid=S1 b=2", "a=1 | b=2", "S1", N},
        {"xsessionid=S1,b=2", "", "S1", N},
        {"xsessionid=S1\r\n x=2", "x=2", "S1", N},
        {"xsessionid=ab-c", "xsessionid=ab-c", N, N},
        {"xsessionid=", "xsessionid=", N, N},
        {"xsessionid=\"abc\"", "xsessionid=abc", N, N},
        {"xsessionid =abc", "xsessionid=abc", N, N},
        {"__Secure-id=1", "__Secure-id=1", N, N},
        // Malformed headers
        {"a=\"abc", "", N, "Invalid Cookie header"},
        {"a=1; b=\"abc\r\n c\"", "a=1", N, "Invalid Cookie header"},
        {"a=\"ab\tc\"", "", N, "Invalid Cookie header"},
        {"a=1\t; b=2", "", N, "Invalid Cookie header"},
        {"a=1\t", "", N, "Invalid Cookie header"},
        {"a=x\x01y", "", N, "Invalid Cookie header"},
        {"a\x7f=1", "", N, "Invalid Cookie header"},
        {"a=1\rb=2", "", N, "Invalid Cookie header"},
        {"noval\r", "", N, "Invalid Cookie header"},
        {std::string("a=1\0b", 5), "", N, "Invalid Cookie header"},
        {"xsessionid=ABC\x1b", "", N, "Invalid Cookie header"},
        {"$Version=x; a=1", "", N, "Invalid Cookie version"},
        {"$Version=; a=1", "", N, "Invalid Cookie version"},
        {"$Version=-1", "", N, "Invalid Cookie version"},
        {"$Version=99999999999", "", N, "Invalid Cookie version"},
        {"a=1; $Path=", "a=1", N, "Invalid Cookie path"},
        {"a=1; $Path=\"/a b\"", "a=1", N, "Invalid Cookie path"},
        {"a=1; $Path=\"/a;b\"", "a=1", N, "Invalid Cookie path"},
        {"a=1; $Domain=\"\"", "a=1", N, "Invalid Cookie domain"},
        {"a=1; $Domain=\"exa mple\"", "a=1", N, "Invalid Cookie domain"},
        {"a=1; $Domain=\"x;y\"", "a=1", N, "Invalid Cookie domain"},
    };
    // Expecting zero session callbacks when none is listed also catches an unexpected extra
    // callback.
    for (const Parsed &c : cases) {
        Read r = parse(arena, c.header);
        EXPECT_EQ(show(r.message), show(c.message)) << c.header;
        EXPECT_EQ(r.cookieList(), c.cookies) << c.header;
        if (c.sessionId)
            EXPECT_EQ(r.sessionId, c.sessionId) << c.header;
        else
            EXPECT_EQ(r.sessionIds, 0) << c.header;
        // No prefix of the header reads beyond its end
        for (size_t n = 0; n < c.header.size(); n++) parse(arena, c.header.substr(0, n));
    }
}

// A handler with null callbacks reads and drops every item; null text, or a zero or negative
// length, reads nothing; all of these return null.
TEST_F(CookieTest, ReadingWithoutHandlerFunctionsOrText) {
    Cookie_Handler_T none = {};
    EXPECT_EQ(Cookie_parse(arena, "a=1; xsessionid=A; $Path=/", 26, &none), nullptr);
    EXPECT_EQ(Cookie_parse(arena, nullptr, 10, &none), nullptr);
    EXPECT_EQ(Cookie_parse(arena, "a=1", 0, &none), nullptr);
    EXPECT_EQ(Cookie_parse(arena, "a=1", -1, &none), nullptr);
    // Only length bytes are read: the text after them is not part of the header
    Read r;
    Cookie_Handler_T handler = {&r, addCookie, setSessionId};
    // The length of 4 stops before the control byte, so the header is valid and gives a=12.
    EXPECT_EQ(Cookie_parse(arena, "a=12\x01", 4, &handler), nullptr);
    EXPECT_EQ(r.cookieList(), "a=12");
}

// A trailing "; " after the last of 5000 cookies is accepted, and the last one keeps its name and
// value.
TEST_F(CookieTest, ReadsVeryLongHeaders) {
    std::string header;
    for (int i = 0; i < 5000; i++)
        header += "c" + std::to_string(i) + "=v" + std::to_string(i) + "; ";
    Read r = parse(arena, header);
    EXPECT_EQ(r.message, nullptr);
    ASSERT_EQ(r.cookies.size(), 5000u);
    EXPECT_STREQ(Cookie_getName(r.cookies[4999]), "c4999");
    EXPECT_STREQ(Cookie_getValue(r.cookies[4999]), "v4999");

    // A 200000-byte value or session id comes through in full. An unclosed quote of that size is
    // still an error, and a long name with no '=' gives no cookie.
    std::string big(200000, 'x');
    r = parse(arena, "a=" + big);
    ASSERT_EQ(r.cookies.size(), 1u);
    EXPECT_EQ(std::string(Cookie_getValue(r.cookies[0])), big);
    r = parse(arena, "xsessionid=" + big);
    EXPECT_EQ(r.sessionId, big);
    EXPECT_EQ(parse(arena, "a=\"" + big).message, std::string("Invalid Cookie header"));
    EXPECT_EQ(parse(arena, big).cookieList(), "");
}

// When Container_Debug is set, a refused cookie is printed to stdout with its unquoted value; the
// flag is saved and restored so other tests keep their setting.
TEST_F(CookieTest, RefusedCookieIsReportedWithItsValue) {
    int saved = Container_Debug;
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    Read r = parse(arena, "path=\"/x\"; a=2");
    std::string out = testing::internal::GetCapturedStdout();
    Container_Debug = saved;
    EXPECT_EQ(out, "Invalid Cookie '/x' ignored\n");
    EXPECT_EQ(r.cookieList(), "a=2");
}

// Cutting a rendering at its first ';' gives a name=value pair that parses back to the original
// value in both versions: version 1 quotes are stripped, and the blanks and commas of version 0
// stay part of the value.
TEST_F(CookieTest, WrittenCookiesReadBack) {
    const char *values[] = {"42", "a b", "x,y", "", "0123456789abcdef0123456789abcdef"};
    for (int version : {0, 1}) {
        for (const char *value : values) {
            Cookie_T C = Cookie_alloc(arena, "id", value);
            Cookie_setVersion(C, version);
            Cookie_setPath(C, "/app");
            std::string header = Cookie_toString(C);
            header = header.substr(0, header.find(';')); // the name=value pair
            Read r = parse(arena, header);
            ASSERT_EQ(r.cookies.size(), 1u) << header;
            EXPECT_STREQ(Cookie_getValue(r.cookies[0]), value) << header;
        }
    }
}
