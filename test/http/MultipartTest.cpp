/*
 * Tests the multipart/form-data parser and the Part objects it produces. Each body is copied into
 * a heap block of exactly its own size and parsed against a request that carries the Content-Type.
 * The parts are then read back in order as Expected values and compared, together with the
 * diagnostics the parser prints to stdout when Container_Debug is set. Further tests cover name
 * look-up, prefixes and random mutations of a valid body, the part-count and name-length caps, and
 * bodies fed through the body store in pieces. The last tests cover Part defaults, reset and
 * writing a part to a file.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpStore.h"
#include "http/Part.h"
#include "net/InetAddress.h"
#include "system/Arena.h"
#include "util/List.h"

namespace {

// In the body each delimiter is "--" followed by this boundary, which gives the "------XyZ42"
// lines the helpers below write.
const char *CT = "multipart/form-data; boundary=----XyZ42";

/* One part as a test expects it */
struct Expected {
    // fileName is "" when the part has no file name, so a field and a file with an empty name
    // compare alike.
    std::string name, fileName, contentType, content;
    // Holds Part_isaFile; the "field and file" case shows a file name makes it true.
    bool isFile;
    bool operator==(const Expected &) const = default;
};

// Lets gtest print a mismatching part. The content goes through PrintToString so NULs and control
// bytes in binary content show up readably.
std::ostream &operator<<(std::ostream &os, const Expected &e) {
    return os << "{" << e.name << "|" << e.fileName << "|" << e.contentType << "|"
              << (e.isFile ? "file" : "field") << "|" << testing::PrintToString(e.content) << "}";
}

// A plain form field: no file name, the default content type text/plain, and not a file.
Expected field(const std::string &name, const std::string &content) {
    return {name, "", "text/plain", content, false};
}

// Walks the request's part list in order and turns each part into an Expected. It checks that the
// size returned through Part_getContent matches Part_getSize, and that the content is
// NUL-terminated at that size. A null file name becomes "".
std::vector<Expected> partsOf(HttpRequest_T R) {
    std::vector<Expected> out;
    for (List_Iterator_T it = List_iterator(HttpRequest_getParts(R)); List_hasNext(it);) {
        Part_T p = (Part_T)List_next(&it);
        // Starts at -1 so the check on the next lines fails if Part_getContent leaves the size
        // unset.
        int64_t size = -1;
        const char *content = (const char *)Part_getContent(p, &size);
        EXPECT_EQ(size, Part_getSize(p));
        // Reads one byte past the content, so the part must own a terminator at content[size].
        EXPECT_EQ(0, content[size]) << "content is zero-terminated at its size";
        out.push_back({Part_getName(p), Part_getFileName(p) ? Part_getFileName(p) : "",
                       Part_getContentType(p), std::string(content, (size_t)size), Part_isaFile(p)});
    }
    return out;
}

/* Parses body (in a heap block of exactly its size, so a read past it is caught) with the
 * Content-Type contentType; the parts in order and the debug output */
struct Parse {
    // The request and all its parts live in this arena until the destructor disposes of it.
    Arena_T arena = Arena_new();
    HttpRequest_T request = HttpRequest_new(arena);
    std::vector<Expected> parts;
    std::string debug;
    // Members are destroyed after the destructor body, so this block outlives the arena dispose.
    std::unique_ptr<char[]> bytes; // the parts point into it
    Parse(const char *contentType, const std::string &body) {
        if (contentType) HttpRequest_addHeader(request, "Content-Type", contentType);
        // An empty body still gets a one-byte block, but the size passed to the parser stays 0.
        bytes.reset(new char[body.size() ? body.size() : 1]);
        memcpy(bytes.get(), body.data(), body.size());
        // Debug is switched on only around the parse so its diagnostics land in the captured
        // stdout. The old value is put back afterwards.
        int saved = Container_Debug;
        Container_Debug = 1;
        testing::internal::CaptureStdout();
        HttpLexer_parseMultipart(request, bytes.get(), (int64_t)body.size());
        debug = testing::internal::GetCapturedStdout();
        Container_Debug = saved;
        // Parts are read only after the capture ends, so partsOf's EXPECT messages cannot mix into
        // debug.
        parts = partsOf(request);
    }
    ~Parse() { Arena_dispose(&arena); }
};

// Builds the Content-Disposition line with a quoted name and, when given, a quoted filename. An
// empty fileName still writes filename="".
std::string disposition(const std::string &name, const char *fileName = nullptr) {
    std::string s = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (fileName) s += std::string("; filename=\"") + fileName + "\"";
    return s + "\r\n";
}

std::string fieldPart(const std::string &name, const std::string &value) {
    // Delimiter line, disposition, the blank line that ends the part headers, then the value. The
    // trailing CRLF belongs to the next delimiter, not to the value.
    return "------XyZ42\r\n" + disposition(name) + "\r\n" + value + "\r\n";
}

// The closing delimiter: the boundary line followed by "--".
const std::string CLOSE = "------XyZ42--\r\n";

TEST(MultipartTest, Bodies) {
    static const char raw[] = "\0\x01\xff\r\n\r\n--\r\n------XyZ4\r\n--XyZ42\r\nx------XyZ42 in text\r\r\n\n";
    // Uses sizeof minus one so the embedded NUL bytes stay in the string and only the literal's
    // terminator is dropped.
    std::string binary(raw, sizeof raw - 1);
    // Each case gives the Content-Type (null for none), the body, the parts expected in order and
    // the exact stdout expected; an empty debug means no diagnostic. In "field and file", for
    // example, the padded "  text/csv " header comes back as "text/csv". The file content keeps
    // its inner CRLF but loses the one before the delimiter.
    struct Case {
        const char *what;
        const char *contentType;
        std::string body;
        std::vector<Expected> parts;
        std::string debug;
    } cases[] = {
        {"several fields", CT, fieldPart("a", "1") + fieldPart("b", "two words") + fieldPart("a", "3") + CLOSE,
         {field("a", "1"), field("b", "two words"), field("a", "3")}, ""},
        {"field and file", CT,
         fieldPart("a", "1") + "------XyZ42\r\n" + disposition("upload", "x.txt") +
             "Content-Type:  text/csv \r\n\r\nl1,l2\r\nl3\r\n" + CLOSE,
         {field("a", "1"), {"upload", "x.txt", "text/csv", "l1,l2\r\nl3", true}}, ""},
        {"binary content with line breaks and boundary-like text", CT,
         "------XyZ42\r\n" + disposition("bin", "b.dat") + "Content-Type: application/octet-stream\r\n\r\n" +
             binary + "\r\n" + CLOSE,
         {{"bin", "b.dat", "application/octet-stream", binary, true}}, ""},
        {"blank lines before the first boundary, epilogue after the last", CT,
         " \t\r\n\r\n" + fieldPart("a", "1") + "------XyZ42--\r\nepilogue ------XyZ42\r\ngarbage",
         {field("a", "1")}, ""},
        {"text before the first boundary", CT, "preamble\r\n" + fieldPart("a", "1") + CLOSE, {},
         "Invalid multipart/form-data format\n"},
        {"closing boundary without line end", CT, fieldPart("a", "1") + "------XyZ42--", {field("a", "1")}, ""},
        {"no closing boundary: the unfinished part is dropped", CT,
         fieldPart("a", "1") + fieldPart("b", "cut off here"), {field("a", "1")},
         "Invalid multipart/form-data format\n"},
        {"body ends in the part headers", CT, fieldPart("a", "1") + "------XyZ42\r\nContent-Disp",
         {field("a", "1")}, "Invalid multipart/form-data format\n"},
        {"body ends after an open boundary line", CT, fieldPart("a", "1") + "------XyZ42\r\n",
         {field("a", "1")}, "Invalid multipart/form-data format\n"},
        {"no boundary parameter", "multipart/form-data", fieldPart("a", "1") + CLOSE, {},
         "Invalid Content-Type, boundary token not found\n"},
        {"boundary parameter without value", "multipart/form-data; boundary", fieldPart("a", "1") + CLOSE, {},
         "Invalid Content-Type, boundary token not found\n"},
        {"no Content-Type", nullptr, fieldPart("a", "1") + CLOSE, {},
         "Invalid Content-Type, boundary token not found\n"},
        {"boundary in any case, blanks, quotes, further parameters",
         "multipart/form-data; BOUNDARY = \"----XyZ42\" ; charset=utf-8", fieldPart("a", "1") + CLOSE,
         {field("a", "1")}, ""},
        {"part without Content-Disposition", CT,
         fieldPart("a", "1") + "------XyZ42\r\nContent-Type: text/plain\r\n\r\nx\r\n" + CLOSE, {field("a", "1")},
         "Invalid header format\n"},
        {"unquoted name is ignored", CT,
         "------XyZ42\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n" + CLOSE, {},
         "Invalid header format\n"},
        {"unterminated quote is ignored", CT,
         "------XyZ42\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n" + CLOSE, {},
         "Invalid header format\n"},
        {"disposition other than form-data", CT,
         "------XyZ42\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n" + CLOSE, {},
         "Invalid header format\n"},
        {"header names in any case, other headers skipped, LF line ends", CT,
         "------XyZ42\r\nX-Other: 1\ncontent-disposition:form-data;name=\"a\" ; filename=\"f\"\n"
         "CONTENT-TYPE: image/png\n\nPNG\r\n" + CLOSE,
         {{"a", "f", "image/png", "PNG", true}}, ""},
        {"empty file input adds no part, later fields still do", CT,
         fieldPart("a", "1") + "------XyZ42\r\n" + disposition("file", "") +
             "Content-Type: application/octet-stream\r\n\r\n\r\n" + fieldPart("b", "2") + CLOSE,
         {field("a", "1"), field("b", "2")}, ""},
        {"empty field", CT, fieldPart("a", "") + CLOSE, {field("a", "")}, ""},
        {"multipart/mixed stops the parse", CT,
         fieldPart("a", "1") + "------XyZ42\r\n" + disposition("files") +
             "Content-Type: Multipart/Mixed; boundary=BbC04y\r\n\r\n--BbC04y--\r\n" + fieldPart("b", "2") + CLOSE,
         {field("a", "1")}, "multipart/mixed is not supported\n"},
        {"control character in a boundary line", CT, fieldPart("a", "1") + "------XyZ42\x01\r\n" + CLOSE,
         {field("a", "1")}, "Invalid multipart/form-data format\n"},
        {"empty body", CT, "", {}, ""},
    };
    for (const Case &c : cases) {
        // Labels any failure in this iteration with the case's description.
        SCOPED_TRACE(c.what);
        Parse p(c.contentType, c.body);
        EXPECT_EQ(c.parts, p.parts);
        EXPECT_EQ(c.debug, p.debug);
    }
}

// Looks parts up by name on a parsed request with two parts named "a" and one named "Name".
TEST(MultipartTest, PartLookupByName) {
    Parse p(CT, fieldPart("a", "1") + fieldPart("Name", "x") + fieldPart("a", "2") + CLOSE);
    // getPart needs the store services: they are installed at start-up
    ASSERT_TRUE(HttpRequest_Services.partName);
    // "A" finds the part named "a", so the look-up ignores case.
    Part_T a = HttpRequest_getPart(p.request, "A");
    ASSERT_TRUE(a);
    EXPECT_STREQ("1", Part_getContentAsString(a)) << "the first of the name";
    EXPECT_STREQ("x", Part_getContentAsString(HttpRequest_getPart(p.request, "name")));
    // An unknown name gives null rather than an assertion.
    EXPECT_EQ(nullptr, HttpRequest_getPart(p.request, "none"));
}

/* Every prefix and thousands of random mutations of a valid body: no crash, no read past
 * the body (the parse works in a block of exactly the body's size) */
TEST(MultipartTest, HostileBodies) {
    // The file's content holds a bare "--" line and "------XyZ42x", which start like delimiters
    // but are not. Mutating it therefore easily makes near-delimiters.
    std::string good = fieldPart("a", "1") + "------XyZ42\r\n" + disposition("f", "x.txt") +
                       "Content-Type: text/plain\r\n\r\n\r\n--\r\n------XyZ42x\r\n" + CLOSE;
    // Every prefix is parsed, from the empty body up to the whole one, so the input ends at each
    // possible parser state.
    for (size_t n = 0; n <= good.size(); n++) Parse p(CT, good.substr(0, n));
    // A fixed seed makes the 2000 mutated bodies the same on every run.
    std::mt19937 random(42);
    // sizeof minus one drops only the literal's terminator, so the embedded NUL is one of the 16
    // characters picked from.
    const char alphabet[] = "\r\n-\"=;: \t\0aXyZ42";
    for (int i = 0; i < 2000; i++) {
        std::string body = good;
        // Between 1 and 6 edits per body.
        int edits = 1 + (int)(random() % 6);
        for (int e = 0; e < edits; e++) {
            size_t at = random() % body.size();
            switch (random() % 3) {
            case 0: body[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            // Erases 1 to 8 characters; std::string::erase clamps the count at the end of the
            // string.
            case 1: body.erase(at, 1 + random() % 8); break;
            default: body.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            }
            // Keeps the body non-empty so the next random() % body.size() never divides by zero.
            if (body.empty()) body = "-";
        }
        // Even rounds use the boundary "-", whose delimiter "---" occurs inside every real
        // delimiter line, so those bodies are split at unexpected places.
        Parse p(i % 2 ? CT : "multipart/form-data; boundary=-", body);
        // Whatever the input, a part the parser keeps has a name.
        for (const Expected &x : p.parts) EXPECT_FALSE(x.name.empty());
    }
}

/* A multipart body arriving in small pieces through the body store, in memory and in a
 * temporary file, plain and gzip-compressed */
TEST(MultipartTest, PartCountIsCapped) {
    // HttpLexer_MaxParts is global, so the old value is saved here and restored after both rounds.
    int saved = HttpLexer_MaxParts;
    HttpLexer_MaxParts = 2;
    for (int n : {2, 3}) {
        std::string body;
        for (int i = 0; i < n; i++) body += fieldPart("f" + std::to_string(i), "v");
        body += CLOSE;
        Arena_T arena = Arena_new();
        HttpRequest_T request = HttpRequest_new(arena);
        HttpRequest_addHeader(request, "Content-Type", "multipart/form-data; boundary=----XyZ42");
        std::vector<char> bytes(body.begin(), body.end());
        // Two parts are within the cap of 2 and the parse returns true. With three parts it
        // returns false.
        EXPECT_EQ(n <= 2, HttpLexer_parseMultipart(request, bytes.data(), (int64_t)bytes.size()))
            << n;
        // within the cap every part is kept; past it no more than the cap
        if (n <= 2)
            EXPECT_EQ(n, List_length(HttpRequest_getParts(request)));
        else
            EXPECT_LE(List_length(HttpRequest_getParts(request)), 2);
        // Disposes of each round's arena, which holds the request and its parts.
        Arena_dispose(&arena);
    }
    HttpLexer_MaxParts = saved;
}

TEST(MultipartTest, FieldNameLengthIsCapped) {
    // A name of 255 characters is accepted and one of 256 is refused, both for a plain field and
    // for a file part.
    for (size_t n : {255, 256}) {
        const std::string name(n, 'f');
        for (const char *fileName : {(const char *)nullptr, "a.txt"}) {
            std::string body = "------XyZ42\r\n" + disposition(name, fileName) + "\r\nv\r\n" + CLOSE;
            Arena_T arena = Arena_new();
            HttpRequest_T request = HttpRequest_new(arena);
            HttpRequest_addHeader(request, "Content-Type", "multipart/form-data; boundary=----XyZ42");
            std::vector<char> bytes(body.begin(), body.end());
            const char *refused = nullptr;
            // The extra argument receives the reason when the parse refuses the body.
            bool ok = HttpLexer_parseMultipart(request, bytes.data(), (int64_t)bytes.size(), &refused);
            EXPECT_EQ(n <= 255, ok) << n;
            if (ok) {
                EXPECT_NE(nullptr, HttpRequest_getPart(request, name.c_str()));
            } else {
                EXPECT_STREQ("Parameter name too long", refused);
            }
            Arena_dispose(&arena);
        }
    }
}

TEST(MultipartTest, BodyThroughTheStoreInSmallPieces) {
    // Bodies the store spills to disk go to Container_WorkDir, so it points at a temporary
    // directory that the test can list.
    TempDir work("multipart");
    const char *savedWorkDir = Container_WorkDir;
    Container_WorkDir = work.path.c_str();
    int sv[2];
    // The socket pair gives InetAddress_new a real descriptor; sv[1] is only closed at the end.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection has a loopback peer. Its arena also holds every request made in the loop.
    InetAddress_T inet = InetAddress_new(8080, sv[0], (struct sockaddr *)&peer, sizeof peer, false);
    std::string upload(70000, '\0');
    // i * 7 cycles through all 256 byte values and i / 300 shifts the cycle. The 70000-byte upload
    // therefore contains CR, LF, '-' and NUL bytes that could be mistaken for delimiter text.
    for (size_t i = 0; i < upload.size(); i++) upload[i] = (char)(i * 7 + i / 300);
    std::string body = fieldPart("title", "holiday") + "------XyZ42\r\n" + disposition("photo", "p.jpg") +
                       "Content-Type: image/jpeg\r\n\r\n" + upload + "\r\n" + fieldPart("tags", "sea,sun") + CLOSE;
    std::vector<Expected> expected = {
        field("title", "holiday"), {"photo", "p.jpg", "image/jpeg", upload, true}, field("tags", "sea,sun")};
    // A limit of 1000000 keeps the body in memory; 1024 is below its size of roughly 70 KB, so the
    // store turns into a file.
    for (int64_t limit : {(int64_t)1000000, (int64_t)1024}) {
        // Piece sizes of 1 and 7 split delimiters and headers across writes; 8192 splits the
        // upload in large blocks.
        for (size_t piece : {1, 7, 8192}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " piece " + std::to_string(piece));
            HttpStore_T S = HttpStore_alloc(inet, HTTP_BODY_MULTIPART, (int64_t)body.size(), limit, false);
            ASSERT_TRUE(S);
            for (size_t i = 0; i < body.size(); i += piece)
                ASSERT_TRUE(HttpStore_write(S, body.data() + i, (int64_t)std::min(piece, body.size() - i)));
            ASSERT_TRUE(HttpStore_close(S));
            HttpRequest_T R = HttpRequest_new(InetAddress_getArena(inet));
            HttpRequest_addHeader(R, "Content-Type", CT);
            // The parser is not called here: the parts partsOf reads come from the store set on
            // the request.
            HttpRequest_setStore(R, S);
            EXPECT_EQ(expected, partsOf(R));
            // For example, with limit 1024 and a body of over 70000 bytes the kind must be
            // HTTPSTORE_FILE; with limit 1000000 it must be HTTPSTORE_MEMORY.
            EXPECT_EQ(limit < (int64_t)body.size() ? HTTPSTORE_FILE : HTTPSTORE_MEMORY, HttpStore_getKind(S));
            // A file store leaves exactly one file in the work directory while the request is
            // alive; a memory store leaves none.
            EXPECT_EQ(limit < (int64_t)body.size() ? 1 : 0,
                      std::distance(std::filesystem::directory_iterator(work.path),
                                    std::filesystem::directory_iterator{}));
            // Ending the request removes the spilled file, as the next check shows.
            HttpRequest_end(R);
            EXPECT_TRUE(std::filesystem::is_empty(work.path));
            InetAddress_release(inet);
        }
    }
    // Frees the connection after all six rounds, then the peer end of the socket pair is closed.
    InetAddress_free(&inet);
    close(sv[1]);
    Container_WorkDir = savedWorkDir;
}

/* ---------------------------------------------------------------- Part */

TEST(PartTest, FreshAndResetPart) {
    // A fresh part has no name or file name, the content type text/plain, size 0 and "" as its
    // content string.
    Arena_T arena = Arena_new();
    Part_T P = Part_alloc(arena);
    EXPECT_EQ(nullptr, Part_getName(P));
    EXPECT_STREQ("text/plain", Part_getContentType(P));
    EXPECT_FALSE(Part_isaFile(P));
    EXPECT_EQ(nullptr, Part_getFileName(P));
    EXPECT_EQ(0, Part_getSize(P));
    EXPECT_STREQ("", Part_getContentAsString(P));
    Part_setName(P, "n");
    Part_setFileName(P, "f");
    Part_setContentType(P, "image/gif");
    Part_setContent(P, "GIF", 3);
    // Setting a file name makes the part a file.
    EXPECT_TRUE(Part_isaFile(P));
    EXPECT_STREQ("f", Part_getFileName(P));
    // Reset brings back the fresh state, with null name and file name and the default type.
    Part_reset(P);
    EXPECT_EQ(nullptr, Part_getName(P));
    EXPECT_EQ(nullptr, Part_getFileName(P));
    EXPECT_FALSE(Part_isaFile(P));
    EXPECT_STREQ("text/plain", Part_getContentType(P));
    EXPECT_EQ(0, Part_getSize(P));
    // Part_getContent requires a size pointer and asserts without one.
    EXPECT_EQ("AssertException: size", CAUGHT(Part_getContent(P, nullptr)));
    // Every accessor asserts on a null part; getName stands for them here.
    EXPECT_EQ("AssertException: P", CAUGHT(Part_getName(nullptr)));
    Arena_dispose(&arena);
}

TEST(PartTest, WriteGoesToLogsUnlessAbsolute) {
    TempDir home("parthome");
    // Relative names are written under Container_Home's logs directory, so the test makes one in a
    // temporary home.
    std::filesystem::create_directory(home.file("logs"));
    const char *savedHome = Container_Home;
    Container_Home = home.path.c_str();
    Arena_T arena = Arena_new();
    Part_T P = Part_alloc(arena);
    std::string content("bin\0ary\r\n", 9);
    Part_setContent(P, content.c_str(), (int64_t)content.size());
    // The content holds a NUL and CRLF, and the file must hold all 9 bytes.
    Part_write(P, "report.txt");
    EXPECT_EQ(content, TempDir::read(home.file("logs/report.txt")));
    // The name is printf-formatted. Its directory part "../etc/" is dropped, so "x" lands in logs
    // and nothing is written outside it.
    Part_write(P, "../etc/%s", "x");
    EXPECT_EQ(content, TempDir::read(home.file("logs/x")));
    EXPECT_FALSE(std::filesystem::exists(home.file("etc/x")));
    std::string absolute = home.file("y");
    // An absolute path is written where it points, not under logs.
    Part_write(P, "%s", absolute.c_str());
    EXPECT_EQ(content, TempDir::read(absolute));
    // An empty file name asserts.
    EXPECT_EQ("AssertException: STR_DEF(filename)", CAUGHT(Part_write(P, "%s", "")));
    std::string denied = home.file("none/z");
    // A missing directory raises an IOException naming the path and the system error text.
    EXPECT_EQ("IOException: Part_write: Cannot write to '" + denied + "' -- No such file or directory",
              CAUGHT(Part_write(P, "%s", denied.c_str())));
    Arena_dispose(&arena);
    Container_Home = savedHome;
}

} // namespace
