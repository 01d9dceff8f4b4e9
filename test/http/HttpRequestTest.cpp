/*
 * Exercises the HTTP request object through its public functions: parameters and the query string
 * rebuilt from them, headers, attributes, request-line fields, URLs, sessions and user principals,
 * dispatch, uploaded parts and cookies. Each test gets a fresh arena with a request allocated in
 * it, and disposing the arena afterwards releases every request made from it. Session, dispatch
 * and store behaviour comes from the HttpRequest_Services function table, which tests overwrite
 * with small fakes and restore when done. The session fakes reach their data through one global
 * pointer that is set while a SessionServices object lives. Parsed feeds a raw head and body
 * through the lexer to check that parameters and parts keep the order the request carried them in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Container.h"
#include "TestUtil.h"
#include "authenticate/Principal.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/Part.h"
#include "system/Arena.h"
#include "util/List.h"
#include "util/Map.h"

namespace {

// A list a servlet may loop over without a null check: an array whose first entry ends it
bool emptyList(const void *list) {
    // True only for a non-null array whose first slot is null, so a null return fails the check
    // just as a filled list does.
    return list && *(void *const *)list == nullptr;
}

// R is built in SetUp from the fixture arena and is never freed on its own; TearDown disposes the
// arena, which takes R and every other request made from that arena with it.
class HttpRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        arena = Arena_new();
        R = HttpRequest_new(arena);
    }
    void TearDown() override { Arena_dispose(&arena); }
    Arena_T arena = nullptr;
    HttpRequest_T R = nullptr;
};

/* The session side the request talks to, as small as the request needs it: sessions by
 * id with a reference count, a principal and an auth type */
struct Session {
    // Returned by sessionId, so after a session is created it becomes the request's session id.
    std::string id;
    // Raised and lowered through the increment and decrement fakes, letting tests see how many
    // references a request holds.
    int refcount = 0;
    Principal_T principal = nullptr;
    const char *authType = nullptr;
    // Set by invalidate; findSession then treats the session as absent.
    bool invalidated = false;
};

struct Sessions {
    std::map<std::string, std::unique_ptr<Session>> byId;
    int created = 0;
    // Replaces any earlier session stored under the same id and returns a raw pointer that stays
    // valid while the map holds it.
    Session *add(const std::string &id) {
        auto &s = byId[id];
        s = std::make_unique<Session>();
        s->id = id;
        return s.get();
    }
};

// The fakes receive only opaque handles, so they reach the session table through this pointer; it
// is valid only while a SessionServices object exists.
Sessions *current = nullptr;

// Tests pass the SessionServices address as the context, so the manager handle is that same
// address, which SessionLookupAndCreation checks.
SessionManager_T managerOf(Context_T context) {
    return (SessionManager_T)context;
}

// Returns null both for an unknown id and for an invalidated session, so the request cannot tell
// the two apart.
HttpSession_T findSession(SessionManager_T, const char *id) {
    auto it = current->byId.find(id);
    return it == current->byId.end() || it->second->invalidated ? nullptr
                                                                : (HttpSession_T)it->second.get();
}

HttpSession_T createSession(SessionManager_T) {
    // Ids come from a running counter: the first call gives "new1" and the next "new2", which the
    // session tests expect.
    return (HttpSession_T)current->add("new" + std::to_string(++current->created));
}

const char *sessionId(HttpSession_T s) {
    return ((Session *)s)->id.c_str();
}
void increment(HttpSession_T s) {
    ((Session *)s)->refcount++;
}
void decrement(HttpSession_T s) {
    ((Session *)s)->refcount--;
}
Principal_T principalOf(HttpSession_T s) {
    // Hands the caller a reference of its own; this is why UserFromRequestOrSession sees a count
    // of 2 while a request holds the session's principal.
    Principal_T p = ((Session *)s)->principal;
    if (p) Principal_increment(p);
    return p;
}
const char *authTypeOf(HttpSession_T s) {
    return ((Session *)s)->authType;
}
// Marks the session as dead and drops its principal pointer without touching that principal's
// count.
void invalidate(HttpSession_T s) {
    ((Session *)s)->invalidated = true;
    ((Session *)s)->principal = nullptr;
}

/* Installs the session functions for one test and takes them away after it */
struct SessionServices {
    // Declared before saved, but both members are initialized before the constructor body runs, so
    // saved copies the table before it is overwritten.
    Sessions sessions;
    // A copy of the whole table, which the destructor writes back so later tests see the original
    // functions.
    HttpRequest_Services_T saved = HttpRequest_Services;
    SessionServices() {
        current = &sessions;
        HttpRequest_Services.sessionManager = managerOf;
        HttpRequest_Services.findSession = findSession;
        HttpRequest_Services.createSession = createSession;
        HttpRequest_Services.sessionId = sessionId;
        HttpRequest_Services.sessionIncrement = increment;
        HttpRequest_Services.sessionDecrement = decrement;
        HttpRequest_Services.sessionPrincipal = principalOf;
        HttpRequest_Services.sessionAuthType = authTypeOf;
        HttpRequest_Services.sessionInvalidate = invalidate;
    }
    // Restores the table and clears current, so a session call after this object is gone would
    // dereference null.
    ~SessionServices() {
        HttpRequest_Services = saved;
        current = nullptr;
    }
};

} // namespace

/* ---------------------------------------------------------------- Parameters */

TEST_F(HttpRequestTest, Parameters) {
    // Names are added in this order; getParameterNames returns item3 first because names keep the
    // order they first appear in.
    HttpRequest_addParameter(R, "item3", "three");
    HttpRequest_addParameter(R, "a", "1");
    // "a" and "A" count as one name: both values come back together under "a", first value first.
    HttpRequest_addParameter(R, "A", "2");
    HttpRequest_addParameter(R, "empty", "");
    HttpRequest_addParameter(R, "n", "42");
    HttpRequest_addParameter(R, "big", "12345678901");
    HttpRequest_addParameter(R, "word", "abc");
    // The name is a printf format: "item%d" with 3 gives "item3".
    EXPECT_STREQ("three", HttpRequest_getParameter(R, "item%d", 3));
    EXPECT_STREQ("1", HttpRequest_getParameter(R, "a")) << "the first value";
    const char **values = HttpRequest_getParameterValues(R, "%s", "a");
    ASSERT_NE(nullptr, values);
    EXPECT_STREQ("1", values[0]);
    EXPECT_STREQ("2", values[1]);
    EXPECT_EQ(nullptr, values[2]);
    // A missing name, and even a null name, gives an empty list rather than null.
    EXPECT_TRUE(emptyList(HttpRequest_getParameterValues(R, "absent")));
    EXPECT_TRUE(emptyList(HttpRequest_getParameterValues(R, nullptr)));
    EXPECT_STREQ("d", HttpRequest_getParameterDefault(R, "x", "d"));
    // A present but empty value also falls back to the default.
    EXPECT_STREQ("d", HttpRequest_getParameterDefault(R, "empty", "d"));
    EXPECT_STREQ("42", HttpRequest_getParameterDefault(R, "n", "d"));
    EXPECT_EQ(42, HttpRequest_getIntParameter(R, "n"));
    // An absent name gives -1, while a value that is not a number raises the exception below.
    EXPECT_EQ(-1, HttpRequest_getIntParameter(R, "absent"));
    // 12345678901 exceeds the 32-bit int range of 2147483647, so it needs the long long accessor.
    EXPECT_EQ(12345678901LL, HttpRequest_getLLongParameter(R, "big"));
    // CAUGHT returns the raised exception as text, its name followed by the message.
    EXPECT_EQ("NumberFormatException: For input string abc",
              CAUGHT(HttpRequest_getIntParameter(R, "word")));
    EXPECT_STREQ("item3", HttpRequest_getParameterNames(R)[0]);
    // The arguments are copied
    char name[] = "copy", value[] = "v";
    // The buffers are changed right after the call, so the lookup only returns "v" if the request
    // stored copies of them.
    HttpRequest_addParameter(R, name, value);
    name[0] = value[0] = 'x';
    EXPECT_STREQ("v", HttpRequest_getParameter(R, "copy"));
}

TEST_F(HttpRequestTest, QueryStringRebuiltFromParameters) {
    // With no parameters the query string is null, not empty.
    EXPECT_EQ(nullptr, HttpRequest_getQueryString(R));
    HttpRequest_addParameter(R, "a", "1");
    HttpRequest_addParameter(R, "b", "2");
    EXPECT_STREQ("a=1&b=2", HttpRequest_getQueryString(R));
    HttpRequest_addParameter(R, "a", "x y");
    HttpRequest_addParameter(R, "e", "");
    // Values are grouped by name in the order names first appeared, so the later a=x y joins a
    // before b; the space becomes %20, and an empty value keeps its '='.
    EXPECT_STREQ("a=1&a=x%20y&b=2&e=", HttpRequest_getQueryString(R));

    // Decoded names and values are encoded again, so the text parses back to the same
    // parameters and no other
    const struct {
        // Every reserved character is percent-encoded with uppercase hex, non-ASCII bytes one by
        // one, while letters, digits and -._~ stay as they are.
        const char *name, *value, *query;
    } cases[] = {
        {"a", "x&b=y", "a=x%26b%3Dy"},
        {"a+b", "1+1=2", "a%2Bb=1%2B1%3D2"},
        {"p%", "100%", "p%25=100%25"},
        {"q", "a?b#c;d/e", "q=a%3Fb%23c%3Bd%2Fe"},
        {"\xc3\xa9", "\n\"<>", "%C3%A9=%0A%22%3C%3E"},
        {"safe-._~", "AZaz09", "safe-._~=AZaz09"},
    };
    for (const auto &c : cases) {
        // A fresh request for each case keeps parameters from piling up between cases; all of them
        // go when the fixture arena is disposed.
        HttpRequest_T Q = HttpRequest_new(arena);
        HttpRequest_addParameter(Q, c.name, c.value);
        EXPECT_STREQ(c.query, HttpRequest_getQueryString(Q)) << c.name;
    }
}

namespace {

/* A request parsed as the connector does it: the head by the lexer (path parameters and
 * query), then the body by the parser of its content type */
struct Parsed {
    // Members are built in declaration order, so the arena exists before the request allocated
    // from it.
    Arena_T arena = Arena_new();
    HttpRequest_T request = HttpRequest_new(arena);
    // The strings must live as long as the request, because parameter names and values point into
    // their buffers.
    std::string head, body; // the parsers cut tokens in place: they stay with the request
    Parsed(const std::string &target, const char *contentType, const std::string &content)
        : body(content) {
        // A body "b=2" with target "/f" gives "POST /f HTTP/1.0" and "Content-Length: 3", then the
        // optional content type and the blank line that ends the head.
        head = "POST " + target + " HTTP/1.0\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
        if (contentType) head += std::string("Content-Type: ") + contentType + "\r\n";
        head += "\r\n";
        HttpLexer_State_T state = {};
        state.head = head.data();
        state.end = head.data() + head.size();
        state.request = request;
        // The lexer fills in the request's method, target, path parameters, query and headers,
        // returning 200 on success; on failure its message is printed.
        EXPECT_EQ(200, HttpLexer_parse(&state)) << state.message;
        // Without a content type the body is never parsed, so the cases that use none carry an
        // empty body.
        if (!contentType) return;
        // A 10-character prefix check picks the multipart parser; every other content type is read
        // as urlencoded.
        if (strncmp(contentType, "multipart/", 10) == 0)
            EXPECT_TRUE(HttpLexer_parseMultipart(request, body.data(), (int64_t)body.size()));
        else
            EXPECT_TRUE(HttpLexer_parseUrlencoded(request, body.data(), (int64_t)body.size()));
    }
    // Disposing the arena frees the request with it, so the request must not be used after the
    // Parsed object is gone.
    ~Parsed() { Arena_dispose(&arena); }
    /* "name=first,second name=..." through getParameterNames and getParameterValues;
     * getParameter must give each name's first value */
    std::string parameters() const {
        std::string out;
        // The names array ends with a null entry, which ends the loop.
        const char **names = HttpRequest_getParameterNames(request);
        for (int i = 0; names[i]; i++) {
            // Each name goes through "%s" instead of being passed as the format, so a '%' in a
            // name is not taken as a conversion.
            const char **values = HttpRequest_getParameterValues(request, "%s", names[i]);
            EXPECT_STREQ(values[0], HttpRequest_getParameter(request, "%s", names[i]));
            // For the "query, then body" case this builds "z=0,3 a=9,1 b=2".
            out += std::string(i ? " " : "") + names[i] + "=";
            for (int n = 0; values[n]; n++) out += std::string(n ? "," : "") + values[n];
        }
        return out;
    }
    /* "name=content ..." of the parts as listed; getPart must give a name's first part */
    std::string parts() const {
        std::string out;
        // Walks the parts in list order; the parts of the multipart case give "sel=b x=1 sel=a".
        for (List_Iterator_T it = List_iterator(HttpRequest_getParts(request)); List_hasNext(it);) {
            Part_T part = (Part_T)List_next(&it);
            out += std::string(out.empty() ? "" : " ") + Part_getName(part) + "=" +
                   Part_getContentAsString(part);
        }
        return out;
    }
};

std::string formPart(const char *name, const char *value) {
    // formPart("x", "1") gives one form-data part under boundary B whose content is "1"; the
    // caller appends the closing "--B--" line.
    return std::string("--B\r\nContent-Disposition: form-data; name=\"") + name +
           "\"\r\n\r\n" + value + "\r\n";
}

} // namespace

// Every accessor gives parameters and parts in the order the request carried them: path
// parameters, query, body; names in the order they first appear
TEST_F(HttpRequestTest, ParametersKeepTheOrderOfTheRequest) {
    const char *FORM = "application/x-www-form-urlencoded";
    const char *MULTIPART = "multipart/form-data; boundary=B";
    std::string many, manyNames;
    for (int i = 0; i < 40; i++) { // enough names for the map to index them
        // Names count down from n39 while values count up, so sorted order and insertion order
        // differ; the expected text is in insertion order, starting "n39=0 n38=1".
        many += (i ? "&n" : "n") + std::to_string(39 - i) + "=" + std::to_string(i);
        manyNames += (i ? " n" : "n") + std::to_string(39 - i) + "=" + std::to_string(i);
    }
    const struct {
        const char *what;
        std::string target;
        const char *contentType;
        std::string body;
        std::string parameters; // names with their values, as the accessors give them
        // An empty string here skips the query check; the many-names case relies on this.
        std::string query;      // rebuilt by walking the parameter map
        std::string parts;
    } cases[] = {
        {"query only", "/f?tag=b&tag=a&x=1", nullptr, "", "tag=b,a x=1", "tag=b&tag=a&x=1", ""},
        {"body only", "/f", FORM, "b=2&a=1&b=3", "b=2,3 a=1", "b=2&b=3&a=1", ""},
        {"query, then body", "/f?z=0&a=9", FORM, "a=1&b=2&z=3", "z=0,3 a=9,1 b=2",
         "z=0&z=3&a=9&a=1&b=2", ""},
        {"path parameters before the query", "/f;p=1;q=x?p=2&p=3", nullptr, "", "p=1,2,3 q=x",
         "p=1&p=2&p=3&q=x", ""},
        {"a name keeps its first spelling", "/f?Tag=1&TAG=2&tag=3", nullptr, "", "Tag=1,2,3",
         "Tag=1&Tag=2&Tag=3", ""},
        {"many names", "/f", FORM, many, manyNames, "", ""},
        {"multipart body: parts in order", "/f?s=1&s=2", MULTIPART,
         formPart("sel", "b") + formPart("x", "1") + formPart("sel", "a") + "--B--\r\n",
         "s=1,2", "s=1&s=2", "sel=b x=1 sel=a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case parses into its own arena, separate from the fixture's, which the Parsed
        // destructor disposes.
        Parsed p(c.target, c.contentType, c.body);
        EXPECT_EQ(c.parameters, p.parameters());
        if (!c.query.empty()) {
            EXPECT_STREQ(c.query.c_str(), HttpRequest_getQueryString(p.request));
        }
        EXPECT_EQ(c.parts, p.parts());
    }
    Parsed multipart("/f", MULTIPART, formPart("sel", "b") + formPart("sel", "a") + "--B--\r\n");
    // With two parts named sel, getPart returns the first one, "b".
    EXPECT_STREQ("b", Part_getContentAsString(HttpRequest_getPart(multipart.request, "sel")));
}

/* ---------------------------------------------------------------- Headers and attributes */

TEST_F(HttpRequestTest, Headers) {
    HttpRequest_addHeader(R, "Accept", "text/html");
    // The second spelling of Accept joins the same header; getHeader returns the value added last,
    // the reverse of parameters.
    HttpRequest_addHeader(R, "accept", "Application/JSON");
    HttpRequest_addHeader(R, "X-Int", "17");
    HttpRequest_addHeader(R, "X-Bad", "abc");
    HttpRequest_addHeader(R, "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    HttpRequest_addHeader(R, "Authorization", "Basic eDp5");
    HttpRequest_addHeader(R, "content-TYPE", "text/plain");
    EXPECT_STREQ("Application/JSON", HttpRequest_getHeader(R, "ACCEPT"));
    const char **all = HttpRequest_getHeaderValues(R, "Accept");
    ASSERT_NE(nullptr, all);
    EXPECT_STREQ("Application/JSON", all[0]);
    // Values come back newest first.
    EXPECT_STREQ("text/html", all[1]);
    EXPECT_EQ(nullptr, all[2]);
    EXPECT_TRUE(emptyList(HttpRequest_getHeaderValues(R, "absent")));
    EXPECT_TRUE(HttpRequest_containsHeader(R, "x-int"));
    EXPECT_FALSE(HttpRequest_containsHeader(R, "x-none"));
    // The check is a case-insensitive substring match: "json" is found in "Application/JSON" and
    // "HTML" in "text/html".
    EXPECT_TRUE(HttpRequest_containsHeaderValue(R, "accept", "json"));
    EXPECT_TRUE(HttpRequest_containsHeaderValue(R, "accept", "HTML"));
    EXPECT_FALSE(HttpRequest_containsHeaderValue(R, "accept", "xml"));
    EXPECT_EQ(17, HttpRequest_getIntHeader(R, "x-int"));
    EXPECT_EQ(-1, HttpRequest_getIntHeader(R, "absent"));
    EXPECT_EQ("NumberFormatException: For input string abc",
              CAUGHT(HttpRequest_getIntHeader(R, "X-Bad")));
    // The HTTP date text is parsed into a number; text that is not a date, and a missing header,
    // give -1 instead of raising.
    EXPECT_EQ(784111777, HttpRequest_getDateHeader(R, "if-modified-since"));
    EXPECT_EQ(-1, HttpRequest_getDateHeader(R, "X-Bad"));
    EXPECT_EQ(-1, HttpRequest_getDateHeader(R, "absent"));
    EXPECT_STREQ("Basic eDp5", HttpRequest_getAuthorization(R));
    // The content type is read from a header whose name is matched regardless of case.
    EXPECT_STREQ("text/plain", HttpRequest_getContentType(R));
    // The header map is returned as the same object on each call.
    EXPECT_EQ(HttpRequest_getHeaderMap(R), HttpRequest_getHeaderMap(R));
    // The header name added last is listed first.
    EXPECT_STREQ("content-TYPE", HttpRequest_getHeaderNames(R)[0]);
}

TEST_F(HttpRequestTest, Attributes) {
    // The value is formatted printf style: "%d-%s" with 7 and "x" gives "7-x".
    HttpRequest_setAttribute(R, "n", "%d-%s", 7, "x");
    HttpRequest_setAttribute(R, "N", "second");
    // A null name and a null format are both ignored, so only the one name "n" ends up in the map,
    // as the length check below confirms.
    HttpRequest_setAttribute(R, nullptr, "ignored");
    HttpRequest_setAttribute(R, "nofmt", nullptr);
    EXPECT_STREQ("second", HttpRequest_getAttribute(R, "n"));
    const char **values = HttpRequest_getAttributeValues(R, "n");
    ASSERT_NE(nullptr, values);
    // Values of one name come newest first, so the first value set is in the second slot.
    EXPECT_STREQ("7-x", values[1]);
    EXPECT_EQ(1, Map_length(HttpRequest_getAttributeMap(R)));
    // The name keeps the spelling it was first set with, "n" rather than "N".
    EXPECT_STREQ("n", HttpRequest_getAttributeNames(R)[0]);
    // Removing under either spelling drops every value of that name.
    HttpRequest_removeAttribute(R, "N");
    EXPECT_EQ(nullptr, HttpRequest_getAttribute(R, "n"));
    EXPECT_TRUE(emptyList(HttpRequest_getAttributeValues(R, "n")));
}

/* ---------------------------------------------------------------- Request line and URLs */

TEST_F(HttpRequestTest, FieldsAndAssertions) {
    // An unset content length is -1.
    EXPECT_EQ(-1, HttpRequest_getContentLength(R));
    EXPECT_STREQ("GET", HttpRequest_getMethod(R));
    // 7 is not a known method code, and an unknown code reads back as "?".
    HttpRequest_setMethod(R, 7);
    EXPECT_STREQ("?", HttpRequest_getMethod(R));
    HttpRequest_setMethod(R, HTTP_DELETE);
    EXPECT_STREQ("DELETE", HttpRequest_getMethod(R));
    EXPECT_EQ(HTTP_DELETE, HttpRequest_method(R));
    HttpRequest_setServerName(R, "Mixed.Example.ORG");
    // The server name is stored lowercased.
    EXPECT_STREQ("mixed.example.org", HttpRequest_getServerName(R));
    HttpRequest_setTimestamp(R, 1234567890123LL);
    EXPECT_EQ(1234567890123LL, HttpRequest_getTimestamp(R));
    HttpRequest_setContextPath(R, "/app");
    HttpRequest_setServletPath(R, "/s");
    HttpRequest_setPathInfo(R, "/info");
    EXPECT_STREQ("/app", HttpRequest_getContextPath(R));
    EXPECT_STREQ("/s", HttpRequest_getServletPath(R));
    EXPECT_STREQ("/info", HttpRequest_getPathInfo(R));
    // The path cannot be translated without a servlet context, so the result is null.
    EXPECT_EQ(nullptr, HttpRequest_getPathTranslated(R)) << "no servlet context";
    EXPECT_EQ(nullptr, HttpRequest_getRemoteAddr(R));
    EXPECT_EQ(-1, HttpRequest_getLocalPort(R));

    // A null request raises an assertion named after the request argument; null arguments raise
    // assertions named after themselves.
    EXPECT_EQ("AssertException: H", CAUGHT(HttpRequest_getMethod(nullptr)));
    EXPECT_EQ("AssertException: H", CAUGHT(HttpRequest_getParameter(nullptr, "x")));
    EXPECT_EQ("AssertException: response", CAUGHT(HttpRequest_setResponse(R, nullptr)));
    EXPECT_EQ("AssertException: context", CAUGHT(HttpRequest_setContext(R, nullptr)));
    EXPECT_EQ("AssertException: cookie", CAUGHT(HttpRequest_addCookie(R, nullptr)));
    EXPECT_EQ("AssertException: part", CAUGHT(HttpRequest_addPart(R, nullptr)));
}

TEST_F(HttpRequestTest, ServerAndRequestURL) {
    HttpRequest_setServerName(R, "host");
    HttpRequest_setServerPort(R, 80);
    HttpRequest_setRequestURI(R, "/a b/c+d");
    // The scheme defaults to http and port 80 is left out of the server URL.
    EXPECT_STREQ("http://host", HttpRequest_getServerURL(R));
    // A '+' in a path is itself: a space is written so that it reads back as a space
    EXPECT_STREQ("http://host/a%20b/c+d", HttpRequest_getRequestURL(R));

    HttpRequest_T S = HttpRequest_new(arena);
    HttpRequest_setScheme(S, "https");
    HttpRequest_setServerName(S, "host");
    HttpRequest_setServerPort(S, 8443);
    // A port other than 80 is kept after the host.
    EXPECT_STREQ("https://host:8443", HttpRequest_getServerURL(S));

    // The port is left out for 80 whatever the scheme; the connector gives the scheme
    HttpConnector_T connector = HttpConnector_new();
    // Marking the connector secure is what makes the request report https.
    HttpConnector_setSecure(connector, true);
    HttpRequest_T T = HttpRequest_new(arena);
    HttpRequest_setConnector(T, connector);
    HttpRequest_setServerName(T, "h");
    HttpRequest_setServerPort(T, 80);
    EXPECT_STREQ("https", HttpRequest_getScheme(T));
    EXPECT_STREQ("https://h", HttpRequest_getServerURL(T));
    // The connector is freed only after T's last call that reads it.
    HttpConnector_free(&connector);
}

/* ---------------------------------------------------------------- Sessions and users */

TEST_F(HttpRequestTest, SessionLookupAndCreation) {
    // Without a context there is no session manager, so even a request to create one gives null.
    EXPECT_EQ(nullptr, HttpRequest_getSession(R, true)) << "no session manager";
    SessionServices services;
    HttpRequest_setContext(R, (Context_T)&services);
    EXPECT_EQ((SessionManager_T)&services, HttpRequest_getSessionManager(R));

    // With no requested id and create false, nothing is found and created stays 0.
    EXPECT_EQ(nullptr, HttpRequest_getSession(R, false));
    EXPECT_EQ(0, services.sessions.created);
    EXPECT_FALSE(HttpRequest_isRequestedSessionIdFromURL(R));
    EXPECT_FALSE(HttpRequest_isRequestedSessionIdFromCookie(R));
    HttpSession_T s = HttpRequest_getSession(R, true);
    ASSERT_NE(nullptr, s);
    // Creating a session replaces the request's session id with the new session's id.
    EXPECT_STREQ("new1", HttpRequest_getRequestSessionId(R));
    EXPECT_EQ(s, HttpRequest_getSession(R, true)) << "held from then on";
    // One reference for the request, taken when it got the session and not taken again on the
    // second call.
    EXPECT_EQ(1, ((Session *)s)->refcount);
    HttpRequest_end(R);
    // Ending the request gives that reference back.
    EXPECT_EQ(0, ((Session *)s)->refcount);

    // A requested id finds its session; an unknown one creates only when asked
    Session *known = services.sessions.add("K1");
    HttpRequest_T Q = HttpRequest_new(arena);
    HttpRequest_setContext(Q, (Context_T)&services);
    HttpRequest_setRequestSessionId(Q, "K1");
    EXPECT_EQ((HttpSession_T)known, HttpRequest_getSession(Q, false));
    // A session found by id is also referenced by the request.
    EXPECT_EQ(1, known->refcount);
    HttpRequest_T U = HttpRequest_new(arena);
    HttpRequest_setContext(U, (Context_T)&services);
    HttpRequest_setRequestSessionId(U, "gone");
    EXPECT_EQ(nullptr, HttpRequest_getSession(U, false));
    // A failed lookup leaves the requested id in place; only creation below replaces it.
    EXPECT_STREQ("gone", HttpRequest_getRequestSessionId(U));
    ASSERT_NE(nullptr, HttpRequest_getSession(U, true));
    EXPECT_STREQ("new2", HttpRequest_getRequestSessionId(U));
}

TEST_F(HttpRequestTest, UserFromRequestOrSession) {
    SessionServices services;
    // Per the request's later count of 2, the session's increment below and the one taken for the
    // request are the only references counted.
    Principal_T alice = Principal_new("alice", "x");
    Principal_addRole(alice, "admin");
    Session *session = services.sessions.add("S1");
    session->principal = alice;
    Principal_increment(alice); // the session's own reference, as a real session holds
    session->authType = "FORM";

    HttpRequest_setContext(R, (Context_T)&services);
    HttpRequest_setRequestSessionId(R, "S1");
    EXPECT_STREQ("FORM", HttpRequest_getAuthType(R));
    // With no principal set on the request, the user comes from the session found by the requested
    // id.
    EXPECT_EQ(alice, HttpRequest_getUserPrincipal(R));
    EXPECT_STREQ("alice", HttpRequest_getRemoteUser(R));
    EXPECT_TRUE(HttpRequest_isUserInRole(R, "admin"));
    EXPECT_FALSE(HttpRequest_isUserInRole(R, "other"));
    // principalOf adds the request's reference to the one taken above for the session.
    EXPECT_EQ(2, Principal_refcount(alice)) << "the session's and one for the request";
    HttpRequest_end(R);
    // Ending the request gives back its principal reference and its session reference.
    EXPECT_EQ(1, Principal_refcount(alice));
    EXPECT_EQ(0, session->refcount);

    // A principal purged from the realm ends the session's login
    Principal_purge(alice);
    HttpRequest_T P = HttpRequest_new(arena);
    HttpRequest_setContext(P, (Context_T)&services);
    HttpRequest_setRequestSessionId(P, "S1");
    EXPECT_EQ(nullptr, HttpRequest_getRemoteUser(P));
    EXPECT_TRUE(session->invalidated);
    EXPECT_FALSE(HttpRequest_isUserInRole(P, "admin"));
    // The reference principalOf took for the lookup is given back, leaving the session's one.
    EXPECT_EQ(1, Principal_refcount(alice)) << "what was taken to look is given back";
    HttpRequest_end(P);

    // One set by an authenticator answers directly
    Principal_T bob = Principal_new("bob", "y");
    // The count goes from the new principal to 1 with this reference, which the request takes
    // over.
    Principal_increment(bob);
    HttpRequest_T A = HttpRequest_new(arena);
    HttpRequest_setUserPrincipal(A, bob);
    HttpRequest_setAuthType(A, "BASIC");
    EXPECT_STREQ("bob", HttpRequest_getRemoteUser(A));
    EXPECT_STREQ("BASIC", HttpRequest_getAuthType(A));
    // Set again with a reference of its own, the request still holds it once
    Principal_increment(bob);
    // The count is 2 before this call and 1 after it, so setting the principal the request already
    // holds releases the extra reference.
    HttpRequest_setUserPrincipal(A, bob);
    EXPECT_EQ(1, Principal_refcount(bob));
    HttpRequest_end(A);
    // Ending the request releases its one reference, bringing the count to 0.
    EXPECT_EQ(0, Principal_refcount(bob));
    EXPECT_EQ(nullptr, HttpRequest_getUserPrincipal(A)) << "released by the end";
    // Both principals are freed here, after every request that referred to them has ended.
    Principal_free(&bob);
    Principal_free(&alice);
}

/* ---------------------------------------------------------------- Dispatch, cookies, parts */

namespace {
// Set by each dispatch so a test can inspect the copy made for the target.
HttpRequest_T dispatchedCopy = nullptr;
RequestDispatcher_T dispatcher(Context_T, HttpRequest_T, HttpRequest_T copy) {
    dispatchedCopy = copy;
    // Returns the copy itself as the dispatcher handle, so a non-null result shows the dispatch
    // got through.
    return (RequestDispatcher_T)copy;
}
} // namespace

TEST_F(HttpRequestTest, RequestDispatcher) {
    HttpRequest_Services_T saved = HttpRequest_Services;
    HttpRequest_Services.dispatcher = dispatcher;
    HttpRequest_Services.sessionManager = nullptr; // the context is a stand-in
    HttpRequest_setContext(R, (Context_T)arena);
    HttpRequest_setContextPath(R, "/app");
    HttpRequest_setRequestURI(R, "/app/here");
    // Only paths starting with '/' are dispatched; relative and null paths give null.
    EXPECT_EQ(nullptr, HttpRequest_getRequestDispatcher(R, "rel"));
    EXPECT_EQ(nullptr, HttpRequest_getRequestDispatcher(R, nullptr));
    // Debug output is switched on so the refusal message can be captured from stdout, then
    // switched back.
    int debug = Container_Debug;
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    // A 1024-character argument is refused, and the query counts toward the length too, while the
    // 1023-character path below is accepted.
    EXPECT_EQ(nullptr, HttpRequest_getRequestDispatcher(R, ("/" + std::string(1023, 'a')).c_str()));
    EXPECT_EQ("HttpRequest_getRequestDispatcher: path length exceeds PATH_MAX\n",
              testing::internal::GetCapturedStdout());
    Container_Debug = debug;
    EXPECT_EQ(nullptr,
              HttpRequest_getRequestDispatcher(R, ("/a?" + std::string(1021, 'q')).c_str()));
    EXPECT_NE(nullptr, HttpRequest_getRequestDispatcher(R, ("/" + std::string(1022, 'a')).c_str()));

    EXPECT_EQ(nullptr, HttpRequest_getQueryString(R));
    HttpRequest_addParameter(R, "w", "0");
    EXPECT_STREQ("w=0", HttpRequest_getQueryString(R));
    // "%41" in the target's query is decoded, so y reads back as "A".
    ASSERT_NE(nullptr, HttpRequest_getRequestDispatcher(R, "/next?x=1&y=%41"));
    EXPECT_STREQ("x=1&y=A&w=0", HttpRequest_getQueryString(R)) << "the target's query first";
    // The target path gets the context path put in front; the copy's URI changes while R keeps its
    // own.
    EXPECT_STREQ("/app/next", HttpRequest_getRequestURI(dispatchedCopy));
    EXPECT_STREQ("/app/here", HttpRequest_getRequestURI(R)) << "the request keeps its URI";
    EXPECT_STREQ("A", HttpRequest_getParameter(R, "y")) << "the maps are shared";
    // A name the request has already gets the target's values ahead of its own
    ASSERT_NE(nullptr, HttpRequest_getRequestDispatcher(R, "/next?w=5&y=B"));
    EXPECT_STREQ("5", HttpRequest_getParameter(dispatchedCopy, "w"));
    // The target's names come first and w=5 sits before R's w=0; the order traced here is w, y, x.
    EXPECT_STREQ("w=5&w=0&y=B&y=A&x=1", HttpRequest_getQueryString(dispatchedCopy));
    // A path is below the context already only when the context path is its whole first
    // segment
    const struct {
        const char *path, *uri;
    } paths[] = {
        {"/APP/other", "/APP/other"}, {"/app", "/app"},           {"/app/", "/app/"},
        {"/app?z=1", "/app"},         {"/apple.csp", "/app/apple.csp"},
        {"/appx/y", "/app/appx/y"},   {"/ap", "/app/ap"},
    };
    for (const auto &c : paths) {
        ASSERT_NE(nullptr, HttpRequest_getRequestDispatcher(R, c.path)) << c.path;
        EXPECT_STREQ(c.uri, HttpRequest_getRequestURI(dispatchedCopy)) << c.path;
    }
    HttpRequest_Services.dispatcher = nullptr;
    // With no dispatcher in the table the call gives null.
    EXPECT_EQ(nullptr, HttpRequest_getRequestDispatcher(R, "/x")) << "no dispatcher";
    HttpRequest_Services = saved;
}

namespace {
const char *partName(Part_T part) {
    // Parts in this test are C strings, so the pointer itself serves as the name.
    return (const char *)part;
}
bool parseStore(HttpRequest_T request, HttpStore_T store, const char **) {
    // The store is added as a part, so the store's name "upload" becomes a part name.
    HttpRequest_addPart(request, (Part_T)store);
    return true;
}
int removed = 0;
void removeStore(HttpStore_T) {
    // Counts calls so the test can see that ending the request removes the store once.
    removed++;
}
} // namespace

TEST_F(HttpRequestTest, PartsFromTheStore) {
    HttpRequest_Services_T saved = HttpRequest_Services;
    HttpRequest_Services.partName = partName;
    HttpRequest_Services.parseStore = parseStore;
    HttpRequest_Services.removeStore = removeStore;
    char storeName[] = "upload";
    HttpRequest_setStore(R, (HttpStore_T)storeName);
    HttpRequest_addPart(R, (Part_T) "first");
    // Asking for a part parses the store, and the lookup by name ignores case.
    EXPECT_EQ((Part_T)storeName, HttpRequest_getPart(R, "UPLOAD"));
    // "first" plus the store's part makes two, so the lookup for "none" below does not parse the
    // store again.
    EXPECT_EQ(2, List_length(HttpRequest_getParts(R))) << "parsed once";
    EXPECT_EQ(nullptr, HttpRequest_getPart(R, "none"));
    removed = 0;
    HttpRequest_end(R);
    EXPECT_EQ(1, removed);
    // Ending the request also clears the store it held.
    EXPECT_EQ(nullptr, HttpRequest_getStore(R));
    // The service table is restored so later tests get the original part and store functions.
    HttpRequest_Services = saved;
}

TEST_F(HttpRequestTest, Cookies) {
    // With no cookies the list is empty, not null.
    EXPECT_TRUE(emptyList(HttpRequest_getCookies(R)));
    HttpRequest_addCookie(R, Cookie_alloc(arena, "a", "1"));
    HttpRequest_addCookie(R, Cookie_alloc(arena, "A", "2"));
    HttpRequest_addCookie(R, Cookie_alloc(arena, "b", "3"));
    // "a" and "A" are one name, and lookup gives the value added later.
    EXPECT_STREQ("2", Cookie_getValue(HttpRequest_getCookie(R, "a")));
    Cookie_T *all = HttpRequest_getCookies(R);
    ASSERT_NE(nullptr, all);
    int n = 0;
    while (all[n]) n++;
    EXPECT_EQ(3, n);
    // The map is keyed by name without regard to case, so three cookies give two entries.
    EXPECT_EQ(2, Map_length(HttpRequest_getCookieMap(R)));
}
