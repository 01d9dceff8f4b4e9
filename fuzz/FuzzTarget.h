#ifndef FUZZTARGET_INCLUDED
#define FUZZTARGET_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>

/*
 * One fuzz target per parser. Built with Clang and libFuzzer (BROLIX_FUZZ), each target
 * is its own fuzzer executable; in every other build the targets register themselves by
 * name in fuzz_replay, which runs saved inputs through them under the sanitizers.
 *
 *   FUZZ_TARGET(cookie) { ...data, size...; return 0; }
 */
#ifdef BROLIX_LIBFUZZER
#define FUZZ_TARGET(name)                                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#else
typedef int (*Fuzz_Function)(const uint8_t *data, size_t size);
int Fuzz_register(const char *name, Fuzz_Function function);
#define FUZZ_TARGET(name)                                                                    \
    static int _fuzz_##name(const uint8_t *data, size_t size);                              \
    static const int _fuzz_registered_##name = Fuzz_register(#name, _fuzz_##name);          \
    static int _fuzz_##name(const uint8_t *data, size_t size)
#endif

/* The input as a zero-terminated text (it may hold further zero bytes) */
inline std::string Fuzz_text(const uint8_t *data, size_t size) {
    return std::string((const char *)data, size);
}

#endif
