/*
 * A growable character buffer that is kept terminated at used. Appends format with vsnprintf
 * straight into the free tail; when the output does not fit, the capacity grows and the text is
 * formatted again. used and length bound every index check, and toString hands out the buffer
 * itself. A gzip rendering made by toCompressed belongs to the buffer and is released by clear, by
 * the next toCompressed or by StringBuffer_free. A buffer comes from StringBuffer_new or
 * StringBuffer_create and is released with StringBuffer_free.
 */
#include "util/StringBuffer.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <zlib.h>

#include "exceptions/Exception.h"
#include "system/Mem.h"

struct StringBuffer_S {
    int used;                  // bytes held, not counting the terminator
    int length;                // capacity of buffer
    char *buffer;              // always terminated at used
    unsigned char *compressed; // the last gzip rendering, or null
};

static void _grow(StringBuffer_T S, int64_t capacity) {
    // Capacity is stored as an int, so a request above INT_MAX is a MemoryException, with errno
    // set to ENOMEM, before any reallocation.
    if (capacity > INT_MAX) {
        errno = ENOMEM;
        THROW(MemoryException, "StringBuffer of %lld bytes -- %s", (long long)capacity,
              strerror(errno));
    }
    RESIZE(S->buffer, capacity);
    S->length = (int)capacity;
}

static void _append(StringBuffer_T S, const char *fmt, va_list ap) {
    for (;;) {
        va_list ap_copy;
        // Each attempt formats from a fresh copy, because the previous attempt consumed its own.
        va_copy(ap_copy, ap);
        // vsnprintf writes at most the free space, terminator included, and returns the full
        // length n that the output needs.
        int n = vsnprintf(S->buffer + S->used, (size_t)(S->length - S->used), fmt, ap_copy);
        va_end(ap_copy);
        if (n < 0) {
            S->buffer[S->used] = 0;
            THROW(AssertException, "Cannot format '%s' -- %s", fmt, strerror(errno));
        }
        // Fits only when used + n is below length, which leaves room for the terminator. Example:
        // with length 256, used 250 and n 20 it fails, grows to 256 + 20 + 256 = 532, and the
        // retry succeeds.
        if ((int64_t)S->used + n < S->length) {
            S->used += n;
            return;
        }
        // A partial write left bytes past used, so the terminator is restored before growing and
        // retrying.
        S->buffer[S->used] = 0;
        _grow(S, (int64_t)S->length + n + 256);
    }
}

static StringBuffer_T _create(int hint) {
    StringBuffer_T S;
    NEW(S);
    S->length = hint;
    // hint is positive on both paths, so the buffer always has room for the terminator.
    S->buffer = (char *)ALLOC(hint);
    *S->buffer = 0;
    return S;
}

StringBuffer_T StringBuffer_new(const char *s) {
    StringBuffer_T S = _create(256);
    // Appending through "%s" keeps any % in s from being read as a conversion.
    if (s) StringBuffer_append(S, "%s", s);
    return S;
}

StringBuffer_T StringBuffer_create(int hint) {
    if (hint <= 0) THROW(AssertException, "Illegal hint value");
    return _create(hint);
}

StringBuffer_T StringBuffer_vappend(StringBuffer_T S, const char *fmt, va_list ap) {
    ASSERT(S);
    // A null or empty format appends nothing.
    if (fmt && *fmt) _append(S, fmt, ap);
    return S;
}

StringBuffer_T StringBuffer_append(StringBuffer_T S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    StringBuffer_vappend(S, fmt, ap);
    va_end(ap);
    return S;
}

StringBuffer_T StringBuffer_vset(StringBuffer_T S, const char *fmt, va_list ap) {
    // Clearing first also drops any compressed rendering.
    StringBuffer_clear(S);
    return StringBuffer_vappend(S, fmt, ap);
}

StringBuffer_T StringBuffer_set(StringBuffer_T S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    StringBuffer_vset(S, fmt, ap);
    va_end(ap);
    return S;
}

char StringBuffer_charAt(StringBuffer_T S, int index) {
    ASSERT(S);
    // index may equal used, which returns the terminator; setCharAt below stops before it, so the
    // terminator is never overwritten.
    if (index < 0 || index > S->used) THROW(AssertException, "Index out of bounds");
    return S->buffer[index];
}

void StringBuffer_setCharAt(StringBuffer_T S, int index, int c) {
    ASSERT(S);
    if (index < 0 || index >= S->used) THROW(AssertException, "Index out of bounds");
    S->buffer[index] = (char)c;
}

int StringBuffer_replace(StringBuffer_T S, const char *a, const char *b) {
    ASSERT(S);
    if (!a || !b || !*a || S->used == 0) return 0;
    size_t m = strlen(a), n = strlen(b);
    int count = 0;
    std::string out;
    const char *p = S->buffer;
    // Matches are non-overlapping and found left to right; the new content is built in out and
    // copied back once.
    for (const char *hit = strstr(p, a); hit; hit = strstr(p, a)) {
        out.append(p, (size_t)(hit - p)).append(b, n);
        p = hit + m;
        count++;
    }
    if (count == 0) return 0;
    out.append(p);
    if (n > m) {
        // Only a longer b can outgrow the buffer; needed is the exact new length and the + 1 is
        // the terminator.
        int64_t needed = (int64_t)S->used + (int64_t)count * (int64_t)(n - m);
        if (needed >= S->length) _grow(S, needed + 1);
    }
    memcpy(S->buffer, out.c_str(), out.size() + 1);
    S->used = (int)out.size();
    return count;
}

StringBuffer_T StringBuffer_trim(StringBuffer_T S) {
    ASSERT(S);
    int end = S->used;
    while (end > 0 && isspace((unsigned char)S->buffer[end - 1])) end--;
    int start = 0;
    while (start < end && isspace((unsigned char)S->buffer[start])) start++;
    // Moves the kept range [start, end) to the front; an all-whitespace buffer ends with start
    // equal to end and becomes empty.
    memmove(S->buffer, S->buffer + start, (size_t)(end - start));
    S->used = end - start;
    S->buffer[S->used] = 0;
    return S;
}

StringBuffer_T StringBuffer_delete(StringBuffer_T S, int index) {
    ASSERT(S);
    if (index < 0 || index > S->used) THROW(AssertException, "Index out of bounds");
    // Truncates at index instead of removing a single character: everything from index on is
    // dropped.
    S->used = index;
    S->buffer[index] = 0;
    return S;
}

int StringBuffer_indexOf(StringBuffer_T S, const char *s) {
    ASSERT(S);
    if (!s || !*s) return -1;
    const char *hit = strstr(S->buffer, s);
    return hit ? (int)(hit - S->buffer) : -1;
}

int StringBuffer_lastIndexOf(StringBuffer_T S, const char *s) {
    ASSERT(S);
    if (!s || !*s) return -1;
    int n = (int)strlen(s);
    // Scans backward from the last start that fits and compares case-sensitively with memcmp; when
    // s is longer than the content, i starts below 0 and nothing is found.
    for (int i = S->used - n; i >= 0; i--)
        if (memcmp(S->buffer + i, s, (size_t)n) == 0) return i;
    return -1;
}

const char *StringBuffer_substring(StringBuffer_T S, int index) {
    ASSERT(S);
    if (index < 0 || index > S->used) THROW(AssertException, "Index out of bounds");
    return S->buffer + index;
}

int StringBuffer_length(StringBuffer_T S) {
    ASSERT(S);
    return S->used;
}

StringBuffer_T StringBuffer_clear(StringBuffer_T S) {
    ASSERT(S);
    S->used = 0;
    *S->buffer = 0;
    // The compressed rendering reflects the old content, so it is released along with it.
    FREE(S->compressed);
    return S;
}

const char *StringBuffer_toString(StringBuffer_T S) {
    ASSERT(S);
    return S->buffer;
}

const unsigned char *StringBuffer_toCompressed(StringBuffer_T S, int level, size_t *length) {
    ASSERT(S);
    ASSERT(length);
    ASSERT(level >= 0 && level <= 9);
    *length = 0;
    if (S->used == 0) return nullptr;
    z_stream zs = {};
    // Window bits 31: a deflate stream with a gzip header and trailer
    int status = deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        FREE(S->compressed);
        THROW(AssertException, "compression failed: %s", zError(status));
    }
    // deflateBound gives the largest possible output, so one deflate call with Z_FINISH should end
    // the stream; an unfinished Z_OK status is reported as Z_BUF_ERROR.
    uLong bound = deflateBound(&zs, (uLong)S->used);
    // The previous rendering is replaced, so a pointer returned earlier is no longer valid.
    FREE(S->compressed);
    S->compressed = (unsigned char *)ALLOC((int64_t)bound);
    zs.next_in = (Bytef *)S->buffer;
    zs.avail_in = (uInt)S->used;
    zs.next_out = S->compressed;
    zs.avail_out = (uInt)bound;
    status = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (status != Z_STREAM_END) {
        FREE(S->compressed);
        THROW(AssertException, "compression failed: %s",
              zError(status == Z_OK ? Z_BUF_ERROR : status));
    }
    *length = (size_t)zs.total_out;
    return S->compressed;
}

void StringBuffer_free(StringBuffer_T *S) {
    ASSERT(S && *S);
    FREE((*S)->compressed);
    FREE((*S)->buffer);
    FREE(*S);
}
