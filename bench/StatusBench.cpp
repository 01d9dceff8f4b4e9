#include <benchmark/benchmark.h>

#include "http/HttpCounters.h"

/*
 * What every answered request pays for the status counters: two calls (its status before
 * it is sent, its bytes after) that add to the calling thread's own block. Run with several
 * threads, the calls must not slow each other down (no shared cache line, no lock).
 */

static void BM_StatusCount(benchmark::State &state) {
    int status = 200;
    for (auto _ : state) {
        HttpCounters_count(status);
        HttpCounters_countBytes(1234);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusCount)->Threads(1)->Threads(2)->UseRealTime();
