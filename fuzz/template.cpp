// Templates, parsed and rendered: the input is a data set, a line "---", then the
// template
#include "Fuzz.h"
#include "FuzzTarget.h"
#include "serverpages/Escape.h"
#include "serverpages/HDF.h"
#include "serverpages/Template.h"

static bool _output(void *context, const char *, size_t length) {
    size_t *total = (size_t *)context;
    *total += length;
    return *total < (1 << 22); // a rendering that grows without end is cut off
}

FUZZ_TARGET(template) {
    std::string text = Fuzz_text(data, size);
    if (text.find('\0') != std::string::npos || Fuzz_readsFiles(text)) return 0;
    size_t split = text.find("\n---\n");
    std::string dataSet = split == std::string::npos ? "" : text.substr(0, split);
    std::string source = split == std::string::npos ? text : text.substr(split + 5);
    HDF_T hdf = HDF_new();
    HDF_readString(hdf, dataSet.c_str());
    Template_T t = Template_new(hdf);
    Escape_register(t);
    size_t total = 0;
    if (Template_parseString(t, source.c_str(), "fuzz.cs")) Template_render(t, _output, &total);
    Template_free(&t);
    HDF_free(&hdf);
    return 0;
}
