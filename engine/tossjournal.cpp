#include "engine/tossjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crclib.h"
#include "ftn/pktlib.h"

namespace fs = std::filesystem;

namespace {

constexpr char kJournalMagic[4] = {'K', 'Z', 'T', 'J'};

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

uint32_t Crc32Of(const std::string& s) { return CrcOfStrUpper32(s) ^ static_cast<uint32_t>(s.size()); }

// The entries of a journal's bytes behind its header at HEAD: what a rerun
// would find (see TTossJournal::Open). Answers where the whole entries end.
size_t ReadEntries(const std::string& data, size_t head, TTossJournal& j) {
  size_t at = head;
  while (at + sizeof(TJournalEntry) <= data.size()) {
    TJournalEntry e;
    std::memcpy(&e, data.data() + at, sizeof e);
    if (e.Flags & kJrnOutput) {
      TOutputNote n;
      if (at + sizeof e + sizeof n.Out > data.size()) break;
      std::memcpy(&n.Out, data.data() + at + sizeof e, sizeof n.Out);
      const size_t end = at + sizeof e + sizeof n.Out + n.Out.PathLen;
      if (end > data.size()) break;
      n.Size = e.Offset;
      n.Path.assign(data, at + sizeof e + sizeof n.Out, n.Out.PathLen);
      j.Outputs.push_back(std::move(n));
      at = end;
      continue;
    }
    at += sizeof e;
    if (e.Flags & kJrnInFlight) {
      j.InFlightEnd = std::max(j.InFlightEnd, e.Offset);
      continue;
    }
    if (e.Flags & kJrnFinished) {
      j.Finished = true;
      j.FinishedResult = static_cast<int32_t>(e.Key);
      continue;
    }
    // The message is done: what it wrote stays.
    j.Outputs.clear();
    j.ResumeOffset = std::max(j.ResumeOffset, e.Offset);
    if (e.Flags & kJrnKey) j.Keys.push_back(e.Key);
  }
  return at;
}

}  // namespace

std::string RestoreOutput(const TOutputNote& n) {
  struct stat st {};
  if (::lstat(n.Path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : n.Path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return {};
  auto fail = [&](const char* what) { return std::string(what) + " " + n.Path + ": " + std::strerror(errno); };
  switch (n.Out.Kind) {
    case kOutNewFile:
      if (::unlink(n.Path.c_str()) != 0) return fail("cannot remove");
      return {};
    case kOutNewPacket: {
      const off_t keep = off_t(sizeof(TPktHeader));
      if (st.st_size == keep + 2) return {};
      if (st.st_size < keep + 2) {
        // Cut short while it was made (a header without its closing zero
        // word, or less): no writer may append to that, so the packet would
        // stop every later toss of its area. It holds no message: it goes,
        // and the rerun makes it anew.
        if (::unlink(n.Path.c_str()) != 0) return fail("cannot remove");
        return {};
      }
      const int fd = ::open(n.Path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open");
      const uint8_t zero[2] = {0, 0};
      const bool ok = ::ftruncate(fd, keep) == 0 && ::pwrite(fd, zero, 2, keep) == 2;
      const std::string err = ok ? std::string() : fail("cannot cut back");
      ::close(fd);
      return err;
    }
    default: {
      if (static_cast<uint64_t>(st.st_ino) != n.Out.Inode || static_cast<uint64_t>(st.st_size) < n.Size) return {};
      const int fd = ::open(n.Path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open");
      bool ok = ::ftruncate(fd, off_t(n.Size)) == 0;
      if (ok && n.Size >= 2) ok = ::pwrite(fd, n.Out.Tail, 2, off_t(n.Size - 2)) == 2;
      const std::string err = ok ? std::string() : fail("cannot cut back");
      ::close(fd);
      return err;
    }
  }
}

TTossJournal::~TTossJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TTossJournal::IdentityOf(const std::string& packet) {
  struct stat st;
  if (::stat(packet.c_str(), &st) != 0) return {};
  return packet + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string TTossJournal::PathFor(const std::string& sysDir, const std::string& packet) {
  return sysDir + "TOSSJRN/" + Hex8(Crc32Of(packet)) + ".JRN";
}

// Reads an earlier journal of the same packet; a journal of another packet
// (or of an older file of the same name) is discarded.
bool TTossJournal::Open(const std::string& sysDir, const std::string& packet, std::string& error) {
  Path = PathFor(sysDir, packet);
  const std::string id = IdentityOf(packet);
  std::error_code ec;
  fs::create_directories(sysDir + "TOSSJRN", ec);
  std::string data;
  {
    std::ifstream in(Path, std::ios::binary);
    if (in) data.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t head = 8 + id.size();
  if (data.size() >= head && std::memcmp(data.data(), kJournalMagic, 4) == 0) {
    uint32_t len = 0;
    std::memcpy(&len, data.data() + 4, 4);
    if (len == id.size() && data.compare(8, len, id) == 0) {
      // An earlier run started this packet: it may have posted its first
      // message before it could note it.
      Resuming = true;
      const size_t at = ReadEntries(data, head, *this);
      fd_ = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      // Whole entries only: a torn tail is cut away before appending.
      if (fd_ >= 0) {
        if (ftruncate(fd_, off_t(at)) != 0) {
          error = "cannot trim " + Path + ": " + std::strerror(errno);
          return false;
        }
        return true;
      }
      error = "cannot open " + Path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Written in place, in one write: a header a kill cut short names no packet,
  // so the next run discards it as it does a journal of another packet.
  int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot create " + Path + ": " + std::strerror(errno);
    return false;
  }
  std::string h(kJournalMagic, 4);
  const uint32_t len = static_cast<uint32_t>(id.size());
  h.append(reinterpret_cast<const char*>(&len), 4);
  h += id;
  if (::write(fd, h.data(), h.size()) != static_cast<ssize_t>(h.size())) {
    error = "cannot write " + Path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(Path.c_str());
    return false;
  }
  fd_ = fd;
  return true;
}

bool TTossJournal::Append(uint64_t offset, uint32_t key, uint32_t flags) {
  if (fd_ < 0) return false;
  TJournalEntry e{offset, key, flags};
  return ::write(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
}
// Several entries in one write: a kill leaves all of them or none (a torn
// tail is cut away on reading).
bool TTossJournal::AppendAll(const std::vector<TJournalEntry>& entries, const std::vector<TOutputNote>& notes) {
  if (fd_ < 0) return false;
  if (entries.empty() && notes.empty()) return true;
  std::string rec(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(TJournalEntry));
  for (const TOutputNote& n : notes) rec += NoteRecord(n.Path, n.Size, n.Out);
  return ::write(fd_, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
}

// Notes that Path is about to take (part of) the current message.
bool TTossJournal::AppendOutput(const std::string& path, bool packet, std::string& error, TOutputNote* wrote) {
  if (fd_ < 0) {
    error = "not open";
    return false;
  }
  TJournalOutput o{};
  uint64_t size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    o.Kind = kOutExisting;
    o.Inode = static_cast<uint64_t>(st.st_ino);
    size = static_cast<uint64_t>(st.st_size);
    if (st.st_size >= 2) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::pread(fd, o.Tail, 2, st.st_size - 2) == 2;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
      }
    }
  } else if (errno == ENOENT) {
    o.Kind = packet ? kOutNewPacket : kOutNewFile;
  } else {
    error = "cannot look at " + path + ": " + std::strerror(errno);
    return false;
  }
  return WriteOutputNote(path, size, o, error, wrote);
}

bool TTossJournal::AppendOutputHeld(const std::string& path, uint64_t inode, uint64_t size, const uint8_t tail[2],
                                    std::string& error, TOutputNote* wrote) {
  if (fd_ < 0) {
    error = "not open";
    return false;
  }
  TJournalOutput o{};
  o.Kind = kOutExisting;
  o.Inode = inode;
  if (size >= 2) std::memcpy(o.Tail, tail, 2);
  return WriteOutputNote(path, size, o, error, wrote);
}

std::string TTossJournal::NoteRecord(const std::string& path, uint64_t size, TJournalOutput o) {
  o.PathLen = static_cast<uint32_t>(path.size());
  const TJournalEntry e{size, 0, kJrnOutput};
  std::string rec(reinterpret_cast<const char*>(&e), sizeof e);
  rec.append(reinterpret_cast<const char*>(&o), sizeof o);
  rec += path;
  return rec;
}

bool TTossJournal::WriteOutputNote(const std::string& path, uint64_t size, const TJournalOutput& o, std::string& error,
                                   TOutputNote* wrote) {
  const std::string rec = NoteRecord(path, size, o);
  if (::write(fd_, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
    error = "cannot write " + Path + ": " + std::strerror(errno);
    return false;
  }
  if (wrote) *wrote = TOutputNote{size, o, path};
  return true;
}

void TTossJournal::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!Path.empty()) ::unlink(Path.c_str());
}

bool TossOutputPending(const std::string& sysDir, const std::string& file, std::string* journal) {
  std::error_code ec;
  const fs::path wanted = fs::path(file).lexically_normal();
  struct stat want {};
  const bool wantThere = ::stat(file.c_str(), &want) == 0;
  for (const auto& e : fs::directory_iterator(sysDir + "TOSSJRN", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".JRN") != 0) continue;
    std::string data;
    {
      std::ifstream in(e.path(), std::ios::binary);
      if (!in) continue;
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (data.size() < 8 || std::memcmp(data.data(), kJournalMagic, 4) != 0) continue;
    uint32_t len = 0;
    std::memcpy(&len, data.data() + 4, 4);
    if (8 + size_t(len) > data.size()) continue;
    const std::string id = data.substr(8, len);
    // A journal of a packet that has gone or changed is discarded by the next
    // toss: no run will take its notes back.
    if (TTossJournal::IdentityOf(id.substr(0, id.find('\n'))) != id) continue;
    TTossJournal j;
    ReadEntries(data, 8 + size_t(len), j);
    for (const TOutputNote& n : j.Outputs) {
      struct stat st {};
      const bool same = fs::path(n.Path).lexically_normal() == wanted ||
                        (wantThere && ::stat(n.Path.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                         st.st_ino == want.st_ino);
      if (!same) continue;
      if (journal) *journal = e.path().string();
      return true;
    }
  }
  return false;
}
