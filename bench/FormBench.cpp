#include <benchmark/benchmark.h>

#include <string>

#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "system/Arena.h"

/*
 * Form bodies of n distinct names (about 9 bytes an item, so 40,000 names are some
 * 350 KB): the time per name must stay flat as n grows, the parse being linear in the
 * body. The parameter cap is lifted for the run so that the largest forms are parsed
 * whole rather than refused.
 */

static void BM_FormDistinctNames(benchmark::State &state) {
    int names = (int)state.range(0);
    std::string form;
    for (int i = 0; i < names; i++) form += "n" + std::to_string(i) + "=v&";
    int saved = HttpLexer_MaxParameters;
    HttpLexer_MaxParameters = names;
    for (auto _ : state) {
        Arena_T arena = Arena_new();
        HttpRequest_T request = HttpRequest_new(arena);
        bool ok = HttpLexer_parseUrlencoded(request, form.data(), (int64_t)form.size());
        benchmark::DoNotOptimize(ok);
        Arena_dispose(&arena);
    }
    HttpLexer_MaxParameters = saved;
    state.SetItemsProcessed(state.iterations() * names);
    state.SetBytesProcessed(state.iterations() * (int64_t)form.size());
}
BENCHMARK(BM_FormDistinctNames)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
