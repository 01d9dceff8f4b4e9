/*
 * Exercises the socket input stream against a peer played through a SocketPair: finding a request
 * head among the buffered bytes, reading single bytes, lines, text and blocks, decoding chunked
 * bodies, and telling a closed peer apart from an empty read. The fixture wraps pair.near in a
 * stream with a zero timeout, so a read with nothing buffered gives -1 at once instead of waiting.
 * Each test sends on the far end first and then reads. Chunk framing faults are checked by the
 * debug message each one prints to stdout while Container_Debug is set, and TearDown clears that
 * flag again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Container.h"
#include "SocketPair.h"
#include "TestUtil.h"
#include "io/InputStream.h"
#include "system/Arena.h"

namespace {

struct InputStreamTest : ::testing::Test {
    SocketPair pair;
    // The fixture's stream, made in SetUp on the near socket and freed in TearDown; tests that
    // need other settings build their own stream from a fresh SocketPair.
    InputStream_T S = nullptr;
    void SetUp() override {
        S = InputStream_new(pair.near);
        // With no wait, reads and head searches report what is buffered now, which lets the tests
        // see exactly where the sent input runs out.
        InputStream_setTimeout(S, 0);
    }
    void TearDown() override {
        InputStream_free(&S);
        // The framing test switches debug output on; clearing it here keeps it from printing
        // during later tests.
        Container_Debug = 0;
    }
    // Collects bytes until the stream returns -1, which ends both a decoded chunked body and plain
    // input that has run dry within the timeout.
    std::string readAll() {
        std::string out;
        int c;
        while ((c = InputStream_read(S)) != -1) out += (char)c;
        return out;
    }
    // The body is sent before chunked mode is turned on, so the decoder finds it already buffered;
    // with an empty body it decodes whatever is on the wire already.
    std::string readChunked(const std::string &body) {
        pair.send(body);
        InputStream_setChunked(S, true);
        return readAll();
    }
};

} // namespace

// Each expected value is the head's length including the blank line that ends it, or 0 while more
// input could still complete it. Example: "GET / HTTP/1.1\r\n" is 16 bytes, "Host: a\r\n" is 9
// more, and the closing "\r\n" brings it to 27.
TEST_F(InputStreamTest, HeadEndsAtBlankLineWithOrWithoutCarriageReturns) {
    struct {
        std::string data;
        int expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.0\n\nX", 16},
        {"GET / HTTP/1.0\n\n", 16}, // bare ending as the very last bytes
        {"GET / HTTP/1.0\n\r\n", 17},
        {"GET / HTTP/1.0\r\n", 0},
        {"GET / HTTP/1.0\n\r", 0}, // may still become "\n\r\n"
        {"GET / HTTP/1.0\r", 0},   // may still become "\r\n"
        // a bare CR never ends a line: the head is cut after it, for the parser to refuse,
        // instead of waiting for an end that never comes
        {"GET / HTTP/1.0\rHost: a\r\r", 15},
        {"GET / HTTP/1.0\r\nHost: a\r\r\n", 24},
        {"GET / HTTP/1.0\n\rX", 16},
        // a complete head goes to the parser whole, and a CR in the body is no concern
        {"GET / HTTP/1.0\rX\n\n", 18},
        {"GET / HTTP/1.0\r\n\r\nbo\rdy", 18},
    };
    // Each case gets its own pair and stream, so bytes left over from one case cannot complete the
    // head of another.
    for (auto &c : cases) {
        SocketPair p;
        InputStream_T in = InputStream_new(p.near);
        p.send(c.data);
        char *head = nullptr;
        // The return value is the head length; head is pointed at the stream's buffered bytes and
        // is read only when the length is positive.
        EXPECT_EQ(InputStream_hasRequest(in, &head), c.expected) << c.data;
        if (c.expected > 0) {
            // Only the head's bytes are compared, because anything after the blank line, such as
            // "body", stays buffered and is not counted in the length.
            EXPECT_EQ(std::string(head, (size_t)c.expected), c.data.substr(0, (size_t)c.expected));
        }
        InputStream_free(&in);
    }
}

TEST_F(InputStreamTest, SplitHeadIsFoundWhenTheRestArrivesAndBodyFollows) {
    char *head = nullptr;
    // Nothing has been sent and the timeout is zero, so the search reports an incomplete head
    // rather than waiting.
    EXPECT_EQ(InputStream_hasRequest(S, &head), 0); // nothing yet
    pair.send("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r");
    // The bytes end in a lone CR that may still become CR LF, so the head is not complete yet.
    EXPECT_EQ(InputStream_hasRequest(S, &head), 0);
    pair.send("\nbody");
    // 39 is 18 bytes of request line, 19 of "Content-Length: 4\r\n" and 2 for the blank line,
    // found once the LF arrives with the body behind it.
    int n = InputStream_hasRequest(S, &head);
    ASSERT_EQ(n, 39);
    EXPECT_EQ(std::string(head, 39), "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    char body[8] = {0};
    // Block reads start at the first byte after the head, so hasRequest has already taken the head
    // off the stream and the body comes out alone.
    EXPECT_EQ(InputStream_readBytes(S, body, 4), 4);
    EXPECT_STREQ(body, "body");
}

// Leading line ends before the request line are skipped only up to a limit; the head length still
// counts them.
TEST_F(InputStreamTest, AtMostElevenLeadingLineEndsAreTolerated) {
    for (int leading : {11, 12}) {
        SocketPair p;
        InputStream_T in = InputStream_new(p.near);
        std::string data = std::string((size_t)leading, '\n');
        // Characters alternate CR and LF starting with CR: eleven give five CR LF pairs and a lone
        // CR before "GET", twelve give six full pairs.
        for (int i = 0; i < leading; i += 2) data[(size_t)i] = '\r';
        data += "GET / HTTP/1.1\r\n\r\n";
        p.send(data);
        char *head = nullptr;
        // With eleven the whole input is the head (11 + 18 = 29 bytes); with twelve the stream
        // refuses the input with -1.
        EXPECT_EQ(InputStream_hasRequest(in, &head), leading == 11 ? (int)data.size() : -1)
            << leading;
        InputStream_free(&in);
    }
}

TEST_F(InputStreamTest, FullBufferWithoutHeadEndIsTooLarge) {
    // "GET /" is 5 bytes, so this fills exactly 8192 bytes with no line end, and the blank line
    // can only arrive after the buffer has no room left.
    std::string data = "GET /" + std::string(8192 - 5, 'a');
    // Sent from a thread, since a blocking write of over 8 KB can wait for the reader while the
    // stream is polled here.
    std::thread peer([&] { pair.send(data + "\r\n\r\n"); });
    char *head = nullptr;
    int r = 0;
    // Up to 200 tries 5 ms apart, about one second, because each call returns at once with the
    // zero timeout.
    for (int i = 0; i < 200 && r == 0; i++) {
        r = InputStream_hasRequest(S, &head);
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peer.join();
    // -2 tells a head that cannot fit in the buffer, as opposed to -1 for a closed peer.
    EXPECT_EQ(r, -2);
    // The buffer is NUL-terminated one past its 8192 bytes, so head can be used as a string even
    // when it is cut off.
    EXPECT_EQ(head[8192], '\0');
    EXPECT_EQ(std::string(head, 5), "GET /");
}

TEST_F(InputStreamTest, ClosedPeerAndTimeoutAreTold) {
    char *head = nullptr;
    // No data and no wait: -1 for a read, nothing marked
    EXPECT_EQ(InputStream_read(S), -1);
    EXPECT_FALSE(InputStream_isClosed(S));
    EXPECT_FALSE(Inputstream_peerClosed(S));
    // Data arriving within the timeout is waited for
    InputStream_setTimeout(S, 2000);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.send("z");
    });
    // The byte sent 50 ms later arrives within the wait, so the read returns it instead of -1.
    EXPECT_EQ(InputStream_read(S), 'z');
    peer.join();
    pair.closeFar();
    // With the far end closed, a read ends at once with -1 and records that the peer went away.
    EXPECT_EQ(InputStream_read(S), -1);
    EXPECT_TRUE(Inputstream_peerClosed(S));
    // A departed peer is told apart from a failed stream: isClosed, which the framing test shows
    // set by decoding faults, stays off.
    EXPECT_FALSE(InputStream_isClosed(S));
    // Clearing the stream also resets the peer-closed mark.
    InputStream_clear(S);
    EXPECT_FALSE(Inputstream_peerClosed(S));
    // A head search on a closed peer with nothing buffered returns -1 and sets the mark again.
    EXPECT_EQ(InputStream_hasRequest(S, &head), -1);
    EXPECT_TRUE(Inputstream_peerClosed(S));
}

TEST_F(InputStreamTest, ChunkedBodyYieldsExactlyTheDataBytes) {
    // The extension ";name=value" after the size 6 is skipped, and the 5 + 6 data bytes come out
    // without any framing.
    EXPECT_EQ(readChunked("5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n"), "hello world");
    // Reading the last chunk and the blank line after it takes the stream out of chunked mode by
    // itself.
    EXPECT_FALSE(InputStream_isChunked(S));
    EXPECT_FALSE(InputStream_isClosed(S));
    // The same through block reads, with seven hexadecimal digits in a size
    InputStream_clear(S);
    // Seven digits "0000005" are read as 5 and "1A" as 26, giving 31 data bytes in all.
    pair.send("0000005\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
    InputStream_setChunked(S, true);
    char buf[64] = {0};
    // A block read asked for 63 bytes returns only the 31 decoded bytes and stops at the end of
    // the body.
    EXPECT_EQ(InputStream_readBytes(S, buf, sizeof buf - 1), 31);
    EXPECT_STREQ(buf, "helloabcdefghijklmnopqrstuvwxyz");
}

TEST_F(InputStreamTest, LastChunkAloneEndsTheBody) {
    // "next" stands for a following request and must stay buffered after the body ends.
    pair.send("0\r\n\r\nnext");
    InputStream_setChunked(S, true);
    // The zero-size chunk ends the body, so -1 comes back even though "next" is still buffered.
    EXPECT_EQ(InputStream_read(S), -1);
    EXPECT_FALSE(InputStream_isChunked(S));
    EXPECT_FALSE(InputStream_isClosed(S));
}

// Each malformed body must print exactly one debug message, yield only the bytes decoded before
// the fault, and leave the stream closed.
TEST_F(InputStreamTest, ChunkFramingErrorsCloseTheStream) {
    struct {
        std::string data;
        std::string expectedData;
        std::string message;
    } cases[] = {
        {"12345678\r\n", "", "InputStream: chunk too large\n"},
        {"3\r\nabc\r\n5", "abc", "InputStream: Invalid chunk token\n"},
        {"\r\n", "", "InputStream: Failed to parse chunk token as hex\n"},
        {"zz6\r\nabcdef\r\n0\r\n\r\n", "", "InputStream: Failed to parse chunk token as hex\n"},
        {"-6\r\nabcdef\r\n0\r\n\r\n", "", "InputStream: Failed to parse chunk token as hex\n"},
        {"6x\r\nabcdef\r\n0\r\n\r\n", "", "InputStream: Failed to parse chunk token as hex\n"},
        // data not followed by CR LF: never guess where the chunk really ended
        {"3\r\nabcdef\r\n0\r\n\r\n", "abc", "InputStream: Invalid chunk token\n"},
        {"3\r\nabc\n0\r\n\r\n", "abc", "InputStream: Invalid chunk token\n"},
        {"3\nabc\r\n0\r\n\r\n", "", "InputStream: Invalid chunk token\n"},
        {"3\r\nabc\r\n0\r\nX-Trailer: \x01\r\n\r\n", "abc", "InputStream: Invalid chunk token\n"},
        // a trailer line is a field: a name, then a colon
        {"3\r\nabc\r\n0\r\nNoColon\r\n\r\n", "abc", "InputStream: Invalid chunk trailer\n"},
        {"3\r\nabc\r\n0\r\n: v\r\n\r\n", "abc", "InputStream: Invalid chunk trailer\n"},
        {"3\r\nabc\r\n0\r\nX-Sum : 1\r\n\r\n", "abc", "InputStream: Invalid chunk trailer\n"},
        {"3\r\nabc\r\n0\r\nX-Sum: 1\r\n folded\r\n\r\n", "abc",
         "InputStream: Invalid chunk trailer\n"},
    };
    // Each case gets its own socket pair and stream so one fault's closed stream cannot affect the
    // next.
    for (auto &c : cases) {
        SocketPair p;
        InputStream_T in = InputStream_new(p.near);
        // Chunked mode is set before the data arrives, so every byte read goes through the
        // decoder.
        InputStream_setChunked(in, true);
        p.send(c.data);
        // Closing the far end means a decoder that needs more than was sent meets the end of input
        // instead of waiting out the stream's timeout.
        p.closeFar();
        // Debug output is on only while stdout is captured, so the fault's message can be compared
        // with the expected text.
        Container_Debug = 1;
        testing::internal::CaptureStdout();
        std::string got;
        int ch;
        while ((ch = InputStream_read(in)) != -1) got += (char)ch;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.data;
        // Data bytes decoded before the fault are still handed out; in "3\r\nabcdef" only "abc"
        // comes through before the missing CR LF is found.
        EXPECT_EQ(got, c.expectedData);
        EXPECT_TRUE(InputStream_isClosed(in)) << c.data;
        // Once closed by a fault, the stream gives no further bytes.
        EXPECT_EQ(InputStream_read(in), -1);
        InputStream_free(&in);
    }
}

// The split point runs over every position from 1 up to the index of the trailer's last LF, so the
// first send never completes the body and the decoder must resume mid-token, mid-data or
// mid-trailer.
TEST_F(InputStreamTest, ChunkFramingSplitAnywhereBetweenReadsDecodesTheSame) {
    // The body, its trailer, then the start of a pipelined request that must stay unread
    const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Sum: 1\r\n\r\nGET";
    for (size_t split = 1; split < body.size() - 3; split++) {
        for (bool byteReads : {false, true}) {
            SocketPair p;
            InputStream_T in = InputStream_new(p.near);
            // A zero timeout makes each drain stop as soon as the part sent so far is used up.
            InputStream_setTimeout(in, 0);
            InputStream_setChunked(in, true);
            std::string got;
            // In byte mode single reads run until the body ends or nothing is left; in block mode
            // one readBytes call is made per drain.
            auto drain = [&] {
                char buf[64];
                int n;
                if (byteReads) {
                    int c;
                    // isChunked is tested before each read so reading stops exactly at the body's
                    // end and the "GET" behind it is not consumed.
                    while (InputStream_isChunked(in) && (c = InputStream_read(in)) != -1)
                        got += (char)c;
                } else if (InputStream_isChunked(in) &&
                           (n = InputStream_readBytes(in, buf, sizeof buf)) > 0) {
                    got.append(buf, (size_t)n);
                }
            };
            p.send(body.substr(0, split));
            drain();
            // Since the first part never holds the final LF, the body cannot have ended yet.
            EXPECT_TRUE(InputStream_isChunked(in)) << split;
            p.send(body.substr(split));
            drain();
            // Block mode makes one call per drain, so a second drain gives the decoder another
            // pass over what is left of the second part.
            drain();
            EXPECT_EQ(got, "Wikipedia") << split << (byteReads ? " bytes" : " blocks");
            EXPECT_FALSE(InputStream_isChunked(in)) << split;
            EXPECT_FALSE(InputStream_isClosed(in)) << split;
            // The next request's first byte is still readable, so the decoder stopped right after
            // the blank line ending the trailer.
            EXPECT_EQ(InputStream_read(in), 'G') << split;
            InputStream_free(&in);
        }
    }
}

TEST_F(InputStreamTest, PeerClosingMidChunkEndsWithWhatArrived) {
    // The size "a" announces 10 bytes but only 5 arrive before the peer goes away.
    pair.send("a\r\nhello");
    pair.closeFar();
    // An empty body sends nothing more; the decoder works on what is already on the wire.
    EXPECT_EQ(readChunked(""), "hello");
    EXPECT_TRUE(Inputstream_peerClosed(S));
    // The stream stays in chunked mode because no last chunk arrived, and a block read then
    // returns 0.
    EXPECT_TRUE(InputStream_isChunked(S));
    char buf[8];
    EXPECT_EQ(InputStream_readBytes(S, buf, 8), 0);
}

TEST_F(InputStreamTest, LineTextAndByteReads) {
    // The length 23 is given so the string keeps its NUL: 6 + 12 + 5 bytes.
    pair.send(std::string("first\nsecond line\nab\0cd", 23));
    char line[8];
    EXPECT_STREQ(InputStream_readLine(S, line, sizeof line), "first\n");
    // The 8-byte buffer takes at most 7 bytes and a NUL, so a longer line is returned in pieces.
    EXPECT_STREQ(InputStream_readLine(S, line, sizeof line), "second "); // size - 1 bytes
    EXPECT_STREQ(InputStream_readLine(S, line, sizeof line), "line\n");
    // The NUL is taken off the stream but not returned, since the block read below gets only "cd".
    EXPECT_STREQ(InputStream_readLine(S, line, sizeof line), "ab"); // stops at the NUL
    char bytes[8];
    EXPECT_EQ(InputStream_readBytes(S, bytes, 8), 2);
    EXPECT_EQ(std::string(bytes, 2), "cd");
    // With nothing left, readLine returns nullptr rather than an empty string.
    EXPECT_EQ(InputStream_readLine(S, line, sizeof line), nullptr);

    // readText takes what arrives together, up to size - 1
    InputStream_setTimeout(S, 1000);
    pair.send("0123456789");
    char text[6];
    // A 6-byte buffer holds 5 text bytes and the NUL; the other 5 stay buffered for the next call.
    EXPECT_EQ(InputStream_readText(S, text, sizeof text), 5);
    EXPECT_STREQ(text, "01234");
    EXPECT_EQ(InputStream_readText(S, text, sizeof text), 5);
    EXPECT_EQ(InputStream_getTimeout(S), 1000);
    // Both calls together used all 10 bytes sent.
    EXPECT_EQ(InputStream_buffered(S), 0);
    pair.send("xyz");
    EXPECT_EQ(InputStream_read(S), 'x');
    // buffered counts bytes received but not yet read: 3 sent, 1 read.
    EXPECT_EQ(InputStream_buffered(S), 2);
    InputStream_clear(S);
    EXPECT_EQ(InputStream_buffered(S), 0);
}

TEST_F(InputStreamTest, ArenaStreamsAndBadArguments) {
    Arena_T A = Arena_new();
    InputStream_T in = InputStream_alloc(A, pair.near);
    // A stream made from an arena starts with a 3000 ms timeout.
    EXPECT_EQ(InputStream_getTimeout(in), 3000);
    // An arena's stream cannot be freed on its own; it goes with the arena, disposed below.
    EXPECT_EQ(CAUGHT(InputStream_free(&in)), "AssertException: ! (*S)->arena");
    // Negative timeouts are refused by assertion.
    EXPECT_EQ(CAUGHT(InputStream_setTimeout(in, -1)), "AssertException: timeout >= 0");
    Arena_dispose(&A);
}
