/*
 * Times rendering of a server page from a data set: parsed once and kept in the template cache,
 * against parsed again on every rendering; and a hostile template that builds a 109109-byte value
 * by joins. Page writes the template to a temporary file, _data builds the 100-row data set, and
 * _render sets Template_CacheSize, clears the cache before and after, and sums the output bytes
 * through the _count sink. The hostile template runs on a new data set each iteration and checks
 * the length it built.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "serverpages/Escape.h"
#include "serverpages/HDF.h"
#include "serverpages/Template.h"

/*
 * Rendering a server page: a table of 100 rows from the data set, every value
 * HTML-escaped, parsed once and kept in the cache of parsed files against parsed anew for
 * every rendering; and a hostile template that builds a 109109-byte text by repeated
 * joins, which must end quickly.
 */

namespace {

// Escaping is set to html, and the values carry quotes, ampersands and angle brackets, so every
// var: goes through the escaping.
const char *const PAGE = R"(<?cs set:Config.VarEscapeMode = "html" ?><!DOCTYPE html>
<html><head><title><?cs var:Title ?></title></head>
<body>
<?cs def:cell(v) ?><td><?cs var:v ?></td><?cs /def ?>
<h1><?cs var:Title ?></h1>
<table>
<tr><th>#</th><th>Name</th><th>Mail</th><th>Note</th></tr>
<?cs each:r = Rows ?><tr class="<?cs if:first(r) ?>first<?cs elif:last(r) ?>last<?cs else ?>row<?cs /if ?>"><?cs call:cell(name(r)) ?><?cs call:cell(r.name) ?><td><a href="mailto:<?cs var:url_escape(r.mail) ?>"><?cs var:r.mail ?></a></td><?cs call:cell(r.note) ?></tr>
<?cs /each ?></table>
<p><?cs var:subcount(Rows) ?> rows for <?cs var:Request.Param.user ?></p>
</body></html>
)";

struct Page {
    std::string dir, path;
    Page() {
        char tmpl[] = "/tmp/templatebench.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/page.csp";
        std::ofstream(path) << PAGE;
    }
    ~Page() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

HDF_T _data() {
    HDF_T hdf = HDF_new();
    HDF_setValue(hdf, "Title", "Users & <their> notes");
    HDF_setValue(hdf, "Request.Param.user", "<script>alert(1)</script>");
    for (int i = 0; i < 100; i++) {
        std::string row = "Rows." + std::to_string(i);
        HDF_setValue(hdf, (row + ".name").c_str(), ("User \"" + std::to_string(i) + "\"").c_str());
        HDF_setValue(hdf, (row + ".mail").c_str(), ("user" + std::to_string(i) + "@example.org").c_str());
        HDF_setValue(hdf, (row + ".note").c_str(), "likes <b>bold</b> & 'quotes'");
    }
    return hdf;
}

// Adds each chunk's length to the size_t behind context, and returns true for every chunk.
bool _count(void *context, const char *, size_t length) {
    *static_cast<size_t *>(context) += length;
    return true;
}

void _render(benchmark::State &state, size_t cacheSize) {
    Page page;
    // The global cache size is saved and restored, since other benchmarks share it.
    size_t saved = Template_CacheSize;
    Template_CacheSize = cacheSize;
    // Cleared so the cached run begins empty and parses the file for real at least once.
    Template_clearCache();
    size_t bytes = 0;
    HDF_T hdf = _data(); // the same data for every rendering: the template is what is measured
    for (auto _ : state) {
        Template_T t = Template_new(hdf);
        // Registered on each new template before the file is parsed.
        Escape_register(t);
        if (!Template_parseFile(t, page.path.c_str()) || !Template_render(t, _count, &bytes))
            state.SkipWithError(Template_getError(t));
        Template_free(&t);
    }
    HDF_free(&hdf);
    // bytes grows over every iteration, so dividing by the iteration count gives the bytes of one
    // rendering.
    state.counters["page_bytes"] = (double)bytes / (double)state.iterations();
    Template_CacheSize = saved;
    Template_clearCache();
}

void BM_PageCached(benchmark::State &state) {
    // A 32 MiB cache, 33554432 bytes, against a cache size of 0 in BM_PageParsedEveryTime.
    _render(state, 32 * 1024 * 1024);
}
BENCHMARK(BM_PageCached);

void BM_PageParsedEveryTime(benchmark::State &state) {
    _render(state, 0);
}
BENCHMARK(BM_PageParsedEveryTime);

void BM_HostileJoins(benchmark::State &state) {
    // The loop runs 109109 times, appending one "b" to S each time, so S must end 109109 bytes
    // long.
    const char *tmpl = "<?cs loop:i = 1, 109109 ?><?cs set:S = S + \"b\" ?><?cs /loop ?>";
    for (auto _ : state) {
        // A new data set every iteration, so S starts unset.
        HDF_T hdf = HDF_new();
        Template_T t = Template_new(hdf);
        size_t bytes = 0;
        if (!Template_parseString(t, tmpl, "hostile") || !Template_render(t, _count, &bytes) ||
            HDF_objValueSize(HDF_getNode(hdf, "S")) != 109109)
            state.SkipWithError("the joins did not build the text");
        Template_free(&t);
        HDF_free(&hdf);
    }
}
BENCHMARK(BM_HostileJoins)->Unit(benchmark::kMillisecond);

} // namespace
