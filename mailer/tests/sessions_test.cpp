// Our answering end against our calling end over the in-memory pair: files
// move both ways with EMSI, WaZOO and FTS-0001 (received netmail tossed into a
// host server in this process), a caller that lists an address it has not proven is served only for
// its own addresses, and a caller whose password failed is kept to its special
// inbound with nothing sent to it and its polls left queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "common/attrlib.h"
#include "common/datelib.h"
#include "common/qoapi.h"
#include "common/qscanlib.h"
#include "common/querecs.h"
#include "engine/fidomsg.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/apmem.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc1.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "mailer/rcvdemsi.h"
#include "mailer/sesshand.h"
#include "mailer/xferfunc.h"
#include "sessdouble.h"
#include "sessfiles.h"
#include "sessnetmail.h"
#include "sesslink.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

using sesstest::HoldsBytes;
using sesstest::Pattern;
using sesstest::ReadAll;
using sesstest::WriteAll;

// Whether a line of the log holds Text.
bool Mentions(LineLog& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// One end: a line record with its own directories and identity.
struct End {
  explicit End(const std::string& root) : Root(root) {
    for (const char* d : {"/work", "/in", "/echo", "/tics", "/files"}) fs::create_directories(root + d);
    Line = std::make_unique<TNodeRec>();
    TNodeRec& l = *Line;
    Log.Attach(l);
    l.Directory = &Dir;
    l.HandOver = &HandOver;
    l.Cfg.EnableMailer = 1;  // answer mailers
    l.Cfg.Zmodem8K = 1;  // ZedZap
    l.Cfg.HandshakeMethods = 31;
    l.Cfg.AllowFileRequests = 1;
    l.Cfg.WorkPath = root + "/work/";
    l.Cfg.InboundPath = root + "/in/";
    l.Cfg.EchoInPath = root + "/echo/";
    l.Cfg.TicsInPath = root + "/tics/";
    l.HostNode = 1;
  }
  std::string Root;
  std::unique_ptr<TNodeRec> Line;
  LineLog Log;
  FakeDirectory Dir;
  RecordingHandOver HandOver;
};

class OurTwoEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    CharReadySleep = 5;
    char dir[] = "/tmp/kztwoendsXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(SetSystemDir(dir_));
    static int serial = 0;
    link_ = std::make_unique<MemLink>("ENDS-" + TestName() + std::to_string(++serial));
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portC_, link_->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portA_, link_->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    caller_ = std::make_unique<End>(dir_ + "/caller");
    answerer_ = std::make_unique<End>(dir_ + "/answerer");
    TNodeRec& c = *caller_->Line;
    TNodeRec& a = *answerer_->Line;
    c.Port = portC_;
    a.Port = portA_;
    SetIdentity(c, "2:280/5555", "Tarnhaven", "Ada Lovelace", "Tarnhaven");
    SetIdentity(a, "1:153/7715", "Far Side", "Grace Hopper", "Arlington");
    caller_->Dir.Akas = "2:280/5556";
    c.PollAddress = "1:153/7715";
    c.SessionPassword = "Sekrit";
    answerer_->Dir.NodeBook["2:280/5555"] = TNodeBookInfo{"", "Sekrit", "", 0};
    ClearSessionData(c);
    ClearSessionData(a);
  }
  void TearDown() override {
    link_->Drop();
    if (portA_ != nullptr) PortDriverTable.DrvClose(portA_);
    if (portC_ != nullptr) PortDriverTable.DrvClose(portC_);
    link_.reset();
    CharReadySleep = savedSleep_;
    if (!HasFailure()) fs::remove_all(dir_);
  }
  void Prepare(uint8_t types) {
    TNodeRec& c = *caller_->Line;
    TNodeRec& a = *answerer_->Line;
    uint8_t answerTypes = types;
    SetSessionTypes(a, answerTypes);
    a.Cfg.HandshakeMethods = types;
    c.CallSessionTypes = types;
    PresetRemoteEmsi(c, c.PollAddress, c.SessionPassword);
    SetSessionTypes(c, c.CallSessionTypes);
    BuildLocalEmsi(c, c.PollAddress, false);
  }
  // Runs both sessions; the caller's result.
  int32_t Run() {
    auto answer = std::async(std::launch::async, [this] { AnswerSession(*answerer_->Line); });
    const int32_t r = CallSession(*caller_->Line);
    link_->Drop();
    answer.get();
    return r;
  }
  void QueuePoll(const TFtnAddr& addr) {
    TQueScanner s(dir_, answerer_->Line->Cfg);
    s.Lookup = nullptr;
    ASSERT_TRUE(s.QueuePoll(1, addr, false, true, false, false, false));
  }
  // Live poll entries of the queue by address text.
  std::vector<std::string> LivePolls() {
    const std::string data = ReadAll(dir_ + "/" + kPollQueueFile);
    std::vector<std::string> out;
    for (size_t at = 0; at + sizeof(TPollQueRec) <= data.size(); at += sizeof(TPollQueRec)) {
      TPollQueRec r;
      std::memcpy(static_cast<void*>(&r), data.data() + at, sizeof r);
      if (r.Status == kQueLive) out.push_back(AddrToStr(r.Addr));
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<MemLink> link_;
  TPortRec* portC_ = nullptr;
  TPortRec* portA_ = nullptr;
  std::unique_ptr<End> caller_, answerer_;
  int32_t savedSleep_ = 30;
};

// Received names are stored upper-cased.
TEST_F(OurTwoEnds, FilesMoveBothWays) {
  struct Case {
    const char* what;
    uint8_t types;
    uint8_t verdict;
  };
  for (const Case k : {Case{"EMSI", kStEmsi, 5}, Case{"WaZOO", kStWazoo, 3}}) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    answerer_->Dir.Nodelist["2:280/5556"] = TNodelistIdent{};  // the AKA is listed
    Prepare(k.types);
    QueuePoll(TFtnAddr{2, 280, 5555, 0});
    QueuePoll(TFtnAddr{2, 280, 5556, 0});
    QueuePoll(TFtnAddr{2, 280, 9999, 0});
    const std::string up = caller_->Root + "/files/tocalled.bin";
    const std::string down = answerer_->Root + "/files/tocaller.bin";
    WriteAll(up, Pattern(150000, 1));
    WriteAll(down, Pattern(90000, 2));
    caller_->HandOver.ToSend = {up};
    answerer_->HandOver.ToSend = {down};

    EXPECT_EQ(Run(), 1) << caller_->Log.All();
    EXPECT_EQ(answerer_->Line->RemoteKind, k.verdict) << answerer_->Log.All();
    EXPECT_TRUE(HoldsBytes(answerer_->Root + "/in/TOCALLED.BIN", Pattern(150000, 1))) << answerer_->Log.All();
    EXPECT_TRUE(HoldsBytes(caller_->Root + "/in/TOCALLER.BIN", Pattern(90000, 2))) << caller_->Log.All();
    EXPECT_EQ(caller_->HandOver.MailCalls.load(), 1);
    EXPECT_EQ(answerer_->HandOver.MailCalls.load(), 1);
    // Both ends send with the line's ZedZap setting, the caller (which sends
    // first, before it has received anything) too.
    EXPECT_TRUE(caller_->HandOver.ZedZapAtSend.load());
    EXPECT_TRUE(answerer_->HandOver.ZedZapAtSend.load());
    EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
    EXPECT_TRUE(caller_->Log.Has(NormalTerminationText())) << caller_->Log.All();
    EXPECT_TRUE(caller_->Line->CallConnected);
    // The caller's polls are gone, another node's stays; a Hello carries the main address only.
    const std::vector<std::string> left = k.types == kStEmsi ? std::vector<std::string>{"2:280/9999"}
                                                             : std::vector<std::string>{"2:280/5556", "2:280/9999"};
    EXPECT_EQ(LivePolls(), left);
  }
}

TEST_F(OurTwoEnds, NothingToSendEitherWay) {
  Prepare(kStEmsi);
  EXPECT_EQ(Run(), 1) << caller_->Log.All();
  EXPECT_EQ(answerer_->Line->RemoteKind, 5);
  EXPECT_TRUE(caller_->Log.Has("Nothing to Send from 2:280/5555 to 1:153/7715")) << caller_->Log.All();
  EXPECT_TRUE(caller_->Log.Has("Nothing Received")) << caller_->Log.All();
  EXPECT_TRUE(answerer_->Log.Has("Nothing to Send from 1:153/7715 to 2:280/5555")) << answerer_->Log.All();
  EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
}

// The line drops while the caller's file is on its way: both ends stop (no
// normal end), nothing half-received is passed on and the caller keeps its
// polls queued.
TEST_F(OurTwoEnds, CarrierLostDuringATransferEndsBothSessions) {
  for (const uint8_t types : {kStEmsi, kStWazoo}) {
    SCOPED_TRACE(types == kStEmsi ? "EMSI" : "WaZOO");
    TearDown();
    SetUp();
    Prepare(types);
    QueuePoll(TFtnAddr{2, 280, 5555, 0});
    const std::string up = caller_->Root + "/files/big.bin";
    WriteAll(up, Pattern(24u << 20, 5));
    caller_->HandOver.ToSend = {up};
    // Drop the line once the answering end holds part of the file.
    std::atomic<bool> dropped{false}, stop{false};
    std::thread watcher([&] {
      while (!stop) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(answerer_->Root, ec))
          if (e.is_regular_file(ec) && kztest::SizeOrZero(e.path()) > (1u << 20) && !dropped) {
            link_->Drop();
            dropped = true;
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto answer = std::async(std::launch::async, [this] { AnswerSession(*answerer_->Line); });
    const int32_t r = CallSession(*caller_->Line);
    link_->Drop();
    answer.get();
    stop = true;
    watcher.join();
    ASSERT_TRUE(dropped.load()) << "the transfer ended before the line could be dropped";
    EXPECT_EQ(r, -1) << caller_->Log.All();
    EXPECT_TRUE(caller_->Log.Has("! Remote Carrier Dropped (C)")) << caller_->Log.All();
    EXPECT_TRUE(answerer_->Log.Has("! Remote Carrier Dropped (R)")) << answerer_->Log.All();
    EXPECT_FALSE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
    EXPECT_FALSE(fs::exists(answerer_->Root + "/in/BIG.BIN") &&
                 fs::file_size(answerer_->Root + "/in/BIG.BIN") == (24u << 20))
        << "the whole file cannot have arrived";
    EXPECT_EQ(LivePolls(), std::vector<std::string>{"2:280/5555"}) << "a broken session cancels no poll";
  }
}

TEST_F(OurTwoEnds, AnAddressTheCallerHasNotProvenIsLeftOut) {
  caller_->Dir.Akas = "2:280/7777";
  answerer_->Dir.NodeBook["2:280/7777"] = TNodeBookInfo{"", "Other", "", 0};
  Prepare(kStEmsi);
  QueuePoll(TFtnAddr{2, 280, 5555, 0});
  QueuePoll(TFtnAddr{2, 280, 7777, 0});
  EXPECT_EQ(Run(), 1) << caller_->Log.All();
  EXPECT_EQ(answerer_->Line->RemoteAddrList, "2:280/5555") << answerer_->Log.All();
  EXPECT_TRUE(answerer_->Log.Has("! Address Not Proven, Left Out of the Session: 2:280/7777")) << answerer_->Log.All();
  EXPECT_EQ(answerer_->HandOver.MailCalls.load(), 1);
  EXPECT_EQ(LivePolls(), std::vector<std::string>{"2:280/7777"});
  for (const auto& l : answerer_->Log.Lines()) EXPECT_EQ(l.find("Other"), std::string::npos) << l;
}

// A caller whose password failed and whose node book entry names a special
// inbound: the answering end receives into that directory only. Our own
// calling end stops at the refusal, so the caller here goes on as a hostile
// one would: it sends after the handshake and then takes what it is given.
TEST_F(OurTwoEnds, ACallerWithAWrongPasswordIsKeptToItsSpecialInbound) {
  const std::string special = answerer_->Root + "/special";
  answerer_->Dir.NodeBook["2:280/5555"] = TNodeBookInfo{"", "Right", special, 0};
  answerer_->HandOver.ToSend = {answerer_->Root + "/files/never.bin"};
  WriteAll(answerer_->Root + "/files/never.bin", "not for you");
  Prepare(kStEmsi);
  QueuePoll(TFtnAddr{2, 280, 5555, 0});
  const std::string pkt = caller_->Root + "/files/0000ABCD.PKT";
  const std::string reqf = caller_->Root + "/files/00990001.REQ";
  const std::string other = caller_->Root + "/files/README.TXT";
  WriteAll(pkt, Pattern(3000, 4));
  WriteAll(reqf, "secret.zip\r\n");
  WriteAll(other, Pattern(5000, 5));

  auto answer = std::async(std::launch::async, [this] { AnswerSession(*answerer_->Line); });
  TNodeRec& c = *caller_->Line;
  ASSERT_EQ(WakeUpRemote(c), 2) << caller_->Log.All();
  TTickTimer t1;
  NewTimerSecs(t1, 60);
  EXPECT_EQ(EmsiCall(c, t1), -3) << caller_->Log.All();
  const std::string ack = std::string(kEmsiAck) + "\r";
  ASSERT_TRUE(SessSend(c, ack + ack));
  c.RefreshTransferPaths();
  TStrList* list = nullptr;
  for (const auto& f : {pkt, reqf, other}) StrListAdd(StrNewCopy(f), list, nullptr, nullptr, 0);
  EXPECT_TRUE(SendFiles(c, list, ""));
  DisposeStrList(list);
  EXPECT_FALSE(ReceiveFiles(c)) << "nothing is sent to it";
  link_->Drop();
  answer.get();

  TNodeRec& a = *answerer_->Line;
  EXPECT_TRUE(a.PasswordFailed);
  EXPECT_TRUE(answerer_->Log.Has("! Special Inbound Directory: " + special)) << answerer_->Log.All();
  EXPECT_TRUE(HoldsBytes(special + "/0000ABCD.PKT", Pattern(3000, 4)));
  EXPECT_TRUE(HoldsBytes(special + "/00990001.REQ", "secret.zip\r\n"));
  EXPECT_TRUE(HoldsBytes(special + "/README.TXT", Pattern(5000, 5)));
  EXPECT_TRUE(fs::is_empty(answerer_->Root + "/work")) << "nothing in the work directory to toss";
  EXPECT_TRUE(fs::is_empty(answerer_->Root + "/in"));
  EXPECT_EQ(answerer_->HandOver.MailCalls.load(), 0);
  EXPECT_FALSE(fs::exists(caller_->Root + "/in/never.bin"));
  EXPECT_EQ(LivePolls(), std::vector<std::string>{"2:280/5555"});
}

}  // namespace

namespace {

// The FTS-0001 steps of the suite, the rest from the recording double.
class FtscHandOver : public RecordingHandOver {
 public:
  bool FtscAnswerSession(TNodeRec& line) override {
    RecordingHandOver::FtscAnswerSession(line);
    return ::FtscAnswerSession(line);
  }
  bool FtscSendMail(TNodeRec& line) override {
    RecordingHandOver::FtscSendMail(line);
    return ::FTSC_SendMail(line);
  }
};

// FTS-0001 only: the answering end's 'C' every second starts the caller's
// packet; the receiver that takes over must not ask a second time.
TEST_F(OurTwoEnds, FtsOnlyTheIdentificationPacketArrivesWhole) {
  FtscHandOver c, a;
  caller_->Line->HandOver = &c;
  answerer_->Line->HandOver = &a;
  Prepare(kStFts);
  EXPECT_EQ(Run(), 1) << caller_->Log.All();
  EXPECT_EQ(answerer_->Line->RemoteKind, 2) << answerer_->Log.All();
  EXPECT_EQ(a.FtscAnswerCalls.load(), 1);
  EXPECT_EQ(c.FtscSendCalls.load(), 1);
  EXPECT_TRUE(caller_->Log.Has("Sending System Identification Packet (Type 2P)")) << caller_->Log.All();
  EXPECT_FALSE(Mentions(caller_->Log, "Transmit Error")) << caller_->Log.All();
  EXPECT_FALSE(Mentions(answerer_->Log, "Read PacketID I/O Error")) << answerer_->Log.All();
  EXPECT_TRUE(answerer_->Log.Has("Password-Protected FTS-0001 Session")) << answerer_->Log.All();
  EXPECT_EQ(answerer_->Line->RemoteAddrText, "2:280/5555");
  EXPECT_TRUE(answerer_->Log.Has("Nothing to Send from 1:153/7715 to 2:280/5555")) << answerer_->Log.All();
  EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
}

// A caller that proves no address - one found neither in the node book nor
// in the nodelist, or one whose password fails - ends none of our polls for
// the address it claims and is offered none of the mail queued for it (the
// queues are selected by RemoteAddrList), with EMSI, WaZOO and FTS-0001.
TEST_F(OurTwoEnds, AnUnprovenCallerEndsNoPollAndIsOfferedNoQueuedMail) {
  struct Protocol {
    const char* what;
    uint8_t types;
  };
  for (const Protocol p : {Protocol{"EMSI", kStEmsi}, Protocol{"WaZOO", kStWazoo}, Protocol{"FTS-0001", kStFts}}) {
    for (const bool unlisted : {true, false}) {
      SCOPED_TRACE(std::string(p.what) + (unlisted ? ", unlisted" : ", wrong password"));
      TearDown();
      SetUp();
      FtscHandOver c, a;
      caller_->Line->HandOver = &c;
      answerer_->Line->HandOver = &a;
      caller_->Dir.Akas.clear();
      if (unlisted) {
        answerer_->Dir.NodeBook.clear();
        caller_->Line->SessionPassword.clear();
      } else {
        answerer_->Dir.NodeBook["2:280/5555"] = TNodeBookInfo{"", "Right", "", 0};
      }
      Prepare(p.types);
      QueuePoll(TFtnAddr{2, 280, 5555, 0});
      Run();
      TNodeRec& l = *answerer_->Line;
      EXPECT_FALSE(l.RemoteProven) << answerer_->Log.All();
      EXPECT_EQ(LivePolls(), std::vector<std::string>{"2:280/5555"}) << answerer_->Log.All();
      if (unlisted) {
        EXPECT_TRUE(answerer_->Log.Has("! Address Not Proven, Left Out of the Session: 2:280/5555"))
            << answerer_->Log.All();
        EXPECT_EQ(l.RemoteAddrList.find("2:280/5555"), std::string::npos) << l.RemoteAddrList;
        EXPECT_EQ(l.RemoteEmsi.AddressList.str().find("2:280/5555"), std::string::npos);
      } else {
        EXPECT_TRUE(l.PasswordFailed) << answerer_->Log.All();
      }
    }
  }
}

// The answering end's session mail, which leaves LEFT unsent as a send list
// that kept queued mail back would (FinishSessionOutbound, PackSessionNetmail).
class LeavingHandOver : public RecordingHandOver {
 public:
  std::vector<TLeftFile> Left;
  bool SendSessionMail(TNodeRec& line) override {
    const bool sent = RecordingHandOver::SendSessionMail(line);
    line.SessionLeftFiles.insert(line.SessionLeftFiles.end(), Left.begin(), Left.end());
    return sent;
  }
};

// A proven caller ends our polls for it only when what we had for it went,
// judged as a call of ours is: queued mail kept back (a file missing or
// locked at its turn, a netmail kept because its attached file is missing)
// leaves the poll for our own call, which waits on that file; a packet the
// session made for itself (its mail stays queued and is packed anew) does
// not, and neither does what an earlier call left on the line. With EMSI and
// WaZOO.
TEST_F(OurTwoEnds, ACallerEndsOurPollOnlyWhenNoQueuedMailWasKeptBack) {
  struct Case {
    const char* what;
    std::vector<TLeftFile> left;   // what our session mail leaves
    std::vector<TLeftFile> stale;  // on the line before the call
    bool pollStays;
  };
  const TLeftFile missing{"/files/LOST.BIN", fsMissing, false, false};
  const TLeftFile packet{"/work/0000ABCD.PKT", fsFailed, false, true};
  const Case cases[] = {
      {"nothing left", {}, {}, false},
      {"a netmail's attach or a queued file missing", {missing}, {}, true},
      {"only a packet of the session's own", {packet}, {}, false},
      {"a packet of its own and a netmail's attach", {packet, missing}, {}, true},
      {"left by an earlier call", {}, {missing}, false},
  };
  for (const uint8_t types : {kStEmsi, kStWazoo}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(types == kStEmsi ? "EMSI, " : "WaZOO, ") + k.what);
      TearDown();
      SetUp();
      LeavingHandOver a;
      a.Left = k.left;
      answerer_->Line->HandOver = &a;
      answerer_->Line->SessionLeftFiles = k.stale;
      Prepare(types);
      QueuePoll(TFtnAddr{2, 280, 5555, 0});
      QueuePoll(TFtnAddr{2, 280, 9999, 0});
      EXPECT_EQ(Run(), 1) << caller_->Log.All();
      EXPECT_TRUE(answerer_->Line->RemoteProven) << answerer_->Log.All();
      EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
      EXPECT_EQ(a.MailCalls.load(), 1);
      const std::vector<std::string> live = k.pollStays ? std::vector<std::string>{"2:280/5555", "2:280/9999"}
                                                        : std::vector<std::string>{"2:280/9999"};
      EXPECT_EQ(LivePolls(), live) << answerer_->Log.All();
    }
  }
}

// The answering end's session mail, after which QUEUE runs: mail queued
// while the call runs, after its list was made.
class QueueingHandOver : public RecordingHandOver {
 public:
  std::function<void()> Queue;
  bool SendSessionMail(TNodeRec& line) override {
    const bool sent = RecordingHandOver::SendSessionMail(line);
    if (Queue) Queue();
    return sent;
  }
};

// A caller whose call delivers all we had ends our polls for it, unless mail
// for it was queued while the call ran (after its list was made): the poll
// that mail asked for (queued, or found live) stays. Hold mail and mail for
// another system end them as before.
TEST_F(OurTwoEnds, MailQueuedDuringACallersCallKeepsItsPolls) {
  // A bundle for ADDR with FLAGS, as the echo scanner queues one, with the
  // poll the queue scanner queues for it.
  auto queueBundle = [this](const char* addr, uint32_t flags) {
    TMailQueRec r{};
    r.Dest = StrToAddr(addr);
    r.BundleName.assign("0000ABCD.MO0");
    r.Flags = flags;
    r.EntryDate = NowDosStamp();
    r.Mark = kQueMark;
    std::string data = ReadAll(dir_ + "/" + kMailQueueFile);
    data.append(reinterpret_cast<const char*>(&r), sizeof r);
    WriteAll(dir_ + "/" + kMailQueueFile, data);
    TQueScanner s(dir_, answerer_->Line->Cfg);
    s.Lookup = nullptr;
    s.ScanBundleQueue();
  };
  struct Case {
    const char* what;
    uint8_t types;
    bool polled;         // the caller had a poll of ours
    const char* addr;    // of the bundle queued during the call (none: nullptr)
    uint32_t flags;
    std::vector<std::string> live;  // polls afterwards
  };
  const Case cases[] = {
      {"nothing queued", kStEmsi, true, nullptr, 0, {"2:280/9999"}},
      {"crash mail", kStEmsi, true, "2:280/5555", kMailCrash, {"2:280/5555", "2:280/9999"}},
      {"crash mail, WaZOO", kStWazoo, true, "2:280/5555", kMailCrash, {"2:280/5555", "2:280/9999"}},
      {"normal mail for a polled caller", kStEmsi, true, "2:280/5555", 0, {"2:280/5555", "2:280/9999"}},
      {"normal mail, no poll", kStEmsi, false, "2:280/5555", 0, {"2:280/9999"}},
      {"crash mail, no poll", kStEmsi, false, "2:280/5555", kMailCrash, {"2:280/9999", "2:280/5555"}},
      {"crash mail on hold", kStEmsi, true, "2:280/5555", kMailCrash | kMailHold, {"2:280/9999"}},
      {"crash mail for another system", kStEmsi, true, "2:280/7777", kMailCrash, {"2:280/9999", "2:280/7777"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    QueueingHandOver a;
    if (k.addr != nullptr) a.Queue = [&] { queueBundle(k.addr, k.flags); };
    answerer_->Line->HandOver = &a;
    Prepare(k.types);
    if (k.polled) QueuePoll(TFtnAddr{2, 280, 5555, 0});
    QueuePoll(TFtnAddr{2, 280, 9999, 0});
    NoteQueuedAtCall(*answerer_->Line);
    EXPECT_EQ(Run(), 1) << caller_->Log.All();
    EXPECT_TRUE(answerer_->Log.Has(NormalTerminationText())) << answerer_->Log.All();
    EXPECT_EQ(LivePolls(), k.live) << answerer_->Log.All();
    const bool stay = k.addr != nullptr && std::string(k.addr) == "2:280/5555" && (k.flags & kMailHold) == 0;
    EXPECT_EQ(answerer_->Log.Has("Mail for 2:280/5555 was queued during the call: its polls stay"), stay)
        << answerer_->Log.All();
  }
}

// The called end as a WaZOO-style called system: its mail holds a request
// file, and after sending it receives what the caller serves.
class RequestingHandOver : public RecordingHandOver {
 public:
  std::atomic<bool> ReceivedAnswers{false};
  bool SendSessionMail(TNodeRec& line) override {
    const bool sent = RecordingHandOver::SendSessionMail(line);
    ReceivedAnswers = ReceiveFiles(line);
    return sent;
  }
};

// The called system left a request for our second address: the calling end
// finds it by that address, hands it to the request processor and sends what
// it answered.
TEST_F(OurTwoEnds, ARequestFileNamedAfterOurSecondAkaIsServed) {
  RequestingHandOver called;
  answerer_->Line->HandOver = &called;
  const std::string req = answerer_->Root + "/files/011815B4.REQ";  // 2:280/5556
  WriteAll(req, "HELLO.TXT\r\n");
  called.ToSend = {req};
  const std::string hello = caller_->Root + "/files/HELLO.TXT";
  WriteAll(hello, Pattern(4000, 7));
  caller_->HandOver.ToServe = {hello};
  Prepare(kStEmsi);
  EXPECT_EQ(Run(), 1) << caller_->Log.All();
  EXPECT_EQ(caller_->HandOver.Served(), std::vector<std::string>{caller_->Root + "/work/011815B4.REQ"})
      << caller_->Log.All();
  EXPECT_TRUE(called.ReceivedAnswers.load()) << answerer_->Log.All();
  EXPECT_TRUE(HoldsBytes(answerer_->Root + "/in/HELLO.TXT", Pattern(4000, 7))) << answerer_->Log.All();
}

// A session that fails once it was detected - the line lost during the EMSI
// handshake, while the caller sends, while the answering end sends, while the
// caller answers a request, or a transfer that fails with the line still up -
// ends on both ends with a closing line that says it failed and why, never
// with "Normal Session Termination"; a file that did not go says why beside
// "Failed".
TEST_F(OurTwoEnds, AFailedSessionSaysSoInItsClosingLine) {
  enum class Fail { DuringEmsi, CallerSends, AnswererSends, RequestAnswer, ReceiverRefuses };
  struct Case {
    const char* what;
    Fail fail;
    const char* answererWhy;  // after "! Session Failed: "; a prefix
    const char* callerWhy;
  };
  const Case cases[] = {
      {"line lost during EMSI", Fail::DuringEmsi, "Remote Carrier Dropped During the Handshake",
       "Remote Carrier Dropped During the Handshake"},
      {"line lost while the caller sends", Fail::CallerSends, "Remote Carrier Dropped While Receiving",
       "Remote Carrier Dropped While Sending"},
      {"line lost while the answering end sends", Fail::AnswererSends, "Remote Carrier Dropped While Sending",
       "Remote Carrier Dropped While Receiving"},
      {"line lost while the caller answers a request", Fail::RequestAnswer, "Remote Carrier Dropped While Receiving",
       "Remote Carrier Dropped While Sending"},
      {"the receiver cannot store the file", Fail::ReceiverRefuses, "Receive Error (", "Transmit Error ("},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    Prepare(kStEmsi);
    RequestingHandOver called;
    // Drops the line once End holds more than a megabyte of a file.
    std::atomic<bool> dropped{false}, stop{false};
    std::thread watcher;
    auto dropWhenHolding = [&](End& end) {
      watcher = std::thread([&, root = end.Root] {
        while (!stop && !dropped) {
          std::error_code ec;
          for (const auto& e : fs::recursive_directory_iterator(root, ec))
            if (e.is_regular_file(ec) && kztest::SizeOrZero(e.path()) > (1u << 20) && !dropped) {
              link_->Drop();
              dropped = true;
            }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    };
    const std::string big = Pattern(24u << 20, 6);
    switch (k.fail) {
      case Fail::DuringEmsi:
        answerer_->Log.OnLine = [&](const std::string& l) {
          if (l == "Sending Your System Identification" && !dropped.exchange(true)) link_->Drop();
        };
        break;
      case Fail::CallerSends:
        WriteAll(caller_->Root + "/files/big.bin", big);
        caller_->HandOver.ToSend = {caller_->Root + "/files/big.bin"};
        dropWhenHolding(*answerer_);
        break;
      case Fail::AnswererSends:
        WriteAll(answerer_->Root + "/files/big.bin", big);
        answerer_->HandOver.ToSend = {answerer_->Root + "/files/big.bin"};
        dropWhenHolding(*caller_);
        break;
      case Fail::RequestAnswer:
        answerer_->Line->HandOver = &called;
        WriteAll(answerer_->Root + "/files/011815B3.REQ", "BIG.BIN\r\n");  // for 2:280/5555
        called.ToSend = {answerer_->Root + "/files/011815B3.REQ"};
        WriteAll(caller_->Root + "/files/big.bin", big);
        caller_->HandOver.ToServe = {caller_->Root + "/files/big.bin"};
        dropWhenHolding(*answerer_);
        break;
      case Fail::ReceiverRefuses:
        // The answering end's inbound is a file: nothing can be stored there.
        fs::remove_all(answerer_->Root + "/in");
        WriteAll(answerer_->Root + "/in", "not a directory");
        WriteAll(caller_->Root + "/files/small.bin", Pattern(5000, 3));
        caller_->HandOver.ToSend = {caller_->Root + "/files/small.bin"};
        break;
    }
    Run();
    stop = true;
    if (watcher.joinable()) watcher.join();
    if (k.fail != Fail::ReceiverRefuses) {
      ASSERT_TRUE(dropped.load()) << "the session ended before the line could be dropped";
    }
    for (End* e : {answerer_.get(), caller_.get()}) {
      const std::string why = e == answerer_.get() ? k.answererWhy : k.callerWhy;
      SCOPED_TRACE(e == answerer_.get() ? "answering end" : "calling end");
      const auto lines = e->Log.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind("! Session Failed: " + why, 0), 0u) << e->Log.All();
      EXPECT_FALSE(e->Log.Has(NormalTerminationText())) << e->Log.All();
      EXPECT_FALSE(Mentions(e->Log, "Unknown error code")) << e->Log.All();
    }
    if (k.fail == Fail::AnswererSends) {
      EXPECT_TRUE(Mentions(answerer_->Log, "File Sent: " + answerer_->Root + "/files/big.bin")) << answerer_->Log.All();
      EXPECT_TRUE(Mentions(answerer_->Log, " Failed (Remote Carrier Dropped)")) << answerer_->Log.All();
    }
  }
}

// Both ends with the suite's own session steps, the answering end logged in
// to a host server in this process: the caller's netmail (a stored message
// the netmail scanner queued) is tossed into the host's netmail conference,
// the caller's file goes by its file list, and the answering end sends a
// bundle back.
class OurTwoEndsWithHost : public OurTwoEnds {
 protected:
  static constexpr int32_t kNetConf = 0;

  void SetUp() override {
    OurTwoEnds::SetUp();
    if (HasFatalFailure()) return;
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    srv_ = std::make_unique<hosttest::LocalServer>();
    hosttest::SeedConferences(
        *srv_, R"([{"number": 0, "name": "Netmail", "mail_type": 3, "attachments": true, "group": 0}])");
    ASSERT_EQ(srv_->Start(), "");
    hosttest::AimAt(*srv_);
    for (End* e : {caller_.get(), answerer_.get()}) {
      TNodeRec& l = *e->Line;
      l.HandOver = nullptr;  // the suite's session mail, FTS-0001 steps and request processor
      for (const char* d : {"/netmail", "/out", "/sema"}) fs::create_directories(e->Root + d);
      l.Cfg.NetmailPath.assign(e->Root + "/netmail/");
      l.Cfg.EchoOutPath.assign(e->Root + "/out/");
      l.Cfg.SemaphorePath.assign(e->Root + "/sema/");
      l.Cfg.NetmailConference = kNetConf;
      l.RefreshTransferPaths();
    }
  }
  void TearDown() override {
    tosstest::DropHostConnection();
    hosttest::Unaim();
    srv_.reset();
    OurTwoEnds::TearDown();
  }

  // A stored netmail of the caller's sysop to the answering end's, queued by the netmail scanner.
  void QueueCallerNetmail(const std::string& subject, const std::string& body) {
    sesstest::QueueStoredNetmail(caller_->Line->Cfg, caller_->Root + "/netmail/1.MSG", subject, body + "\r");
  }

  // Runs both sessions, the answering end in a thread logged in to the host.
  int32_t RunWithHost() {
    auto answer = std::async(std::launch::async, [this] {
      if (!HostLogin("answering end")) {
        answerer_->Log.Error("test: host login failed");
        return;
      }
      AnswerSession(*answerer_->Line);
      BrakkenServerDeleteContext();
      SetBrakkenThreadContext(nullptr);
    });
    const int32_t r = CallSession(*caller_->Line);
    link_->Drop();
    answer.get();
    return r;
  }

  std::unique_ptr<hosttest::LocalServer> srv_;
};

TEST_F(OurTwoEndsWithHost, MailAndFilesMoveBothWaysAndTheNetmailIsTossedIntoTheHost) {
  struct Case {
    const char* what;
    uint8_t types;
    uint8_t verdict;
  };
  for (const Case k : {Case{"EMSI", kStEmsi, 5}, Case{"WaZOO", kStWazoo, 3}, Case{"FTS-0001", kStFts, 2}}) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    Prepare(k.types);
    QueueCallerNetmail(std::string("Over ") + k.what, std::string("Carried by ") + k.what);
    // The caller's file by its file list for the answering end (net 153, node 7715).
    const std::string up = caller_->Root + "/files/TOCALLED.BIN";
    WriteAll(up, Pattern(70000, 1));
    WriteAll(caller_->Root + "/work/00991E23.FAT", up + "\r\n");
    // A bundle for the caller, sent back by the answering end.
    const std::string bundle = answerer_->Root + "/out/0000ABCD.MO0";
    WriteAll(bundle, Pattern(20000, 2));
    ASSERT_TRUE(QueueEchoBundle("2:280/5555", bundle, 0, 0));

    EXPECT_EQ(RunWithHost(), 1) << caller_->Log.All();
    EXPECT_EQ(answerer_->Line->RemoteKind, k.verdict) << answerer_->Log.All();
    EXPECT_TRUE(HoldsBytes(answerer_->Root + "/in/TOCALLED.BIN", Pattern(70000, 1))) << answerer_->Log.All();
    EXPECT_TRUE(HoldsBytes(caller_->Root + "/echo/0000ABCD.MO0", Pattern(20000, 2))) << caller_->Log.All();

    ASSERT_TRUE(HostLogin("test")) << std::hex << plat::GetLastError();
    const auto net = tosstest::HostMessages(kNetConf);
    ASSERT_EQ(net.size(), 1u) << answerer_->Log.All();
    EXPECT_STREQ(net[0].hdr.Subject, (std::string("Over ") + k.what).c_str());
    EXPECT_STREQ(net[0].hdr.From.Name, "Ada Lovelace");
    EXPECT_STREQ(net[0].hdr.To.Name, "Grace Hopper");
    EXPECT_NE(net[0].text.find(std::string("Carried by ") + k.what), std::string::npos) << net[0].text;
    EXPECT_TRUE(fs::is_empty(answerer_->Root + "/work")) << "a packet was left untossed";
  }
}

}  // namespace
