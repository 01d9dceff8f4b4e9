/*
 * Tests the socket output stream, its Chain buffer of nodes and how it frames HTTP response
 * bodies: chunked encoding behind a committed head, gzip compression, partial sends on small
 * socket buffers, timeouts, a mapped file sent in place, and dropping output after a failed write.
 * The peer reads on the far end of a SocketPair, and dechunk parses what arrived, checking the
 * chunked framing strictly so a body can be compared byte for byte. The fixture allocates the
 * stream from an arena; withResponse ties it to a response and request so that the first flush
 * commits the response head. finish follows the order a response is ended in: end compression,
 * commit, end the chunked body, then flush until nothing is left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <thread>
#include <zlib.h>

#include "SocketPair.h"
#include "TestUtil.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/Chain.h"
#include "io/OutputStream.h"
#include "system/Arena.h"

namespace {

/* Some compressible and some random bytes */
std::string sample(size_t n, unsigned seed = 1) {
    std::string s;
    s.reserve(n);
    // A fixed seed makes the random stretches the same in every run, so a failure repeats.
    srand(seed);
    while (s.size() < n) {
        // Stretches of 1000 bytes alternate: positions 0 to 999 are compressible text lines, 1000
        // to 1999 random bytes, and so on.
        if ((s.size() / 1000) % 2)
            s += (char)(rand() & 0xff);
        else
            s += "line of text " + std::to_string(s.size()) + "\n";
    }
    // The last line appended can run past n, so the string is cut back to exactly n bytes.
    s.resize(n);
    return s;
}

/* Splits a response into its head and its chunked body, checking the framing strictly:
 * every size line is "%x\r\n", every chunk's data is followed by "\r\n", and the body ends
 * with "0\r\n\r\n" */
struct Chunked {
    // Everything up to and including the blank line that ends the head.
    std::string head;
    std::string body;
    // Each data chunk's size in wire order, compared with the stream's node sizes.
    std::vector<size_t> sizes;
    // Set only when the zero-size chunk is reached and exactly one CR LF follows it.
    bool ok = false;
};

// Reads a lowercase hex size line, that many data bytes, then a required CR LF before the next
// size line; any deviation returns with ok false. Example: "3\r\nabc\r\n0\r\n\r\n" after the head
// gives body "abc", sizes {3} and ok true.
Chunked dechunk(const std::string &wire) {
    Chunked c;
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos) return c;
    c.head = wire.substr(0, end + 4);
    size_t p = end + 4;
    for (bool first = true;; first = false) {
        // The first size line follows the head directly; every later one must come after the CR LF
        // that closes the previous chunk's data.
        if (!first) {
            if (wire.compare(p, 2, "\r\n") != 0) return c;
            p += 2;
        }
        size_t eol = wire.find("\r\n", p);
        // An empty size line is a framing fault, not a size of zero.
        if (eol == std::string::npos || eol == p) return c;
        std::string hex = wire.substr(p, eol - p);
        // Only bare lowercase hex is accepted: no extensions, signs or uppercase digits.
        if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return c;
        size_t size = std::stoul(hex, nullptr, 16);
        p = eol + 2;
        if (size == 0) {
            // What follows the last chunk must equal "\r\n" exactly, so neither a trailer nor
            // extra bytes are allowed.
            c.ok = wire.compare(p, std::string::npos, "\r\n") == 0;
            return c;
        }
        // A chunk running past the received bytes means the wire was cut short.
        if (p + size > wire.size()) return c;
        c.body += wire.substr(p, size);
        c.sizes.push_back(size);
        p += size;
    }
}

struct OutputStreamTest : ::testing::Test {
    // Held by pointer so narrow can swap in a TCP pair with small buffers.
    std::unique_ptr<SocketPair> pair = std::make_unique<SocketPair>();
    Arena_T arena = nullptr;
    OutputStream_T S = nullptr;
    HttpResponse_T response = nullptr;
    HttpRequest_T request = nullptr;
    void SetUp() override {
        // With SIGPIPE ignored, writing to a closed peer fails with an error instead of ending the
        // test process.
        signal(SIGPIPE, SIG_IGN);
        arena = Arena_new();
        // The stream lives in the arena and goes with it in TearDown.
        S = OutputStream_alloc(arena, pair->near);
    }
    // Moves the stream to a loopback TCP connection with small socket buffers
    void narrow(int bufferSize) {
        pair = std::make_unique<SocketPair>(true, bufferSize);
        // A new stream is made for the new socket; the old one stays in the arena until it is
        // disposed.
        S = OutputStream_alloc(arena, pair->near);
    }
    void TearDown() override {
        OutputStream_end(S);
        Arena_dispose(&arena);
    }
    void withResponse(int acceptEncoding = 0) {
        // Response and request come from the same arena as the stream.
        response = HttpResponse_new(arena);
        request = HttpRequest_new(arena);
        // A nonzero value lets OutputStream_startCompress succeed, as the compression tests show;
        // 0 makes it refuse.
        HttpRequest_setAcceptEncoding(request, acceptEncoding);
        HttpResponse_setRequest(response, request);
        // Once tied to the response, the stream commits the response head on its first flush,
        // ahead of any body bytes.
        HttpResponse_setOutputStream(response, S);
    }
    // A response committed early, at its end: finish compression, end the chunked body,
    // flush
    void finish() {
        OutputStream_end(S);
        if (response) HttpResponse_commit(response);
        // Only a stream that a committed response made chunked gets the zero-size last chunk.
        if (OutputStream_isChunked(S)) OutputStream_endChunked(S);
        while (OutputStream_flush(S) > 0) continue;
    }
};

// A response head that announces a chunked body
void expectChunkedHead(const std::string &head) {
    // rfind with position 0 tests whether the head starts with the status line.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
    // The blank line must appear once, at the very end, so the head holds no body bytes.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
}

// The wire holds a chunked head followed by exactly body
void expectChunked(const std::string &wire, const std::string &body) {
    size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << wire;
    expectChunkedHead(wire.substr(0, end + 4));
    EXPECT_EQ(wire.substr(end + 4), body);
}

} // namespace

TEST_F(OutputStreamTest, ChunkedBodyIsFramedByteExactBehindTheHead) {
    withResponse();
    OutputStream_write(S, "abc", 3);
    finish();
    // The three bytes go as one chunk of size 3, followed by the last chunk.
    expectChunked(pair->receive(), "3\r\nabc\r\n0\r\n\r\n");
    // The count covers body bytes only, not the head or the chunk framing.
    EXPECT_EQ(OutputStream_getBytesWritten(S), 3);
    EXPECT_EQ(OutputStream_buffered(S), 0);
}

TEST_F(OutputStreamTest, ChunkedResponseWithoutBodyEndsWithTheLastChunkOnly) {
    withResponse();
    finish();
    expectChunked(pair->receive(), "0\r\n\r\n");
    EXPECT_EQ(OutputStream_getBytesWritten(S), 0);
}

TEST_F(OutputStreamTest, HeadSentBeforeTheBodyDoesNotLeaveAStrayLineEnd) {
    withResponse();
    // The first flush commits the response and sends the head before any body is written.
    EXPECT_GT(OutputStream_flush(S), 0); // commits and sends the head alone
    OutputStream_write(S, "0123456789", 10);
    finish();
    // "a" is hex for 10; the line end closing the head is not repeated before the first size line.
    expectChunked(pair->receive(), "a\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(OutputStream_getBytesWritten(S), 10);
}

TEST_F(OutputStreamTest, EveryNodeIsOneChunk) {
    withResponse();
    std::string body = sample(3000);
    OutputStream_write(S, body.data(), (long)body.size());
    finish();
    Chunked c = dechunk(pair->receive());
    ASSERT_TRUE(c.ok);
    expectChunkedHead(c.head);
    EXPECT_EQ(c.body, body);
    // 3000 bytes fill nodes of 1450, the default buffer size, and each node becomes one chunk:
    // 1450 + 1450 + 100.
    EXPECT_EQ(c.sizes, (std::vector<size_t>{1450, 1450, 100}));
    EXPECT_EQ(OutputStream_getBytesWritten(S), 3000);
}

TEST_F(OutputStreamTest, PartlySentChunkWithFreshNodesBehindStaysWellFramed) {
    // A small send buffer and no wait: flushes send part of a node and return
    narrow(4096);
    withResponse();
    // With no wait, a flush sends what the socket takes now and leaves the rest of a node
    // buffered.
    OutputStream_setTimeout(S, 0);
    std::string body = sample(200000, 7);
    std::string wire;
    size_t at = 0;
    int partial = 0;
    while (at < body.size()) {
        // Writes of 2000 to 2776 bytes shift with the position, so node and chunk boundaries fall
        // at many different offsets.
        size_t n = std::min<size_t>(2000 + at % 777, body.size() - at);
        OutputStream_write(S, body.data() + at, (long)n);
        at += n;
        OutputStream_flush(S);
        // Counts flushes that left bytes pending, to show that partly sent chunks really occurred.
        if (OutputStream_buffered(S) > 0) partial++;
        // Draining only when the position is a multiple of 7 lets the socket fill up so later
        // flushes send partially.
        if (at % 7 == 0) wire += pair->receive(0); // drain now and then
    }
    EXPECT_GT(partial, 0);
    // The last chunk is queued behind whatever is still pending.
    OutputStream_endChunked(S);
    // Flushes and drains alternate until nothing is pending and something has arrived; a failed
    // stream ends the test at once.
    while (OutputStream_buffered(S) > 0 || wire.empty()) {
        OutputStream_flush(S);
        wire += pair->receive(0);
        ASSERT_FALSE(OutputStream_isClosed(S));
    }
    // Collects what is still in flight until 100 ms pass with nothing new.
    for (std::string more; !(more = pair->receive(100)).empty();) wire += more;
    Chunked c = dechunk(wire);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.body, body);
    EXPECT_EQ(OutputStream_getBytesWritten(S), (long)body.size());
}

TEST_F(OutputStreamTest, GzipOutputInflatesToTheInput) {
    // The request accepts compression, so the stream may start it.
    withResponse(1);
    EXPECT_TRUE(OutputStream_startCompress(S, 6));
    EXPECT_TRUE(OutputStream_isCompressed(S));
    // Starting compression sets the Content-Encoding header on the response before the head is
    // committed.
    EXPECT_STREQ(HttpResponse_getHeader(response, "Content-Encoding"), "gzip");
    std::string body = sample(300000, 3);
    // The reader runs alongside the writer so a full socket buffer cannot stall the writes; it
    // waits up to 5 s for the first bytes, then until 300 ms pass without more.
    std::thread reader([&] {
        std::string wire = pair->receive(5000);
        for (std::string more; !(more = pair->receive(300)).empty();) wire += more;
        Chunked c = dechunk(wire);
        ASSERT_TRUE(c.ok);
        EXPECT_NE(c.head.find("Content-Encoding: gzip\r\n"), std::string::npos);
        // The gzip data is the chunked body joined back together; inflated it must equal the
        // input.
        EXPECT_EQ(gunzip(c.body), body);
    });
    // Writes of 999 bytes do not line up with nodes, so the compressor gets input in uneven
    // pieces.
    for (size_t at = 0; at < body.size(); at += 999)
        OutputStream_write(S, body.data() + at, (long)std::min<size_t>(999, body.size() - at));
    finish();
    // Ending the stream inside finish finishes compression.
    EXPECT_FALSE(OutputStream_isCompressed(S));
    reader.join();
}

TEST_F(OutputStreamTest, CompressionNeedsAcceptingRequestAndNoCommit) {
    withResponse(0);
    // The request does not accept compression: startCompress refuses and no header is set.
    EXPECT_FALSE(OutputStream_startCompress(S, 6));
    EXPECT_EQ(HttpResponse_getHeader(response, "Content-Encoding"), nullptr);
    HttpRequest_setAcceptEncoding(request, 1);
    // The flush commits the head, after which compression cannot start even though the request now
    // accepts it.
    OutputStream_flush(S); // commits
    EXPECT_FALSE(OutputStream_startCompress(S, 6));
    // Levels outside 0 to 9 fail an assertion.
    EXPECT_EQ(CAUGHT(OutputStream_startCompress(S, 10)),
              "AssertException: (level >= 0) && (level <= 9)");

    // A stream without a response compresses unconditionally: plain gzip on the wire
    OutputStream_T plain = OutputStream_new(pair->near);
    EXPECT_TRUE(OutputStream_startCompress(plain, 9));
    std::string body = sample(50000, 5);
    // Takes what the fixture stream already sent, the committed head, so the next receive holds
    // only gzip data.
    pair->receive(0);
    OutputStream_write(plain, body.data(), (long)body.size());
    OutputStream_end(plain);
    // After end, the flush sends the rest of the compressed data and reports a positive count.
    EXPECT_GT(OutputStream_flush(plain), 0);
    EXPECT_EQ(gunzip(pair->receive()), body);
    OutputStream_free(&plain);
}

TEST_F(OutputStreamTest, LargeBodyThroughSmallSendBufferArrivesWhole) {
    narrow(8192);
    OutputStream_setTimeout(S, 3000);
    // A large buffer lets many 1450-byte nodes wait, so one flush gathers them into a single
    // write.
    OutputStream_setBufferSize(S, 200000); // many nodes gathered per write
    std::string body = sample(1 << 20, 11);
    std::string got;
    std::thread reader([&] {
        while (got.size() < body.size()) {
            std::string more = pair->receive(3000);
            if (more.empty()) break;
            got += more;
            // The short sleep between reads keeps the small socket buffer full, so writes keep
            // going through partially.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // 256 writes of 4096 bytes give the 1 MiB body.
    for (size_t at = 0; at < body.size(); at += 4096) OutputStream_write(S, body.data() + at, 4096);
    while (OutputStream_flush(S) > 0) continue;
    reader.join();
    EXPECT_FALSE(OutputStream_isClosed(S));
    EXPECT_EQ(OutputStream_buffered(S), 0);
    EXPECT_EQ(OutputStream_getBytesWritten(S), (long)body.size());
    EXPECT_TRUE(got == body);
}

TEST_F(OutputStreamTest, WriteThatCannotProceedTimesOutWithoutClosing) {
    narrow(4096);
    // A flush waits at most 50 ms for the socket to take more.
    OutputStream_setTimeout(S, 50);
    // The 1 MiB buffer keeps the 100000-byte write from being flushed on its own.
    OutputStream_setBufferSize(S, 1 << 20);
    std::string body = sample(100000, 13);
    OutputStream_write(S, body.data(), (long)body.size());
    int sent = OutputStream_flush(S); // nobody reads: the wait runs out
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, (int)body.size());
    EXPECT_FALSE(OutputStream_isClosed(S));
    // What the flush could not send stays buffered: body size minus the bytes sent.
    EXPECT_EQ(OutputStream_buffered(S), (int)body.size() - sent);
    std::string got;
    // Draining makes room, so each following flush sends more; no flush may fail.
    while (OutputStream_buffered(S) > 0) {
        got += pair->receive(0);
        ASSERT_GE(OutputStream_flush(S), 0);
    }
    // The last flush may leave bytes in the socket that the loop has not read yet.
    got += pair->receiveAll(body.size() - got.size());
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

TEST_F(OutputStreamTest, MappedFileIsSentFromTheMap) {
    std::string content = sample(100000, 17);
    char path[] = "/tmp/streammapXXXXXX";
    // mkstemp replaces the X characters to make a new file and opens it.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    void *map = mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    close(fd);
    // The mapping stays valid after the descriptor is closed and the file unlinked.
    unlink(path);

    // Nothing is flushed before the loop below, so the map sits between the two printed texts.
    OutputStream_setBufferSize(S, 1 << 20);
    OutputStream_print(S, "before;");
    OutputStream_setFileMap(S, map, (long)content.size());
    // The mapped bytes count as buffered without being copied: 7 + 100000.
    EXPECT_EQ(OutputStream_buffered(S), 7 + (int)content.size());
    OutputStream_print(S, ";after");
    std::string got;
    std::thread reader([&] {
        // 13 is "before;" (7) plus ";after" (6).
        while (got.size() < content.size() + 13) {
            std::string more = pair->receive(3000);
            if (more.empty()) break;
            got += more;
        }
    });
    while (OutputStream_flush(S) > 0) continue;
    reader.join();
    EXPECT_TRUE(got == "before;" + content + ";after");
    // The mapped node is never written into again
    OutputStream_print(S, "again");
    OutputStream_flush(S);
    EXPECT_EQ(pair->receive(), "again");
    // The map's bytes are unchanged after more output was printed behind it.
    EXPECT_EQ(memcmp(map, content.data(), content.size()), 0);
    munmap(map, content.size());
}

TEST_F(OutputStreamTest, MappedFileBehindAHeadCommittedFirst) {
    std::string content = sample(5000, 19);
    // The head chain comes from the fixture's arena.
    Chain_T head = Chain_alloc(arena);
    Chain_print(head, "HEAD\r\n\r\n");
    // Committing places the head in front of all body output.
    OutputStream_commit(S, head);
    // The map here is simply the string's bytes; they must stay valid until flushed.
    OutputStream_setFileMap(S, content.data(), (long)content.size());
    // One flush sends head and map together: 8 + 5000 bytes.
    EXPECT_EQ(OutputStream_flush(S), 8 + (int)content.size());
    EXPECT_TRUE(pair->receive() == "HEAD\r\n\r\n" + content);
    // Only the map counts as written body; the committed head does not.
    EXPECT_EQ(OutputStream_getBytesWritten(S), (long)content.size());
}

TEST_F(OutputStreamTest, WritesAfterAFailedWriteAreDropped) {
    pair->closeFar();
    OutputStream_print(S, "lost");
    // The write to the closed peer fails: the flush returns -1 and the stream is marked closed.
    EXPECT_EQ(OutputStream_flush(S), -1);
    EXPECT_TRUE(OutputStream_isClosed(S));
    int pending = OutputStream_buffered(S);
    OutputStream_print(S, "more");
    OutputStream_write(S, "bytes", 5);
    // Once closed, printing and writing are dropped, so the pending count does not grow.
    EXPECT_EQ(OutputStream_buffered(S), pending);
    EXPECT_EQ(OutputStream_flush(S), -1);
}

TEST_F(OutputStreamTest, FormattedOutputOfAnyLengthArrivesComplete) {
    OutputStream_setBufferSize(S, 1 << 20);
    // Lengths just under, at and over the 1450-byte node size, and one spanning several nodes.
    for (size_t n : {1449u, 1450u, 1451u, 5000u}) {
        std::string text = sample(n, (unsigned)n);
        for (char &ch : text)
            if (ch == '\0') ch = 'x';
        OutputStream_print(S, "<%s>", text.c_str());
        OutputStream_flush(S);
        EXPECT_TRUE(pair->receive() == "<" + text + ">") << n;
    }
    // Four texts plus the angle brackets, 2 bytes each, 8 in all.
    EXPECT_EQ(OutputStream_getBytesWritten(S), 1449 + 1450 + 1451 + 5000 + 8);
}

TEST_F(OutputStreamTest, ClearDiscardsPendingOutputAndTheEncoding) {
    withResponse(1);
    ASSERT_TRUE(OutputStream_startCompress(S, 1));
    OutputStream_print(S, "discarded");
    // Clearing drops the pending bytes and the byte count, stops compression and removes the
    // Content-Encoding header from the response.
    OutputStream_clear(S);
    EXPECT_FALSE(OutputStream_isCompressed(S));
    EXPECT_EQ(OutputStream_buffered(S), 0);
    EXPECT_EQ(OutputStream_getBytesWritten(S), 0);
    EXPECT_EQ(HttpResponse_getHeader(response, "Content-Encoding"), nullptr);
    OutputStream_print(S, "kept");
    finish();
    // What is printed after clearing goes out uncompressed and chunked.
    expectChunked(pair->receive(), "4\r\nkept\r\n0\r\n\r\n");
}

TEST_F(OutputStreamTest, BufferSizeTriggersFlushes) {
    // The default buffer size, the same 1450 that sets node and chunk sizes.
    EXPECT_EQ(OutputStream_getBufferSize(S), 1450);
    OutputStream_print(S, "%s", std::string(1449, 'a').c_str());
    EXPECT_EQ(OutputStream_buffered(S), 1449);
    OutputStream_print(S, "b"); // the limit is reached
    // Reaching 1450 pending bytes flushes them at once.
    EXPECT_EQ(OutputStream_buffered(S), 0);
    EXPECT_EQ(pair->receive().size(), 1450u);
    OutputStream_setBufferSize(S, 0); // every write flushes
    OutputStream_print(S, "c");
    EXPECT_EQ(pair->receive(), "c");
}

TEST(ChainTest, SentNodesAreReusedAndHeadsSplicedInFront) {
    Chain_T C = Chain_new();
    std::string data = sample(4000);
    // 4000 bytes in nodes of 1450 take three nodes: 1450, 1450 and 1100.
    Chain_write(C, data.data(), (long)data.size());
    EXPECT_EQ(Chain_length(C), 4000);
    ChainNode_T first = Chain_first(C);
    struct iovec iov[64];
    // One iovec entry per node holding data.
    EXPECT_EQ(Chain_gather(C, iov, 64), 3);
    EXPECT_EQ(iov[0].iov_len, 1450u);
    EXPECT_EQ(iov[2].iov_len, 1100u);
    // Consuming all 4000 bytes marks every node as sent.
    Chain_consume(C, 4000);
    EXPECT_EQ(Chain_length(C), 0);
    // The emptied nodes come back before any new one is made
    Chain_write(C, data.data(), (long)data.size());
    std::set<ChainNode_T> nodes;
    for (ChainNode_T n = Chain_first(C); n; n = n->next) nodes.insert(n);
    // Writing the same 4000 bytes again needs three nodes, and the emptied ones are reused,
    // including the first.
    EXPECT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes.count(first));

    Chain_T head = Chain_new();
    Chain_print(head, "HEAD\r\n");
    // Prepending moves the head's 6 bytes in front of the chain and leaves the head empty: 4000 +
    // 6.
    Chain_prepend(C, head);
    EXPECT_EQ(Chain_length(C), 4006);
    EXPECT_EQ(Chain_length(head), 0);
    // The gather is capped at the two entries asked for, and the first holds the head.
    EXPECT_EQ(Chain_gather(C, iov, 2), 2);
    EXPECT_EQ(std::string((char *)iov[0].iov_base, iov[0].iov_len), "HEAD\r\n");
    EXPECT_EQ(CAUGHT(Chain_print(C, nullptr)), "AssertException: s");
    EXPECT_EQ(CAUGHT(Chain_setLimit(C, 1, nullptr, nullptr)), "AssertException: notify");
    Chain_free(&head);
    Chain_free(&C);
    // Chain_free sets the caller's pointer to null.
    EXPECT_EQ(C, nullptr);
}
