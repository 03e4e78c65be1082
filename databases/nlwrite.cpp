#include "databases/nlwrite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/isam/numkey32.h"
#include "platform/errors.h"

namespace {

constexpr size_t kFlushAt = 32768;

std::atomic<uint32_t> g_workSerial{0};

std::string ErrText(uint32_t err) { return "error " + std::to_string(err); }

// Writes a file's data to the device before it is renamed into place.
uint32_t SyncPath(const std::string& path) {
  plat::File f;
  uint32_t err = f.Open(path, plat::kAccessRead, plat::kShareReadWrite);
  if (err == 0) err = f.Flush();
  return err;
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The letter a sysop key name is sorted under: A to Z, "@" for anything else.
char SysopBucket(const std::string& keyName) {
  const char c = keyName.empty() ? '@' : keyName[0];
  return c >= 'A' && c <= 'Z' ? c : '@';
}

// Work files of a writer that was killed: "KZNW" + its process id + "_".
void RemoveStaleWork(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("KZNW", 0) != 0) continue;
    const size_t cut = name.find('_', 4);
    if (cut == std::string::npos || cut == 4) continue;
    long pid = 0;
    for (size_t i = 4; i < cut; ++i) {
      if (name[i] < '0' || name[i] > '9' || pid > 100000000) pid = -1;
      if (pid < 0) break;
      pid = pid * 10 + (name[i] - '0');
    }
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    std::filesystem::remove(e.path(), ec);
  }
}

constexpr const char* kMarkerName = "KZNLINST.MRK";
constexpr const char* kMarkerMark = "KZNLINST";

// The three moves of an install of the work set named work in dir.
struct TInstallMoves {
  std::string from[3], to[3];
};
bool InstallMoves(const std::string& dir, const std::string& work, TInstallMoves& m) {
  TIsamPaths w, installed;
  if (!IsamSplitFileBlockName(dir + work + "I", w) || !IsamSplitFileBlockName(dir + "KZNLIDX", installed))
    return false;
  m.from[0] = w.dat;
  m.to[0] = installed.dat;
  m.from[1] = w.ix;
  m.to[1] = installed.ix;
  m.from[2] = dir + work + "D.DAT";
  m.to[2] = dir + "KZNLDAT.DAT";
  return true;
}

// A work set name as Begin makes it: "KZNW" + digits + "_" + digits.
bool IsWorkName(const std::string& w) {
  if (w.rfind("KZNW", 0) != 0) return false;
  const size_t cut = w.find('_', 4);
  if (cut == std::string::npos || cut == 4 || cut + 1 == w.size()) return false;
  for (size_t i = 4; i < w.size(); ++i)
    if (i != cut && (w[i] < '0' || w[i] > '9')) return false;
  return w.size() < 40;
}

// Writes dir/KZNLINST.MRK naming the work set (through a work name, synced),
// and leaves it open and locked in marker.
uint32_t WriteMarker(const std::string& dir, const std::string& work, plat::File& marker) {
  // Under the work set's own prefix, so that a kill before the rename leaves
  // a file the next writer's stale-work sweep removes.
  const std::string tmp = dir + work + "M.TMP";
  uint32_t err = marker.Open(tmp, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::CreateAlways);
  if (err == 0) err = marker.Lock(0, 1);
  const std::string text = std::string(kMarkerMark) + " " + work + "\n";
  if (err == 0) err = marker.WriteAt(0, text.data(), text.size());
  if (err == 0) err = marker.Flush();
  if (err == 0 && std::rename(tmp.c_str(), (dir + kMarkerName).c_str()) != 0) err = plat::WinErrorFromErrno(errno);
  if (err != 0) {
    marker.Close();
    std::remove(tmp.c_str());
    return err;
  }
  SyncDir(dir);
  return 0;
}

}  // namespace

bool RecoverNodelistInstall(const std::string& dirIn) {
  const std::string dir = AddBackSlash(dirIn);
  const std::string path = dir + kMarkerName;
  plat::File marker;
  const uint32_t err = marker.Open(path, plat::kAccessReadWrite, plat::kShareReadWrite);
  if (err == plat::ERROR_FILE_NOT_FOUND || err == plat::ERROR_PATH_NOT_FOUND) return true;
  if (err != 0) return false;
  // Locked: its installer is still at work.
  if (marker.Lock(0, 1) != 0) return true;
  // Finished and removed meanwhile (the path may name a newer marker now).
  plat::FileId held, named;
  if (marker.Id(&held) != 0 || plat::GetFileIdByPath(path, &named) != 0 || !(held == named)) return true;
  char buf[64] = {};
  size_t got = 0;
  marker.ReadAt(0, buf, sizeof buf - 1, &got);
  std::string text(buf, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string prefix = std::string(kMarkerMark) + " ";
  TInstallMoves m;
  bool ok = true;
  if (text.rfind(prefix, 0) == 0 && IsWorkName(text.substr(prefix.size())) &&
      InstallMoves(dir, text.substr(prefix.size()), m)) {
    // The moves that did not happen yet, in their order; the data file last.
    for (int i = 0; i < 3; ++i) {
      struct stat st {};
      if (::lstat(m.from[i].c_str(), &st) != 0) continue;
      if (std::rename(m.from[i].c_str(), m.to[i].c_str()) != 0) ok = false;
    }
    SyncDir(dir);
  }
  // A marker whose text is not whole names nothing that was moved: the
  // renames start only after it was written and synced.
  if (ok) std::remove(path.c_str());
  marker.Close();
  return ok;
}

TNodelistWriter::TNodelistWriter(const std::string& dir) : dir_(AddBackSlash(dir)) {}

TNodelistWriter::~TNodelistWriter() {
  if (started_) Abort();
}

bool TNodelistWriter::Fail(const std::string& text) {
  error_ = text;
  return false;
}

bool TNodelistWriter::Begin() {
  if (started_) Abort();
  error_.clear();
  // A killed install is finished before its work files could look stale.
  if (!RecoverNodelistInstall(dir_)) return Fail("! ERROR finishing an interrupted install in " + dir_);
  RemoveStaleWork(dir_);
  work_ = "KZNW" + std::to_string(::getpid()) + "_" + std::to_string(g_workSerial++ % 1000);
  buf_.assign(kNlFirstEntry, '\0');
  offset_ = kNlFirstEntry;
  entries_ = duplicates_ = refused_ = 0;
  indexed_ = cancelled_ = false;
  addrKeys_.clear();
  sysopKeys_.clear();
  const std::string path = dir_ + work_ + "D.DAT";
  const uint32_t err = data_.Open(path, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew);
  if (err != 0) return Fail("! I/O ERROR (" + std::to_string(err) + ") rewrite (" + path + ")");
  started_ = true;
  return true;
}

bool TNodelistWriter::FlushBuffer() {
  if (buf_.empty()) return true;
  const uint32_t err = data_.Write(buf_.data(), buf_.size());
  if (err != 0) return Fail("! Error # " + std::to_string(err) + " Flush DatBuf");
  buf_.clear();
  return true;
}

bool TNodelistWriter::Add(const TNlWriterNode& n) {
  if (!started_) return Fail("nodelist writer not started");
  for (const std::string* t : {&n.Sysop, &n.Phone, &n.SystemName, &n.Location})
    if (t->size() > 255) return Fail("text longer than 255 characters at " + AddrToStr(n.Addr));
  TNlEntryHeader h{};
  h.Zone = n.Addr.zone;
  h.Net = n.Addr.net;
  h.Node = n.Addr.node;
  h.Point = n.Addr.point;
  h.NodeFlags = n.NodeFlags;
  h.ModemFlags = n.ModemFlags;
  h.SysopLen = static_cast<uint8_t>(n.Sysop.size());
  h.PhoneLen = static_cast<uint8_t>(n.Phone.size());
  h.SystemLen = static_cast<uint8_t>(n.SystemName.size());
  h.LocationLen = static_cast<uint8_t>(n.Location.size());
  const uint32_t len = kNlEntryHeaderLen + h.SysopLen + h.PhoneLen + h.SystemLen + h.LocationLen;
  if (uint64_t{offset_} + len > 0x7FFFFFFF) return Fail("compiled nodelist larger than 2 GB");
  buf_.append(reinterpret_cast<const char*>(&h), sizeof h);
  buf_ += n.Sysop;
  buf_ += n.Phone;
  buf_ += n.SystemName;
  buf_ += n.Location;
  addrKeys_.push_back({uint64_t{h.Zone} << 48 | uint64_t{h.Net} << 32 | uint64_t{h.Node} << 16 | h.Point, offset_});
  std::string shown = n.Sysop;
  std::replace(shown.begin(), shown.end(), '_', ' ');
  const std::string keyName = SysopKeyName(shown);
  std::string packed;
  PackKeyUpper6(keyName, 12, packed);
  SysopKeyRef sk{};
  std::memcpy(sk.key, packed.data(), std::min(sizeof sk.key, packed.size()));
  sk.offset = offset_;
  sk.bucket = SysopBucket(keyName);
  sysopKeys_.push_back(sk);
  offset_ += len;
  ++entries_;
  if (buf_.size() >= kFlushAt) return FlushBuffer();
  return true;
}

void TNodelistWriter::ExpectEntries(size_t n) {
  addrKeys_.reserve(addrKeys_.size() + n);
  sysopKeys_.reserve(sysopKeys_.size() + n);
}

std::string TNodelistWriter::SysopNameAt(uint32_t offset) {
  plat::File f;
  TNlEntryHeader h{};
  if (f.Open(dir_ + work_ + "D.DAT", plat::kAccessRead, plat::kShareReadWrite) != 0) return "?";
  size_t got = 0;
  if (f.ReadAt(offset, &h, sizeof h, &got) != 0 || got != sizeof h) return "?";
  std::string name(h.SysopLen, '\0');
  if (f.ReadAt(offset + sizeof h, name.data(), name.size(), &got) != 0 || got != name.size()) return "?";
  std::replace(name.begin(), name.end(), '_', ' ');
  return SysopKeyName(name);
}

bool TNodelistWriter::Cancel() {
  Abort();
  cancelled_ = true;
  return Fail("cancelled");
}

bool TNodelistWriter::BuildIndex(TNlWriterEvents* events) {
  TNlWriterEvents none;
  TNlWriterEvents& ev = events ? *events : none;
  const std::string name = dir_ + work_ + "I";
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(name, paths)) return Fail("nodelist directory name too long: " + dir_);
  // A private work index: no other process opens it, so no network sharing.
  TNLbase idx(dir_, work_ + "I", "", true, DbSaveMode, false);
  if (!idx.IsOpen)
    return Fail(IsamErrorText(IsamError) + "\rCannot Open Nodelist for Pass 2");
  TNlIdxRec head{};
  head.Version = 256;
  head.Mark = 0x1234;
  head.HeaderLen = kNlEntryHeaderLen;
  head.TextFields = 4;
  int32_t ref = 0;
  idx.AddRec(ref, &head);
  if (!IsamOK) return Fail("cannot write the index header: " + IsamErrorText(IsamError));

  // Pass 2: the sysop keys letter by letter, each letter's keys sorted, so the
  // B-tree grows in order; among equal keys file order (their offsets) stays.
  ev.PassStart(2);
  ev.Gauge(0);
  std::sort(sysopKeys_.begin(), sysopKeys_.end(), [](const SysopKeyRef& a, const SysopKeyRef& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    const int c = std::memcmp(a.key, b.key, sizeof a.key);
    return c != 0 ? c < 0 : a.offset < b.offset;
  });
  char shown = 0;
  std::string key;
  for (const SysopKeyRef& k : sysopKeys_) {
    if (k.bucket != shown) {
      if (shown) ev.Gauge((shown == '@' ? 0 : shown - '@') / 26.0);
      shown = k.bucket;
      ev.Progress(std::string("Sorting ") + shown + " Keys");
    }
    if (ev.CancelRequested()) return Cancel();
    key.assign(reinterpret_cast<const char*>(k.key), sizeof k.key);
    idx.AddKey(2, static_cast<int32_t>(k.offset), key);
    if (IsamOK) continue;
    const int32_t err = IsamError;
    const std::string who = SysopNameAt(k.offset);
    if (err == 10230) {
      ev.KeyRefused(2, " ! Duplicate Sysop Key \"" + who + "\"");
    } else {
      ++refused_;
      ev.KeyRefused(2, " ! ISAM WARNING (" + std::to_string(err) + ") CAN NOT ADD SYSOP KEY " + who);
    }
  }
  ev.Gauge(1);
  if (ev.CancelRequested()) return Cancel();

  // Pass 3: the address keys. The first entry of an address holds its key;
  // later ones stay in the data file and the sysop index only.
  ev.PassStart(3);
  ev.Gauge(0);
  std::sort(addrKeys_.begin(), addrKeys_.end(), [](const AddrKeyRef& a, const AddrKeyRef& b) {
    return a.key != b.key ? a.key < b.key : a.offset < b.offset;
  });
  const AddrKeyRef* last = nullptr;
  int32_t zoneShown = -1;
  size_t done = 0;
  for (const AddrKeyRef& k : addrKeys_) {
    const auto word = [&](int shift) { return static_cast<uint16_t>(k.key >> shift); };
    const uint16_t zone = word(48), net = word(32), node = word(16), point = word(0);
    if (zone != zoneShown) {
      zoneShown = zone;
      ev.Progress("Sorting Zone " + std::to_string(zone));
    }
    if ((++done & 1023) == 0) ev.Gauge(static_cast<double>(done) / addrKeys_.size());
    if (ev.CancelRequested()) return Cancel();
    // Only a refused key is named.
    const auto text = [&] {
      return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." +
             std::to_string(point);
    };
    if (last && last->key == k.key) {
      ++duplicates_;
      ev.KeyRefused(3, " ! Duplicate Node key " + text());
      continue;
    }
    idx.AddKey(1, static_cast<int32_t>(k.offset), NlAddrKey(zone, net, node, point));
    if (IsamOK) {
      last = &k;
      continue;
    }
    if (IsamError == 10230) {
      ++duplicates_;
      ev.KeyRefused(3, " ! Duplicate Node key " + text());
    } else {
      ++refused_;
      ev.KeyRefused(3, " ! ISAM WARNING (" + std::to_string(IsamError) + ") CAN NOT ADD NODE KEY " + text());
    }
  }
  ev.Gauge(1);
  if (ev.CancelRequested()) return Cancel();
  return true;
}

bool TNodelistWriter::BuildIndexes(TNlWriterEvents* events) {
  if (!started_) return Fail("nodelist writer not started");
  if (indexed_) return true;
  if (!FlushBuffer()) return false;
  // The install flushes the data file before its rename; its write-back
  // starts now, so the device works while the index is built.
  ::sync_file_range(data_.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  data_.Close();
  if (!BuildIndex(events)) return false;
  indexed_ = true;
  return true;
}

bool TNodelistWriter::Install() {
  if (!started_) return Fail("nodelist writer not started");
  if (!BuildIndexes(nullptr)) return false;
  uint32_t err = 0;

  TIsamPaths work, installed;
  IsamSplitFileBlockName(dir_ + work_ + "I", work);
  if (!IsamSplitFileBlockName(dir_ + "KZNLIDX", installed)) return Fail("nodelist directory name too long: " + dir_);
  const std::string workData = dir_ + work_ + "D.DAT";
  for (const std::string* p : std::initializer_list<const std::string*>{&work.dat, &work.ix, &workData}) {
    err = SyncPath(*p);
    if (err != 0) return Fail("cannot write " + *p + " to the disk: " + ErrText(err));
  }
  // Readers that open from now on make a fresh dialog file for the new set.
  if (std::remove(installed.dia.c_str()) != 0 && errno != ENOENT)
    return Fail("! Warning: Delete KZNLIDX.DIA: " + std::string(std::strerror(errno)));
  // The marker first, whole on the disk, held locked while the renames run.
  plat::File marker;
  err = WriteMarker(dir_, work_, marker);
  if (err != 0) return Fail("cannot write " + dir_ + kMarkerName + ": " + ErrText(err));
  const std::pair<const std::string*, std::string> moves[3] = {
      {&work.dat, installed.dat}, {&work.ix, installed.ix}, {&workData, dir_ + "KZNLDAT.DAT"}};
  int step = 0;
  for (const auto& [from, to] : moves) {
    if (InstallStepHook) InstallStepHook(++step);
    if (std::rename(from->c_str(), to.c_str()) != 0) {
      // The marker stays: the next writer or lookup finishes what is left.
      return Fail("! Warning: Moving " + FileNameOf(to) + ": " + std::strerror(errno));
    }
  }
  SyncDir(dir_);
  if (InstallStepHook) InstallStepHook(4);
  std::remove((dir_ + kMarkerName).c_str());
  marker.Close();
  std::remove(work.dia.c_str());
  SyncDir(dir_);
  started_ = false;
  return true;
}

void TNodelistWriter::RemoveWork() {
  data_.Close();
  TIsamPaths work;
  if (IsamSplitFileBlockName(dir_ + work_ + "I", work))
    for (const std::string* p : {&work.dat, &work.ix, &work.dia}) std::remove(p->c_str());
  std::remove((dir_ + work_ + "D.DAT").c_str());
}

void TNodelistWriter::Abort() {
  RemoveWork();
  started_ = false;
}
