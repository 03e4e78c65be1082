// Every controller test runs with its own registry and docs directories: the window
// places one test saves must not move another's windows, and a help request must
// not start the desktop's browser (with no page there, it is written to stderr).
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

class TOwnDirectories : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kz_ctltest_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp for the test's registry failed";
      return;
    }
    dir_ = tmpl;
    for (const char* name : {"KZ_REGISTRY_DIR", "KZ_DOCS_DIR"}) {
      const char* was = std::getenv(name);
      saved_[name == std::string("KZ_DOCS_DIR")] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    setenv("KZ_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    setenv("KZ_DOCS_DIR", (dir_ + "/docs").c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (dir_.empty()) return;
    const char* names[] = {"KZ_REGISTRY_DIR", "KZ_DOCS_DIR"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i])
        setenv(names[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names[i]);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  std::string dir_;
  std::optional<std::string> saved_[2];
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TOwnDirectories);
  return true;
}();

}  // namespace
