// The EMSI wire reader's check: what a remote sends after "**EMSI_DAT" (the
// length digits, the data, the CRC and the CR) is read from a port, and a
// packet that reads whole is taken only when it names an address; the
// remote's derived fields stay within their sizes, and the only file the
// reader may write (the debug copy of a damaged packet) lies in the work
// directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

bool EmsiWireCheck(const uint8_t* data, size_t size, std::string& why);
