// Every program answers --help, and stops on a missing configuration with exit
// code 1 before touching anything.
#include <gtest/gtest.h>

#include "utils/tests/view_util.h"

namespace {

// Runs five programs twice: first with --help while KZCFG.STD is still there, then with an
// ordinary command after the file is gone. The order matters, because the removal is not undone
// within the test.
class ViewerHelp : public viewtest::ViewTest {};

TEST_F(ViewerHelp, HelpAndMissingConfiguration) {
  const struct {
    const char* prog;
    const char* usage;
    const char* command;  // one the program takes
  } programs[] = {{"fatshow", "Usage: FatShow [Command or NodeSpec]", "/PACK"},
                  {"outshow", "Usage: OutShow [commands]", "/PACK"},
                  {"pollshow", "Usage: PollShow [NodeSpec] [options] [/T node]", "/PACK"},
                  {"netshow", "syntax: NetShow [addressSec]", "1:*"},
                  {"kzmagic", "syntax: KZMagic <MagicName> [options]", "/DEL"}};
  for (const auto& p : programs) {
    auto help = Run(p.prog, {"--help"});
    EXPECT_EQ(help.rc, 0) << p.prog;
    EXPECT_NE(help.out.find(p.usage), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos) << help.out;
  }
  std::filesystem::remove(sys + "KZCFG.STD");
  for (const auto& p : programs) {
    auto r = Run(p.prog, {p.command});
    EXPECT_EQ(r.rc, 1) << p.prog << ": " << r.out;
  }
  // KZCFG.STD was the last entry in the directory, so a log or table left behind by one of the
  // five runs makes this check fail.
  EXPECT_TRUE(std::filesystem::is_empty(sys));
}

}  // namespace
