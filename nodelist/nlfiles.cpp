#include "nodelist/nlfiles.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/archlib.h"
#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/fnamelib.h"
#include "common/numlib.h"
#include "common/strlib.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Extension after the last dot of a bare name, at most three characters.
std::string ExtOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return name.substr(dot + 1, 3);
}

// Walks the files matching mask (ordinary files only).
template <typename Fn>
void ForEachMatch(const std::string& mask, Fn fn) {
  TKYFindData f;
  uint32_t rc = DirFindFirst(mask, kFaFilesOnly, f);
  while (rc == 0) {
    fn(f);
    rc = DirFindNext(f);
  }
  DirFindClose(f);
}

std::string DirOfMask(const std::string& mask) {
  const size_t cut = mask.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
}

}  // namespace

int32_t NewestNodelistDay(const std::string& mask) {
  int32_t day = -1;
  uint32_t newest = 0;
  bool found = false;
  ForEachMatch(mask, [&](const TKYFindData& f) {
    const std::string ext = ExtOf(f.Name);
    if (ext.empty() || !std::isdigit(static_cast<unsigned char>(ext[0]))) return;
    if (found && f.Time <= newest) return;
    found = true;
    newest = f.Time;
    day = StrToWord(ext);
  });
  return day;
}

void NewestArchive(const std::string& mask, std::string& name) {
  name.clear();
  uint32_t newest = 0;
  const std::string dir = DirOfMask(mask);
  ForEachMatch(mask, [&](const TKYFindData& f) {
    const std::string ext = ExtOf(f.Name);
    if (ext.empty() || !std::isalpha(static_cast<unsigned char>(ext[0]))) return;
    if (!name.empty() && f.Time <= newest) return;
    TArchiverRec rec{};
    if (DetectArchiver(dir + f.Name, rec) != 0) return;
    name = f.Name;
    newest = f.Time;
  });
}

bool IsNewerFile(const std::string& first, const std::string& second) {
  return FileTimeByName(second) > FileTimeByName(first);
}

bool FindFirstPath(const std::string& mask, std::string& path) {
  path.clear();
  TKYFindData f;
  const bool found = DirFindFirst(mask, kFaFilesOnly, f) == 0;
  if (found) path = DirOfMask(mask) + f.Name;
  DirFindClose(f);
  return found;
}

int32_t UnpackBuiltIn(const std::string& /*mask*/, const std::string& /*targetDir*/) { return -2; }

uint32_t RawListStamp(const std::string& path) {
  plat::File f;
  if (f.Open(path, plat::kAccessRead, plat::kShareReadWrite) != 0) return 0;
  uint32_t t = 0;
  if (f.GetDosTime(&t) != 0) return 0;
  return SwapWords(t);
}

std::string ResolveNoCase(const std::string& path) {
  const std::string dir = DirOfMask(path);
  const auto name = plat::FindNameNoCase(dir.empty() ? "." : dir, path.substr(dir.size()));
  return name ? dir + *name : path;
}

std::string DayFileName(const std::string& dir, const std::string& base, int32_t day) {
  return ResolveNoCase(dir + base + "." + IntToStrZero(day, 3));
}

void RemoveStaleWork(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos || dot == prefix.size() || dot - prefix.size() > 9) continue;
    long pid = 0;
    for (size_t i = prefix.size(); i < dot && pid >= 0; ++i)
      pid = std::isdigit(static_cast<unsigned char>(name[i])) ? pid * 10 + (name[i] - '0') : -1;
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
}

std::string LogDateTime() {
  const std::tm t = plat::LocalNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}
