// A netmail run killed at any stage of its rebuild leaves a whole queue: the old
// one or the new one, never a torn file.
#include <gtest/gtest.h>

#include "engine/tests/netscan_support.h"
#include "hostserver/tests/hosttest.h"

using namespace netscantest;

namespace {

TEST(NetScanCrash, AKilledRunLeavesAWholeQueue) {
  struct Case {
    const char* stage;
    bool newQueue;  // the queue after the kill is the rebuilt one
  };
  for (const Case& c : {Case{"locked", false}, Case{"work", false}, Case{"renamed", true}}) {
    NetSystem s;
    std::vector<TNetQueRec> old(2);
    old[0].MsgNum = 901;
    old[1].MsgNum = 902;
    s.WriteQueue(old);
    const std::string before = kztest::ReadFile(s.QueuePath());
    for (const char* name : {"1.msg", "2.msg", "3.msg"}) s.WriteMsg(name, kMsgLocal, 7, 1);

    hosttest::Child helper({std::string(KZ_BIN_DIR) + "/engine_helper_netscan_crash", s.sys + "/", s.netmail + "/",
                            c.stage},
                           {});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.WaitFor(std::string("STOPPED ") + c.stage, 20000)) << helper.Output();
    helper.Kill();
    helper.Finish(20000);

    EXPECT_EQ(std::string(c.stage) == "work", std::filesystem::exists(s.sys + "/" + kNetWorkFile)) << c.stage;
    const auto q = s.Queue();
    if (c.newQueue) {
      ASSERT_EQ(3u, q.size()) << c.stage;
      EXPECT_EQ(1, +q[0].MsgNum);
    } else {
      EXPECT_EQ(before, kztest::ReadFile(s.QueuePath())) << c.stage;
    }

    // The next run discards what the killed one left and completes.
    LoggedScanner scan(0, s.cfg);
    TNetScanStats stats;
    EXPECT_TRUE(scan.ScanMsgDir(stats)) << c.stage << "\n" << scan.All();
    ASSERT_EQ(3u, s.Queue().size()) << c.stage;
    EXPECT_FALSE(std::filesystem::exists(s.sys + "/" + kNetWorkFile)) << c.stage;
  }
}

}  // namespace
