#ifndef HTTPSTORE_INCLUDED
#define HTTPSTORE_INCLUDED

#include <cstdint>

/*
 * The body store of one request. The connector appends the body to it as it arrives
 * (without blocking); a body no larger than the connector's buffer limit is held in a heap
 * buffer, a larger one is streamed to a temporary file in the work directory. A gzip
 * body is inflated on the way in. Once complete the store is closed and handed to the
 * request, which later parses it into parameters (form bodies) or parts (multipart, XML,
 * JSON) that point into the stored bytes. HttpStore_remove at the end of the request, or
 * HttpStore_destroy after a failed upload, releases the buffer or deletes the file.
 *
 * The store lives in the connection's arena. A null store is an AssertException ("S").
 * Failures are logged to the error log. The store installs its request services (parse,
 * remove, part name) in HttpRequest_Services when the program starts.
 */

typedef struct HttpStore_S *HttpStore_T;
typedef struct InetAddress_S *InetAddress_T;
typedef struct HttpRequest_S *HttpRequest_T;

/* Store kinds */
#define HTTPSTORE_MEMORY 0
#define HTTPSTORE_FILE 1

/* A new store for a body of contentLength bytes of the given kind (HTTP_BODY_*): a file
 * when bufferLimit is smaller than contentLength, else memory. Null after logging when the
 * temporary file or the decompressor cannot be made */
HttpStore_T HttpStore_alloc(InetAddress_T connection, int contentKind, int64_t contentLength,
                            int64_t bufferLimit, bool gzip);
/* Appends n bytes; false after logging when they cannot be stored */
bool HttpStore_write(HttpStore_T S, const void *bytes, int64_t n);
/* The upload is complete. False after logging when a gzip body ended before its
 * compressed stream did, or the file store cannot be finished */
bool HttpStore_close(HttpStore_T S);
/* Bytes received (for a gzip body the compressed bytes) and bytes stored */
/* True once a write failed because the body inflated beyond the connector's content
 * length limit (the client is answered 413) */
bool HttpStore_isTooLarge(HttpStore_T S);
int64_t HttpStore_getUploadedDataSize(HttpStore_T S);
int64_t HttpStore_getStoredDataSize(HttpStore_T S);
InetAddress_T HttpStore_getInetAddress(HttpStore_T S);
/* The body kind (HTTP_BODY_*) */
int HttpStore_getContentType(HttpStore_T S);
/* HTTPSTORE_MEMORY or HTTPSTORE_FILE (a memory store of a gzip body that grew past the
 * buffer limit becomes a file store) */
int HttpStore_getKind(HttpStore_T S);
/* The temporary file of a file store, else null */
const char *HttpStore_getPath(HttpStore_T S);
/* Turns the closed body into request parameters (form) or parts (multipart, XML, JSON);
 * false when the body was refused, refused (when given) then pointing to the reason */
bool HttpStore_parse(HttpStore_T S, HttpRequest_T request, const char **refused = nullptr);
/* The request is done: ends inflating, frees the buffer or unmaps and deletes the file */
void HttpStore_remove(HttpStore_T S);
/* A failed upload: as HttpStore_remove, closing a still open file first */
void HttpStore_destroy(HttpStore_T S);

#endif
