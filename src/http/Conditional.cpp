#include "http/Conditional.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "system/Time.h"

/* ------------------------------------------------------------------ Entity tags */

static const char *_ows(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// Whether the header value is the wildcard "*"
static bool _isStar(const char *value) {
    const char *p = _ows(value);
    return *p == '*' && !*_ows(p + 1);
}

// Whether the comma-separated entity tags of value hold etag (a strong tag, quotes included).
// Weak comparison ignores a "W/" prefix; strong comparison never matches a weak tag. A list
// that is not made of entity tags matches nothing
static bool _tagListHas(const char *value, const char *etag, bool weak) {
    size_t length = strlen(etag);
    const char *p = value;
    bool found = false;
    for (;;) {
        p = _ows(p);
        while (*p == ',') p = _ows(p + 1);
        if (!*p) return found;
        bool isWeak = false;
        if (p[0] == 'W' && p[1] == '/') {
            isWeak = true;
            p += 2;
        }
        if (*p != '"') return false;
        const char *q = p + 1;
        while (*q && *q != '"') {
            unsigned char c = (unsigned char)*q;
            if (c < 0x21 || c == 0x7f) return false; // not an entity-tag character
            q++;
        }
        if (*q != '"') return false;
        q++;
        if ((size_t)(q - p) == length && memcmp(p, etag, length) == 0 && (weak || !isWeak))
            found = true;
        p = _ows(q);
        if (*p && *p != ',') return false;
    }
}

// Whether a line of the header (every line of it) is the wildcard
static bool _anyStar(const char **values) {
    for (; *values; values++)
        if (_isStar(*values)) return true;
    return false;
}

// Whether a line of the header holds etag
static bool _anyHas(const char **values, const char *etag, bool weak) {
    for (; *values; values++)
        if (_tagListHas(*values, etag, weak)) return true;
    return false;
}

// The tag of the form the answer would be in
static const char *_formTag(const Conditional_Entity_T *entity) {
    return entity->gzip ? entity->gzipEtag : entity->etag;
}

/* ------------------------------------------------------------------ Preconditions */

// The time of a date header's lines (null when absent), or -1 when it is no condition:
// not an HTTP date, or several values, which leave no single date to compare with
static int64_t _date(const char **values, int64_t now) {
    if (!values || !values[0] || values[1]) return -1;
    return Time_parseHttp(values[0], now);
}

Conditional_Decision_T Conditional_preconditions(const Conditional_Request_T *request,
                                                 const Conditional_Entity_T *entity, int64_t now) {
    ASSERT(request);
    ASSERT(entity && entity->etag);
    ASSERT(!entity->gzip || entity->gzipEtag);
    const char *formTag = _formTag(entity);
    // Either tag names the version the client holds. If-Unmodified-Since is the weaker
    // form of the same question, asked only without If-Match
    const char **ifMatch = request->ifMatch;
    if (ifMatch) {
        if (!_anyStar(ifMatch) && !_anyHas(ifMatch, entity->etag, false) &&
            !(entity->gzipEtag && _anyHas(ifMatch, entity->gzipEtag, false)))
            return {412, formTag};
    } else {
        int64_t unmodified = _date(request->ifUnmodifiedSince, now);
        if (unmodified >= 0 && entity->modified > unmodified) return {412, formTag};
    }
    // A client that takes gzip may also hold the plain form, and is told by the tag of the
    // 304 which one it matched
    const char **ifNoneMatch = request->ifNoneMatch;
    if (ifNoneMatch) {
        const char *matched = nullptr;
        if (_anyStar(ifNoneMatch) || (entity->gzip && _anyHas(ifNoneMatch, entity->gzipEtag, true)))
            matched = formTag;
        else if (_anyHas(ifNoneMatch, entity->etag, true))
            matched = entity->etag;
        if (matched) {
            if (request->method == HTTP_GET || request->method == HTTP_HEAD) return {304, matched};
            return {412, formTag};
        }
    }
    // If-Modified-Since only asks about a retrieval, and If-None-Match replaces it
    if (!ifNoneMatch && (request->method == HTTP_GET || request->method == HTTP_HEAD)) {
        int64_t since = _date(request->ifModifiedSince, now);
        if (since >= 0 && since <= now && entity->modified <= since) return {304, formTag};
    }
    return {200, formTag};
}

/* ------------------------------------------------------------------ Ranges */

// Whether If-Range lets the ranges through. Ranges come from the plain form: an entity tag
// must be its tag, compared strongly. A date equal to the modification time will do, but
// not for a client that may hold the gzip form, which has the same date
static bool _ifRange(const char *value, const Conditional_Entity_T *entity, int64_t now) {
    if (!value) return true;
    const char *p = _ows(value);
    if (*p == '"' || (p[0] == 'W' && p[1] == '/')) return _tagListHas(p, entity->etag, false);
    int64_t date = Time_parseHttp(value, now);
    return !entity->gzip && date >= 0 && date == entity->modified;
}

// Digits at *p into value, saturating at INT64_MAX; false when there is no digit
static bool _number(const char *&p, int64_t &value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return true;
}

// The satisfiable ranges of a Range value for a representation of size bytes (size > 0)
// into ranges (room for CONDITIONAL_MAX_RANGES). -1 when the header is to be ignored (not
// a valid byte-range set, too many ranges, or overlapping ranges), else the number of
// satisfiable ranges, 0 when none is
static int _parse(const char *value, int64_t size, Conditional_Range_T *ranges) {
    const char *p = _ows(value);
    if (strncasecmp(p, "bytes=", 6) != 0) return -1;
    p += 6;
    int specs = 0, count = 0;
    for (;;) {
        p = _ows(p);
        while (*p == ',') p = _ows(p + 1);
        if (!*p) break;
        if (++specs > CONDITIONAL_MAX_RANGES) return -1;
        int64_t first, last = INT64_MAX;
        if (*p == '-') {
            p++;
            int64_t suffix;
            if (!_number(p, suffix)) return -1;
            if (suffix > 0) ranges[count++] = {suffix >= size ? 0 : size - suffix, size - 1};
        } else {
            if (!_number(p, first) || *p++ != '-') return -1;
            if (*p >= '0' && *p <= '9') {
                _number(p, last);
                if (last < first) return -1;
            }
            if (first < size) ranges[count++] = {first, std::min(last, size - 1)};
        }
        p = _ows(p);
        if (*p && *p != ',') return -1;
    }
    if (specs == 0) return -1;
    Conditional_Range_T sorted[CONDITIONAL_MAX_RANGES];
    std::copy(ranges, ranges + count, sorted);
    std::sort(sorted, sorted + count,
              [](const Conditional_Range_T &a, const Conditional_Range_T &b) {
                  return a.first < b.first;
              });
    for (int i = 1; i < count; i++)
        if (sorted[i].first <= sorted[i - 1].last) return -1;
    return count;
}

Conditional_Ranges_T Conditional_ranges(const Conditional_Request_T *request,
                                        const Conditional_Entity_T *entity, int64_t now) {
    ASSERT(request);
    ASSERT(entity && entity->etag);
    ASSERT(!entity->gzip || entity->gzipEtag);
    Conditional_Ranges_T result; // the ranges are filled only as far as count says
    result.count = 0;
    // Byte ranges, for GET only, always of the plain form
    const char *range = request->method == HTTP_GET && entity->size > 0 ? request->range : nullptr;
    int count = range && _ifRange(request->ifRange, entity, now)
                    ? _parse(range, entity->size, result.ranges)
                    : -1;
    if (count < 0) {
        result.status = 200;
        result.gzip = entity->gzip;
        result.etag = _formTag(entity);
        return result;
    }
    result.status = count > 0 ? 206 : 416;
    result.gzip = false;
    result.etag = entity->etag;
    result.count = count;
    return result;
}
