/*
 * Decides whether a path taken from a message may be attached, and supplies the directories that
 * decision rests on. CheckAttachWord normalises the word, then compares it with the spellings of
 * the allowed directories: IsUnder tests the text of the path alone, and RealFileBelow then asks
 * the disk about the steps below the directory. A word inside a directory that fails the disk test
 * ends as Missing or Refused, depending on whether something exists under that name.
 */
#include "ftn/attachlib.h"

#include <filesystem>
#include <system_error>

#include "common/qofileio.h"

namespace fs = std::filesystem;

namespace {

bool ExistsNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whole path elements are compared, so /kz/in does not contain /kz/inbound/a. The directory itself
// does not count as under itself, since P must have an element left over.
bool IsUnder(const fs::path& dir, const fs::path& p) {
  auto q = p.begin();
  for (const fs::path& d : dir) {
    if (d.empty()) continue;  // a trailing separator
    if (q == p.end() || *q != d) return false;
    ++q;
  }
  return q != p.end();
}

// Below Dir, every step of P is a real directory and the last a regular file
// (no symbolic link anywhere).
bool RealFileBelow(const fs::path& dir, const fs::path& p) {
  fs::path cur = dir;
  auto q = p.begin();
  // Skips as many elements of P as Dir has, which is sound only after IsUnder has said yes. Links
  // in Dir itself are therefore not looked at.
  for (auto d = dir.begin(); d != dir.end(); ++d)
    if (!d->empty()) ++q;
  std::error_code ec;
  for (; q != p.end(); ++q) {
    cur /= *q;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (ec) return false;
    const bool last = std::next(q) == p.end();
    if (last ? !fs::is_regular_file(st) : !fs::is_directory(st)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> AttachDirs(const TKZConfig& cfg) {
  std::vector<std::string> dirs;
  for (const auto* f : {&cfg.InboundPath, &cfg.FilesPath, &cfg.EchoOutPath, &cfg.TicsOutPath})
    if (!f->str().empty()) dirs.push_back(f->str());
  return dirs;
}

TAttachCheck CheckAttachWord(const std::string& word, const std::vector<std::string>& allowedDirs,
                             std::string& path) {
  path.clear();
  if (word.empty() || IsHostPath(word) || word[0] != '/') return TAttachCheck::Refused;
  // Normalising first resolves "..", so /kz/in/../etc/x is compared as /kz/etc/x.
  const fs::path p = fs::path(word).lexically_normal();
  std::error_code ec;
  bool inside = false;
  for (const std::string& d : allowedDirs) {
    if (d.empty() || d[0] != '/') continue;
    // The directory is tried as configured and with its links resolved, so a word written in
    // either spelling matches.
    for (const fs::path& dir : {fs::path(d).lexically_normal(), fs::weakly_canonical(d, ec)}) {
      if (dir.empty() || !IsUnder(dir, p)) continue;
      inside = true;
      if (RealFileBelow(dir, p)) {
        path = p.string();
        return TAttachCheck::Accepted;
      }
    }
  }
  if (!inside) return TAttachCheck::Refused;
  // Inside an allowed directory but no regular file there (missing, or
  // reached through a symbolic link).
  return ExistsNoFollow(p.string()) ? TAttachCheck::Refused : TAttachCheck::Missing;
}

std::string AttachRefusalText(TAttachCheck check, const std::string& word) {
  if (check == TAttachCheck::Missing) return "Attach missing: " + word;
  return "Attach refused (not a file of the inbound, files or outbound directory): " + word;
}
