// The files a test file request needs below a test's root R: the response
// template in R/SYSTEM, one public file R/PUB/HELLO.TXT and a request
// directory record that offers R/PUB/*.*. R/SYSTEM and R/PUB must exist.
#pragma once
#include <filesystem>
#include <string>

#include "mailer/freqlib.h"
#include "tests/support/kztest.h"

inline void WriteTestRequestFiles(const std::filesystem::path& r) {
  kztest::WriteFile((r / "SYSTEM/FREQRESP.TPL").string(), "To %rsysop at %raddr\r\n%result\r\n");
  kztest::WriteFile((r / "PUB/HELLO.TXT").string(), "hello");
  TFreqDirRec d{};
  d.FileSpec.assign((r / "PUB/*.*").string());
  d.FileArea = kFreqUseFileSpec;
  kztest::WriteFile((r / ("SYSTEM/" + std::string(kFreqDirFile))).string(),
                    std::string(reinterpret_cast<const char*>(&d), sizeof d));
}
