#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/Arena.h"

/*
 * The allocation pattern of one HTTP request: header names and values, parameters,
 * cookies and a handful of records (request, response, map entries), a few hundred
 * small blocks written once and released together at the end of the request.
 */

namespace {

struct Item {
    size_t size;
    bool string; // strings are copied in; records are cleared
};

std::vector<Item> requestShape() {
    std::vector<Item> items;
    unsigned x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 240; i++) items.push_back({8 + next() % 72, true});  // strings
    for (int i = 0; i < 50; i++) items.push_back({32 + next() % 96, false}); // map entries
    items.push_back({512, false});                                           // request
    items.push_back({384, false});                                           // response
    return items;
}

const std::vector<Item> shape = requestShape();
const char text[256] = "Accept-Language: en-GB,en;q=0.9 text/html,application/xhtml+xml";

inline void fill(void *p, const Item &item) {
    if (item.string) {
        memcpy(p, text, item.size - 1);
        ((char *)p)[item.size - 1] = 0;
    } else {
        memset(p, 0, item.size);
    }
}

// A keep-alive connection: one arena, emptied after each request
void BM_RequestArena(benchmark::State &state) {
    Arena_T A = Arena_new();
    for (auto _ : state) {
        for (const Item &item : shape) {
            void *p = Arena_alloc(A, (int64_t)item.size);
            fill(p, item);
            benchmark::DoNotOptimize(p);
        }
        Arena_free(A);
    }
    Arena_dispose(&A);
    state.SetItemsProcessed(state.iterations() * (int64_t)shape.size());
}
BENCHMARK(BM_RequestArena);

// A new connection per request: the arena is created and disposed of each time
void BM_RequestArenaPerConnection(benchmark::State &state) {
    for (auto _ : state) {
        Arena_T A = Arena_new();
        for (const Item &item : shape) {
            void *p = Arena_alloc(A, (int64_t)item.size);
            fill(p, item);
            benchmark::DoNotOptimize(p);
        }
        Arena_dispose(&A);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)shape.size());
}
BENCHMARK(BM_RequestArenaPerConnection);

// The same blocks from the heap, each freed on its own
void BM_RequestMalloc(benchmark::State &state) {
    std::vector<void *> blocks(shape.size());
    for (auto _ : state) {
        for (size_t i = 0; i < shape.size(); i++) {
            void *p = malloc(shape[i].size);
            fill(p, shape[i]);
            blocks[i] = p;
            benchmark::DoNotOptimize(p);
        }
        for (void *p : blocks) free(p);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)shape.size());
}
BENCHMARK(BM_RequestMalloc);

} // namespace
