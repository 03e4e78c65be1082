/*
 * Finds a four-part version number, either in the note areas of an ELF file or, for an empty name,
 * in the build's own constants. ReadFileVersion checks the identification bytes and picks the
 * 32-bit or 64-bit header types, FindVersion walks the program headers and then the sections, and
 * FindNote parses one area. File access goes through FileReader, which checks each request against
 * the size taken at opening. The version travels as two packed 32-bit words and is split only in
 * VerQueryFileVersion.
 */
#include "common/verlib.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kzversion.h"

namespace {

// The note that cmake/kzversion_note.c puts into every file of the suite.
constexpr uint32_t kNoteType = 0x31565A4Bu;  // "KZV1"
// The array is 3 bytes with its terminating zero, which an ELF note's name size counts as well.
constexpr char kNoteOwner[] = "KZ";
// Note areas larger than this are not ours to read.
constexpr uint64_t kMaxNoteArea = 1 << 20;

class FileReader {
 public:
  explicit FileReader(const std::string& name) : fd_(open(name.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    // The size stays 0 for a failed open or anything but a regular file, so Read then refuses
    // every non-empty request.
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) close(fd_);
  }
  bool Read(uint64_t offset, uint64_t len, void* out) const {
    // Subtracting instead of adding offset and len keeps huge values from a damaged header from
    // wrapping past the check.
    if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
    char* p = static_cast<char*>(out);
    // pread may deliver less than asked, so the loop goes on until len is used up; end of file or
    // an error fails the whole read.
    while (len > 0) {
      ssize_t n = pread(fd_, p, len, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// Looks for our note in one note area (a PT_NOTE segment or SHT_NOTE section).
bool FindNote(const FileReader& f, uint64_t offset, uint64_t size, uint32_t* ms, uint32_t* ls) {
  if (size < 12 || size > kMaxNoteArea) return false;
  std::vector<unsigned char> area(size);
  if (!f.Read(offset, size, area.data())) return false;
  uint64_t pos = 0;
  while (pos + 12 <= size) {
    uint32_t namesz, descsz, type;
    memcpy(&namesz, &area[pos], 4);
    memcpy(&descsz, &area[pos + 4], 4);
    memcpy(&type, &area[pos + 8], 4);
    uint64_t nameAt = pos + 12;
    // Name and descriptor are each padded to 4 bytes: sizes 3 and 8 put the descriptor at pos + 16
    // and the next note at pos + 24. The 64-bit sums cannot wrap on 32-bit sizes.
    uint64_t descAt = nameAt + ((uint64_t(namesz) + 3) & ~uint64_t(3));
    uint64_t next = descAt + ((uint64_t(descsz) + 3) & ~uint64_t(3));
    if (next > size) return false;
    if (type == kNoteType && namesz == sizeof kNoteOwner && descsz >= 8 &&
        memcmp(&area[nameAt], kNoteOwner, sizeof kNoteOwner) == 0) {
      memcpy(ms, &area[descAt], 4);
      memcpy(ls, &area[descAt + 4], 4);
      return true;
    }
    // next is at least 12 beyond pos, so even empty notes move the walk forward.
    pos = next;
  }
  return false;
}

template <typename Ehdr, typename Phdr, typename Shdr>
bool FindVersion(const FileReader& f, uint32_t* ms, uint32_t* ls) {
  Ehdr eh;
  if (!f.Read(0, sizeof eh, &eh)) return false;
  if (eh.e_phentsize == sizeof(Phdr) && eh.e_phnum < 4096) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      // A failed read ends only this walk; the sections are still tried.
      if (!f.Read(uint64_t(eh.e_phoff) + uint64_t(i) * sizeof ph, sizeof ph, &ph)) break;
      if (ph.p_type == PT_NOTE && FindNote(f, ph.p_offset, ph.p_filesz, ms, ls)) return true;
    }
  }
  // Objects without program headers (or notes outside them) still list their sections.
  if (eh.e_shentsize == sizeof(Shdr) && eh.e_shnum < 65535) {
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
      Shdr sh;
      if (!f.Read(uint64_t(eh.e_shoff) + uint64_t(i) * sizeof sh, sizeof sh, &sh)) break;
      if (sh.sh_type == SHT_NOTE && FindNote(f, sh.sh_offset, sh.sh_size, ms, ls)) return true;
    }
  }
  return false;
}

bool ReadFileVersion(const std::string& name, uint32_t* ms, uint32_t* ls) {
  FileReader f(name);
  unsigned char ident[EI_NIDENT];
  if (!f.Read(0, sizeof ident, ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  if (ident[EI_DATA] != ELFDATA2LSB) return false;  // our builds are little-endian
  if (ident[EI_CLASS] == ELFCLASS64) return FindVersion<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(f, ms, ls);
  if (ident[EI_CLASS] == ELFCLASS32) return FindVersion<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(f, ms, ls);
  return false;
}

}  // namespace

bool VerQueryFileVersion(const std::string& FileName, TFileVersionRec& Rec) {
  uint32_t ms, ls;
  if (FileName.empty()) {
    // Same packing as in the note: version 3.1 gives 0x00030001.
    ms = (uint32_t(KZ_VERSION_MAJOR) << 16) | uint32_t(KZ_VERSION_MINOR);
    ls = (uint32_t(KZ_VERSION_PATCH) << 16) | uint32_t(KZ_VERSION_BUILD);
  } else if (!ReadFileVersion(FileName, &ms, &ls)) {
    // Rec keeps its old contents on failure.
    return false;
  }
  Rec.Major = ms >> 16;
  Rec.Minor = ms & 0xffff;
  Rec.Release = ls >> 16;
  Rec.Build = ls & 0xffff;
  return true;
}

std::string FileVersionText(const std::string& FileName) {
  TFileVersionRec r;
  if (!VerQueryFileVersion(FileName, r)) return {};
  // Four 10-digit numbers, three dots and the zero take 44 bytes at most.
  char buf[64];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", r.Major, r.Minor, r.Release, r.Build);
  return buf;
}
