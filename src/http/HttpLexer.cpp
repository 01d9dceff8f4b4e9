#include "http/HttpLexer.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpConnector.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/Part.h"
#include "io/InputStream.h"
#include "kernel/Error.h"
#include "net/InetAddress.h"
#include "net/URL.h"
#include "system/Arena.h"
#include "util/Str.h"

#define STR_DEF(s) ((s) && *(s))

/* Byte classes of the request syntax, one table lookup per byte */
namespace {

enum : unsigned char {
    C_TOKEN = 1,   // ASCII letter
    C_PATH = 2,    // printable ASCII but space, '#', ';' and '?'
    C_QNAME = 4,   // from 33 up but '#', '&' and '='
    C_QVALUE = 8,  // from 33 up but '#' and '&'
    C_HNAME = 16,  // from 33 up but ':' and '?'
    C_HVALUE = 32, // tab and from 32 up but DEL
    C_PNAME = 64,  // path parameter name: not '#&/;=?', space or a control character
    C_PVALUE = 128 // path parameter value: from 33 up but '#&/;=?'
};

struct Classes {
    unsigned char c[256] = {};
    constexpr Classes() {
        for (int b = 0; b < 256; b++) {
            unsigned char k = 0;
            if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) k |= C_TOKEN;
            if (b > 32 && b < 127 && b != '#' && b != ';' && b != '?') k |= C_PATH;
            if (b >= 33 && b != '#' && b != '&' && b != '=') k |= C_QNAME;
            if (b >= 33 && b != '#' && b != '&') k |= C_QVALUE;
            if (b >= 33 && b != ':' && b != '?') k |= C_HNAME;
            if (b == '\t' || (b >= 32 && b != 127)) k |= C_HVALUE;
            bool pdelim = b == '#' || b == '&' || b == '/' || b == ';' || b == '=' || b == '?';
            if (!pdelim && b > 32 && b != 127) k |= C_PNAME;
            if (!pdelim && b >= 33) k |= C_PVALUE;
            c[b] = k;
        }
    }
};

constexpr Classes classes;

inline bool is(int c, unsigned char k) {
    return c >= 0 && (classes.c[c] & k);
}

/* The scan: p walks the head, e is one past its end */
struct Scan {
    HttpLexer_State_T *S;
    char *p;
    char *e;
    int peek() const { return p < e ? (unsigned char)*p : -1; }
    int at(const char *q) const { return q < e ? (unsigned char)*q : -1; }
    void skipBlanks() {
        while (p < e && (*p == ' ' || *p == '\t')) p++;
    }
    // Match of word at p, case ignored unless exact; moves past it when it matches
    bool accept(const char *word, bool exact = false) {
        size_t n = strlen(word);
        if ((size_t)(e - p) < n) return false;
        if ((exact ? strncmp(p, word, n) : strncasecmp(p, word, n)) != 0) return false;
        p += n;
        return true;
    }
};

const char *const methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};

} // namespace

int HttpLexer_MaxParameters = 10000;
int HttpLexer_MaxParts = 1000;
int HttpLexer_MaxNameLength = 255;

/* Messages of the 400 page for a query, path parameters or a body refused */
static const char *const _tooManyParameters = "Too many parameters";
static const char *const _nameTooLong = "Parameter name too long";

enum Authority { AUTHORITY_OK, AUTHORITY_BAD_HOST, AUTHORITY_BAD_PORT };

/* The bytes of a registered host name: letters, digits, '-', '.', '_' and '~' */
static constexpr struct _HostChars {
    bool allowed[256] = {};
    constexpr _HostChars() {
        for (int c = 0; c < 256; c++)
            allowed[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    }
    constexpr bool operator[](unsigned char c) const { return allowed[c]; }
} _hostChar;

/* A host name (letters, digits, '-', '.', '_', '~') or a bracketed IPv6 literal, then
 * an optional ":port" of at most five digits up to 65535: sets the request's server name
 * and port unless onlyCheck */
static Authority _authority(HttpLexer_State_T *S, const char *value, const char *end,
                            bool onlyCheck) {
    const char *name = value, *nameEnd, *p;
    if (value < end && *value == '[') {
        name = p = value + 1;
        while (p < end && (isxdigit((unsigned char)*p) || *p == ':' || *p == '.')) p++;
        if (p >= end || *p != ']' || p == name) return AUTHORITY_BAD_HOST;
        nameEnd = p++;
    } else {
        p = value;
        while (p < end && _hostChar[(unsigned char)*p]) p++;
        nameEnd = p;
    }
    int port = -1;
    if (p < end && *p == ':') {
        const char *digits = ++p;
        long n = 0;
        while (p < end && (unsigned)(*p - '0') < 10 && p - digits < 5) n = n * 10 + (*p++ - '0');
        if (p == digits || p != end || n > 65535) return AUTHORITY_BAD_PORT;
        port = (int)n;
    }
    if (p != end || (nameEnd == name && end > value)) return AUTHORITY_BAD_HOST;
    if (onlyCheck) return AUTHORITY_OK;
    if (port >= 0) {
        S->port = port;
        HttpRequest_setServerPort(S->request, port);
    }
    if (nameEnd > name) {
        // The setter keeps its own copy: a usual name passes through the stack
        char local[256];
        size_t n = (size_t)(nameEnd - name);
        char *copy = n < sizeof local
                         ? (char *)memcpy(local, name, n)
                         : Str_ndup_arena(HttpRequest_getArena(S->request), name, (long)n);
        copy[n] = 0;
        HttpRequest_setServerName(S->request, copy);
    }
    return AUTHORITY_OK;
}

/* True when the raw path holds "%00" or an encoded slash: decoded, a NUL would cut the
 * path short and a slash would take part in dot-segment removal and mapping */
static bool _forbiddenEscape(const char *p, const char *e) {
    for (; p + 2 < e; p++) {
        if (*p != '%') continue;
        if (p[1] == '0' && p[2] == '0') return true;
        if (p[1] == '2' && (p[2] == 'f' || p[2] == 'F')) return true;
    }
    return false;
}

static int _fail(HttpLexer_State_T *S, int status, const char *message) {
    S->status = status;
    Str_copy(S->message, message ? message : "", (int)sizeof S->message - 1);
    return status;
}

/* The end of the buffer came before the empty line */
static int _cut(Scan &s) {
    return _fail(s.S, 400, "");
}

/* ------------------------------------------------------------------ Request line */

static int _method(Scan &s) {
    while (true) {
        int c = s.peek();
        if (c < 0) return _cut(s);
        if (c == ' ' || c == '\t' || c == '\n') {
            s.p++;
        } else if (c == '\r') {
            if (s.at(s.p + 1) != '\n') return _fail(s.S, 400, "Invalid HTTP request");
            s.p += 2;
        } else {
            break;
        }
    }
    if (!is(s.peek(), C_TOKEN)) return _fail(s.S, 400, "Invalid HTTP request");
    char *start = s.p;
    while (is(s.peek(), C_TOKEN)) s.p++;
    if (s.p >= s.e) return _cut(s);
    size_t n = (size_t)(s.p - start);
    if (*s.p == ' ') {
        // Methods are case-sensitive: "get" is a method this server does not know
        for (int m = 0; m <= HTTP_OPTIONS; m++) {
            if (strlen(methods[m]) == n && strncmp(start, methods[m], n) == 0) {
                s.S->method = m;
                HttpRequest_setMethod(s.S->request, m);
                s.p++;
                return 200;
            }
        }
    }
    return _fail(s.S, 501, "");
}

/* Takes the bytes [start, end) as a zero-terminated token by writing a zero at end,
 * which is always a delimiter inside the head */
static char *_token(char *start, char *end) {
    *end = 0;
    return start;
}

/* A name longer than HttpRequest_getParameter can ask for (it formats the name into 256
 * bytes) could never be read back, or would be read under a shorter name: refused */
static bool _longName(size_t n) {
    return n > (size_t)HttpLexer_MaxNameLength;
}

/* Adds the query or path parameter [name, nameEnd) with the value from value up to s.p,
 * both percent-decoded in place; the caller writes back the delimiter at s.p */
static int _parameter(Scan &s, char *name, char *nameEnd, char *value) {
    if (++s.S->parameters > HttpLexer_MaxParameters) return _fail(s.S, 400, _tooManyParameters);
    const char *key = URL_unescape(_token(name, nameEnd));
    if (_longName(strlen(key))) return _fail(s.S, 400, _nameTooLong);
    HttpRequest_addParameter(s.S->request, key, URL_unescape(_token(value, s.p)));
    return 200;
}

/* ;name=value path parameters; the session id parameter sets the requested id */
static int _pathParameters(Scan &s) {
    HttpRequest_T R = s.S->request;
    while (s.peek() == ';') {
        s.p++;
        char *name = s.p;
        while (is(s.peek(), C_PNAME)) s.p++;
        if (s.p >= s.e) return _cut(s);
        char *nameEnd = s.p;
        if (*s.p != '=') continue; // a name without a value is dropped
        s.p++;
        char *value = s.p;
        while (is(s.peek(), C_PVALUE)) s.p++;
        if (s.p >= s.e) return _cut(s);
        char delimiter = *s.p;
        bool session = (size_t)(nameEnd - name) == 10 && strncasecmp(name, "xsessionid", 10) == 0 &&
                       value < s.p && isalnum((unsigned char)*value) && (unsigned char)*value < 128;
        if (session) {
            char *idEnd = value;
            while (idEnd < s.p && (unsigned char)*idEnd < 128 && isalnum((unsigned char)*idEnd))
                idEnd++;
            char saved = *idEnd;
            HttpRequest_setRequestSessionId(R, _token(value, idEnd));
            *idEnd = saved;
            HttpRequest_setRequestedSessionURL(R, true);
        } else if (nameEnd > name && _parameter(s, name, nameEnd, value) != 200) {
            return s.S->status;
        }
        *s.p = delimiter;
    }
    return 200;
}

/* name=value&... up to a space, a tab or '#' */
static int _query(Scan &s) {
    while (true) {
        int c = s.peek();
        if (c < 0) return _cut(s);
        if (c == '&') return _fail(s.S, 400, "Invalid ref part");
        if (c == '=') { // no name: the item adds nothing
            s.p++;
            while (is(s.peek(), C_QVALUE)) s.p++;
        } else if (is(c, C_QNAME)) {
            char *name = s.p;
            while (is(s.peek(), C_QNAME)) s.p++;
            if (s.p >= s.e) return _cut(s);
            if (*s.p == '&') return _fail(s.S, 400, "Invalid ref part");
            if (*s.p != '=') break; // a last name without '=' is dropped
            char *nameEnd = s.p++;
            char *value = s.p;
            while (is(s.peek(), C_QVALUE)) s.p++;
            if (s.p >= s.e) return _cut(s);
            char delimiter = *s.p;
            if (_parameter(s, name, nameEnd, value) != 200) return s.S->status;
            *s.p = delimiter;
        } else {
            break; // an empty query
        }
        if (s.peek() != '&') break;
        s.p++;
        if (!is(s.peek(), C_QNAME) && s.peek() != '=') {
            if (s.p >= s.e) return _cut(s);
            s.p--; // the '&' has no item after it
            return _fail(s.S, 400, "Invalid ref part");
        }
    }
    int c = s.peek();
    if (c < 0) return _cut(s);
    if (c != ' ' && c != '\t' && c != '#') return _fail(s.S, 400, "Invalid ref part");
    return 200;
}

static int _protocol(Scan &s) {
    s.skipBlanks();
    if (s.p >= s.e) return _cut(s);
    // The protocol name is case-sensitive: "hTTP/1.1" is not HTTP
    if (!s.accept("HTTP/", true)) return _fail(s.S, 400, "Invalid protocol part");
    int c = s.peek();
    if (c < 0) return _cut(s);
    if (!isdigit(c) && c != '.') return _fail(s.S, 400, "Invalid protocol part");
    char *version = s.p;
    while (s.p < s.e && (isdigit((unsigned char)*s.p) || *s.p == '.')) s.p++;
    if (s.p >= s.e) return _cut(s);
    size_t n = (size_t)(s.p - version);
    bool v10 = n == 3 && strncmp(version, "1.0", 3) == 0;
    bool v11 = n == 3 && strncmp(version, "1.1", 3) == 0;
    if (!v10 && !v11) return _fail(s.S, 505, "");
    s.skipBlanks();
    if (s.peek() == '\r') {
        // A CR ends a line only before an LF: taken alone as a line end by one reader and
        // as part of the line by another, it would hide or invent a header
        if (s.at(s.p + 1) != '\n') return _fail(s.S, 400, "Invalid protocol part");
        s.p++;
    }
    if (s.p >= s.e) return _cut(s);
    if (*s.p != '\n') return _fail(s.S, 505, "");
    s.p++;
    HttpRequest_setProtocol(s.S->request, v11 ? "HTTP/1.1" : "HTTP/1.0");
    s.S->hostRequired = v11;
    s.S->keepAlive = v11;
    return 200;
}

static int _requestLine(Scan &s) {
    if (_method(s) != 200) return s.S->status;
    s.skipBlanks();
    int c = s.peek();
    if (c < 0) return _cut(s);
    char delimiter;
    if (c == '*') {
        if (s.S->method != HTTP_OPTIONS) return _fail(s.S, 400, "Invalid path");
        s.p++;
        HttpRequest_setRequestURI(s.S->request, "*");
        if (s.p >= s.e) return _cut(s);
        delimiter = *s.p;
    } else {
        if (s.accept("http://") || s.accept("https://")) {
            // The authority names the server (over any Host header); a user part is skipped
            char *q = s.p;
            while (q < s.e && *q != '@' && *q != '/' && (unsigned char)*q > 32 && *q != '?' &&
                   *q != '#')
                q++;
            if (q < s.e && *q == '@') s.p = q + 1;
            char *authority = s.p;
            while (s.p < s.e && *s.p != '/' && (unsigned char)*s.p > 32 && *s.p != '?' &&
                   *s.p != '#')
                s.p++;
            if (s.p > authority) {
                if (_authority(s.S, authority, s.p, false) != AUTHORITY_OK)
                    return _fail(s.S, 400, "Invalid path");
                s.S->absoluteForm = true;
            }
        }
        if (s.p >= s.e) return _cut(s);
        if (*s.p != '/') return _fail(s.S, 400, "Invalid path");
        char *path = s.p;
        while (is(s.peek(), C_PATH)) s.p++;
        if (s.p - path >= 1024) return _fail(s.S, 414, "Path too long");
        if (s.p >= s.e) return _cut(s);
        if (_forbiddenEscape(path, s.p)) return _fail(s.S, 400, "Invalid path");
        delimiter = *s.p;
        _token(path, s.p);
        HttpRequest_setRequestURI(s.S->request, URL_normalize(URL_unescapePath(path)));
        *s.p = delimiter;
    }
    if (delimiter == ';') {
        if (_pathParameters(s) != 200) return s.S->status;
        delimiter = *s.p;
    }
    if (delimiter == '?') {
        s.p++;
        if (_query(s) != 200) return s.S->status;
        delimiter = *s.p;
    } else if (delimiter != ' ' && delimiter != '\t' && delimiter != '#') {
        return _fail(s.S, 400, "Invalid query part");
    }
    if (delimiter == '#') {
        s.p++;
        while (s.p < s.e && (unsigned char)*s.p >= 33) s.p++;
        if (s.p >= s.e) return _cut(s);
        if (*s.p != ' ' && *s.p != '\t') return _fail(s.S, 400, "Invalid protocol part");
    }
    return _protocol(s);
}

/* ------------------------------------------------------------------ Headers */

/* Headers handled on their own, stored under these names */
enum Special {
    H_ORDINARY,
    H_ACCEPT_ENCODING,
    H_CONNECTION,
    H_CONTENT_ENCODING,
    H_CONTENT_LENGTH,
    H_CONTENT_TYPE,
    H_COOKIE,
    H_EXPECT,
    H_HOST,
    H_TRANSFER_ENCODING
};

#define NAMED(name) name, sizeof name - 1
static const struct {
    const char *name;
    size_t length;
    const char *error;
} specials[] = {
    {nullptr, 0, "Invalid request header"},
    {NAMED("Accept-Encoding"), "Invalid Accept-Encoding header"},
    {NAMED("Connection"), "Invalid Connection header"},
    {NAMED("Content-Encoding"), ""},
    {NAMED("Content-Length"), "Invalid Content-Length header"},
    {NAMED("Content-Type"), "Invalid Content-Type header"},
    {NAMED("Cookie"), "Invalid Cookie header"},
    {NAMED("Expect"), "Invalid request header"},
    {NAMED("Host"), "Invalid Host header"},
    {NAMED("Transfer-Encoding"), "Invalid Transfer-Encoding header"},
};
#undef NAMED

static bool _behindProxy(HttpLexer_State_T *S) {
    HttpConnector_T connector = S->connection ? InetAddress_getConnector(S->connection) : nullptr;
    return connector && (HttpConnector_getProxyName(connector) ||
                         HttpConnector_getProxyPort(connector) > 0 ||
                         HttpConnector_getProxyScheme(connector));
}

static Special _special(const char *name, size_t n) {
    for (int k = H_ACCEPT_ENCODING; k <= H_TRANSFER_ENCODING; k++)
        if (specials[k].length == n && (name[0] | 32) == (specials[k].name[0] | 32) &&
            strncasecmp(name, specials[k].name, n) == 0)
            return (Special)k;
    return H_ORDINARY;
}

static void _cookie(void *context, Cookie_T cookie) {
    HttpRequest_addCookie((HttpRequest_T)context, cookie);
}

static void _sessionId(void *context, const char *id) {
    HttpRequest_setRequestSessionId((HttpRequest_T)context, id);
    HttpRequest_setRequestedSessionURL((HttpRequest_T)context, false);
}

/* Server name and port from the Host value, unless an absolute target named them */
static int _host(HttpLexer_State_T *S, char *value) {
    if (S->host) return _fail(S, 400, "Invalid Host header"); // more than one
    S->host = value;
    Authority rc = _authority(S, value, value + strlen(value), S->absoluteForm);
    if (rc == AUTHORITY_BAD_PORT) return _fail(S, 400, "Invalid port in Host header");
    if (rc != AUTHORITY_OK) return _fail(S, 400, "Invalid Host header");
    return 200;
}

/* Calls apply(closure, token, length) for each element of a comma-separated list, with
 * surrounding blanks removed; empty elements are skipped as the list syntax allows */
template <class F> static void _eachToken(const char *value, F apply) {
    const char *p = value;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *t = p;
        while (*p && *p != ',') p++;
        const char *e = p;
        while (e > t && (e[-1] == ' ' || e[-1] == '\t')) e--;
        if (e > t) apply(t, (size_t)(e - t));
    }
}

static bool _isToken(const char *t, size_t n, const char *word) {
    return strlen(word) == n && strncasecmp(t, word, n) == 0;
}

/* Transfer-Encoding: a list of codings of which only a final, single "chunked" frames
 * the body; any other coding is one this server cannot decode */
static void _transferEncoding(HttpLexer_State_T *S, const char *value) {
    S->transferEncoding = true;
    bool any = false;
    _eachToken(value, [S, &any](const char *t, size_t n) {
        any = true;
        size_t name = 0; // the coding's name, before any parameters
        while (name < n && t[name] != ';' && t[name] != ' ' && t[name] != '\t') name++;
        if (S->chunked) S->badCodings = true; // something follows chunked
        if (_isToken(t, name, "chunked")) {
            if (name != n) S->badCodings = true; // chunked takes no parameters
            S->chunked = true;
        } else {
            S->unknownCoding = true;
        }
    });
    if (!any) S->badCodings = true;
}

/* Content-Encoding: a request body is inflated once, so it may carry one gzip or deflate
 * coding (identity aside); another coding, or a second one, is one this server would pass
 * on undecoded */
static void _contentEncoding(HttpLexer_State_T *S, const char *value) {
    _eachToken(value, [S](const char *t, size_t n) {
        if (_isToken(t, n, "identity")) return;
        bool inflatable = _isToken(t, n, "gzip") || _isToken(t, n, "x-gzip") ||
                          _isToken(t, n, "deflate");
        if (inflatable && !HttpRequest_getContentEncoding(S->request))
            HttpRequest_setContentEncoding(S->request, 1);
        else
            S->unknownContentCoding = true;
    });
}

/* Expect: the one expectation this server meets is 100-continue */
static void _expect(HttpLexer_State_T *S, const char *value) {
    _eachToken(value, [S](const char *t, size_t n) {
        if (!_isToken(t, n, "100-continue")) S->unmetExpectation = true;
    });
}

/* Digits only: a sign, a second number or trailing text would let two readers of the same
 * head disagree on the body's length */
static int _contentLength(HttpLexer_State_T *S, const char *value) {
    const char *p = value;
    long long n = 0;
    if (!isdigit((unsigned char)*p)) return _fail(S, 400, "Invalid Content-Length");
    for (; isdigit((unsigned char)*p); p++) {
        if (n > (LLONG_MAX - 9) / 10) return _fail(S, 400, "Invalid Content-Length");
        n = n * 10 + (*p - '0');
    }
    if (*p) return _fail(S, 400, "Invalid Content-Length");
    // Two lengths that disagree leave the body's end open to either reading
    if (S->hasContentLength && S->contentLength != n)
        return _fail(S, 400, "Invalid Content-Length");
    S->contentLength = n;
    S->hasContentLength = true;
    return 200;
}

/* One header line at s.p (not the empty line) */
static int _header(Scan &s) {
    HttpLexer_State_T *S = s.S;
    HttpRequest_T R = S->request;
    // A line that starts with white space continues no header here: taken as a header of
    // its own by one reader and as a continuation by another, it would smuggle fields
    if (s.peek() == ' ' || s.peek() == '\t') return _fail(S, 400, "Invalid request header");
    char *name = s.p;
    while (is(s.peek(), C_HNAME)) s.p++;
    if (s.p >= s.e) return _cut(s);
    char *nameEnd = s.p;
    Special kind = nameEnd > name ? _special(name, (size_t)(nameEnd - name)) : H_ORDINARY;
    const char *error = specials[kind].error;
    // No white space between the name and the colon: "Transfer-Encoding : chunked" is refused
    if (nameEnd == name || *s.p != ':') return _fail(S, 400, error);
    s.p++;
    // The value runs to the line end; an indented line that follows continues it (obsolete
    // line folding), and each such line break with its indentation becomes one space
    char *value = s.p, *valueEnd;
    bool folded = false;
    while (true) {
        while (is(s.peek(), C_HVALUE)) s.p++;
        if (s.p >= s.e) return _cut(s);
        valueEnd = s.p;
        if (*s.p == '\r') {
            if (s.at(s.p + 1) != '\n') return _fail(S, 400, error);
            s.p += 2;
        } else if (*s.p == '\n') {
            s.p++;
        } else {
            return _fail(S, 400, error); // a control character
        }
        int next = s.peek();
        if (next != ' ' && next != '\t') break;
        folded = true;
    }
    // The framing headers are never folded: a reader that does not join the lines would
    // take another length or coding
    if (folded && (kind == H_CONTENT_LENGTH || kind == H_TRANSFER_ENCODING))
        return _fail(S, 400, error);
    if (folded) { // compact in place: the value only gets shorter
        char *w = value;
        for (char *r = value; r < valueEnd;) {
            if (*r == '\r' || *r == '\n') {
                while (w > value && (w[-1] == ' ' || w[-1] == '\t')) w--;
                while (r < valueEnd && (*r == '\r' || *r == '\n' || *r == ' ' || *r == '\t')) r++;
                *w++ = ' ';
            } else {
                *w++ = *r++;
            }
        }
        valueEnd = w;
    }
    // Spaces and control characters off both ends
    while (value < valueEnd && (unsigned char)*value <= 32) value++;
    while (valueEnd > value && (unsigned char)valueEnd[-1] <= 32) valueEnd--;
    *nameEnd = 0;
    *valueEnd = 0; // inside the line: at most where its line end was
    switch (kind) {
    case H_ORDINARY:
        HttpRequest_addHeader(R, name, value);
        // Only a connector behind a proxy (one with proxy settings) believes what the
        // forwarding headers say; a direct client could otherwise make itself https
        if (_behindProxy(S)) {
            if (Str_isEqual(name, "X-Forwarded-Proto")) {
                if (Str_isEqual(value, "https"))
                    HttpRequest_setScheme(R, "https");
                else if (Str_isEqual(value, "http"))
                    HttpRequest_setScheme(R, "http");
            } else if (Str_isEqual(name, "X-Forwarded-Port") && isdigit((unsigned char)*value)) {
                errno = 0;
                long port = strtol(value, nullptr, 10);
                if (!errno && port <= 65535) HttpRequest_setServerPort(R, (int)port);
            }
        }
        return 200;
    case H_ACCEPT_ENCODING:
        HttpRequest_setAcceptEncoding(R, *value == '*' || Str_sub(value, "gzip") ? 1 : 0);
        break;
    case H_CONNECTION: // a list of options: "close" anywhere wins
        _eachToken(value, [S](const char *t, size_t n) {
            if (_isToken(t, n, "close"))
                S->closeAsked = true;
            else if (_isToken(t, n, "keep-alive"))
                S->keepAlive = true;
        });
        break;
    case H_CONTENT_ENCODING:
        _contentEncoding(S, value);
        break;
    case H_CONTENT_LENGTH:
        if (_contentLength(S, value) != 200) return S->status;
        break;
    case H_CONTENT_TYPE:
        S->contentType = value;
        S->contentKind = Str_startsWith(value, "multipart/form-data") ? HTTP_BODY_MULTIPART
                         : Str_startsWith(value, "text/xml")          ? HTTP_BODY_XML
                         : Str_startsWith(value, "application/json")  ? HTTP_BODY_JSON
                                                                      : HTTP_BODY_FORM;
        break;
    case H_COOKIE: {
        Cookie_Handler_T handler = {R, _cookie, _sessionId};
        const char *refused =
            Cookie_parse(HttpRequest_getArena(R), value, (int64_t)(valueEnd - value), &handler);
        if (refused) return _fail(S, 400, refused);
        break;
    }
    case H_EXPECT: // kept under the name as sent, as an ordinary header
        _expect(S, value);
        HttpRequest_addHeader(R, name, value);
        return 200;
    case H_HOST:
        if (_host(S, value) != 200) return S->status;
        break;
    case H_TRANSFER_ENCODING:
        _transferEncoding(S, value);
        break;
    }
    HttpRequest_addHeader(R, specials[kind].name, value);
    return 200;
}

/* ------------------------------------------------------------------ End of head */

static int _endOfHead(HttpLexer_State_T *S) {
    HttpRequest_T R = S->request;
    InetAddress_T C = S->connection;
    HttpConnector_T connector = C ? InetAddress_getConnector(C) : nullptr;
    if (S->hostRequired && !S->host) return _fail(S, 400, "Host required");
    if (S->closeAsked) S->keepAlive = false;
    if (S->transferEncoding) {
        // Framing that two readers could take differently is refused, and the connection
        // closes after the answer (every parse failure closes it)
        if (S->hasContentLength) return _fail(S, 400, "Transfer-Encoding with Content-Length");
        if (!S->hostRequired) return _fail(S, 400, "Transfer-Encoding in HTTP/1.0");
        if (S->badCodings || !S->chunked) return _fail(S, 400, "Invalid Transfer-Encoding header");
        if (S->unknownCoding) return _fail(S, 501, "Unsupported Transfer-Encoding");
    }
    if (S->unmetExpectation) return _fail(S, 417, "Unsupported expectation");
    if (S->unknownContentCoding) return _fail(S, 415, "Unsupported Content-Encoding");
    if (S->method == HTTP_POST || S->method == HTTP_PUT) {
        // A chunked body's length is known at its end
        if (!S->hasContentLength && !S->chunked) return _fail(S, 400, "Content-Length required");
        if (S->contentLength > 0) {
            if (connector && S->contentLength > HttpConnector_getContentLengthLimit(connector))
                return _fail(S, 413, "Request entity too large");
            S->hasBody = true;
        }
        if (S->method == HTTP_PUT && HttpRequest_containsHeader(R, "Content-Range"))
            return _fail(S, 400, "Content-Range not allowed in PUT request");
        if (C && S->chunked) InputStream_setChunked(InetAddress_getInputStream(C), true);
    } else if (S->contentLength > 0 || S->transferEncoding) {
        // A body the request may not have is never read: the connection closes after the
        // response, so its bytes are not taken for the next request
        S->keepAlive = false;
    }
    HttpRequest_setContentLength(R, S->hasContentLength ? S->contentLength : -1);
    HttpResponse_T response = HttpResponse_new(HttpRequest_getArena(R));
    S->response = response;
    HttpRequest_setResponse(R, response);
    HttpResponse_setRequest(response, R);
    // The response speaks the request's version, so a 1.0 client is never sent chunks
    HttpResponse_setProtocol(response, HttpRequest_getProtocol(R));
    HttpRequest_setConnector(R, connector);
    HttpResponse_setConnector(response, connector);
    if (C) {
        InetAddress_setRequest(C, R);
        InetAddress_setResponse(C, response);
        HttpRequest_setInetAddress(R, C);
        HttpRequest_setInputStream(R, InetAddress_getInputStream(C));
        HttpResponse_setOutputStream(response, InetAddress_getOutputStream(C));
        HttpRequest_setSecure(R, InetAddress_isSecure(C));
        HttpResponse_setKeepAlive(response, InetAddress_setKeepAlive(C, S->keepAlive) != 0);
    } else {
        HttpResponse_setKeepAlive(response, S->keepAlive);
    }
    S->status = 200;
    return 200;
}

int HttpLexer_parse(HttpLexer_State_T *S, int status) {
    ASSERT(S);
    ASSERT(S->request);
    ASSERT(S->head && S->end && S->head <= S->end);
    S->status = status;
    S->message[0] = 0;
    Scan s = {S, S->head, S->end};
    if (_requestLine(s) == 200) {
        while (true) {
            int c = s.peek();
            if (c < 0) {
                _cut(s);
                break;
            }
            if (c == '\n' || (c == '\r' && s.at(s.p + 1) == '\n')) {
                s.p += c == '\n' ? 1 : 2;
                _endOfHead(S);
                break;
            }
            if (_header(s) != 200) break;
        }
    }
    S->cursor = s.p;
    return S->status;
}

/* ------------------------------------------------------------------ Form text */

/* A body refused: message, when the caller asked, for its 400 page */
static bool _refuse(const char **refused, const char *message) {
    if (refused) *refused = message;
    return false;
}

bool HttpLexer_parseUrlencoded(HttpRequest_T request, const char *text, int64_t length,
                               const char **refused) {
    ASSERT(request);
    if (!text || length <= 0) return true;
    int count = 0;
    Arena_T arena = HttpRequest_getArena(request);
    const char *p = text, *e = text + length;
    while (p < e) {
        unsigned char c = (unsigned char)*p;
        if (c <= 32 || c == 127 || c == '&' || c == '#') {
            p++;
            continue;
        }
        const char *name = p;
        while (p < e && is((unsigned char)*p, C_QNAME)) p++;
        const char *nameEnd = p;
        if (p >= e || *p != '=') continue; // a name without '=' is dropped
        p++;
        const char *value = p;
        while (p < e && *p != '&' && *p != ' ' && *p != '#' && (unsigned char)*p >= 32 && *p != 127)
            p++;
        bool last = p >= e || *p != '&';
        if (last) p = e; // the value is the rest of the text
        if (nameEnd > name) {
            if (++count > HttpLexer_MaxParameters) {
                Error_debug("Form refused -- more than %d parameters\n", HttpLexer_MaxParameters);
                return _refuse(refused, _tooManyParameters);
            }
            if (_longName((size_t)(nameEnd - name))) {
                Error_debug("Form refused -- a name longer than %d bytes\n", HttpLexer_MaxNameLength);
                return _refuse(refused, _nameTooLong);
            }
            char *v = Str_ndup_arena(arena, value, p - value);
            HttpRequest_addParameter(request, Str_ndup_arena(arena, name, nameEnd - name),
                                     URL_unescape(v));
        }
        if (last) break;
        p++;
    }
    return true;
}

/* ------------------------------------------------------------------ Multipart bodies */

namespace {

/* One multipart scan: the body bytes and the delimiter "\r\n--boundary" */
struct Multipart {
    HttpRequest_T request;
    Arena_T arena;
    char *p;         // cursor
    char *end;       // one past the last body byte
    const char *delimiter;
    size_t delimiterLength; // with the leading CR LF
};

inline bool _blank(char c) {
    return c == ' ' || c == '\t';
}

// True when the n bytes at p, before end, equal s ignoring case
inline bool _matches(const char *p, const char *end, const char *s) {
    size_t n = strlen(s);
    return (size_t)(end - p) >= n && strncasecmp(p, s, n) == 0;
}

} // namespace

// The boundary parameter of the Content-Type, in the arena; null when there is none
static const char *_boundary(HttpRequest_T request, Arena_T arena) {
    const char *contentType = HttpRequest_getContentType(request);
    const char *b = contentType ? Str_sub(contentType, "boundary") : nullptr;
    if (!b) return nullptr;
    b += 8;
    if (*b) b++; // the '=' (or whatever stands there)
    while (_blank(*b) || *b == '=') b++;
    const char *e = b;
    while (*e && *e != ';') e++;
    while (e > b && _blank(e[-1])) e--;
    // A quoted boundary is a legal form of the parameter; the quotes are not part of it
    if (e - b >= 2 && *b == '"' && e[-1] == '"') {
        b++;
        e--;
    }
    if (e == b) return nullptr;
    return Str_ndup_arena(arena, b, e - b);
}

// At a boundary line ("--boundary" then printable characters then the line end): moves past
// it and gives 1, or 2 when it closes the body ("--" at its end); 0 when it is not one
static int _boundaryLine(Multipart &m) {
    const char *tag = m.delimiter + 2; // "--boundary"
    size_t n = m.delimiterLength - 2;
    if ((size_t)(m.end - m.p) < n || memcmp(m.p, tag, n) != 0) return 0;
    char *q = m.p + n;
    while (q < m.end && *q != '\r' && *q != '\n') {
        if ((unsigned char)*q < 32 || (unsigned char)*q > 126) return 0;
        q++;
    }
    bool closing = q - (m.p + n) >= 2 && q[-1] == '-' && q[-2] == '-';
    if (q < m.end && *q == '\r') q++;
    if (q < m.end && *q == '\n') {
        q++;
    } else if (q < m.end || !closing) {
        return 0; // a bare CR, or an open boundary line cut by the end of the body
    }
    m.p = q;
    return closing ? 2 : 1;
}

// The quoted value after an attribute's '=' (arena copy), or null when it is not quoted
static const char *_quoted(Multipart &m, const char *&p, const char *e) {
    while (p < e && _blank(*p)) p++;
    if (p >= e || *p != '"') return nullptr;
    const char *v = ++p;
    while (p < e && *p != '"') p++;
    if (p >= e) return nullptr; // no closing quote
    const char *value = Str_ndup_arena(m.arena, v, p - v);
    p++;
    return value;
}

// Content-Disposition: form-data; name="..."; filename="..."
static void _disposition(Multipart &m, Part_T part, const char *p, const char *e) {
    while (p < e && (*p == ':' || _blank(*p))) p++;
    if (!_matches(p, e, "form-data")) return;
    p += 9;
    while (p < e && _blank(*p)) p++;
    if (p >= e || *p != ';') return;
    while (p < e) {
        while (p < e && (_blank(*p) || *p == ';')) p++;
        const char *attribute = p;
        while (p < e && *p != '=' && *p != ';' && !_blank(*p)) p++;
        size_t length = (size_t)(p - attribute);
        while (p < e && _blank(*p)) p++;
        if (p >= e || *p != '=') continue;
        p++;
        const char *value = _quoted(m, p, e);
        if (!value) { // unquoted values are ignored up to the next attribute
            while (p < e && *p != ';') p++;
            continue;
        }
        if (length == 4 && strncmp(attribute, "name", 4) == 0)
            Part_setName(part, value);
        else if (length == 8 && strncmp(attribute, "filename", 8) == 0)
            Part_setFileName(part, value);
    }
}

// The header lines of a part up to the empty line; false when the parse must stop
static bool _partHeaders(Multipart &m, Part_T part) {
    for (;;) {
        char *line = m.p;
        char *nl = (char *)memchr(line, '\n', (size_t)(m.end - line));
        if (!nl) {
            Error_debug("Invalid multipart/form-data format\n");
            return false;
        }
        char *e = nl > line && nl[-1] == '\r' ? nl - 1 : nl;
        m.p = nl + 1;
        if (e == line) return true; // the empty line ends the headers
        if (_matches(line, e, "Content-Disposition")) {
            _disposition(m, part, line + 19, e);
        } else if (_matches(line, e, "Content-Type")) {
            const char *v = line + 12;
            while (v < e && (*v == ':' || _blank(*v))) v++;
            if (_matches(v, e, "multipart/mixed")) {
                Error_debug("multipart/mixed is not supported\n");
                return false;
            }
            const char *ve = e;
            while (ve > v && isspace((unsigned char)ve[-1])) ve--;
            if (ve > v) Part_setContentType(part, Str_ndup_arena(m.arena, v, ve - v));
        }
    }
}

bool HttpLexer_parseMultipart(HttpRequest_T request, char *bytes, int64_t length,
                              const char **refused) {
    ASSERT(request);
    if (!bytes || length <= 0) return true;
    int count = 0;
    Arena_T arena = HttpRequest_getArena(request);
    const char *boundary = _boundary(request, arena);
    if (!boundary) {
        Error_debug("Invalid Content-Type, boundary token not found\n");
        return true;
    }
    Multipart m = {request, arena, bytes, bytes + length, nullptr, 0};
    m.delimiter = Str_cat_arena(arena, "\r\n--%s", boundary);
    m.delimiterLength = strlen(m.delimiter);
    while (m.p < m.end && (_blank(*m.p) || *m.p == '\r' || *m.p == '\n')) m.p++;
    int line = _boundaryLine(m);
    if (line == 0) {
        Error_debug("Invalid multipart/form-data format\n");
        return true;
    }
    Part_T part = Part_alloc(arena);
    while (line == 1) {
        if (!_partHeaders(m, part)) return true;
        if (!STR_DEF(Part_getName(part))) {
            Error_debug("Invalid header format\n");
            return true;
        }
        if (_longName(strlen(Part_getName(part)))) {
            Error_debug("Multipart body refused -- a name longer than %d bytes\n",
                        HttpLexer_MaxNameLength);
            return _refuse(refused, _nameTooLong);
        }
        char *content = m.p;
        char *stop = (char *)memmem(content, (size_t)(m.end - content), m.delimiter, m.delimiterLength);
        if (!stop) { // the body ends inside this part: the unfinished part is dropped
            Error_debug("Invalid multipart/form-data format\n");
            return true;
        }
        *stop = 0;
        Part_setContent(part, content, stop - content);
        m.p = stop + 2;
        line = _boundaryLine(m);
        if (!Part_isaFile(part) || STR_DEF(Part_getFileName(part))) {
            if (++count > HttpLexer_MaxParts) {
                Error_debug("Multipart body refused -- more than %d parts\n", HttpLexer_MaxParts);
                return _refuse(refused, _tooManyParameters);
            }
            HttpRequest_addPart(request, part);
            part = Part_alloc(arena);
        } else {
            Part_reset(part); // a file input left empty
        }
        if (line == 0) {
            Error_debug("Invalid multipart/form-data format\n");
            return true;
        }
    }
    return true;
}
