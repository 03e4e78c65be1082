#include "common/kzfuncs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cfgio.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// Every whole record of a data file of the system directory, read without lock.
template <typename Rec>
bool ReadRecords(const std::string& name, std::vector<Rec>& out) {
  std::vector<unsigned char> bytes;
  std::string why;
  if (!cfgio::ReadWholeFile(SystemDir() + name, bytes, why)) return false;
  out.resize(bytes.size() / sizeof(Rec));
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), out.size() * sizeof(Rec));
  return true;
}

// The records of a system data file that lookups read again and again (the
// dial translation and cost tables, once per nodelist lookup): read once and
// kept until the file changes. A stat per lookup tells a change: another
// inode, size, modification or change time reads the file afresh; a missing
// file has no records. File times advance in clock ticks, so a file changed
// less than a second before it was read could change again unseen with the
// same times: such a file is read every time until it has aged. A kept table
// is looked at again after a tenth of a second at the latest, so a change
// counts from then on. Shared by threads.
template <typename Rec>
std::shared_ptr<const std::vector<Rec>> CachedRecords(const std::string& name) {
  struct Entry {
    struct stat st {};
    std::shared_ptr<const std::vector<Rec>> recs;
    int64_t checkedMs = 0;  // monotonic
  };
  static std::mutex mu;
  static std::map<std::string, Entry> cache;
  const std::string path = SystemDir() + name;
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
  const int64_t nowMs = int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  {
    std::lock_guard lk(mu);
    auto it = cache.find(path);
    if (it != cache.end() && nowMs - it->second.checkedMs < 100) return it->second.recs;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard lk(mu);
    cache.erase(path);
    return nullptr;
  }
  auto same = [&](const struct stat& a) {
    return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lk(mu);
    auto it = cache.find(path);
    if (it != cache.end() && same(it->second.st)) {
      it->second.checkedMs = nowMs;
      return it->second.recs;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto recs = std::make_shared<std::vector<Rec>>();
  if (!ReadRecords(name, *recs)) return nullptr;
  const bool aged = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1 < now.tv_sec;
  std::lock_guard lk(mu);
  if (aged) {
    cache[path] = Entry{st, recs, nowMs};
  } else {
    cache.erase(path);
  }
  return recs;
}

// The same under the file's lock (the files the configuration program rewrites
// while the mailer runs).
template <typename Rec>
bool ReadRecordsLocked(const std::string& name, std::vector<Rec>& out) {
  std::string path = SystemDir() + name, why;
  cfgio::LockedFile file;
  if (!file.Open(path, false, why)) return false;
  long long size = cfgio::FileSize(file.fd(), why, path);
  if (size < 0) return false;
  out.resize(static_cast<size_t>(size) / sizeof(Rec));
  long want = static_cast<long>(out.size() * sizeof(Rec));
  long got = cfgio::ReadAt(file.fd(), out.data(), static_cast<size_t>(want), 0, why, path);
  if (got < 0) return false;
  out.resize(static_cast<size_t>(got) / sizeof(Rec));
  return true;
}

std::string AddSlash(std::string s) {
  if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
  return s;
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

// A whole number as the original's number reader takes it: decimal, or
// hexadecimal after "$", with an optional sign.
bool ReadWhole(std::string_view w, int64_t& v) {
  bool neg = false;
  if (!w.empty() && (w[0] == '-' || w[0] == '+')) {
    neg = w[0] == '-';
    w.remove_prefix(1);
  }
  int base = 10;
  if (!w.empty() && w[0] == '$') {
    base = 16;
    w.remove_prefix(1);
  }
  if (w.empty()) return false;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), u, base);
  if (ec != std::errc() || end != w.data() + w.size() || u > 0xFFFFFFFFull) return false;
  v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

// The secure inbound is the only directory whose lists are installed.
bool IsSecureInbound(const TKZConfig& cfg, std::string_view dir) {
  std::string secure = AddSlash(cfg.InboundPath.str());
  std::string given = AddSlash(std::string(dir));
  if (secure.empty() || given.empty()) return false;
  std::error_code e1, e2;
  fs::path a = fs::weakly_canonical(secure, e1), b = fs::weakly_canonical(given, e2);
  if (e1 || e2) return false;
  return a == b;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves a file, replacing the target (rename, or copy and delete across file systems).
bool MoveReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (plat::CopyFileWhole(from, to, false) != 0) return false;
  return unlink(from.c_str()) == 0;
}

// Names of the regular files of dir matching a Windows pattern (any case).
std::vector<std::string> MatchingFiles(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (plat::WildcardMatch(pattern, name) && IsRegularFile(dir + name)) out.push_back(name);
  }
  closedir(d);
  return out;
}

bool HasOwnExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t sep = name.find_last_of("/\\");
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

}  // namespace

int32_t GetZoneNetmailConference(uint16_t zone) {
  std::ifstream in(SystemDir() + "KZZONE.TXT");
  if (!in) return 65535;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 255) line.resize(255);
    if (line.empty() || line[0] == '/' || line[0] == ':' || line[0] == ';') continue;
    std::vector<std::string> w = Words(line);
    if (w.size() < 4) continue;
    std::string first = w[0];
    for (char& c : first)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    int64_t z = 0, conf = 0;
    if (first != "ZONE" || !ReadWhole(w[1], z) || z != zone) continue;
    if (!ReadWhole(w[3], conf) || conf < INT32_MIN || conf > INT32_MAX) continue;
    return static_cast<int32_t>(conf);
  }
  return 65535;
}

void DialTranslate(std::string_view phone, std::string_view nodeAddr, bool& longDistOff, std::string& newPhone) {
  newPhone = std::string(phone);
  const auto recs = CachedRecords<TDialTransRec>("KZTRANS.DAT");
  if (!recs) return;
  longDistOff = false;
  for (const auto& r : *recs) {
    if (r.NotInUse != 0) continue;
    std::string_view text = r.PhoneOrAddr.view();
    if (!nodeAddr.empty() && text == nodeAddr) {
      newPhone = r.NewPhone.str();
    } else if (phone.substr(0, text.size()) == text) {
      newPhone = r.NewPhone.str() + std::string(phone.substr(text.size()));
    } else {
      continue;
    }
    longDistOff = r.UseLongDistPrefix == 0;
    return;
  }
}

void CostLookup(std::string_view phone, uint16_t& cost, uint16_t& fee) {
  cost = fee = 0;
  const auto recs = CachedRecords<TCostRec>("KZCOST.DAT");
  if (!recs) return;
  for (const auto& r : *recs) {
    if (r.NotInUse != 0) continue;
    std::string_view prefix = r.PhoneSpec.view();
    if (phone.substr(0, prefix.size()) != prefix) continue;
    // The table holds signed values (-1 from an import); callers see the same bits.
    cost = static_cast<uint16_t>(r.MailerCost);
    fee = static_cast<uint16_t>(r.UserFee);
  }
}

std::string MailFlagsToStr(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{kMailCrash, "Crash"}, {kMailImmed, "Immed"},     {kMailHold, "Hold"},
               {kMailDirect, "Direct"}, {kMailKillFile, "KillFile"}, {kMailKillMsg, "KillMsg"},
               {kMailTrunc, "Trunc"}, {kMailLocked, "Locked"},   {kMailSent, "Sent"}};
  std::string s;
  for (const auto& n : names)
    if (flags & n.bit) s += std::string(" ") + n.name;
  if (!s.empty()) s.erase(0, 1);
  return s;
}

std::string SessionTypesToStr(uint8_t types) {
  if (types & 1) return "EMSI, Wazoo, DietIFNA, FTS-0001";
  std::string s;
  if (types & 2) s += "EMSI,";
  if (types & 4) s += " Wazoo,";
  if (types & 8) s += " DietIFNA,";
  if (types & 16) s += " FTS-0001";
  size_t b = s.find_first_not_of(' ');
  s = b == std::string::npos ? std::string() : s.substr(b);
  if (!s.empty() && s.back() == ',') s.pop_back();
  return s;
}

bool MoveInboundNodelists(const TKZConfig& cfg, std::string_view dirIn) {
  if (!IsSecureInbound(cfg, dirIn)) return false;
  std::vector<TNlDefRec> defs;
  if (!ReadRecordsLocked("KZNLDEF.DAT", defs)) return false;
  const std::string dir = AddSlash(std::string(dirIn));
  bool matched = false;
  for (const auto& d : defs) {
    if (d.NotInUse != 0) continue;
    for (const ShortStr<8>* base : {&d.NodelistName, &d.DiffName}) {
      if (base->empty()) continue;
      for (const std::string& name : MatchingFiles(dir, base->str() + ".*")) {
        matched = true;
        if (d.MoveInbound == 0) continue;
        std::string target = ResolveDirPath(d.Dir.view());
        if (target.empty()) continue;
        MoveReplacing(dir + name, target + name);
      }
    }
  }
  return matched;
}

namespace {

// Calls Take for each nodelist and nodediff of the secure inbound that
// MoveInboundNodelists would install (directory with separator, name); true
// when Take answered true for any.
template <typename F>
bool ForInboundNodelists(const TKZConfig& cfg, std::string_view dirIn, F take) {
  if (!IsSecureInbound(cfg, dirIn)) return false;
  std::vector<TNlDefRec> defs;
  if (!ReadRecordsLocked("KZNLDEF.DAT", defs)) return false;
  const std::string dir = AddSlash(std::string(dirIn));
  bool any = false;
  for (const auto& d : defs) {
    if (d.NotInUse != 0 || d.MoveInbound == 0) continue;
    for (const ShortStr<8>* base : {&d.NodelistName, &d.DiffName}) {
      if (base->empty()) continue;
      for (const std::string& name : MatchingFiles(dir, base->str() + ".*"))
        if (take(dir, name)) any = true;
    }
  }
  return any;
}

// The same for the NA and NO list files that MoveEchoListFiles would move.
template <typename F>
bool ForEchoListFiles(const TKZConfig& cfg, std::string_view fromIn, F take) {
  if (!IsSecureInbound(cfg, fromIn)) return false;
  const std::string from = AddSlash(std::string(fromIn));
  bool any = false;
  for (const char* file : {"KZMNET.DAT", "KZFNET.DAT"}) {
    std::vector<TNetworkRec> nets;
    if (!ReadRecordsLocked(file, nets)) continue;
    for (const auto& n : nets) {
      if (n.NotInUse != 0 || n.AutoUpdate == 0 || n.MoveLists == 0) continue;
      const std::pair<const ShortStr<50>*, const char*> lists[] = {{&n.NaFile, "NA"}, {&n.NoFile, "NO"}};
      for (const auto& [base, ext] : lists) {
        std::string name = base->str();
        if (name.empty()) continue;
        if (!HasOwnExtension(name)) name += std::string(".") + ext;
        // Only a bare name is looked for; a configured name holding a path is
        // not one of the inbound's files.
        std::optional<std::string> found = plat::FindNameNoCase(from, name);
        if (!found || !IsRegularFile(from + *found)) continue;
        if (take(from, *found)) any = true;
      }
    }
  }
  return any;
}

// Deletes a refused file; the name goes to Refused.
bool RefuseFile(const std::string& dir, const std::string& name, std::vector<std::string>* refused) {
  if (unlink((dir + name).c_str()) != 0) return false;
  if (refused != nullptr) refused->push_back(name);
  return true;
}

}  // namespace

bool MoveInboundNodelistsAside(const TKZConfig& cfg, std::string_view dirIn, std::string_view toIn) {
  if (toIn.empty()) return false;
  const std::string to = AddSlash(std::string(toIn));
  return ForInboundNodelists(cfg, dirIn,
                             [&](const std::string& dir, const std::string& name) { return MoveReplacing(dir + name, to + name); });
}

bool MoveEchoListFiles(const TKZConfig& cfg, std::string_view fromIn, std::string_view toIn) {
  const std::string to = AddSlash(std::string(toIn));
  return ForEchoListFiles(cfg, fromIn,
                          [&](const std::string& dir, const std::string& name) { return MoveReplacing(dir + name, to + name); });
}

bool RefuseInboundLists(const TKZConfig& cfg, std::string_view dir, std::vector<std::string>* refused) {
  auto refuse = [&](const std::string& d, const std::string& name) { return RefuseFile(d, name, refused); };
  const bool lists = ForInboundNodelists(cfg, dir, refuse);
  const bool echoLists = ForEchoListFiles(cfg, dir, refuse);
  return lists || echoLists;
}

bool FindNetworkRec(int kind, std::string_view name, TNetworkRec& rec) {
  if (kind != 1 && kind != 2) return false;
  std::vector<TNetworkRec> nets;
  if (!ReadRecords(kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT", nets)) return false;
  for (const auto& n : nets) {
    if (n.Name.view() == name) {
      rec = n;
      return true;
    }
  }
  return false;
}

std::string UploaderNameOf(const TFtnAddr& addr) {
  std::vector<TUploaderRec> recs;
  if (!ReadRecords("KZUPLDNM.DAT", recs)) return "";
  for (const auto& r : recs) {
    TFtnAddr a = r.Addr;
    if (SameAddr(a, addr)) return r.Name.str();
  }
  return "";
}

void StrToChar8(char (&dest)[8], std::string_view s) {
  std::memset(dest, 0, sizeof dest);
  std::memcpy(dest, s.data(), s.size() < 8 ? s.size() : 8);
}

int32_t ReadRecord583(int fd, uint8_t (&rec)[583]) {
  std::memset(rec, 0, sizeof rec);
  size_t got = 0;
  while (got < sizeof rec) {
    ssize_t n = read(fd, rec + got, sizeof rec - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return static_cast<int32_t>(plat::WinErrorFromErrno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof rec ? 0 : 100;
}
