// What a session sent when its line dies: each file the remote confirms is
// recorded on disk before the next one starts, and the line's next run
// settles the killed session from that record. A confirmed file is delivered
// and never sent again; one the remote did not confirm is sent in the next
// session. Debian's rz receives (on a socketpair behind a pseudo-terminal);
// the line is a helper process killed with SIGKILL at each step of its
// bookkeeping in turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/kzfuncs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "ftn/tests/ftn_test_util.h"
#include "ifcicopeer.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "mailer/sentrec.h"
#include "mailer/sessout.h"
#include "peerline.h"
#include "sessmailline.h"

namespace fs = std::filesystem;
using ftntest::ReadEntries;
using netscantest::LoggedScanner;
using netscantest::NetSystem;

namespace {

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A system with mail for 99:1/1: a netmail that attaches a file to be
// killed once sent, a plain netmail, a bundle to be killed once sent and a
// file attach to be kept. In the send list: the netmail packet, the
// netmail's file, the bundle, the attach.
class KilledSessionMail : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    if (line.Port != nullptr) ClosePort(line.Port);
    line.Port = nullptr;
    peer.Close();
    ClearLineArray();
  }

  void Fresh() {
    TearDown();
    net = std::make_unique<NetSystem>();
    net->cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    for (const char* d : {"OUT", "FILES", "IN", "WORK", "SEMA", "PEER/1", "PEER/2"})
      fs::create_directories(net->root / d);
    cfg = net->cfg;
    cfg.EchoOutPath.assign(net->root / "OUT/");
    cfg.FilesPath.assign(net->root / "FILES/");
    cfg.InboundPath.assign(net->root / "IN/");
    cfg.WorkPath.assign(net->root / "WORK/");
    cfg.SemaphorePath.assign(net->root / "SEMA/");
    cfg.NetmailConference = 0xFFFF;
    cfg.SysopName.assign("Ola Sysop");
    kztest::SetUpCalledLine(line, cfg);
    line.AttachSink(&sink);

    kztest::WriteFile(Attach(), attachBytes);
    net->WriteMsg("1.MSG", kAttrLocal | kAttrFileAttached, 1, 1, {"MSGID: 99:9/9 00000001", "FLAGS KFS"}, Attach());
    net->WriteMsg("2.MSG", kAttrLocal, 1, 1, {"MSGID: 99:9/9 00000002"}, "Plain netmail");
    LoggedScanner scanner(1, net->cfg);
    TNetScanStats stats;
    ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
    kztest::WriteFile(Bundle(), bundleBytes);
    ASSERT_TRUE(QueueEchoBundle("99:1/1", Bundle(), static_cast<int32_t>(kMailKillFile), 0));
    kztest::WriteFile(Kept(), keptBytes);
    TFatQueRec r{};
    r.Dest = StrToAddr("99:1/1");
    r.Files.assign(Kept());
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }

  std::string Attach() const { return net->root / "FILES/ATTACH1.BIN"; }
  std::string Bundle() const { return net->root / "OUT/0001ABCD.MO0"; }
  std::string Kept() const { return net->root / "FILES/KEPT.BIN"; }
  // Where rz receives in the killed session (1) and in the next one (2).
  std::string PeerDir(int session) const { return net->root / ("PEER/" + std::to_string(session)); }
  std::string Record() const { return SessionSentRecordPath(cfg.WorkPath.str(), 5); }

  // The helper line sends to rz and dies at step KillAt (0: never); its
  // exit status and the steps it printed.
  int KilledSend(int killAt, std::vector<std::string>& steps) {
    const std::string cfgFile = net->root / "line.cfg";
    kztest::WriteFile(cfgFile, std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg));
    EXPECT_TRUE(peer.Start(PeerDir(1), "rz -q -b -E"));
    pid_t pid = ifcicotest::Spawn({std::string(KZ_BIN_DIR) + "/mailer_helper_sendkill", net->sys + "/", cfgFile,
                                   peer.Link(), std::to_string(killAt)},
                                  net->root / "helper.err", net->root / "helper.out");
    const int status = ifcicotest::WaitChild(pid, std::chrono::seconds(120));
    peer.Close();
    peer.PeerResult(30000);  // rz sees the line go and ends
    steps.clear();
    const std::string out = kztest::ReadFile(net->root / "helper.out");
    helperLog = out + kztest::ReadFile(net->root / "helper.err");
    for (size_t p = out.find("step "); p != std::string::npos; p = out.find("\nstep ", p + 1)) {
      const size_t b = out[p] == '\n' ? p + 1 : p;
      steps.push_back(out.substr(b, out.find('\n', b) - b));
    }
    return status;
  }

  // The line's next session, in this process: rz takes what is left.
  bool NextSession() {
    EXPECT_TRUE(peer.Start(PeerDir(2), "rz -q -b -E"));
    EXPECT_TRUE(peer.Open(line.Port));
    const bool sent = SendSessionMail(line);
    if (sent) {
      EXPECT_EQ(peer.PeerResult(30000), 0) << peer.PeerErrors();
    }
    peer.Close();
    return sent;
  }

  // How many files rz holds with these bytes, and how many times its files
  // carry Text, over both sessions.
  size_t PeerCopies(const std::string& bytes) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(net->root / "PEER"))
      n += e.is_regular_file() && kztest::ReadFile(e.path().string()) == bytes;
    return n;
  }
  size_t PeerHolds(const std::string& text) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(net->root / "PEER"))
      if (e.is_regular_file()) n += CountOf(kztest::ReadFile(e.path().string()), text);
    return n;
  }

  // Everything delivered once, the queues settled, the line's work gone.
  void EverythingWentOnce() {
    EXPECT_EQ(PeerHolds("MSGID: 99:9/9 00000001"), 1u) << Log() << helperLog;
    EXPECT_EQ(PeerHolds("MSGID: 99:9/9 00000002"), 1u) << Log() << helperLog;
    EXPECT_EQ(PeerCopies(attachBytes), 1u) << Log() << helperLog;
    EXPECT_EQ(PeerCopies(bundleBytes), 1u) << Log() << helperLog;
    EXPECT_EQ(PeerCopies(keptBytes), 1u) << Log() << helperLog;
    for (const auto& r : net->Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent) << r.MsgNum;
    for (const auto& r : ReadEntries<TFatQueRec>(net->sys + "/" + kFatQueueFile)) {
      EXPECT_EQ(r.Status, kQueDeleted) << r.Files.str();
      EXPECT_EQ(r.Flags & kMailLocked, 0u) << r.Files.str();
    }
    for (const auto& r : ReadEntries<TMailQueRec>(net->sys + "/" + kMailQueueFile))
      EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
    EXPECT_FALSE(fs::exists(Attach())) << "killed once sent";
    EXPECT_FALSE(fs::exists(Bundle())) << "killed once sent";
    EXPECT_TRUE(fs::exists(Kept()));
    EXPECT_FALSE(fs::exists(Record()));
    const std::string out = SessionOutDir(cfg.WorkPath.str(), 5);
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  }

  std::string Log() {
    std::string s;
    for (const auto& t : sink.LogTexts()) s += t + "\n";
    return s;
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  std::unique_ptr<NetSystem> net;
  TKZConfig cfg{};
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
  kztest::TPeerLine peer;
  std::string helperLog;
  const std::string attachBytes = kztest::TestBytes(70000, 1);
  const std::string bundleBytes = kztest::TestBytes(50000, 2);
  const std::string keptBytes = kztest::TestBytes(30000, 3);
};

// The line dies at every step of its bookkeeping, from the remote's first
// confirmation (the netmail packet) to the end of its after-send pass. The
// next session sends only what the remote did not confirm: in the end rz
// holds each netmail once and each file once, and every queue entry is Sent.
TEST_F(KilledSessionMail, AKillAtAnyStepAfterAConfirmationSendsNothingTwice) {
  std::vector<std::string> steps;
  ASSERT_EQ(KilledSend(0, steps), 0) << helperLog;
  // The release of what an earlier session left (nothing), four files
  // confirmed and settled, the OUT directory, two netmail entries, the
  // attach and the bundle entry, the end.
  size_t confirmed = 0;
  for (const std::string& st : steps) confirmed += st.find(" confirmed") != std::string::npos;
  EXPECT_EQ(confirmed, 4u) << helperLog;
  EXPECT_EQ(steps.back(), "step " + std::to_string(steps.size()) + " finished");
  EverythingWentOnce();
  const size_t total = steps.size();
  for (size_t k = 1; k <= total; ++k) {
    Fresh();
    std::vector<std::string> passed;
    ASSERT_EQ(KilledSend(static_cast<int>(k), passed), 128 + SIGKILL) << helperLog;
    ASSERT_EQ(passed.size(), k) << helperLog;
    SCOPED_TRACE("killed at " + passed.back());
    NextSession();
    EverythingWentOnce();
    if (HasFailure()) return;
  }
}

// The remote's file list (.FAT) names a file to delete once sent ("#") and
// one to keep. The line dies at every step from its first on: the list is
// never lost. The next session sends what the remote did not confirm; rz
// holds each listed file once, and the list is gone once all of it went.
TEST_F(KilledSessionMail, AFileListKilledAtAnyStepLosesNothingAndSendsNothingTwice) {
  // (Each run has a root of its own.)
  std::string list, gone, kept;
  const std::string goneBytes = kztest::TestBytes(40000, 4), keptBytes2 = kztest::TestBytes(20000, 5);
  auto withList = [&] {
    list = net->root / "WORK/00010001.FAT";
    gone = net->root / "FILES/LISTED1.BIN";
    kept = net->root / "FILES/LISTED2.BIN";
    kztest::WriteFile(gone, goneBytes);
    kztest::WriteFile(kept, keptBytes2);
    kztest::WriteFile(list, "#" + gone + "\r\n" + kept + "\r\n");
  };
  auto listWentOnce = [&] {
    EverythingWentOnce();
    EXPECT_EQ(PeerCopies(goneBytes), 1u) << Log() << helperLog;
    EXPECT_EQ(PeerCopies(keptBytes2), 1u) << Log() << helperLog;
    EXPECT_FALSE(fs::exists(gone)) << "deleted once sent";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(list)) << kztest::ReadFile(list);
  };
  withList();
  std::vector<std::string> steps;
  ASSERT_EQ(KilledSend(0, steps), 0) << helperLog;
  listWentOnce();
  const size_t total = steps.size();
  for (size_t k = 1; k <= total; ++k) {
    Fresh();
    withList();
    std::vector<std::string> passed;
    ASSERT_EQ(KilledSend(static_cast<int>(k), passed), 128 + SIGKILL) << helperLog;
    ASSERT_EQ(passed.size(), k) << helperLog;
    SCOPED_TRACE("killed at " + passed.back());
    ASSERT_TRUE(fs::exists(list) || PeerCopies(goneBytes) + PeerCopies(keptBytes2) == 2u) << "the list was lost";
    NextSession();
    listWentOnce();
    if (HasFailure()) return;
  }
}

// The line dies right after the remote confirmed the netmail packet; its
// next run, which takes up the killed session first, dies too, at each step
// of that take-over in turn. The run after it still sends nothing twice: the
// netmail's file waits in the attach queue once, however often its queueing
// was cut short.
TEST_F(KilledSessionMail, ATakeOverKilledAtAnyStepSendsNothingTwice) {
  std::vector<std::string> steps, again;
  ASSERT_EQ(KilledSend(0, steps), 0) << helperLog;
  size_t packet = 0;  // the step of the packet's confirmation
  while (packet < steps.size() && steps[packet].find(" confirmed") == std::string::npos) ++packet;
  ASSERT_LT(packet, steps.size());
  // How many steps the take-over has.
  Fresh();
  ASSERT_EQ(KilledSend(static_cast<int>(packet + 1), steps), 128 + SIGKILL) << helperLog;
  ASSERT_EQ(KilledSend(0, again), 0) << helperLog;
  size_t takeOver = 0;
  while (takeOver < again.size() && again[takeOver].find(" finished") == std::string::npos) ++takeOver;
  ASSERT_LT(takeOver, again.size());
  EXPECT_NE(helperLog.find("! Confirmed by the remote before the line stopped: #"), std::string::npos) << helperLog;
  for (size_t k = 1; k <= takeOver + 1; ++k) {
    Fresh();
    ASSERT_EQ(KilledSend(static_cast<int>(packet + 1), steps), 128 + SIGKILL) << helperLog;
    ASSERT_EQ(KilledSend(static_cast<int>(k), again), 128 + SIGKILL) << helperLog;
    SCOPED_TRACE("take-over killed at " + again.back());
    NextSession();
    EverythingWentOnce();
    if (HasFailure()) return;
  }
}

// A record that a crash left with a damaged last line: what stands before the
// damage is delivered, what follows it is sent again, and the line says so.
TEST_F(KilledSessionMail, ARecordEndingInDamageDeliversWhatStandsBeforeIt) {
  // The killed session: everything selected and locked, the netmail packet
  // confirmed, then a line cut short.
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
  ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", AddBackSlash(cfg.EchoOutPath.str()), nullptr), 1);
  ASSERT_EQ(AddSessionAttaches(list, line), 1);
  const std::string pkt = list->Head->KeyStr();
  ASSERT_EQ(pkt[0], '#');
  DisposeStrList(list);
  std::string why;
  ASSERT_TRUE(AppendSentRecord(Record(), {pkt, "", 1000, 500, {}}, why)) << why;
  ASSERT_TRUE(AppendSentRecord(Record(), {Bundle(), kOk2Kill, bundleBytes.size(), 500, {}}, why)) << why;
  std::string text = kztest::ReadFile(Record());
  text[text.size() - 5] ^= 1;  // the bundle's line no longer matches its CRC
  kztest::WriteFile(Record(), text);

  ASSERT_TRUE(ReleaseInterruptedSession(line));
  EXPECT_TRUE(Logged("! Confirmed by the remote before the line stopped: " + pkt)) << Log();
  EXPECT_TRUE(Logged(Record() + " ends in damage")) << Log();
  EXPECT_FALSE(Logged("Pkt was not deleted")) << Log();
  // Both netmails went; the first one's file waits in the attach queue.
  for (const auto& r : net->Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent) << r.MsgNum;
  size_t waiting = 0;
  for (const auto& r : ReadEntries<TFatQueRec>(net->sys + "/" + kFatQueueFile))
    waiting += r.Status != kQueDeleted && (r.Flags & kMailLocked) == 0;
  EXPECT_EQ(waiting, 2u) << "the netmail's file and the attach";
  for (const auto& r : ReadEntries<TMailQueRec>(net->sys + "/" + kMailQueueFile))
    EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), 0u) << "not confirmed: it goes again";
  EXPECT_TRUE(fs::exists(Bundle()));
  EXPECT_TRUE(fs::exists(Attach()));
  EXPECT_FALSE(fs::exists(Record()));

  // Taken up again (a second release finds nothing), then sent: the netmail
  // does not go again.
  EXPECT_FALSE(ReleaseInterruptedSession(line));
  ASSERT_TRUE(NextSession());
  EXPECT_EQ(PeerHolds("MSGID: 99:9/9 0000000"), 0u);
  EXPECT_EQ(PeerCopies(attachBytes), 1u);
  EXPECT_EQ(PeerCopies(bundleBytes), 1u);
  EXPECT_EQ(PeerCopies(keptBytes), 1u);
}

// The line died after the remote confirmed the netmail packet, the
// netmail's file and the bundle, before its after-send pass. Meanwhile a new
// bundle took the old one's name. The next run delivers all three, deletes
// the netmail's file as the message asks, and leaves the new bundle alone.
TEST_F(KilledSessionMail, AConfirmedFileMadeAnewAfterTheKillIsLeftAlone) {
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 2);
  ASSERT_EQ(AddSessionBundles(true, list, 5, true, false, "99:1/1", AddBackSlash(cfg.EchoOutPath.str()), nullptr), 1);
  const std::string pkt = list->Head->KeyStr();
  DisposeStrList(list);
  std::string why;
  ASSERT_TRUE(AppendSentRecord(Record(), {pkt, "", 1000, 500, {}}, why)) << why;
  ASSERT_TRUE(AppendSentRecord(Record(), {Attach(), kOk2Kill, attachBytes.size(), 500, IdentityOf(Attach())}, why));
  ASSERT_TRUE(AppendSentRecord(Record(), {Bundle(), kOk2Kill, bundleBytes.size(), 500, IdentityOf(Bundle())}, why));
  const std::string fresh = kztest::TestBytes(bundleBytes.size(), 9);
  kztest::WriteFile(Bundle() + ".new", fresh);
  ASSERT_EQ(::rename((Bundle() + ".new").c_str(), Bundle().c_str()), 0);

  ASSERT_TRUE(ReleaseInterruptedSession(line));
  EXPECT_TRUE(Logged("! Not deleted or emptied, changed since it was sent: " + Bundle())) << Log();
  EXPECT_EQ(kztest::ReadFile(Bundle()), fresh);
  EXPECT_FALSE(fs::exists(Attach()));
  for (const auto& r : net->Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent) << r.MsgNum;
  for (const auto& r : ReadEntries<TMailQueRec>(net->sys + "/" + kMailQueueFile))
    EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
}

}  // namespace
