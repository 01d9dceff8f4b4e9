#ifndef TESTUTIL_INCLUDED
#define TESTUTIL_INCLUDED

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <zlib.h>

#include "exceptions/Exception.h"

/* Runs statement inside a TRY block; returns "" when nothing was thrown, else the
 * exception's name, ": " and its message. */
#define CAUGHT(statement)                                                                          \
    ([&]() -> std::string {                                                                        \
        std::string _caught;                                                                       \
        TRY                                                                                        \
            { statement; }                                                                         \
            ELSE {                                                                                 \
                _caught =                                                                          \
                    std::string(Exception_frame.exception->name) + ": " + Exception_frame.message; \
            }                                                                                      \
        END_TRY;                                                                                   \
        return _caught;                                                                            \
    }())

/* A listening TCP socket on an ephemeral IPv4 loopback port, its address in *addr. A
 * receive buffer size other than 0 is set before listening, so accepted connections
 * advertise a small window. */
inline int loopbackListener(struct sockaddr_in *addr, int backlog = 1, int receiveBuffer = 0) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(l, 0);
    if (receiveBuffer) setsockopt(l, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    EXPECT_EQ(0, bind(l, (struct sockaddr *)addr, len));
    EXPECT_EQ(0, listen(l, backlog));
    getsockname(l, (struct sockaddr *)addr, &len);
    return l;
}

/* The bytes a complete gzip stream inflates to; a stream that is cut, corrupt or
 * followed by more bytes fails the current test. */
inline std::string gunzip(const void *data, size_t length) {
    z_stream zs = {};
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK); // gzip only
    zs.next_in = (Bytef *)data;
    zs.avail_in = (uInt)length;
    std::string out;
    int status;
    do {
        unsigned char chunk[16384];
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        status = inflate(&zs, Z_NO_FLUSH);
        out.append((char *)chunk, sizeof chunk - zs.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u); // nothing after the trailer
    inflateEnd(&zs);
    return out;
}

inline std::string gunzip(const std::string &data) {
    return gunzip(data.data(), data.size());
}

/* A fresh directory under /tmp, removed with everything in it when the object goes */
struct TempDir {
    const std::string path;
    explicit TempDir(const char *prefix = "brolix") : path(_make(prefix)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    /* The path of name inside the directory */
    std::string file(const std::string &name) const { return path + "/" + name; }
    /* Writes content to name inside the directory; its path */
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    /* The whole content of a file, "" when it cannot be read */
    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    static std::string _make(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
        return tmpl;
    }
};

#endif
