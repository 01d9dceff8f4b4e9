#ifndef OUTPUTSTREAM_INCLUDED
#define OUTPUTSTREAM_INCLUDED

#include <stdarg.h>

#include "io/Chain.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Buffered output to a descriptor (a socket, optionally through TLS, or a file), held in
 * a Chain and flushed when the pending bytes reach the buffer size (default 1450). Offers
 * HTTP/1.1 chunked framing, gzip compression, sending a mapped file without copying it,
 * and the splicing of a formatted response head in front of the body. A write error
 * closes the stream for good: later output is dropped and flushes return -1. A write
 * waits at most the timeout (milliseconds, default 3000; 0 = do not wait) for the
 * descriptor to accept data, counting only time in which the peer took none of the bytes
 * queued for it. When the buffer fills and the peer took nothing for a whole wait, the
 * stream closes: a peer that does not read holds neither the writer nor more than the
 * buffer.
 */

typedef struct OutputStream_S *OutputStream_T;
typedef struct Arena_S *Arena_T;
typedef struct SSL_S *SSL_T;
typedef struct HttpResponse_S *HttpResponse_T;

/* A heap stream on fd */
OutputStream_T OutputStream_new(int fd);
/* A stream in the arena on fd, its chain in the arena too */
OutputStream_T OutputStream_alloc(Arena_T arena, int fd);
/* Frees a heap stream (stopping compression) and its chain, clears *S */
void OutputStream_free(OutputStream_T *S);

void OutputStream_setSSL(OutputStream_T S, SSL_T ssl);
/* The response this stream belongs to, or null */
void OutputStream_setResponse(OutputStream_T S, HttpResponse_T response);
HttpResponse_T OutputStream_getResponse(OutputStream_T S);
/* ms >= 0 */
void OutputStream_setTimeout(OutputStream_T S, long ms);
long OutputStream_getTimeout(OutputStream_T S);
void OutputStream_setChunked(OutputStream_T S, bool chunked);
bool OutputStream_isChunked(OutputStream_T S);
/* The terminating zero-length chunk goes out with the next flush */
void OutputStream_endChunked(OutputStream_T S);
/* Pending bytes that trigger a flush; 0 makes every write flush */
void OutputStream_setBufferSize(OutputStream_T S, int n);
int OutputStream_getBufferSize(OutputStream_T S);
/* Pending bytes */
int OutputStream_buffered(OutputStream_T S);
/* Body bytes sent (head, chunk framing and terminator not counted) */
long OutputStream_getBytesWritten(OutputStream_T S);
bool OutputStream_isClosed(OutputStream_T S);
bool OutputStream_isCompressed(OutputStream_T S);
int OutputStream_getSocket(OutputStream_T S);

/* Append to the pending output; ignored for a null or empty format, null bytes, or a
 * closed stream */
void OutputStream_print(OutputStream_T S, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void OutputStream_vprint(OutputStream_T S, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* In discard mode body writes are counted, not kept: the answer to a HEAD request learns
 * its length without holding the body */
void OutputStream_setDiscard(OutputStream_T S, bool discard);
long OutputStream_getDiscarded(OutputStream_T S);
void OutputStream_write(OutputStream_T S, const void *bytes, long len);

/* Commits the response head on first use, then sends the pending bytes: the bytes sent,
 * 0 when there was nothing to send, -1 when the stream is closed */
int OutputStream_flush(OutputStream_T S);
/* Splices the formatted head in front of the pending body */
void OutputStream_commit(OutputStream_T S, Chain_T headers);
/* Queues size bytes of a mapped file at address for sending from the mapping; the
 * mapping must stay valid until they are sent */
void OutputStream_setFileMap(OutputStream_T S, const void *address, long size);

/* Starts gzip compression at level 0..9: with a response only before the commit and when
 * the request accepts gzip (then "Content-Encoding: gzip" is set, and an ETag set already
 * gets "-gzip" inside its quotes); true when compressing. Before the commit the response
 * gets "Vary: Accept-Encoding" whether or not the request accepts gzip */
bool OutputStream_startCompress(OutputStream_T S, int level);
void OutputStream_stopCompress(OutputStream_T S);
/* Finishes compression if it is on */
void OutputStream_end(OutputStream_T S);
/* Discards everything pending, zeroes bytesWritten and removes "Content-Encoding" */
void OutputStream_clear(OutputStream_T S);

#ifdef __cplusplus
}
#endif

#endif
