/*
 * Tests a Base64 codec in four ways: in memory, as a stream between descriptors, in place on a
 * StringBuffer, and with null arguments. The encode and decode helpers size their buffers from the
 * library's own length macro and function. They pre-fill the buffers with '?' so that a missing
 * terminator, or a byte written past the end, shows up as a mismatch. The feed and throughStream
 * helpers put the stream functions between two socket pairs, with a writer thread on the input and
 * a reader thread on the output, so a stream call never waits on a buffer that nobody is filling
 * or draining.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestUtil.h"
#include "ssl/Base64.h"
#include "util/StringBuffer.h"

namespace {

std::string encode(const std::string &data) {
    // The '?' fill means that if nothing writes the terminator at out[n], the check below fails
    // instead of passing on a stray zero.
    std::string out(BASE64_ENCODED_LENGTH(data.size()) + 1, '?');
    size_t n = Base64_encode(out.data(), data.data(), data.size());
    EXPECT_EQ('\0', out[n]);
    return out.substr(0, n);
}

// Decodes into a buffer one byte longer than the decoded size and checks the null byte
std::string decode(const std::string &text) {
    size_t expected = Base64_decode_len(text.c_str());
    // Two spare bytes: out[n] must become the null byte and out[n + 1] must stay '?', which shows
    // that decode writes exactly one byte past the data.
    std::string out(expected + 2, '?');
    size_t n = Base64_decode(out.data(), text.c_str());
    EXPECT_EQ(expected, n) << text;
    EXPECT_EQ('\0', out[n]) << text;
    EXPECT_EQ('?', out[n + 1]) << text;
    return out.substr(0, n);
}

std::string allBytes() {
    std::string s;
    // All 256 byte values, including zero and those with the high bit set.
    for (int i = 0; i < 256; i++) s += (char)i;
    return s;
}

// Writes data to one end of a socket pair and closes it; returns the other end
int feed(const std::string &data, std::thread &writer) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // The writer loops because write may take fewer bytes than asked; closing its end is what
    // gives the stream function end of file on fds[0].
    writer = std::thread([fd = fds[1], data] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            // Stops on an error or a zero return, so a closed peer cannot make this loop spin
            // forever.
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(fd);
    });
    return fds[0];
}

// Runs a stream function from a fed descriptor into a socket pair and collects the output
std::string throughStream(ssize_t (*stream)(int, int), const std::string &data, ssize_t *written) {
    std::thread writer, reader;
    int in = feed(data, writer);
    int out[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, out));
    std::string collected;
    // Drains the output while the stream function runs, so the function cannot stall on a full
    // socket buffer; the loop ends only when out[0] is closed.
    reader = std::thread([fd = out[1], &collected] {
        char buf[1024];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) collected.append(buf, (size_t)n);
    });
    *written = stream(in, out[0]);
    // Must come before reader.join(), because the reader sees end of file only once out[0] is
    // closed; otherwise the join would hang.
    close(out[0]);
    writer.join();
    reader.join();
    close(in);
    close(out[1]);
    return collected;
}

} // namespace

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
    struct {
        const char *data, *text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.text, encode(c.data)) << c.data;
        EXPECT_EQ(c.data, decode(c.text)) << c.text;
        EXPECT_EQ(strlen(c.data), Base64_decode_len(c.text)) << c.text;
    }
}

TEST(Base64Test, BinaryDataRoundTripsAtEveryLength) {
    // 263 bytes: one full cycle of byte values plus 7 more.
    std::string bytes = allBytes() + allBytes().substr(0, 7);
    // The lengths leave 1, 2, 0, 2, 0 and 2 bytes over a multiple of 3, so they cover two '=', one
    // '=' and no padding.
    for (size_t length :
         {size_t(1), size_t(2), size_t(3), size_t(254), size_t(255), bytes.size()}) {
        std::string data = bytes.substr(0, length);
        std::string text = encode(data);
        // Four characters per started group of three; for example, 254 gives (254 + 2) / 3 * 4 =
        // 85 * 4 = 340.
        EXPECT_EQ((length + 2) / 3 * 4, text.size());
        EXPECT_EQ(std::string::npos, text.find('\n'));
        EXPECT_EQ(data, decode(text)) << length;
        // The binary form writes the bytes and nothing after them
        std::string out(length + 1, '?');
        // Unlike Base64_decode, the binary form must leave out[length] as '?', so a buffer of
        // exactly the decoded size is enough.
        EXPECT_EQ(length, Base64_decode_binary(out.data(), text.c_str()));
        EXPECT_EQ(data, out.substr(0, length));
        EXPECT_EQ('?', out[length]);
    }
    // Two bytes whose encoding uses both '+' and '/', the alphabet's last two characters.
    EXPECT_EQ("+/8=", encode("\xfb\xff"));
    EXPECT_EQ("\xfb\xff", decode("+/8="));
}

TEST(Base64Test, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    struct {
        const char *text, *expected;
    } cases[] = {
        {"Zm9v!Zm9v", "foo"}, {"Zm9vYg==Zm9v", "foob"}, {"Zm9v\nYmFy", "foo"},    {"Zm9vY", "foo"},
        {"=Zm9v", ""},        {"Zm-9v", "f"},           {"Zm9vYmFy==", "foobar"},
    };
    // Each case stops at the first character outside the alphabet. '=' ends decoding, even at the
    // start. A lone leftover character, as in "Zm9vY", adds no byte, and "Zm" before the '-' still
    // gives its one byte.
    for (auto &c : cases) EXPECT_EQ(c.expected, decode(c.text)) << c.text;
}

TEST(Base64Test, NullArgumentsAreAsserted) {
    char buf[8];
    EXPECT_EQ("AssertException: out", CAUGHT(Base64_encode(nullptr, "a", 1)));
    EXPECT_EQ("AssertException: data || length == 0", CAUGHT(Base64_encode(buf, nullptr, 1)));
    // A null data pointer is allowed when the length is 0, and then nothing is encoded.
    EXPECT_EQ(0u, Base64_encode(buf, nullptr, 0));
    EXPECT_EQ("AssertException: text", CAUGHT(Base64_decode(buf, nullptr)));
    EXPECT_EQ("AssertException: out", CAUGHT(Base64_decode_binary(nullptr, "Zg==")));
    EXPECT_EQ("AssertException: text", CAUGHT(Base64_decode_len(nullptr)));
    EXPECT_EQ("AssertException: in >= 0", CAUGHT(Base64_encodeStream(-1, 1)));
    EXPECT_EQ("AssertException: out >= 0", CAUGHT(Base64_decodeStream(0, -1)));
}

TEST(Base64Test, StreamsEncodeAndDecodeBetweenSockets) {
    std::string data;
    // 40 copies of every byte value make 10240 bytes, so the output crosses many 1024-byte reads
    // of the reader thread.
    for (int i = 0; i < 40; i++) data += allBytes();
    ssize_t written = 0;
    std::string text = throughStream(Base64_encodeStream, data, &written);
    EXPECT_EQ(encode(data), text);
    // The return value of the stream function is the number of bytes it wrote to the output
    // descriptor.
    EXPECT_EQ((ssize_t)text.size(), written);

    std::string back = throughStream(Base64_decodeStream, text, &written);
    EXPECT_EQ(data, back);
    EXPECT_EQ((ssize_t)data.size(), written);

    EXPECT_EQ("Zm9vYmE=", throughStream(Base64_encodeStream, "fooba", &written));
    EXPECT_EQ("fooba", throughStream(Base64_decodeStream, "Zm9vYmE=", &written));
    // Empty input gives no output, and the function reports 0 bytes written.
    EXPECT_EQ("", throughStream(Base64_encodeStream, "", &written));
    EXPECT_EQ(0, written);
}

TEST(Base64Test, StringBufferContentIsReplacedByItsEncodingAndBack) {
    StringBuffer_T sb = StringBuffer_new("Aladdin:open sesame");
    // The buffer itself is returned with its content replaced, so decoding the same buffer
    // restores the original text.
    EXPECT_STREQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", StringBuffer_toString(Base64_encodeBuffer(sb)));
    EXPECT_STREQ("Aladdin:open sesame", StringBuffer_toString(Base64_decodeBuffer(sb)));
    StringBuffer_clear(sb);
    EXPECT_STREQ("", StringBuffer_toString(Base64_encodeBuffer(sb)));
    EXPECT_EQ("AssertException: sb", CAUGHT(Base64_encodeBuffer(nullptr)));
    StringBuffer_free(&sb);
}
