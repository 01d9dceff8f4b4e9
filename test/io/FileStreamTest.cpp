/*
 * Tests the buffered file output and input streams against files in a temporary directory. It
 * covers buffering and flushing, append versus truncate on open, gzip compression of output, line,
 * byte and seek reads, and a large round trip. Writes are checked both through the stream's own
 * size and through stat on the file, which shows what has reached the disk. After close, further
 * reads or writes raise IOException with the system error text, which CAUGHT turns into a string.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "TestUtil.h"
#include "io/FileInputStream.h"
#include "io/FileOutputStream.h"

namespace {

struct FileStreamTest : ::testing::Test {
    TempDir temp{"filestream"};
    const std::string dir = temp.path;
    std::string path(const char *name) const { return temp.file(name); }
    static std::string contents(const std::string &p) { return TempDir::read(p); }
    // Returns -1 when stat fails, so a missing file can be told apart from an empty one.
    static long sizeOf(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
};

} // namespace

TEST_F(FileStreamTest, WritesAreBufferedThenAppendedOrTruncated) {
    std::string p = path("log");
    FileOutputStream_T out = FileOutputStream_new(p.c_str());
    // The default buffer is 4096 bytes.
    EXPECT_EQ(FileOutputStream_getBufferSize(out), 4096);
    FileOutputStream_print(out, "line %d\n", 1);
    FileOutputStream_write(out, "line 2\n", 7);
    FileOutputStream_write(out, nullptr, 5);
    EXPECT_EQ(sizeOf(p), 0); // still in the buffer
    // Two 7-byte lines make 14, and the null write adds nothing.
    EXPECT_EQ(FileOutputStream_size(out), 14);
    // Freeing flushes the buffer, which is how the first two lines reach the file checked below.
    FileOutputStream_free(&out);
    EXPECT_EQ(out, nullptr);

    out = FileOutputStream_new(p.c_str()); // appends
    FileOutputStream_print(out, "line 3\n");
    FileOutputStream_close(out);
    EXPECT_TRUE(FileOutputStream_isClosed(out));
    // The descriptor is gone after close, so the write reports EBADF's text.
    EXPECT_EQ(CAUGHT(FileOutputStream_print(out, "late")), "IOException: Bad file descriptor");
    FileOutputStream_free(&out);
    EXPECT_EQ(contents(p), "line 1\nline 2\nline 3\n");

    out = FileOutputStream_create(p.c_str()); // truncates
    FileOutputStream_setBufferSize(out, 0);   // every write goes to the file
    FileOutputStream_print(out, "fresh");
    // With no buffer, all 5 bytes are on disk before the stream is freed.
    EXPECT_EQ(sizeOf(p), 5);
    FileOutputStream_free(&out);
    EXPECT_EQ(contents(p), "fresh");
}

TEST_F(FileStreamTest, OpeningFailuresRaiseIOException) {
    std::string p = path("missing/file");
    // Each opener names the path and the direction in its message, followed by the system's error
    // text.
    EXPECT_EQ(CAUGHT(FileOutputStream_new(p.c_str())),
              "IOException: Error opening '" + p + "' for writing: No such file or directory");
    EXPECT_EQ(CAUGHT(FileOutputStream_create(p.c_str())),
              "IOException: Error opening '" + p + "' for writing: No such file or directory");
    EXPECT_EQ(CAUGHT(FileInputStream_new(p.c_str())),
              "IOException: Error opening '" + p + "' for reading: No such file or directory");
}

TEST_F(FileStreamTest, CompressionStartsOnlyOnAnEmptyFile) {
    std::string p = path("data.gz");
    FileOutputStream_T out = FileOutputStream_create(p.c_str());
    FileOutputStream_print(out, "x");
    // One byte has already been written, so compression is refused and the stream stays
    // uncompressed.
    EXPECT_EQ(CAUGHT(FileOutputStream_startCompress(out, 6)),
              "IOException: File not empty. Compress append is not supported");
    EXPECT_FALSE(FileOutputStream_isCompressed(out));
    FileOutputStream_free(&out);

    // create truncates, which gives the empty file that compression requires.
    out = FileOutputStream_create(p.c_str());
    EXPECT_TRUE(FileOutputStream_startCompress(out, 6));
    EXPECT_TRUE(FileOutputStream_isCompressed(out));
    std::string text;
    for (int i = 0; i < 20000; i++) text += "entry " + std::to_string(i) + "\n";
    FileOutputStream_write(out, text.data(), (long)text.size());
    FileOutputStream_close(out);
    FileOutputStream_free(&out);
    // The highly repetitive text is expected to shrink below a third of its size.
    EXPECT_LT(sizeOf(p), (long)text.size() / 3);
    gzFile gz = gzopen(p.c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    // Ten spare bytes let an overlong result show up in n instead of being cut off.
    std::string back(text.size() + 10, '\0');
    int n = gzread(gz, back.data(), (unsigned)back.size());
    gzclose(gz);
    ASSERT_EQ(n, (int)text.size());
    back.resize((size_t)n);
    EXPECT_TRUE(back == text);
}

TEST_F(FileStreamTest, ReadLinesBytesAndSeek) {
    std::string p = path("in");
    std::ofstream(p) << "alpha\nbeta\ngamma\n";
    FileInputStream_T in = FileInputStream_new(p.c_str());
    char line[32];
    EXPECT_STREQ(FileInputStream_readLine(in, line, sizeof line), "alpha\n");
    EXPECT_EQ(FileInputStream_pos(in), 6); // the reader's position, not the buffer's end
    EXPECT_EQ(FileInputStream_read(in), 'b');
    char bytes[32];
    // After "alpha\n" (6 bytes) and 'b', four bytes read "eta\n", leaving the position at 11.
    EXPECT_EQ(FileInputStream_readBytes(in, bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4), "eta\n");

    // whence 'a' counts from the start, 'c' from the current position and 'e' from the end of the
    // 17-byte file. Each read advances by one, so {1,'c'} after reading index 2 lands on 4. Offset
    // 99 is clamped to 17, and a read at the end returns -1 without moving, so {-1,'c'} lands on
    // 16, the final newline.
    struct {
        long offset;
        char whence;
        long expected;
        int next; // byte read after the seek
    } cases[] = {
        {2, 'a', 2, 'p'}, {1, 'c', 4, 'a'},  {-6, 'e', 11, 'g'},
        {0, 'e', 17, -1}, {99, 'a', 17, -1}, {-1, 'c', 16, '\n'},
    };
    for (auto &c : cases) {
        EXPECT_EQ(FileInputStream_seek(in, c.offset, c.whence), c.expected) << c.offset << c.whence;
        EXPECT_EQ(FileInputStream_read(in), c.next) << c.offset << c.whence;
    }
    errno = 0;
    // An unknown whence letter fails with EINVAL.
    EXPECT_EQ(FileInputStream_seek(in, 0, 'x'), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(FileInputStream_rewind(in));
    EXPECT_STREQ(FileInputStream_readLine(in, line, sizeof line), "alpha\n");
    FileInputStream_close(in);
    EXPECT_TRUE(FileInputStream_isClosed(in));
    EXPECT_EQ(CAUGHT(FileInputStream_read(in)), "IOException: Bad file descriptor");
    FileInputStream_free(&in);
    EXPECT_EQ(in, nullptr);
}

TEST_F(FileStreamTest, LargeFileRoundTrip) {
    std::string p = path("big");
    std::string data;
    for (int i = 0; data.size() < 100000; i++) data += std::to_string(i * 7919) + ",";
    FileOutputStream_T out = FileOutputStream_create(p.c_str());
    // 333-byte chunks do not line up with the 4096-byte buffer, so some writes straddle a flush.
    for (size_t at = 0; at < data.size(); at += 333)
        FileOutputStream_write(out, data.data() + at,
                               (long)std::min<size_t>(333, data.size() - at));
    FileOutputStream_free(&out);
    FileInputStream_T in = FileInputStream_new(p.c_str());
    std::string back(data.size() + 1, '\0');
    // One spare byte, so readBytes must stop at the end of the file and report the real count.
    EXPECT_EQ(FileInputStream_readBytes(in, back.data(), (int)back.size()), (int)data.size());
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    // Everything has been consumed, so the next byte read is -1.
    EXPECT_EQ(FileInputStream_read(in), -1);
    FileInputStream_free(&in);
}
