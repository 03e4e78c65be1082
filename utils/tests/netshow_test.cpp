// netshow against netmail queues written record by record.
#include <gtest/gtest.h>

#include <vector>

#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "utils/tests/view_util.h"

namespace {

using viewtest::Stamp;

class NetShow : public viewtest::ViewTest {
 protected:
  void WriteQueue(const std::vector<TNetQueRec>& recs) {
    std::string bytes(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(TNetQueRec));
    kztest::WriteFile(sys + kNetQueueFile, bytes);
  }
  static TNetQueRec Entry(int32_t status, int32_t msg, uint32_t flags, TFtnAddr to, int16_t line) {
    TNetQueRec r{};
    r.Status = status;
    r.MsgNum = msg;
    r.Flags = flags;
    r.Dest = to;
    r.Orig = TFtnAddr{2, 5020, 1, 0};
    r.Line = line;
    return r;
  }
};

TEST_F(NetShow, ListsEveryEntryOrThoseOfTheSpecs) {
  TNetQueRec a = Entry(0, 12, kMailCrash | kMailImmed | kMailFileAttach | kMailUpdateReq, {1, 234, 5, 0}, 2);
  a.InHost = 1;
  TNetQueRec b = Entry(-1, 7,
                       kMailLocked | kMailSent | kMailHold | kMailCrash | kMailDirect | kMailTrunc | kMailKillFile |
                           kMailFileReq | kMailFileAttach | kMailKillMsg | 0x10000,
                       {2, 5020, 1234, 5678}, 0);
  b.SentDate = Stamp(2026, 2, 28, 15, 4);
  b.RouteTo = TFtnAddr{2, 5020, 100, 0};
  TNetQueRec c = Entry(0, 3, kMailHold | kMailTrunc | kMailFileReq, {3, 1, 1, 0}, 1);
  c.RouteTo = TFtnAddr{0, 5020, 100, 0};  // no zone: not routed
  c.SentDate = 0x12340000;                 // a time half alone counts as never sent
  TNetQueRec d = Entry(0, 65535, kMailDirect, {2, 5020, 9, 0}, 9999);
  WriteQueue({a, b, c, d});

  const std::string head =
      "NetShow v3.0pr\n\n"
      "Node St  msg#T Flags    Date Sent        From          To           (Route)\n" +
      std::string(75, '-') + "\n";
  const std::string rowA = "   2  0    12W --I--U-  ---------------- 2:5020/1      1:234/5       \n";
  const std::string rowB = "   0 -1     7F LSCDKFK  02/28/26 03:04pm 2:5020/1      2:5020/1234.5678 2:5020/100\n";
  const std::string rowC = "   1  0     3F --H-TR-  ---------------- 2:5020/1      3:1/1         \n";
  const std::string rowD = "9999  0 65535F ---D---  ---------------- 2:5020/1      2:5020/9      \n";
  auto all = Run("netshow", {});
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.out, head + rowA + rowB + rowC + rowD);
  // "*" stands for one part: a point needs its own ".*".
  auto some = Run("netshow", {"1:*", "2:*"});
  EXPECT_EQ(some.out, head + rowA + rowD);
  EXPECT_EQ(Run("netshow", {"1:*", "2:*/*.*"}).out, head + rowA + rowB + rowD);
  auto one = Run("netshow", {"3:1/1"});
  EXPECT_EQ(one.out, head + rowC);
  // A switch netshow does not take is no spec either: the usage, exit code 1.
  auto bad = Run("netshow", {"3:1/1", "/X"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.out.find("NetShow v3.0pr\n\n! unknown switch /X\n\nsyntax: NetShow"), 0u) << bad.out;
  auto none = Run("netshow", {"4:*"});
  EXPECT_EQ(none.out, "NetShow v3.0pr\n\n");
  // A spec typed blank would list every entry as if none were given: refused.
  for (const std::vector<std::string>& args : {std::vector<std::string>{""}, {"3:1/1", "  "}}) {
    auto blank = Run("netshow", args);
    EXPECT_EQ(blank.rc, 2);
    EXPECT_EQ(blank.out, "NetShow v3.0pr\n\n! An empty address spec would stand for every entry; give a mask (\"*\" "
                         "for all) or none; nothing done\n");
  }
}

TEST_F(NetShow, EmptyOrMissingQueueUsageAndMissingConfiguration) {
  EXPECT_EQ(Run("netshow", {}).out, "NetShow v3.0pr\n\n");  // no queue at all
  WriteQueue({});
  auto empty = Run("netshow", {});
  EXPECT_EQ(empty.out, "NetShow v3.0pr\n\n");
  EXPECT_EQ(empty.rc, 0);

  auto usage = Run("netshow", {"1:*", "/?"});
  EXPECT_EQ(usage.rc, 1);
  EXPECT_EQ(usage.out,
            "NetShow v3.0pr\n\nsyntax: NetShow [addressSec]\n\noptions\n\n"
            "[spec]                  -  Show only those entries with address specs\n");

  // A queue with a torn last entry lists the whole ones, then says so.
  TNetQueRec a = Entry(0, 1, 0, {1, 1, 1, 0}, 0);
  WriteQueue({a});
  kztest::WriteFile(sys + kNetQueueFile, kztest::ReadFile(sys + kNetQueueFile) + "torn");
  auto torn = Run("netshow", {});
  EXPECT_EQ(torn.rc, 4);
  EXPECT_NE(torn.out.find("! I/O ERROR 38 Reading " + sys + kNetQueueFile), std::string::npos) << torn.out;

  // A queue that is there but cannot be opened says so and fails.
  std::filesystem::remove(sys + kNetQueueFile);
  std::filesystem::create_directory(sys + kNetQueueFile);
  auto locked = Run("netshow", {});
  EXPECT_EQ(locked.rc, 3);
  EXPECT_NE(locked.out.find("Cannot open " + sys + kNetQueueFile), std::string::npos) << locked.out;

  std::filesystem::remove(sys + "KZCFG.STD");
  auto nocfg = Run("netshow", {});
  EXPECT_EQ(nocfg.rc, 1);
  // In words, with the system's reason and what to do.
  EXPECT_EQ(nocfg.out.rfind("NetShow v3.0pr\n\nNo Configuration File Found: " + sys + "KZCFG.STD (", 0), 0u) << nocfg.out;
  EXPECT_NE(nocfg.out.find("The system cannot find the file specified."), std::string::npos) << nocfg.out;
  EXPECT_NE(nocfg.out.find("kzinit makes a configuration"), std::string::npos) << nocfg.out;
}

}  // namespace
