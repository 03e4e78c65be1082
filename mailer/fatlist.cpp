/*
 * Expands queue lists into send list entries and, once a transfer is over, rewrites a list to what
 * is still to go. Loading and settling both read lines through ParseFatLine and find files through
 * SpecFiles, so the paths handed to the went callback are built just as those put on the send
 * list. Masks are expanded afresh each time: a file that arrived between the two steps counts as
 * still to go.
 */
#include "mailer/fatlist.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/cfgio.h"
#include "common/dirlib.h"
#include "common/strlib.h"
#include "mailer/sessout.h"

namespace {

// One line of a list: the file name or mask it names ("" for none) and its "#".
struct TFatLine {
  std::string spec;
  bool kill = false;
};

TFatLine ParseFatLine(const std::string& raw) {
  TFatLine l;
  std::string s = raw;
  if (!s.empty() && s.back() == '\r') s.pop_back();
  // The cut to 255 characters comes before the trim, and the trim before the "#" test, so an
  // indented "#" still marks the line. A lone "#" gives an empty spec, which both callers skip.
  s = StrTrimBoth(s.substr(0, 255));
  if (!s.empty() && s[0] == '#') {
    s.erase(0, 1);
    l.kill = true;
  }
  l.spec = s;
  return l;
}

size_t NameStart(const std::string& spec) {
  const size_t slash = spec.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The files a spec names now, in search order. Names are matched without
// regard to case; a spec without wildcards that names a file by its exact
// name names that file alone.
std::vector<std::string> SpecFiles(const std::string& spec) {
  std::vector<std::string> out;
  if (spec.empty()) return out;
  const size_t at = NameStart(spec);
  const std::string dir = spec.substr(0, at);
  const std::string name = spec.substr(at);
  TKYFindData f;
  for (uint32_t rc = DirFindFirst(spec, 161, f); rc == 0; rc = DirFindNext(f)) {
    // The search ignores case, so "/out/a.zip" may meet A.ZIP first; the exact a.zip then replaces
    // whatever was gathered. With A.ZIP alone on disk, that one is returned.
    if (!HasWildcard(name) && f.Name == name) {
      DirFindClose(f);
      return {dir + f.Name};
    }
    out.push_back(dir + f.Name);
  }
  DirFindClose(f);
  return out;
}

}  // namespace

int32_t LoadFatList(const std::string& listFile, TStrList*& list, std::vector<std::string>* unmatched) {
  std::ifstream in(listFile, std::ios::binary);
  if (!in) return -1;
  if (list == nullptr) list = NewStrList();
  int32_t added = 0;
  std::string raw;
  while (std::getline(in, raw)) {
    const TFatLine l = ParseFatLine(raw);
    if (l.spec.empty()) continue;
    const std::vector<std::string> files = SpecFiles(l.spec);
    if (files.empty() && unmatched != nullptr) unmatched->push_back(l.spec);
    for (const std::string& file : files) {
      // A null result ends this line's files only; later lines are still tried.
      if (StrListAdd(StrNewCopy(file), list, l.kill ? StrNewCopy(kOk2Kill) : nullptr, nullptr, 0) == nullptr) break;
      ++added;
    }
  }
  return added;
}

bool SettleFatList(const std::string& listFile, const std::function<bool(const std::string& path)>& went,
                   std::string& error) {
  std::ifstream in(listFile, std::ios::binary);
  if (!in) {
    // Saved at once, since the exists call below may change errno.
    const int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(listFile, ec) && !ec) return true;  // taken away meanwhile: nothing to settle
    error = cfgio::ErrnoWhy("cannot read", listFile, err);
    return false;
  }
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + listFile;
    return false;
  }
  in.close();
  std::string after;
  bool changed = false;
  std::istringstream lines(whole.str());
  std::string raw;
  while (std::getline(lines, raw)) {
    const TFatLine l = ParseFatLine(raw);
    if (l.spec.empty()) continue;
    std::vector<std::string> left;
    bool anyWent = false, wildName = false;
    for (const std::string& file : SpecFiles(l.spec)) {
      if (went(file)) {
        anyWent = true;
        continue;
      }
      left.push_back(file);
      wildName = wildName || HasWildcard(file.substr(NameStart(file)));
    }
    if (!anyWent || wildName) {
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      after += raw + "\r\n";
      continue;
    }
    for (const std::string& file : left) after += (l.kill ? "#" : "") + file + "\r\n";
    changed = true;
  }
  // Blank lines were dropped from the new text, but that alone doesn't cause a rewrite.
  if (!changed) return true;
  if (after.empty()) {
    std::error_code ec;
    // A list already gone sets no error code here, so it counts as success.
    std::filesystem::remove(listFile, ec);
    if (ec) error = "cannot delete " + listFile + ": " + ec.message();
    return !ec;
  }
  return cfgio::ReplaceFile(listFile, after.data(), after.size(), error);
}
