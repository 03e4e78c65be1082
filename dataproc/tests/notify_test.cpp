// The mail echo notification report: who gets one, from which own address,
// and its text.
#include "dataproc/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "common/cfglib.h"
#include "databases/aliaslib.h"
#include "databases/elinkdb.h"
#include "databases/nbdb.h"
#include "dataproc/tests/dpfakes.h"

using namespace dptest;

namespace {

// Checks the notification report at three levels: the choice of own address from the alias file,
// the report text against a golden file, and a whole run over real node and link databases. The
// run uses a processor subclass that records each post instead of sending it, so recipients can be
// counted without a host. Tests that read databases or aliases point the process-wide system
// directory at a temporary one first.
TFtnAddr A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return TFtnAddr{z, n, f, p}; }

// The system directory of the process, put back after the test.
class SysDirScope {
 public:
  // The old directory is read in the initializer list, before the body replaces it; the destructor
  // then restores it even when an ASSERT returns early.
  explicit SysDirScope(const std::string& dir) : old_(SystemDir()) { SetSystemDir(dir); }
  ~SysDirScope() { SetSystemDir(old_); }

 private:
  std::string old_;
};

// Writes the records back to back as raw memory, replacing any earlier file. The file name is
// appended directly, so sysDir must end with a separator.
void WriteAkas(const std::string& sysDir, const std::vector<std::pair<const char*, uint16_t>>& akas) {
  std::string bytes;
  for (const auto& [text, number] : akas) {
    TAliasRec r{};
    StrToFullAddr(text, r.Addr);
    r.AkaNumber = number;
    bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  WriteFile(sysDir + "KZALIAS.DAT", bytes);
}

TEST(Notify, OwnAddressTable) {
  TempDir dir;
  const std::string sys = dir.Sub("SYSTEM");
  SysDirScope scope(sys);
  const TFtnAddr primary = A(1, 100, 1);
  TNodeBookRec node{};
  node.Addr = A(2, 200, 5);
  node.PacketAka = 0;
  // No own address in zone 2: the primary.
  EXPECT_EQ(NotifyOwnAddress(node, primary), primary);
  WriteAkas(sys, {{"1:100/2", 1}, {"2:200/1", 2}, {"2:200/9", 3}});
  // The first zone-2 own address.
  EXPECT_EQ(NotifyOwnAddress(node, primary), A(2, 200, 1));
  // The packet AKA wins.
  node.PacketAka = 3;
  // Number 3 selects 2:200/9 although 2:200/1 comes first in the zone.
  EXPECT_EQ(NotifyOwnAddress(node, primary), A(2, 200, 9));
  // A number that names nothing falls back.
  node.PacketAka = 77;
  EXPECT_EQ(NotifyOwnAddress(node, primary), A(2, 200, 1));
  node.Addr = A(1, 50, 5);
  // Zone 1 also has the alias 1:100/2, yet the primary is preferred when it shares the node's
  // zone.
  EXPECT_EQ(NotifyOwnAddress(node, primary), primary);
}

TEST(Notify, ReportMatchesGolden) {
  TNodeBookRec node{};
  node.Addr = A(2, 200, 5, 7);
  node.AreafixNotifyFlags = 1;  // Hold, no Direct
  const std::string text = BuildMailNotifyReport(
      node, A(2, 200, 1), {{"FIDONET", "FIDO.TEST"}, {"OTHERNET", "OTHER.CHAT"}}, {"Dear sysop,", ""}, 0x0012ABCD);
  const std::string golden = std::string(KZ_TEST_SOURCE_DIR) + "/golden/mnotify_report.txt";
  // With this variable set, the golden file is rewritten from the current text before it is read
  // below, so the comparison then only confirms the write.
  if (std::getenv("KZ_UPDATE_GOLDEN")) WriteFile(golden, text);
  // The PID identifier follows the build's version; the rest is fixed.
  const std::string normal =
      std::regex_replace(text, std::regex("PID: KZ/Win v3\\.0pr KZECHO [0-9.]+"), "PID: KZ/Win v3.0pr KZECHO VERSION");
  const std::string want = std::regex_replace(ReadFile(golden), std::regex("PID: KZ/Win v3\\.0pr KZECHO [0-9.]+"),
                                              "PID: KZ/Win v3.0pr KZECHO VERSION");
  EXPECT_EQ(normal, want);
  // INTL carries no points: the node's point 7 goes into TOPT, and FMPT is absent because the own
  // address has none. The serial is padded to eight hex digits.
  EXPECT_NE(text.find("\x01INTL 2:200/5 2:200/1\n\x01TOPT 7\n\x01MSGID 2:200/1 0012ABCD\n\n"), std::string::npos);

  node.AreafixNotifyFlags = 4;
  const std::string direct = BuildMailNotifyReport(node, A(2, 200, 1, 3), {{"FIDONET", "FIDO.TEST"}}, {}, 1);
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the F of FMPT would be read as part of it.
  EXPECT_NE(direct.find("\x01"
                        "FMPT 3\n\x01TOPT 7\n\x01MSGID 2:200/1.3 00000001\n\x01"
                        "FLAGS DIR\n"),
            std::string::npos);
}

// The run over real databases, with the post replaced by a record.
class PostRecorder : public TDataProcessor {
 public:
  using TDataProcessor::TDataProcessor;
  std::vector<std::pair<std::string, TNotifyPost>> posts;
  bool EnsureHostLogin() override { return true; }

 protected:
  int32_t PostNotifyReport(const std::string& text, const TNotifyPost& post) override {
    posts.emplace_back(text, post);
    // Numbers start at 101 for the first post, which is the message number the log check below
    // expects.
    return static_cast<int32_t>(posts.size()) + 100;
  }
};

TEST(Notify, WhoGetsAReport) {
  EnsureIsam();
  TempDir dir;
  const std::string sys = dir.Sub("SYSTEM");
  SysDirScope scope(sys);
  // Each row after the first changes one condition of the reported node, so an unexpected post
  // points to the condition that was ignored.
  struct NodeCase {
    TFtnAddr addr;
    uint8_t inactive, mailInactive, notify;
    bool linked;
    bool reported;
  } cases[] = {
      {A(1, 1, 1), 0, 0, 1, true, true},  {A(1, 1, 2), 1, 0, 1, true, false},  {A(1, 1, 3), 0, 1, 1, true, false},
      {A(1, 1, 4), 0, 0, 0, true, false}, {A(1, 1, 5), 0, 0, 1, false, false},
  };
  {
    // The inner block closes both databases before the run starts.
    TNBBase nodes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    ASSERT_TRUE(nodes.IsOpen && links.IsOpen);
    for (const NodeCase& c : cases) {
      TNodeBookRec r{};
      r.Addr = c.addr;
      r.Inactive = c.inactive;
      r.MailInactive = c.mailInactive;
      r.AreafixNotify = c.notify;
      int32_t ref = 0;
      ASSERT_GT(nodes.AddNode(ref, r), 0);
      if (c.linked) {
        TEchoLinkRec l{};
        l.NetName = "FIDONET";
        l.Tag = "FIDO.TEST";
        l.Node = c.addr;
        ASSERT_GE(links.AddLink(l), 0);
      }
    }
  }
  TRecView view;
  PostRecorder dp(view, dir.Path());
  dp.WorkPath = dir.Sub("work");
  dp.Cfg.NetmailConference = 1;
  dp.Cfg.MainAddr.address = A(1, 1, 0);
  ASSERT_TRUE(dp.OpenLogFile());
  EXPECT_TRUE(dp.MailEchoNotifyRun());
  ASSERT_EQ(dp.posts.size(), 1u);
  EXPECT_EQ(dp.posts[0].second.To, A(1, 1, 1));
  EXPECT_EQ(dp.posts[0].second.Conference, 1);
  const auto log = Lines(ReadFile(dir.Path() + "KZECHO.LOG"));
  EXPECT_TRUE(Contains(log, " - Node: 1:1/1   Total Echos: 1"));
  EXPECT_TRUE(Contains(log, " # Netmail Message Posted Msg# 101"));
  // The node without links must not appear in the log at all, not merely go without a report.
  for (const auto& l : log) EXPECT_EQ(l.find("1:1/5"), std::string::npos) << l;
  // The run must leave neither its work file nor an active process name behind.
  EXPECT_FALSE(Exists(dp.WorkPath + "$notify.rpt"));
  EXPECT_TRUE(dp.ActiveProcess.empty());
}

}  // namespace
