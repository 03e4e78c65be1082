// Applying a nodediff to a small list, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Applies DATA as the commands of a nodediff (after a first line that names
// the old list) to a fixed 12-line NODELIST.100 through the nodediff update,
// and compares the new list with a plain model of the A, C and D commands.
// False with the reason in WHY when they differ or a file is left behind.
bool NodeDiffApplyCheck(const uint8_t* data, size_t size, std::string& why);
