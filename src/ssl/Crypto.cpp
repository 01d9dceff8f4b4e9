#include "ssl/Crypto.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "ssl/Entropy.h"

#ifndef STR_DEF
#define STR_DEF(s) ((s) && *(s))
#endif

// Longest stored salted SHA-256 form looked at, and the join of salt and password
#define CREDENTIALS_MAX 256
#define SALTED_SIZE 256
#define SALT_BYTES 16
#define SHA256_HEX 64
// Blocks read from a descriptor
#define STREAM_BLOCK 4096
// Argon2id limits of the stored form
#define SODIUM_OPSLIMIT 3
#define SODIUM_MEMLIMIT 1048576

static_assert(crypto_pwhash_STRBYTES <= MD_SIZE, "the Argon2id form must fit a result buffer");

static bool _randBytes(unsigned char *buffer, int length) {
    return RAND_bytes(buffer, length) == 1;
}

bool (*Crypto_RandomSource)(unsigned char *buffer, int length) = _randBytes;

struct _MdFree {
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct _CtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
typedef std::unique_ptr<EVP_MD, _MdFree> _Md;
typedef std::unique_ptr<EVP_MD_CTX, _CtxFree> _Ctx;

/* ------------------------------------------------------------------ Private */

// Two lower-case hexadecimal digits per byte, high nibble first, and a null byte
static char *_hex(const unsigned char *data, size_t length, char *result) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        result[2 * i] = digits[data[i] >> 4];
        result[2 * i + 1] = digits[data[i] & 0x0f];
    }
    result[2 * length] = 0;
    return result;
}

static char *_digest(const EVP_MD *md, const void *data, size_t length, char *result) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!md || EVP_Digest(data, length, value, &n, md, nullptr) != 1) return nullptr;
    return _hex(value, n, result);
}

// The digest a name stands for, or null with a debug report
static _Md _fetch(const char *algorithm) {
    _Md md(EVP_MD_fetch(nullptr, algorithm, nullptr));
    if (!md) Error_debug("Crypto: digest algorithm %s not supported\n", algorithm);
    return md;
}

static void _checkSize(const EVP_MD *md) {
    int mdlen = EVP_MD_get_size(md);
    ASSERT((mdlen * 2) < MD_SIZE);
}

// SHA-256 of the salt text followed by the password, at most 255 characters in all
static char *_saltedSha256(const char *salt, size_t saltLength, const char *password,
                           char *result) {
    char salted[SALTED_SIZE];
    size_t n = saltLength < SALTED_SIZE - 1 ? saltLength : SALTED_SIZE - 1;
    memcpy(salted, salt, n);
    size_t p = strnlen(password, SALTED_SIZE - 1 - n);
    memcpy(salted + n, password, p);
    char *digest = _digest(EVP_sha256(), salted, n + p, result);
    sodium_memzero(salted, sizeof(salted));
    return digest;
}

static bool _readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The process's secret key of Crypto_serverMac, drawn once
static std::mutex _keyLock;
static unsigned char _key[32];
static bool _keyDrawn = false;

static bool _drawKey(void) {
    std::lock_guard<std::mutex> guard(_keyLock);
    if (!_keyDrawn) _keyDrawn = Crypto_RandomSource(_key, sizeof(_key));
    return _keyDrawn;
}

static char *_randomId(char *id) {
    unsigned char bytes[16];
    if (!Crypto_RandomSource(bytes, sizeof(bytes))) return nullptr;
    return _hex(bytes, sizeof(bytes), id);
}

/* ------------------------------------------------------------------ Public */

void Crypto_start(void) {
    Entropy_start();
    if (sodium_init() < 0) THROW(AssertException, "Could not initialise libsodium\n");
    _drawKey();
}

void Crypto_stop(void) {
    Entropy_stop();
}

/* '#', 32 hexadecimal characters of salt, '#', and the SHA-256 of the salt text and the
 * password. Without a salt there is no form: a form the verifier would refuse must never
 * reach storage. */
char *Crypto_shaPassword(const char *password, char *result) {
    ASSERT(STR_DEF(password));
    ASSERT(result);
    unsigned char raw[SALT_BYTES];
    if (!Crypto_RandomSource(raw, sizeof(raw))) return nullptr;
    char salt[2 * SALT_BYTES + 1];
    _hex(raw, sizeof(raw), salt);
    char digest[CRYPTO_SHA256_SIZE];
    if (!_saltedSha256(salt, 2 * SALT_BYTES, password, digest)) return nullptr;
    snprintf(result, MD_SIZE, "#%s#%s", salt, digest);
    return result;
}

bool Crypto_shaAuth(const char *password, const char *credentials) {
    ASSERT(STR_DEF(password));
    ASSERT(STR_DEF(credentials));
    if (strnlen(credentials, CREDENTIALS_MAX + 1) > CREDENTIALS_MAX) {
        Error_debug("Crypto_shaAuth: invalid credentials, longer than %d\n", CREDENTIALS_MAX);
        return false;
    }
    const char *salt = credentials + 1;
    const char *end = strchr(salt, '#');
    if (!end) {
        Error_debug("Crypto_shaAuth: invalid formated credentials\n");
        return false;
    }
    const char *stored = end + 1;
    // A cut digest is refused here, before the comparison could read past its end
    if (strnlen(stored, SHA256_HEX) < SHA256_HEX) return false;
    char digest[CRYPTO_SHA256_SIZE];
    if (!_saltedSha256(salt, (size_t)(end - salt), password, digest)) return false;
    return sodium_memcmp(digest, stored, SHA256_HEX) == 0;
}

char *Crypto_sodiumPassword(const char *password, char *result) {
    ASSERT(STR_DEF(password));
    ASSERT(result);
    if (crypto_pwhash_str(result, password, strlen(password), SODIUM_OPSLIMIT, SODIUM_MEMLIMIT) !=
        0)
        return nullptr;
    return result;
}

bool Crypto_sodiumAuth(const char *password, const char *credentials) {
    ASSERT(STR_DEF(password));
    ASSERT(STR_DEF(credentials));
    // No form of the library is this long: refuse it before the library reads it
    if (strnlen(credentials, crypto_pwhash_STRBYTES) >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(credentials, password, strlen(password)) == 0;
}

char *Crypto_md5(const char *text, char *result) {
    ASSERT(text);
    ASSERT(result);
    return _digest(EVP_md5(), text, strlen(text), result);
}

char *Crypto_sha1(const char *text, char *result) {
    ASSERT(text);
    ASSERT(result);
    return _digest(EVP_sha1(), text, strlen(text), result);
}

char *Crypto_sha256(const char *text, char *result) {
    ASSERT(text);
    ASSERT(result);
    return _digest(EVP_sha256(), text, strlen(text), result);
}

char *Crypto_digest(const char *algorithm, const char *text, char *result) {
    ASSERT(algorithm);
    ASSERT(text);
    ASSERT(result);
    _Md md = _fetch(algorithm);
    if (!md) return nullptr;
    _checkSize(md.get());
    return _digest(md.get(), text, strlen(text), result);
}

char *Crypto_digestStream(const char *algorithm, int in, char *result) {
    ASSERT(algorithm);
    ASSERT(in >= 0);
    ASSERT(result);
    _Md md = _fetch(algorithm);
    if (!md) return nullptr;
    _checkSize(md.get());
    _Ctx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return nullptr;
    unsigned char block[STREAM_BLOCK];
    for (;;) {
        ssize_t n = read(in, block, sizeof(block));
        if (n == 0) break;
        if (n < 0) {
            // Retry an interrupted read, or one that found nothing yet on a descriptor
            // that has since become readable; give up on anything else
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && _readable(in)) continue;
            return nullptr;
        }
        if (EVP_DigestUpdate(ctx.get(), block, (size_t)n) != 1) return nullptr;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1) return nullptr;
    return _hex(value, length, result);
}

char *Crypto_sessionId(char *id) {
    ASSERT(id);
    return _randomId(id);
}

char *Crypto_random(char *id) {
    ASSERT(id);
    return _randomId(id);
}

/* Version 4 in the high nibble of the third group and the RFC 4122 variant in the top
 * bits of the fourth, whatever the byte order */
char *Crypto_uuid(char *result) {
    ASSERT(result);
    unsigned char b[16];
    if (!Crypto_RandomSource(b, sizeof(b))) return nullptr;
    uint32_t first;
    uint16_t second, third;
    memcpy(&first, b, sizeof(first));
    memcpy(&second, b + 4, sizeof(second));
    memcpy(&third, b + 6, sizeof(third));
    third = (uint16_t)((third & 0x0fff) | 0x4000);
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
    snprintf(result, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, second, third,
             b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return result;
}

char *Crypto_serverMac(const char *text, char *result) {
    ASSERT(text);
    ASSERT(result);
    if (!_drawKey()) return nullptr;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), _key, sizeof(_key), (const unsigned char *)text, strlen(text), mac,
              &length) ||
        length != SHA256_HEX / 2)
        return nullptr;
    return _hex(mac, length, result);
}

int Crypto_compare(const void *a, const void *b, size_t length) {
    if (!a || !b || length == 0) return -1;
    return sodium_memcmp(a, b, length) == 0 ? 0 : -1;
}
