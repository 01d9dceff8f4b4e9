#include "io/InputStream.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "ssl/SSL.h"
#include "system/Net.h"

#define INPUTSTREAM_TIMEOUT 3000
/* Leading white space before a request head may fill indices 0 to 10 */
#define INPUTSTREAM_MAX_LEADING 11
/* Hexadecimal digits a chunk size may have */
#define INPUTSTREAM_CHUNK_DIGITS 7

struct InputStream_S {
    int fd;
    SSL_T ssl;
    int pos;
    int length;
    Arena_T arena;
    long timeout;
    bool skippedLeading;
    bool isClosed;
    bool chunked;
    bool peerClosed;
    int chunkRemaining;
    unsigned char buffer[INPUTSTREAM_BUFFER_SIZE + 1];
};

static InputStream_T _init(InputStream_T S, Arena_T arena, int fd) {
    memset((void *)S, 0, offsetof(struct InputStream_S, buffer));
    S->buffer[0] = 0;
    S->fd = fd;
    S->arena = arena;
    S->timeout = INPUTSTREAM_TIMEOUT;
    return S;
}

InputStream_T InputStream_new(int fd) {
    return _init((InputStream_T)ALLOC((int64_t)sizeof(struct InputStream_S)), nullptr, fd);
}

InputStream_T InputStream_alloc(Arena_T arena, int fd) {
    ASSERT(arena);
    return _init((InputStream_T)Arena_alloc(arena, (int64_t)sizeof(struct InputStream_S)), arena,
                 fd);
}

void InputStream_free(InputStream_T *S) {
    ASSERT(S && *S);
    // clang-format off
    ASSERT(! (*S)->arena); // heap objects only
    // clang-format on
    FREE(*S);
}

void InputStream_setSSL(InputStream_T S, SSL_T ssl) {
    ASSERT(S);
    S->ssl = ssl;
}

void InputStream_setTimeout(InputStream_T S, long ms) {
    ASSERT(S);
    long timeout = ms;
    ASSERT(timeout >= 0);
    S->timeout = ms;
}

long InputStream_getTimeout(InputStream_T S) {
    ASSERT(S);
    return S->timeout;
}

void InputStream_setChunked(InputStream_T S, bool chunked) {
    ASSERT(S);
    S->chunked = chunked;
}

bool InputStream_isChunked(InputStream_T S) {
    ASSERT(S);
    return S->chunked;
}

bool InputStream_isClosed(InputStream_T S) {
    ASSERT(S);
    return S->isClosed;
}

bool Inputstream_peerClosed(InputStream_T S) {
    ASSERT(S);
    return S->peerClosed;
}

int InputStream_getSocket(InputStream_T S) {
    ASSERT(S);
    return S->fd;
}

int InputStream_buffered(InputStream_T S) {
    ASSERT(S);
    int n = S->length - S->pos;
    if (n > 0) return n;
    if (S->ssl) return SSLPending(S->ssl);
    return 0;
}

/* One read of at most size bytes into buf, through TLS when attached */
static long _read(InputStream_T S, unsigned char *buf, int size, long timeout) {
    if (S->ssl) return SSLRead(S->ssl, buf, size);
    return Net_read(S->fd, buf, size, timeout);
}

/* Refills the empty buffer: the bytes read, else 0 after recording a timeout (nothing),
 * an end of file (peerClosed) or an error (isClosed) */
static int _fill(InputStream_T S) {
    errno = 0;
    S->pos = S->length = 0;
    long n = _read(S, S->buffer, INPUTSTREAM_BUFFER_SIZE, S->timeout);
    if (n > 0) {
        S->length = (int)n;
        return (int)n;
    }
    if (n < 0)
        S->isClosed = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
        S->peerClosed = true;
    return 0;
}

/* The next raw byte, filling when the buffer is used up; -1 when nothing came */
static int _next(InputStream_T S) {
    if (S->pos < S->length) return S->buffer[S->pos++];
    if (S->isClosed || _fill(S) <= 0) return -1;
    return S->buffer[S->pos++];
}

static bool _isLeadingSpace(int c) {
    return c < 0x80 && isspace(c);
}

/* Looks for the end of a head in what the buffer holds: its length, 0 when not there
 * yet, -1 for too much leading white space */
static int _scanHead(InputStream_T S) {
    if (!S->skippedLeading) {
        while (S->pos < S->length) {
            if (!_isLeadingSpace(S->buffer[S->pos])) {
                S->skippedLeading = true;
                break;
            }
            if (S->pos >= INPUTSTREAM_MAX_LEADING) return -1;
            S->pos++;
        }
    }
    // The head ends at "\n\n" or "\n\r\n"; a "\n\r" at the end of the data waits for one
    // more byte. pos keeps where the search stopped, so the next call resumes there.
    int k = S->pos;
    for (; k + 1 < S->length; k++) {
        if (S->buffer[k] != '\n') continue;
        if (S->buffer[k + 1] == '\n') {
            S->pos = k + 2;
            return S->pos;
        }
        if (S->buffer[k + 1] == '\r') {
            if (k + 2 >= S->length) break;
            if (S->buffer[k + 2] == '\n') {
                S->pos = k + 3;
                return S->pos;
            }
        }
    }
    S->pos = k;
    return 0;
}

int InputStream_hasRequest(InputStream_T S, char **head) {
    ASSERT(S);
    ASSERT(head);
    *head = (char *)S->buffer;
    if (S->isClosed) return -1;
    // Bytes already here (the next request of a pipeline) may hold a whole head
    if (S->pos < S->length) {
        int found = _scanHead(S);
        if (found != 0) return found;
    }
    if (S->length < INPUTSTREAM_BUFFER_SIZE) {
        errno = 0;
        long n = _read(S, S->buffer + S->length, INPUTSTREAM_BUFFER_SIZE - S->length, 0);
        if (n < 0) {
            S->pos = S->length = 0;
            S->isClosed = true;
            return -1;
        }
        if (n == 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            S->peerClosed = true;
            return -1;
        }
        S->length += (int)n;
    }
    int found = _scanHead(S);
    if (found != 0) return found;
    if (S->length >= INPUTSTREAM_BUFFER_SIZE) {
        S->buffer[INPUTSTREAM_BUFFER_SIZE] = 0;
        return -2;
    }
    return 0;
}

int InputStream_unread(InputStream_T S, const char **bytes) {
    ASSERT(S);
    ASSERT(bytes);
    *bytes = (const char *)S->buffer + S->pos;
    return S->length > S->pos ? S->length - S->pos : 0;
}

void InputStream_preload(InputStream_T S, const void *bytes, int n) {
    ASSERT(S);
    ASSERT(n >= 0 && n <= INPUTSTREAM_BUFFER_SIZE);
    memcpy(S->buffer, bytes, (size_t)n);
    S->pos = 0;
    S->length = n;
}

/* At a chunk boundary: reads the chunk-size line and returns the chunk's first byte, or
 * -1 at the last chunk or on a framing error (which closes the stream) */
/* Whether the buffer holds a whole chunk-size line from pos, reading what has come when
 * not (the line may be split between two reads). A stream that does not wait (timeout 0)
 * answers false while the line is incomplete, so the body goes on at the next read; a
 * waiting one, or one whose peer is gone, lets the parse take what is there. */
static bool _chunkLineReady(InputStream_T S) {
    for (;;) {
        bool digits = false;
        for (int k = S->pos; k < S->length; k++) {
            if (S->buffer[k] == '\n' && digits) return true;
            if (isxdigit(S->buffer[k])) digits = true;
        }
        if (S->isClosed || S->peerClosed) return true;
        // Keep the partial line and read behind it
        int kept = S->length - S->pos;
        if (kept >= INPUTSTREAM_BUFFER_SIZE) return true; // let the parse reject it
        memmove(S->buffer, S->buffer + S->pos, (size_t)kept);
        S->pos = 0;
        S->length = kept;
        errno = 0;
        long n = _read(S, S->buffer + kept, INPUTSTREAM_BUFFER_SIZE - kept, S->timeout);
        if (n > 0) {
            S->length += (int)n;
            continue;
        }
        if (n < 0)
            S->isClosed = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            S->peerClosed = true;
        else
            return S->timeout > 0;
        return true;
    }
}

static int _nextChunk(InputStream_T S) {
    // Not all of the size line is here yet: wait for it, the body is not over
    if (!_chunkLineReady(S)) return -1;
    int c;
    do {
        c = _next(S);
        if (c < 0) {
            S->isClosed = true;
            return -1;
        }
    } while (!isxdigit(c));
    char token[INPUTSTREAM_CHUNK_DIGITS + 1];
    int n = 0;
    token[n++] = (char)c;
    for (;;) {
        c = _next(S);
        if (c < 0 || !isxdigit(c)) break;
        if (n == INPUTSTREAM_CHUNK_DIGITS) {
            Error_debug("InputStream: chunk too large\n");
            S->isClosed = true;
            return -1;
        }
        token[n++] = (char)c;
    }
    token[n] = 0;
    // Chunk extensions up to the line end are ignored
    while (c != '\n') {
        if (c < 0) {
            Error_debug("InputStream: Invalid chunk token\n");
            S->isClosed = true;
            return -1;
        }
        c = _next(S);
    }
    unsigned int size;
    if (sscanf(token, "%x", &size) != 1) {
        Error_debug("InputStream: Failed to parse chunk token as hex\n");
        S->isClosed = true;
        return -1;
    }
    if (size == 0) {
        S->chunked = false;
        return -1;
    }
    S->chunkRemaining = (int)size;
    c = _next(S);
    if (c >= 0) S->chunkRemaining--;
    return c;
}

int InputStream_read(InputStream_T S) {
    ASSERT(S);
    if (!S->chunked) return _next(S);
    if (S->chunkRemaining > 0) {
        int c = _next(S);
        if (c >= 0) S->chunkRemaining--;
        return c;
    }
    return _nextChunk(S);
}

char *InputStream_readLine(InputStream_T S, char *s, int size) {
    ASSERT(S);
    ASSERT(s);
    if (size <= 0) return nullptr;
    int i = 0;
    while (i < size - 1) {
        int c = InputStream_read(S);
        if (c <= 0) break;
        s[i++] = (char)c;
        if (c == '\n') break;
    }
    s[i] = 0;
    return i > 0 ? s : nullptr;
}

int InputStream_readText(InputStream_T S, char *s, int size) {
    ASSERT(S);
    ASSERT(s);
    int n = 0;
    if (size > 1) {
        int c = InputStream_read(S);
        if (c > 0) {
            s[n++] = (char)c;
            long timeout = S->timeout;
            S->timeout = 10;
            while (n < size - 1 && (c = InputStream_read(S)) > 0) s[n++] = (char)c;
            S->timeout = timeout;
        }
    }
    if (size > 0) s[n] = 0;
    return S->isClosed ? -1 : n;
}

int InputStream_readBytes(InputStream_T S, char *b, int len) {
    ASSERT(S);
    ASSERT(b);
    int n = 0;
    while (n < len) {
        if (S->pos < S->length && (!S->chunked || S->chunkRemaining > 0)) {
            // Copy straight from the buffer, within the current chunk when decoding
            int k = S->length - S->pos;
            if (k > len - n) k = len - n;
            if (S->chunked && k > S->chunkRemaining) k = S->chunkRemaining;
            memcpy(b + n, S->buffer + S->pos, (size_t)k);
            S->pos += k;
            if (S->chunked) S->chunkRemaining -= k;
            n += k;
            continue;
        }
        int c = InputStream_read(S);
        if (c < 0) break;
        b[n++] = (char)c;
    }
    return S->isClosed ? -1 : n;
}

void InputStream_clear(InputStream_T S) {
    ASSERT(S);
    S->pos = S->length = 0;
    S->buffer[0] = 0;
    S->skippedLeading = false;
    S->chunkRemaining = 0;
    S->chunked = false;
    S->peerClosed = false;
}
