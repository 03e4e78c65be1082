// dirlib: a directory search that filters entries by attribute and matches Windows
// wildcards without regard to case (FTN peers send names in any case).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

// Attribute bits of the search. A regular file is 32 (archive), plus 1 (read-only)
// when its owner may not write it; a directory is 16; anything else is 4 (system).
enum : uint32_t {
  kFaReadOnly = 1,
  kFaHidden = 2,
  kFaSysFile = 4,
  kFaVolumeID = 8,
  kFaDirectory = 16,
  kFaArchive = 32,
  kFaNormal = 128,
  // Ordinary files only (read-only, archive, normal).
  kFaFilesOnly = kFaReadOnly | kFaArchive | kFaNormal,
};

// The raw entry the search found.
struct TKYRawEntry {
  uint64_t size = 0;
  plat::FileTime lastWrite = 0;  // UTC
  uint32_t mode = 0;             // st_mode
};

struct TKYFindData {
  uint32_t Time = 0;  // last write, local, packed DOS date-time
  uint32_t Size = 0;  // low 32 bits of the size
  uint32_t Attr = 0;
  std::string Name;   // no directory
  uint32_t IncludeAttr = 0;
  int FindHandle = -1;  // -1 when closed
  TKYRawEntry FindData;

  struct State;
  std::shared_ptr<State> search;
};

// Path holds the directory and a file mask ("/in/*.PKT"); a path without a
// directory searches the current one. 0 and the first accepted entry, else 2 (no
// match), 3 (the directory cannot be read); on an error the search is closed.
uint32_t DirFindFirst(const std::string& path, uint32_t attrMask, TKYFindData& f);
// 0 and the next accepted entry, or 18 (no more files).
uint32_t DirFindNext(TKYFindData& f);
void DirFindClose(TKYFindData& f);
// The names DirFindFirst and DirFindNext would give, in their order (none when
// the directory cannot be read), without a look at each entry whose type the
// directory tells: for a caller that wants no more than the names.
std::vector<std::string> DirNames(const std::string& path, uint32_t attrMask);
constexpr uint32_t AttrOrNormal(uint32_t attr) { return attr == 0 ? kFaNormal : attr; }
