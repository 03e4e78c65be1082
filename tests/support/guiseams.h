// The modal runner's test seams (gui/testseams.h) for one part of a test run
// in this process: the answers, the dialog log, the pictures and the fields,
// all undone when it ends. The pictures go to build/test-shots/<name>.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/kztest.h"

namespace kztest {

// Emptied once per test program, so that the pictures are of this run.
inline std::string ShotsDir(const std::string& name) {
  const std::string d = std::string(KZ_BIN_DIR) + "/../test-shots/" + name;
  static const bool emptied = [&d] {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return true;
  }();
  (void)emptied;
  std::filesystem::create_directories(d);
  return d;
}

class GuiSeams {
 public:
  // Answers: the buttons' names, in order ("OK,Ignore"); fields: "name=value;...".
  GuiSeams(const std::string& shots, const std::string& answers, const std::string& fields = "") {
    static int n = 0;
    log_ = dir_.path() + "/dialogs.txt";
    // A token of its own, so that the list is read from its start even when
    // the same answers were set before.
    setenv("KZ_TEST_ANSWERS", (answers + ",#" + std::to_string(++n)).c_str(), 1);
    setenv("KZ_TEST_DIALOGS", log_.c_str(), 1);
    setenv("KZ_TEST_SHOTS", ShotsDir(shots).c_str(), 1);
    if (fields.empty())
      unsetenv("KZ_TEST_FIELDS");
    else
      setenv("KZ_TEST_FIELDS", fields.c_str(), 1);
  }
  ~GuiSeams() {
    for (const char* v : {"KZ_TEST_ANSWERS", "KZ_TEST_DIALOGS", "KZ_TEST_SHOTS", "KZ_TEST_FIELDS"}) unsetenv(v);
  }
  GuiSeams(const GuiSeams&) = delete;
  GuiSeams& operator=(const GuiSeams&) = delete;
  // "caption | text | answer" per window so far.
  std::string Log() const { return ReadFile(log_); }

 private:
  TempDir dir_{"guiseams"};
  std::string log_;
};

}  // namespace kztest
