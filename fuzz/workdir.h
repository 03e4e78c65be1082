// A fuzz target's private work directory under the temporary directory, made
// at its first use and removed when the process ends normally (only by the
// process that made it: a forked child that exits leaves it alone).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kzfuzz {

class TWorkDir {
 public:
  explicit TWorkDir(const char* prefix) {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    dir_ = t;
  }
  ~TWorkDir() {
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TWorkDir(const TWorkDir&) = delete;
  TWorkDir& operator=(const TWorkDir&) = delete;

  // The directory, without a trailing separator.
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
  const pid_t owner_ = getpid();
};

}  // namespace kzfuzz
