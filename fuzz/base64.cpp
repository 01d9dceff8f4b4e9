// Base64: any text decodes without overrunning its buffer, and any bytes round-trip
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "ssl/Base64.h"

FUZZ_TARGET(base64) {
    std::string text = Fuzz_text(data, size);
    // Decoding arbitrary text is only checked for staying inside its buffer, which gets
    // Base64_decode_len plus one spare byte. Its results are not compared.
    std::vector<char> out(Base64_decode_len(text.c_str()) + 1);
    Base64_decode(out.data(), text.c_str());
    std::vector<char> binary(Base64_decode_len(text.c_str()) + 1);
    Base64_decode_binary(binary.data(), text.c_str());
    std::vector<char> encoded(BASE64_ENCODED_LENGTH(size) + 1);
    size_t n = Base64_encode(encoded.data(), data, size);
    std::vector<char> back(Base64_decode_len(encoded.data()) + 1);
    size_t m = Base64_decode_binary(back.data(), encoded.data());
    // Traps when the encoder's count differs from BASE64_ENCODED_LENGTH, or when decoding the
    // encoding does not give back the original bytes.
    if (n != BASE64_ENCODED_LENGTH(size) || m != size || memcmp(back.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
