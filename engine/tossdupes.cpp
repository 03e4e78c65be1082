#include "engine/tossdupes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/cfgio.h"
#include "common/tpzcrc.h"
#include "engine/tossjournal.h"

namespace fs = std::filesystem;

namespace {

// Journals of keys with their checks; those of an older run hold keys alone.
constexpr char kMagic[4] = {'K', 'Z', 'D', 'C'};
constexpr char kKeysOnlyMagic[4] = {'K', 'Z', 'D', 'K'};
constexpr const char* kPrefix = "DUPES";
// A record's count is at most what one list can hold; a larger one is damage.
constexpr uint32_t kMaxRecordKeys = kMaxDupeListSize;

std::atomic<uint32_t> g_serial{0};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

uint32_t RecordCrc(const uint8_t* p, size_t n) { return Crc32Block(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }

void PutLe(std::string& out, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}

uint32_t GetLe(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The keys of a journal's bytes; Damage says where reading stopped early.
std::vector<TDupeKey> ParseJournal(const std::string& data, std::string& damage) {
  std::vector<TDupeKey> keys;
  const bool withChecks = data.size() >= sizeof kMagic && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0;
  if (!withChecks && (data.size() < sizeof kMagic || std::memcmp(data.data(), kKeysOnlyMagic, sizeof kMagic) != 0)) {
    if (!data.empty()) damage = "no journal header";
    return keys;
  }
  const size_t keyLen = withChecks ? 12 : 4;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = sizeof kMagic;
  while (at < data.size()) {
    if (data.size() - at < 8) {
      damage = "cut short at offset " + std::to_string(at);
      break;
    }
    const uint32_t count = GetLe(p + at);
    if (count == 0 || count > kMaxRecordKeys) {
      damage = "damaged at offset " + std::to_string(at);
      break;
    }
    const size_t len = 4 + size_t(count) * keyLen;
    if (data.size() - at < len + 4) {
      damage = "cut short at offset " + std::to_string(at);
      break;
    }
    if (RecordCrc(p + at, len) != GetLe(p + at + len)) {
      damage = "damaged at offset " + std::to_string(at);
      break;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* k = p + at + 4 + size_t(i) * keyLen;
      keys.push_back({GetLe(k), withChecks ? uint64_t(GetLe(k + 4)) | uint64_t(GetLe(k + 8)) << 32 : 0});
    }
    at += len + 4;
  }
  return keys;
}

bool IsJournalName(const std::string& name, const char* ext) {
  return name.size() > std::strlen(kPrefix) + 4 && name.compare(0, std::strlen(kPrefix), kPrefix) == 0 &&
         name.compare(name.size() - 4, 4, ext) == 0;
}

// A journal of a run that is gone, held under our lock until its keys are in CRC.DUP.
struct Orphan {
  std::string path;
  int fd = -1;
};

}  // namespace

TTossDupeBase::~TTossDupeBase() { CloseJournal(false); }

int32_t TTossDupeBase::Load(const std::string& sysDir, uint32_t capacity, std::vector<std::string>& notes) {
  sysDir_ = sysDir;
  file_ = sysDir + "CRC.DUP";
  capacity_ = capacity;
  const int32_t rc = list_.Load(file_, capacity, sysDir + kDupeChecksFile);
  if (rc != 0) return rc;

  // Journals of runs that are gone: nobody holds their lock.
  std::vector<Orphan> orphans;
  size_t taken = 0;
  std::error_code ec;
  const std::string dir = sysDir + "TOSSJRN/";
  // Keys read from a folder that is not the owner's alone could be anyone's:
  // a planted key refuses a message as a dupe. Such a folder is not read.
  const int dirErr = cfgio::CheckPrivateDir(dir);
  if (dirErr != 0 && dirErr != ENOENT)
    notes.push_back("! Dupe base: " + cfgio::PrivateDirProblem(JournalDirOf(sysDir), dirErr) +
                    "; the keys of interrupted runs there are not taken");
  const fs::directory_iterator journals = dirErr == 0 ? fs::directory_iterator(dir, ec) : fs::directory_iterator();
  for (const auto& e : journals) {
    const std::string name = e.path().filename().string();
    const bool done = IsJournalName(name, ".JNL"), unborn = IsJournalName(name, ".NEW");
    if (!(done || unborn) || dir + name == path_) continue;
    const int fd = ::open((dir + name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // gone meanwhile, or not ours to read
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);  // no journal of ours
      continue;
    }
    if (!TossLockWhole(fd)) {
      ::close(fd);  // its run is alive
      continue;
    }
    if (unborn) {
      // Made by a run killed before it could name it: it holds no key.
      ::unlink((dir + name).c_str());
      ::close(fd);
      continue;
    }
    std::string data, damage;
    if (!TossReadAll(fd, data)) {
      notes.push_back("! Dupe base journal " + dir + name + " cannot be read: " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    const std::vector<TDupeKey> keys = ParseJournal(data, damage);
    if (!damage.empty())
      notes.push_back("! Dupe base journal " + dir + name + " " + damage + ": the keys behind it are lost");
    for (const TDupeKey& k : keys) list_.Check(k.Key, k.Check, true);
    taken += keys.size();
    orphans.push_back({dir + name, fd});
  }
  if (!orphans.empty()) {
    notes.push_back("- Dupe base: " + std::to_string(taken) + " keys of " + std::to_string(orphans.size()) +
                    " interrupted run(s) taken into CRC.DUP");
    const bool written = list_.Flush(file_);
    if (!written)
      notes.push_back("! Exception Error writing Dupe File: " + list_.Error() +
                      " (the interrupted runs' journals stay for the next run)");
    for (const Orphan& o : orphans) {
      if (written) ::unlink(o.path.c_str());
      ::close(o.fd);
    }
  }
  // After a Drop: the keys this run's journal holds come back (read from it,
  // not kept twice in memory).
  if (journaled_ > 0 && !path_.empty()) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::string data, damage;
    if (fd < 0 || !TossReadAll(fd, data))
      notes.push_back("! Dupe base journal " + path_ + " cannot be read: " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    for (const TDupeKey& k : ParseJournal(data, damage)) list_.Check(k.Key, k.Check, true);
  }
  journaledCount_ = list_.AddedTotal();
  return 0;
}

bool TTossDupeBase::OpenJournal(std::string& why) {
  const std::string dir = sysDir_ + "TOSSJRN/";
  if (const int err = cfgio::MakePrivateDir(dir); err != 0) {
    why = cfgio::PrivateDirProblem(JournalDirOf(sysDir_), err);
    return false;
  }
  // Made under a name that says it holds nothing yet, locked, then named: a
  // run that meets it meanwhile either finds it locked or takes it away first,
  // and then this attempt fails and the next one takes a new name.
  for (int attempt = 0; attempt < 5; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "%s%08X%08X", kPrefix, unsigned(::getpid()), unsigned(g_serial++));
    const std::string path = dir + name + ".JNL", born = dir + name + ".NEW";
    const int fd = ::open(born.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = Errno("cannot create " + born);
      if (errno == EEXIST) continue;
      return false;
    }
    if (!TossLockWhole(fd)) {
      ::close(fd);
      continue;
    }
    if (::write(fd, kMagic, sizeof kMagic) != ssize_t(sizeof kMagic)) {
      why = Errno("cannot write " + born);
      ::unlink(born.c_str());
      ::close(fd);
      return false;
    }
    if (::rename(born.c_str(), path.c_str()) != 0) {
      why = Errno("cannot name " + path);
      ::close(fd);
      if (errno == ENOENT) continue;
      ::unlink(born.c_str());
      return false;
    }
    fd_ = fd;
    path_ = path;
    size_ = sizeof kMagic;
    return true;
  }
  if (why.empty()) why = "cannot make a journal in " + dir;
  return false;
}

void TTossDupeBase::CloseJournal(bool remove) {
  if (fd_ < 0) return;
  if (remove) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
  size_ = 0;
}

bool TTossDupeBase::Journal(std::string& why, uint64_t upTo) {
  const std::deque<uint32_t>& added = list_.Added();
  if (!list_.Loaded()) return true;
  const uint64_t end = upTo <= flushedCount_ ? 0 : std::min<uint64_t>(upTo - flushedCount_, list_.AddedTotal());
  if (journaledCount_ >= end) return true;
  const std::deque<uint64_t>& checks = list_.AddedChecks();
  // Added()[0] is the key numbered AddedBefore(); those before it are gone.
  const uint64_t start = std::min(std::max(journaledCount_, list_.AddedBefore()), end);
  const uint64_t first = list_.AddedBefore();
  if (start == end) {
    journaledCount_ = end;  // all of them gone behind newer keys
    return true;
  }
  if (fd_ < 0 && !OpenJournal(why)) return false;
  // A packet with more keys than a list holds gives several records. They go
  // out through a buffer of fixed size, not built whole: a hub's packet has
  // 100,000 keys and more, and the run's memory must not grow with it. A
  // record cut short by a kill between two writes is read as cut short; the
  // packet's own journal still holds its keys then.
  constexpr size_t kChunk = 64 * 1024;
  std::string buf;
  buf.reserve(kChunk + 16);
  uint64_t written = 0;
  const auto put = [&] {
    if (buf.empty()) return true;
    const ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n != ssize_t(buf.size())) {
      why = n < 0 ? Errno("cannot write " + path_) : "cannot write " + path_ + ": the disk is full";
      return false;
    }
    written += buf.size();
    buf.clear();
    return true;
  };
  bool ok = true;
  for (uint64_t from = start; ok && from < end;) {
    const size_t count = size_t(std::min<uint64_t>(end - from, kMaxRecordKeys));
    uint32_t crc = 0xFFFFFFFFu;
    size_t crcFrom = buf.size();
    PutLe(buf, uint32_t(count));
    for (size_t i = size_t(from - first); ok && i < size_t(from - first) + count; ++i) {
      PutLe(buf, added[i]);
      PutLe(buf, uint32_t(checks[i]));
      PutLe(buf, uint32_t(checks[i] >> 32));
      if (buf.size() >= kChunk) {
        crc = Crc32Block(crc, reinterpret_cast<const uint8_t*>(buf.data()) + crcFrom, buf.size() - crcFrom);
        crcFrom = 0;
        ok = put();
      }
    }
    if (!ok) break;
    crc = Crc32Block(crc, reinterpret_cast<const uint8_t*>(buf.data()) + crcFrom, buf.size() - crcFrom);
    PutLe(buf, crc ^ 0xFFFFFFFFu);
    from += count;
  }
  if (ok) ok = put();
  if (!ok) {
    // A part of a record would hide every record behind it.
    if (::ftruncate(fd_, off_t(size_)) != 0) {
      why += "; " + Errno("cannot cut it back");
      CloseJournal(false);
    }
    return false;
  }
  size_ += written;
  journaled_ += size_t(end - start);
  journaledCount_ = end;
  return true;
}

bool TTossDupeBase::FlushDue() const {
  if (journaled_ == 0) return false;
  return journaled_ >= std::max<uint32_t>(capacity_, 1) ||
         std::chrono::steady_clock::now() - lastFlush_ >= kFlushAfter;
}

bool TTossDupeBase::Flush(std::string& why) {
  if (!list_.Loaded()) return journaled_ == 0;
  if (list_.AddedTotal() == 0 && journaled_ == 0) return true;
  const uint64_t flushed = list_.AddedTotal();
  if (!list_.Flush(file_)) {
    why = list_.Error();
    return false;
  }
  lastFlush_ = std::chrono::steady_clock::now();
  flushedCount_ += flushed;
  journaled_ = 0;
  journaledCount_ = 0;
  // Every key is in CRC.DUP now; a kill before the cut only means they are
  // taken in again.
  if (fd_ >= 0 && size_ > sizeof kMagic) {
    if (::ftruncate(fd_, off_t(sizeof kMagic)) != 0) {
      why = Errno("cannot empty " + path_);
      CloseJournal(false);
      return false;
    }
    size_ = sizeof kMagic;
  }
  return true;
}

void TTossDupeBase::Drop() {
  list_.Free();
  journaledCount_ = 0;
}

bool TTossDupeBase::Close(std::string& why) {
  bool ok = true;
  if (journaled_ > 0 && !list_.Loaded()) {
    std::vector<std::string> notes;
    const int32_t rc = Load(sysDir_, capacity_, notes);
    if (rc != 0) {
      why = list_.Error();
      ok = false;
    }
  }
  if (ok) ok = Flush(why);
  CloseJournal(ok);
  list_.Free();
  journaled_ = 0;
  journaledCount_ = 0;
  flushedCount_ = 0;
  return ok;
}
