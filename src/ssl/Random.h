#ifndef RANDOM_INCLUDED
#define RANDOM_INCLUDED

#include <cstddef>
#include <cstdint>

/* Random numbers from the system's generator (arc4random_buf), for jitter and other uses
 * that need no cryptographic identifier. Thread-safe, no start-up needed. */

/* Fills buffer with n random bytes; always true */
bool Random_bytes(void *buffer, size_t n);
/* A 64-bit random number */
uint64_t Random_number(void);

#endif
