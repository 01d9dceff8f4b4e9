// multipart/form-data bodies: the first input line is the Content-Type (with the
// boundary), the rest the body
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "http/HttpLexer.h"
#include "http/HttpRequest.h"
#include "system/Arena.h"

FUZZ_TARGET(multipart) {
    std::string text = Fuzz_text(data, size);
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return 0;
    std::string type = text.substr(0, nl);
    if (type.find('\0') != std::string::npos) return 0;
    std::vector<char> body(text.begin() + (long)nl + 1, text.end());
    body.push_back(0);
    Arena_T arena = Arena_new();
    HttpRequest_T request = HttpRequest_new(arena);
    HttpRequest_addHeader(request, "Content-Type", type.c_str());
    HttpLexer_parseMultipart(request, body.data(), (int64_t)body.size() - 1);
    Arena_dispose(&arena);
    return 0;
}
