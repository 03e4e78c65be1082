// The packet reader's fuzz check, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reads DATA as a packet file with several buffer sizes and checks that every
// way gives the same messages, and that each whole message written out again
// reads back unchanged. False with the reason in WHY when they differ.
bool PktReaderCheck(const uint8_t* data, size_t size, std::string& why);
