// Archlib: the archiver table KZARCH.DAT (system directory) and detection of an
// archive's archiver by the signature bytes of its records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/strlib.h"

#pragma pack(push, 1)
// One archiver of KZARCH.DAT (278 bytes), written by the configuration program.
struct TArchiverRec {
  uint8_t Reserved0[4];       // 0
  uint8_t Inactive;           // 4: not 0 = not in use
  uint8_t InternalLib;        // 5: "Use Internal Library" (no built-in packer exists)
  ShortStr<30> Description;   // 6
  ShortStr<79> DecompressCmd;  // 37: "%f" is the archive
  ShortStr<79> CompressCmd;   // 117: "%f" the archive, "%s" the file to add
  ShortStr<30> Signature;     // 197: "offset,hexbytes", e.g. "0,504B0304"
  uint8_t UseShell;           // 228: run through the command interpreter
  ShortStr<3> Tag;            // 229: empty = derived from the signature
  uint8_t Reserved233[45];    // 233
};
#pragma pack(pop)
static_assert(sizeof(TArchiverRec) == 278);
static_assert(offsetof(TArchiverRec, Inactive) == 4);
static_assert(offsetof(TArchiverRec, InternalLib) == 5);
static_assert(offsetof(TArchiverRec, Description) == 6);
static_assert(offsetof(TArchiverRec, DecompressCmd) == 37);
static_assert(offsetof(TArchiverRec, CompressCmd) == 117);
static_assert(offsetof(TArchiverRec, Signature) == 197);
static_assert(offsetof(TArchiverRec, UseShell) == 228);
static_assert(offsetof(TArchiverRec, Tag) == 229);
static_assert(offsetof(TArchiverRec, Reserved233) == 233);

constexpr const char* kArchiverFileName = "KZARCH.DAT";

// 0 and Rec when an archiver's signature matches the file; -1 none matched (or
// the table could not be read); -2 KZARCH.DAT cannot be opened; a positive value
// is the Windows error of opening fileName. Inactive records and records without
// a signature are skipped; the first match in file order wins.
int32_t DetectArchiver(const std::string& fileName, TArchiverRec& rec);
bool IsArchive(const std::string& fileName);

// Whether the bytes of the open file fd match the signature text: an optional
// decimal offset (negative: from the end) and a comma, then hex digits (any case).
// Signatures of up to 14 bytes match (all that a 30-character field holds).
bool MatchSignature(int fd, std::string_view signature);

// The first record whose tag (derived from its signature when empty) equals the
// first 3 characters of tag; an empty tag takes the first record.
bool FindArchiver(std::string_view tag, TArchiverRec& rec);
bool ArchiverExists(std::string_view tag);

// "ZIP", "ARC", "PAK", "ARJ", "LHA" or "RAR" for the six known signatures; "" else.
std::string SignatureTag(std::string_view signature);

// Tag of archiver number recNo (counted from 1 in file order); "ZIP" for 0 and -1
// (no archiver) and when the record cannot be read.
std::string ArchiverTagOf(int16_t recNo);

// The "Compression Methods Available" list for areafix replies, the current
// method marked with "*". False when the table cannot be opened or the stream fails.
bool WriteArchiverList(std::ostream& out, std::string_view currentTag);
