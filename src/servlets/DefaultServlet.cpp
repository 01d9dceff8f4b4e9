#include "servlets/DefaultServlet.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/File.h"
#include "io/OutputStream.h"
#include "kernel/Error.h"
#include "kernel/ServletContext.h"
#include "kernel/Wrapper.h"
#include "net/URL.h"
#include "ssl/Crypto.h"
#include "system/FileCache.h"
#include "system/Mem.h"
#include "system/Time.h"
#include "util/List.h"
#include "util/Map.h"
#include "util/Str.h"

/*
 * The built-in servlet that answers every request no other mapping claims with a file of
 * the context's document base: welcome files for directories, entity tags and the
 * modification time for conditional requests, byte ranges, and the body sent from a
 * memory map shared through the file cache, gzip-compressed for clients that accept it.
 */

#define PATH_SIZE 1024
#define ETAG_SIZE 56 // room for two quotes, two 64-bit numbers, a dash, "-gzip" and the NUL
#define MIN_COMPRESS_SIZE 1025
#define MAX_COMPRESS_SIZE 131072000
// More ranges than this in one request are answered with the whole file
#define MAX_RANGES 32

static const char *NOT_FOUND = "The requested URL was not found on this server";

struct _File {
    char path[PATH_SIZE + 1];
    struct stat sb;
    const char *type;
    char etag[ETAG_SIZE];     // of the plain form
    char gzipEtag[ETAG_SIZE]; // of the gzip form: the plain tag with "-gzip" inside the quotes
};

struct _Range {
    int64_t first;
    int64_t last;
};

/* ------------------------------------------------------------------ Entity tags */

static const char *_ows(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// Whether the header value is the wildcard "*"
static bool _isStar(const char *value) {
    const char *p = _ows(value);
    return *p == '*' && !*_ows(p + 1);
}

// Whether the comma-separated entity tags of value hold etag (a strong tag, quotes included).
// Weak comparison ignores a "W/" prefix; strong comparison never matches a weak tag. A list
// that is not made of entity tags matches nothing
static bool _tagListHas(const char *value, const char *etag, bool weak) {
    size_t length = strlen(etag);
    const char *p = value;
    bool found = false;
    for (;;) {
        p = _ows(p);
        while (*p == ',') p = _ows(p + 1);
        if (!*p) return found;
        bool isWeak = false;
        if (p[0] == 'W' && p[1] == '/') {
            isWeak = true;
            p += 2;
        }
        if (*p != '"') return false;
        const char *q = p + 1;
        while (*q && *q != '"') {
            unsigned char c = (unsigned char)*q;
            if (c < 0x21 || c == 0x7f) return false; // not an entity-tag character
            q++;
        }
        if (*q != '"') return false;
        q++;
        if ((size_t)(q - p) == length && memcmp(p, etag, length) == 0 && (weak || !isWeak))
            found = true;
        p = _ows(q);
        if (*p && *p != ',') return false;
    }
}

// The values of a header (every line of it), null when absent
static const char **_values(HttpRequest_T req, const char *name) {
    return (const char **)Map_gets(HttpRequest_getHeaderMap(req), name);
}

static bool _anyStar(const char **values) {
    for (; *values; values++)
        if (_isStar(*values)) return true;
    return false;
}

static bool _anyHas(const char **values, const char *etag, bool weak) {
    for (; *values; values++)
        if (_tagListHas(*values, etag, weak)) return true;
    return false;
}

/* ------------------------------------------------------------------ Ranges */

// Digits at *p into value, saturating at INT64_MAX; false when there is no digit
static bool _number(const char *&p, int64_t &value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return true;
}

// The satisfiable ranges of a Range value for a file of size bytes (size > 0). -1 when the
// header is to be ignored (not a valid byte-range set, too many ranges, or overlapping
// ranges), else the number of satisfiable ranges, 0 when none is
static int _ranges(const char *value, int64_t size, std::vector<_Range> &ranges) {
    const char *p = _ows(value);
    if (strncasecmp(p, "bytes=", 6) != 0) return -1;
    p += 6;
    int specs = 0;
    for (;;) {
        p = _ows(p);
        while (*p == ',') p = _ows(p + 1);
        if (!*p) break;
        if (++specs > MAX_RANGES) return -1;
        int64_t first, last = INT64_MAX;
        if (*p == '-') {
            p++;
            int64_t suffix;
            if (!_number(p, suffix)) return -1;
            if (suffix > 0) ranges.push_back({suffix >= size ? 0 : size - suffix, size - 1});
        } else {
            if (!_number(p, first) || *p++ != '-') return -1;
            if (*p >= '0' && *p <= '9') {
                _number(p, last);
                if (last < first) return -1;
            }
            if (first < size) ranges.push_back({first, std::min(last, size - 1)});
        }
        p = _ows(p);
        if (*p && *p != ',') return -1;
    }
    if (specs == 0) return -1;
    std::vector<_Range> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const _Range &a, const _Range &b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i].first <= sorted[i - 1].last) return -1;
    return (int)ranges.size();
}

// Whether If-Range lets the ranges through. Ranges come from the plain form: an entity tag
// must be its tag, compared strongly. A date equal to the modification time will do, but
// not for a client that may hold the gzip form, which has the same date
static bool _ifRange(HttpRequest_T req, const _File &file, bool gzipForm) {
    const char *value = HttpRequest_getHeader(req, "If-Range");
    if (!value) return true;
    const char *p = _ows(value);
    if (*p == '"' || (p[0] == 'W' && p[1] == '/')) return _tagListHas(p, file.etag, false);
    int64_t date = HttpRequest_getDateHeader(req, "If-Range");
    return !gzipForm && date >= 0 && date == (int64_t)file.sb.st_mtime;
}

/* ------------------------------------------------------------------ Sending */

// Whether the map holds another file, or another version of it, than the one looked at
static bool _differs(FileMap_T map, const struct stat &sb) {
    return map->mtime != sb.st_mtime || File_getSize(map->file) != sb.st_size ||
           map->inode != sb.st_ino || map->device != sb.st_dev;
}

// The entity tags of the version looked at: modification time and size
static void _tag(_File &file) {
    // "mtime-size", quoted: made on every answer, so without a formatter
    char *p = file.etag, *end = file.etag + sizeof file.etag;
    *p++ = '"';
    p = std::to_chars(p, end, (long)file.sb.st_mtime).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, (long long)file.sb.st_size).ptr;
    size_t length = (size_t)(p - file.etag);
    memcpy(p, "\"", 2);
    memcpy(file.gzipEtag, file.etag, length);
    memcpy(file.gzipEtag + length, "-gzip\"", 7);
}

// The file's map from the cache, for the contents the headers describe. A map made before
// the file changed is never sent: its pages may be gone (a truncated file) or no longer
// match the entity tag, so it is marked stale and the file is mapped afresh. A file not
// cached is opened once, without following a link in last place, and mapped from that
// descriptor: the bytes sent are those of the file opened, even if the name changes hands
// meanwhile. Null with errno ELOOP when the name has become a link since it was looked at
static FileMap_T _map(bool compressed, const _File &file) {
    FileCache_T cache = FileCache_getInstance();
    FileMap_T map = FileCache_find(cache, compressed, file.path);
    if (map && !_differs(map, file.sb)) return map;
    if (map) {
        FileCache_markStale(map);
        FileCache_return(cache, map);
    }
    int fd = open(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        errno = ELOOP; // no longer a file: answered as a link is
        return nullptr;
    }
    map = FileCache_getDescriptor(cache, compressed, file.path, fd);
    if (map && _differs(map, sb)) {
        // Another request cached an older version meanwhile: the one opened instead
        FileCache_markStale(map);
        FileCache_return(cache, map);
        map = FileCache_getDescriptor(cache, compressed, file.path, fd);
    }
    int error = errno;
    close(fd);
    errno = error;
    return map;
}

// The headers of the map's version of the file, when it changed after it was looked at
static void _describe(HttpResponse_T res, FileMap_T map, _File &file, bool compressed) {
    if (!_differs(map, file.sb)) return;
    file.sb.st_mtime = map->mtime;
    file.sb.st_size = File_getSize(map->file);
    _tag(file);
    char date[30];
    HttpResponse_setHeader(res, "Last-Modified", "%s", Time_str(file.sb.st_mtime, date));
    HttpResponse_setHeader(res, "ETag", "%s", compressed ? file.gzipEtag : file.etag);
}

static void _sendRanges(HttpResponse_T res, FileMap_T map, const _File &file,
                        const std::vector<_Range> &ranges) {
    long long size = (long long)file.sb.st_size;
    HttpResponse_setStatus(res, 206);
    if (ranges.size() == 1) {
        const _Range &r = ranges[0];
        HttpResponse_setHeader(res, "Content-Range", "bytes %lld-%lld/%lld", (long long)r.first,
                               (long long)r.last, size);
        HttpResponse_setContentLength(res, (unsigned long long)(r.last - r.first + 1));
        HttpResponse_addFileMapRange(res, map, (size_t)r.first, (size_t)(r.last - r.first + 1));
        HttpResponse_commit(res);
        return;
    }
    char boundary[CRYPTO_ID_SIZE];
    if (!Crypto_sessionId(boundary)) snprintf(boundary, sizeof boundary, "%s", "BrolixByteRanges");
    std::vector<std::string> heads;
    unsigned long long length = 0;
    for (const _Range &r : ranges) {
        char head[512];
        int n =
            snprintf(head, sizeof head,
                     "\r\n--%s\r\nContent-Type: %s\r\nContent-Range: bytes %lld-%lld/%lld\r\n\r\n",
                     boundary, file.type, (long long)r.first, (long long)r.last, size);
        heads.emplace_back(head, (size_t)std::min(n, (int)sizeof head - 1));
        length += heads.back().size() + (unsigned long long)(r.last - r.first + 1);
    }
    std::string end = std::string("\r\n--") + boundary + "--\r\n";
    length += end.size();
    HttpResponse_setHeader(res, "Content-Type", "multipart/byteranges; boundary=%s", boundary);
    HttpResponse_setContentLength(res, length);
    OutputStream_T out = HttpResponse_getOutputStream(res);
    for (size_t i = 0; i < ranges.size(); i++) {
        if (out) OutputStream_write(out, heads[i].data(), (long)heads[i].size());
        HttpResponse_addFileMapRange(res, map, (size_t)ranges[i].first,
                                     (size_t)(ranges[i].last - ranges[i].first + 1));
    }
    if (out) OutputStream_write(out, end.data(), (long)end.size());
}

/* ------------------------------------------------------------------ Serving */

static void _notFound(HttpResponse_T res) {
    HttpResponse_sendError(res, 404, "%s", NOT_FOUND);
}

// The request URI as a path for a Location, with unsafe characters escaped
static const char *_uri(HttpRequest_T req, HttpResponse_T res) {
    const char *uri = HttpRequest_getRequestURI(req);
    char *escaped = URL_escape(uri && *uri ? uri : "/");
    const char *copy = Str_dup_arena(HttpResponse_getArena(res), escaped);
    FREE(escaped);
    return copy;
}

// Whether no directory between the document base and the file (of path, whose first
// baseLength characters are the document base) is a symbolic link: one could lead out of
// the document base. The file itself was looked at already
static bool _noLinkBelow(const char *path, size_t baseLength) {
    if (!strchr(path + baseLength + 1, '/')) return true; // the file is in the base itself
    char copy[PATH_SIZE + 1];
    snprintf(copy, sizeof copy, "%s", path);
    const char *last = strrchr(copy, '/');
    for (char *p = strchr(copy + baseLength + 1, '/'); p && p <= last; p = strchr(p + 1, '/')) {
        *p = 0;
        struct stat sb;
        bool link = lstat(copy, &sb) != 0 || S_ISLNK(sb.st_mode);
        *p = '/';
        if (link) return false;
    }
    return true;
}

// Whether the path has a ".." segment. The parser normalises request paths, so this only
// guards against a dispatch that hands over a path it did not normalise
static bool _climbs(const char *path) {
    for (const char *p = strstr(path, ".."); p; p = strstr(p + 1, ".."))
        if ((p == path || p[-1] == '/') && (p[2] == 0 || p[2] == '/')) return true;
    return false;
}

// Answers the request with the file at the servlet path; body tells whether its bytes go
// out (GET and POST)
static void _serve(HttpRequest_T req, HttpResponse_T res, bool body) {
    const char *relativePath = HttpRequest_getServletPath(req);
    ASSERT(relativePath);
    if (!*relativePath) relativePath = "/";
    if (Str_startsWith(relativePath, "/WEB-INF") || _climbs(relativePath)) {
        _notFound(res);
        return;
    }
    ServletContext_T context = HttpRequest_getServletContext(req);
    const char *docBase = context ? ServletContext_getDocumentBase(context) : nullptr;
    if (!docBase) {
        _notFound(res);
        return;
    }
    _File file{};
    // A path that does not fit is not cut short: a shorter path would name another file
    if (strlen(docBase) + strlen(relativePath) > PATH_SIZE) {
        _notFound(res);
        return;
    }
    Str_join(file.path, PATH_SIZE, docBase, relativePath);
    // The client's address, for the error log only
    auto client = [req]() {
        const char *address = HttpRequest_getRemoteAddr(req);
        return address ? address : "";
    };
    size_t length = strlen(file.path);
    if (file.path[length - 1] == '/') {
        List_T welcome = ServletContext_getWelcomeFiles(context);
        const char *found = nullptr;
        for (List_Iterator_T it = welcome ? List_iterator(welcome) : nullptr; List_hasNext(it);) {
            const char *name = (const char *)List_next(&it);
            if (length + strlen(name) > PATH_SIZE) continue;
            std::string candidate = std::string(file.path) + name;
            struct stat sb;
            if (lstat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                found = name;
                break;
            }
        }
        if (!found) {
            _notFound(res);
            return;
        }
        const char *extension = File_extension(found);
        if (extension && (Str_isEqual(extension, "csp") || Str_isEqual(extension, "php"))) {
            const char *uri = _uri(req, res);
            size_t n = strlen(uri);
            HttpResponse_sendRedirect(res, "%s%s%s", uri, n && uri[n - 1] == '/' ? "" : "/", found);
            return;
        }
        Str_join(file.path + length, PATH_SIZE - (int)length, found);
    }
    // Looked at without following a link; the map is taken from the file opened (see _map)
    if (lstat(file.path, &file.sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Error_error("[client %s] File does not exist: %s\n", client(), file.path);
            _notFound(res);
        } else {
            Error_error("[client %s] Could not stat file: %s -- %s\n", client(), file.path,
                        strerror(errno));
            HttpResponse_sendError(res, 500, "Could not load the requested URL");
        }
        return;
    }
    if (!_noLinkBelow(file.path, strlen(docBase))) {
        _notFound(res);
        return;
    }
    if (S_ISDIR(file.sb.st_mode)) {
        HttpResponse_sendRedirect(res, "%s/", _uri(req, res));
        return;
    }
    if (!S_ISREG(file.sb.st_mode)) {
        _notFound(res);
        return;
    }
    // The headers of a file answer
    char date[30];
    HttpResponse_setHeader(res, "Accept-Ranges", "bytes");
    HttpResponse_setHeader(res, "Last-Modified", "%s", Time_str(file.sb.st_mtime, date));
    file.type = ServletContext_getMimeType(context, file.path);
    if (!file.type) file.type = "text/plain";
    HttpResponse_setContentType(res, file.type);
    _tag(file);
    // A text file of a compressible size is sent gzip-compressed to the clients that take
    // it: its answers vary with Accept-Encoding, the plain ones too, so that a shared cache
    // keeps the two apart. The gzip form has a tag of its own
    bool negotiated = file.sb.st_size >= MIN_COMPRESS_SIZE && file.sb.st_size < MAX_COMPRESS_SIZE &&
                      !Str_startsWith(file.type, "application/");
    bool gzipForm = negotiated && HttpRequest_getAcceptEncoding(req) == 1;
    if (negotiated && !HttpResponse_containsHeaderValue(res, "Vary", "Accept-Encoding"))
        HttpResponse_addHeader(res, "Vary", "Accept-Encoding");
    HttpResponse_setHeader(res, "ETag", "%s", gzipForm ? file.gzipEtag : file.etag);
    // Preconditions. Either tag names the version looked at; a client that takes gzip may
    // also hold the plain form, and is told by the tag of a 304 which one it matched
    int method = HttpRequest_method(req);
    const char **ifMatch = _values(req, "If-Match");
    if (ifMatch && !_anyStar(ifMatch) && !_anyHas(ifMatch, file.etag, false) &&
        !(negotiated && _anyHas(ifMatch, file.gzipEtag, false))) {
        HttpResponse_sendError(res, 412, nullptr);
        return;
    }
    const char **ifNoneMatch = _values(req, "If-None-Match");
    if (ifNoneMatch) {
        const char *matched = nullptr;
        if (_anyStar(ifNoneMatch) || (gzipForm && _anyHas(ifNoneMatch, file.gzipEtag, true)))
            matched = gzipForm ? file.gzipEtag : file.etag;
        else if (_anyHas(ifNoneMatch, file.etag, true))
            matched = file.etag;
        if (matched) {
            if (method == HTTP_GET || method == HTTP_HEAD) {
                HttpResponse_setHeader(res, "ETag", "%s", matched);
                HttpResponse_setStatus(res, 304);
            } else {
                HttpResponse_sendError(res, 412, nullptr);
            }
            return;
        }
    }
    // A date that is not an HTTP date, or one later than now, is no condition
    int64_t since = HttpRequest_getDateHeader(req, "If-Modified-Since");
    if (since >= 0 && since <= Time_now() && !ifNoneMatch && (int64_t)file.sb.st_mtime <= since) {
        HttpResponse_setStatus(res, 304);
        return;
    }
    int64_t unmodified = HttpRequest_getDateHeader(req, "If-Unmodified-Since");
    if (unmodified >= 0 && (int64_t)file.sb.st_mtime > unmodified) {
        HttpResponse_sendError(res, 412, nullptr);
        return;
    }
    if (!body || file.sb.st_size == 0) {
        // A HEAD answer describes the form a GET would have
        if (method == HTTP_HEAD && gzipForm)
            HttpResponse_setHeader(res, "Content-Encoding", "gzip");
        HttpResponse_setContentLength(res, 0);
        return;
    }
    // Byte ranges, for GET only, always from the plain form
    std::vector<_Range> ranges;
    const char *range = method == HTTP_GET ? HttpRequest_getHeader(req, "Range") : nullptr;
    int count =
        range && _ifRange(req, file, gzipForm) ? _ranges(range, file.sb.st_size, ranges) : -1;
    bool compressed = count < 0 && gzipForm;
    if (!compressed) HttpResponse_setHeader(res, "ETag", "%s", file.etag);
    if (count == 0) {
        HttpResponse_setHeader(res, "Content-Range", "bytes */%lld", (long long)file.sb.st_size);
        HttpResponse_sendError(res, 416, nullptr);
        return;
    }
    FileMap_T map = _map(compressed, file);
    if (!map && compressed) {
        // No compressed copy (another request is making it, or no room in the work
        // directory, say): the plain form will do
        compressed = false;
        HttpResponse_setHeader(res, "ETag", "%s", file.etag);
        map = _map(false, file);
    }
    if (!map && errno == ELOOP) {
        _notFound(res);
        return;
    }
    if (!map) {
        HttpResponse_sendError(res, 500, "Could not load the requested file");
        return;
    }
    if (count > 0 && _differs(map, file.sb)) {
        // Changed since the ranges were worked out: the whole file instead
        count = -1;
    }
    _describe(res, map, file, compressed);
    if (count > 0) {
        _sendRanges(res, map, file, ranges);
        return;
    }
    if (compressed) HttpResponse_setHeader(res, "Content-Encoding", "gzip");
    HttpResponse_setFileMap(res, map);
}

/* ------------------------------------------------------------------ Handlers */

static void _doGet(HttpRequest_T req, HttpResponse_T res) {
    _serve(req, res, true);
}

static void _doHead(HttpRequest_T req, HttpResponse_T res) {
    _serve(req, res, false);
}

static void _doOptions(HttpRequest_T req, HttpResponse_T res) {
    const char *path = HttpRequest_getServletPath(req);
    if (path && *path && !strchr(path, '*')) {
        _serve(req, res, false);
        return;
    }
    HttpResponse_setHeader(res, "Accept-Ranges", "bytes");
    HttpResponse_setContentLength(res, 0);
}

static void _forbidden(HttpRequest_T req, HttpResponse_T res) {
    (void)req;
    HttpResponse_sendError(res, 403, nullptr);
}

/* ------------------------------------------------------------------ Public */

void CreateDefaultServlet(Wrapper_T D) {
    ASSERT(D);
    ASSERT(Wrapper_isVirtual(D));
    Wrapper_setDoGet(D, _doGet);
    Wrapper_setDoPost(D, _doGet);
    Wrapper_setDoHead(D, _doHead);
    Wrapper_setDoOptions(D, _doOptions);
    Wrapper_setDoPut(D, _forbidden);
    Wrapper_setDoDelete(D, _forbidden);
    Wrapper_setDoTrace(D, _forbidden);
}
