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
  EXPECT_NE(out.find("2208 Keep2208               (88 zero bytes)"), std::string::npos);
  EXPECT_NE(out.find("1162 AutoDropSecs           0  [General Setup: Auto Drop Time: (seconds)]"), std::string::npos)
      << out;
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

#include <fstream>

#include "common/kzfuncs.h"

namespace {

// A record with a distinct value in every named field: each is printed with
// its value and under the caption of the control that edits it.
TEST(Kzcfg, DumpPrintsEveryNamedFieldUnderItsCaption) {
  TestDir dir;
  std::string file = dir.Path("KZCFG.STD");
  std::string rec(kKZConfigSize, '\0');
  std::vector<std::pair<std::string, std::string>> want;  // line start, caption
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigFieldInfo& f = kConfigFields[i];
    char head[48];
    std::snprintf(head, sizeof head, "%4u %-22s ", f.offset, f.name);
    const unsigned v = unsigned(i * 7 + 3);
    std::string value;
    switch (f.kind) {
      case 'S': {
        std::string text = std::string(1, char('a' + i % 26)) + std::to_string(i);
        text.resize(std::min<size_t>(text.size(), f.width - 1u));
        rec[f.offset] = char(text.size());
        rec.replace(f.offset + 1, text.size(), text);
        value = "\"" + text + "\"";
        break;
      }
      case 'b':
        rec[f.offset] = char(v & 0xFF);
        value = std::to_string(v & 0xFF);
        break;
      case 'w':
      case 'i':
        rec[f.offset] = char(v & 0xFF);
        rec[f.offset + 1] = char(v >> 8);
        value = std::to_string(v & 0xFFFF);
        break;
      case 'l':
        rec[f.offset] = char(v & 0xFF);
        rec[f.offset + 1] = char(v >> 8);
        value = std::to_string(v);
        break;
      case 'a':
        rec[f.offset] = char(i);
        rec[f.offset + 2] = char(v & 0xFF);
        value = std::to_string(i) + ":" + std::to_string(v & 0xFF) + "/0.0";
        break;
      default:
        continue;  // byte ranges nobody edits
    }
    want.push_back({head + value, f.caption});
  }
  std::ofstream(file, std::ios::binary) << rec;
  auto [out, rc] = Kzcfg("dump " + file);
  ASSERT_EQ(rc, 0) << out;
  int captioned = 0;
  for (const auto& [line, caption] : want) {
    const size_t at = out.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << line;
    const std::string shown = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    if (*caption.c_str()) {
      ++captioned;
      EXPECT_EQ(shown, line + "  [" + caption + "]");
    } else {
      EXPECT_EQ(shown, line);
    }
  }
  EXPECT_GT(captioned, 150);  // the fields of the configuration program's dialogs
}

TEST(Kzcfg, DumpsDataFilesByName) {
  TestDir dir;
  TDialTransRec t{};
  t.PhoneOrAddr = "49-30-";
  t.NewPhone = "030-";
  t.Comment = "Berlin";
  TFreqDirRec f{};
  f.Password = "SECRET";
  f.FileSpec = "/files/*.*";
  const std::string trans = dir.Path("kztrans.dat"), freq = dir.Path("KZFREQ.DAT");
  std::ofstream(trans, std::ios::binary).write(reinterpret_cast<const char*>(&t), sizeof t) << "partial";
  std::ofstream(freq, std::ios::binary).write(reinterpret_cast<const char*>(&f), sizeof f);
  auto [out, rc] = Kzcfg("dump " + trans);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("TDialTransRec (Dial Translation Table), 1 record(s) of 198 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("  66 NewPhone               \"030-\"  [New Phone Number]"), std::string::npos) << out;
  EXPECT_NE(out.find(" 127 Comment                \"Berlin\"  [Comment]"), std::string::npos) << out;
  EXPECT_NE(out.find("a last record of 7 bytes is not whole"), std::string::npos) << out;
  auto [pw, rc2] = Kzcfg("dump " + freq);
  ASSERT_EQ(rc2, 0) << pw;
  EXPECT_EQ(pw.find("SECRET"), std::string::npos) << pw;
  EXPECT_NE(pw.find("  33 Password               \"********\"  [Password]"), std::string::npos) << pw;
  auto [bad, rc3] = Kzcfg("dump /EXPAND " + freq);
  EXPECT_EQ(rc3, 2) << bad;
}

}  // namespace
