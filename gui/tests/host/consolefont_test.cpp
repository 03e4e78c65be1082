// The console under a font setup whose preferred fixed font Qt reports as not
// fixed-pitch: the program starts, its console takes a font whose cells it can
// measure, and it ends normally. Run as a separate process: the font setup is read
// once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"
#include "tests/support/notfixedfont.h"

TEST(ConsoleFont, AFixedFontReportedAsProportionalNeverEndsTheProgram) {
  kztest::TempDir dir{"kzfont"};
  const std::string conf = kztest::WriteNotFixedFontconfig(dir.path());
  const std::string png = dir / "console.png";
  const hosttest::RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/consoledemo", "--png", png},
                                                     {{"FONTCONFIG_FILE", conf},
                                                      {"QT_QPA_PLATFORM", "offscreen"},
                                                      {"KZ_REGISTRY_DIR", dir / "reg"},
                                                      {"XDG_RUNTIME_DIR", dir.path()}},
                                                     60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The setup is in force: the system's fixed font is a proportional one ...
  EXPECT_NE(r.output.find("the system fixed font DejaVu Sans is not fixed-pitch"), std::string::npos) << r.output;
  // ... and the console took the monospaced font that is flagged proportional.
  EXPECT_NE(r.output.find("console font DejaVu Sans Mono, cells"), std::string::npos) << r.output;
  ASSERT_TRUE(std::filesystem::exists(png)) << r.output;
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR"))
    std::filesystem::copy_file(png, std::string(keep) + "/console_notfixed.png",
                               std::filesystem::copy_options::overwrite_existing);
}
