#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/tests/cfg_testdir.h"

namespace {

// Runs kzcfg with arguments (paths from mkdtemp need no quoting); output and status.
std::pair<std::string, int> Kzcfg(const std::string& args) {
  std::string cmd = std::string(KZ_BIN_DIR) + "/kzcfg " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Kzcfg, DefaultsThenDump) {
  TestDir dir;
  std::string file = dir.Path("KZCFG.STD");
  auto [made, rc] = Kzcfg("defaults " + dir.Root() + " " + file);
  ASSERT_EQ(rc, 0) << made;
  EXPECT_EQ(std::filesystem::file_size(file), kKZConfigSize);

  auto [out, rc2] = Kzcfg("DUMP " + file);
  ASSERT_EQ(rc2, 0) << out;
  EXPECT_NE(out.find("  80 InboundPath            \"" + dir.Root() + "/INBOUND/\""), std::string::npos) << out;
  EXPECT_NE(out.find("1838 MainAddr               99:1/999.0"), std::string::npos);
  EXPECT_NE(out.find("2658 NetmailConference      -1"), std::string::npos);
  EXPECT_NE(out.find("4313 Revision               3"), std::string::npos);
  EXPECT_NE(out.find("2207 Keep2207               (89 zero bytes)"), std::string::npos);
}

TEST(Kzcfg, ErrorsAndHelp) {
  TestDir dir;
  auto [missing, rc] = Kzcfg("dump " + dir.Path("nothing.std"));
  EXPECT_EQ(rc, 1);
  EXPECT_NE(missing.find("nothing.std"), std::string::npos) << missing;
  auto [bad, rc2] = Kzcfg("frobnicate");
  EXPECT_EQ(rc2, 2);
  auto [help, rc3] = Kzcfg("--help");
  EXPECT_EQ(rc3, 0);
  EXPECT_NE(help.find("kzcfg dump"), std::string::npos);
  auto [longRoot, rc4] = Kzcfg("defaults /" + std::string(60, 'r') + " " + dir.Path("x.std"));
  EXPECT_EQ(rc4, 1);
  EXPECT_NE(longRoot.find("does not fit its 50-character field"), std::string::npos) << longRoot;
  // The longest root that fits: 36 characters with its closing "/".
  auto [fits, rc5] = Kzcfg("defaults /" + std::string(34, 'r') + " " + dir.Path("y.std"));
  EXPECT_EQ(rc5, 0) << fits;
  auto [over, rc6] = Kzcfg("defaults /" + std::string(35, 'r') + " " + dir.Path("z.std"));
  EXPECT_EQ(rc6, 1) << over;
  EXPECT_NE(over.find("PassThruPath"), std::string::npos) << over;
}

}  // namespace

namespace {

TEST(Kzcfg, DumpShowsTheStoredRecordAndExpandShowsPaths) {
  TestDir dir;
  std::string sys = dir.Path("SYSTEM");
  std::filesystem::create_directories(sys);
  std::string file = sys + "/KZCFG.STD";
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, dir.Root()));
  cfg.InboundPath = "%Root%In/";
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  auto [raw, rc] = Kzcfg("dump " + file);
  ASSERT_EQ(rc, 0) << raw;
  EXPECT_NE(raw.find("\"%Root%In/\""), std::string::npos);
  auto [expanded, rc2] = Kzcfg("dump -expand " + file);
  ASSERT_EQ(rc2, 0) << expanded;
  EXPECT_NE(expanded.find("\"" + dir.Root() + "/In/\""), std::string::npos) << expanded;
}

}  // namespace
