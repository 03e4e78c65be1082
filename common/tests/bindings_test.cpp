#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/nloglib.h"
#include "common/tests/test_util.h"
#include "platform/process.h"

namespace {

// Runs the bindings helper with a library directory; its answers by name.
std::map<std::string, std::string> RunBindings(const std::string& libDir, bool holdFax = false) {
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/common_helper_bindings", libDir};
  if (holdFax) argv.push_back("--hold-fax");
  int code = -1;
  std::string out;
  EXPECT_EQ(plat::RunAndWait(argv, {}, 30000, &code, &out), 0u);
  EXPECT_EQ(code, 0) << out;
  std::map<std::string, std::string> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) answers[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return answers;
}

const std::string kLibs = KZ_TESTLIB_DIR;

TEST(Bindings, MissingLibrariesGiveTheNeutralAnswers) {
  kztest::TempDir empty;
  auto a = RunBindings(empty.path());
  EXPECT_EQ(a["file"], "kzdlgs.dll");
  EXPECT_EQ(a["splash"], "0");
  EXPECT_EQ(a["create"], "0");
  EXPECT_EQ(a["action"], "0");
  EXPECT_EQ(a["init-about"], "0");
  EXPECT_EQ(a["product"], "untouched");
  EXPECT_EQ(a["show-about"], "0");
  EXPECT_EQ(a["query"], "1");  // go ahead
  EXPECT_EQ(a["cid-bound"], "0");
  EXPECT_EQ(a["cid-666"], "0");  // no caller refused
  EXPECT_EQ(a["fax-bound"], "0");
  EXPECT_EQ(a["fax"], "40000001");
  EXPECT_EQ(a["lasterror"], "1");
}

TEST(Bindings, MissingExportsGiveTheNeutralAnswers) {
  auto a = RunBindings(kLibs + "/partial");
  EXPECT_EQ(a["splash"], "0");
  EXPECT_EQ(a["loaded-after-splash"], "0");  // released again without the splash export
  EXPECT_EQ(a["create"], "0");
  EXPECT_EQ(a["init-about"], "0");
  EXPECT_EQ(a["query"], "1");
  EXPECT_EQ(a["cid-bound"], "0");
  EXPECT_EQ(a["cid-666"], "0");
}

TEST(Bindings, PresentLibrariesAreCalled) {
  auto a = RunBindings(kLibs + "/full");
  EXPECT_EQ(a["splash"], "1");
  EXPECT_EQ(a["loaded-after-splash"], "1");
  EXPECT_EQ(a["create"], "1");
  EXPECT_EQ(a["action"], "1");
  EXPECT_EQ(a["display"], "1");
  EXPECT_EQ(a["remove"], "1");
  EXPECT_EQ(a["loaded-after-end"], "0");
  EXPECT_EQ(a["init-about"], "1");
  EXPECT_EQ(a["product"], "Vantorim");  // "Vantorim Ravelo/Win/Brakken5!" up to its first blank
  EXPECT_EQ(a["help"], "60400");
  EXPECT_EQ(a["show-about"], "1");
  EXPECT_EQ(a["query"], "0");  // the stand-in answers Abort
  EXPECT_EQ(a["loaded-after-query"], "0");
  EXPECT_EQ(a["cid-bound"], "1");
  EXPECT_EQ(a["cid-666"], "1");
  EXPECT_EQ(a["cid-123"], "0");
  EXPECT_EQ(a["cid-syspath"], "/srv/kz/SYSTEM");
  // The fax library is bound only when the process already holds it.
  EXPECT_EQ(a["fax-bound"], "0");
  EXPECT_EQ(a["fax"], "40000001");
  auto held = RunBindings(kLibs + "/full", true);
  EXPECT_EQ(held["fax-bound"], "1");
  EXPECT_EQ(held["fax"], "00000000");
  EXPECT_EQ(held["pages"], "4");
}

TEST(StatusMsg, RecordsAsSpecified) {
  TStatusSink sink;
  ASSERT_TRUE(SendStatusMsg(&sink, 0, 7, "text"));
  ASSERT_TRUE(SendStatusMsg(&sink, 50000, 12, "busy"));
  ASSERT_TRUE(PostStatusText(&sink, 3, "host"));
  ASSERT_TRUE(PostStatusTextFlag(&sink, 4, "flag"));
  EXPECT_FALSE(SendStatusMsg(nullptr, 0, 0, "x"));
  std::vector<TStatusMsgRec> got;
  ASSERT_EQ(sink.Take(got), 4u);
  const auto* b = reinterpret_cast<const uint8_t*>(&got[0]);
  // kind 1, value 0, flag 0, second value 7, "text", text kind 0, free flag 0.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[8], 0);
  EXPECT_EQ(b[9], 7);
  EXPECT_EQ(b[13], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 14), 4), "text");
  EXPECT_EQ(b[269], 0);
  EXPECT_NE(got[0].Thread, 0u);
  EXPECT_EQ(b[277], 0);
  EXPECT_EQ(got[1].ValueFlag, 1);
  EXPECT_EQ(got[1].Value, 50000);
  EXPECT_EQ(got[2].Kind, 5);
  EXPECT_EQ(got[2].Value, 0);
  EXPECT_EQ(got[2].SecondValue, 3);
  EXPECT_EQ(got[2].TextKind, 0);
  EXPECT_EQ(got[3].TextKind, 1);
  EXPECT_EQ(got[3].Text.str(), "flag");
  // Untouched bytes are zero.
  for (size_t i = 13 + 1 + 4; i < 269; ++i) ASSERT_EQ(b[i], 0) << i;
}

// A window that takes nothing never holds a sender up; the overflow is counted.
TEST(StatusMsg, SendersNeverWaitForTheWindow) {
  TStatusSink sink(100);
  std::vector<std::thread> lines;
  for (int t = 0; t < 4; ++t)
    lines.emplace_back([&] {
      for (int i = 0; i < 50; ++i) SendStatusMsg(&sink, i, 0, "line");
    });
  for (auto& l : lines) l.join();
  EXPECT_EQ(sink.Dropped(), 100u);
  std::vector<TStatusMsgRec> got;
  EXPECT_EQ(sink.Take(got), 100u);
  EXPECT_TRUE(SendStatusMsg(&sink, 1, 0, "again"));
}

TEST(StatusMsg, DescriptorSignalsWaitingRecords) {
  TStatusSink sink;
  ASSERT_GE(sink.Fd(), 0);
  pollfd p{sink.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  SendStatusMsg(&sink, 1, 0, "x");
  EXPECT_EQ(poll(&p, 1, 0), 1);
  std::vector<TStatusMsgRec> got;
  sink.Take(got);
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
