// Applying a nodediff to a small list, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Applies DATA as the commands of a nodediff (after a first line that names
// the old list) to a fixed 12-line NODELIST.100 through the nodediff update.
// When a plain model of the A, C and D commands meets every count and its list
// matches the CRC of its first line, the new list must equal the model;
// otherwise the diff is damage and must change nothing: no new list, the old
// one unchanged and still the newest, the diff set aside. False with the
// reason in WHY when that does not hold or a work file is left behind.
bool NodeDiffApplyCheck(const uint8_t* data, size_t size, std::string& why);
