// payload: the resources an update installer carries at the end of its own
// program file, and the table of the installed files it checks.
//
// mkpatch appends to a copy of kzpatch, after the program's last byte:
//
//   per resource  offset  size  field
//                 0       4     "KZPR"
//                 4       1     length of the name, then the name
//                 .       1     length of the type, then the type
//                 .       8     size of the bytes (little-endian)
//                 .       32    SHA-256 of the bytes
//                 .       size  the bytes
//   trailer       0       8     offset of the first resource in the file
//   (24 bytes)    8       4     number of resources
//                 12      4     reserved, 0
//                 16      8     "KZPATCH1"
//
// The last resource is "checksum" of type "SHA256": the SHA-256 of every byte
// of the file before it (the program and the other resources with their
// headers), so that a changed bit anywhere but in the trailer is found; the
// trailer itself is checked field by field.
//
// The reader takes nothing on trust: every size must fit inside the file
// between the first resource and the trailer.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/strlib.h"

// A row of the required-file table (resource "required", type "FILETABLE"):
// the file's name, its size and its time as a packed DOS date-time.
#pragma pack(push, 1)
struct TRequiredFile {
  ShortStr<255> Name;  // 0
  int32_t Size = 0;    // 256
  uint32_t Time = 0;   // 260: date in the high half, as DOS packs it
};
#pragma pack(pop)
static_assert(sizeof(TRequiredFile) == 264);
static_assert(offsetof(TRequiredFile, Size) == 256);
static_assert(offsetof(TRequiredFile, Time) == 260);

using TSha256 = std::array<uint8_t, 32>;

struct TResourceEntry {
  std::string Name, Type;
  uint64_t Start = 0;   // of the entry ("KZPR") in the file
  uint64_t Offset = 0;  // of the bytes in the file
  uint64_t Size = 0;
  TSha256 Sha{};
};

// The SHA-256 of bytes, or of a whole file (false when it cannot be read).
TSha256 Sha256Of(const std::string& Bytes);
bool Sha256OfFile(const std::string& Path, TSha256& Sha);
std::string HexOf(const TSha256& Sha);

class TPayload {
 public:
  // Reads the resource list of File; false with Error() when it carries none
  // or a damaged one.
  bool Open(const std::string& File);
  const std::string& Error() const { return error_; }
  // Open found a resource list that does not read whole (no resources then).
  bool Damaged() const { return damaged_; }
  const TResourceEntry* Find(const std::string& Name, const std::string& Type) const;
  // Every resource against its SHA-256 and the whole file against the
  // "checksum" resource; false with Why naming what does not match. Nothing
  // of the installer is to be used unless this passed.
  bool Verify(std::string& Why) const;
  const std::vector<TResourceEntry>& Entries() const { return entries_; }
  // Copies a resource's bytes into the new file Out (created exclusively,
  // Mode); 0 or the Windows error.
  uint32_t Save(const TResourceEntry& Entry, const std::string& Out, unsigned Mode) const;
  // Reads a resource whole (small ones: the table); false on a read error.
  bool Read(const TResourceEntry& Entry, std::string& Bytes) const;

 private:
  bool ReadList(const std::string& File);

  std::string file_, error_;
  std::vector<TResourceEntry> entries_;
  bool damaged_ = false;
};

// One resource to append.
struct TResourceSource {
  std::string Name, Type;
  std::string Bytes;
};

// Writes Program's bytes followed by the resources and the "checksum"
// resource to Out (through a work file, mode 0755); false with *Why.
bool WritePayloadProgram(const std::string& Program, const std::vector<TResourceSource>& Resources,
                         const std::string& Out, std::string* Why);

// The table's bytes and its rows.
std::string RequiredTableBytes(const std::vector<TRequiredFile>& Rows);
std::vector<TRequiredFile> RequiredTableRows(const std::string& Bytes);
