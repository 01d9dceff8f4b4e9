#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../io/SocketPair.h"
#include "Config.h"
#include "Container.h"
#include "TestUtil.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/OutputStream.h"
#include "kernel/Context.h"
#include "system/Arena.h"
#include "system/FileCache.h"
#include "thread/Thread.h"

namespace {

/* A context "/app" whose files the built-in file servlet answers, a request over a socket
 * pair for each call */
struct DefaultServletTest : ::testing::Test {
    TempDir root{"defaultservlettest"};
    std::string docBase = root.file("docs");
    SocketPair pair;
    Arena_T arena = nullptr;
    Context_T C = nullptr;
    OutputStream_T S = nullptr;
    HttpRequest_T request = nullptr;
    HttpResponse_T response = nullptr;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Container_Debug = 0;
        Config_init();
        Config_addMimeType("txt", "text/plain");
        std::filesystem::create_directories(docBase + "/WEB-INF");
        arena = Arena_new();
        ThreadData_set(Request_Arena, arena);
        C = Context_new();
        Context_setContextPath(C, "/app");
        Context_setDocBase(C, docBase.c_str());
    }
    void TearDown() override {
        FileCache_setCompressHook(nullptr);
        if (response) HttpResponse_free(&response);
        if (S) OutputStream_end(S);
        Context_free(&C);
        ThreadData_set(Request_Arena, nullptr);
        Arena_dispose(&arena);
        FileCache_free();
        Config_destroy();
    }
    std::string write(const std::string &name, const std::string &content) {
        return root.write("docs/" + name, content);
    }
    /* The answer to a GET of uri with the given headers, as it went over the wire */
    std::string get(const char *uri,
                    const std::vector<std::pair<const char *, const char *>> &headers = {}) {
        if (response) HttpResponse_free(&response);
        S = OutputStream_alloc(arena, pair.near);
        request = HttpRequest_new(arena);
        HttpRequest_setMethod(request, HTTP_GET);
        HttpRequest_setProtocol(request, "HTTP/1.1");
        HttpRequest_setRequestURI(request, uri);
        HttpRequest_setServerName(request, "localhost");
        HttpRequest_setServerPort(request, 8080);
        HttpRequest_setScheme(request, "http");
        HttpRequest_setContext(request, C);
        for (auto &h : headers) {
            HttpRequest_addHeader(request, h.first, h.second);
            if (strcasecmp(h.first, "Accept-Encoding") == 0)
                HttpRequest_setAcceptEncoding(request, strstr(h.second, "gzip") ? 1 : 0);
        }
        response = HttpResponse_new(arena);
        HttpRequest_setResponse(request, response);
        HttpResponse_setRequest(response, request);
        HttpResponse_setProtocol(response, "HTTP/1.1");
        HttpResponse_setOutputStream(response, S);
        HttpResponse_setContext(response, C);
        Context_invoke(C, request, response);
        HttpResponse_finalize(response);
        while (OutputStream_flush(S) > 0) continue;
        return pair.receive();
    }
    static std::string statusLine(const std::string &wire) {
        return wire.substr(0, wire.find("\r\n"));
    }
    static std::string body(const std::string &wire) {
        size_t end = wire.find("\r\n\r\n");
        return end == std::string::npos ? "<no head>" : wire.substr(end + 4);
    }
};

// Text that gzip shrinks, long enough to be sent compressed
std::string text(size_t size, char salt) {
    std::string s;
    for (int i = 0; s.size() < size; i++) s += salt + std::to_string(i % 89) + " words\n";
    s.resize(size);
    return s;
}

/* What the hook of a test does while a compressed copy is being made */
std::function<void(const char *)> duringCompression;
void compressHook(const char *path) {
    if (duringCompression) duringCompression(path);
}

} // namespace

// The file answered is the file looked at: the name swapped for a link to a file outside
// the document base while the answer is being made (here, while its compressed copy is
// made) does not reach the link's target
TEST_F(DefaultServletTest, AFileSwappedForALinkMidwayIsNotFollowed) {
    std::string secret = root.write("secret.txt", text(4000, 's'));
    std::string original = text(4000, 'p');
    std::string path = write("page.txt", original);
    duringCompression = [&](const char *) {
        std::string moved = path + ".moved";
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        ASSERT_EQ(0, symlink(secret.c_str(), path.c_str()));
    };
    FileCache_setCompressHook(compressHook);
    std::string wire = get("/app/page.txt", {{"Accept-Encoding", "gzip"}});
    duringCompression = nullptr;
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(wire));
    ASSERT_NE(std::string::npos, wire.find("Content-Encoding: gzip\r\n")) << wire.substr(0, 300);
    EXPECT_EQ(original, gunzip(body(wire).data(), body(wire).size()));
    // The name is a link now: refused, in either form
    for (const char *encoding : {"gzip", "identity"})
        EXPECT_EQ("HTTP/1.1 404 Not Found",
                  statusLine(get("/app/page.txt", {{"Accept-Encoding", encoding}})))
            << encoding;
}

// A file replaced by another with the same size and modification time is another file: its
// answer is never made of the cached map of the one it replaced
TEST_F(DefaultServletTest, AReplacedFileOfTheSameSizeAndTimeIsMappedAfresh) {
    std::string path = write("same.bin", std::string(3000, 'a'));
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
    EXPECT_EQ(std::string(3000, 'a'), body(get("/app/same.bin")));
    std::string next = root.write("next.bin", std::string(3000, 'b'));
    ASSERT_EQ(0, utimes(next.c_str(), times));
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
    EXPECT_EQ(std::string(3000, 'b'), body(get("/app/same.bin")));
}
