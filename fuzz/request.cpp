// Request heads with their bodies, the way the connector takes them: the head found in
// the connection's input stream, parsed, and a counted or chunked body read into the
// body store and parsed into parameters or parts
#include <arpa/inet.h>
#include <netinet/in.h>

#include "Fuzz.h"
#include "FuzzTarget.h"
#include "http/HttpConnector.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "http/HttpStore.h"
#include "io/InputStream.h"
#include "net/InetAddress.h"

FUZZ_TARGET(request) {
    // Inputs over 60000 bytes are skipped, and Fuzz_socketWith refuses any that do not fit the
    // socket buffers.
    if (size > 60000) return 0;
    int fds[2];
    if (!Fuzz_socketWith(data, size, fds)) return 0;
    // One connector is built on the first call and kept for every later input. Its content-length
    // limit is set to 1 << 20, that is 1048576 bytes.
    static HttpConnector_T connector = [] {
        HttpConnector_T c = HttpConnector_new();
        HttpConnector_setContentLengthLimit(c, 1 << 20);
        return c;
    }();
    // The peer is fixed at loopback port 40000. All the data arrives through fds[0].
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    InetAddress_T C = InetAddress_new(8080, fds[0], (struct sockaddr *)&peer, sizeof peer, false);
    InetAddress_setConnector(C, connector);
    InputStream_T in = InetAddress_getInputStream(C);
    InputStream_setTimeout(in, 0);
    char *head = nullptr;
    // A positive n is the length of the head found, with head pointing at it. Any other result
    // leaves the input unparsed.
    int n = InputStream_hasRequest(in, &head);
    if (n > 0) {
        HttpRequest_T request = HttpRequest_new(InetAddress_getArena(C));
        HttpLexer_State_T state = {};
        state.head = head;
        state.end = head + n;
        state.request = request;
        state.connection = C;
        // Only a head that parses to 200 goes on to have its body read.
        if (HttpLexer_parse(&state) == 200) {
            char buffer[8192];
            if (state.hasBody) {
                HttpStore_T store =
                    HttpStore_alloc(C, state.contentKind, state.contentLength, 16384,
                                    HttpRequest_getContentEncoding(request) == 1);
                bool ok = store != nullptr;
                // Each read asks for at most the bytes still owed, capped at the 8192-byte buffer.
                // With a contentLength of 10000 the reads ask for 8192, then 1808. A short input
                // or a refused write stops the loop, and the store is then not parsed.
                while (ok && HttpStore_getUploadedDataSize(store) < state.contentLength) {
                    int64_t left = state.contentLength - HttpStore_getUploadedDataSize(store);
                    int r = InputStream_readBytes(in, buffer,
                                                  left < (int64_t)sizeof buffer ? (int)left
                                                                                : (int)sizeof buffer);
                    if (r <= 0 || !HttpStore_write(store, buffer, r)) ok = false;
                }
                if (ok && HttpStore_close(store)) HttpStore_parse(store, request);
                // The store is destroyed whether or not it was closed and parsed. A null store was
                // never allocated and needs nothing.
                if (store) HttpStore_destroy(store);
            } else if (InputStream_isChunked(in)) {
                while (InputStream_isChunked(in) && InputStream_readBytes(in, buffer, sizeof buffer) > 0)
                    ;
            }
        }
    }
    // Freeing C is the only cleanup here. The request was allocated in C's arena.
    InetAddress_free(&C);
    return 0;
}
