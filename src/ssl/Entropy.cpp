/*
 * Seeds OpenSSL's generator at start-up with up to 1024 bytes from /dev/urandom, then wipes the
 * buffer. /dev/random is tried only when /dev/urandom cannot be opened.
 */
#include "ssl/Entropy.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "exceptions/Exception.h"

#define ENTROPY_BYTES 1024

// Reads up to n bytes of the device; -1 when it cannot be opened
static ssize_t _read(const char *device, unsigned char *buf, size_t n) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // A read error or end of device ends the loop, so the count can fall short of n.
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    return (ssize_t)got;
}

void Entropy_start(void) {
    unsigned char buf[ENTROPY_BYTES];
    ssize_t n = _read("/dev/urandom", buf, sizeof(buf));
    if (n < 0) n = _read("/dev/random", buf, sizeof(buf));
    if (n < 0)
        THROW(IOException,
              "Cannot find /dev/random nor /dev/urandom on the system.\nThe Container needs "
              "either one device to create universal unique\nSession Identifiers. Please "
              "install the device on your system");
    // A device that opens but yields nothing gives n of 0, and nothing is seeded.
    if (n > 0) RAND_seed(buf, (int)n);
    OPENSSL_cleanse(buf, sizeof(buf));
}

void Entropy_stop(void) {}
