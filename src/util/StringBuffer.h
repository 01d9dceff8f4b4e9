#ifndef STRINGBUFFER_INCLUDED
#define STRINGBUFFER_INCLUDED

#include <cstdarg>
#include <cstddef>

/*
 * A growable zero-terminated string with printf-style appending. When appended text
 * does not fit, the capacity grows by the text's length plus 256. Indexes are byte
 * offsets; a bad index is an AssertException "Index out of bounds", and so is a null
 * handle in every operation. One thread uses a buffer at a time.
 */

typedef struct StringBuffer_S *StringBuffer_T;

/* New buffer of capacity 256 holding s (a null s gives an empty buffer) */
StringBuffer_T StringBuffer_new(const char *s);
/* New empty buffer of capacity hint (> 0) */
StringBuffer_T StringBuffer_create(int hint);
/* Appends the formatted text; a null or empty format does nothing. Returns S */
StringBuffer_T StringBuffer_append(StringBuffer_T S, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
StringBuffer_T StringBuffer_vappend(StringBuffer_T S, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Clears, then appends */
StringBuffer_T StringBuffer_set(StringBuffer_T S, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
StringBuffer_T StringBuffer_vset(StringBuffer_T S, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Byte at index (0 <= index <= length; index length gives the terminating zero) */
char StringBuffer_charAt(StringBuffer_T S, int index);
/* Stores c at index (0 <= index < length) */
void StringBuffer_setCharAt(StringBuffer_T S, int index, int c);
/* Replaces every occurrence of a by b (case-sensitive); returns the number replaced */
int StringBuffer_replace(StringBuffer_T S, const char *a, const char *b);
/* Removes trailing, then leading whitespace. Returns S */
StringBuffer_T StringBuffer_trim(StringBuffer_T S);
/* Cuts the content at index (0 <= index <= length). Returns S */
StringBuffer_T StringBuffer_delete(StringBuffer_T S, int index);
/* Index of the first / last occurrence of s (case-sensitive), -1 if none or s is null
 * or empty */
int StringBuffer_indexOf(StringBuffer_T S, const char *s);
int StringBuffer_lastIndexOf(StringBuffer_T S, const char *s);
/* The content from index (0 <= index <= length); valid until the next change */
const char *StringBuffer_substring(StringBuffer_T S, int index);
/* Number of bytes held, not counting the terminator */
int StringBuffer_length(StringBuffer_T S);
/* Empties the content and drops the compressed rendering. Returns S */
StringBuffer_T StringBuffer_clear(StringBuffer_T S);
/* The content; valid until the next change */
const char *StringBuffer_toString(StringBuffer_T S);
/* gzip rendering of the content at level 0 to 9, owned by the buffer and valid until
 * the next call, clear or free; *length receives its size. Null with *length 0 for an
 * empty buffer */
const unsigned char *StringBuffer_toCompressed(StringBuffer_T S, int level, size_t *length);
/* Frees the buffer and clears *S */
void StringBuffer_free(StringBuffer_T *S);

#endif
