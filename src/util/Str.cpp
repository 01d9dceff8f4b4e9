/*
 * Implements the string helpers declared in Str.h. In-place transforms rewrite the caller's buffer
 * with a write pointer that trails the read pointer, or with memmove. Parsers wrap the strtoX
 * functions and throw NumberFormatException. Copies allocate on the heap or in an arena. Str_sub,
 * Str_endsWith and Str_curtail fold case in ASCII through _lower and _equalsFolded, while other
 * case-insensitive checks use strcasecmp. Both replace functions share _replaced, which builds the
 * result in a std::string that is then copied back or into new storage.
 */
#include "util/Str.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <sodium.h>
#include <string>
#include <strings.h>

#include "exceptions/Exception.h"
#include "system/Mem.h"

// 1 for every byte that is not an ASCII letter or digit (the zero byte is 0)
static const unsigned char nonalnum[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values.
static inline bool _isSpace(char c) {
    return isspace((unsigned char)c);
}

// ASCII folding, as the C locale the programs run in does it, without a call per byte
static inline int _lower(char c) {
    unsigned char u = (unsigned char)c;
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

// Case-insensitive comparison of the first n bytes
static bool _equalsFolded(const char *a, const char *b, size_t n) {
    // Reads up to n bytes of each. Str_sub relies on a mismatch at a's terminator to stop early
    // when a is shorter, since b's first n bytes are all non-zero.
    for (size_t i = 0; i < n; i++)
        if (_lower(a[i]) != _lower(b[i])) return false;
    return true;
}

/* ------------------------------------------------------------ In place transforms */

char *Str_chomp(char *s) {
    // strcspn gives the index of the first CR or LF, or the length when there is none, so a string
    // without line breaks is left as it is.
    if (s) s[strcspn(s, "\r\n")] = 0;
    return s;
}

char *Str_rtrim(char *s) {
    if (s) {
        // n walks back over trailing whitespace; an all-whitespace string ends with n at 0 and
        // becomes empty.
        size_t n = strlen(s);
        while (n > 0 && _isSpace(s[n - 1])) n--;
        s[n] = 0;
    }
    return s;
}

char *Str_ltrim(char *s) {
    if (s && _isSpace(*s)) {
        size_t i = 0;
        while (_isSpace(s[i])) i++;
        // Shifts the rest left together with its terminator (the + 1); e.g. "  ab" has i = 2 and
        // moves "ab" and its zero to the front.
        memmove(s, s + i, strlen(s + i) + 1);
    }
    return s;
}

char *Str_trim(char *s) {
    return Str_ltrim(Str_rtrim(s));
}

char *Str_wstrim(char *s) {
    if (s) {
        // t trails p, so bytes are compacted in place without overwriting anything not yet read.
        char *t = s;
        for (const char *p = s; *p; p++)
            if (!_isSpace(*p)) *t++ = *p;
        *t = 0;
    }
    return s;
}

static inline bool _isQuote(char c) {
    // Whitespace counts as a quote, so a mixed run such as a space, a quote, x, a quote and a
    // space strips to x; quotes inside the string stay.
    return c == '"' || c == '\'' || _isSpace(c);
}

char *Str_unquote(char *s) {
    if (s) {
        // Trims the end first so that n becomes the new length; i then counts the leading quotes,
        // and the memmove carries n - i bytes plus the terminator. Example: "'ab' " gives n = 3, i
        // = 1 and "ab". If every byte is a quote, n reaches 0 and the zero at s[0] stops the
        // leading scan at i = 0.
        size_t n = strlen(s);
        while (n > 0 && _isQuote(s[n - 1])) n--;
        s[n] = 0;
        size_t i = 0;
        while (_isQuote(s[i])) i++;
        if (i) memmove(s, s + i, n - i + 1);
    }
    return s;
}

char *Str_toLower(char *s) {
    if (s)
        for (char *p = s; *p; p++) *p = (char)_lower(*p);
    return s;
}

char *Str_toUpper(char *s) {
    // Each byte goes through toupper as unsigned char, so the mapping follows the current locale.
    if (s)
        for (char *p = s; *p; p++) *p = (char)toupper((unsigned char)*p);
    return s;
}

char *Str_toalnum(char *s) {
    if (s) {
        char *t = s;
        // Same trailing-write compaction as Str_wstrim, keeping only the bytes whose nonalnum
        // entry is 0.
        for (const char *p = s; *p; p++)
            if (!nonalnum[(unsigned char)*p]) *t++ = *p;
        *t = 0;
    }
    return s;
}

char *Str_replaceChar(char *s, char old, char new_) {
    if (s)
        for (char *p = s; *p; p++)
            if (*p == old) *p = new_;
    return s;
}

char *Str_curtail(char *s, const char *t) {
    // Str_sub matches case-insensitively and gives null for a null s, a null t or an empty t,
    // which leaves s unchanged.
    char *p = Str_sub(s, t);
    if (p) *p = 0;
    return s;
}

char *Str_trunc(char *s, int n) {
    ASSERT(n >= 0);
    if (s && strlen(s) > (size_t)n) {
        // Example: "abcdef" with n = 4 becomes "abcd" and then "a..."; with n = 2 it is just "ab",
        // with no room for the dots.
        s[n] = 0;
        if (n > 2) memcpy(s + n - 3, "...", 3);
    }
    return s;
}

/* ------------------------------------------------------------------- Predicates */

bool Str_isalnum(const char *s) {
    if (!s || !*s) return false;
    for (; *s; s++)
        if (nonalnum[(unsigned char)*s]) return false;
    return true;
}

bool Str_isInt(const char *s) {
    if (!s || !*s) return false;
    char *end;
    // errno is cleared first because strtol sets it only on overflow. end != s means at least one
    // digit was read, so " 12abc" and "-7" are true and "abc" is false.
    errno = 0;
    (void)strtol(s, &end, 10);
    return end != s && errno == 0;
}

bool Str_parseBool(const char *s) {
    if (!s) return false;
    while (_isSpace(*s)) s++;
    for (const char *word : {"true", "yes", "1"}) {
        size_t n = strlen(word);
        // A word must end at the end of the string or at whitespace: "yes" and "1 x" are true,
        // "yesterday" and "10" are false.
        if (strncasecmp(s, word, n) == 0 && (s[n] == 0 || _isSpace(s[n]))) return true;
    }
    return false;
}

bool Str_isEqual(const char *a, const char *b) {
    return a && b && strcasecmp(a, b) == 0;
}

bool Str_isByteEqual(const char *a, const char *b) {
    return a && b && strcmp(a, b) == 0;
}

bool Str_startsWith(const char *s, const char *prefix) {
    if (!s || !prefix || !*s || !*prefix) return false;
    size_t n = strlen(prefix);
    // The comparison stops at a terminator, so an s shorter than prefix fails there without
    // reading past it.
    return strncasecmp(s, prefix, n) == 0;
}

bool Str_endsWith(const char *s, const char *suffix) {
    if (!s || !suffix) return false;
    size_t n = strlen(s), m = strlen(suffix);
    // m <= n keeps s + n - m inside s, and an empty suffix compares zero bytes and is true.
    // Example: "file.TXT" and ".txt" give n = 8 and m = 4, and the comparison starts at index 4.
    return m <= n && _equalsFolded(s + n - m, suffix, m);
}

int Str_authcompare(const char *a, const char *b) {
    if (!a || !b) return -1;
    size_t n = strlen(a);
    // Emptiness and length are settled with strlen before sodium_memcmp compares the n bytes, in
    // time that does not depend on where they differ.
    if (n == 0 || n != strlen(b)) return -1;
    return sodium_memcmp(a, b, n) == 0 ? 0 : -1;
}

char *Str_sub(const char *s, const char *sub) {
    if (!s || !sub || !*sub) return nullptr;
    size_t n = strlen(sub);
    // The first-byte test skips most positions cheaply. _equalsFolded then stops at s's
    // terminator, because the bytes of sub are non-zero, so a short tail of s is never overrun.
    for (; *s; s++)
        if (_lower(*s) == _lower(*sub) && _equalsFolded(s, sub, n)) return (char *)s;
    return nullptr;
}

bool Str_has(const char *s, const char *chars) {
    if (!s || !chars) return false;
    // Only bytes before s's terminator are tested, so the match that strchr would report for the
    // terminator of chars never comes into play.
    for (; *s; s++)
        if (strchr(chars, *s)) return true;
    return false;
}

bool _Str_vmember(const char *s, ...) {
    bool found = false;
    if (s && *s) {
        va_list ap;
        va_start(ap, s);
        // Reads arguments until the null sentinel that Str_vmember appends, or until the first
        // match.
        for (const char *m = va_arg(ap, const char *); m && !found; m = va_arg(ap, const char *))
            found = strcasecmp(s, m) == 0;
        va_end(ap);
    }
    return found;
}

bool Str_member(const char *s, const char *const *array) {
    if (!s || !*s || !array) return false;
    for (; *array; array++)
        if (strcasecmp(s, *array) == 0) return true;
    return false;
}

int Str_countChar(const char *s, int c) {
    int count = 0;
    if (s)
        for (; *s; s++)
            if (*s == (char)c) count++;
    return count;
}

bool Str_lim(const char *s, int limit) {
    ASSERT(limit >= 0);
    return s && strlen(s) > (size_t)limit;
}

bool Str_match(const char *pattern, const char *s) {
    ASSERT(pattern);
    if (!s || !*s) return false;
    regex_t re;
    // REG_NOSUB skips recording submatches, since only success or failure matters; the pattern is
    // compiled anew on every call.
    int status = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    if (status != 0) {
        char error[256];
        regerror(status, &re, error, sizeof(error));
        // regfree runs before THROW leaves the function, so the compiled pattern is released on
        // the error path too.
        regfree(&re);
        THROW(AssertException, "regular expression error -- %s", error);
    }
    bool matched = regexec(&re, s, 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

unsigned int Str_hash(const void *x) {
    ASSERT(x);
    uint32_t h = 0;
    for (const unsigned char *p = (const unsigned char *)x; *p; p++) {
        // Each byte shifts in 4 bits; the top nibble g is folded into bits 4 to 7 and then
        // cleared, so h stays below 2^28. Example: "ab" gives 97, then (97 << 4) + 98 = 1650.
        h = (h << 4) + *p;
        uint32_t g = h & 0xf0000000u;
        if (g) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

int Str_cmp(const void *a, const void *b) {
    return strcmp((const char *)a, (const char *)b);
}

/* ---------------------------------------------------------------------- Parsers */

// Runs a strtoX conversion with the common failure rules
template <class T, class F> static T _parse(const char *s, F convert) {
    // Empty input is reported the same way as null. errno is cleared because the conversions set
    // it only on range errors; end == s means nothing was converted, as with "x1".
    if (!s || !*s) THROW(NumberFormatException, "For input string null");
    char *end;
    errno = 0;
    T value = convert(s, &end);
    if (errno || end == s) THROW(NumberFormatException, "For input string %s", s);
    return value;
}

int Str_parseInt(const char *s) {
    return (int)_parse<long>(s, [](const char *p, char **e) { return strtol(p, e, 10); });
}

long long Str_parseLLong(const char *s) {
    return _parse<long long>(s, [](const char *p, char **e) { return strtoll(p, e, 10); });
}

float Str_parseFloat(const char *s) {
    return _parse<float>(s, [](const char *p, char **e) { return strtof(p, e); });
}

double Str_parseDouble(const char *s) {
    return _parse<double>(s, [](const char *p, char **e) { return strtod(p, e); });
}

/* ------------------------------------------------------------------ Heap copies */

char *Str_copy(char *dest, const char *src, int n) {
    // Copies until src ends or n bytes are used, so dest needs n + 1 bytes. Example: src "hello"
    // with n = 3 gives "hel".
    if (src && n > 0) {
        char *t = dest;
        while (*src && n--) *t++ = *src++;
        *t = 0;
    } else if (dest) {
        *dest = 0;
    }
    return dest;
}

char *Str_dup(const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char *t = (char *)ALLOC((int64_t)n + 1);
    memcpy(t, s, n + 1);
    return t;
}

// Length of s, looking at no more than n bytes
static size_t _length(const char *s, int64_t n) {
    // strnlen reads at most n bytes, so s need not be terminated within them.
    return strnlen(s, (size_t)n);
}

char *Str_ndup(const char *s, int64_t n) {
    ASSERT(n >= 0);
    if (!s) return nullptr;
    // Example: ("hello", 3) copies "hel"; ("hi", 10) copies "hi" into 3 allocated bytes.
    size_t length = _length(s, n);
    char *t = (char *)ALLOC((int64_t)length + 1);
    memcpy(t, s, length);
    t[length] = 0;
    return t;
}

char *_Str_join(char *dest, int n, ...) {
    ASSERT(dest);
    char *t = dest;
    if (n > 0) {
        va_list ap;
        va_start(ap, n);
        // n is one byte budget shared by all the strings, so dest needs n + 1 bytes. Example: n =
        // 5 with "abc" and "def" gives "abcde". An n of 0 or less still writes the terminator.
        for (const char *s = va_arg(ap, const char *); s && n > 0; s = va_arg(ap, const char *))
            while (*s && n > 0) {
                *t++ = *s++;
                n--;
            }
        va_end(ap);
    }
    *t = 0;
    return dest;
}

char *Str_vcat(const char *fmt, va_list ap) {
    if (!fmt) return nullptr;
    va_list measure;
    // The first pass measures on a copy, because a va_list can be walked only once; ap itself
    // serves the second pass, which writes into exactly n + 1 bytes.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) THROW(AssertException, "Cannot format '%s' -- %s", fmt, strerror(errno));
    char *t = (char *)ALLOC((int64_t)n + 1);
    vsnprintf(t, (size_t)n + 1, fmt, ap);
    return t;
}

char *Str_cat(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *t = Str_vcat(fmt, ap);
    va_end(ap);
    return t;
}

/* -------------------------------------------------------------------- Replacing */

// s with each non-overlapping occurrence of old, left to right, replaced by new; count
// receives the number of replacements
static std::string _replaced(const char *s, const char *old, const char *new_, size_t *count) {
    std::string out;
    size_t n = strlen(old);
    *count = 0;
    for (const char *p = s;;) {
        // After a hit the search resumes past it, so "aaa" with old "aa" and new "b" gives "ba"
        // and a count of 1.
        const char *hit = strstr(p, old);
        if (!hit) {
            out.append(p);
            break;
        }
        out.append(p, (size_t)(hit - p)).append(new_);
        p = hit + n;
        (*count)++;
    }
    return out;
}

char *Str_replace(char **s, const char *old, const char *new_) {
    ASSERT(s);
    // An empty old would match at every position, so it and any null argument leave *s unchanged.
    if (!*s || !**s || !old || !*old || !new_) return *s;
    size_t count;
    std::string out = _replaced(*s, old, new_, &count);
    if (count == 0) return *s;
    size_t length = strlen(*s), o = strlen(old), n = strlen(new_);
    // Each hit grows the string by n - o, so the new size equals out.size() + 1, and a shorter or
    // equal new fits in the current allocation. Example: "a.b.c" with "." replaced by "--" needs 5
    // + 2 * 1 + 1 = 8 bytes.
    if (n > o) RESIZE(*s, (int64_t)(length + count * (n - o) + 1));
    memcpy(*s, out.c_str(), out.size() + 1);
    return *s;
}

/* ----------------------------------------------------------------- Arena strings */

char *Str_dup_arena(Arena_T A, const char *s, const char *func, const char *file, int line) {
    ASSERT(A);
    if (!s) return nullptr;
    size_t n = strlen(s);
    char *t = (char *)Arena_alloc(A, (int64_t)n + 1, func, file, line);
    memcpy(t, s, n + 1);
    return t;
}

char *Str_ndup_arena(Arena_T A, const char *s, int64_t n, const char *func, const char *file,
                     int line) {
    ASSERT(A);
    ASSERT(n >= 0);
    if (!s) return nullptr;
    size_t length = _length(s, n);
    char *t = (char *)Arena_alloc(A, (int64_t)length + 1, func, file, line);
    memcpy(t, s, length);
    t[length] = 0;
    return t;
}

char *Str_vcat_arena(Arena_T A, const char *fmt, va_list ap, const char *func, const char *file,
                     int line) {
    ASSERT(A);
    if (!fmt) return nullptr;
    char scratch[256];
    va_list again;
    va_copy(again, ap);
    // Formats first into the 256-byte scratch; n is the full length even when the output was cut
    // short. A result of up to 255 bytes is copied from scratch; a longer one is formatted again
    // from again, since ap has been consumed.
    int n = vsnprintf(scratch, sizeof(scratch), fmt, ap);
    if (n < 0) {
        va_end(again);
        THROW(AssertException, "Cannot format '%s' -- %s", fmt, strerror(errno));
    }
    char *t = (char *)Arena_alloc(A, (int64_t)n + 1, func, file, line);
    if ((size_t)n < sizeof(scratch))
        memcpy(t, scratch, (size_t)n + 1);
    else
        vsnprintf(t, (size_t)n + 1, fmt, again);
    va_end(again);
    return t;
}

char *_Str_cat_arena(Arena_T A, const char *func, const char *file, int line, const char *fmt,
                     ...) {
    va_list ap;
    va_start(ap, fmt);
    char *t = Str_vcat_arena(A, fmt, ap, func, file, line);
    va_end(ap);
    return t;
}

const char *Str_escape_arena(Arena_T A, const char *chars, const char *s, const char *func,
                             const char *file, int line) {
    ASSERT(A);
    if (!s || !chars || !*chars) return s;
    size_t extra = 0, n = 0;
    // Counts the escapes first so the allocation is exact at n + extra + 1. Example: chars holding
    // a double quote and s a"b give n = 3, extra = 1 and 5 bytes.
    for (; s[n]; n++)
        if (strchr(chars, s[n])) extra++;
    // Returning s itself means the result is not necessarily memory in the arena.
    if (!extra) return s;
    char *t = (char *)Arena_alloc(A, (int64_t)(n + extra + 1), func, file, line), *q = t;
    for (const char *p = s; *p; p++) {
        if (strchr(chars, *p)) *q++ = '\\';
        *q++ = *p;
    }
    *q = 0;
    return t;
}

char *Str_replace_arena(Arena_T A, char *s, const char *old, const char *new_, const char *func,
                        const char *file, int line) {
    ASSERT(A);
    if (!s || !*s || !old || !*old || !new_) return s;
    size_t count;
    std::string out = _replaced(s, old, new_, &count);
    if (count == 0) return s;
    // A longer replacement cannot fit in s, so it goes to a fresh arena block; otherwise the
    // result is no longer than s and overwrites it in place.
    if (strlen(new_) > strlen(old)) {
        char *t = (char *)Arena_alloc(A, (int64_t)out.size() + 1, func, file, line);
        memcpy(t, out.c_str(), out.size() + 1);
        return t;
    }
    memcpy(s, out.c_str(), out.size() + 1);
    return s;
}

// True if the ampersand at p starts a character reference: letters, digits or '#'
// up to a semicolon
static bool _isReference(const char *p) {
    for (p++; *p; p++) {
        if (*p == ';') return true;
        // Any byte other than a letter, a digit or '#' before the ';' (a space, for example) makes
        // it a bare ampersand, as does reaching the end of the string.
        if (!isalnum((unsigned char)*p) && *p != '#') return false;
    }
    return false;
}

const char *Str_entityify_arena(Arena_T A, const char *s, const char *func, const char *file,
                                int line) {
    ASSERT(A);
    if (!s) return s;
    size_t extra = 0, n = 0;
    // Sizes the output: each " ' or & becomes a five-byte reference (+4), and each < or > four
    // bytes (+3). An & that already starts a reference is counted but copied as is, so the block
    // can be larger than the result.
    for (; s[n]; n++) switch (s[n]) {
        case '"':
        case '\'':
        case '&':
            extra += 4;
            break;
        case '<':
        case '>':
            extra += 3;
            break;
        }
    if (!extra) return s;
    char *t = (char *)Arena_alloc(A, (int64_t)(n + extra + 1), func, file, line), *q = t;
    for (const char *p = s; *p; p++) {
        const char *with = nullptr;
        switch (*p) {
        case '"':
            with = "&#34;";
            break;
        case '\'':
            with = "&#39;";
            break;
        case '<':
            with = "&lt;";
            break;
        case '>':
            with = "&gt;";
            break;
        case '&':
            // An existing reference such as "&amp;" or "&#39;" passes through unchanged instead of
            // becoming "&amp;amp;".
            with = _isReference(p) ? nullptr : "&amp;";
            break;
        }
        if (with) {
            size_t m = strlen(with);
            memcpy(q, with, m);
            q += m;
        } else {
            *q++ = *p;
        }
    }
    *q = 0;
    return t;
}
