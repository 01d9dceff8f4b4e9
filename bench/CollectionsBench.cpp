#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "system/Arena.h"
#include "util/LRU.h"
#include "util/Map.h"
#include "util/Str.h"
#include "util/Table.h"

/*
 * The collections on their typical loads: a request's headers in an arena map, a string
 * table as the file cache keeps it, and the principal cache's recency index.
 */

namespace {

const std::vector<std::string> headers = {"Host",
                                          "User-Agent",
                                          "Accept",
                                          "Accept-Language",
                                          "Accept-Encoding",
                                          "Connection",
                                          "Cookie",
                                          "Referer",
                                          "Cache-Control",
                                          "Upgrade-Insecure-Requests",
                                          "If-Modified-Since",
                                          "If-None-Match",
                                          "Sec-Fetch-Dest",
                                          "Sec-Fetch-Mode",
                                          "Sec-Fetch-Site",
                                          "Content-Type",
                                          "Content-Length",
                                          "Authorization",
                                          "Pragma",
                                          "DNT"};

std::vector<std::string> names(const char *prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(prefix + std::to_string(i));
    return v;
}

// Builds a request's header map in an arena and reads a few headers the way the
// connector does, in another spelling
void BM_MapRequestHeaders(benchmark::State &state) {
    Arena_T A = Arena_new();
    for (auto _ : state) {
        Map_T M = Map_alloc(A);
        for (const std::string &h : headers) Map_put(M, h.c_str(), h.c_str());
        benchmark::DoNotOptimize(Map_get(M, "host"));
        benchmark::DoNotOptimize(Map_get(M, "content-length"));
        benchmark::DoNotOptimize(Map_get(M, "cookie"));
        benchmark::DoNotOptimize(Map_hasValue(M, "accept-encoding", "gzip"));
        Arena_free(A);
    }
    Arena_dispose(&A);
    state.SetItemsProcessed(state.iterations() * (int64_t)headers.size());
}
BENCHMARK(BM_MapRequestHeaders);

// Look-ups by path in a string table of state.range(0) entries (fixed buckets)
void BM_TableStringGet(benchmark::State &state) {
    std::vector<std::string> keys = names("/webapps/ROOT/images/file", (int)state.range(0));
    Table_T H = Table_new((int)state.range(0), Str_cmp, Str_hash);
    for (const std::string &k : keys) Table_put(H, k.c_str(), (void *)k.c_str());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Table_get(H, keys[i].c_str()));
        if (++i == keys.size()) i = 0;
    }
    Table_free(&H);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableStringGet)->Arg(100)->Arg(10000)->Arg(100000);

// A bounded cache of 1000 names: a hit refreshes, a miss evicts the eldest and puts
void BM_LRUCache(benchmark::State &state) {
    std::vector<std::string> keys = names("user", 1500);
    LRU_T L = LRU_new(1000);
    uint32_t x = 2463534242u;
    for (auto _ : state) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const char *k = keys[x % keys.size()].c_str();
        if (!LRU_get(L, k)) {
            if (LRU_length(L) >= 1000) LRU_removeEldest(L);
            LRU_put(L, k, (void *)k);
        }
    }
    LRU_free(&L);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUCache);

} // namespace
