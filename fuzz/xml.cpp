// The XML reader, seeded with server.xml and web.xml files, and the default deployment
// descriptor read through it
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Config.h"
#include "FuzzTarget.h"
#include "exceptions/Exception.h"
#include "xml/XMLParser.h"

// Looks up each attribute by its own name, stepping through the name/value pairs two at a time
// until the null terminator.
static void _start(const char *name, const char **attributes, const char *, void *) {
    for (const char **a = attributes; a && *a; a += 2) XMLParser_getAttribute(*a, attributes);
    (void)name;
}

static void _end(const char *, void *) {}
static void _error(const char *, void *) {}

FUZZ_TARGET(xml) {
    std::string text = Fuzz_text(data, size);
    // Inputs with a zero byte are skipped, since the buffer is handed over as zero-terminated
    // text.
    if (text.find('\0') != std::string::npos) return 0;
    TRY {
        XMLParser_T parser = XMLParser_createFromBuffer(text.c_str(), nullptr);
        XMLParser_setStartElementHandler(parser, _start);
        XMLParser_setEndElementHandler(parser, _end);
        XMLParser_setErrorHandler(parser, _error);
        XMLParser_parse(parser);
        XMLParser_free(&parser);
    }
    ELSE {}
    END_TRY;
    // One temporary file is made on the first call and rewritten with each input.
    // Config_parseDeploy then reads the input as a deployment descriptor.
    static std::string path = [] {
        char name[] = "/tmp/brolix-fuzz-web.xml-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return 0;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Configuration state is set up before the parse and destroyed after it, so each input starts
    // afresh. Exceptions from the parse are swallowed.
    Config_init();
    TRY { Config_parseDeploy(path.c_str()); }
    ELSE {}
    END_TRY;
    Config_destroy();
    return 0;
}
