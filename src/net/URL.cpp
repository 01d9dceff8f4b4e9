/*
 * Parses URL text into scheme, user information, host, port, path, path parameters, query and
 * fragment, and offers escaping, unescaping and path normalising helpers. _parse walks the text
 * once: a scheme before "://", then authority tokens, then _scanPath for everything from the first
 * "/", with path and query parameters landing in one list. User, password, path and parameter
 * values are stored decoded; host, query string and fragment are stored as written. URL_toString
 * and URL_getParameterNames build their results once and cache them, and the setters drop the
 * cached text.
 */
#include "net/URL.h"

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "net/URLConnection.h"
#include "system/Mem.h"
#include "util/Str.h"

// Absent parts are empty optionals, which the getters report as null.
struct URL_S {
    std::string protocol;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<std::string> path;
    std::optional<std::string> queryString;
    std::optional<std::string> ref;
    bool ipv6 = false;
    bool portGiven = false;
    int port = -1;
    // (name, value) in the order added; the list's newest-first order is read backwards
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<std::string> text; // URL_toString
    // Points into the strings of parameters, which only _parse adds to, so the cached array stays
    // valid for the life of the URL.
    std::vector<const char *> names; // URL_getParameterNames, null-terminated when built
    URLConnection_T connection = nullptr;
};

/* ------------------------------------------------------------------ Scanning */

static const struct {
    const char *scheme;
    int port;
} _schemes[] = {
    {"http", 80},         {"https", 443}, {"feed", 80},     {"ftp", 21},   {"file", -1},
    {"gopher", 70},       {"imap", 143},  {"imaps", 993},   {"ldap", 389}, {"ldaps", 636},
    {"mysql", 3306},      {"nntp", 119},  {"oracle", 1521}, {"pop", 110},  {"pops", 995},
    {"postgresql", 5432}, {"ssh", 22},    {"telnet", 23},
};

/* The largest port number a connection can use */
#define URL_MAX_PORT 65535

// ASCII-only tests that ignore the locale, so a byte of 0x80 or more is never a letter, digit or
// host character.
static inline bool _isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static inline bool _isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

static inline bool _isCtl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

static inline bool _isHostChar(unsigned char c) {
    return _isAlnum(c) || c == '-' || c == '.';
}

static inline bool _isIPv6Char(unsigned char c) {
    return _isAlnum(c) || c == '%' || c == '-' || c == '.' || c == ':';
}

/* Ends a path parameter name */
static inline bool _endsName(unsigned char c) {
    return c == '=' || c == ';' || c == '?' || c == '#' || c == '&' || c == '/' || c == ' ' ||
           _isCtl(c);
}

/* Ends a path parameter value */
static inline bool _endsValue(unsigned char c) {
    return c == '#' || c == '&' || c == '/' || c == ';' || c == '=' || c == '?' || c == ' ' ||
           _isCtl(c);
}

static int _defaultPort(const std::string &scheme) {
    for (const auto &s : _schemes)
        if (Str_isEqual(s.scheme, scheme.c_str())) return s.port;
    return -1;
}

/* The percent-decoded copy of n bytes at s; a path keeps its '+' */
static std::string _decoded(const char *s, size_t n, bool path = false) {
    std::string d(s, n);
    if (path)
        URL_unescapePath(d.data());
    else
        URL_unescape(d.data());
    // The decoder writes a terminator where the decoded text ends, so the length is cut back to
    // it; a decoded %00 therefore also ends the value.
    d.resize(strlen(d.c_str()));
    return d;
}

static void _addParameter(URL_T U, std::string name, std::string value) {
    U->parameters.emplace_back(std::move(name), std::move(value));
}

/* Splits a query string into parameters: a name runs up to "=", a value up to "&" */
static void _splitQuery(URL_T U, const std::string &q) {
    // Example: "a=1&b=x%20y" gives (a, "1") and (b, "x y"); names stay as written, while values
    // are decoded with '+' as a space.
    size_t p = 0, n = q.size();
    while (p < n) {
        size_t e = q.find('=', p);
        // An empty name, as in "a=1&=2&b=3", stops the split after a.
        if (e == std::string::npos || e == p) break; // a name without value, a value without name
        size_t f = q.find('&', e + 1);
        if (f == std::string::npos) f = n;
        _addParameter(U, q.substr(p, e - p), _decoded(q.data() + e + 1, f - e - 1));
        p = f + 1;
    }
}

/* Path, path parameters, query and fragment, from the "/" at s[i] */
static void _scanPath(URL_T U, const char *s, size_t i, size_t n) {
    // Example: "/a/b;id=7?x=1#top" gives path "/a/b", parameter (id, "7"), query "x=1" with
    // parameter (x, "1"), and ref "top".
    size_t j = i;
    while (j < n && s[j] != '?' && s[j] != '#' && s[j] != ';' && s[j] != ' ' &&
           !_isCtl((unsigned char)s[j]))
        j++;
    U->path = _decoded(s + i, j - i, true);
    i = j;
    std::optional<std::string> name; // a path parameter waiting for its value
    while (i < n) {
        switch (s[i]) {
        case ';':
            for (j = i + 1; j < n && !_endsName((unsigned char)s[j]); j++)
                ;
            // A bare ";" forgets any waiting name, so an "=" after it ends the scan.
            if (j > i + 1)
                name = std::string(s + i + 1, j - i - 1);
            else
                name.reset();
            i = j;
            break;
        case '=':
            if (!name) return; // a value without a name ends the scan
            for (j = i + 1; j < n && !_endsValue((unsigned char)s[j]); j++)
                ;
            // Parameter names are kept as written and values are decoded; the name is cleared, so
            // each "=" needs its own ";name".
            _addParameter(U, std::move(*name), _decoded(s + i + 1, j - i - 1));
            name.reset();
            i = j;
            break;
        case '?':
            for (j = i + 1; j < n && s[j] != '#'; j++)
                ;
            // The query string is stored undecoded and is also split into parameters, which follow
            // any path parameters in the list.
            U->queryString = std::string(s + i + 1, j - i - 1);
            _splitQuery(U, *U->queryString);
            i = j;
            break;
        case '#':
            // The fragment runs to the end or to a space, quote or angle bracket and is stored
            // undecoded; nothing after it is scanned.
            for (j = i + 1; j < n && s[j] != ' ' && s[j] != '"' && s[j] != '<' && s[j] != '>'; j++)
                ;
            U->ref = std::string(s + i + 1, j - i - 1);
            return;
        default:
            // Any other byte, such as an "&" after a path parameter value, ends the scan and keeps
            // what was read so far.
            return;
        }
    }
}

static void _setUserInfo(URL_T U, const char *s, size_t n) {
    // Only the first colon splits, so a password may itself hold colons; without a colon the
    // password is cleared.
    const char *colon = (const char *)memchr(s, ':', n);
    if (colon) {
        U->user = _decoded(s, (size_t)(colon - s));
        U->password = _decoded(colon + 1, n - (size_t)(colon - s) - 1);
    } else {
        U->user = _decoded(s, n);
        U->password.reset();
    }
}

/* Scans the n bytes at s into U; false when there is no scheme or the port is out of
 * range. Each token takes the longest match at its position. */
static bool _parse(URL_T U, const char *s, size_t n) {
    // Scheme: a run of letters and digits followed by "://"; what comes before is ignored
    size_t i = 0;
    for (;;) {
        if (i >= n) return false;
        size_t j = i;
        while (j < n && _isAlnum((unsigned char)s[j])) j++;
        if (j > i && n - j >= 3 && s[j] == ':' && s[j + 1] == '/' && s[j + 2] == '/') {
            U->protocol.assign(s + i, j - i);
            U->port = _defaultPort(U->protocol);
            i = j + 3;
            break;
        }
        // Jumping past the whole run, or by one byte when there was none, guarantees progress.
        i = j > i ? j : i + 1;
    }
    // Authority, token by token. User information is the longest run up to an "@" without
    // control characters and brackets; where the run stops is remembered, so each byte is
    // looked at a bounded number of times however long the text
    size_t runEnd = 0;
    bool runKnown = false;
    // Example: for "u:p@h:8080/x" the run from "u" ends at "@" and gives user "u" and password
    // "p"; then "h" is the host, ":8080" the port and "/x" the path.
    while (i < n) {
        if (!runKnown || runEnd < i) {
            runEnd = i;
            while (runEnd < n && s[runEnd] != '@' && s[runEnd] != '[' && s[runEnd] != ']' &&
                   !_isCtl((unsigned char)s[runEnd]))
                runEnd++;
            runKnown = true;
        }
        // User information needs at least one byte before the "@". An "@" at i falls through to
        // the token tests, and since no token starts with it, the scan ends there.
        if (runEnd < n && s[runEnd] == '@' && runEnd > i) {
            _setUserInfo(U, s + i, runEnd - i);
            i = runEnd + 1;
            continue;
        }
        unsigned char c = (unsigned char)s[i];
        size_t j = i + 1;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            i++;
        } else if (_isHostChar(c)) {
            while (j < n && _isHostChar((unsigned char)s[j])) j++;
            U->host = std::string(s + i, j - i);
            U->ipv6 = false;
            i = j;
        } else if (c == '[') {
            while (j < n && _isIPv6Char((unsigned char)s[j])) j++;
            // An empty or unterminated bracket ends the scan, but the URL is kept with what was
            // read so far.
            if (j == i + 1 || j >= n || s[j] != ']') return true;
            U->host = std::string(s + i + 1, j - i - 1);
            U->ipv6 = true;
            i = j + 1;
        } else if (c == ':') {
            long port = 0;
            // Checking the range after each digit keeps the sum from overflowing and makes a port
            // above 65535, such as ":70000", reject the whole URL.
            while (j < n && _isDigit((unsigned char)s[j])) {
                port = port * 10 + (s[j] - '0');
                if (port > URL_MAX_PORT) return false; // no connection could use it
                j++;
            }
            // A ":" with no digits ends the scan and leaves the scheme's default port.
            if (j == i + 1) return true;
            U->port = (int)port;
            U->portGiven = true;
            i = j;
        } else if (c == '/') {
            _scanPath(U, s, i, n);
            return true;
        } else {
            // Any other byte ends the authority, and the URL is accepted with what was read.
            return true;
        }
    }
    return true;
}

/* ----------------------------------------------------------------- Lifecycle */

URL_T URL_new(const char *text) {
    // Null or empty text, and text the scanner rejects, give null rather than raising.
    if (!text || !*text) return nullptr;
    URL_T U = new URL_S;
    if (!_parse(U, text, strlen(text))) {
        delete U;
        return nullptr;
    }
    return U;
}

URL_T URL_vcreate(const char *fmt, va_list ap) {
    if (!fmt) return nullptr;
    char *text = Str_vcat(fmt, ap);
    URL_T U = nullptr;
    TRY
        U = URL_new(text);
        FINALLY
        FREE(text);
    END_TRY;
    return U;
}

URL_T URL_create(const char *fmt, ...) {
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    URL_T U = URL_vcreate(fmt, ap);
    va_end(ap);
    return U;
}

URL_T URL_fromPath(const char *path) {
    if (!path || !*path) return nullptr;
    char resolved[PATH_MAX];
    // A relative path is made absolute when File_getRealPath resolves it; otherwise it is used as
    // given.
    if (!File_isPathAbsolute(path) && File_getRealPath(path, resolved)) path = resolved;
    // Escaping runs first, so the "%" of the "%3F" and "%3B" put in afterwards is not escaped
    // again, while a "%" already in the file name becomes "%25".
    char *escaped = URL_escape(path);
    // '?' and ';' would start a query or parameters
    Str_replace(&escaped, "?", "%3F");
    Str_replace(&escaped, ";", "%3B");
    URL_T U = nullptr;
    TRY
        U = URL_create("file://%s", escaped);
        FINALLY
        FREE(escaped);
    END_TRY;
    return U;
}

void URL_free(URL_T *U) {
    ASSERT(U && *U);
    if ((*U)->connection) URLConnection_free(&(*U)->connection);
    delete *U;
    *U = nullptr;
}

/* ------------------------------------------------------------------- Getters */

static inline const char *_str(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

extern "C" {

const char *URL_getProtocol(URL_T U) {
    ASSERT(U);
    return U->protocol.c_str();
}

const char *URL_getUser(URL_T U) {
    ASSERT(U);
    return _str(U->user);
}

const char *URL_getPassword(URL_T U) {
    ASSERT(U);
    return _str(U->password);
}

const char *URL_getHost(URL_T U) {
    ASSERT(U);
    return _str(U->host);
}

int URL_getPort(URL_T U) {
    ASSERT(U);
    return U->port;
}

const char *URL_getPath(URL_T U) {
    ASSERT(U);
    return _str(U->path);
}

const char *URL_getParameter(URL_T U, const char *name) {
    ASSERT(U);
    ASSERT(name);
    // The search starts at the newest entry, so of repeated names the last one added wins:
    // "?a=1&a=2" gives "2", and a query parameter overrides a path parameter of the same name.
    for (auto p = U->parameters.rbegin(); p != U->parameters.rend(); ++p)
        if (p->first == name) return p->second.c_str();
    return nullptr;
}

const char **URL_getParameterNames(URL_T U) {
    ASSERT(U);
    if (U->parameters.empty()) return nullptr;
    // The array is built on the first call and reused; names run newest first, repeat as often as
    // they were added and end with a null entry.
    if (U->names.empty()) {
        for (auto p = U->parameters.rbegin(); p != U->parameters.rend(); ++p)
            U->names.push_back(p->first.c_str());
        U->names.push_back(nullptr);
    }
    return U->names.data();
}

} // extern "C"

bool URL_isIPv6(URL_T U) {
    ASSERT(U);
    return U->ipv6;
}

const char *URL_getQueryString(URL_T U) {
    ASSERT(U);
    return _str(U->queryString);
}

const char *URL_getRef(URL_T U) {
    ASSERT(U);
    return _str(U->ref);
}

/* ------------------------------------------------------------------- Setters */

static void _set(URL_T U, std::optional<std::string> &field, const char *value) {
    if (value)
        field = value;
    else
        field.reset();
    // Every setter goes through here, so dropping the cached text makes the next URL_toString
    // rebuild it.
    U->text.reset();
}

void URL_setUser(URL_T U, const char *user) {
    ASSERT(U);
    _set(U, U->user, user);
}

void URL_setPassword(URL_T U, const char *password) {
    ASSERT(U);
    _set(U, U->password, password);
}

void URL_setPath(URL_T U, const char *path) {
    ASSERT(U);
    ASSERT(path);
    _set(U, U->path, path);
}

const char *URL_toString(URL_T U) {
    ASSERT(U);
    if (!U->text) {
        std::string t = U->protocol + "://";
        if (U->user) t += *U->user;
        if (U->password) t += ":" + *U->password;
        if (U->user) t += "@";
        if (U->ipv6) t += "[";
        if (U->host) t += *U->host;
        if (U->ipv6) t += "]";
        if (U->portGiven) {
            t += ':';
            t += std::to_string(U->port);
        }
        if (U->path) t += *U->path;
        if (U->queryString) {
            t += '?';
            t += *U->queryString;
        }
        U->text = std::move(t);
    }
    return U->text->c_str();
}

/* ---------------------------------------------------------------- Connection */

URLConnection_T URL_getConnection(URL_T U) {
    ASSERT(U);
    if (!U->connection) {
        const char *protocol = U->protocol.c_str();
        // Any protocol starting with "http", which covers "https", or exactly "file" is accepted;
        // any other raises IOException and no connection is stored.
        if (!Str_startsWith(protocol, "http") && !Str_isEqual(protocol, "file"))
            THROW(IOException, "Cannot create URLConnection -- Protocol '%s' not supported",
                  protocol);
        U->connection = URLConnection_new(U);
    }
    return U->connection;
}

InputStream_T URL_getInputStream(URL_T U) {
    return URLConnection_getInputStream(URL_getConnection(U));
}

/* ------------------------------------------------------------------- Helpers */

static inline int _hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Percent-decodes s in place; plus tells whether '+' stands for a space, as it does in a
 * query string or form but never in a path */
static char *_unescape(char *s, bool plus) {
    // Decoding works in place: the write pointer never passes the read pointer, because each
    // three-byte escape yields a single byte.
    if (!s || !*s) return s;
    char *r = s, *w = s;
    while (*r) {
        // Example: "a%2Fb+c" becomes "a/b c" with plus and "a/b+c" without.
        if (plus && *r == '+') {
            *w++ = ' ';
            r++;
        } else if (*r == '%') {
            // A "%" with fewer than two bytes after it, as in "ab%4", drops itself and the rest,
            // giving "ab".
            if (!r[1] || !r[2]) break; // an escape cut short ends the text
            int hi = _hex((unsigned char)r[1]), lo = _hex((unsigned char)r[2]);
            // A "%" followed by non-hex bytes, as in "%zz", is copied, and the bytes after it are
            // read as ordinary text.
            if (hi < 0 || lo < 0) {
                *w++ = *r++; // not an escape: kept as written
            } else {
                *w++ = (char)((hi << 4) | lo);
                r += 3;
            }
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
    return s;
}

char *URL_unescape(char *s) {
    return _unescape(s, true);
}

char *URL_unescapePath(char *s) {
    return _unescape(s, false);
}

bool URL_isunsafe(int c) {
    unsigned char b = (unsigned char)c;
    // Control bytes, space, DEL and every byte above 0x7F are unsafe, as are the listed
    // delimiters; "?", ";", "/" and "&" are not.
    if (b <= 0x20 || b >= 0x7F) return true;
    switch (b) {
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

char *URL_escape(const char *s) {
    if (!s) return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    // A first pass sizes the result at three bytes per unsafe byte and one otherwise, so the
    // second pass fills an exact allocation: "a b" gives "a%20b".
    size_t n = 0;
    for (const char *p = s; *p; p++) n += URL_isunsafe(*p) ? 3 : 1;
    char *e = (char *)ALLOC((int64_t)n + 1);
    char *w = e;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (URL_isunsafe(*p)) {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 0x0F];
        } else {
            *w++ = (char)*p;
        }
    }
    *w = 0;
    return e;
}

/* Whether normalising would change the path: it has an empty segment inside ("//") or a
 * "." or ".." segment */
static bool _needsNormalizing(const char *path) {
    for (const char *p = path; *p; p++) {
        // Only bytes that begin a segment are tested: "/a//b" and "/a/../b" need normalising,
        // while "/a/.b" and "/a/b.." do not.
        if (p != path && p[-1] != '/') continue; // not the start of a segment
        if (*p == '/' && p != path) return true;
        if (p[0] == '.' && (!p[1] || p[1] == '/' || (p[1] == '.' && (!p[2] || p[2] == '/'))))
            return true;
    }
    return false;
}

char *URL_normalize(char *path) {
    if (!path) return nullptr;
    if (!_needsNormalizing(path)) return path;
    bool absolute = *path == '/';
    std::vector<std::string_view> segments;
    size_t length = strlen(path);
    bool trailing = false; // the result ends with "/"
    // Runs of "/" are skipped, so empty segments disappear; "." is dropped, and ".." removes the
    // segment before it, or nothing when none is left.
    for (size_t i = 0; i < length;) {
        if (path[i] == '/') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < length && path[j] != '/') j++;
        std::string_view segment(path + i, j - i);
        // Records whether a "/" follows the last segment read, including "." and "..": "/a/b/../"
        // gives "/a/" and "/a/.." gives "/".
        trailing = j < length;
        if (segment == ".") {
        } else if (segment == "..") {
            // Example: "a/../b" becomes "/b", and "/../a" gives "/a".
            if (!segments.empty()) {
                segments.pop_back();
                // Removing the first segment of a relative path leaves the root
                if (segments.empty()) absolute = true;
            }
        } else {
            segments.push_back(segment);
        }
        i = j;
    }
    // The segments are views into path, so the result is built in a separate string before path is
    // overwritten.
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < segments.size(); k++) {
        if (k) out += '/';
        out += segments[k];
    }
    if (trailing && !segments.empty()) out += '/';
    if (out.empty()) out.assign(1, '/');
    // Normalising only shortens a path, except the empty text whose "/" would not fit
    // its buffer: that stays empty
    if (out.size() > length) return path;
    memcpy(path, out.c_str(), out.size() + 1);
    return path;
}

bool URL_isabsolute(const char *text) {
    if (!text || !*text) return false;
    const char *colon = strchr(text + 1, ':');
    return colon && colon[1] == '/' && colon[2] == '/';
}
