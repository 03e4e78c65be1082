// Gives every test of a GUI test binary its own registry and docs directories: the
// window places and column widths one test saves must not change another's
// windows, and help requests find only the pages a test puts there.
// A test binary installs it once from a source file of its own:
//   [[maybe_unused]] const bool kOwnDirs = kztest::InstallOwnDirectories("kz_ctltest");
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kztest {

class TOwnDirectories : public ::testing::EmptyTestEventListener {
 public:
  explicit TOwnDirectories(std::string stem) : stem_(std::move(stem)) {}

 private:
  static constexpr const char* kNames[2] = {"KZ_REGISTRY_DIR", "KZ_DOCS_DIR"};
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem_ + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp for the test's registry failed";
      return;
    }
    dir_ = tmpl;
    for (int i = 0; i < 2; ++i) {
      const char* was = std::getenv(kNames[i]);
      saved_[i] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    setenv("KZ_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    setenv("KZ_DOCS_DIR", (dir_ + "/docs").c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (dir_.empty()) return;
    for (int i = 0; i < 2; ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  std::string stem_;
  std::string dir_;
  std::optional<std::string> saved_[2];
};

inline bool InstallOwnDirectories(const std::string& stem) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TOwnDirectories(stem));
  return true;
}

}  // namespace kztest
