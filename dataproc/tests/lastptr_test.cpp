// "Set Last Pointers High/Low": the scanner account's last-read pointers set
// against a host server in this process.
#include <gtest/gtest.h>

#include <cstring>

#include "common/datelib.h"
#include "common/qoapi.h"
#include "dataproc/tests/dpfakes.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace dptest;

namespace {

constexpr int32_t kScannerId = 3;

class LastPointers : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = hosttest::StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.find("\n  ],"), R"(,
    {"id": 3, "name": "Z!KZ Z!LASTREAD", "password": "scanner"})");
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                  {"number": 1, "name": "Alpha Board", "mail_type": 1, "group": 0}]
)");
    hosttest::WriteFile(s.dir + "/seed.json", seed);
    ASSERT_EQ(s.Start(), "");
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin(""));
    for (int i = 0; i < 3; ++i) {
      TMsgHeader h{};
      h.Conference = 1;
      std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
      std::strncpy(h.To.Name, "All", sizeof h.To.Name - 1);
      std::strncpy(h.Subject, ("Message " + std::to_string(i)).c_str(), sizeof h.Subject - 1);
      h.MessageTime = NowFileTime();
      ASSERT_EQ(AddMessage(&h, "Text\n"), 1) << std::hex << plat::GetLastError();
      ids.push_back(h.MessageId);
    }
    dp = std::make_unique<TFakeProcessor>(view, dir.Path());
    ASSERT_TRUE(dp->OpenLogFile());
  }
  void TearDown() override {
    dp.reset();
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    unsetenv("BrakkenServer");
    unsetenv("BrakkenServerIP");
    unsetenv("KZ_DISCOVERY_PORT");
  }

  hosttest::LocalServer s;
  TempDir dir;
  TRecView view;
  std::unique_ptr<TFakeProcessor> dp;
  std::vector<int32_t> ids;
};

TEST_F(LastPointers, HighThenLowAndNoChangesNothing) {
  dp->miSetLastPointersHighClick();
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.back());
  EXPECT_TRUE(Contains(Lines(ReadFile(dir.Path() + "KZECHO.LOG")), "Special User Last Pointers reset to high"));
  ASSERT_EQ(view.asks.size(), 1u);
  EXPECT_EQ(view.asks[0], "Reset pointers to highest message?");

  view.answerYes = false;
  dp->miSetLastPointersLowClick();
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.back());

  view.answerYes = true;
  dp->miSetLastPointersLowClick();
  EXPECT_EQ(GetUserLastRead(kScannerId, 1), ids.front());
  EXPECT_TRUE(Contains(Lines(ReadFile(dir.Path() + "KZECHO.LOG")), "Special User Last Pointers reset to ZERO"));
}

}  // namespace
