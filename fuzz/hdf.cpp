// The data-set text syntax, read and written back
#include "Fuzz.h"
#include "FuzzTarget.h"
#include "serverpages/HDF.h"
#include "system/Mem.h"

FUZZ_TARGET(hdf) {
    std::string text = Fuzz_text(data, size);
    // Inputs with a zero byte are skipped, since c_str would cut them short, and so are include
    // statements that would read files.
    if (text.find('\0') != std::string::npos || Fuzz_readsFiles(text)) return 0;
    HDF_T hdf = HDF_new();
    HDF_readString(hdf, text.c_str());
    char *written = HDF_writeString(hdf);
    Mem_free(written);
    HDF_free(&hdf);
    return 0;
}
