/*
 * Tests the crypto helpers: named and direct digests against fixed vectors, a keyed server MAC,
 * and two password forms, salted SHA-256 and argon2id. It also covers random session identifiers
 * and UUIDs, a length-bounded compare, and the random sources. Exact puts a text in a heap block
 * of exactly its size, so any read past the terminator shows under a memory checker. debugOutput
 * switches Container_Debug on for one call and returns what that call printed. FailingGenerator
 * swaps Crypto_RandomSource for a source that always fails and puts the saved one back when the
 * object goes out of scope; any test relying on failure must keep that object alive for the calls
 * it checks.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "ssl/Crypto.h"
#include "ssl/Entropy.h"
#include "ssl/Random.h"

namespace {

// A heap copy of exactly the text's size, so that reading past its end shows under ASan
struct Exact {
    std::unique_ptr<char[]> p;
    // Copies the terminating null too, so the block ends right after it.
    explicit Exact(const std::string &s) : p(new char[s.size() + 1]) {
        memcpy(p.get(), s.c_str(), s.size() + 1);
    }
    const char *get() const { return p.get(); }
};

// Runs a call with Container_Debug at 1 and returns what it printed on standard output
template <typename F> std::string debugOutput(F call) {
    int saved = Container_Debug;
    // Debug printing is enabled only for this call and restored afterwards, so other tests see the
    // previous setting.
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    call();
    Container_Debug = saved;
    return testing::internal::GetCapturedStdout();
}

bool isHex(const std::string &s) {
    // Only lowercase hex digits pass, so uppercase output would fail these checks.
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Makes the generator behind salts and identifiers fail while the object lives
struct FailingGenerator {
    bool (*saved)(unsigned char *, int);
    FailingGenerator() : saved(Crypto_RandomSource) {
        // A lambda without captures converts to the plain function pointer that
        // Crypto_RandomSource holds.
        Crypto_RandomSource = [](unsigned char *, int) { return false; };
    }
    ~FailingGenerator() { Crypto_RandomSource = saved; }
};

} // namespace

TEST(CryptoTest, DigestsMatchTheStandardVectors) {
    struct {
        const char *algorithm, *text, *expected;
    } cases[] = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (auto &c : cases) {
        char byName[MD_SIZE], direct[MD_SIZE];
        EXPECT_STREQ(c.expected, Crypto_digest(c.algorithm, c.text, byName)) << c.algorithm;
        // Each case also goes through the function for its algorithm, which must return the buffer
        // it was given.
        char *r = strcmp(c.algorithm, "md5") == 0    ? Crypto_md5(c.text, direct)
                  : strcmp(c.algorithm, "sha1") == 0 ? Crypto_sha1(c.text, direct)
                                                     : Crypto_sha256(c.text, direct);
        EXPECT_EQ(direct, r);
        EXPECT_STREQ(c.expected, direct) << c.algorithm << " of '" << c.text << "'";
    }
    char buf[MD_SIZE];
    // The lookup by name ignores case.
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", Crypto_digest("MD5", "abc", buf));
}

/* The server's MAC is keyed: 64 hexadecimal characters, the same for the same text within
 * the process, unlike the plain digest and unlike another text's */
TEST(CryptoTest, ServerMacIsKeyedAndStable) {
    char a[CRYPTO_SHA256_SIZE], b[CRYPTO_SHA256_SIZE], digest[CRYPTO_SHA256_SIZE];
    ASSERT_NE(nullptr, Crypto_serverMac("0123456789abcdef0123456789abcdef", a));
    EXPECT_EQ(64u, strlen(a));
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 64u);
    ASSERT_NE(nullptr, Crypto_serverMac("0123456789abcdef0123456789abcdef", b));
    EXPECT_STREQ(a, b);
    // Differs from the plain SHA-256 of the same text, so something besides the text goes into the
    // MAC.
    EXPECT_STRNE(a, Crypto_sha256("0123456789abcdef0123456789abcdef", digest));
    ASSERT_NE(nullptr, Crypto_serverMac("0123456789abcdef0123456789abcdee", b));
    EXPECT_STRNE(a, b);
    // Empty text is accepted and gives a different MAC.
    EXPECT_STRNE(a, Crypto_serverMac("", b));
    EXPECT_EQ("AssertException: text", CAUGHT(Crypto_serverMac(nullptr, b)));
}

TEST(CryptoTest, DigestByNameRefusesUnknownAndOversizedDigests) {
    char buf[MD_SIZE];
    // r starts as a non-null value, so a null result can only come from the call itself.
    char *r = &buf[0];
    std::string out = debugOutput([&] { r = Crypto_digest("nosuchdigest", "abc", buf); });
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ("Crypto: digest algorithm nosuchdigest not supported\n", out);
    // Without debugging nothing is printed
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, Crypto_digest("nosuchdigest", "abc", buf));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    // A SHA-512 digest is 64 bytes, or 128 hex characters, and the assertion refuses it: MD_SIZE
    // is at most 128, which still leaves room for SHA-256's 64 characters.
    EXPECT_EQ("AssertException: (mdlen * 2) < MD_SIZE", CAUGHT(Crypto_digest("sha512", "a", buf)));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // With the writer closed, the read end gives end of file at once, so nothing can block here.
    close(fds[1]);
    EXPECT_EQ("AssertException: (mdlen * 2) < MD_SIZE",
              CAUGHT(Crypto_digestStream("sha512", fds[0], buf)));
    close(fds[0]);
    EXPECT_EQ("AssertException: result", CAUGHT(Crypto_md5("abc", nullptr)));
    EXPECT_EQ("AssertException: text", CAUGHT(Crypto_sha256(nullptr, buf)));
}

TEST(CryptoTest, DigestStreamReadsTheWholeDescriptor) {
    char path[] = "/tmp/crypto-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file stays reachable through fd and is removed when fd is closed.
    unlink(path);
    // Several 4096-byte blocks and a partial one
    std::string content;
    // Appends "i," until at least 10000 bytes, which is two full 4096-byte blocks and part of a
    // third.
    for (int i = 0; content.size() < 10000; i++) content += std::to_string(i) + ",";
    ASSERT_EQ((ssize_t)content.size(), write(fd, content.data(), content.size()));
    for (const char *algorithm : {"md5", "sha1", "sha256"}) {
        // Each digest reads to end of file, so the offset is rewound before the next algorithm.
        ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
        char fromFd[MD_SIZE], fromText[MD_SIZE];
        EXPECT_STREQ(Crypto_digest(algorithm, content.c_str(), fromText),
                     Crypto_digestStream(algorithm, fd, fromFd))
            << algorithm;
    }
    char buf[MD_SIZE];
    // An unknown algorithm gives null even when the descriptor is readable.
    EXPECT_EQ(nullptr, Crypto_digestStream("nosuchdigest", fd, buf));
    close(fd);
    EXPECT_EQ("AssertException: in >= 0", CAUGHT(Crypto_digestStream("md5", -1, buf)));
    // A descriptor that cannot be read gives no digest
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // read on a directory descriptor fails, and the digest is null rather than that of empty
    // input.
    EXPECT_EQ(nullptr, Crypto_digestStream("md5", dir, buf));
    close(dir);

    // An empty non-blocking pipe whose writer is still open cannot be read at once
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    // The read fails with EAGAIN, which also gives null.
    EXPECT_EQ(nullptr, Crypto_digestStream("md5", fds[0], buf));
    ASSERT_EQ(3, write(fds[1], "abc", 3));
    close(fds[1]);
    // Once "abc" is written and the writer closed, the result matches the MD5 vector for "abc"
    // above.
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", Crypto_digestStream("md5", fds[0], buf));
    close(fds[0]);
}

TEST(CryptoTest, ShaPasswordFormIsSaltedAndVerified) {
    char form[MD_SIZE], other[MD_SIZE];
    ASSERT_EQ(form, Crypto_shaPassword("s3cret", form));
    std::string f = form;
    // 98 = '#' + 32 hex digits of salt + '#' + 64 hex digits of SHA-256.
    ASSERT_EQ(98u, f.size());
    EXPECT_EQ('#', f[0]);
    EXPECT_EQ('#', f[33]);
    EXPECT_TRUE(isHex(f.substr(1, 32)));
    EXPECT_TRUE(isHex(f.substr(34)));
    // The digest is of the salt's hexadecimal text followed by the password
    char digest[CRYPTO_SHA256_SIZE];
    EXPECT_EQ(f.substr(34), Crypto_sha256((f.substr(1, 32) + "s3cret").c_str(), digest));

    EXPECT_TRUE(Crypto_shaAuth("s3cret", form));
    // Near misses: a trailing space, a changed case, a dropped character, an unrelated text and a
    // trailing newline.
    for (const char *wrong : {"s3cret ", "S3cret", "s3cre", "x", "s3cret\n"})
        EXPECT_FALSE(Crypto_shaAuth(wrong, form)) << wrong;

    ASSERT_NE(nullptr, Crypto_shaPassword("s3cret", other));
    // A second form for the same password gets a new salt and so a new digest, yet both verify.
    EXPECT_NE(f.substr(1, 32), std::string(other).substr(1, 32));
    EXPECT_NE(f.substr(34), std::string(other).substr(34));
    EXPECT_TRUE(Crypto_shaAuth("s3cret", other));

    // A known form built by hand
    std::string salt = "00112233445566778899aabbccddeeff";
    std::string known = "#" + salt + "#" + Crypto_sha256((salt + "pw").c_str(), digest);
    EXPECT_TRUE(Crypto_shaAuth("pw", known.c_str()));
    // Characters after the 64 of the digest are not looked at
    EXPECT_TRUE(Crypto_shaAuth("pw", (known + "trailing").c_str()));

    // Long passwords: what is written can be verified
    std::string longPassword(300, 'p');
    // 300 characters is more than the 256-character limit for stored credentials, but that limit
    // is on the stored form, which stays 98 characters.
    ASSERT_NE(nullptr, Crypto_shaPassword(longPassword.c_str(), form));
    EXPECT_TRUE(Crypto_shaAuth(longPassword.c_str(), form));
}

TEST(CryptoTest, ShaAuthRefusesMalformedCredentials) {
    char form[MD_SIZE];
    ASSERT_NE(nullptr, Crypto_shaPassword("pw", form));
    std::string f = form;
    // The debug text tells which check refused: a malformed layout and an overlong text each print
    // a message, while a short digest is refused silently.
    struct {
        const char *what;
        std::string credentials;
        const char *debug;
    } cases[] = {
        {"only the leading '#'", "#", "Crypto_shaAuth: invalid formated credentials\n"},
        {"no second '#'", f.substr(0, 33) + f.substr(34),
         "Crypto_shaAuth: invalid formated credentials\n"},
        {"digest cut to 63", f.substr(0, 97), ""},
        {"digest cut to nothing", f.substr(0, 34), ""},
        {"257 characters", f + std::string(159, 'a'),
         "Crypto_shaAuth: invalid credentials, longer than 256\n"},
        {"oversized without any '#'", std::string(5000, 'x'),
         "Crypto_shaAuth: invalid credentials, longer than 256\n"},
        {"md5 form", "900150983cd24fb0d6963f7d28e17f72",
         "Crypto_shaAuth: invalid formated credentials\n"},
    };
    for (auto &c : cases) {
        // Each credential goes through Exact, so a scan past its terminator would show under a
        // memory checker.
        Exact exact(c.credentials);
        // Starts true so that a refusal has to be written by the call.
        bool accepted = true;
        std::string out = debugOutput([&] { accepted = Crypto_shaAuth("pw", exact.get()); });
        EXPECT_FALSE(accepted) << c.what;
        EXPECT_EQ(c.debug, out) << c.what;
    }
    // 256 characters are still read: the form followed by 158 ignored characters
    EXPECT_TRUE(Crypto_shaAuth("pw", Exact(f + std::string(158, 'a')).get()));
}

TEST(CryptoTest, PasswordArgumentsAreAsserted) {
    char form[MD_SIZE];
    struct {
        // Each CAUGHT runs while the array is built and stores the exception text, or an empty
        // string if there was none.
        std::string caught, expected;
    } cases[] = {
        {CAUGHT(Crypto_shaPassword(nullptr, form)), "AssertException: STR_DEF(password)"},
        {CAUGHT(Crypto_shaPassword("", form)), "AssertException: STR_DEF(password)"},
        {CAUGHT(Crypto_shaPassword("pw", nullptr)), "AssertException: result"},
        {CAUGHT(Crypto_shaAuth("", "#a#b")), "AssertException: STR_DEF(password)"},
        {CAUGHT(Crypto_shaAuth("pw", "")), "AssertException: STR_DEF(credentials)"},
        {CAUGHT(Crypto_shaAuth("pw", nullptr)), "AssertException: STR_DEF(credentials)"},
        {CAUGHT(Crypto_sodiumPassword("", form)), "AssertException: STR_DEF(password)"},
        {CAUGHT(Crypto_sodiumPassword("pw", nullptr)), "AssertException: result"},
        {CAUGHT(Crypto_sodiumAuth(nullptr, "$x")), "AssertException: STR_DEF(password)"},
        {CAUGHT(Crypto_sodiumAuth("pw", "")), "AssertException: STR_DEF(credentials)"},
    };
    for (auto &c : cases) EXPECT_EQ(c.expected, c.caught);
}

TEST(CryptoTest, NothingRandomIsMadeWhenTheGeneratorFails) {
    char form[MD_SIZE], id[CRYPTO_ID_SIZE], uuid[MD_SIZE];
    // Preset text shows whether a failed call wrote anything into the buffer.
    strcpy(form, "untouched");
    {
        // Everything made from random bytes must return null while this object lives.
        FailingGenerator failing;
        EXPECT_EQ(nullptr, Crypto_shaPassword("pw", form));
        EXPECT_EQ(nullptr, Crypto_sessionId(id));
        EXPECT_EQ(nullptr, Crypto_random(id));
        EXPECT_EQ(nullptr, Crypto_uuid(uuid));
    }
    EXPECT_STREQ("untouched", form); // no half-made form is left for a caller to store
    // The original source is back once the scope has ended.
    ASSERT_NE(nullptr, Crypto_shaPassword("pw", form));
    EXPECT_TRUE(Crypto_shaAuth("pw", form));
}

TEST(CryptoTest, SodiumFormRoundTrips) {
    char form[MD_SIZE];
    // The call returns its result buffer on success.
    ASSERT_EQ(form, Crypto_sodiumPassword("correct horse", form));
    std::string f = form;
    EXPECT_EQ(0u, f.find("$argon2id$")) << f;
    EXPECT_NE(std::string::npos, f.find("m=1024,t=3,")) << f; // 1 MiB, 3 passes
    EXPECT_TRUE(Crypto_sodiumAuth("correct horse", form));
    EXPECT_FALSE(Crypto_sodiumAuth("correct horsE", form));
    char again[MD_SIZE];
    ASSERT_NE(nullptr, Crypto_sodiumPassword("correct horse", again));
    EXPECT_NE(f, again); // a fresh salt each time
    // A malformed argon2id text and a SHA form are both refused rather than raising an exception.
    EXPECT_FALSE(Crypto_sodiumAuth("correct horse", "$argon2id$garbage"));
    EXPECT_FALSE(Crypto_sodiumAuth("correct horse", "#00#11"));
    // A stored text longer than any form is refused before the library reads it
    EXPECT_FALSE(Crypto_sodiumAuth("correct horse", Exact(f + std::string(200, 'A')).get()));
}

TEST(CryptoTest, IdentifiersAndUuidsAreRandomAndWellFormed) {
    // One set across all rounds and all three kinds, so all 12 values must differ.
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) {
        char id[CRYPTO_ID_SIZE], random[CRYPTO_ID_SIZE], uuid[MD_SIZE];
        ASSERT_EQ(id, Crypto_sessionId(id));
        ASSERT_EQ(random, Crypto_random(random));
        ASSERT_EQ(uuid, Crypto_uuid(uuid));
        for (std::string s : {std::string(id), std::string(random)}) {
            // Identifiers are 32 lowercase hex characters.
            EXPECT_EQ(32u, s.size());
            EXPECT_TRUE(isHex(s)) << s;
            EXPECT_TRUE(seen.insert(s).second) << s;
        }
        std::string u = uuid;
        ASSERT_EQ(36u, u.size());
        for (size_t k = 0; k < u.size(); k++)
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ('-', u[k]) << u;
            else
                EXPECT_TRUE(isHex(u.substr(k, 1))) << u;
        // Position 14 is the version digit 4, and position 19 is one of 8, 9, a or b, the variant
        // bits of a random UUID.
        EXPECT_EQ('4', u[14]) << u;
        EXPECT_NE(std::string::npos, std::string("89ab").find(u[19])) << u;
        EXPECT_TRUE(seen.insert(u).second) << u;
    }
    EXPECT_EQ("AssertException: id", CAUGHT(Crypto_sessionId(nullptr)));
    EXPECT_EQ("AssertException: id", CAUGHT(Crypto_random(nullptr)));
    EXPECT_EQ("AssertException: result", CAUGHT(Crypto_uuid(nullptr)));
}

TEST(CryptoTest, CompareIsExactAndRefusesNothingToCompare) {
    struct {
        const char *a, *b;
        size_t length;
        int expected;
    } cases[] = {
        {"abcdef", "abcdef", 6, 0},  {"abcdef", "abcdeF", 6, -1}, {"abcdef", "abcdeF", 5, 0},
        {"Abcdef", "abcdef", 6, -1}, {"abc", "abc", 0, -1},       {nullptr, "abc", 3, -1},
        {"abc", nullptr, 3, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expected, Crypto_compare(c.a, c.b, c.length))
            << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null") << " " << c.length;
}

TEST(CryptoTest, RandomBytesAndNumbersVary) {
    // Zero-filled, so a call that fills nothing would make the two buffers compare equal.
    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_TRUE(Random_bytes(a, sizeof(a)));
    EXPECT_TRUE(Random_bytes(b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
    EXPECT_NE(Random_number(), Random_number());
}

TEST(CryptoTest, StartCanRunAgain) {
    // An empty CAUGHT string means the repeated start raised no exception.
    EXPECT_EQ("", CAUGHT(Crypto_start()));
    EXPECT_EQ("", CAUGHT(Entropy_start()));
    char id[CRYPTO_ID_SIZE];
    // The generator still works after the restart.
    EXPECT_NE(nullptr, Crypto_sessionId(id));
}
