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
#include "http/Conditional.h"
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
 *
 * A request goes through one step per job: _resolve finds the file (_welcome for a
 * directory, _look without following links), _headers describes it, the preconditions and
 * ranges are decided by http/Conditional from the header values and the file's facts
 * alone, _open takes the file's map (from the cache, or opened without following a link)
 * and _send hands it to the response.
 */

#define PATH_SIZE 1024
#define ETAG_SIZE 56 // room for two quotes, two 64-bit numbers, a dash, "-gzip" and the NUL
#define MIN_COMPRESS_SIZE 1025
#define MAX_COMPRESS_SIZE 131072000

static const char *NOT_FOUND = "The requested URL was not found on this server";

struct _File {
    char path[PATH_SIZE + 1];
    struct stat sb;
    const char *type;
    char etag[ETAG_SIZE];     // of the plain form
    char gzipEtag[ETAG_SIZE]; // of the gzip form: the plain tag with "-gzip" inside the quotes
};

/* ------------------------------------------------------------------ Finding the file */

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

// The client's address, for the error log only
static const char *_client(HttpRequest_T req) {
    const char *address = HttpRequest_getRemoteAddr(req);
    return address ? address : "";
}

// Puts the first welcome file that exists at the end of the directory path in file (which
// ends in "/"). False when the request is answered: 404 when there is none, and a redirect
// for a server page, so that its own servlet renders it
static bool _welcome(HttpRequest_T req, HttpResponse_T res, ServletContext_T context, _File &file) {
    size_t length = strlen(file.path);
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
        return false;
    }
    const char *extension = File_extension(found);
    if (extension && (Str_isEqual(extension, "csp") || Str_isEqual(extension, "php"))) {
        const char *uri = _uri(req, res);
        size_t n = strlen(uri);
        HttpResponse_sendRedirect(res, "%s%s%s", uri, n && uri[n - 1] == '/' ? "" : "/", found);
        return false;
    }
    Str_join(file.path + length, PATH_SIZE - (int)length, found);
    return true;
}

// Looks at the file of the path in file without following a link into file.sb; the map is
// taken from the file opened (see _map). baseLength is that of the document base the path
// starts with. False when the request is answered: 404 for a file that does not exist, is
// reached through a link or is not a regular file, a redirect to the path with "/" added
// for a directory, 500 when the look fails
static bool _look(HttpRequest_T req, HttpResponse_T res, size_t baseLength, _File &file) {
    if (lstat(file.path, &file.sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            Error_error("[client %s] File does not exist: %s\n", _client(req), file.path);
            _notFound(res);
        } else {
            Error_error("[client %s] Could not stat file: %s -- %s\n", _client(req), file.path,
                        strerror(errno));
            HttpResponse_sendError(res, 500, "Could not load the requested URL");
        }
        return false;
    }
    if (!_noLinkBelow(file.path, baseLength)) {
        _notFound(res);
        return false;
    }
    if (S_ISDIR(file.sb.st_mode)) {
        HttpResponse_sendRedirect(res, "%s/", _uri(req, res));
        return false;
    }
    if (!S_ISREG(file.sb.st_mode)) {
        _notFound(res);
        return false;
    }
    return true;
}

// The file the servlet path names in the document base of the request's context (set
// in context), into file and looked at. False when the request is answered
static bool _resolve(HttpRequest_T req, HttpResponse_T res, ServletContext_T &context,
                     _File &file) {
    const char *relativePath = HttpRequest_getServletPath(req);
    ASSERT(relativePath);
    if (!*relativePath) relativePath = "/";
    if (Str_startsWith(relativePath, "/WEB-INF") || _climbs(relativePath)) {
        _notFound(res);
        return false;
    }
    context = HttpRequest_getServletContext(req);
    const char *docBase = context ? ServletContext_getDocumentBase(context) : nullptr;
    if (!docBase || ServletContext_isHidden(context, relativePath)) {
        _notFound(res);
        return false;
    }
    // A path that does not fit is not cut short: a shorter path would name another file
    if (strlen(docBase) + strlen(relativePath) > PATH_SIZE) {
        _notFound(res);
        return false;
    }
    Str_join(file.path, PATH_SIZE, docBase, relativePath);
    if (file.path[strlen(file.path) - 1] == '/' && !_welcome(req, res, context, file)) return false;
    return _look(req, res, strlen(docBase), file);
}

/* ------------------------------------------------------------------ Opening */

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

// The map to send, of the gzip form when compressed and one can be had, else of the plain
// form (compressed then false, and the answer's tag that of the plain form). Null when the
// request is answered: 404 when the name has become a link, 500 when there is no map
static FileMap_T _open(HttpResponse_T res, const _File &file, bool &compressed) {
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
        return nullptr;
    }
    if (!map) {
        HttpResponse_sendError(res, 500, "Could not load the requested file");
        return nullptr;
    }
    return map;
}

/* ------------------------------------------------------------------ Answering */

// Sets the headers of a file answer, and tells what the conditions are weighed against.
// A text file of a compressible size is sent gzip-compressed to the clients that take it:
// its answers vary with Accept-Encoding, the plain ones too, so that a shared cache keeps
// the two apart. The gzip form has a tag of its own
static Conditional_Entity_T _headers(HttpRequest_T req, HttpResponse_T res,
                                     ServletContext_T context, _File &file) {
    char date[30];
    HttpResponse_setHeader(res, "Accept-Ranges", "bytes");
    HttpResponse_setHeader(res, "Last-Modified", "%s", Time_str(file.sb.st_mtime, date));
    file.type = ServletContext_getMimeType(context, file.path);
    if (!file.type) file.type = "text/plain";
    HttpResponse_setContentType(res, file.type);
    _tag(file);
    bool negotiated = file.sb.st_size >= MIN_COMPRESS_SIZE && file.sb.st_size < MAX_COMPRESS_SIZE &&
                      !Str_startsWith(file.type, "application/");
    bool gzipForm = negotiated && HttpRequest_getAcceptEncoding(req) == 1;
    if (negotiated && !HttpResponse_containsHeaderValue(res, "Vary", "Accept-Encoding"))
        HttpResponse_addHeader(res, "Vary", "Accept-Encoding");
    HttpResponse_setHeader(res, "ETag", "%s", gzipForm ? file.gzipEtag : file.etag);
    return {file.etag, negotiated ? file.gzipEtag : nullptr, gzipForm, (int64_t)file.sb.st_mtime,
            (int64_t)file.sb.st_size};
}

// The request's preconditions; its Range and If-Range are read when ranges may be sent
static Conditional_Request_T _conditions(HttpRequest_T req) {
    Map_T headers = HttpRequest_getHeaderMap(req);
    Conditional_Request_T conditions{};
    conditions.method = HttpRequest_method(req);
    conditions.ifMatch = (const char **)Map_gets(headers, "If-Match");
    conditions.ifNoneMatch = (const char **)Map_gets(headers, "If-None-Match");
    conditions.ifModifiedSince = (const char **)Map_gets(headers, "If-Modified-Since");
    conditions.ifUnmodifiedSince = (const char **)Map_gets(headers, "If-Unmodified-Since");
    return conditions;
}

// Answers 304 or 412 when the preconditions say so. False then
static bool _preconditions(HttpResponse_T res, const Conditional_Request_T &conditions,
                           const Conditional_Entity_T &entity, int64_t now) {
    Conditional_Decision_T decision = Conditional_preconditions(&conditions, &entity, now);
    if (decision.status == 200) return true;
    if (decision.status == 304) {
        HttpResponse_setHeader(res, "ETag", "%s", decision.etag);
        HttpResponse_setStatus(res, 304);
    } else {
        HttpResponse_sendError(res, decision.status, nullptr);
    }
    return false;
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

// A 206 of the ranges of the map: one part, or a multipart/byteranges body for several
static void _sendRanges(HttpResponse_T res, FileMap_T map, const _File &file,
                        const Conditional_Range_T *ranges, int count) {
    long long size = (long long)file.sb.st_size;
    HttpResponse_setStatus(res, 206);
    if (count == 1) {
        const Conditional_Range_T &r = ranges[0];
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
    for (int i = 0; i < count; i++) {
        const Conditional_Range_T &r = ranges[i];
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
    for (int i = 0; i < count; i++) {
        if (out) OutputStream_write(out, heads[i].data(), (long)heads[i].size());
        HttpResponse_addFileMapRange(res, map, (size_t)ranges[i].first,
                                     (size_t)(ranges[i].last - ranges[i].first + 1));
    }
    if (out) OutputStream_write(out, end.data(), (long)end.size());
}

// Sends the map: the ranges decided, unless the file changed since they were worked out,
// else the whole of it
static void _send(HttpResponse_T res, FileMap_T map, _File &file, bool compressed,
                  const Conditional_Ranges_T &ranges) {
    bool partial = ranges.status == 206 && !_differs(map, file.sb);
    _describe(res, map, file, compressed);
    if (partial) {
        _sendRanges(res, map, file, ranges.ranges, ranges.count);
        return;
    }
    if (compressed) HttpResponse_setHeader(res, "Content-Encoding", "gzip");
    HttpResponse_setFileMap(res, map);
}

/* ------------------------------------------------------------------ Serving */

// Answers the request with the file at the servlet path; body tells whether the answer
// describes the file's bytes (GET, POST and HEAD, whose body is counted for its
// Content-Length but not sent) or only its headers (OPTIONS)
static void _serve(HttpRequest_T req, HttpResponse_T res, bool body) {
    _File file{};
    ServletContext_T context = nullptr;
    if (!_resolve(req, res, context, file)) return;
    Conditional_Entity_T entity = _headers(req, res, context, file);
    int64_t now = Time_now();
    Conditional_Request_T conditions = _conditions(req);
    if (!_preconditions(res, conditions, entity, now)) return;
    if (!body || file.sb.st_size == 0) {
        HttpResponse_setContentLength(res, 0);
        return;
    }
    // Byte ranges are asked of GET only
    if (conditions.method == HTTP_GET) {
        conditions.range = HttpRequest_getHeader(req, "Range");
        if (conditions.range) conditions.ifRange = HttpRequest_getHeader(req, "If-Range");
    }
    Conditional_Ranges_T ranges = Conditional_ranges(&conditions, &entity, now);
    bool compressed = ranges.gzip;
    if (!compressed) HttpResponse_setHeader(res, "ETag", "%s", ranges.etag);
    if (ranges.status == 416) {
        HttpResponse_setHeader(res, "Content-Range", "bytes */%lld", (long long)file.sb.st_size);
        HttpResponse_sendError(res, 416, nullptr);
        return;
    }
    FileMap_T map = _open(res, file, compressed);
    if (map) _send(res, map, file, compressed, ranges);
}

/* ------------------------------------------------------------------ Handlers */

static void _doGet(HttpRequest_T req, HttpResponse_T res) {
    _serve(req, res, true);
}

static void _doHead(HttpRequest_T req, HttpResponse_T res) {
    _serve(req, res, true);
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
