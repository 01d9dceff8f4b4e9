#include "serverpages/Escape.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "system/Mem.h"
#include "util/Str.h"

static const char _hex[] = "0123456789ABCDEF";

static inline bool _isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static char *_result(const std::string &s) {
    return Str_dup(s.c_str());
}

/* The entity standing for c in HTML, or null when c stays as it is */
static inline const char *_entity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return nullptr;
    }
}

static void _escapeHtml(std::string &out, const char *s, size_t n) {
    out.reserve(out.size() + n);
    size_t run = 0; // start of the characters that stay as they are
    for (size_t i = 0; i < n; i++) {
        const char *entity = _entity(s[i]);
        if (!entity) continue;
        out.append(s + run, i - run).append(entity);
        run = i + 1;
    }
    out.append(s + run, n - run);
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

char *Escape_url(const char *s) {
    std::string out;
    for (const unsigned char *p = (const unsigned char *)(s ? s : ""); *p; p++) {
        if (_isAlnum(*p) || strchr("-_.~", *p)) {
            out += (char)*p;
        } else if (*p == ' ') {
            out += '+';
        } else {
            out += '%';
            out += _hex[*p >> 4];
            out += _hex[*p & 15];
        }
    }
    return _result(out);
}

/* Bytes each character takes in HTML: 1 for those that stay as they are */
static const struct _HtmlSizes {
    unsigned char size[256];
    constexpr _HtmlSizes() : size() {
        for (int c = 0; c < 256; c++) size[c] = 1;
        size[(unsigned char)'&'] = 5;
        size[(unsigned char)'<'] = 4;
        size[(unsigned char)'>'] = 4;
        size[(unsigned char)'"'] = 6;
        size[(unsigned char)'\''] = 5;
    }
} _htmlSizes;

char *Escape_html(const char *s) {
    // Measured first, then written into one allocation: server pages escape on every request
    const unsigned char *in = (const unsigned char *)(s ? s : "");
    size_t n = 0, length = 0;
    for (; in[length]; length++) n += _htmlSizes.size[in[length]];
    char *out = (char *)ALLOC((int64_t)n + 1);
    if (n == length) {
        memcpy(out, in, length + 1);
        return out;
    }
    char *q = out;
    for (size_t i = 0; i < length; i++) {
        if (_htmlSizes.size[in[i]] == 1) {
            *q++ = (char)in[i];
            continue;
        }
        const char *entity = _entity((char)in[i]);
        for (; *entity; entity++) *q++ = *entity;
    }
    *q = 0;
    return out;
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
    std::string out;
    for (const unsigned char *p = (const unsigned char *)(s ? s : ""); *p; p++) {
        if (*p < 0x20 || *p == 0x7F || strchr("\"'\\/<>&;=", *p)) {
            out += "\\x";
            out += _hex[*p >> 4];
            out += _hex[*p & 15];
        } else {
            out += (char)*p;
        }
    }
    return _result(out);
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
