/*
 * Collects a request body as it arrives, in a heap buffer when the declared length fits the buffer
 * limit and otherwise in a temporary file, inflating gzip or zlib bodies on the way when asked.
 * HttpStore_alloc picks the writer function once (plain or inflating, buffer or file),
 * HttpStore_write feeds it pieces, and an inflating buffer store moves itself to a file when it
 * would outgrow the buffer limit. HttpStore_close ends inflation and finishes the file; only after
 * it can HttpStore_parse map the file and hand the body to form, multipart, XML or JSON handling.
 * HttpStore_remove and HttpStore_destroy release buffer, descriptor, mapping and temp file.
 */
#include "http/HttpStore.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "Container.h"
#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/Part.h"
#include "io/File.h"
#include "kernel/Error.h"
#include "net/InetAddress.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/Str.h"

// Size of the output area when inflating to a file, and the first capacity and smallest growth of
// an inflating buffer.
#define INFLATE_CHUNK 16384

// uploaded counts bytes as the client sent them, stored the bytes held after any inflation; the
// buffer is always allocated capacity + 1 bytes so a terminating zero fits after stored.
struct HttpStore_S {
    int64_t uploaded;
    int64_t stored;
    int64_t capacity;
    int64_t bufferLimit;
    int kind;
    int contentKind;
    bool gzip;
    bool inflating;     // inflate state initialised and not yet ended
    bool streamEnded;   // the compressed stream reached its end
    bool tooLarge;      // the inflated body passed inflateLimit
    int64_t inflateLimit; // most bytes an inflated body may have, 0 for no limit
    InetAddress_T connection;
    File_T file;        // the temporary file once mapped
    FileMap_T fileMap;
    z_stream zs;
    char *buffer;
    int fd;
    char *path;
    bool (*writer)(HttpStore_T S, const void *bytes, int64_t n);
};

/* ------------------------------------------------------------ Private methods */

static const char *_client(HttpStore_T S) {
    return S->connection ? InetAddress_getRemoteHostAddress(S->connection) : "";
}

// zlib's message about this stream when it set one, else the generic text for the return code.
static const char *_zmessage(HttpStore_T S, int rc) {
    return S->zs.msg ? S->zs.msg : zError(rc);
}

// Makes the temporary file; false after logging
static bool _createFile(HttpStore_T S, Arena_T arena) {
    // The name lives in the connection's arena and mkostemp rewrites its trailing XXXXXX in place;
    // a null work directory falls back to /tmp.
    S->path = Str_cat_arena(arena, "%s%s%s-postdata-XXXXXX", Container_WorkDir ? Container_WorkDir : "/tmp",
                            SEPARATOR, Container_Name);
    S->fd = mkostemp(S->path, O_CLOEXEC);
    if (S->fd < 0) {
        Error_error("Cannot create temp file '%s' -- %s\n", S->path, strerror(errno));
        // Cleared so _release never unlinks a name that was never created.
        S->path = nullptr;
        return false;
    }
    int flags = fcntl(S->fd, F_GETFL);
    // Writes become non-blocking, so _writeFully spins on EAGAIN instead of waiting.
    if (flags >= 0) fcntl(S->fd, F_SETFL, flags | O_NONBLOCK);
    S->kind = HTTPSTORE_FILE;
    return true;
}

// Writes all of bytes to the file; false after logging
static bool _writeFully(HttpStore_T S, const void *bytes, int64_t n) {
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = ::write(S->fd, p, (size_t)n);
        // Interrupted or would-block writes are retried; a zero-byte write counts as an EIO
        // failure.
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
            Error_error("Write to http store file failed -- %s\n", strerror(w < 0 ? errno : EIO));
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

static bool _bufferWriter(HttpStore_T S, const void *bytes, int64_t n) {
    // For a plain buffer the capacity is the declared Content-Length: with capacity 100 and stored
    // 90, a 20-byte write is refused.
    if (n > S->capacity - S->stored) {
        Error_error("Client is sending more data than declared in Content-Length\n");
        return false;
    }
    memcpy(S->buffer + S->stored, bytes, (size_t)n);
    S->stored += n;
    S->buffer[S->stored] = 0;
    return true;
}

static bool _fileWriter(HttpStore_T S, const void *bytes, int64_t n) {
    if (!_writeFully(S, bytes, n)) return false;
    S->stored += n;
    return true;
}

// The content-length limit holds for what a compressed body inflates to, so a small upload
// cannot fill the disk or the memory; false (after logging) once it is passed
static bool _withinLimit(HttpStore_T S) {
    // With a limit of 1000, stored 1200 marks the store too large; callers read this through
    // HttpStore_isTooLarge.
    if (S->inflateLimit <= 0 || S->stored <= S->inflateLimit) return true;
    S->tooLarge = true;
    Error_error("[client %s] compressed request body inflates beyond the limit of %lld bytes\n",
                _client(S), (long long)S->inflateLimit);
    return false;
}

// Inflates the pending input into 16384-byte areas written to the file
static bool _inflateFile(HttpStore_T S) {
    unsigned char area[INFLATE_CHUNK];
    do {
        S->zs.next_out = area;
        S->zs.avail_out = sizeof area;
        int rc = inflate(&S->zs, Z_NO_FLUSH);
        // Z_BUF_ERROR with all input consumed only means zlib needs more input, not a broken
        // stream.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && S->zs.avail_in == 0)) {
            Error_error("[client %s] compressed stream file error -- %s\n", _client(S), _zmessage(S, rc));
            return false;
        }
        int64_t produced = (int64_t)(sizeof area - S->zs.avail_out);
        if (produced && !_fileWriter(S, area, produced)) return false;
        if (!_withinLimit(S)) return false;
        if (rc == Z_STREAM_END) {
            S->streamEnded = true;
            break;
        }
    } while (S->zs.avail_in > 0 || S->zs.avail_out == 0);
    return true;
}

static bool _inflateFileWriter(HttpStore_T S, const void *bytes, int64_t n) {
    if (S->streamEnded) return true; // bytes after the end of the compressed stream are ignored
    S->zs.next_in = (Bytef *)bytes;
    S->zs.avail_in = (uInt)n;
    return _inflateFile(S);
}

// A memory store whose inflated body outgrows the buffer limit moves to a file, so a
// small compressed body can never blow up in memory
static bool _spill(HttpStore_T S) {
    // _createFile switches the store kind to file; the buffered bytes are rewritten to it and
    // stored restarts at zero so _fileWriter counts them again.
    if (!_createFile(S, InetAddress_getArena(S->connection))) return false;
    int64_t held = S->stored;
    S->stored = 0;
    bool ok = _fileWriter(S, S->buffer, held);
    Mem_free(S->buffer);
    S->buffer = nullptr;
    S->capacity = 0;
    // Later writes go straight to the file inflater.
    S->writer = _inflateFileWriter;
    return ok;
}

static bool _inflateBufferWriter(HttpStore_T S, const void *bytes, int64_t n) {
    if (S->streamEnded) return true; // bytes after the end of the compressed stream are ignored
    S->zs.next_in = (Bytef *)bytes;
    S->zs.avail_in = (uInt)n;
    while (S->zs.avail_in > 0) {
        int64_t input = S->zs.avail_in;
        // Room is needed for at least the input size plus the terminator: capacity 16384, stored
        // 16000 and 500 input bytes leave 384 free, so the buffer grows by 16384 to 32768 unless
        // that passes bufferLimit.
        if (S->capacity - S->stored < input + 1) {
            int64_t grow = input > INFLATE_CHUNK ? input : INFLATE_CHUNK;
            // next_in and avail_in still describe the unconsumed input, so the file inflater
            // carries on where the buffer stopped.
            if (S->capacity + grow > S->bufferLimit) return _spill(S) && _inflateFile(S);
            S->buffer = (char *)Mem_resize(S->buffer, S->capacity + grow + 1);
            S->capacity += grow;
        }
        S->zs.next_out = (Bytef *)S->buffer + S->stored;
        S->zs.avail_out = (uInt)(S->capacity - S->stored);
        int rc = inflate(&S->zs, Z_NO_FLUSH);
        // Output began at buffer + stored, so the new stored is whatever part of the capacity zlib
        // did not leave free.
        S->stored = S->capacity - S->zs.avail_out;
        S->buffer[S->stored] = 0;
        if (!_withinLimit(S)) return false;
        // The end of the stream is checked before errors, and Z_BUF_ERROR just loops back to grow
        // the buffer or finish the input.
        if (rc == Z_STREAM_END) {
            S->streamEnded = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            Error_error("[client %s] compressed stream buffer error -- %s\n", _client(S), _zmessage(S, rc));
            return false;
        }
    }
    return true;
}

// Safe to call more than once: each resource is cleared after it is released.
static void _release(HttpStore_T S) {
    if (S->inflating) {
        inflateEnd(&S->zs);
        S->inflating = false;
    }
    if (S->buffer) {
        Mem_free(S->buffer);
        S->buffer = nullptr;
    }
    if (S->fd >= 0) {
        File_close(S->fd);
        S->fd = -1;
    }
    if (S->file) {
        File_free(&S->file); // unmaps
        S->fileMap = nullptr;
    }
    if (S->path) {
        // A file already gone is not an error.
        if (unlink(S->path) != 0 && errno != ENOENT)
            Error_error("Cannot remove temp file '%s' -- %s\n", S->path, strerror(errno));
        S->path = nullptr;
    }
}

// Writes a zero at bytes[length], which needs one writable byte past the body: the buffer's extra
// byte, or the zero byte close appended to the file. The name serves as part name and file name.
static void _addBodyPart(HttpRequest_T request, const char *name, const char *contentType, char *bytes,
                         int64_t length) {
    Part_T part = Part_alloc(HttpRequest_getArena(request));
    Part_setName(part, name);
    Part_setFileName(part, name);
    Part_setContentType(part, contentType);
    bytes[length] = 0;
    Part_setContent(part, bytes, length);
    HttpRequest_addPart(request, part);
}

/* The request's view of the store */
static bool _parseService(HttpRequest_T request, HttpStore_T store, const char **refused) {
    return HttpStore_parse(store, request, refused);
}

static const char *_partName(Part_T part) {
    return Part_getName(part);
}

// Registers this store's parse, remove and part-name functions in the request services table.
static bool _install() {
    HttpRequest_Services.parseStore = _parseService;
    HttpRequest_Services.removeStore = HttpStore_remove;
    HttpRequest_Services.partName = _partName;
    return true;
}

// Installed before main runs, so a request never sees the services change
static const bool _installed = _install();

/* ------------------------------------------------------------- Public methods */

HttpStore_T HttpStore_alloc(InetAddress_T connection, int contentKind, int64_t contentLength,
                            int64_t bufferLimit, bool gzip) {
    ASSERT(connection);
    (void)_installed;
    Arena_T arena = InetAddress_getArena(connection);
    HttpStore_T S = (HttpStore_T)Arena_calloc(arena, 1, sizeof *S);
    S->connection = connection;
    S->contentKind = contentKind;
    S->gzip = gzip;
    S->fd = -1;
    S->bufferLimit = bufferLimit;
    HttpConnector_T connector = InetAddress_getConnector(connection);
    if (gzip && connector) {
        // What a body inflates to is bounded as the body is, a form's by the form limit
        S->inflateLimit = HttpConnector_getContentLengthLimit(connector);
        if (contentKind == HTTP_BODY_FORM)
            S->inflateLimit = std::min<int64_t>(S->inflateLimit,
                                                HttpConnector_getMaxPostSize(connector));
    }
    // A negative declared length is treated as zero, so such a body starts in memory.
    if (contentLength < 0) contentLength = 0;
    // Example: bufferLimit 8192 and contentLength 10000 go to a file; equal values stay in memory.
    if (bufferLimit < contentLength) {
        if (!_createFile(S, arena)) return nullptr;
        S->writer = gzip ? _inflateFileWriter : _fileWriter;
    } else {
        S->kind = HTTPSTORE_MEMORY;
        // An inflating buffer starts at one chunk whatever the declared length, since the inflated
        // size is unknown.
        S->capacity = gzip ? INFLATE_CHUNK : contentLength;
        S->buffer = (char *)Mem_alloc(S->capacity + 1);
        S->buffer[0] = 0;
        S->writer = gzip ? _inflateBufferWriter : _bufferWriter;
    }
    if (gzip) {
        int rc = inflateInit2(&S->zs, 47); // 32 + 15: gzip or zlib header, detected
        if (rc != Z_OK) {
            Error_error("Decompress initialisation failed -- %s\n", _zmessage(S, rc));
            // Frees the buffer, or closes and unlinks the file already made.
            _release(S);
            return nullptr;
        }
        S->inflating = true;
    }
    return S;
}

bool HttpStore_write(HttpStore_T S, const void *bytes, int64_t n) {
    ASSERT(S);
    if (n <= 0) return true;
    ASSERT(bytes);
    // zlib counts input in 32-bit units: larger appends go in pieces
    const char *p = (const char *)bytes;
    while (n > 0) {
        // Pieces of at most 2^30 bytes: a 3 GiB append makes three calls to the writer; uploaded
        // counts the raw bytes.
        int64_t piece = n > (1 << 30) ? (1 << 30) : n;
        if (!S->writer(S, p, piece)) return false;
        S->uploaded += piece;
        p += piece;
        n -= piece;
    }
    return true;
}

bool HttpStore_close(HttpStore_T S) {
    ASSERT(S);
    bool ok = true;
    // An unfinished compressed stream is reported, but cleanup still runs and the result is false.
    if (S->gzip && !S->streamEnded) {
        Error_error("[client %s] compressed stream %s error -- %s\n", _client(S),
                    S->kind == HTTPSTORE_FILE ? "file" : "buffer", "unexpected end of stream");
        ok = false;
    }
    if (S->inflating) {
        inflateEnd(&S->zs);
        S->inflating = false;
    }
    // Only a file store still has an open descriptor here; closing it is what lets HttpStore_parse
    // map the file.
    if (S->fd >= 0) {
        // The zero byte keeps the mapped body zero-terminated
        if (!_writeFully(S, "", 1)) ok = false;
        if (!File_close(S->fd)) ok = false;
        S->fd = -1;
    }
    return ok;
}

bool HttpStore_isTooLarge(HttpStore_T S) {
    ASSERT(S);
    return S->tooLarge;
}

int64_t HttpStore_getUploadedDataSize(HttpStore_T S) {
    ASSERT(S);
    return S->uploaded;
}

int64_t HttpStore_getStoredDataSize(HttpStore_T S) {
    ASSERT(S);
    return S->stored;
}

InetAddress_T HttpStore_getInetAddress(HttpStore_T S) {
    ASSERT(S);
    return S->connection;
}

int HttpStore_getContentType(HttpStore_T S) {
    ASSERT(S);
    return S->contentKind;
}

int HttpStore_getKind(HttpStore_T S) {
    ASSERT(S);
    return S->kind;
}

const char *HttpStore_getPath(HttpStore_T S) {
    ASSERT(S);
    return S->path;
}

bool HttpStore_parse(HttpStore_T S, HttpRequest_T request, const char **refused) {
    ASSERT(S);
    ASSERT(request);
    char *bytes = nullptr;
    int64_t length = 0;
    if (S->kind == HTTPSTORE_MEMORY) {
        // A released memory store parses nothing and reports success.
        if (!S->buffer) return true;
        bytes = S->buffer;
        length = S->stored;
    } else if (S->kind == HTTPSTORE_FILE) {
        // An open descriptor means HttpStore_close was not called, so the file is not complete.
        if (!S->path || S->fd >= 0) return true; // gone, or never closed
        if (!S->file) S->file = File_new("%s", S->path);
        S->fileMap = File_map(S->file, "r+");
        if (!S->fileMap) {
            Error_error("HttpStore_parse: Could not map post data file %s -- %s\n", S->path,
                        strerror(errno));
            return true;
        }
        // The file must be one byte longer than the stored count, that byte being the terminator
        // from close; length excludes it, so 500 stored bytes give a 501-byte map and length 500.
        if (!(S->fileMap->size > (size_t)HttpStore_getStoredDataSize(S)))
            THROW(AssertException, "S->fileMap->size > HttpStore_getStoredDataSize(S)");
        bytes = (char *)S->fileMap->address;
        length = (int64_t)S->fileMap->size - 1;
    } else {
        Error_error("HttpStore_parse: Unknown store type\n");
        return true;
    }
    // Forms and multipart bodies return the lexer's result and may set refused; XML and JSON
    // become a single part; other kinds are accepted without parsing.
    switch (S->contentKind) {
    case HTTP_BODY_FORM:
        return HttpLexer_parseUrlencoded(request, bytes, length, refused);
    case HTTP_BODY_MULTIPART:
        return HttpLexer_parseMultipart(request, bytes, length, refused);
    case HTTP_BODY_XML:
        _addBodyPart(request, "XML", "text/xml", bytes, length);
        break;
    case HTTP_BODY_JSON:
        _addBodyPart(request, "JSON", "application/json", bytes, length);
        break;
    default:
        break;
    }
    return true;
}

// The store itself is arena memory of the connection and is not freed here; destroy does the same
// release.
void HttpStore_remove(HttpStore_T S) {
    ASSERT(S);
    _release(S);
}

void HttpStore_destroy(HttpStore_T S) {
    ASSERT(S);
    _release(S);
}
