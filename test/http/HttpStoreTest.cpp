#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <zlib.h>

#include "Container.h"
#include "TestUtil.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpStore.h"
#include "http/Part.h"
#include "net/InetAddress.h"
#include "util/List.h"

namespace {

/* gzip-compressed bytes of text */
std::string gzip(const std::string &text) {
    z_stream zs = {};
    // Window bits of 16 + MAX_WBITS make zlib write a gzip header and trailer rather than a zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is an upper bound for compressing the whole input, so a single Z_FINISH call
    // must reach Z_STREAM_END; the string is then trimmed to total_out.
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = (Bytef *)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/* A connection (over a socket pair, peer 127.0.0.1) and a work directory for temp files */
class HttpStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Container_WorkDir is a global, so it is saved here and restored in TearDown to keep
        // other tests unaffected.
        savedWorkDir = Container_WorkDir;
        Container_WorkDir = work.path.c_str();
        int sv[2];
        // sv[0] becomes the connection's socket; sv[1] is kept only so it can be closed in
        // TearDown.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        far = sv[1];
        struct sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        inet = InetAddress_new(8080, sv[0], (struct sockaddr *)&peer, sizeof peer, false);
    }
    void TearDown() override {
        InetAddress_free(&inet);
        close(far);
        Container_WorkDir = savedWorkDir;
    }
    /* The temporary files in the work directory */
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> files;
        for (auto &e : std::filesystem::directory_iterator(work.path))
            files.push_back(e.path().filename().string());
        return files;
    }
    /* Stores body (in pieces of at most piece bytes) and closes the store; its request */
    HttpRequest_T upload(HttpStore_T store, const std::string &body, size_t piece = 8192) {
        // For example, a 13-byte body with piece 3 is written as 3, 3, 3, 3 and 1 bytes.
        for (size_t i = 0; i < body.size(); i += piece) {
            size_t n = std::min(piece, body.size() - i);
            EXPECT_TRUE(HttpStore_write(store, body.data() + i, (int64_t)n));
        }
        EXPECT_TRUE(HttpStore_close(store));
        // The tests never destroy a store that has been handed to a request; HttpRequest_end ends
        // it, and the tests show its temp file is gone afterwards.
        HttpRequest_T request = HttpRequest_new(InetAddress_getArena(inet));
        HttpRequest_setStore(request, store);
        return request;
    }
    TempDir work{"httpstore"};
    const char *savedWorkDir = nullptr;
    InetAddress_T inet = nullptr;
    int far = -1;
};

TEST_F(HttpStoreTest, SmallFormBodyStaysInMemory) {
    std::string body = "a=1&b=two+%21";
    // The 13-byte body is under the 32768 limit, so the store is kept in memory and no file exists
    // even before writing.
    HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, (int64_t)body.size(), 32768, false);
    ASSERT_TRUE(S);
    EXPECT_EQ(HTTPSTORE_MEMORY, HttpStore_getKind(S));
    EXPECT_EQ(nullptr, HttpStore_getPath(S));
    EXPECT_TRUE(tempFiles().empty());
    // Pieces of 3 bytes split the body mid-token, including inside the %21 escape.
    HttpRequest_T R = upload(S, body, 3);
    EXPECT_EQ((int64_t)body.size(), HttpStore_getUploadedDataSize(S));
    EXPECT_EQ((int64_t)body.size(), HttpStore_getStoredDataSize(S));
    EXPECT_EQ(inet, HttpStore_getInetAddress(S));
    EXPECT_EQ(HTTP_BODY_FORM, HttpStore_getContentType(S));
    HttpRequest_parseStore(R);
    EXPECT_STREQ("1", HttpRequest_getParameter(R, "a"));
    EXPECT_STREQ("two !", HttpRequest_getParameter(R, "b"));
    HttpRequest_end(R);
}

TEST_F(HttpStoreTest, LargeFormBodyGoesToTempFileRemovedAtEnd) {
    // "x=" plus 49998 bytes makes exactly 50000, above the 32768 limit, so the file is created at
    // alloc time before any write.
    std::string value(49998, 'y');
    std::string body = "x=" + value;
    HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, (int64_t)body.size(), 32768, false);
    ASSERT_TRUE(S);
    EXPECT_EQ(HTTPSTORE_FILE, HttpStore_getKind(S));
    auto files = tempFiles();
    ASSERT_EQ(1u, files.size());
    // rfind(prefix, 0) returns 0 only when the name starts with prefix.
    EXPECT_EQ(0u, files[0].rfind(std::string(Container_Name) + "-postdata-", 0)) << files[0];
    HttpRequest_T R = upload(S, body);
    EXPECT_EQ(50000, HttpStore_getStoredDataSize(S));
    EXPECT_EQ(50001u, std::filesystem::file_size(HttpStore_getPath(S))); // the appended zero
    HttpRequest_parseStore(R);
    EXPECT_EQ(value, HttpRequest_getParameter(R, "x"));
    HttpRequest_end(R);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HttpStoreTest, MoreDataThanDeclaredIsRefused) {
    // Declared length is 5: the first 3 bytes fit, but 3 + 4 = 7 exceeds it, and the refused write
    // adds nothing to the stored size.
    HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, 5, 32768, false);
    ASSERT_TRUE(S);
    EXPECT_TRUE(HttpStore_write(S, "a=1", 3));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(HttpStore_write(S, "&b=2", 4));
    EXPECT_EQ("Client is sending more data than declared in Content-Length\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(3, HttpStore_getStoredDataSize(S));
    HttpStore_destroy(S);
}

TEST_F(HttpStoreTest, FailedUploadToFileIsDeleted) {
    // 100000 declared bytes exceed the 1024 limit, so a temp file exists after the first write.
    HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, 100000, 1024, false);
    ASSERT_TRUE(S);
    EXPECT_TRUE(HttpStore_write(S, "a=1", 3));
    EXPECT_EQ(1u, tempFiles().size());
    HttpStore_destroy(S); // the file is still open
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HttpStoreTest, TempFileThatCannotBeMadeGivesNull) {
    // A directory path that does not exist, so creating the temp file there fails with ENOENT.
    std::string missing = work.file("missing");
    Container_WorkDir = missing.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, HttpStore_alloc(inet, HTTP_BODY_FORM, 100000, 1024, false));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start and end of the message are checked because the rest of the temp file name
    // varies.
    EXPECT_EQ(0u, err.rfind("Cannot create temp file '" + missing + "/" + Container_Name + "-postdata-", 0))
        << err;
    EXPECT_NE(std::string::npos, err.find("' -- No such file or directory\n")) << err;
}

/* A gzip form body gives the parameters of the plain body, whether it is stored in memory,
 * in a file, or outgrows memory while inflating */
TEST_F(HttpStoreTest, GzipBodiesInflate) {
    std::string big(200000, 'z');
    struct Case {
        std::string body;
        int64_t limit;
        size_t piece;
        // The store kind expected after the whole body has been written and the store closed.
        int kind;
    } cases[] = {
        {"a=1&b=%E2%82%AC", 32768, 8192, HTTPSTORE_MEMORY},
        {"a=1&b=%E2%82%AC", 32768, 1, HTTPSTORE_MEMORY},
        {"a=1&b=%E2%82%AC", 8, 8192, HTTPSTORE_FILE},
        {"a=1&b=" + big, 32768, 8192, HTTPSTORE_FILE}, // inflates past the limit
        {"a=1&b=" + big, 1000000, 7, HTTPSTORE_MEMORY},
        {"a=1&b=" + big, 16, 100, HTTPSTORE_FILE},
    };
    // The cases cover a small body in memory, in one-byte pieces, and under a tiny limit, plus a
    // 200006-byte body whose compressed size is small but whose inflated size is over, under, or
    // far over the limit.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.body.size()) + " limit " + std::to_string(c.limit));
        std::string z = gzip(c.body);
        // The declared length is the compressed size, while the stored size checked below is the
        // inflated size.
        HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, (int64_t)z.size(), c.limit, true);
        ASSERT_TRUE(S);
        HttpRequest_T R = upload(S, z, c.piece);
        EXPECT_EQ(c.kind, HttpStore_getKind(S));
        EXPECT_EQ((int64_t)z.size(), HttpStore_getUploadedDataSize(S));
        EXPECT_EQ((int64_t)c.body.size(), HttpStore_getStoredDataSize(S));
        HttpRequest_parseStore(R);
        EXPECT_STREQ("1", HttpRequest_getParameter(R, "a"));
        std::string b = c.body.substr(6);
        // The three bytes are the percent-decoded form of %E2%82%AC in the small cases.
        EXPECT_EQ(b == big ? big : "\xE2\x82\xAC", HttpRequest_getParameter(R, "b"));
        HttpRequest_end(R);
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(HttpStoreTest, CorruptOrCutGzipBodyIsRefused) {
    std::string z = gzip("a=1&b=2&c=3&d=4");
    std::string corrupt = z;
    // Bytes 12 and 13 lie past the 10-byte gzip header, so the header check passes and the damage
    // is in the deflate data.
    corrupt[12] ^= 0x55;
    corrupt[13] ^= 0xff;
    // A limit of 32768 keeps the 20-byte store in memory, while 4 forces a file, which is why the
    // message reads "buffer" or "file".
    for (int64_t limit : {32768, 4}) {
        SCOPED_TRACE(limit);
        // Not a gzip stream at all
        HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_FORM, 20, limit, true);
        ASSERT_TRUE(S);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(HttpStore_write(S, "this is not gzip....", 20));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(limit > 20 ? "[client 127.0.0.1] compressed stream buffer error -- incorrect header check\n"
                             : "[client 127.0.0.1] compressed stream file error -- incorrect header check\n",
                  err);
        HttpStore_destroy(S);
        // A damaged deflate stream
        S = HttpStore_alloc(inet, HTTP_BODY_FORM, (int64_t)corrupt.size(), limit, true);
        ASSERT_TRUE(S);
        testing::internal::CaptureStderr();
        // The damage may be detected on write or only on close, so either failing counts as a
        // refusal.
        bool ok = HttpStore_write(S, corrupt.data(), (int64_t)corrupt.size()) && HttpStore_close(S);
        err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(0u, err.rfind("[client 127.0.0.1] compressed stream ", 0)) << err;
        HttpStore_destroy(S);
        // A stream cut short is not a complete body
        S = HttpStore_alloc(inet, HTTP_BODY_FORM, (int64_t)z.size(), limit, true);
        ASSERT_TRUE(S);
        // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, so the write succeeds and
        // only close notices the stream is incomplete.
        EXPECT_TRUE(HttpStore_write(S, z.data(), (int64_t)z.size() - 6));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(HttpStore_close(S));
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("unexpected end of stream")) << err;
        HttpStore_destroy(S);
        EXPECT_TRUE(tempFiles().empty());
    }
}

/* XML and JSON bodies become one part holding the whole body */
TEST_F(HttpStoreTest, XmlAndJsonBodiesBecomeOnePart) {
    struct Case {
        int kind;
        const char *name, *type, *body;
        int64_t limit;
    } cases[] = {
        {HTTP_BODY_XML, "XML", "text/xml", "<a><b>1</b></a>", 32768},
        {HTTP_BODY_XML, "XML", "text/xml", "<a><b>1</b></a>", 4},
        {HTTP_BODY_JSON, "JSON", "application/json", "{\"a\": [1, 2]}", 32768},
        {HTTP_BODY_JSON, "JSON", "application/json", "{\"a\": [1, 2]}", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        HttpStore_T S = HttpStore_alloc(inet, c.kind, (int64_t)strlen(c.body), c.limit, false);
        ASSERT_TRUE(S);
        HttpRequest_T R = upload(S, c.body);
        List_T parts = HttpRequest_getParts(R);
        // The whole body must form a single part, named after the body kind.
        ASSERT_EQ(1, List_length(parts));
        Part_T P = HttpRequest_getPart(R, c.name);
        ASSERT_TRUE(P);
        EXPECT_STREQ(c.name, Part_getName(P));
        EXPECT_STREQ(c.name, Part_getFileName(P));
        EXPECT_TRUE(Part_isaFile(P));
        EXPECT_STREQ(c.type, Part_getContentType(P));
        // Starts at -1 so the check below proves Part_getContent set the size.
        int64_t size = -1;
        EXPECT_STREQ(c.body, (const char *)Part_getContent(P, &size));
        EXPECT_EQ((int64_t)strlen(c.body), size);
        HttpRequest_end(R);
        // With limit 4 the body went to a file, and ending the request must remove it.
        EXPECT_TRUE(tempFiles().empty());
    }
}

} // namespace
