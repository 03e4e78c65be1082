#include "mailer/freqlib.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "common/cfglib.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "mailer/emsifunc.h"
#include "mailer/sessout.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kClFreqRed = 255;
constexpr int32_t kClFreqWhite = 0xFFFFFF;
constexpr size_t kResultColumn = 23;

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A found file as the response shows it: name to 12, a blank and the size; a
// second and later file of one request starts at the result column.
void WriteFound(TFreqResponse& resp, const std::string& name, int64_t size, bool first) {
  if (!first) resp.Write(std::string(kResultColumn, ' '));
  resp.WriteLn(Pad(name, 12) + " " + std::to_string(size));
}

// The security of one entry for the line's remote; Password is the entry's.
bool EntryAdmits(uint8_t securedOnly, uint8_t sameOnly, const std::string& group, const std::string& password,
                 bool secured, bool sameProduct, const std::string& remoteAddrText, const std::string& given) {
  if (securedOnly != 0 && !secured) return false;
  if (sameOnly != 0 && !sameProduct) return false;
  if (!StrTrimBoth(group).empty() && !AddrInMaskList(remoteAddrText.substr(0, 50), group)) return false;
  // Compared whole and without regard to case: the request line is upper case.
  if (!password.empty() && StrUpCase(password) != given) return false;
  return true;
}

template <typename Rec>
std::vector<Rec> ReadTable(const std::string& name) {
  std::vector<Rec> out;
  std::ifstream in(SystemDir() + name, std::ios::binary);
  Rec r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r)) out.push_back(r);
  return out;
}

// A found file with its size; Source names the host file a copy ("#") was
// made of, so that two copies of one host file are known as one file.
bool AddFound(TStrList*& found, const std::string& path, int64_t size, const std::string& source = "") {
  TStrNode* n = StrListAdd(StrNewCopy(path), found, source.empty() ? nullptr : StrNewCopy(source), nullptr, 0);
  if (n == nullptr) return false;
  n->Long1 = static_cast<int32_t>(size);
  return true;
}

// What a file of a send list is, whatever path names it: the device and
// inode of a local file; a host file, or one that cannot be looked at, by its
// path ("#" dropped).
std::string SendFileIdentity(std::string path) {
  if (!path.empty() && path[0] == '#') path.erase(0, 1);
  if (StrUpCase(path.substr(0, 3)) == "QO:") return "host " + StrUpCase(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  return "path " + path;
}

std::string FoundIdentity(const TStrNode* n) {
  const std::string source = n->DataStr();
  return source.empty() ? SendFileIdentity(n->KeyStr()) : "host " + StrUpCase(source);
}

// Removes one copy made for the session ("#" dropped).
void RemoveCopy(TSessionLine& line, const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) line.Error("Error (" + std::to_string(ec.value()) + ") Deleting " + path);
}

// Removes the copies ("#") of a found list that will not be sent.
void RemoveCopies(TSessionLine& line, const TStrList* found) {
  for (const TStrNode* n = found != nullptr ? found->Head : nullptr; n != nullptr; n = n->Next) {
    const std::string key = n->KeyStr();
    if (!key.empty() && key[0] == '#') RemoveCopy(line, key.substr(1));
  }
}

// The found files, each once: a file that several request lines (or a magic
// name and a mask) named goes out once and counts once against the limits.
// The first path that named it is kept; another copy made of it is removed.
// Count and Bytes are those of the files kept.
std::vector<std::string> UniqueFound(TSessionLine& line, const TStrList* found, int32_t& count, int32_t& bytes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  count = bytes = 0;
  for (const TStrNode* n = found != nullptr ? found->Head : nullptr; n != nullptr; n = n->Next) {
    const std::string key = n->KeyStr();
    if (!seen.insert(FoundIdentity(n)).second) {
      if (!key.empty() && key[0] == '#') RemoveCopy(line, key.substr(1));
      continue;
    }
    out.push_back(key);
    ++count;
    bytes += n->Long1;
  }
  return out;
}

}  // namespace

bool FreqSendReports(const TKZConfig& cfg) { return cfg.SendRequestReports != 0; }
bool FreqSearchMultiple(const TKZConfig& cfg) { return cfg.SearchMultiplePaths != 0; }
bool FreqWildcardsAllowed(const TKZConfig& cfg) { return cfg.AllowWildcardRequests != 0; }

TFreqRequest SplitRequestLine(const std::string& line) {
  std::string s = StrUpCase(line);
  // The update part (" +time" or " -time") goes with everything after it.
  for (const char* mark : {" +", " -"}) {
    const size_t p = s.find(mark);
    if (p != std::string::npos) s.erase(p);
  }
  TFreqRequest r;
  const size_t bang = s.find(" !");
  if (bang != std::string::npos) {
    r.Password = StrTrimBoth(s.substr(bang + 2)).substr(0, 30);
    s.erase(bang);
  }
  r.Name = StrTrimBoth(s);
  r.Shown = r.Name + (r.Password.empty() ? "" : " !" + MaskPassword(r.Password));
  return r;
}

bool RequestNameSafe(const std::string& name) {
  // A leading "." would reach hidden files, which are never served.
  if (name.empty() || name[0] == '-' || name[0] == '.') return false;
  if (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

namespace {

// One part (name or extension) of a mask against the same part of a file
// name, as the DOS search compares them: "*" takes the rest of the part, "?"
// one character, and a run of "?" at the end of the part (or before its "*")
// also takes fewer characters, down to none.
bool MaskPartMatch(std::string_view mask, std::string_view name) {
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  size_t i = 0;
  for (; i < mask.size(); ++i) {
    const char m = mask[i];
    if (m == '*') return true;
    if (m == '?') {
      const size_t other = mask.find_first_not_of('?', i);
      const bool tail = other == std::string_view::npos || mask[other] == '*';
      if (i >= name.size()) return tail;
      continue;
    }
    if (i >= name.size() || up(m) != up(name[i])) return false;
  }
  return i == name.size();
}

// Name part and extension of a name or mask: split at the last ".".
void SplitAtExtension(std::string_view s, std::string_view& name, std::string_view& ext) {
  const size_t dot = s.rfind('.');
  name = s.substr(0, dot);
  ext = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
}

// Each part of a mask cut after its first "*": what follows a star never
// counts in the DOS search.
std::string NormalizeMask(std::string_view mask) {
  std::string_view name, ext;
  SplitAtExtension(mask, name, ext);
  auto cut = [](std::string_view part) {
    const size_t star = part.find('*');
    return std::string(star == std::string_view::npos ? part : part.substr(0, star + 1));
  };
  if (mask.find('.') == std::string_view::npos) return cut(name);
  return cut(name) + "." + cut(ext);
}

// True for a name of at most 8 characters, a "." and at most 3 more.
bool Is83(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return s.size() <= 8;
  return dot <= 8 && s.size() - dot - 1 <= 3 && s.find('.', dot + 1) == std::string_view::npos;
}

}  // namespace

bool RequestMaskMatch(std::string_view mask, std::string_view name) {
  if (mask.empty()) return false;
  std::string_view mName, mExt, nName, nExt;
  SplitAtExtension(mask, mName, mExt);
  SplitAtExtension(name, nName, nExt);
  return MaskPartMatch(mName, nName) && MaskPartMatch(mExt, nExt);
}

bool RequestSearchDir(const std::string& spec) {
  const std::string dir = FilePathOf(StrTrimLead(spec));
  return !dir.empty() && (dir[0] == '/' || dir[0] == '\\');
}

void CombineRequestMask(const std::string& dirMask, const std::string& request, std::string& result) {
  result.clear();
  if (dirMask.empty()) return;
  const std::string dir = AddBackSlash(FilePathOf(dirMask));
  const std::string entry = FileNameOf(dirMask);
  // The result keeps the request's own stars, so that they also take names
  // longer than 8.3; only the fit is decided on the 8.3 forms.
  const std::string req = NormalizeMask(request);
  if (!Is83(request) || !Is83(entry)) {
    // No 8.3 form to combine: the request is searched as it is, and only where
    // the entry's mask admits it (the search checks each name against both).
    if (!plat::HasWildcards(req) && !RequestMaskMatch(entry, req)) return;
    result = dir + req;
    return;
  }
  const std::string s = ExpandStarMask(entry);
  const std::string r = ExpandStarMask(request);
  if (s == "????????.???" || s == r) {
    result = dir + req;
    return;
  }
  auto split = [](const std::string& m, std::string& name, std::string& ext) {
    const size_t dot = m.find('.');
    name = m.substr(0, dot).substr(0, 8);
    ext = dot != std::string::npos ? m.substr(dot + 1).substr(0, 3) : std::string();
  };
  std::string sName, sExt, rName, rExt, reqName, reqExt;
  split(s, sName, sExt);
  split(r, rName, rExt);
  {
    const size_t dot = req.find('.');
    reqName = req.substr(0, dot);
    reqExt = dot != std::string::npos ? req.substr(dot + 1) : std::string();
  }
  if (sExt.empty() && !rExt.empty()) return;
  std::string ext;
  if (!sExt.empty()) ext = sExt.find('?') != std::string::npos ? reqExt : sExt;
  std::string name;
  if (sName.find('?') != std::string::npos) {
    name = reqName;
  } else {
    const bool firstFits = !rName.empty() && !sName.empty() && (rName[0] == '?' || rName[0] == sName[0]);
    const bool longEnough = rName.size() >= sName.size();
    const bool tailFits = rName.size() <= sName.size() || rName[sName.size()] == '?';
    if (!firstFits || !longEnough || !tailFits) return;
    name = sName;
  }
  result = dir + name + (ext.empty() ? "" : "." + ext);
}

bool AddMatchingFiles(TFreqResponse& resp, TStrList*& found, const std::string& pattern, int32_t& bytes, int32_t& count,
                      bool newestOnly, const std::string& entryMask) {
  const std::string s = StrTrimLead(pattern);
  // Only a directory of its own is searched, never the current one.
  if (!RequestSearchDir(s)) return false;
  const std::string dir = AddBackSlash(FilePathOf(s));
  const std::string mask = FileNameOf(s);
  struct Match {
    std::string name;
    uint32_t size, time;
  };
  std::vector<Match> matches;
  TKYFindData f;
  // Every name of the directory, compared here by the DOS rule; hidden names
  // are never served, and links out of the directory are no files to the search.
  for (uint32_t rc = DirFindFirst(dir + "*", kFaFilesOnly, f); rc == 0; rc = DirFindNext(f)) {
    if (f.Name.empty() || f.Name[0] == '.') continue;
    if (!RequestMaskMatch(mask, f.Name)) continue;
    if (!entryMask.empty() && !RequestMaskMatch(entryMask, f.Name)) continue;
    matches.push_back({f.Name, f.Size, f.Time});
  }
  DirFindClose(f);
  if (matches.empty()) return false;
  if (newestOnly) {
    Match newest = matches.front();
    for (const Match& m : matches)
      if (m.time > newest.time) newest = m;
    matches = {newest};
  }
  for (const Match& m : matches) {
    if (!AddFound(found, dir + m.name, m.size)) continue;
    WriteFound(resp, m.name, m.size, count == 0);
    ++count;
    bytes += static_cast<int32_t>(m.size);
  }
  return true;
}

bool FindMagicName(bool verbose, bool secured, bool searchMultiple, int32_t& bytes, int32_t& count,
                   const std::string& request, TStrList*& found, TFreqResponse& resp, const std::string& remoteAddrText,
                   TSessionLine& line, bool sameProduct) {
  if (!fs::exists(SystemDir() + kMagicFile)) return false;
  const std::vector<TMagicRec> table = ReadTable<TMagicRec>(kMagicFile);
  const TFreqRequest req = SplitRequestLine(request);
  if (verbose) line.Status("Checking Magic List for \"" + req.Name + "\"", kClFreqWhite);
  int32_t files = 0;
  for (const TMagicRec& m : table) {
    if (m.Skip != 0 || m.MagicName.empty() || StrUpCase(m.MagicName.str()) != req.Name) continue;
    if (!EntryAdmits(m.SecuredOnly, m.MemberOnly, m.GroupAddr.str(), m.Password.str(), secured, sameProduct,
                     remoteAddrText, req.Password))
      continue;
    int32_t before = files;
    for (const std::string& word : StrSplitWords(m.FileSpec.str())) {
      if (!RequestSearchDir(word)) {
        line.Error("! Magic File Spec \"" + word + "\" Refused: not a full path");
        continue;
      }
      if (!AddMatchingFiles(resp, found, word, bytes, files, m.NewestOnly != 0))
        line.Error("! Magic File Spec \"" + word + "\" Not Found");
    }
    if (files > before && !searchMultiple) break;
  }
  count += files;
  return files > 0;
}

namespace {

// One host file area entry; true when it found the file (which ends the walk).
bool SearchHostArea(bool verbose, int32_t area, const TFreqRequest& req, const std::string& copyDir,
                    TStrList*& found, TFreqResponse& resp, int32_t& bytes, int32_t& files, TSessionLine& line) {
  const std::string path = HostFileAreaFile(static_cast<uint32_t>(area), req.Name);
  if (verbose) line.Status("! Searching " + path, kClFreqWhite);
  TQoFindData fd{};
  const int32_t h = QoFindFirstFile(path.c_str(), &fd);
  if (h == -1) return false;
  QoFindClose(h);
  const std::string name(fd.FileName, strnlen(fd.FileName, sizeof fd.FileName));
  TFileRecord rec{};
  int32_t pos = 0;
  if (GetFileRecByAreaName(area, name.c_str(), &rec, &pos) == 0) return false;
  TFullFileRecord full{};
  if (GetFullFileRec(&rec, &full) == 0) return false;
  const std::string areaPath = HostFileAreaPath(static_cast<uint32_t>(area));
  if (rec.FailedScan != 0) {
    line.Status("File " + name + " Failed Scanned. Not Available", kClFreqRed);
    return false;
  }
  const std::string filePassword(rec.Password, strnlen(rec.Password, sizeof rec.Password));
  if (!filePassword.empty() && StrUpCase(filePassword) != req.Password) {
    // Neither password is shown: a log is read by more people than the sysop.
    line.Status("PASSWORD MISMATCH! FILE: \"" + name + "\"", kClFreqRed);
    if (files >= 2) resp.Write(std::string(kResultColumn, ' '));
    resp.Write(kFreqPasswordMismatch);
    return false;
  }
  // The request's sizes, its limits and the counts kept of them are 32-bit:
  // a file past that is refused rather than counted wrongly.
  const uint64_t size = uint64_t(fd.FileSizeHigh) << 32 | fd.FileSizeLow;
  if (size > uint64_t(INT32_MAX)) {
    line.Status("File Too Large to Request: " + name + " (" + std::to_string(size) + " bytes)", kClFreqRed);
    if (files >= 2) resp.Write(std::string(kResultColumn, ' '));
    resp.Write(kFreqTooLarge);
    return false;
  }
  if (rec.Offline != 0) {
    line.Status("File Stored Offline: " + name, kClFreqRed);
    if (files >= 2) resp.Write(std::string(kResultColumn, ' '));
    resp.Write(kFreqOffline);
    return false;
  }
  std::string filePath = areaPath + name;
  if (rec.CopyBeforeSend != 0) {
    // Beside the session's own files, never among the received ones that the
    // session tosser takes (a host file named *.PKT would be tossed as mail).
    const std::string target = SessionCopyPath(AddBackSlash(copyDir), name);
    if (target.empty() || !HostFileCopy(areaPath + name, target)) {
      line.Status("! File Request Copy Error " + std::to_string(HostFileLastError()), kClFreqRed);
      line.Status("! Source: " + areaPath + name, kClFreqRed);
      line.Status("! Target: " + target, kClFreqRed);
      return false;
    }
    filePath = "#" + target;
    line.Status("File " + name + " copied to " + AddBackSlash(FilePathOf(target)), kClFreqWhite);
  }
  const std::string local = filePath[0] == '#' ? filePath.substr(1) : filePath;
  if (StrUpCase(filePath.substr(0, 3)) != "QO:" && !fs::exists(local)) {
    line.Status("File Not Found: " + filePath, kClFreqRed);
    return false;
  }
  if (verbose) line.Status("! File Path: " + FilePathOf(local), kClFreqWhite);
  if (!AddFound(found, filePath, rec.Size, filePath[0] == '#' ? areaPath + name : std::string())) return false;
  ++files;
  bytes += rec.Size;
  WriteFound(resp, name, rec.Size, files == 1);
  return true;
}

}  // namespace

bool FindRequestFile(bool verbose, bool secured, bool searchMultiple, int32_t& bytes, int32_t& count,
                     const std::string& copyDir, const std::string& request, TStrList*& found, TFreqResponse& resp,
                     const std::string& remoteAddrText, TSessionLine& line, bool sameProduct) {
  if (!fs::exists(SystemDir() + kFreqDirFile)) return false;
  const std::vector<TFreqDirRec> table = ReadTable<TFreqDirRec>(kFreqDirFile);
  const TFreqRequest req = SplitRequestLine(request);
  if (verbose) line.Status("Checking File List for \"" + req.Name + "\"", kClFreqWhite);
  int32_t files = 0;
  for (const TFreqDirRec& d : table) {
    if (d.Skip != 0) continue;
    if (!EntryAdmits(d.SecuredOnly, d.MemberOnly, d.GroupAddr.str(), d.Password.str(), secured, sameProduct,
                     remoteAddrText, req.Password))
      continue;
    // Kept as written: directory names are case-sensitive here, and name
    // masks match without regard to case anyway.
    const std::string areaFiles = d.FileSpec.str();
    const bool hostArea = d.FileArea != kFreqUseFileSpec;
    if (verbose)
      line.Status(hostArea ? "QO File Conference: " + std::to_string(d.FileArea) : "File Specification: [" + areaFiles + "]",
                  kClFreqRed);
    if (hostArea) {
      bool hit = false;
      try {
        hit = SearchHostArea(verbose, d.FileArea, req, copyDir, found, resp, bytes, files, line);
      } catch (const std::exception& e) {
        char code[16];
        std::snprintf(code, sizeof code, "%8X", plat::GetLastError());
        line.Status(std::string("! QO Interface File Request Error (") + code + ") " + e.what(), kClFreqRed);
      }
      if (hit) break;  // a host file area answers with its first file
      continue;
    }
    const std::string spec = StrTrimBoth(areaFiles);
    if (spec.empty()) continue;
    if (!RequestSearchDir(spec)) {
      line.Error("! File Specification [" + spec + "] Refused: not a full path");
      continue;
    }
    std::string mask;
    CombineRequestMask(spec, req.Name, mask);
    if (mask.empty()) continue;
    // One search under the entry's own directory: the mask is one name, blanks and all.
    const int32_t before = files;
    AddMatchingFiles(resp, found, mask, bytes, files, false, FileNameOf(spec));
    if (files > before && !searchMultiple) break;
  }
  count += files;
  return files > 0;
}

int32_t CheckRequestLimits(TSessionLine& line, int32_t count, int32_t bytes) {
  const TKZConfig& cfg = line.Cfg;
  auto verdict = [&](int32_t dayFiles, int32_t dayBytes) -> int32_t {
    if (cfg.FreqSessionFiles > 0 && cfg.FreqSessionFiles < count) return 1;
    if (cfg.FreqSessionBytes > 0 && cfg.FreqSessionBytes < bytes) return 2;
    if (cfg.FreqDailyFiles > 0 && cfg.FreqDailyFiles < count + dayFiles) return 3;
    if (cfg.FreqDailyBytes > 0 && cfg.FreqDailyBytes < bytes + dayBytes) return 4;
    return 0;
  };
  plat::File f;
  const std::string name = SystemDir() + kFreqStatFile;
  if (OpenLockedFile(f, name, true, true) != 0) {
    line.Error("Cannot open " + name + " (" + std::to_string(FioLastIOError()) + "): request checked without counts");
    return verdict(0, 0);
  }
  const int16_t today = static_cast<int16_t>(TodayNum());
  TFreqStatRec rec{};
  uint64_t offset = 0;
  int32_t result = 0;
  for (;;) {
    size_t got = 0;
    const uint32_t err = f.ReadAt(offset, &rec, sizeof rec, &got);
    if (err != 0 || (got != 0 && got != sizeof rec) || (got == sizeof rec && rec.Status == -1)) {
      // A damaged or closed table lifts no limit; nothing is recorded.
      if (err != 0 || got != 0) line.Error("Request statistics " + name + " unreadable at record " +
                                           std::to_string(offset / sizeof rec) + ": request not recorded");
      result = verdict(0, 0);
      CloseLockedFile(f, true);
      return result;
    }
    if (got == 0) {
      // The node's first request: a new record, counted from zero.
      rec = TFreqStatRec{};
      rec.Node = line.RemoteAddr;
      rec.Day = today;
      break;
    }
    if (rec.Node == line.RemoteAddr) break;
    offset += sizeof rec;
  }
  if (rec.Day != today) {
    rec.Day = today;
    rec.DayFiles = rec.DayBytes = 0;
  }
  result = verdict(rec.DayFiles, rec.DayBytes);
  if (result == 0) {
    rec.TotalFiles += count;
    rec.TotalBytes += bytes;
    rec.DayFiles += count;
    rec.DayBytes += bytes;
    rec.LastFiles = count;
    rec.LastBytes = bytes;
    if (const uint32_t err = f.WriteAt(offset, &rec, sizeof rec); err != 0)
      line.Error("Error (" + std::to_string(err) + ") Writing " + name);
  }
  CloseLockedFile(f, true);
  return result;
}

namespace {

const char* LimitText(int32_t r) {
  switch (r) {
    case 1: return "FILES PER SESSION EXCEEDED.";
    case 2: return "BYTES PER SESSION EXCEEDED.";
    case 3: return "FILES PER DAY EXCEEDED.";
    default: return "BYTES PER DAY EXCEEDED.";
  }
}

// The template lines, macros replaced: before and after the "%result" line.
bool LoadTemplate(const TSessionLine& line, std::vector<std::string>& before, std::vector<std::string>& after) {
  std::ifstream in(SystemDir() + kFreqTemplateFile, std::ios::binary);
  if (!in) return false;
  const std::vector<std::pair<const char*, std::string>> macros = {
      {"%ysystem", line.LocalEmsi.SystemName.str()},
      {"%ysysop", line.LocalEmsi.Sysop.str()},
      {"%yaddr", StrExtractWord(1, line.LocalEmsi.AddressList.str(), kBlankSet)},
      {"%rsystem", line.RemoteEmsi.SystemName.str()},
      {"%rsysop", line.RemoteEmsi.Sysop.str()},
      {"%raddr", line.RemoteAddrText},
  };
  bool seenResult = false;
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l[0] == ';') continue;
    if (!seenResult && StrUpCase(StrTrimBoth(l)) == "%RESULT") {
      seenResult = true;
      continue;
    }
    for (const auto& [macro, value] : macros) l = StrReplaceFirstNoCase(l, macro, value);
    (seenResult ? after : before).push_back(l);
  }
  return true;
}

// One request line of a request: searched, answered; true when files were found.
// ReportMiss: a request nothing answers gets "File Requested Not Found" here
// (the Bark receiver writes its own).
bool AnswerRequestLine(TSessionLine& line, const std::string& raw, TStrList*& found, TFreqResponse& resp,
                       int32_t& bytes, int32_t& count, bool reportMiss = true) {
  const TFreqRequest req = SplitRequestLine(raw);
  resp.Write(Pad(req.Shown, kResultColumn));
  line.Status("File(s) Requested: " + req.Shown, kClFreqWhite);
  if (!RequestNameSafe(req.Name)) {
    line.Status("Refused request for an unsafe name: " + req.Shown, kClFreqRed);
    resp.WriteLn(kFreqNotFound);
    return false;
  }
  if (!FreqWildcardsAllowed(line.Cfg) && plat::HasWildcards(req.Name)) {
    resp.WriteLn(kFreqNoWildcards);
    line.Status(std::string(kFreqNoWildcards) + ": " + req.Shown, kClFreqRed);
    return false;
  }
  const std::string request = req.Name + (req.Password.empty() ? "" : " !" + req.Password);
  const bool multiple = FreqSearchMultiple(line.Cfg);
  if (FindMagicName(line.VerboseLog, line.RemoteListed, multiple, bytes, count, request, found, resp,
                    line.RemoteAddrText, line, line.RemoteSameProduct) ||
      FindRequestFile(line.VerboseLog, line.RemoteListed, multiple, bytes, count,
                      SessionOutDir(line.WorkPath(), line.HostNode), request, found, resp, line.RemoteAddrText, line,
                      line.RemoteSameProduct))
    return true;
  if (reportMiss) {
    resp.WriteLn(kFreqNotFound);
    line.Status(std::string(kFreqNotFound) + ": " + req.Shown, kClFreqRed);
  }
  return false;
}

}  // namespace

bool ProcessFileRequest(TSessionLine& line, const std::string& reqFile, TStrList*& list, std::string& respFile) {
  std::ifstream in(reqFile, std::ios::binary);
  if (!in) return false;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  in.close();
  auto removeRequest = [&] {
    std::error_code ec;
    fs::remove(reqFile, ec);
    if (ec) line.Error("Error (" + std::to_string(ec.value()) + ") Deleting " + reqFile);
  };
  if (!line.FreqEnabled()) {
    line.Status("Incoming File Request Denied.", kClFreqRed);
    removeRequest();
    return false;
  }
  std::vector<std::string> before, after;
  TFreqResponse resp;
  resp.Enabled = LoadTemplate(line, before, after);
  for (const std::string& l : before) resp.WriteLn(l);

  bool result = false;
  if (line.ConnectRate < line.FreqMinRate()) {
    const std::string text =
        "Minimum Connect Rate of " + std::to_string(line.FreqMinRate()) + " Required for File Requesting";
    resp.WriteLn(text);
    line.Status(text, kClFreqRed);
  } else {
    int32_t bytes = 0, count = 0;
    TStrList* found = nullptr;
    for (const std::string& l : lines) {
      if (StrTrimBoth(l).empty()) continue;
      if (AnswerRequestLine(line, l, found, resp, bytes, count)) result = true;
    }
    const std::vector<std::string> files = UniqueFound(line, found, count, bytes);
    if (count > 0) {
      const int32_t r = CheckRequestLimits(line, count, bytes);
      if (r != 0) {
        resp.WriteLn("");
        resp.WriteLn(std::string("*** ") + LimitText(r) + " ***");
        resp.WriteLn("");
        line.Status(std::string("FILE REQUEST: ") + LimitText(r), kClFreqRed);
        RemoveCopies(line, found);
      } else {
        if (list == nullptr) list = NewStrList();
        // A file the session sends already (an attach, an earlier request) goes once.
        std::set<std::string> listed;
        for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) listed.insert(SendFileIdentity(n->KeyStr()));
        for (const std::string& f : files) {
          if (!listed.insert(SendFileIdentity(f)).second) {
            if (f[0] == '#') RemoveCopy(line, f.substr(1));
            continue;
          }
          StrListAdd(StrNewCopy(f), list, nullptr, nullptr, 0);
        }
      }
    }
    DisposeStrList(found);
  }
  if (resp.Enabled) {
    for (const std::string& l : after) resp.WriteLn(l);
    respFile = AddBackSlash(line.WorkPath()) + "FREQ" + std::to_string(line.HostNode) + ".TMP";
    std::ofstream out(respFile, std::ios::binary | std::ios::trunc);
    out << resp.Text;
    out.flush();
    if (!out) {
      line.Error("Error Writing " + respFile);
      respFile.clear();
    }
  }
  removeRequest();
  return result;
}

TFreqRequestLookup::~TFreqRequestLookup() { RemoveSentCopies(); }

void TFreqRequestLookup::RemoveSentCopies() {
  for (const std::string& c : copies_) RemoveCopy(line_, c);
  copies_.clear();
}

bool TFreqRequestLookup::FindRequest(const std::string& requestLine, std::vector<std::string>& files,
                                     std::vector<std::string>& response) {
  // The files of the previous request have been sent by now.
  RemoveSentCopies();
  TFreqResponse resp;
  TStrList* found = nullptr;
  int32_t bytes = 0, count = 0;
  const bool hit = AnswerRequestLine(line_, requestLine, found, resp, bytes, count, false);
  const std::vector<std::string> unique = UniqueFound(line_, found, count, bytes);
  if (hit && count > 0) {
    const int32_t r = CheckRequestLimits(line_, count, bytes);
    if (r != 0) {
      resp.WriteLn(std::string("*** ") + LimitText(r) + " ***");
      line_.Status(std::string("FILE REQUEST: ") + LimitText(r), kClFreqRed);
      RemoveCopies(line_, found);
    } else {
      for (const std::string& key : unique) {
        const bool copy = !key.empty() && key[0] == '#';
        files.push_back(copy ? key.substr(1) : key);
        if (copy) copies_.push_back(key.substr(1));
      }
    }
  } else {
    RemoveCopies(line_, found);
  }
  DisposeStrList(found);
  size_t pos = 0;
  while (pos < resp.Text.size()) {
    const size_t end = resp.Text.find("\r\n", pos);
    response.push_back(resp.Text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? resp.Text.size() : end + 2;
  }
  return hit && !files.empty();
}
