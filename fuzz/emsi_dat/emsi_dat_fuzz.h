// The EMSI_DAT parser's fuzz check, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Parses DATA as the data part of an EMSI_DAT packet, builds a packet from the
// result and parses that again: the two records must be equal, the built
// packet's length and CRC must be right, and escaping must undo exactly.
// False with the reason in WHY otherwise.
bool EmsiDatCheck(const uint8_t* data, size_t size, std::string& why);
