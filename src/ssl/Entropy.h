#ifndef ENTROPY_INCLUDED
#define ENTROPY_INCLUDED

/* Seeds OpenSSL's random generator from the system's random device at start-up. */

/* Feeds 1024 bytes of /dev/urandom (or /dev/random when it is missing) into the
 * generator; IOException when neither device exists */
void Entropy_start(void);
void Entropy_stop(void);

#endif
