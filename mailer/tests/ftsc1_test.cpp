// FTS-0001 sessions between our own two ends over an in-memory line pair: the
// identification packet, the caller's netmail, the answerer's pickup, Bark
// requests each way; and the caller's identity checks on crafted packets.
#include "mailer/ftsc1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/kzfuncs.h"
#include "common/tpzcrc.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "ftn/pktlib.h"
#include "mailer/apabspcl.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/apxmodem.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/xferfunc.h"
#include "platform/clock.h"
#include "commitrec.h"
#include "peerline.h"
#include "sesslink.h"
#include "testwait.h"

namespace fs = std::filesystem;
using netscantest::LoggedScanner;
using netscantest::NetSystem;

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool HasExt(const std::string& dir, const std::string& ext) {
  for (const auto& n : Names(dir))
    if (fs::path(n).extension() == ext) return true;
  return false;
}

class Ftsc : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    InstallMemoryPortDriver();
    CharReadySleep = 5;
    link_ = std::make_unique<MemLink>("FTS-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portA_, link_->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portB_, link_->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    net.cfg.NetmailConference = 0xFFFF;
    fs::create_directories(net.root / "PUB");
    fs::create_directories(net.root / "SEMA");
    net.cfg.SemaphorePath.assign(net.root / "SEMA/");
    Setup(caller, 1, portA_, callerSink, "99:1/1", "99:2/2", "C");
    Setup(answerer, 2, portB_, answererSink, "99:2/2", "", "A");
    caller.Dialing = true;
    caller.RemoteEmsi.AddressList = "99:2/2";
    caller.RemoteEmsi.Sysop = "Answer Sysop";
    caller.RemoteAddr = StrToAddr("99:2/2");
    caller.RemoteHexName = "00020002";
    answerer.Directory = &directory;
    directory.Nodelist["99:1/1"] = TNodelistIdent{99, "Caller BBS", "Callton", "Call Sysop", "1-555"};
    // The caller proves 99:1/1 by its packet password, so the answerer's
    // request for it (named by net and node only) is the caller's to get.
    directory.NodeBook["99:1/1"].SessionPassword = "PKTPW";
    caller.SessionPassword = "PKTPW";
  }
  void TearDown() override {
    link_->Drop();
    if (portA_ != nullptr) PortDriverTable.DrvClose(portA_);
    if (portB_ != nullptr) PortDriverTable.DrvClose(portB_);
    caller.Port = answerer.Port = nullptr;
    link_.reset();
    ClearLineArray();
  }

  void Setup(TNodeRec& l, int n, TPortRec* port, TRecordingLineSink& sink, const std::string& own,
             const std::string& remote, const std::string& tag) {
    for (const char* d : {"WORK", "IN", "ECHO", "TIC", "OUT"}) fs::create_directories(net.root / (tag + d));
    l.LineNo = static_cast<uint16_t>(n);
    l.HostNode = n;
    l.Cfg = net.cfg;
    l.Cfg.MainAddr = StrToFullAddr(own + "@testnet");
    l.Cfg.SysopName.assign(tag == "C" ? "Call Sysop" : "Answer Sysop");
    l.Cfg.WorkPath.assign(net.root / (tag + "WORK/"));
    l.Cfg.InboundPath.assign(net.root / (tag + "IN/"));
    l.Cfg.EchoInPath.assign(net.root / (tag + "ECHO/"));
    l.Cfg.TicsInPath.assign(net.root / (tag + "TIC/"));
    l.Cfg.EchoOutPath.assign(net.root / (tag + "OUT/"));
    l.Cfg.AllowFileRequests = 1;
    l.RefreshTransferPaths();
    l.LogDir = net.root / (tag + "WORK");
    l.AttachSink(&sink);
    l.Port = port;
    l.RemoteKind = 2;
    l.ConnectRate = 38400;
    l.OwnAddress = StrToFullAddr(own);
    l.OwnAddressText = own;
    l.LocalEmsi.AddressList = own;
    l.RemoteAddrText = remote;
  }
  std::string Dir(const std::string& tag, const std::string& sub) const { return net.root / (tag + sub); }
  bool Logged(TRecordingLineSink& sink, const std::string& text) {
    for (const auto& t : sink.LogTexts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All(TRecordingLineSink& sink) {
    std::string s;
    for (const auto& t : sink.LogTexts()) s += t + "\n";
    return s;
  }

  void MailPickupAndBark();

  NetSystem net;
  std::unique_ptr<MemLink> link_;
  TPortRec* portA_ = nullptr;
  TPortRec* portB_ = nullptr;
  TNodeRec& caller = LineRec(1);
  TNodeRec& answerer = LineRec(2);
  TRecordingLineSink callerSink{1, ""}, answererSink{2, ""};
  FakeDirectory directory;
};

// One whole session between the two lines, checked from both ends.
void Ftsc::MailPickupAndBark() {
  // The caller's netmail for the answerer; the answerer's bundle for the caller.
  net.WriteMsg("1.MSG", kAttrLocal, 2, 2, {}, "To the answerer");
  {
    TKZConfig cfg = net.cfg;
    cfg.MainAddr = StrToFullAddr("99:1/1@testnet");
    LoggedScanner scanner(1, cfg);
    TNetScanStats stats;
    ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  }
  kztest::WriteFile(Dir("A", "OUT/0001ABCD.MO0"), "a bundle for the caller");
  ASSERT_TRUE(QueueEchoBundle("99:1/1", Dir("A", "OUT/0001ABCD.MO0"), 0, 0));
  // Requests each way, served from one request directory.
  TFreqDirRec r{};
  r.FileSpec.assign(net.root / "PUB/*.*");
  r.FileArea = kFreqUseFileSpec;
  kztest::WriteFile(net.sys + "/" + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
  kztest::WriteFile(net.root / "PUB/HELLO.ZIP", "hello file");
  kztest::WriteFile(net.root / "PUB/WORLD.ZIP", "world file");
  kztest::WriteFile(Dir("C", "WORK/00020002.REQ"), "HELLO.ZIP\r\n");
  kztest::WriteFile(Dir("A", "WORK/00010001.REQ"), "WORLD.ZIP\r\n");

  auto answer = std::async(std::launch::async, [this] { return FtscAnswerSession(answerer); });
  const bool sent = FTSC_SendMail(caller);
  const bool answered = answer.get();
  EXPECT_TRUE(sent) << All(callerSink);
  EXPECT_TRUE(answered) << All(answererSink);

  EXPECT_TRUE(Logged(answererSink, "Begin FTS-0001 Compatible Session"));
  // The identification packet (a header and the closing word) came first.
  for (const auto& t : answererSink.LogTexts()) {
    if (t.rfind("File Rcvd: ", 0) != 0) continue;
    EXPECT_NE(t.find(".PKT (60) "), std::string::npos) << t;
    break;
  }
  EXPECT_TRUE(Logged(answererSink, "End of FTS-0001 compatible session"));
  EXPECT_EQ(answerer.RemoteAddrText, "99:1/1");
  EXPECT_EQ(answerer.RemoteEmsi.SystemName.str(), "Caller BBS");
  // The caller's netmail packet arrived and went to the session tosser.
  EXPECT_TRUE(Logged(answererSink, "+ New Netmail From Sys Op (99:1/1)")) << All(answererSink);
  // The pickup: the answerer's bundle reached the caller.
  EXPECT_EQ(kztest::ReadFile(Dir("C", "ECHO/0001ABCD.MO0")), "a bundle for the caller") << All(callerSink);
  // Bark each way.
  EXPECT_EQ(kztest::ReadFile(Dir("C", "IN/HELLO.ZIP")), "hello file") << All(callerSink);
  EXPECT_EQ(kztest::ReadFile(Dir("A", "IN/WORLD.ZIP")), "world file") << All(answererSink);
  EXPECT_FALSE(fs::exists(Dir("C", "WORK/00020002.REQ")));
  EXPECT_FALSE(fs::exists(Dir("A", "WORK/00010001.REQ")));
}

TEST_F(Ftsc, MailPickupAndBarkBothWays) { MailPickupAndBark(); }

// The same over two pseudo-terminals joined by socat.
class FtscPty : public Ftsc {
 protected:
  void SetUp() override {
    Ftsc::SetUp();
    PortDriverTable.DrvClose(portA_);
    PortDriverTable.DrvClose(portB_);
    portA_ = portB_ = nullptr;
    ASSERT_TRUE(pair_.Start(net.root.path()));
    ASSERT_TRUE(pair_.Open(portA_, portB_));
    caller.Port = portA_;
    answerer.Port = portB_;
  }
  void TearDown() override {
    if (portA_ != nullptr) ClosePort(portA_);
    if (portB_ != nullptr) ClosePort(portB_);
    portA_ = portB_ = nullptr;
    caller.Port = answerer.Port = nullptr;
    link_.reset();
    ClearLineArray();
  }
  kztest::TPtyPair pair_;
};

TEST_F(FtscPty, MailPickupAndBarkOverPseudoTerminals) { MailPickupAndBark(); }

TEST_F(Ftsc, DietIfnaMakesNoBarkExchange) {
  caller.RemoteKind = answerer.RemoteKind = 4;
  kztest::WriteFile(Dir("A", "WORK/00010001.REQ"), "WORLD.ZIP\r\n");
  kztest::WriteFile(net.root / "PUB/WORLD.ZIP", "world file");
  auto answer = std::async(std::launch::async, [this] { return FtscAnswerSession(answerer); });
  auto call = std::async(std::launch::async, [this] { return FTSC_SendMail(caller); });
  answer.get();
  link_->Drop();  // the answerer hangs up
  call.get();
  EXPECT_TRUE(Logged(answererSink, "Begin FTS-0001 Compatible Fallback Session (DietIFNA)"));
  EXPECT_TRUE(Logged(answererSink, "End of DietIFNA compatible session"));
  EXPECT_FALSE(fs::exists(Dir("A", "IN/WORLD.ZIP")));
  EXPECT_TRUE(fs::exists(Dir("A", "WORK/00010001.REQ")));
}

// The answering side's checks on the caller's packet header.
class FtscIdentity : public Ftsc {
 protected:
  // Sends a crafted packet to the answerer's FTSC_RecvMail; its answer.
  bool Receive(const TPktHeader& hdr, const std::function<void(const std::string& pkt)>& beforeSend = {}) {
    // Nothing of the case before may reach this one: what is still on its
    // way arrives first, then both lines drop it.
    EXPECT_TRUE(testwait::Until([this] { return link_->Quiet(); })) << "the link never went quiet";
    PortDiscardInput(portA_);
    PortDiscardInput(portB_);
    const std::string pkt = Dir("C", "WORK/CRAFTED.PKT");
    const uint16_t zero = 0;
    kztest::WriteFile(pkt, std::string(reinterpret_cast<const char*>(&hdr), sizeof hdr) +
                               std::string(reinterpret_cast<const char*>(&zero), 2));
    if (beforeSend) beforeSend(pkt);
    auto recv = std::async(std::launch::async, [this] { return FTSC_RecvMail(answerer); });
    TStrList* list = NewStrList();
    StrListAdd(StrNewCopy(pkt), list, nullptr, nullptr, 0);
    TTransferLine& x = caller;
    SendXmodem(x, list, "", hmTelink);
    DisposeStrList(list);
    // The file batch that follows: nothing.
    for (int i = 0; i < 40 && recv.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
      SessSend(caller, "\x04");
    return recv.get();
  }
  TPktHeader Header(const std::string& orig, const std::string& password) {
    TPktHeader h{};
    MakePktHeaderStr("99:2/2", orig, h);
    SetPktPassword(h, password);
    return h;
  }
};

TEST_F(FtscIdentity, ZoneAdjustmentPasswordsAndUnlistedCallers) {
  directory.NodeBook["99:1/1"] = TNodeBookInfo{"", "Secret99", "", 0};
  struct Case {
    const char* name;
    const char* orig;
    const char* password;
    bool zeroZone, secure, refused;
    const char* log;
  } cases[] = {
      {"right password, zone 0", "99:1/1", "secret99", true, false, false, "! Originating zone adjusted to zone 99"},
      {"no password", "99:1/1", "", false, false, true, "! Session Level Password Mismatch"},
      {"wrong password", "99:1/1", "WRONG", false, false, true, "! Session Level Password Mismatch"},
      {"unlisted on a secured system", "99:1/7", "", false, true, true, "Unlisted Node. Secured Nodelist System"},
      {"unexpected password", "99:1/8", "SURPRISE", false, false, false, "Unexpected Password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : Names(Dir("A", "WORK"))) fs::remove(Dir("A", "WORK/" + n));
    answerer.Cfg.SecuredSystem = c.secure ? 1 : 0;
    answerer.PasswordFailed = false;
    TPktHeader h = Header(c.orig, c.password);
    if (c.zeroZone) h.OrigZone = 0;
    const std::string before(reinterpret_cast<const char*>(&h), sizeof h);
    const size_t from = answererSink.LogTexts().size();
    EXPECT_EQ(Receive(h), c.refused);
    const auto texts = answererSink.LogTexts();
    bool seen = false;
    for (size_t i = from; i < texts.size(); ++i) seen = seen || texts[i].find(c.log) != std::string::npos;
    EXPECT_TRUE(seen) << All(answererSink);
    if (c.refused) {
      ASSERT_TRUE(HasExt(Dir("A", "WORK"), ".PK_")) << c.name;
      for (const auto& n : Names(Dir("A", "WORK"))) {
        if (fs::path(n).extension() != ".PK_") continue;
        EXPECT_EQ(kztest::ReadFile(Dir("A", "WORK/" + n)).substr(0, sizeof h), before) << "the packet was changed";
      }
    } else {
      EXPECT_FALSE(HasExt(Dir("A", "WORK"), ".PK_"));
    }
  }
  EXPECT_EQ(All(answererSink).find("SURPRISE"), std::string::npos);
  EXPECT_EQ(All(answererSink).find("ECRET99"), std::string::npos);
}

// The caller's packet arrived in a session that died before the caller heard
// of it, and was tossed since; the caller sends it again. The copy is
// dropped, and the session goes on without a read error on the packet that
// is no longer there, nothing of it kept or tossed again.
TEST_F(FtscIdentity, APacketTossedAfterASessionThatDiedIsNotReadAgain) {
  const std::string target = Dir("A", "WORK/CRAFTED.PKT");
  const size_t from = answererSink.LogTexts().size();
  const bool ended = Receive(Header("99:1/1", "PKTPW"), [&](const std::string& pkt) {
    // What the commit of the dead session left: its record; the packet is gone.
    ASSERT_NO_FATAL_FAILURE(
        kztest::CommitAndTakeAway(target, kztest::ReadFile(pkt), FileMtime(pkt), answerer.RemoteAddrText));
  });
  EXPECT_FALSE(ended) << All(answererSink);
  const auto texts = answererSink.LogTexts();
  bool before = false, readError = false;
  for (size_t i = from; i < texts.size(); ++i) {
    before = before || texts[i].find("Mail packet received before") != std::string::npos;
    readError = readError || texts[i].find("Read PacketID") != std::string::npos;
  }
  EXPECT_TRUE(before) << All(answererSink);
  EXPECT_FALSE(readError) << All(answererSink);
  EXPECT_FALSE(HasExt(Dir("A", "WORK"), ".PKT"));
  EXPECT_FALSE(HasExt(Dir("A", "WORK"), ".PK_"));
  EXPECT_FALSE(fs::exists(WorkDirOf(target))) << "the record outlived the batch's end";
}

TEST(FtscPackets, AKeptPacketNeverReplacesAnEarlierOne) {
  kztest::TempDir dir("kzpk");
  kztest::WriteFile(dir / "0000ABCD.PKT", "first");
  EXPECT_TRUE(DisposeMailPacket(dir / "0000ABCD.PKT", true));
  kztest::WriteFile(dir / "0000ABCD.PKT", "second");
  EXPECT_TRUE(DisposeMailPacket(dir / "0000ABCD.PKT", true));
  EXPECT_EQ(kztest::ReadFile(dir / "0000ABCD.PK_"), "first");
  EXPECT_EQ(kztest::ReadFile(dir / "0000ABCD_1.PK_"), "second");
  kztest::WriteFile(dir / "gone.PKT", "x");
  EXPECT_TRUE(DisposeMailPacket(dir / "gone.PKT", false));
  EXPECT_FALSE(fs::exists(dir / "gone.PKT"));
  EXPECT_TRUE(DisposeMailPacket(dir / "never.PKT", true));
}

}  // namespace

namespace {

// The calling side's wait after its mail, on the manual tick clock, against a
// scripted remote on the other end of the line.
class FtscCallLoop : public Ftsc {
 protected:
  void SetUp() override {
    Ftsc::SetUp();
    clock_ = std::make_unique<plat::ManualTickClock>();
    call_ = std::async(std::launch::async, [this] { return FTSC_SendMail(caller); });
    // The identification packet is refused, so nothing but the EOT follows.
    // CAN goes again every 100 ms until then (the sender may not listen yet).
    bool eot = false;
    const auto end = std::chrono::steady_clock::now() + kPeerWait;
    while (!eot && std::chrono::steady_clock::now() < end) {
      PeerSend(0x18);
      eot = PeerAwait(0x04, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(eot) << All(callerSink);
    ASSERT_TRUE(CallerSaid("Waiting to Receive Mail/Files")) << All(callerSink);
    PeerSend(0x15);  // NAK: answered with EOT, the 45 s start again
    ASSERT_TRUE(PeerAwait(0x04));
    // The 45 s start after the EOT went: once a byte sent after the NAK is
    // answered, they have, and the clock may move.
    PeerSend('x');
    ASSERT_TRUE(PeerAwait(0x1A)) << All(callerSink);
  }
  void TearDown() override {
    link_->Drop();
    if (call_.valid()) call_.get();
    clock_.reset();
    Ftsc::TearDown();
  }
  void PeerSend(uint8_t b) {
    uint16_t written = 0;
    PortSendBlock(portB_, &b, 1, written);
  }
  // Waits (real time, bounded for a loaded machine) for byte B from the
  // caller, dropping others.
  bool PeerAwait(uint8_t b, std::chrono::milliseconds limit = kPeerWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (PortInWaiting(portB_) > 0) {
        uint8_t c = 0;
        PortReadChar(portB_, c, 1);
        if (c == b) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool CallerSaid(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kPeerWait;
    while (!Logged(callerSink, text)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Sends B and then a byte the caller answers with SUB: once the SUB is
  // back, the caller has taken B (it reads in order), so the clock may move.
  void PeerSendTaken(uint8_t b) {
    PeerSend(b);
    PeerSend('x');
    ASSERT_TRUE(PeerAwait(0x1A)) << All(callerSink);
  }
  // Lets the caller look at the clock (a check that it has not acted yet).
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  // Every wait on the caller thread: long enough for a loaded machine.
  static constexpr std::chrono::seconds kPeerWait{30};
  std::unique_ptr<plat::ManualTickClock> clock_;
  std::future<bool> call_;
};

TEST_F(FtscCallLoop, AnAckAfterOurEotRestartsTheWait) {
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(9000);
    PeerSendTaken(0x06);
  }
  clock_->Advance(9000);  // 45 s after the NAK, 9 s after the last ACK
  PeerSendTaken('x');
  EXPECT_FALSE(Logged(callerSink, "Receiving Inbound Mail/Files")) << All(callerSink);
  PeerSend(0x04);
  EXPECT_TRUE(CallerSaid("End of FTS-0001 compatible session"));
  EXPECT_FALSE(Logged(callerSink, "Receiving Inbound Mail/Files"));
  // The identification packet was refused and nothing came: a failed call.
  EXPECT_FALSE(call_.get());
  EXPECT_TRUE(Logged(callerSink, "! No mail or file crossed in this session")) << All(callerSink);
}

TEST_F(FtscCallLoop, WithoutAnAckThe45SecondsRunOutAndOneReceiveIsTried) {
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(9000);
    PeerSend('x');  // answered with SUB: keeps the line busy, not the wait
    ASSERT_TRUE(PeerAwait(0x1A));
  }
  clock_->Advance(500);
  EXPECT_TRUE(CallerSaid("Receiving Inbound Mail/Files")) << All(callerSink);
}

TEST_F(FtscCallLoop, TenIdleSecondsTryOneReceive) {
  clock_->Advance(9500);
  Settle();
  EXPECT_FALSE(Logged(callerSink, "Receiving Inbound Mail/Files"));
  clock_->Advance(600);
  EXPECT_TRUE(CallerSaid("Receiving Inbound Mail/Files")) << All(callerSink);
}


// The called system's pickup as a TeLink sender that takes the NAK to its EOT
// for the request of its next header: it answers with the batch's end and at
// once invites this system's file requests (EOT and ENQ together). The packet
// arrives, and the ENQ is answered (XON, then ETB: no requests) without a
// wait on the clock.
TEST_F(FtscCallLoop, ThePickupsEndInvitesOurBarkRequestsAtOnce) {
  auto block = [](uint8_t lead, uint8_t number, std::string data) {
    data.resize(128, '\x1A');
    std::string b{static_cast<char>(lead), static_cast<char>(number), static_cast<char>(255 - number)};
    b += data;
    const uint16_t crc = BlockCrc16(reinterpret_cast<const uint8_t*>(data.data()), 128);
    return b + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
  };
  auto send = [&](const std::string& bytes) {
    for (char c : bytes) PeerSend(static_cast<uint8_t>(c));
  };
  TPktHeader h{};
  MakePktHeaderStr("99:1/1", "99:2/2", h);
  SetPktPassword(h, "PKTPW");
  const std::string packet = std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(2, '\0');
  uint8_t header[128];
  BuildHeaderBlock(header, static_cast<uint32_t>(packet.size()), 0, "0000FFFE.PKT", "scripted", false);

  PeerSend(0xAE);  // TSYNC: the pickup
  ASSERT_TRUE(PeerAwait('C')) << All(callerSink);
  send(block(0x01, 0, std::string(reinterpret_cast<const char*>(header), 128)));
  ASSERT_TRUE(PeerAwait(0x06)) << All(callerSink);
  send(block(0x01, 1, packet) + "\x04");
  ASSERT_TRUE(PeerAwait(0x15)) << All(callerSink);
  send("\x04\x05");
  EXPECT_TRUE(PeerAwait(0x17)) << All(callerSink);
  EXPECT_TRUE(CallerSaid("End of FTS-0001 compatible session")) << All(callerSink);
  EXPECT_TRUE(Logged(callerSink, "Password-Protected FTS-0001 Session")) << All(callerSink);
  EXPECT_TRUE(Logged(callerSink, "Bark Sender: No outgoing file requests for 99:2/2")) << All(callerSink);
}

}  // namespace
