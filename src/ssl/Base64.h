#ifndef BASE64_INCLUDED
#define BASE64_INCLUDED

#include <cstddef>
#include <sys/types.h>

/* Base64 with the standard alphabet, '=' padding on output and no line breaks. */

/* Bytes of text Base64_encode writes for length bytes, the null byte not counted */
#define BASE64_ENCODED_LENGTH(length) ((((length) + 2) / 3) * 4)

/* Encodes length bytes of data into out (BASE64_ENCODED_LENGTH(length) + 1 bytes) with a
 * null byte; returns the text's length */
size_t Base64_encode(char *out, const void *data, size_t length);
/* Decodes text into out (Base64_decode_len(text) + 1 bytes) and appends a null byte;
 * returns the number of bytes. Decoding stops at the first character outside the
 * alphabet, so at '=' padding. */
size_t Base64_decode(void *out, const char *text);
/* As Base64_decode without the null byte (Base64_decode_len(text) bytes) */
size_t Base64_decode_binary(void *out, const char *text);
/* The number of bytes text decodes to */
size_t Base64_decode_len(const char *text);
/* Replace a string buffer's content by its encoding or decoding; return the buffer.
 * Decoded content is text: it ends at its first null byte, if any. */
typedef struct StringBuffer_S *StringBuffer_T;
StringBuffer_T Base64_encodeBuffer(StringBuffer_T sb);
StringBuffer_T Base64_decodeBuffer(StringBuffer_T sb);
/* Copy everything read from the descriptor in to the descriptor out through OpenSSL's
 * Base64 filter, encoding or decoding; return the bytes written to out, or -1 when the
 * filter cannot be set up */
ssize_t Base64_encodeStream(int in, int out);
ssize_t Base64_decodeStream(int in, int out);

#endif
