// The modal runner's test seams (gui/testseams.h) for one part of a test run
// in this process: the answers, the dialog log, the pictures and the fields,
// all undone when it ends. The pictures go to build/test-shots/<name>.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/kztest.h"

namespace kztest {

// Who started this test program: the parent's pid and start time, so that
// every test of one ctest run (each a process of its own, all children of
// ctest) shares one run, and a test program run whole is a run of its own.
inline std::string TestRunId() {
  const pid_t parent = getppid();
  std::ifstream in("/proc/" + std::to_string(parent) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The start time is the 20th field after the command's closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field, start;
  for (int i = 0; i < 20 && fields >> field; ++i) start = field;
  return std::to_string(parent) + ":" + start;
}

// Emptied once per run (see TestRunId), so that the pictures are of this run;
// tests of one run that write at once never empty it under each other.
inline std::string ShotsDir(const std::string& name) {
  const std::string d = std::string(KZ_BIN_DIR) + "/../test-shots/" + name;
  static const bool emptied = [&d] {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(d).parent_path(), ec);
    const std::string lockName = d + ".lock";
    const int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const std::string run = TestRunId(), mark = d + "/.run";
    std::string seen;
    std::getline(std::ifstream(mark), seen);
    if (seen != run) {
      std::filesystem::remove_all(d, ec);
      std::filesystem::create_directories(d, ec);
      std::ofstream(mark) << run << "\n";
    }
    if (lock >= 0) ::close(lock);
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
