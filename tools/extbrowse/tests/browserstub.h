// A recording "xdg-open" first on PATH for the tests that open web addresses: each
// start writes its argument count and then each argument on a line of its own into
// a record file of its own (made whole by a rename, so a reader never sees half).
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/kztest.h"

class BrowserStub {
 public:
  BrowserStub() {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    const std::string script = dir_ / "xdg-open";
    kztest::WriteFile(script, "#!/bin/sh\nrec=\"" + dir_.path() + "/rec.$$\"\n{ echo \"$#\"; for a in \"$@\"; do "
                                  "printf '%s\\n' \"$a\"; done; } > \"$rec.tmp\"\nmv \"$rec.tmp\" \"$rec.txt\"\n");
    ::chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~BrowserStub() { setenv("PATH", oldPath_.c_str(), 1); }
  BrowserStub(const BrowserStub&) = delete;
  BrowserStub& operator=(const BrowserStub&) = delete;

  // The records written so far, concatenated (one start each).
  std::string Records() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".txt") all += kztest::ReadFile(e.path().string());
    return all;
  }
  // Waits (up to 30 s: the start is not waited for) until a record exists.
  std::string WaitForRecord() const {
    for (int i = 0; i < 3000; ++i) {
      std::string r = Records();
      if (!r.empty()) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  // Takes PATH away from xdg-open altogether.
  void Hide() { setenv("PATH", (dir_.path() + "/none").c_str(), 1); }

 private:
  kztest::TempDir dir_{"xdgopen"};
  std::string oldPath_;
};
