// The TIC reader's fuzz check, shared by the libFuzzer target and the regression
// run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reads DATA as a received TIC file and as an announcement work file. Checks
// that received names come out bare, counts stay in their limits, the lists
// stay sorted and unique, and a TIC written from the record reads back with the
// same area, names, uploader and CRC. False with the reason in WHY otherwise.
bool TicReaderCheck(const uint8_t* data, size_t size, std::string& why);
