#ifndef INPUTSTREAM_INCLUDED
#define INPUTSTREAM_INCLUDED

/*
 * Buffered input from a descriptor (a socket, optionally through TLS, or a file) with an
 * 8192-byte buffer and a timeout in milliseconds for reads that find the buffer empty
 * (default 3000; 0 = do not wait). Detects complete HTTP request heads and decodes
 * chunked transfer coding. A read error closes the stream for good (isClosed), the end
 * of file sets peerClosed, and a timeout only makes the read return -1.
 */

typedef struct InputStream_S *InputStream_T;
typedef struct Arena_S *Arena_T;
typedef struct SSL_S *SSL_T;

#define INPUTSTREAM_BUFFER_SIZE 8192

/* A heap stream on fd */
InputStream_T InputStream_new(int fd);
/* A stream in the arena on fd */
InputStream_T InputStream_alloc(Arena_T arena, int fd);
/* Frees a heap stream and clears *S (an arena stream is an assertion failure) */
void InputStream_free(InputStream_T *S);

void InputStream_setSSL(InputStream_T S, SSL_T ssl);
/* ms >= 0 */
void InputStream_setTimeout(InputStream_T S, long ms);
long InputStream_getTimeout(InputStream_T S);
void InputStream_setChunked(InputStream_T S, bool chunked);
bool InputStream_isChunked(InputStream_T S);
/* Whether the stream closed on broken chunked framing (a bad size, a missing CR LF) */
bool InputStream_isMalformed(InputStream_T S);
bool InputStream_isClosed(InputStream_T S);
bool Inputstream_peerClosed(InputStream_T S);
/* Unread bytes in the buffer, else the TLS layer's decrypted bytes waiting, else 0 */
int InputStream_buffered(InputStream_T S);
/* The bytes the buffer holds, read or not: it grows only when bytes come */
int InputStream_filled(InputStream_T S);
/* Whether the last read left nothing in the socket: until then more bytes may be there
 * without a new event telling of them */
bool InputStream_isDrained(InputStream_T S);
int InputStream_getSocket(InputStream_T S);

/* Reads what is available without waiting and looks for the end of a request head:
 * the head's length when complete (*head points at the buffer, the head at its start),
 * 0 when not yet complete, -1 on an error, a closed peer or too much leading white
 * space, -2 when 8192 bytes hold no complete head */
int InputStream_hasRequest(InputStream_T S, char **head);

/* The bytes read from the descriptor but not yet consumed (*bytes points at them): after
 * a request, the start of the next one a client sent along */
int InputStream_unread(InputStream_T S, const char **bytes);
/* Puts n bytes (at most the buffer's size) in the empty buffer, as if they had been read */
void InputStream_preload(InputStream_T S, const void *bytes, int n);
/* Readies the stream for the next request of its connection: the bytes not consumed yet
 * (that request's start) move to the front of the buffer, and the last request's state
 * (chunked framing, end of input, leading blanks) is forgotten */
void InputStream_restart(InputStream_T S);

/* The next byte as 0..255, or -1 at the end of data, on a timeout or an error */
int InputStream_read(InputStream_T S);
/* Reads into s up to a newline (kept), a NUL byte or -1 (not stored), or size - 1 bytes;
 * NUL-terminates; null when nothing was stored */
char *InputStream_readLine(InputStream_T S, char *s, int size);
/* One byte with the stream's timeout, then bytes arriving within 10 ms each, up to
 * size - 1; NUL-terminates; -1 when the stream is closed, else the count */
int InputStream_readText(InputStream_T S, char *s, int size);
/* Up to len bytes, stopping at the first -1; -1 when the stream is closed, else the count */
int InputStream_readBytes(InputStream_T S, char *b, int len);
/* Forgets buffered data and the per-request state (not isClosed) */
void InputStream_clear(InputStream_T S);

#endif
