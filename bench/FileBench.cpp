#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "io/File.h"

/*
 * What serving a static file costs before the cache holds it: one File with its stat and
 * entity tag, and a map of the contents, plain or as a gzip copy (written to the work
 * directory, mapped back and removed). Text of 64 KiB and 1 MiB, like HTML and scripts.
 */

namespace {

struct Fixture {
    std::string dir;
    Fixture() {
        char tmpl[] = "/tmp/filebench.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(size_t size) {
        std::string path = dir + "/" + std::to_string(size) + ".html";
        if (!File_isFile(path.c_str())) {
            std::string content;
            for (int i = 0; content.size() < size; i++)
                content += "<tr><td>row " + std::to_string(i) + "</td><td>value</td></tr>\n";
            content.resize(size);
            std::ofstream(path, std::ios::binary) << content;
        }
        return path;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_FileEtag(benchmark::State &state) {
    std::string path = fixture().file(65536);
    for (auto _ : state) {
        File_T F = File_new("%s", path.c_str());
        benchmark::DoNotOptimize(File_etag(F));
        File_free(&F);
    }
}
BENCHMARK(BM_FileEtag);

void BM_FileMap(benchmark::State &state) {
    std::string path = fixture().file((size_t)state.range(0));
    const char *mode = state.range(1) ? "rz" : "r";
    size_t mapped = 0;
    for (auto _ : state) {
        File_T F = File_new("%s", path.c_str());
        FileMap_T map = File_map(F, mode);
        if (!map) {
            state.SkipWithError(File_getLastError());
            File_free(&F);
            break;
        }
        mapped = map->size;
        File_free(&F);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    state.counters["mapped"] = (double)mapped;
}
BENCHMARK(BM_FileMap)->ArgNames({"size", "gzip"})->ArgsProduct({{65536, 1 << 20}, {0, 1}});

} // namespace
