// Checksums of strings, buffers and files: dupe keys, TIC file checks, packet checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/tpzcrc.h"

constexpr uint32_t kCrcInit = 0xFFFFFFFFu;

// CRC-16/XMODEM of a buffer (from 0).
uint16_t Crc16OfBuffer(const void* buf, size_t len);
// Width 16 (augmented step) or 32 (reflected step) from 0xFFFFFFFF, no final
// complement; any other width gives 0xFFFFFFFF.
uint32_t CrcOfStr(int width, std::string_view s);
uint32_t CrcOfStrUpper(int width, std::string_view s);
uint32_t CrcOfStrUpper32(std::string_view s);
// CRC of a file from StartPos to its end, read in fixed-size blocks; -1 when the file
// cannot be opened. A read error ends the loop with the CRC of the bytes read so far.
int64_t CrcOfFile(int width, const std::string& name, int64_t startPos);
int64_t CrcOfOpenFile(int width, int fd, int64_t startPos);
// The standard CRC-32 of a whole file (as ZIP has it); 0 when it cannot be read.
uint32_t CrcOfFile32(const std::string& name);
// The same, telling a file that cannot be read (false, the error in the thread's
// last error) from one whose CRC happens to be 0.
bool Crc32OfFile(const std::string& name, uint32_t& crc);
