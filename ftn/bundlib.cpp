#include "ftn/bundlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <unordered_set>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/ftnaddr.h"
#include "common/logapi.h"
#include "common/strlib.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace {

std::string SysFile(const char* name) { return AddBackSlash(SystemDir()) + name; }

// The bare name of a path, without FileNameOf's 64-character cut.
std::string BareName(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

bool QueueEchoBundle(const std::string& addrText, const std::string& bundlePath, int32_t flags, int16_t node,
                     const std::string& defaultDir) {
  const std::string name = BareName(bundlePath);
  std::string dir = AddBackSlash(FilePathOf(bundlePath));
  // A longer echo outbound is named by leaving the field empty, never by cutting
  // it; a directory of 40 characters (a node's export path fills its field so)
  // goes in without the separator the readers add.
  if (dir.size() > 40 && !defaultDir.empty() && dir == AddBackSlash(defaultDir)) dir.clear();
  if (dir.size() == 41) dir.pop_back();
  if (name.empty() || name.size() > 12 || dir.size() > 40) {
    WriteLogLine("! Bundle \"" + bundlePath + "\" not queued: name or directory too long for " + kMailQueueFile);
    return false;
  }
  plat::File f;
  if (OpenLockedFile(f, SysFile(kMailQueueFile), true, true) != 0) return false;
  uint64_t count = QueEntryCount<TMailQueRec>(f);
  uint64_t pos = count;
  TMailQueRec rec;
  for (uint64_t i = 0; i < count && ReadQueEntry(f, i, rec); ++i) {
    if (rec.Status == kQueDeleted || rec.BundleName.view() != name) continue;
    if (AddrMaskMatch(AddrToStr(rec.Dest), addrText)) {
      pos = i;
      break;
    }
  }
  rec = TMailQueRec{};
  rec.BundleName = name;
  rec.BundleDir = dir;
  rec.Dest = StrToAddr(addrText);
  rec.EntryDate = NowDosStamp();
  rec.Flags = static_cast<uint32_t>(flags);
  rec.Line = node;
  rec.Mark = kQueMark;
  // The write itself is not checked: a bundle left unqueued is queued again with
  // its next packet (same name and node).
  WriteQueEntry(f, pos, rec);
  CloseLockedFile(f, true);
  return true;
}

bool IsBundleQueued(const std::string& bundlePath) {
  std::string name = StrUpCase(BareName(bundlePath));
  if (name.size() > 79) name.resize(79);
  plat::File f;
  if (OpenLockedFile(f, SysFile(kMailQueueFile), true, false) != 0) return false;
  bool found = false;
  TMailQueRec rec;
  for (uint64_t i = 0; !found && ReadQueEntry(f, i, rec); ++i) {
    const uint32_t fl = rec.Flags;
    found = rec.Status != kQueDeleted && StrUpCase(rec.BundleName.view()) == name && (fl & 64);
  }
  CloseLockedFile(f, true);
  return found;
}

std::string BundleDayCode(TDayNum day) {
  static constexpr const char* kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  return kDays[DayNumToWeekday(day)];
}

bool BundleMayTakePackets(const std::string& name, const struct stat& st, TDayNum today) {
  if (st.st_size == 0) return false;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  if (StrUpCase(name.substr(dot + 1, 2)) != BundleDayCode(today)) return false;
  if (BundleSeqIndex(static_cast<char>(std::toupper(static_cast<unsigned char>(name[dot + 3])))) < 0) return false;
  const std::tm tm = plat::LocalTimeOf(static_cast<int64_t>(st.st_mtime));
  const TDayNum written = DayNumOf(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return written != kBadDate && written >= today;
}

char BundleSeqChar(int16_t index) {
  if (index < 0) index = 0;
  if (index > 35) index = 35;
  return kBundleSeqAlphabet[index];
}

int16_t BundleSeqIndex(char c) {
  const char* p = std::strchr(kBundleSeqAlphabet, c);
  return (c == 0 || p == nullptr) ? -1 : static_cast<int16_t>(p - kBundleSeqAlphabet);
}

int16_t HighestBundleSeq(const std::string& mask) {
  int16_t best = -1;
  TKYFindData fd;
  for (uint32_t rc = DirFindFirst(mask, kFaFilesOnly, fd); rc == 0; rc = DirFindNext(fd)) {
    std::string ext = FileExtOf(fd.Name);
    if (ext.size() < 3) continue;
    int16_t idx = BundleSeqIndex(ext[2]);
    if (idx > best) best = idx;
  }
  DirFindClose(fd);
  return best;
}

bool SaveBundleHistory(const TFtnAddr& addr, int16_t day, int16_t seq) {
  std::string key = AddrToStr(addr);
  if (key.size() > 50) key.resize(50);
  plat::File f;
  if (OpenLockedFile(f, SysFile(kBundleHistFile), true, true) != 0) return false;
  uint64_t count = QueEntryCount<TBundleHistRec>(f);
  uint64_t pos = count;
  TBundleHistRec rec;
  for (uint64_t i = 0; i < count; ++i) {
    if (!ReadQueEntry(f, i, rec)) continue;
    if (AddrMaskMatch(AddrToStr(rec.Addr), key)) {
      pos = i;
      break;
    }
  }
  if (pos == count) rec = TBundleHistRec{};
  rec.Addr = addr;
  rec.Day = day;
  rec.Seq = seq;
  bool ok = WriteQueEntry(f, pos, rec);
  CloseLockedFile(f, true);
  return ok;
}

int16_t GetBundleHistory(const TFtnAddr& addr, int16_t day) {
  std::string key = AddrToStr(addr);
  if (key.size() > 50) key.resize(50);
  plat::File f;
  if (OpenLockedFile(f, SysFile(kBundleHistFile), true, false) != 0) return -1;
  int16_t result = -1;
  TBundleHistRec rec;
  uint64_t count = QueEntryCount<TBundleHistRec>(f);
  for (uint64_t i = 0; i < count; ++i) {
    if (!ReadQueEntry(f, i, rec)) continue;
    if (!AddrMaskMatch(AddrToStr(rec.Addr), key)) continue;
    if (rec.Day == day) result = rec.Seq;
    break;
  }
  CloseLockedFile(f, true);
  return result;
}

bool AddFatQueEntry(TFatQueRec rec, TAttachGroup* group) {
  plat::File f;
  if (const uint16_t rc = OpenLockedFile(f, SysFile(kFatQueueFile), true, true); rc != 0) {
    plat::SetLastError(rc);
    return false;
  }
  uint64_t count = QueEntryCount<TFatQueRec>(f);
  if (group && group->Number <= 0) {
    std::unordered_set<int32_t> used;
    TFatQueRec e;
    // By value: insert takes a reference, and the packed field is not aligned.
    for (uint64_t i = 0; i < count && ReadQueEntry(f, i, e); ++i) used.insert(int32_t{e.Group});
    // Tick count and process id together make a clash between two runs unlikely
    // even after their entries were packed away; the file check makes it impossible
    // among the entries still queued.
    uint32_t g = (plat::GetTickCount() ^ (static_cast<uint32_t>(::getpid()) << 16)) & 0x7FFFFFFF;
    while (g < 1 || used.count(static_cast<int32_t>(g))) g = (g + 1) & 0x7FFFFFFF;
    group->Number = static_cast<int32_t>(g);
  }
  rec.Group = group ? group->Number : 0;
  const uint32_t rc = f.WriteAt(count * sizeof rec, &rec, sizeof rec);
  // Part of an entry (the disk filled in the middle of it) goes again: the
  // next entry is written where this one began.
  if (rc != 0) f.Truncate(count * sizeof rec);
  CloseLockedFile(f, true);
  plat::SetLastError(rc);  // the write's, not the close's
  return rc == 0;
}
