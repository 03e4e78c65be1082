// The libFuzzer entry point of a target whose check is Check (data, size,
// why): a failed check stops the fuzzer with the input that failed it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef KZ_LIBFUZZER
#define KZ_FUZZ_ENTRY(check)                                            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    std::string why;                                                    \
    if (!check(data, size, why)) __builtin_trap();                      \
    return 0;                                                           \
  }
#else
#define KZ_FUZZ_ENTRY(check)
#endif
