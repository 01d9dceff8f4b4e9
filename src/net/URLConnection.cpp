#include "net/URLConnection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "io/InputStream.h"
#include "io/OutputStream.h"
#include "kernel/Error.h"
#include "net/Socket.h"
#include "ssl/Base64.h"
#include "system/Mem.h"
#include "util/Str.h"

/* Waits of the stream of a file URL, in milliseconds */
#define URLCONNECTION_FILE_TIMEOUT 3000
/* Longest line of a response head that is looked at, terminator included */
#define URLCONNECTION_LINE_SIZE 256
/* A response head of this many header lines is refused */
#define URLCONNECTION_MAX_HEADERS 50

struct URLConnection_S {
    URL_T url;
    bool post = false;
    int status = 503;
    // Extra request headers in the order added
    std::vector<std::pair<std::string, std::string>> headers;
    Socket_T socket = nullptr;
    InputStream_T socketStream = nullptr; // the response body, once the request is made
    int fd = -1;
    InputStream_T fileStream = nullptr;
};

URLConnection_T URLConnection_new(URL_T U) {
    ASSERT(U);
    URLConnection_T C = new URLConnection_S;
    C->url = U;
    return C;
}

void URLConnection_free(URLConnection_T *C) {
    ASSERT(C && *C);
    if ((*C)->socket) Socket_free(&(*C)->socket);
    if ((*C)->fileStream) InputStream_free(&(*C)->fileStream);
    if ((*C)->fd >= 0) File_close((*C)->fd);
    delete *C;
    *C = nullptr;
}

void URLConnection_setMethod(URLConnection_T C, const char *method) {
    ASSERT(C);
    if (Str_isEqual(method, "GET")) C->post = false;
    else if (Str_isEqual(method, "POST")) C->post = true;
    else THROW(AssertException, "Method not supported");
}

const char *URLConnection_getMethod(URLConnection_T C) {
    ASSERT(C);
    return C->post ? "POST" : "GET";
}

void URLConnection_addHeader(URLConnection_T C, const char *name, const char *fmt, ...) {
    ASSERT(C);
    ASSERT(name);
    std::string value;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        char *v = Str_vcat(fmt, ap);
        va_end(ap);
        value = v;
        FREE(v);
    }
    for (auto &h : C->headers)
        if (Str_isEqual(h.first.c_str(), name)) {
            h.second = std::move(value);
            return;
        }
    C->headers.emplace_back(name, std::move(value));
}

const char *URLConnection_getHeader(URLConnection_T C, const char *name) {
    ASSERT(C);
    ASSERT(name);
    for (const auto &h : C->headers)
        if (Str_isEqual(h.first.c_str(), name)) return h.second.c_str();
    return nullptr;
}

int URLConnection_status(URLConnection_T C) {
    ASSERT(C);
    return C->status;
}

/* ---------------------------------------------------------------------- Files */

static InputStream_T _openFile(URLConnection_T C) {
    if (!C->fileStream) {
        const char *path = URL_getPath(C->url);
        if (!path) THROW(IOException, "The URL does not contain a file path");
        int fd = File_open(path, "r");
        if (fd < 0)
            THROW(IOException, "Cannot open the file '%s' for reading -- %s", path,
                  strerror(errno));
        C->fd = fd;
        C->fileStream = InputStream_new(fd);
        InputStream_setTimeout(C->fileStream, URLCONNECTION_FILE_TIMEOUT);
    }
    return C->fileStream;
}

/* ----------------------------------------------------------------------- HTTP */

/* Copy of s with the bytes that cannot stand in a request line (white space, control
 * characters and bytes from 0x7F) percent-encoded; escapes already in s are kept */
static std::string _requestText(const char *s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p <= 0x20 || *p >= 0x7F) {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 0x0F];
        } else {
            out += (char)*p;
        }
    }
    return out;
}

/* Reads one line of the response head into line; the rest of a line longer than the
 * buffer is read and dropped, so it is never taken for a line of its own. Null at the
 * end of input */
static char *_readLine(InputStream_T in, char *line) {
    if (!InputStream_readLine(in, line, URLCONNECTION_LINE_SIZE)) return nullptr;
    size_t n = strlen(line);
    if (n == URLCONNECTION_LINE_SIZE - 1 && line[n - 1] != '\n') {
        int c;
        while ((c = InputStream_read(in)) >= 0 && c != '\n') {
        }
    }
    return line;
}

static void _writeRequest(URLConnection_T C, OutputStream_T out) {
    URL_T U = C->url;
    const char *path = URL_getPath(U);
    const char *query = URL_getQueryString(U);
    // The path is stored decoded: encode it again so it cannot break the request line
    char *escapedPath = URL_escape(path && *path ? path : "/");
    if (C->post) {
        OutputStream_print(out, "POST %s HTTP/1.1\r\n", escapedPath);
        OutputStream_print(out, "Content-Type: application/x-www-form-urlencoded\r\n");
        OutputStream_print(out, "Content-Length: %ld\r\n", query ? (long)strlen(query) : 0L);
    } else {
        OutputStream_print(out, "GET %s", escapedPath);
        if (query) OutputStream_print(out, "?%s", _requestText(query).c_str());
        OutputStream_print(out, " HTTP/1.1\r\n");
    }
    FREE(escapedPath);
    const char *user = URL_getUser(U);
    const char *password = URL_getPassword(U);
    if (user && *user && password && *password) {
        char credentials[256];
        int n = snprintf(credentials, sizeof credentials, "%s:%s", user, password);
        char encoded[BASE64_ENCODED_LENGTH(sizeof credentials) + 1];
        if (n < 0 || (size_t)n >= sizeof credentials || BASE64_ENCODED_LENGTH((size_t)n) > 255)
            THROW(IOException, "Authentication failed: Username and password too long");
        Base64_encode(encoded, credentials, (size_t)n);
        OutputStream_print(out, "Authorization: Basic %s\r\n", encoded);
    }
    for (const auto &h : C->headers)
        OutputStream_print(out, "%s: %s\r\n", h.first.c_str(), h.second.c_str());
    bool ipv6 = URL_isIPv6(U);
    int port = URL_getPort(U);
    OutputStream_print(out, "Host: %s%s%s", ipv6 ? "[" : "", URL_getHost(U), ipv6 ? "]" : "");
    if (port != 80) OutputStream_print(out, ":%d", port);
    OutputStream_print(out, "\r\n");
    if (!URLConnection_getHeader(C, "Connection")) OutputStream_print(out, "Connection: close\r\n");
    OutputStream_print(out, "\r\n");
    if (C->post && query) OutputStream_write(out, query, (long)strlen(query));
    int sent;
    while ((sent = OutputStream_flush(out)) > 0) {
    }
    if (sent < 0 || OutputStream_isClosed(out)) THROW(IOException, "Cannot write to the connection");
}

static void _readResponseHead(URLConnection_T C, InputStream_T in) {
    const char *host = URL_getHost(C->url);
    char line[URLCONNECTION_LINE_SIZE];
    if (!_readLine(in, line)) THROW(IOException, "No response from %s", host);
    if (strncmp(line, "HTTP/1.", 7) != 0) THROW(IOException, "%s did not return a HTTP response", host);
    int status;
    if (sscanf(line, "%*s %d", &status) != 1) {
        Error_debug("%s returned '%s'\n", host, Str_chomp(line));
        THROW(IOException, "Cannot read HTTP status from %s", host);
    }
    C->status = status;
    if (status == 401) THROW(IOException, "Invalid username or password");
    for (int headers = 1; _readLine(in, line); headers++) {
        if (*line == '\r' || *line == '\n') break;
        if (headers >= URLCONNECTION_MAX_HEADERS) THROW(IOException, "HTTP response too large");
        Str_toLower(line);
        if (strncmp(line, "transfer-encoding", 17) == 0 && strstr(line + 17, "chunked"))
            InputStream_setChunked(in, true);
    }
}

/* Host names are used as written; only the "%25" before the zone of a scoped IPv6
 * address is decoded so the resolver finds the zone */
static std::string _connectHost(URL_T U) {
    std::string host = URL_getHost(U);
    if (URL_isIPv6(U)) {
        URL_unescape(host.data());
        host.resize(strlen(host.c_str()));
    }
    return host;
}

static InputStream_T _request(URLConnection_T C) {
    if (!C->socketStream) {
        URL_T U = C->url;
        if (!URL_getHost(U)) THROW(IOException, "Host not specified in the URL");
        if (URL_getPort(U) < 0) THROW(IOException, "Port number not specified in the URL");
        bool secure = Str_isEqual(URL_getProtocol(U), "https");
        C->socket = Socket_new(_connectHost(U).c_str(), URL_getPort(U), secure);
        TRY
            _writeRequest(C, Socket_getOutputStream(C->socket));
            InputStream_T in = Socket_getInputStream(C->socket);
            _readResponseHead(C, in);
            C->socketStream = in;
        ELSE
            // A failed request leaves no connection behind; a later call starts afresh
            Socket_abort(&C->socket);
            RETHROW;
        END_TRY;
    }
    return C->socketStream;
}

InputStream_T URLConnection_getInputStream(URLConnection_T C) {
    ASSERT(C);
    const char *protocol = URL_getProtocol(C->url);
    if (Str_isEqual(protocol, "file")) return _openFile(C);
    if (Str_startsWith(protocol, "http")) return _request(C);
    THROW(IOException, "URL: Protocol not supported");
    return nullptr;
}
