/*
 * Fills buffers and 64-bit numbers through arc4random_buf; nothing here can fail.
 */
#include "ssl/Random.h"

#include <cstdlib>

#include "exceptions/Exception.h"

bool Random_bytes(void *buffer, size_t n) {
    ASSERT(buffer);
    arc4random_buf(buffer, n);
    return true;
}

uint64_t Random_number(void) {
    uint64_t n;
    arc4random_buf(&n, sizeof(n));
    return n;
}
