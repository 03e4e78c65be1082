#include "mailer/rcvdmail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/cfgio.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/random.h"

namespace {

// The key as the entry holds it, one "key=value" line each.
std::string KeyText(const TReceivedMailKey& k) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", k.crc);
  return "remote=" + k.remote + "\nname=" + k.name + "\nsize=" + std::to_string(k.size) +
         "\ntime=" + std::to_string(k.date) + "\ncrc32=" + crc + "\n";
}

// The entry's file name: 64-bit FNV-1a of the key text in hexadecimal. Two
// keys with one name only cost the older one its entry.
std::string EntryName(const std::string& keyText) { return plat::HashName(keyText); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The record's directory, made when missing; false with Error when it cannot
// be made or is not a directory of ours (a link, another user's).
bool EnsureDir(const std::string& dir, std::string& error) {
  const int err = cfgio::MakePrivateDir(dir);
  if (err != 0) error = cfgio::PrivateDirProblem(dir, err);
  return err == 0;
}

}  // namespace

std::optional<TReceivedMailEntry> FindReceivedMail(const std::string& dir, const TReceivedMailKey& key) {
  if (dir.empty()) return std::nullopt;
  // An entry in a folder that is not ours alone could be anyone's: taken
  // for ours, it would drop a file as received before.
  if (cfgio::CheckPrivateDir(dir) != 0) return std::nullopt;
  const std::string want = KeyText(key);
  std::string text;
  if (cfgio::ReadPlainFile(Join(dir, EntryName(want)), 8192, text) != 0 || text.compare(0, want.size(), want) != 0)
    return std::nullopt;
  // "taken=NAME\nwhen=SECONDS\n" follow the key.
  const std::string rest = text.substr(want.size());
  const size_t w = rest.find("\nwhen=");
  if (rest.compare(0, 6, "taken=") != 0 || w == std::string::npos || rest.back() != '\n') return std::nullopt;
  TReceivedMailEntry e;
  e.taken = rest.substr(6, w - 6);
  char* end = nullptr;
  const std::string when = rest.substr(w + 6, rest.size() - w - 7);
  e.when = std::strtoll(when.c_str(), &end, 10);
  if (e.taken.empty() || e.taken.find('/') != std::string::npos || when.empty() || *end != 0) return std::nullopt;
  if (e.when < plat::UnixNow() - kReceivedMailKeepSeconds) return std::nullopt;
  return e;
}

bool RememberReceivedMail(const std::string& dir, const TReceivedMailKey& key, const std::string& taken,
                          std::string& error) {
  if (!EnsureDir(dir, error)) return false;
  const std::string keyText = KeyText(key);
  const std::string text = keyText + "taken=" + taken + "\nwhen=" + std::to_string(plat::UnixNow()) + "\n";
  const std::string path = Join(dir, EntryName(keyText));
  // Written beside it and renamed over it: an entry is whole or absent.
  const std::string suffix = plat::RandomHex(6, error);
  if (suffix.empty()) {
    error = "Cannot name a work file for " + path + ": " + error;
    return false;
  }
  const std::string work = path + "." + suffix + ".new";
  const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "Cannot create " + work + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "Cannot write " + work + ": " + std::strerror(n == 0 ? ENOSPC : errno);
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && ok) {
    error = "Cannot write " + work + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(work.c_str(), path.c_str()) != 0) {
    error = "Cannot rename " + work + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(work.c_str());
  return ok;
}

size_t SweepReceivedMail(const std::string& dir, bool force) {
  if (dir.empty()) return 0;
  {
    static std::mutex lock;
    static std::map<std::string, std::chrono::steady_clock::time_point> last;
    std::lock_guard<std::mutex> g(lock);
    const auto now = std::chrono::steady_clock::now();
    const auto it = last.find(dir);
    if (!force && it != last.end() && now - it->second < std::chrono::hours(1)) return 0;
    last[dir] = now;
  }
  // Through a link, or in another user's folder, the old files are not ours.
  if (cfgio::CheckPrivateDir(dir) != 0) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int64_t oldest = plat::UnixNow() - kReceivedMailKeepSeconds;
  std::vector<std::string> old;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string path = Join(dir, n);
    struct stat st {};
    // A work file a writer killed before its rename left is as old as its write.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec < oldest) old.push_back(path);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& path : old) removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
  return removed;
}
