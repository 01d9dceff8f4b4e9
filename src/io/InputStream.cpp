#include "io/InputStream.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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
/* Bytes a chunk-size line's extensions, or the trailer after the last chunk, may take */
#define INPUTSTREAM_CHUNK_LINE_MAX 8192

/* Where the chunked decoder stands; kept across reads so that framing split between two
 * packets resumes where it stopped */
enum ChunkState {
    CHUNK_SIZE_START, // the first digit of a chunk size
    CHUNK_SIZE,       // further digits, an extension or the line end
    CHUNK_EXT,        // a chunk extension, up to CR
    CHUNK_SIZE_LF,    // the LF of the size line
    CHUNK_DATA,       // chunkRemaining data bytes
    CHUNK_DATA_CR,    // the CR LF that must follow a chunk's data
    CHUNK_DATA_LF,
    CHUNK_TRAILER_START, // after the last chunk: a trailer line or the final CR LF
    CHUNK_TRAILER_NAME,  // a trailer field's name, up to its colon
    CHUNK_TRAILER,       // a trailer field's value, up to CR
    CHUNK_TRAILER_LF,
    CHUNK_END_LF // the LF of the final empty line
};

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
    bool drained; // the last read left the socket empty
    bool malformed; // the chunked framing was broken: the client's fault, not the network's
    int chunkRemaining;
    int chunkState;     // ChunkState
    int chunkDigits;    // digits of the size read so far
    int chunkLine;      // extension or trailer bytes read so far
    int64_t chunkSize;  // the size being read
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

static void _resetChunk(InputStream_T S) {
    S->chunkRemaining = 0;
    S->chunkState = CHUNK_SIZE_START;
    S->chunkDigits = S->chunkLine = 0;
    S->chunkSize = 0;
}

void InputStream_setChunked(InputStream_T S, bool chunked) {
    ASSERT(S);
    S->chunked = chunked;
    if (chunked) _resetChunk(S);
}

bool InputStream_isMalformed(InputStream_T S) {
    ASSERT(S);
    return S->malformed;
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

int InputStream_filled(InputStream_T S) {
    ASSERT(S);
    return S->length;
}

bool InputStream_isDrained(InputStream_T S) {
    ASSERT(S);
    return S->drained;
}

/* One read of at most size bytes into buf, through TLS when attached */
static long _read(InputStream_T S, unsigned char *buf, int size, long timeout) {
    long n = S->ssl ? SSLRead(S->ssl, buf, size) : Net_read(S->fd, buf, size, timeout);
    // A read that found nothing, or took less than it could, emptied the socket; TLS gives
    // one record a read, so only a read that found nothing tells there
    S->drained = n == 0 || (n > 0 && n < size && !S->ssl);
    return n;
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

/* The index of the first CR in [from, S->length) that is followed by something other than
 * an LF, or -1; a CR in last place waits for the byte after it */
static int _bareCR(InputStream_T S, int from) {
    while (from < S->length) {
        const void *cr = memchr(S->buffer + from, '\r', (size_t)(S->length - from));
        if (!cr) return -1;
        int k = (int)((const unsigned char *)cr - S->buffer);
        if (k + 1 < S->length && S->buffer[k + 1] != '\n') return k;
        from = k + 1;
    }
    return -1;
}

/* Looks for the end of a head in what the buffer holds: its length, 0 when not there
 * yet, -1 for too much leading white space. A head that holds a CR not followed by an LF
 * before its end is cut right after that CR, for the request parser to refuse: a client
 * that ends its lines with a bare CR would otherwise wait, unanswered, for an end that
 * never comes */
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
    int from = S->pos;
    int k = S->pos;
    for (; k + 1 < S->length; k++) {
        // Line ends are few: jump to the next one
        const void *nl = memchr(S->buffer + k, '\n', (size_t)(S->length - 1 - k));
        if (!nl) {
            k = S->length - 1;
            break;
        }
        k = (int)((const unsigned char *)nl - (const unsigned char *)S->buffer);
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
    // No end yet: a bare CR there (every CR before from had its next byte looked at)
    // will never end a line. Only the unfinished head pays for this look
    int bare = _bareCR(S, from);
    if (bare >= 0) {
        S->pos = bare + 1;
        return S->pos;
    }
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

void InputStream_restart(InputStream_T S) {
    ASSERT(S);
    int n = S->length > S->pos ? S->length - S->pos : 0;
    if (n > 0 && S->pos > 0) memmove(S->buffer, S->buffer + S->pos, (size_t)n);
    S->pos = 0;
    S->length = n;
    S->skippedLeading = false;
    S->isClosed = false;
    S->chunked = false;
    S->peerClosed = false;
    S->malformed = false;
    _resetChunk(S);
}

/* A framing error: reports it and closes the stream for good */
static int _chunkError(InputStream_T S, const char *message) {
    Error_debug("%s", message);
    S->isClosed = true;
    S->malformed = true;
    return -1;
}

/* A byte of a chunk extension or trailer line that is a control character or DEL (tab
 * aside), or one past the most such a line may take */
static bool _badLineByte(InputStream_T S, int c) {
    return (c < 32 && c != '\t') || c == 127 || ++S->chunkLine > INPUTSTREAM_CHUNK_LINE_MAX;
}

static int _hex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Outside a chunk's data: reads framing until the next data byte, which it returns.
 * -1 either at the end of the body (chunked is then cleared, the trailer and the final
 * CR LF consumed so that the next request starts clean), when no data came in time (the
 * state is kept and the next read resumes it), or on a framing error (closed). The
 * framing is taken strictly: hexadecimal sizes of at most seven digits, every line ended
 * by CR LF and every chunk's data followed by CR LF, so that no two readers of the same
 * bytes can disagree on where the body ends. */
static int _chunkFraming(InputStream_T S) {
    for (;;) {
        int c = _next(S);
        if (c < 0) {
            // No data in time leaves the state as it is; a closed peer truncated the body
            if (Inputstream_peerClosed(S) && !S->isClosed)
                return _chunkError(S, "InputStream: Invalid chunk token\n");
            return -1;
        }
        switch (S->chunkState) {
        case CHUNK_SIZE_START:
        case CHUNK_SIZE: {
            int d = _hex(c);
            if (d >= 0) {
                if (++S->chunkDigits > INPUTSTREAM_CHUNK_DIGITS)
                    return _chunkError(S, "InputStream: chunk too large\n");
                S->chunkSize = S->chunkSize * 16 + d;
                S->chunkState = CHUNK_SIZE;
                break;
            }
            if (S->chunkState == CHUNK_SIZE_START)
                return _chunkError(S, "InputStream: Failed to parse chunk token as hex\n");
            if (c == '\r')
                S->chunkState = CHUNK_SIZE_LF;
            else if (c == ';' || c == ' ' || c == '\t')
                S->chunkState = CHUNK_EXT;
            else if (c == '\n') // a line end without its CR
                return _chunkError(S, "InputStream: Invalid chunk token\n");
            else
                return _chunkError(S, "InputStream: Failed to parse chunk token as hex\n");
            break;
        }
        case CHUNK_EXT:
        case CHUNK_TRAILER: // an extension, or a trailer field's value, up to CR
            if (c == '\r')
                S->chunkState = S->chunkState == CHUNK_EXT ? CHUNK_SIZE_LF : CHUNK_TRAILER_LF;
            else if (_badLineByte(S, c))
                return _chunkError(S, "InputStream: Invalid chunk token\n");
            break;
        case CHUNK_SIZE_LF:
            if (c != '\n') return _chunkError(S, "InputStream: Invalid chunk token\n");
            S->chunkDigits = S->chunkLine = 0;
            if (S->chunkSize == 0) {
                S->chunkState = CHUNK_TRAILER_START;
                break;
            }
            S->chunkRemaining = (int)S->chunkSize;
            S->chunkSize = 0;
            S->chunkState = CHUNK_DATA;
            c = _next(S);
            if (c < 0) return -1; // the data follows in a later read
            if (--S->chunkRemaining == 0) S->chunkState = CHUNK_DATA_CR;
            return c;
        case CHUNK_DATA_CR:
            if (c != '\r') return _chunkError(S, "InputStream: Invalid chunk token\n");
            S->chunkState = CHUNK_DATA_LF;
            break;
        case CHUNK_DATA_LF:
            if (c != '\n') return _chunkError(S, "InputStream: Invalid chunk token\n");
            S->chunkState = CHUNK_SIZE_START;
            break;
        case CHUNK_TRAILER_START:
        case CHUNK_TRAILER_NAME: {
            bool first = S->chunkState == CHUNK_TRAILER_START;
            if (c == '\r' && first) { // the empty line: the body ends
                S->chunkState = CHUNK_END_LF;
                break;
            }
            if (c == ':' && !first) {
                S->chunkState = CHUNK_TRAILER;
                break;
            }
            // A trailer field is a name, a colon and a value, as a header is: a line
            // without a name or without a colon is no field, and white space before the
            // colon or at the start of the line is refused as it is in the head
            if (c == ':' || c == '\r' || c == ' ' || c == '\t')
                return _chunkError(S, "InputStream: Invalid chunk trailer\n");
            if (_badLineByte(S, c)) return _chunkError(S, "InputStream: Invalid chunk token\n");
            S->chunkState = CHUNK_TRAILER_NAME;
            break;
        }
        case CHUNK_TRAILER_LF:
            if (c != '\n') return _chunkError(S, "InputStream: Invalid chunk token\n");
            S->chunkState = CHUNK_TRAILER_START;
            break;
        case CHUNK_END_LF:
            if (c != '\n') return _chunkError(S, "InputStream: Invalid chunk token\n");
            _resetChunk(S);
            S->chunked = false;
            return -1;
        default: // CHUNK_DATA with nothing left cannot happen: data ends in CHUNK_DATA_CR
            return _chunkError(S, "InputStream: Invalid chunk token\n");
        }
    }
}

int InputStream_read(InputStream_T S) {
    ASSERT(S);
    if (!S->chunked) return _next(S);
    if (S->isClosed) return -1;
    if (S->chunkState == CHUNK_DATA && S->chunkRemaining > 0) {
        int c = _next(S);
        if (c >= 0 && --S->chunkRemaining == 0) S->chunkState = CHUNK_DATA_CR;
        return c;
    }
    return _chunkFraming(S);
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
    bool chunked = S->chunked;
    while (n < len) {
        if (chunked && !S->chunked) break; // the body ended: what follows is the next request
        if (S->pos < S->length && (!S->chunked || S->chunkState == CHUNK_DATA)) {
            // Copy straight from the buffer, within the current chunk when decoding
            int k = S->length - S->pos;
            if (k > len - n) k = len - n;
            if (S->chunked && k > S->chunkRemaining) k = S->chunkRemaining;
            memcpy(b + n, S->buffer + S->pos, (size_t)k);
            S->pos += k;
            if (S->chunked && (S->chunkRemaining -= k) == 0) S->chunkState = CHUNK_DATA_CR;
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
    _resetChunk(S);
    S->chunked = false;
    S->peerClosed = false;
}
