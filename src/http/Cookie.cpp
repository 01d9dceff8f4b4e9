#include "http/Cookie.h"

#include <cstring>
#include <strings.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/Arena.h"
#include "system/Time.h"
#include "thread/Thread.h"
#include "util/Str.h"
#include "util/StringBuffer.h"

struct Cookie_S {
    bool secure;
    int version;
    const char *path;
    const char *name;
    const char *value;
    const char *domain;
    bool httpOnly;
    const char *comment;
    int64_t maxAge;
    Arena_T arena;
    int sameSite;
};

/* Attribute names of the Set-Cookie syntax, which a cookie cannot be called */
static const char *const _reserved[] = {"Comment",  "Discard",  "Domain", "Expires",
                                        "Max-Age",  "Path",     "Secure", "Version",
                                        "HttpOnly", "SameSite", nullptr};

/* The Expires date of a cookie deleted at once */
#define COOKIE_PAST_DATE "Sun, 21 Feb 1993 00:29:55 GMT"
/* The latest Expires date written, 9999-12-31 23:59:59 UTC: later dates do not fit the
 * HTTP date format */
#define COOKIE_MAX_EXPIRES 253402300799LL

static inline bool _isCtl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

static inline bool _isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* A name that would be read as an attribute or break the cookie-pair */
static bool _isReserved(const char *name) {
    if (!*name || *name == '$') return true;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p == ',' || *p == ';' || *p == ' ' || _isCtl(*p)) return true;
    return Str_member(name, _reserved);
}

/* ---------------------------------------------------------------- Public methods */

Cookie_T Cookie_alloc(Arena_T arena, const char *name, const char *value) {
    ASSERT(arena);
    ASSERT(name);
    if (_isReserved(name)) THROW(AssertException, "Invalid Cookie name '%s'", name);
    Cookie_T C = (Cookie_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct Cookie_S));
    C->arena = arena;
    C->name = Str_dup_arena(arena, name);
    C->value = Str_dup_arena(arena, value);
    C->maxAge = -1;
    return C;
}

Cookie_T Cookie_new(const char *name, const char *value) {
    return Cookie_alloc((Arena_T)ThreadData_get(Request_Arena), name, value);
}

Cookie_T Cookie_allocSession(Arena_T arena, const char *sessionId, const char *path, bool secure) {
    Cookie_T C = Cookie_alloc(arena, COOKIE_SESSION_NAME, sessionId);
    Cookie_setPath(C, path);
    C->httpOnly = true;
    C->sameSite = COOKIE_SAMESITE_STRICT;
    C->secure = secure;
    return C;
}

bool Cookie_isSessionName(const char *name) {
    return Str_isEqual(name, COOKIE_SESSION_NAME) ||
           Str_isEqual(name, COOKIE_SECURE_PREFIX COOKIE_SESSION_NAME);
}

const char *Cookie_getName(Cookie_T C) {
    ASSERT(C);
    return C->name;
}

void Cookie_setValue(Cookie_T C, const char *value) {
    ASSERT(C);
    C->value = Str_dup_arena(C->arena, value);
}

const char *Cookie_getValue(Cookie_T C) {
    ASSERT(C);
    return C->value;
}

void Cookie_setComment(Cookie_T C, const char *comment) {
    ASSERT(C);
    C->comment = Str_dup_arena(C->arena, comment);
}

const char *Cookie_getComment(Cookie_T C) {
    ASSERT(C);
    return C->comment;
}

void Cookie_setDomain(Cookie_T C, const char *domain) {
    ASSERT(C);
    C->domain = Str_toLower(Str_dup_arena(C->arena, domain));
}

const char *Cookie_getDomain(Cookie_T C) {
    ASSERT(C);
    return C->domain;
}

void Cookie_setMaxAge(Cookie_T C, int64_t maxAge) {
    ASSERT(C);
    C->maxAge = maxAge;
}

int64_t Cookie_getMaxAge(Cookie_T C) {
    ASSERT(C);
    return C->maxAge;
}

void Cookie_setPath(Cookie_T C, const char *path) {
    ASSERT(C);
    C->path = Str_dup_arena(C->arena, (path && *path) ? path : "/");
}

const char *Cookie_getPath(Cookie_T C) {
    ASSERT(C);
    return C->path;
}

void Cookie_setSecure(Cookie_T C, bool secure) {
    ASSERT(C);
    C->secure = secure;
}

bool Cookie_getSecure(Cookie_T C) {
    ASSERT(C);
    return C->secure;
}

void Cookie_setVersion(Cookie_T C, int version) {
    ASSERT(C);
    C->version = version;
}

int Cookie_getVersion(Cookie_T C) {
    ASSERT(C);
    return C->version;
}

void Cookie_setHttpOnly(Cookie_T C, bool httpOnly) {
    ASSERT(C);
    C->httpOnly = httpOnly;
}

bool Cookie_getHttpOnly(Cookie_T C) {
    ASSERT(C);
    return C->httpOnly;
}

void Cookie_setSameSite(Cookie_T C, int sameSite) {
    ASSERT(C);
    C->sameSite = sameSite;
}

int Cookie_getSameSite(Cookie_T C) {
    ASSERT(C);
    return C->sameSite;
}

/* ---------------------------------------------------------------- Writing */

/* Browsers end the cookie-pair and every attribute at a semicolon, quoted or not, and a
 * line break would end the header: text holding either cannot be written */
static void _checkText(Cookie_T C, const char *field, const char *s) {
    if (!s) return;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p == ';' || _isCtl(*p))
            THROW(AssertException, "Invalid Cookie %s for '%s'", field, C->name);
}

/* Text as it goes between the quotes of the RFC 2109 form, or bare for version 0 */
static const char *_quotable(Cookie_T C, const char *s) {
    return C->version ? Str_escape_arena(C->arena, "\"\\", s) : s;
}

namespace {
/* Frees the buffer however the rendering ends */
struct Buffer {
    StringBuffer_T sb = StringBuffer_create(256);
    ~Buffer() { StringBuffer_free(&sb); }
};
} // namespace

const char *Cookie_toString(Cookie_T C) {
    ASSERT(C);
    _checkText(C, "value", C->value);
    _checkText(C, "path", C->path);
    _checkText(C, "domain", C->domain);
    _checkText(C, "comment", C->comment);
    const char *q = C->version ? "\"" : "";
    Buffer b;
    StringBuffer_append(b.sb, "%s%s=%s%s%s", C->secure ? COOKIE_SECURE_PREFIX : "", C->name, q,
                        C->value ? _quotable(C, C->value) : "", q);
    if (C->version) {
        StringBuffer_append(b.sb, "; Version=\"%d\"", C->version);
        if (C->comment) StringBuffer_append(b.sb, "; Comment=\"%s\"", _quotable(C, C->comment));
    }
    if (C->domain) StringBuffer_append(b.sb, "; Domain=%s%s%s", q, _quotable(C, C->domain), q);
    if (C->maxAge >= 0) {
        if (C->version) {
            StringBuffer_append(b.sb, "; Max-Age=\"%lld\"", (long long)C->maxAge);
        } else if (C->maxAge == 0) {
            StringBuffer_append(b.sb, "; Expires=" COOKIE_PAST_DATE);
        } else {
            int64_t now = Time_now();
            int64_t expires =
                C->maxAge > COOKIE_MAX_EXPIRES - now ? COOKIE_MAX_EXPIRES : now + C->maxAge;
            char date[TIME_STR_SIZE];
            StringBuffer_append(b.sb, "; Expires=%s", Time_str(expires, date));
        }
    }
    if (C->path) StringBuffer_append(b.sb, "; Path=%s%s%s", q, _quotable(C, C->path), q);
    if (C->secure) StringBuffer_append(b.sb, "; Secure");
    if (C->httpOnly) StringBuffer_append(b.sb, "; HttpOnly");
    if (C->sameSite == COOKIE_SAMESITE_STRICT)
        StringBuffer_append(b.sb, "; SameSite=strict");
    else if (C->sameSite == COOKIE_SAMESITE_LAX)
        StringBuffer_append(b.sb, "; SameSite=lax");
    return Str_dup_arena(C->arena, StringBuffer_toString(b.sb));
}

/* ---------------------------------------------------------------- Reading */

#define INVALID_HEADER "Invalid Cookie header"

namespace {
/* One pass over a Cookie header value */
struct Reader {
    Arena_T arena;
    const unsigned char *s;
    int64_t n;
    int64_t i;
    const Cookie_Handler_T *handler;
    int version;
    Cookie_T last; // the cookie of the item just read, for $Path and $Domain
};
} // namespace

/* Length of the line end (CR LF or LF) at i, or 0 */
static int64_t _lineEnd(const Reader &r, int64_t i) {
    if (i < r.n && r.s[i] == '\n') return 1;
    if (i + 1 < r.n && r.s[i] == '\r' && r.s[i + 1] == '\n') return 2;
    return 0;
}

/* Skips spaces, tabs and line ends followed by a space or tab (continuation lines).
 * False at the end of the header: the end of the text or a line end not continued */
static bool _skipBlanks(Reader &r) {
    while (r.i < r.n) {
        unsigned char c = r.s[r.i];
        if (c == ' ' || c == '\t') {
            r.i++;
            continue;
        }
        int64_t le = _lineEnd(r, r.i);
        if (!le) return true;
        if (r.i + le >= r.n || (r.s[r.i + le] != ' ' && r.s[r.i + le] != '\t')) return false;
        r.i += le;
    }
    return false;
}

/* An item "xsessionid=" or "__Secure-xsessionid=" (any case) followed by letters and
 * digits up to ';', ',', a space or the line end carries the requested session id */
static bool _readSessionItem(Reader &r) {
    static const char *const names[] = {COOKIE_SESSION_NAME "=",
                                        COOKIE_SECURE_PREFIX COOKIE_SESSION_NAME "="};
    for (const char *name : names) {
        int64_t length = (int64_t)strlen(name);
        if (r.n - r.i < length || strncasecmp((const char *)r.s + r.i, name, (size_t)length))
            continue;
        int64_t start = r.i + length, end = start;
        while (end < r.n && _isAlnum(r.s[end])) end++;
        if (end == start) return false;
        if (end < r.n) {
            unsigned char c = r.s[end];
            if (c != ';' && c != ',' && c != ' ' && c != '\r' && c != '\n') return false;
        }
        if (r.handler->setSessionId)
            r.handler->setSessionId(
                r.handler->context,
                Str_ndup_arena(r.arena, (const char *)r.s + start, end - start));
        r.last = nullptr;
        r.i = end < r.n && r.s[end] == ';' ? end + 1 : end;
        return true;
    }
    return false;
}

/* The unquoted value of a $Version item as a number, or -1 */
static int _version(const char *value) {
    if (!*value) return -1;
    long long v = 0;
    for (const char *p = value; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > 0x7FFFFFFF) return -1;
    }
    return (int)v;
}

static bool _isPath(const char *value) {
    if (!*value) return false;
    for (const unsigned char *p = (const unsigned char *)value; *p; p++)
        if (*p <= ' ' || *p == 0x7F || *p == ';') return false;
    return true;
}

static bool _isDomain(const char *value) {
    if (!*value) return false;
    for (const unsigned char *p = (const unsigned char *)value; *p; p++)
        if (!_isAlnum(*p) && *p != '-' && *p != '.' && *p != '_') return false;
    return true;
}

/* Files one name=value item; returns null or the message of a refused attribute */
static const char *_item(Reader &r, int64_t nameStart, int64_t nameEnd, int64_t valueStart,
                         int64_t valueEnd) {
    char *name = Str_ndup_arena(r.arena, (const char *)r.s + nameStart, nameEnd - nameStart);
    char *value =
        Str_unquote(Str_ndup_arena(r.arena, (const char *)r.s + valueStart, valueEnd - valueStart));
    if (Str_isEqual(name, "$Version")) {
        int version = _version(value);
        if (version < 0) return "Invalid Cookie version";
        r.version = version;
    } else if (Str_isEqual(name, "$Path")) {
        if (!_isPath(value)) return "Invalid Cookie path";
        if (r.last) Cookie_setPath(r.last, value);
    } else if (Str_isEqual(name, "$Domain")) {
        if (!_isDomain(value)) return "Invalid Cookie domain";
        if (r.last) Cookie_setDomain(r.last, value);
    } else if (_isReserved(name)) {
        r.last = nullptr;
        Error_debug("Invalid Cookie '%s' ignored\n", value);
    } else {
        r.last = Cookie_alloc(r.arena, name, value);
        r.last->version = r.version;
        if (r.handler->addCookie) r.handler->addCookie(r.handler->context, r.last);
    }
    return nullptr;
}

const char *Cookie_parse(Arena_T arena, const char *value, int64_t length,
                         const Cookie_Handler_T *handler) {
    ASSERT(arena);
    ASSERT(handler);
    if (!value || length <= 0) return nullptr;
    Reader r = {arena, (const unsigned char *)value, length, 0, handler, 0, nullptr};
    while (_skipBlanks(r)) {
        if (_readSessionItem(r)) continue;
        // The name runs to the first '=', semicolons and blanks included
        int64_t nameStart = r.i;
        while (r.i < r.n && r.s[r.i] != '=' && r.s[r.i] != '\r' && r.s[r.i] != '\n') {
            if (_isCtl(r.s[r.i]) && r.s[r.i] != '\t') return INVALID_HEADER;
            r.i++;
        }
        if (r.i >= r.n) break; // a last item without '=' is dropped
        if (r.s[r.i] != '=') {
            // A line end ends an item without '='; a lone CR is a control character
            if (!_lineEnd(r, r.i)) return INVALID_HEADER;
            r.last = nullptr;
            continue;
        }
        int64_t nameEnd = r.i++;
        while (nameEnd > nameStart && (r.s[nameEnd - 1] == ' ' || r.s[nameEnd - 1] == '\t'))
            nameEnd--;
        // The value: a quoted string, which may hold ';', then text up to ';' or the line end
        while (r.i < r.n && r.s[r.i] == ' ') r.i++;
        int64_t valueStart = r.i;
        if (r.i < r.n && r.s[r.i] == '"') {
            for (r.i++;; r.i++) {
                if (r.i >= r.n || _isCtl(r.s[r.i])) return INVALID_HEADER; // not closed
                if (r.s[r.i] == '"') break;
            }
            r.i++;
        }
        while (r.i < r.n && r.s[r.i] != ';') {
            if (_lineEnd(r, r.i)) break;
            if (_isCtl(r.s[r.i])) return INVALID_HEADER; // a tab after the value included
            r.i++;
        }
        int64_t valueEnd = r.i;
        while (valueEnd > valueStart && r.s[valueEnd - 1] == ' ') valueEnd--;
        if (r.i < r.n && r.s[r.i] == ';') r.i++;
        const char *message = _item(r, nameStart, nameEnd, valueStart, valueEnd);
        if (message) return message;
    }
    return nullptr;
}
