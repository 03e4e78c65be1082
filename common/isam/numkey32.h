// Index keys from texts and numbers: numbers high byte first so they sort
// numerically, texts upper-cased and packed at 6 bits per character.
#pragma once
#include <cstdint>
#include <string>

// 6-bit code of a character: "!".."_" give 1..63, "a".."z" the code of the
// upper-case letter, anything else 0.
uint8_t KeyCharCode(uint8_t ch);
// Key becomes exactly len bytes holding the 6-bit codes of text, zero-filled.
void PackKeyUpper6(const std::string& text, uint8_t len, std::string& key);
// Key becomes 2 bytes, the high byte of value first.
void WordToKey(uint16_t value, std::string& key);
// First byte * 256 + second byte of a key made by WordToKey (0 for a shorter key).
uint16_t KeyToWord(const std::string& key);
