// Our answering end against our calling end over the in-memory pair: files
// move both ways with EMSI and with WaZOO, a caller that lists an address it has not proven is served only for
// its own addresses, and a caller whose password failed is kept to its special
// inbound with nothing sent to it and its polls left queued.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "common/qscanlib.h"
#include "common/querecs.h"
#include "mailer/apmem.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc1.h"
#include "mailer/linerec.h"
#include "mailer/rcvdemsi.h"
#include "mailer/sesshand.h"
#include "mailer/xferfunc.h"
#include "sessdouble.h"
#include "sesslink.h"

namespace fs = std::filesystem;

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Whether a file holds exactly the bytes expected (said briefly when not).
::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
  if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  const std::string got = ReadAll(path);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected " << expected.size();
}

// Whether a line of the log holds Text.
bool Mentions(LineLog& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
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
    l.Cfg.MailerSwitch[0] = 1;  // answer mailers
    l.Cfg.MailerSwitch[9] = 1;  // ZedZap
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

}  // namespace
