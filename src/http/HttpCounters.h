#ifndef HTTPCOUNTERS_INCLUDED
#define HTTPCOUNTERS_INCLUDED

#include <cstdint>

/*
 * What the server has answered since it started: requests by status class and the body
 * bytes sent. The thread that answers counts, into its own block without a lock (two
 * calls per request: its status before the answer goes out, so that a client that has the
 * answer finds it counted, and its bytes after); a reader sums every block.
 */

/* Status classes: [1] to [5] for 1xx to 5xx, [0] for anything else */
#define HTTPCOUNTERS_CLASSES 6

void HttpCounters_count(int status);
void HttpCounters_countBytes(long bytes);

typedef struct {
    uint64_t responses[HTTPCOUNTERS_CLASSES];
    uint64_t bytes;
} HttpCounters_Sum;
/* The sums over every thread that ever counted */
void HttpCounters_sum(HttpCounters_Sum *sum);

#endif
