// lzexpand: expansion of files compressed in the SZDD form (the classic "LZ"
// form of COMPRESS.EXE and Debian's mscompress): a 14-byte header ("SZDD",
// 0x88 0xF0 0x27 0x33, the method 'A', the missing last letter of the name,
// the expanded size as 32 bits little-endian) and then LZSS data over a
// 4,096-byte window that starts filled with blanks at position 4,080: a flag
// byte, lowest bit first, tells for each of the next eight items whether it
// is one plain byte (1) or two bytes of a match (0: the window position's low
// eight bits, then its high four bits and the length - 3).
//
// A file without the SZDD header is copied unchanged, as the platform's
// expansion does. The expanded size of the header is what is written; data
// that ends before it is damage, never a shorter file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The errors of the platform's LZ routines.
enum : int32_t {
  LZERROR_BADINHANDLE = -1,
  LZERROR_BADOUTHANDLE = -2,
  LZERROR_READ = -3,
  LZERROR_WRITE = -4,
  LZERROR_BADVALUE = -7,
  LZERROR_UNKNOWNALG = -8,
};

// True when Data starts with the SZDD header.
bool IsSzdd(std::string_view Data);

// The most an SZDD input of InputSize bytes can expand to.
uint64_t LzMaxExpandedSize(uint64_t InputSize);

// Expands Data (copied unchanged without the header) into Out. 0, or
// LZERROR_READ for data that ends before the header's size (a header that
// claims more than its data can make is refused before any memory is taken
// for it), LZERROR_UNKNOWNALG for another method than 'A'.
int32_t LzExpandData(std::string_view Data, std::string& Out);

// Expands the file In into the new file Out (created exclusively, mode 0600).
// 0, or LZERROR_BADINHANDLE (In cannot be read), LZERROR_BADOUTHANDLE (Out
// cannot be made), LZERROR_WRITE, or the expansion's error; *SysError gets
// the system's error (0 for damage in the data). A failed Out is removed.
int32_t LzExpandFile(const std::string& In, const std::string& Out, uint32_t* SysError = nullptr);
