// The recovery of a change killed in a helper, as an operator meets it: the
// next start of a program finishes it, or kzrepair /ALL rebuilds the
// databases and finishes it; either way no change is left pending.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "databases/echochange.h"
#include "hostserver/tests/hosttest.h"

namespace cfgtest {

// dir: the system directory (ROOT/SYSTEM/); what names the case in failures.
inline void RecoverKilledChange(const std::string& dir, bool repair, const std::string& what) {
  if (!repair) {
    const TEchoChangeFinish f = FinishEchoChanges(dir);
    std::string lines;
    for (const std::string& l : f.Lines) lines += l + "\n";
    EXPECT_EQ(f.Finished, f.Markers) << what << "\n" << lines;
    EXPECT_FALSE(f.Busy) << what;
  } else {
    const std::string root = dir.substr(0, dir.size() - std::string("SYSTEM/").size());
    const hosttest::RunResult r =
        hosttest::RunProgram({"/usr/bin/env", "-C", root, std::string(KZ_BIN_DIR) + "/kzrepair", "/ALL"},
                             {{"QT_QPA_PLATFORM", ""}}, 60000);
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output;
    EXPECT_EQ(r.output.find("does not exist. Deleting Link"), std::string::npos) << what << "\n" << r.output;
  }
  for (const uint8_t kind : {uint8_t{1}, uint8_t{2}, kNodeChangeKind})
    EXPECT_FALSE(std::filesystem::exists(EchoChangeMarkerPath(dir, kind))) << what;
}

}  // namespace cfgtest
