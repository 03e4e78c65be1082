// What the test binaries of every folder share: a temporary directory per test,
// whole-file reads and writes, and a scoped TZ.
#pragma once
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace kztest {

// A fresh directory under $TMPDIR (mkdtemp), removed with everything in it.
class TempDir {
 public:
  // A directory of its own below `dir` (another file system, say).
  struct Under {
    std::string dir;
  };
  explicit TempDir(const std::string& stem = "kztest") : TempDir(Under{}, stem) {}
  explicit TempDir(const Under& base, const std::string& stem = "kztest") {
    std::filesystem::path root = base.dir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base.dir);
    std::string tmpl = (root / (stem + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  // Only by the process that made it: a forked child that exits leaves it.
  ~TempDir() {
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  const pid_t owner_ = getpid();
};

// The size of a file, 0 when it cannot be had: a file renamed or removed while
// a test watches its folder must not read as a large one (file_size's error
// value is the largest size there is).
inline uintmax_t SizeOrZero(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets TZ for the scope (and tzset), restoring the old value after.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kztest
