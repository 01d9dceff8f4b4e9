#include "serverpages/Escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "system/Mem.h"
#include "util/Str.h"

static const char _hex[] = "0123456789ABCDEF";

static inline bool _isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static char *_result(const std::string &s) {
    return Str_dup(s.c_str());
}

static void _escapeHtml(std::string &out, const char *s, size_t n) {
    size_t at = out.size(), consumed;
    out.resize(at + Escape_size(Escape_Html, s, n));
    Escape_into(Escape_Html, s, n, &consumed, &out[at], out.size() - at);
}

/* Length of the URL starting at s, or 0 when none starts there */
static size_t _urlAt(const char *s) {
    static const char *const schemes[] = {"http://", "https://", "ftp://"};
    size_t start = 0;
    for (const char *scheme : schemes)
        if (strncasecmp(s, scheme, strlen(scheme)) == 0) start = strlen(scheme);
    if (!start) return 0;
    size_t n = start;
    while (s[n] && (unsigned char)s[n] > ' ' && s[n] != 0x7F && !strchr("<>\"'", s[n])) n++;
    while (n > start && strchr(".,;:!?)", s[n - 1])) n--; // punctuation ending a sentence
    return n > start ? n : 0;
}

/* ---------------------------------------------------------------- Public methods */

/* What each byte becomes, per mode: 0 stays as it is, else the kind of its escape */
enum : unsigned char { _KEEP = 0, _AMP, _LT, _GT, _QUOT, _APOS, _HEX, _PLUS, _PERCENT };
static const struct _Kinds {
    unsigned char of[3][256]; // by Escape_Mode
    constexpr _Kinds() : of() {
        for (int c = 0; c < 256; c++) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            of[Escape_Html][c] = _KEEP;
            of[Escape_Js][c] = c < 0x20 || c == 0x7F ? _HEX : _KEEP;
            of[Escape_Url][c] = alnum || c == '-' || c == '_' || c == '.' || c == '~' ? _KEEP
                                : c == ' '                                            ? _PLUS
                                                                                      : _PERCENT;
        }
        const unsigned char entities[][2] = {
            {'&', _AMP}, {'<', _LT}, {'>', _GT}, {'"', _QUOT}, {'\'', _APOS}};
        for (const auto &e : entities) of[Escape_Html][e[0]] = e[1];
        for (unsigned char c : {'"', '\'', '\\', '/', '<', '>', '&', ';', '='})
            of[Escape_Js][c] = _HEX;
    }
} _kinds;

/* Where the first of the eight bytes of w (read from memory) that is one of & < > " ' is,
 * or 8 when none is */
static inline unsigned _firstSpecial(uint64_t w) {
#if defined(__SSE2__)
    __m128i x = _mm_cvtsi64_si128((long long)w);
    __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\''))));
    unsigned bits = (unsigned)_mm_movemask_epi8(m) & 0xFF;
    return bits ? (unsigned)__builtin_ctz(bits) : 8;
#else
    // The high bit of each byte that matches, exact for the lowest such byte (all a scan
    // needs: a byte that matches can only mark bytes above it falsely); little-endian
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zero = [&](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t m = zero(w ^ (ones * '&')) | zero(w ^ (ones * '<')) | zero(w ^ (ones * '>')) |
                 zero(w ^ (ones * '"')) | zero(w ^ (ones * '\''));
    return m ? (unsigned)__builtin_ctzll(m) / 8 : 8;
#endif
}

// Bytes each kind of escape takes
static const unsigned char _sizes[] = {1, 5, 4, 4, 6, 5, 4, 1, 3};
static const char _entities[][8] = {"", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};

size_t Escape_size(Escape_Mode mode, const char *s, size_t n) {
    const unsigned char *kind = _kinds.of[mode];
    size_t size = 0;
    for (size_t i = 0; i < n; i++) size += _sizes[kind[(unsigned char)s[i]]];
    return size;
}

/* HTML escapes while the room lasts eight bytes and an entity more: eight bytes at a time
 * are copied, and the copy goes on after the first that escapes (bytes past it are
 * written over next or lie past what is answered). Answers where the bytes at p stopped,
 * and moves q past what it wrote */
static const unsigned char *_htmlWords(const unsigned char *p, const unsigned char *stop, char *&q,
                                       const char *end, const unsigned char *kind) {
    while (p < stop && end - q >= 8 + 8) {
        // the last bytes of the text are read into a word padded with NULs, which stay
        size_t t = std::min((size_t)(stop - p), (size_t)8);
        uint64_t w = 0;
        if (t == 8)
            memcpy(&w, p, 8);
        else
            memcpy(&w, p, t);
        memcpy(q, &w, 8);
        size_t k = _firstSpecial(w);
        if (k == 8) {
            p += t, q += t;
            continue;
        }
        unsigned char e = kind[p[k]];
        p += k + 1;
        q += k;
        memcpy(q, _entities[e], 8);
        q += _sizes[e];
    }
    return p;
}

size_t Escape_into(Escape_Mode mode, const char *s, size_t n, size_t *consumed, char *out,
                   size_t capacity) {
    const unsigned char *kind = _kinds.of[mode];
    const unsigned char *p = (const unsigned char *)s, *stop = p + n;
    char *q = out, *end = out + capacity;
    if (mode == Escape_Html && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        p = _htmlWords(p, stop, q, end, kind);
    while (p < stop) {
        // The run that stays as it is, copied as it is scanned: the texts of a page are
        // short, and a scan followed by a copy reads them twice
        const unsigned char *limit = p + std::min((size_t)(stop - p), (size_t)(end - q));
        while (p < limit && !kind[*p]) *q++ = (char)*p++;
        if (p == stop) break;
        unsigned char c = *p, k = kind[c];
        if (!k || (size_t)(end - q) < _sizes[k]) break; // out is full
        switch (k) {
        case _HEX:
            q[0] = '\\', q[1] = 'x', q[2] = _hex[c >> 4], q[3] = _hex[c & 15];
            break;
        case _PLUS:
            q[0] = '+';
            break;
        case _PERCENT:
            q[0] = '%', q[1] = _hex[c >> 4], q[2] = _hex[c & 15];
            break;
        default:
            // a copy of the longest entity's size is one move; the padding after a shorter
            // one is written over next, or lies past the end of what is answered
            if ((size_t)(end - q) >= sizeof "&quot;" - 1)
                memcpy(q, _entities[k], sizeof "&quot;" - 1);
            else
                memcpy(q, _entities[k], _sizes[k]);
        }
        q += _sizes[k];
        p++;
    }
    *consumed = (size_t)(p - (const unsigned char *)s);
    return (size_t)(q - out);
}

/* A new heap string holding s escaped for mode, measured first so it takes one allocation */
static char *_escape(Escape_Mode mode, const char *s) {
    s = s ? s : "";
    size_t n = strlen(s), size = Escape_size(mode, s, n), consumed;
    char *out = (char *)ALLOC((int64_t)size + 1);
    out[Escape_into(mode, s, n, &consumed, out, size)] = 0;
    return out;
}

char *Escape_url(const char *s) {
    return _escape(Escape_Url, s);
}

char *Escape_html(const char *s) {
    return _escape(Escape_Html, s);
}

char *Escape_textHtml(const char *s) {
    std::string out;
    bool space = false; // the last character written was a plain space
    s = s ? s : "";
    for (size_t i = 0; s[i];) {
        bool boundary = i == 0 || !_isAlnum((unsigned char)s[i - 1]);
        size_t url = boundary ? _urlAt(s + i) : 0;
        if (url) {
            out += "<a href=\"";
            _escapeHtml(out, s + i, url);
            out += "\">";
            _escapeHtml(out, s + i, url);
            out += "</a>";
            i += url;
            space = false;
            continue;
        }
        char c = s[i++];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && s[i] == '\n') i++;
            out += "<br/>\n";
            space = false;
        } else if (c == ' ') {
            out += space ? "&nbsp;" : " ";
            space = !space;
        } else {
            _escapeHtml(out, &c, 1);
            space = false;
        }
    }
    return _result(out);
}

char *Escape_js(const char *s) {
    return _escape(Escape_Js, s);
}

char *Escape_htmlStrip(const char *s) {
    std::string out;
    s = s ? s : "";
    // where an element whose contents go with it ends, from its start tag on
    auto skipElement = [&](const char *p, const char *name) -> const char * {
        std::string close = std::string("</") + name;
        for (const char *q = p; (q = strchr(q, '<')); q++)
            if (strncasecmp(q, close.c_str(), close.size()) == 0) {
                const char *end = strchr(q, '>');
                return end ? end + 1 : q + strlen(q);
            }
        return p + strlen(p);
    };
    for (const char *p = s; *p;) {
        if (*p == '>') {
            out += "&gt;";
            p++;
            continue;
        }
        if (*p != '<') {
            out += *p++;
            continue;
        }
        if (strncmp(p, "<!--", 4) == 0) {
            const char *end = strstr(p + 4, "-->");
            p = end ? end + 3 : p + strlen(p);
            continue;
        }
        const char *special = nullptr;
        for (const char *name : {"script", "style"})
            if (strncasecmp(p + 1, name, strlen(name)) == 0 &&
                !_isAlnum((unsigned char)p[1 + strlen(name)]))
                special = name;
        if (special) {
            p = skipElement(p, special);
            continue;
        }
        unsigned char next = (unsigned char)p[1];
        if (_isAlnum(next) || next == '/' || next == '!' || next == '?') {
            const char *end = strchr(p, '>');
            p = end ? end + 1 : p + strlen(p);
            continue;
        }
        out += "&lt;"; // a lone '<' is text
        p++;
    }
    return _result(out);
}

char *Escape_urlValidate(const char *s) {
    s = s ? s : "";
    // Browsers ignore blanks and control characters inside a scheme, so look past them
    std::string compact;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p > ' ' && *p != 0x7F) compact += (char)((*p >= 'A' && *p <= 'Z') ? *p + 32 : *p);
    size_t colon = compact.find(':');
    size_t delimiter = compact.find_first_of("/?#");
    if (colon != std::string::npos && (delimiter == std::string::npos || colon < delimiter)) {
        std::string scheme = compact.substr(0, colon);
        if (scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "mailto")
            return Str_dup("#");
    }
    return Escape_html(s);
}

void Escape_register(Template_T T) {
    Template_registerFunction(T, "url_escape", Escape_url, true);
    Template_registerFunction(T, "html_escape", Escape_html, true);
    Template_registerFunction(T, "text_html", Escape_textHtml, false);
    Template_registerFunction(T, "js_escape", Escape_js, true);
    Template_registerFunction(T, "html_strip", Escape_htmlStrip, false);
    Template_registerFunction(T, "url_validate", Escape_urlValidate, true);
}
