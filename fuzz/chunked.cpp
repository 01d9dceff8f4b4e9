// Chunked transfer decoding: by blocks or byte by byte, as the first input byte says
#include "Fuzz.h"
#include "FuzzTarget.h"
#include "io/InputStream.h"

FUZZ_TARGET(chunked) {
    if (size < 1 || size > 60000) return 0;
    bool bytewise = data[0] & 1;
    int fds[2];
    if (!Fuzz_socketWith(data + 1, size - 1, fds)) return 0;
    InputStream_T in = InputStream_new(fds[0]);
    InputStream_setTimeout(in, 0);
    InputStream_setChunked(in, true);
    char buffer[777];
    size_t total = 0;
    while (InputStream_isChunked(in) && !InputStream_isClosed(in)) {
        if (bytewise) {
            if (InputStream_read(in) < 0) break;
            total++;
        } else {
            int n = InputStream_readBytes(in, buffer, sizeof buffer);
            if (n <= 0) break;
            total += (size_t)n;
        }
    }
    // Decoded data is never more than the input
    if (total > size) __builtin_trap();
    InputStream_free(&in);
    close(fds[0]);
    return 0;
}
