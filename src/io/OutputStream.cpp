#include "io/OutputStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/File.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "ssl/SSL.h"
#include "system/Net.h"
#include "util/Str.h"

#define OUTPUTSTREAM_TIMEOUT 3000
#define OUTPUTSTREAM_IOV_MAX 64

static const int chain_chunk_size = CHAIN_RESERVE;

struct OutputStream_S {
    int fd;
    SSL_T ssl;
    Chain_T chain;
    Arena_T arena;
    long timeout;
    bool isClosed;
    bool chunked;
    bool committed;
    bool endChunk;
    bool chunkOpen; // a chunk has been framed, so the next line first ends it with CR LF
    bool writing;   // inside a chain write: notifies from it must not write again
    HttpResponse_T response;
    long bytesWritten;
    long sent; // every byte that left, framing included
    bool discard;   // body bytes are counted and dropped (the answer to a HEAD request)
    long discarded; // body bytes dropped so far
};

/* The buffer is full: it is sent, the writer waiting for the socket as long as the peer
 * takes bytes. A peer that took nothing for a whole wait while the buffer is full ends
 * the stream, so that a client that does not read holds neither the writer nor more
 * memory than the buffer */
static long _notify(Chain_T, void *argument) {
    OutputStream_T S = (OutputStream_T)argument;
    if (S->writing) return S->isClosed ? -1 : 0;
    long n = OutputStream_flush(S);
    if (n == 0 && S->timeout > 0 && Chain_length(S->chain) >= Chain_getLimit(S->chain)) {
        S->isClosed = true;
        return -1;
    }
    return n;
}

static OutputStream_T _init(OutputStream_T S, Arena_T arena, int fd) {
    memset((void *)S, 0, sizeof *S);
    S->fd = fd;
    S->arena = arena;
    S->timeout = OUTPUTSTREAM_TIMEOUT;
    S->chain = arena ? Chain_alloc(arena) : Chain_new();
    Chain_setLimit(S->chain, CHAIN_NODE_SIZE, _notify, S);
    return S;
}

OutputStream_T OutputStream_new(int fd) {
    return _init((OutputStream_T)ALLOC((int64_t)sizeof(struct OutputStream_S)), nullptr, fd);
}

OutputStream_T OutputStream_alloc(Arena_T arena, int fd) {
    ASSERT(arena);
    return _init((OutputStream_T)Arena_alloc(arena, (int64_t)sizeof(struct OutputStream_S)), arena,
                 fd);
}

void OutputStream_free(OutputStream_T *S) {
    ASSERT(S && *S);
    // clang-format off
    ASSERT(! (*S)->arena); // heap objects only
    // clang-format on
    Chain_free(&(*S)->chain); // ends any deflate state with it
    FREE(*S);
}

void OutputStream_setSSL(OutputStream_T S, SSL_T ssl) {
    ASSERT(S);
    S->ssl = ssl;
}

void OutputStream_setResponse(OutputStream_T S, HttpResponse_T response) {
    ASSERT(S);
    S->response = response;
}

HttpResponse_T OutputStream_getResponse(OutputStream_T S) {
    ASSERT(S);
    return S->response;
}

void OutputStream_setTimeout(OutputStream_T S, long ms) {
    ASSERT(S);
    long timeout = ms;
    ASSERT(timeout >= 0);
    S->timeout = ms;
}

long OutputStream_getTimeout(OutputStream_T S) {
    ASSERT(S);
    return S->timeout;
}

void OutputStream_setChunked(OutputStream_T S, bool chunked) {
    ASSERT(S);
    S->chunked = chunked;
}

bool OutputStream_isChunked(OutputStream_T S) {
    ASSERT(S);
    return S->chunked;
}

void OutputStream_endChunked(OutputStream_T S) {
    ASSERT(S);
    S->endChunk = true;
}

void OutputStream_setBufferSize(OutputStream_T S, int n) {
    ASSERT(S);
    Chain_setLimit(S->chain, n, _notify, S);
}

int OutputStream_getBufferSize(OutputStream_T S) {
    ASSERT(S);
    return (int)Chain_getLimit(S->chain);
}

int OutputStream_buffered(OutputStream_T S) {
    ASSERT(S);
    return (int)Chain_length(S->chain);
}

long OutputStream_getBytesWritten(OutputStream_T S) {
    ASSERT(S);
    return S->bytesWritten;
}

bool OutputStream_isClosed(OutputStream_T S) {
    ASSERT(S);
    return S->isClosed;
}

bool OutputStream_isCompressed(OutputStream_T S) {
    ASSERT(S);
    return Chain_isCompressed(S->chain);
}

int OutputStream_getSocket(OutputStream_T S) {
    ASSERT(S);
    return S->fd;
}

void OutputStream_setDiscard(OutputStream_T S, bool discard) {
    ASSERT(S);
    S->discard = discard;
}

long OutputStream_getDiscarded(OutputStream_T S) {
    ASSERT(S);
    return S->discarded;
}

void OutputStream_write(OutputStream_T S, const void *bytes, long len) {
    ASSERT(S);
    if (!bytes || len <= 0 || S->isClosed) return;
    if (S->discard) {
        S->discarded += len;
        return;
    }
    Chain_write(S->chain, bytes, len);
}

void OutputStream_vprint(OutputStream_T S, const char *fmt, va_list ap) {
    ASSERT(S);
    if (!fmt || !*fmt || S->isClosed) return;
    if (S->discard) {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(nullptr, 0, fmt, copy);
        va_end(copy);
        if (n > 0) S->discarded += n;
        return;
    }
    Chain_vprint(S->chain, fmt, ap);
}

void OutputStream_print(OutputStream_T S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    OutputStream_vprint(S, fmt, ap);
    va_end(ap);
}

/* Writes a chunk-size line into the reserve of every node whose data is not framed yet.
 * Nodes already framed (or partly sent), response heads and mapped files are passed
 * over, so fresh nodes behind a partly sent front node are framed too. */
static void _frame(OutputStream_T S) {
    ChainNode_T last = Chain_last(S->chain);
    for (ChainNode_T node = Chain_first(S->chain); node; node = node->next) {
        if (!node->sealed && !node->mapped && node->pos == node->start + CHAIN_RESERVE &&
            node->avail > node->pos) {
            char line[32];
            int n = snprintf(line, sizeof line, S->chunkOpen ? "\r\n%lx\r\n" : "%lx\r\n",
                             (unsigned long)(node->avail - node->pos));
            ASSERT(n < chain_chunk_size);
            node->pos -= n;
            memcpy(node->pos, line, (size_t)n);
            node->sealed = true;
            Chain_addLength(S->chain, n);
            S->bytesWritten -= n;
            S->chunkOpen = true;
        }
        if (node == last) break;
    }
}

/* Appends the terminating zero-length chunk, in a node of its own sealed against body */
static void _terminate(OutputStream_T S) {
    S->endChunk = false;
    if (Chain_isCompressed(S->chain)) Chain_stopCompress(S->chain);
    _frame(S); // the end of compression may have produced a last node
    const char *end = S->chunkOpen ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    long n = (long)strlen(end);
    Chain_write(S->chain, end, n);
    Chain_last(S->chain)->sealed = true;
    S->bytesWritten -= n;
    S->chunkOpen = false;
}

/* One pass of TLS writes over the ranges: the bytes sent, -1 on an error. The bytes are
 * copied out through File_readMap first, since a range may lie in a mapped file that
 * shrinks meanwhile: that ends this stream, not the process */
static long _sslWritev(OutputStream_T S, const struct iovec *iov, int count) {
    char bounce[16384];
    long total = 0;
    for (int i = 0; i < count; i++) {
        const char *p = (const char *)iov[i].iov_base;
        long left = (long)iov[i].iov_len;
        while (left > 0) {
            int chunk = left > (long)sizeof bounce ? (int)sizeof bounce : (int)left;
            if (!File_readMap(bounce, p, (size_t)chunk)) return -1;
            for (int done = 0; done < chunk;) {
                int r = SSLWrite(S->ssl, bounce + done, chunk - done);
                if (r < 0) return -1;
                if (r == 0) return total;
                done += r;
                p += r;
                left -= r;
                total += r;
            }
        }
    }
    return total;
}

static long _writeChain(OutputStream_T S) {
    if (S->chunked) {
        _frame(S);
        if (S->endChunk) _terminate(S);
    }
    long total = 0;
    while (Chain_length(S->chain) > 0) {
        struct iovec iov[OUTPUTSTREAM_IOV_MAX];
        int count = Chain_gather(S->chain, iov, OUTPUTSTREAM_IOV_MAX);
        if (count == 0) break;
        long n = S->ssl ? _sslWritev(S, iov, count) : Net_writev(S->fd, iov, count, S->timeout);
        if (n < 0) {
            S->isClosed = true;
            return -1;
        }
        if (n == 0) break;
        S->bytesWritten += n;
        S->sent += n;
        Chain_consume(S->chain, n);
        total += n;
    }
    return total;
}

int OutputStream_flush(OutputStream_T S) {
    ASSERT(S);
    if (S->isClosed) return -1;
    if (S->response && !S->committed) {
        S->committed = true;
        HttpResponse_commit(S->response);
    }
    if (Chain_length(S->chain) <= 0 && !S->endChunk) return 0;
    S->writing = true;
    long n = 0;
    TRY
        n = _writeChain(S);
        FINALLY
        S->writing = false;
    END_TRY;
    return n > 0x7fffffffL ? 0x7fffffff : (int)n;
}

void OutputStream_commit(OutputStream_T S, Chain_T headers) {
    ASSERT(S);
    ASSERT(headers);
    S->committed = true;
    S->bytesWritten -= Chain_length(headers);
    Chain_prepend(S->chain, headers);
}

void OutputStream_setFileMap(OutputStream_T S, const void *address, long size) {
    ASSERT(S);
    if (!address || size <= 0 || S->isClosed) return;
    ChainNode_T node = Chain_append(S->chain, 1);
    node->pos = node->start = (char *)address;
    node->avail = node->limit = (char *)address + size;
    node->mapped = true;
    node->release = size >= CHAIN_RELEASE_SIZE;
    Chain_addLength(S->chain, size);
}

bool OutputStream_startCompress(OutputStream_T S, int level) {
    ASSERT(S);
    ASSERT((level >= 0) && (level <= 9));
    if (Chain_isCompressed(S->chain)) return true;
    if (S->committed || S->isClosed) return false;
    if (S->response) {
        // The answer is compressed or not by what the client takes: a shared cache must
        // keep the two forms apart, the plain one too
        if (!HttpResponse_containsHeaderValue(S->response, "Vary", "Accept-Encoding"))
            HttpResponse_addHeader(S->response, "Vary", "Accept-Encoding");
        HttpRequest_T request = HttpResponse_getRequest(S->response);
        if (!request || HttpRequest_getAcceptEncoding(request) != 1) return false;
    }
    Chain_startCompress(S->chain, level);
    if (!Chain_isCompressed(S->chain)) return false;
    if (S->response) {
        HttpResponse_setHeader(S->response, "Content-Encoding", "gzip");
        // An entity tag given already is the plain form's: the gzip form gets its own
        const char *etag = HttpResponse_getHeader(S->response, "ETag");
        size_t n = etag ? strlen(etag) : 0;
        if (n >= 2 && etag[n - 1] == '"' && !Str_endsWith(etag, "-gzip\""))
            HttpResponse_setHeader(S->response, "ETag", "%.*s-gzip\"", (int)(n - 1), etag);
    }
    return true;
}

void OutputStream_stopCompress(OutputStream_T S) {
    ASSERT(S);
    Chain_stopCompress(S->chain);
}

void OutputStream_end(OutputStream_T S) {
    ASSERT(S);
    if (Chain_isCompressed(S->chain)) OutputStream_stopCompress(S);
}

void OutputStream_clear(OutputStream_T S) {
    ASSERT(S);
    Chain_clear(S->chain);
    S->bytesWritten = 0;
    S->discarded = 0;
    S->endChunk = false;
    if (S->sent == 0) S->chunkOpen = false;
    if (S->response) HttpResponse_removeHeader(S->response, "Content-Encoding");
}
