#ifndef FUZZ_INCLUDED
#define FUZZ_INCLUDED

#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "exceptions/Exception.h"

/* A connected pair of local stream sockets holding the input: the reader's end
 * (non-blocking) in fds[0], the writer's end shut down, so a reader sees the input, then
 * the end of the stream. False when the input does not fit the socket's buffer. */
bool Fuzz_socketWith(const void *data, size_t size, int fds[2]);

/* True when text asks to read other files (an include statement): such inputs are
 * skipped, a fuzzer must not make the target read /dev/stdin or the like */
bool Fuzz_readsFiles(const std::string &text);

#endif
