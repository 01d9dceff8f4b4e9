#ifndef CRYPTO_INCLUDED
#define CRYPTO_INCLUDED

#include <cstddef>

/* The cryptographic toolbox: the stored password forms and their verification,
 * hexadecimal digests of texts and descriptors, random identifiers and UUIDs, and
 * constant-time comparison. Every function writes into a caller's buffer and may run on
 * any thread once Crypto_start has run.
 *
 * Buffer sizes: 33 bytes for MD5 and identifiers, 41 for SHA-1, 65 for SHA-256, MD_SIZE
 * for the password forms, the named digests and UUIDs. */

#define MD_SIZE 128
#define CRYPTO_MD5_SIZE 33
#define CRYPTO_SHA1_SIZE 41
#define CRYPTO_SHA256_SIZE 65
#define CRYPTO_ID_SIZE 33

/* The generator behind the password salt, identifiers and UUIDs: OpenSSL's, by default.
 * Returns true when length random bytes were written. Replaced only by tests that need a
 * failing generator. */
extern bool (*Crypto_RandomSource)(unsigned char *buffer, int length);

/* Seeds OpenSSL's generator and initialises libsodium; AssertException when libsodium
 * cannot start */
void Crypto_start(void);
void Crypto_stop(void);

/* The salted SHA-256 form '#' salt '#' digest (98 characters) into result; null when no
 * salt can be drawn or the digest fails */
char *Crypto_shaPassword(const char *password, char *result);
/* True when password matches the salted SHA-256 form in credentials */
bool Crypto_shaAuth(const char *password, const char *credentials);
/* The Argon2id form of libsodium into result; null when the library fails */
char *Crypto_sodiumPassword(const char *password, char *result);
/* True when password matches the Argon2id form in credentials */
bool Crypto_sodiumAuth(const char *password, const char *credentials);

/* Lower-case hexadecimal digests of the text's bytes; null when the digest fails */
char *Crypto_md5(const char *text, char *result);
char *Crypto_sha1(const char *text, char *result);
char *Crypto_sha256(const char *text, char *result);
/* The digest named algorithm ("md5", "sha1", "sha256", ...) of text; null for a name
 * OpenSSL does not know; a digest of more than 63 bytes is an assertion failure */
char *Crypto_digest(const char *algorithm, const char *text, char *result);
/* The same over everything read from the descriptor in until end of input; null when a
 * read fails and the descriptor is not readable at once */
char *Crypto_digestStream(const char *algorithm, int in, char *result);

/* The HMAC-SHA256 of text under the process's secret key, as 64 lower-case hexadecimal
 * characters into result (CRYPTO_SHA256_SIZE). The key is 32 bytes of the generator,
 * drawn by Crypto_start (or the first call) and never shown; null while no key can be
 * drawn */
char *Crypto_serverMac(const char *text, char *result);

/* 16 random bytes as 32 lower-case hexadecimal characters; null when the generator
 * fails */
char *Crypto_sessionId(char *id);
char *Crypto_random(char *id);
/* A random (version 4) UUID text of 36 characters; null when the generator fails */
char *Crypto_uuid(char *result);
/* 0 when the first length bytes of a and b are equal, compared in constant time; -1
 * otherwise, for a null argument and for length 0 */
int Crypto_compare(const void *a, const void *b, size_t length);

#endif
