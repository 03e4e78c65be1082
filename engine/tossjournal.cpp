#include "engine/tossjournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/cfgio.h"
#include "common/crclib.h"
#include "ftn/pktlib.h"

namespace fs = std::filesystem;

namespace {

constexpr char kJournalMagic[4] = {'K', 'Z', 'T', 'J'};
constexpr const char* kSpareSuffix = ".SPARE";

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

uint32_t Crc32Of(const std::string& s) { return CrcOfStrUpper32(s) ^ static_cast<uint32_t>(s.size()); }

// The entries of a journal's bytes behind its header at HEAD: what a rerun
// would find (see TTossJournal::Open). Answers where the whole entries end,
// or where the journal's end entry does (ENDED then set).
size_t ReadEntries(const std::string& data, size_t head, TTossJournal& j, bool* ended = nullptr) {
  size_t at = head;
  TDupeKey checked;  // of a check entry, for the entry right behind it
  while (at + sizeof(TJournalEntry) <= data.size()) {
    TJournalEntry e;
    std::memcpy(&e, data.data() + at, sizeof e);
    if (e.Flags & kJrnEnded) {
      if (ended) *ended = true;
      return at + sizeof e;
    }
    const TDupeKey before = checked;
    checked = TDupeKey{};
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
    if (e.Flags & kJrnCheck) {
      checked = TDupeKey{e.Key, e.Offset};
      continue;
    }
    if (e.Flags & kJrnInFlight) {
      j.InFlightEnd = std::max(j.InFlightEnd, e.Offset);
      continue;
    }
    if (e.Flags & kJrnFinished) {
      j.Finished = true;
      j.FinishedResult = static_cast<int32_t>(e.Key);
      continue;
    }
    if (e.Flags & kJrnRestored) {
      j.Outputs.clear();
      continue;
    }
    // The message is done: what it wrote stays.
    j.Outputs.clear();
    j.ResumeOffset = std::max(j.ResumeOffset, e.Offset);
    if (e.Flags & kJrnKey) {
      j.Keys.push_back({e.Key, before.Key == e.Key ? before.Check : 0});
      if (j.Keys.size() > kMaxDupeListSize) j.Keys.pop_front();
    }
  }
  return at;
}

// Where the journal that counts begins in a journal file's bytes: the
// journals that ended (their packets finished) are passed over.
size_t LiveJournalStart(const std::string& data) {
  size_t at = 0;
  for (;;) {
    if (data.size() - at < 8 || std::memcmp(data.data() + at, kJournalMagic, 4) != 0) return at;
    uint32_t len = 0;
    std::memcpy(&len, data.data() + at + 4, 4);
    const size_t head = at + 8 + size_t(len);
    if (head > data.size()) return at;
    TTossJournal j;
    bool ended = false;
    const size_t end = ReadEntries(data, head, j, &ended);
    if (!ended) return at;
    at = end;
  }
}

// A finished journal's file grown beyond this is emptied rather than ended.
constexpr off_t kEndedJournalsMax = 64 * 1024;

// Ends the journal of FD, a file of SIZE bytes, for good, once its file has
// left the packet's name: from then on the file's name no longer stands for
// the packet its last journal names, and that is the end of it. The end entry
// itself goes in the same write as the next packet's header (AFTER: the
// file's size until then; 0 when it was emptied). False when it could not be.
bool EndJournal(int fd, uint64_t size, uint64_t& after) {
  after = size;
  if (size + sizeof(TJournalEntry) <= uint64_t(kEndedJournalsMax)) return true;
  after = 0;
  return ::ftruncate(fd, 0) == 0;
}

// A journal under another name than its packet's was finished, and its file
// moved on to wait for another packet's journal; a kill left it before the
// next header ended it. It stands for no journal.
bool NamedForAnother(const std::string& fileName, const std::string& packet) {
  return !packet.empty() && TTossJournal::NameOf(packet) != fileName;
}

// Every message of the packet the identity ID names is behind the journal's
// entries: the last one's end is the packet's closing word.
bool HandledToItsEnd(const std::string& id, const TTossJournal& j) {
  const size_t a = id.find('\n'), b = a == std::string::npos ? a : id.find('\n', a + 1);
  if (b == std::string::npos || b == a + 1) return false;
  uint64_t size = 0;
  for (size_t i = a + 1; i < b; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    size = size * 10 + uint64_t(id[i] - '0');
  }
  return j.Finished || (j.ResumeOffset > 0 && j.ResumeOffset + 2 == size);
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

std::string RestoreOutputs(const std::vector<TOutputNote>& notes) {
  std::string failed;
  for (const TOutputNote& n : notes) {
    const std::string err = RestoreOutput(n);
    if (!err.empty() && failed.empty()) failed = err;
  }
  return failed;
}

TTossJournal::~TTossJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TTossJournal::IdentityOf(const std::string& packet) {
  struct stat st;
  if (::stat(packet.c_str(), &st) != 0) return {};
  return IdentityFrom(packet, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string TTossJournal::IdentityFrom(const std::string& packet, int64_t size, int64_t mtimeSec,
                                       int64_t mtimeNsec) {
  return packet + "\n" + std::to_string(size) + "\n" + std::to_string(mtimeSec) + "." + std::to_string(mtimeNsec);
}

std::string TTossJournal::NameOf(const std::string& packet) { return Hex8(Crc32Of(packet)) + ".JRN"; }

std::string TTossJournal::PathFor(const std::string& sysDir, const std::string& packet) {
  return sysDir + "TOSSJRN/" + NameOf(packet);
}

std::string JournalDirOf(const std::string& sysDir) { return sysDir + "TOSSJRN"; }

// Reads an earlier journal of the same packet; a journal of another packet
// (or of an older file of the same name) is discarded.
bool TTossJournal::Open(const std::string& sysDir, const std::string& packet, std::string& error,
                        const std::string* identity) {
  Path = PathFor(sysDir, packet);
  // The journals are what a rerun acts on: their folder is the owner's alone.
  if (const int err = cfgio::MakePrivateDir(JournalDirOf(sysDir)); err != 0) {
    error = cfgio::PrivateDirProblem(JournalDirOf(sysDir), err);
    return false;
  }
  const std::string id = identity ? *identity : IdentityOf(packet);
  std::string h(kJournalMagic, 4);
  const uint32_t len = static_cast<uint32_t>(id.size());
  h.append(reinterpret_cast<const char*>(&len), 4);
  h += id;
  if (Spare && TakeSpare(packet, h)) return true;
  // Most packets have no journal yet: made here, it is ours alone once locked.
  // (A dead toss's sweep may look at it for a moment: a few tries.)
  int fd = -1;
  bool locked = false;
  for (int made = 0;; ++made) {
    fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) break;
    locked = TossLockWhole(fd);
    for (int i = 0; !locked && i < 50; ++i) {
      ::usleep(2000);
      locked = TossLockWhole(fd);
    }
    // The sweep removes an empty journal nobody holds: one it took for a dead
    // toss's before we held it is gone, and is made again.
    struct stat st {};
    if (!locked || (::fstat(fd, &st) == 0 && st.st_nlink > 0)) break;
    ::close(fd);
    fd = -1;
    if (made == 3) {
      error = Path + " keeps being removed by another toss";
      return false;
    }
  }
  if (fd >= 0) {
    // Written in one write: a header a kill cut short names no packet, so
    // the next run discards it as it does a journal of another packet.
    if (!locked || ::write(fd, h.data(), h.size()) != static_cast<ssize_t>(h.size())) {
      error = (locked ? "cannot write " + Path + ": " + std::strerror(errno) : Path + " is held by another toss of " + packet);
      if (locked) ::unlink(Path.c_str());
      ::close(fd);
      return false;
    }
    fd_ = fd;
    size_ = h.size();
    return true;
  }
  if (errno != EEXIST) {
    error = "cannot create " + Path + ": " + std::strerror(errno);
    return false;
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = "cannot open " + Path + ": " + std::strerror(errno);
      return false;
    }
    if (!TossLockWhole(fd)) {
      error = Path + " is held by another toss of " + packet;
      ::close(fd);
      return false;
    }
    // A journal its toss removed while we opened it is not the one the name
    // stands for now.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(Path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(fd);
      fd = -1;
      if (attempt >= 3) {
        error = Path + " keeps being replaced by another toss";
        return false;
      }
    }
  }
  std::string data;
  if (!TossReadAll(fd, data)) {
    error = "cannot read " + Path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  const size_t base = LiveJournalStart(data);
  data.erase(0, base);
  const size_t head = 8 + id.size();
  if (data.size() >= head && std::memcmp(data.data(), kJournalMagic, 4) == 0) {
    uint32_t had = 0;
    std::memcpy(&had, data.data() + 4, 4);
    if (had == id.size() && data.compare(8, had, id) == 0) {
      // An earlier run started this packet: it may have posted its first
      // message before it could note it.
      Resuming = true;
      const size_t at = ReadEntries(data, head, *this);
      // Whole entries only: a torn tail is cut away before appending.
      if (at < data.size() && ::ftruncate(fd, off_t(base + at)) != 0) {
        error = "cannot trim " + Path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      fd_ = fd;
      size_ = base + at;
      return true;
    }
  }
  // Another packet's journal, or an older file's of this name: begun anew.
  if (::ftruncate(fd, 0) != 0 || ::write(fd, h.data(), h.size()) != static_cast<ssize_t>(h.size())) {
    error = "cannot write " + Path + ": " + std::strerror(errno);
    ::unlink(Path.c_str());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = h.size();
  return true;
}

// The spare, locked since its packet was finished, becomes this
// packet's journal. A journal of this packet already there (a killed run's) is
// never replaced: it is read as usual and the spare kept.
bool TTossJournal::TakeSpare(const std::string& packet, const std::string& header) {
  TTossJournalSpare& s = *Spare;
  TTossJournalSpare::Kept k;
  if (s.TakeNamed(packet, Path, k)) {
    // Named for this packet while it waited: no rename left to make.
  } else {
    if (!s.Take(k)) return false;
    if (k.path != Path && ::renameat2(AT_FDCWD, k.path.c_str(), AT_FDCWD, Path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EEXIST || !s.Give(std::move(k))) TTossJournalSpare::Discard(k);
      return false;
    }
  }
  // The journal the file last held is ended in the same write.
  std::string rec;
  if (k.size > 0) {
    const TJournalEntry end{0, 0, kJrnEnded};
    rec.assign(reinterpret_cast<const char*>(&end), sizeof end);
  }
  rec += header;
  if (::write(k.fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
    // Made the usual way instead, which says what fails.
    ::unlink(Path.c_str());
    ::close(k.fd);
    return false;
  }
  fd_ = k.fd;
  size_ = k.size + rec.size();
  return true;
}

bool TTossJournalSpare::Take(Kept& k) {
  std::lock_guard lk(mu_);
  if (kept_.empty()) return false;
  k = std::move(kept_.back());
  kept_.pop_back();
  return true;
}

bool TTossJournalSpare::Give(Kept&& k) {
  std::lock_guard lk(mu_);
  if (kept_.size() + named_.size() >= kMax) return false;
  kept_.push_back(std::move(k));
  return true;
}

bool TTossJournalSpare::Full() {
  std::lock_guard lk(mu_);
  return kept_.size() + named_.size() >= kMax;
}

void TTossJournalSpare::Discard(const Kept& k) {
  ::unlink(k.path.c_str());
  ::close(k.fd);
}

void TTossJournalSpare::UnnameLocked(std::vector<Kept>& out) {
  for (Kept& k : named_) out.push_back(std::move(k));
  named_.clear();
  namingWanted_ = false;
}

void TTossJournalSpare::Upcoming(const std::vector<std::string>& packets) {
  std::vector<Kept> gone;
  {
    std::lock_guard lk(mu_);
    UnnameLocked(gone);
    upcoming_.assign(packets.begin(), packets.end());
    upcomingSet_.clear();
    upcomingSet_.insert(packets.begin(), packets.end());
  }
  for (const Kept& k : gone) Discard(k);
}

bool TTossJournalSpare::TakeNamed(const std::string& packet, const std::string& journal, Kept& k) {
  std::vector<Kept> gone;
  bool found = false;
  {
    std::unique_lock lk(mu_);
    namedCv_.wait(lk, [&] { return naming_ != journal; });
    size_t i = 0;
    while (i < named_.size() && named_[i].path != journal) ++i;
    if (i < named_.size()) {
      // The ones before it were passed over by the tosser.
      for (size_t j = 0; j < i; ++j) gone.push_back(std::move(named_[j]));
      k = std::move(named_[i]);
      named_.erase(named_.begin(), named_.begin() + std::ptrdiff_t(i) + 1);
      found = true;
    } else if (upcomingSet_.count(packet) != 0) {
      // Reached before its journal was named: every one named, or being
      // named, is for a packet before it.
      UnnameLocked(gone);
      while (!upcoming_.empty()) {
        const bool last = upcoming_.front() == packet;
        upcomingSet_.erase(upcoming_.front());
        upcoming_.pop_front();
        if (last) break;
      }
    }
  }
  for (const Kept& g : gone) Discard(g);
  return found;
}

bool TTossJournalSpare::NextToName(const std::string& dir, std::string& journal) {
  std::lock_guard lk(mu_);
  if (!naming_.empty() || upcoming_.empty() || kept_.size() + named_.size() >= kMax) return false;
  const std::string packet = std::move(upcoming_.front());
  upcoming_.pop_front();
  upcomingSet_.erase(packet);
  journal = dir + TTossJournal::NameOf(packet);
  naming_ = journal;
  namingWanted_ = true;
  return true;
}

void TTossJournalSpare::Named(Kept&& k) {
  bool wanted;
  {
    std::lock_guard lk(mu_);
    wanted = namingWanted_ && k.fd >= 0;
    if (wanted) named_.push_back(std::move(k));
    naming_.clear();
    namingWanted_ = false;
  }
  namedCv_.notify_all();
  if (!wanted && k.fd >= 0) Discard(k);
}

void TTossJournalSpare::Drop() {
  std::vector<Kept> all;
  {
    std::lock_guard lk(mu_);
    all.swap(kept_);
    UnnameLocked(all);
    upcoming_.clear();
    upcomingSet_.clear();
  }
  for (const Kept& k : all) Discard(k);
}

bool TTossJournal::Append(uint64_t offset, uint32_t key, uint32_t flags) {
  if (fd_ < 0) return false;
  TJournalEntry e{offset, key, flags};
  if (::write(fd_, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return false;
  size_ += sizeof e;
  return true;
}

void TTossJournal::PushDone(std::vector<TJournalEntry>& out, uint64_t offset, const TDupeKey& key, uint32_t flags) {
  if ((flags & kJrnKey) && key.Check != 0) out.push_back({key.Check, key.Key, kJrnCheck});
  out.push_back({offset, (flags & kJrnKey) ? key.Key : 0, flags});
}

bool TTossJournal::AppendDone(uint64_t offset, const TDupeKey& key, uint32_t flags) {
  if (fd_ < 0) return false;
  TJournalEntry e[2];
  size_t n = 0;
  if ((flags & kJrnKey) && key.Check != 0) e[n++] = {key.Check, key.Key, kJrnCheck};
  e[n++] = {offset, (flags & kJrnKey) ? key.Key : 0, flags};
  if (::write(fd_, e, n * sizeof *e) != static_cast<ssize_t>(n * sizeof *e)) return false;
  size_ += n * sizeof *e;
  return true;
}
// Several entries in one write: a kill leaves all of them or none (a torn
// tail is cut away on reading).
bool TTossJournal::AppendAll(const std::vector<TJournalEntry>& entries, const std::vector<TOutputNote>& notes) {
  if (fd_ < 0) return false;
  if (entries.empty() && notes.empty()) return true;
  std::string rec(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(TJournalEntry));
  for (const TOutputNote& n : notes) rec += NoteRecord(n.Path, n.Size, n.Out);
  if (::write(fd_, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return false;
  size_ += rec.size();
  return true;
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
  size_ += rec.size();
  if (wrote) *wrote = TOutputNote{size, o, path};
  return true;
}

void TTossJournal::Remove() {
  std::string next;
  if (Spare && fd_ >= 0 && !Path.empty() && Spare->NextToName(Path.substr(0, Path.rfind('/') + 1), next)) {
    // Gone from this packet's name to the next one's in one step; never
    // over a journal there. Until the next header ends it, the file holds a
    // journal of a packet gone and handled to its end under another packet's
    // name: after a kill the sweep removes it, the next packet's own toss
    // begins it anew.
    TTossJournalSpare::Kept k{fd_, std::move(next)};
    const bool moved = ::renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, k.path.c_str(), RENAME_NOREPLACE) == 0;
    if (moved) {
      fd_ = -1;
      if (!EndJournal(k.fd, size_, k.size)) {
        TTossJournalSpare::Discard(k);
        k.fd = -1;
      }
    } else {
      k.fd = -1;
    }
    Spare->Named(std::move(k));
    if (moved) return;
  }
  if (Spare && !Spare->Full() && fd_ >= 0 && !Path.empty()) {
    // Gone from the packet's name in one step, as by an unlink; a kill
    // leaves a spare the next run's sweep removes.
    static std::atomic<uint32_t> serial{0};
    static const pid_t pid = ::getpid();
    TTossJournalSpare::Kept k{fd_, Path.substr(0, Path.rfind('/') + 1) + std::to_string(pid) + "-" +
                                       std::to_string(++serial) + kSpareSuffix};
    if (::rename(Path.c_str(), k.path.c_str()) == 0) {
      fd_ = -1;
      if (!EndJournal(k.fd, size_, k.size) || !Spare->Give(std::move(k))) TTossJournalSpare::Discard(k);
      return;
    }
  }
  // Gone by name before it is let go: nobody takes it for a dead toss's.
  if (!Path.empty()) ::unlink(Path.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<TOutputNote> TTossJournal::PendingOutputs() {
  std::string data;
  if (fd_ < 0 || !TossReadAll(fd_, data)) return {};
  data.erase(0, LiveJournalStart(data));
  if (data.size() < 8) return {};
  uint32_t len = 0;
  std::memcpy(&len, data.data() + 4, 4);
  if (8 + size_t(len) > data.size()) return {};
  TTossJournal j;
  ReadEntries(data, 8 + size_t(len), j);
  return std::move(j.Outputs);
}

bool TTossJournal::MarkRestored() { return Append(0, 0, kJrnRestored); }

bool TossLockWhole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool TossReadAll(int fd, std::string& data) {
  data.clear();
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    data.append(buf, size_t(n));
    at += n;
  }
}

void RestoreDeadJournals(const std::string& sysDir, std::vector<std::string>& notes,
                         std::vector<std::string>& blocked) {
  const std::string dir = sysDir + "TOSSJRN/";
  // Only a folder of the owner's alone is taken back from: a journal names
  // files to cut back, and one planted in a link's folder or a foreign one
  // would cut the files it names. The packets wait (no journal can be begun
  // there either) until the operator mends it.
  if (const int err = cfgio::CheckPrivateDir(dir); err != 0) {
    if (err != ENOENT)
      notes.push_back("! Toss journal: " + cfgio::PrivateDirProblem(JournalDirOf(sysDir), err) +
                      "; what interrupted tosses left there is not taken back, and no packet is tossed");
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names, spares;
  const size_t spareLen = std::strlen(kSpareSuffix);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".JRN") == 0) names.push_back(name);
    if (name.size() > spareLen && name.compare(name.size() - spareLen, spareLen, kSpareSuffix) == 0)
      spares.push_back(name);
  }
  ::closedir(d);
  // A spare is held from the moment it is named: one nobody holds is a dead
  // toss's and stands for no journal.
  for (const std::string& name : spares) {
    const std::string path = dir + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (TossLockWhole(fd)) ::unlink(path.c_str());
    ::close(fd);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat held {}, named {};
    std::string data;
    // A journal held by a live toss is that toss's own business; one removed
    // meanwhile is finished.
    if (!TossLockWhole(fd) || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink == 0 ||
        ::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || !TossReadAll(fd, data)) {
      ::close(fd);
      continue;
    }
    // An empty journal stands for none: a dead toss's, killed before its
    // header was written (or after its journals ended). Removed while held,
    // so no toss is using it.
    const size_t base = LiveJournalStart(data);
    data.erase(0, base);
    if (data.empty()) {
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    if (data.size() < 8 || std::memcmp(data.data(), kJournalMagic, 4) != 0) {
      ::close(fd);
      continue;
    }
    uint32_t len = 0;
    std::memcpy(&len, data.data() + 4, 4);
    const std::string id = 8 + size_t(len) <= data.size() ? data.substr(8, len) : std::string();
    const std::string packet = id.substr(0, id.find('\n'));
    if (NamedForAnother(name, packet)) {
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    // A packet that has gone or changed is not run on from here: its journal
    // counts for nothing, as on its own rerun. It stays, for a packet put
    // back unchanged resumes from it; but the journal of a packet handled to
    // its end goes, as it would have gone behind the packet had its toss not
    // been killed in between (a packet put back then is tossed anew).
    TTossJournal j;
    const size_t at = ReadEntries(data, 8 + size_t(len), j);
    if (id.empty() || TTossJournal::IdentityOf(packet) != id) {
      if (!id.empty() && ::access(packet.c_str(), F_OK) != 0 && errno == ENOENT && HandledToItsEnd(id, j))
        ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    if (j.Outputs.empty()) {
      ::close(fd);
      continue;
    }
    std::string failed = RestoreOutputs(j.Outputs);
    if (failed.empty()) {
      const TJournalEntry mark{0, 0, kJrnRestored};
      if ((at < data.size() && ::ftruncate(fd, off_t(base + at)) != 0) ||
          ::write(fd, &mark, sizeof mark) != static_cast<ssize_t>(sizeof mark))
        failed = "cannot write " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (failed.empty()) {
      notes.push_back("- Took back what an interrupted toss of " + packet + " had begun writing");
      continue;
    }
    notes.push_back("! Toss journal: " + failed);
    for (const TOutputNote& n : j.Outputs) {
      notes.push_back("! Nothing is written to " + n.Path + " before the rerun of " + packet);
      blocked.push_back(n.Path);
    }
  }
}

bool TossOutputPending(const std::string& sysDir, const std::string& file, std::string* journal) {
  // Journals that cannot be trusted may still stand for messages not
  // settled: the file waits as it would for one of them.
  if (const int err = cfgio::CheckPrivateDir(JournalDirOf(sysDir)); err != 0) {
    if (err == ENOENT) return false;
    if (journal) *journal = cfgio::PrivateDirProblem(JournalDirOf(sysDir), err);
    return true;
  }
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
    data.erase(0, LiveJournalStart(data));
    if (data.size() < 8 || std::memcmp(data.data(), kJournalMagic, 4) != 0) continue;
    uint32_t len = 0;
    std::memcpy(&len, data.data() + 4, 4);
    if (8 + size_t(len) > data.size()) continue;
    const std::string id = data.substr(8, len);
    const std::string packet = id.substr(0, id.find('\n'));
    // A journal of a packet that has gone or changed is discarded by the next
    // toss: no run will take its notes back.
    if (NamedForAnother(name, packet) || TTossJournal::IdentityOf(packet) != id) continue;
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
