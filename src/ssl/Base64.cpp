/*
 * Encodes and decodes Base64 in memory with table-driven code of its own, and between file
 * descriptors through OpenSSL's base64 BIO filter. The decoding table is built at compile time
 * from the alphabet. Decoding stops at the first byte outside the alphabet, so '=' padding,
 * whitespace and the terminating null all end the input. _span and _decode follow the same
 * stopping rule, which lets Base64_decode_len size the buffer for Base64_decode exactly. The
 * StringBuffer variants work in a std::string and then write the result back into the buffer.
 */
#include "ssl/Base64.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "util/StringBuffer.h"

// A 6-bit value is the index of its character.
static constexpr char _alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes moved per read in the stream loops.
#define STREAM_BLOCK 4096

/* ------------------------------------------------------------------ Private */

// The value of each byte in the alphabet, -1 for every other byte
struct _Table {
    signed char value[256];
    constexpr _Table() : value() {
        // Every byte starts at -1, including the null byte, so the scans stop at the end of the
        // string.
        for (int i = 0; i < 256; i++) value[i] = -1;
        for (int i = 0; i < 64; i++) value[(unsigned char)_alphabet[i]] = (signed char)i;
    }
};
static constexpr _Table _decoding;

// Number of leading characters of text inside the alphabet
static size_t _span(const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    while (_decoding.value[*p] >= 0) p++;
    return (size_t)(p - (const unsigned char *)text);
}

static size_t _decode(unsigned char *out, const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    size_t n = 0;
    uint32_t bits = 0;
    int count = 0;
    // Each character adds 6 bits, and every fourth character completes 24 bits, which are emitted
    // as three bytes, high byte first.
    for (int v; (v = _decoding.value[*p]) >= 0; p++) {
        bits = (bits << 6) | (uint32_t)v;
        if (++count == 4) {
            out[n++] = (unsigned char)(bits >> 16);
            out[n++] = (unsigned char)(bits >> 8);
            out[n++] = (unsigned char)bits;
            bits = 0;
            count = 0;
        }
    }
    // Two characters carry one byte, three carry two; a single one carries none
    if (count == 2) {
        out[n++] = (unsigned char)(bits >> 4);
    } else if (count == 3) {
        // Three characters hold 18 bits: shifting right by 10 yields the first byte and by 2 the
        // second, and the lowest 2 bits are dropped.
        out[n++] = (unsigned char)(bits >> 10);
        out[n++] = (unsigned char)(bits >> 2);
    }
    return n;
}

// Retries on EINTR and loops over short writes. Returns false on an error or a zero-byte write.
static bool _writeAll(int fd, const unsigned char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// Stacks a base64 filter on a socket BIO for fd. BIO_NOCLOSE keeps fd open after BIO_free_all, and
// if either BIO cannot be created, neither is kept.
static BIO *_filter(int fd) {
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *socket = BIO_new_socket(fd, BIO_NOCLOSE);
    if (!b64 || !socket) {
        BIO_free(b64);
        BIO_free(socket);
        return nullptr;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    return BIO_push(b64, socket);
}

/* ------------------------------------------------------------------ Public */

size_t Base64_encode(char *out, const void *data, size_t length) {
    ASSERT(out);
    ASSERT(data || length == 0);
    const unsigned char *in = (const unsigned char *)data;
    size_t n = 0;
    // Each group of up to 3 bytes becomes 4 characters, and a short final group is padded. For
    // example, 4 bytes give one full group plus 2 characters and "==", 8 in all, which matches
    // BASE64_ENCODED_LENGTH(4).
    for (size_t i = 0; i < length; i += 3) {
        uint32_t bits = (uint32_t)in[i] << 16;
        if (i + 1 < length) bits |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < length) bits |= in[i + 2];
        out[n++] = _alphabet[(bits >> 18) & 0x3f];
        out[n++] = _alphabet[(bits >> 12) & 0x3f];
        out[n++] = i + 1 < length ? _alphabet[(bits >> 6) & 0x3f] : '=';
        out[n++] = i + 2 < length ? _alphabet[bits & 0x3f] : '=';
    }
    out[n] = 0;
    return n;
}

size_t Base64_decode(void *out, const char *text) {
    ASSERT(out);
    ASSERT(text);
    size_t n = _decode((unsigned char *)out, text);
    ((unsigned char *)out)[n] = 0;
    return n;
}

size_t Base64_decode_binary(void *out, const char *text) {
    ASSERT(out);
    ASSERT(text);
    return _decode((unsigned char *)out, text);
}

size_t Base64_decode_len(const char *text) {
    ASSERT(text);
    size_t span = _span(text);
    // The count of whole quads times 3, plus the bytes from a partial group, e.g. a span of 6
    // gives 3 + 1 = 4.
    return span / 4 * 3 + (span % 4 == 2 ? 1 : span % 4 == 3 ? 2 : 0);
}

ssize_t Base64_encodeStream(int in, int out) {
    ASSERT(in >= 0);
    ASSERT(out >= 0);
    BIO *chain = _filter(out);
    if (!chain) return -1;
    unsigned char block[STREAM_BLOCK];
    for (;;) {
        ssize_t n = read(in, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A short write through the filter ends the copy, just as end of input or a read error
        // does.
        if (BIO_write(chain, block, (int)n) != n) break;
    }
    (void)BIO_flush(chain);
    // Counts the encoded bytes that reached the socket BIO, not the bytes read from in.
    ssize_t written = (ssize_t)BIO_number_written(BIO_next(chain));
    BIO_free_all(chain);
    return written;
}

ssize_t Base64_decodeStream(int in, int out) {
    ASSERT(in >= 0);
    ASSERT(out >= 0);
    BIO *chain = _filter(in);
    if (!chain) return -1;
    unsigned char block[STREAM_BLOCK];
    ssize_t written = 0;
    // The filter reads and decodes from in. written counts only decoded bytes fully written to
    // out.
    for (int n; (n = BIO_read(chain, block, sizeof(block))) > 0;) {
        if (!_writeAll(out, block, (size_t)n)) break;
        written += n;
    }
    BIO_free_all(chain);
    return written;
}

StringBuffer_T Base64_encodeBuffer(StringBuffer_T sb) {
    ASSERT(sb);
    size_t length = (size_t)StringBuffer_length(sb);
    std::string text(BASE64_ENCODED_LENGTH(length), '\0');
    Base64_encode(text.data(), StringBuffer_toString(sb), length);
    // Passing the text through "%s" keeps any '%' in it from being read as a format directive.
    return StringBuffer_set(sb, "%s", text.c_str());
}

StringBuffer_T Base64_decodeBuffer(StringBuffer_T sb) {
    ASSERT(sb);
    const char *text = StringBuffer_toString(sb);
    // One extra byte holds the null that Base64_decode appends. The content is read back through
    // c_str, so it ends at the first decoded null byte.
    std::string bytes(Base64_decode_len(text) + 1, '\0');
    Base64_decode(bytes.data(), text);
    return StringBuffer_set(sb, "%s", bytes.c_str());
}
