// URLs: the parser and its getters, unescaping, escaping and path normalisation
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "exceptions/Exception.h"
#include "net/URL.h"
#include "system/Mem.h"

FUZZ_TARGET(url) {
    std::string text = Fuzz_text(data, size);
    const char *s = text.c_str();
    // URL_new may throw on malformed text, and the exception is swallowed. The getter results are
    // discarded: the calls are there only to run each getter.
    TRY {
        URL_T url = URL_new(s);
        if (url) {
            URL_getProtocol(url);
            URL_getHost(url);
            URL_getPort(url);
            URL_getPath(url);
            URL_getQueryString(url);
            URL_getParameterNames(url);
            URL_toString(url);
            URL_free(&url);
        }
    }
    ELSE {}
    END_TRY;
    // Unescaping and normalising work in place, on a copy holding the text up to its first zero
    // byte.
    std::vector<char> copy(s, s + strlen(s) + 1);
    URL_unescape(copy.data());
    URL_normalize(copy.data());
    char *escaped = URL_escape(s);
    Mem_free(escaped);
    return 0;
}
