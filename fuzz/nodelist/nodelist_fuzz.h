// Pass 1 of the nodelist compile over one raw list, shared by the libFuzzer
// target and the regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Compiles DATA as a raw nodelist into a private work directory and builds the
// index. False with the reason in WHY when the entries written disagree with
// the counters, an entry is malformed, or the index does not hold every
// address once.
bool NodelistPass1Check(const uint8_t* data, size_t size, std::string& why);
