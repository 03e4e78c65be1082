// The file request processor's check: a .REQ file from a remote is answered,
// and every file answered lies in the served directory (never a hidden name,
// a link out of it, the current directory or anything beside it); every mask
// the request names combines with an entry's mask into a search of that
// entry's own directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

bool FreqRequestCheck(const uint8_t* data, size_t size, std::string& why);
