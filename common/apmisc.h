// ApMisc: texts of the port and transfer layer's status codes, and the small
// helpers that layer shares (CRC and checksum steps, checked allocation, flags).
// A status is class x 10000 + code; only the code part selects the text.
#pragma once
#include <cstdint>
#include <string>

// Text of Code mod 10000; a code the table does not know gives
// "Unknown error code " followed by the whole Code.
std::string ApStatusText(uint16_t code);
void ApStatusText(uint16_t code, std::string& text);

// One step of the reflected CRC-32 (polynomial 0xEDB88320).
uint32_t ApCrc32Update(uint8_t b, uint32_t crc);
// One step of the XMODEM CRC-16 (polynomial 0x1021); the byte enters after the
// table step, so two trailing zero bytes complete the check value.
uint16_t ApCrc16Update(uint8_t b, uint16_t crc);
// One step of the 16-bit additive checksum.
uint16_t UpdateChecksum(uint8_t b, uint16_t sum);

// Allocates Size bytes into p; true when it got them.
bool GetMemCheck(void*& p, uint16_t size);
// Frees p when it is set and clears it.
void FreeMemCheck(void*& p, uint16_t size);

bool FlagIsSet(uint16_t flags, uint16_t mask);
void SetFlag(uint32_t& flags, uint32_t mask);
void ClearFlag(uint32_t& flags, uint32_t mask);
