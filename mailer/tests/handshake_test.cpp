// The handshakes between two in-process lines over in-memory port pairs: EMSI
// both ways (matching and refused passwords), YooHoo/WaZOO, and the Hello
// packet's golden images.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "mailer/tests/testwait.h"
#include "common/aptimer.h"
#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/ftsc6.h"
#include "mailer/rcvdemsi.h"
#include "sesslink.h"

namespace {

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string Hex(const uint8_t* b, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace

class TwoLines : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 5;
    link_ = std::make_unique<MemLink>("HS-" + TestName());
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portA_, link_->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portB_, link_->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    for (TSessionLine* l : {&caller_, &answerer_}) {
      l->Cfg.Zmodem8K = 1;  // ZedZap
      l->Cfg.HandshakeMethods = 31;
    }
    caller_.Port = portA_;
    caller_.Sink = &callerLog_;
    caller_.Directory = &callerDir_;
    caller_.Dialing = true;
    answerer_.Port = portB_;
    answerer_.Sink = &answererLog_;
    answerer_.Directory = &answererDir_;
    // System names with the characters EMSI_DAT must escape.
    SetIdentity(caller_, "2:280/5555", "Brakken [Main] {HQ}", "Ada Lovelace", "Tarnhaven");
    SetIdentity(answerer_, "1:153/7715", "Far]Side}BBS", "Grace Hopper", "Arlington");
    caller_.PollAddress = "1:153/7715";
    caller_.CallSessionTypes = 31;
    ClearSessionData(caller_);  // as at every line reset
    ClearSessionData(answerer_);
  }
  void TearDown() override {
    link_->Drop();
    if (portA_ != nullptr) PortDriverTable.DrvClose(portA_);
    if (portB_ != nullptr) PortDriverTable.DrvClose(portB_);
    link_.reset();
  }

  // The answering side: waits for the caller's EMSI_INQ (the detection of the
  // answering session), then runs its handshake.
  std::future<TEmsiAnswerResult> AnswerEmsi() {
    return std::async(std::launch::async, [this] {
      TTickTimer global;
      NewTimerSecs(global, 60);
      if (!WaitForPortString(portB_, std::string(kEmsiInq), 20, true)) return TEmsiAnswerResult::Failed;
      return EmsiAnswer(answerer_, global);
    });
  }
  // The answering side: waits for the caller's YOOHOO (the detection), then
  // runs the WaZOO handshake; its verdict (255 when no YOOHOO came).
  std::future<uint8_t> AnswerYooHoo() {
    return std::async(std::launch::async, [this] {
      for (;;) {
        const int c = SessReadByte(answerer_, SecsToTicks(20));
        if (c < 0) return uint8_t{255};
        if (c == kYooHoo) break;
      }
      return WazooAnswer(answerer_);
    });
  }
  // The calling side: YOOHOO, the answerer's ENQ taken (the calling
  // session's synchronisation), then the WaZOO handshake; its verdict (255
  // when no ENQ came).
  uint8_t CallYooHoo() {
    if (!SessSend(caller_, std::string(1, static_cast<char>(kYooHoo)))) return 255;
    for (;;) {
      const int c = SessReadByte(caller_, SecsToTicks(20));
      if (c < 0) return 255;
      if (c == 0x05) break;
    }
    return WazooCall(caller_);
  }
  int32_t CallEmsi() {
    TTickTimer t1;
    NewTimerSecs(t1, 60);
    return EmsiCall(caller_, t1);
  }

  std::unique_ptr<MemLink> link_;
  TPortRec* portA_ = nullptr;
  TPortRec* portB_ = nullptr;
  TSessionLine caller_, answerer_;
  CollectSink callerLog_, answererLog_;
  FakeDirectory callerDir_, answererDir_;
};

TEST_F(TwoLines, EmsiRoundTripWithAMatchingPassword) {
  const std::string pw = "Longer-Than-Ten-Pw";  // carried whole both ways
  caller_.SessionPassword = pw;
  answererDir_.NodeBook["2:280/5555"] = TNodeBookInfo{"", "longer-than-ten-pw", "", 0};
  answererDir_.Akas = "2:280/7715";
  callerDir_.Nodelist["2:280/7715"] = TNodelistIdent{};  // the called system's AKA is listed
  auto answer = AnswerEmsi();
  EXPECT_EQ(CallEmsi(), 1) << callerLog_.All();
  ASSERT_EQ(answer.get(), TEmsiAnswerResult::Done) << answererLog_.All();

  // Each side sees the other's identity.
  EXPECT_EQ(caller_.RemoteEmsi.SystemName.str(), "Far]Side}BBS");
  EXPECT_EQ(caller_.RemoteEmsi.Sysop.str(), "Grace Hopper");
  EXPECT_EQ(caller_.RemoteEmsi.AddressList.str(), "1:153/7715 2:280/7715");
  EXPECT_EQ(caller_.RemoteAddrText, "1:153/7715");
  EXPECT_EQ(caller_.RemoteHexName, "00991E23");
  EXPECT_EQ(answerer_.RemoteEmsi.SystemName.str(), "Brakken [Main] {HQ}");
  EXPECT_EQ(answerer_.RemoteEmsi.City.str(), "Tarnhaven");
  EXPECT_EQ(answerer_.RemoteEmsi.MailerName.str(), kOwnMailerName);
  EXPECT_EQ(answerer_.RemoteAddrText, "2:280/5555");
  EXPECT_TRUE(answerer_.RemoteSameProduct);
  EXPECT_TRUE(caller_.RemoteZedZap);
  EXPECT_EQ(caller_.RemoteKind, 5);
  EXPECT_EQ(answerer_.RemoteKind, 5);

  // The password matched on both sides, compared whole.
  EXPECT_EQ(answerer_.RemotePassword, pw);
  EXPECT_EQ(caller_.RemotePassword, "longer-than-ten-pw");
  EXPECT_FALSE(caller_.PasswordFailed);
  EXPECT_FALSE(answerer_.PasswordFailed);
  EXPECT_TRUE(answererLog_.Has("Password-Protected Session")) << answererLog_.All();
  EXPECT_TRUE(callerLog_.Has("Password-Protected Session")) << callerLog_.All();
  EXPECT_EQ(answerer_.SessionCounter, 1);
}

// The called system's AKA that is in neither our node book nor our nodelist
// is left out of the session (its polls stay, its mail is not offered); the
// address dialled stays.
TEST_F(TwoLines, AnUnlistedAkaOfTheCalledSystemIsLeftOut) {
  caller_.SessionPassword = "pw";
  answererDir_.NodeBook["2:280/5555"] = TNodeBookInfo{"", "pw", "", 0};
  answererDir_.Akas = "2:280/7715";
  auto answer = AnswerEmsi();
  EXPECT_EQ(CallEmsi(), 1) << callerLog_.All();
  ASSERT_EQ(answer.get(), TEmsiAnswerResult::Done) << answererLog_.All();
  EXPECT_EQ(caller_.RemoteEmsi.AddressList.str(), "1:153/7715");
  EXPECT_TRUE(caller_.RemoteProven);
  EXPECT_TRUE(callerLog_.Has("! Address Not Proven, Left Out of the Session: 2:280/7715")) << callerLog_.All();
}

TEST_F(TwoLines, EmsiWrongPasswordIsRefused) {
  caller_.SessionPassword = "Guess";
  answererDir_.NodeBook["2:280/5555"] = TNodeBookInfo{"", "Right", "", 0};
  answerer_.VerboseLog = true;
  auto answer = AnswerEmsi();
  EXPECT_EQ(CallEmsi(), -3) << callerLog_.All();
  link_->Drop();  // the calling session hangs up
  EXPECT_EQ(answer.get(), TEmsiAnswerResult::Terminated) << answererLog_.All();
  EXPECT_TRUE(answerer_.PasswordFailed);
  EXPECT_TRUE(answerer_.LimitedSession);
  EXPECT_TRUE(answererLog_.Has("! Session Level Password Mismatch"));
  EXPECT_TRUE(answererLog_.Has("Caller Password  : \"********\""));
  EXPECT_TRUE(answererLog_.Has("Session Terminated"));
  EXPECT_TRUE(callerLog_.Has("! Remote has indicated an invalid password was sent")) << callerLog_.All();
  EXPECT_EQ(caller_.RemoteEmsi.SystemName.str(), kBadPasswordName);
  EXPECT_TRUE(caller_.PasswordFailed);
  for (const auto& l : answererLog_.Lines()) {
    EXPECT_EQ(l.find("Guess"), std::string::npos) << l;
    EXPECT_EQ(l.find("Right"), std::string::npos) << l;
  }
}

TEST_F(TwoLines, EmsiCallerEndsWhenTheAnswererHasNoPasswordForIt) {
  caller_.SessionPassword = "Ours";
  caller_.Cfg.ForceSessionPwd = 1;  // end on a bad password
  auto answer = AnswerEmsi();
  EXPECT_EQ(CallEmsi(), -3) << callerLog_.All();
  link_->Drop();  // the calling session hangs up
  answer.get();
  EXPECT_TRUE(answererLog_.Has("! Remote Presented Unexpected Password: \"********\"")) << answererLog_.All();
  EXPECT_TRUE(callerLog_.Has("! Session Level Password Mismatch"));
  EXPECT_TRUE(callerLog_.Has("! Session Terminated"));
  EXPECT_TRUE(caller_.PasswordFailed);
}

TEST_F(TwoLines, EmsiUnlistedCallerOnASecuredSystemIsTerminated) {
  answerer_.Cfg.SecuredSystem = 1;  // secure nodelist
  auto answer = std::async(std::launch::async, [this] {
    TTickTimer global;
    NewTimerSecs(global, 60);
    if (!WaitForPortString(portB_, std::string(kEmsiInq), 20, true)) return TEmsiAnswerResult::Failed;
    const TEmsiAnswerResult r = EmsiAnswer(answerer_, global);
    link_->Drop();  // the answering session hangs up
    return r;
  });
  const int32_t r = CallEmsi();
  EXPECT_EQ(answer.get(), TEmsiAnswerResult::Terminated);
  EXPECT_TRUE(answererLog_.Has("Unlisted node. Secured system"));
  EXPECT_NE(r, 1);
}

TEST_F(TwoLines, YooHooRoundTrip) {
  caller_.SessionPassword = "MixedCasePw12";
  answererDir_.NodeBook["2:280/5555"] = TNodeBookInfo{"", "mixedcasepw", "", 0};
  answererDir_.Nodelist["2:280/5555"] = TNodelistIdent{2, "Brakken", "Tarnhaven, DE", "Ada", "49-30-1"};
  answerer_.VerboseLog = true;
  auto answer = AnswerYooHoo();
  const uint8_t callVerdict = CallYooHoo();
  const uint8_t answerVerdict = answer.get();
  EXPECT_EQ(callVerdict, kWazooZmodem) << callerLog_.All();
  EXPECT_EQ(answerVerdict, kWazooZmodem) << answererLog_.All();

  EXPECT_EQ(answerer_.RemoteEmsi.Kind, 3);
  EXPECT_EQ(answerer_.RemoteEmsi.SystemName.str(), "Brakken [Main] {HQ}");
  EXPECT_EQ(answerer_.RemoteEmsi.Sysop.str(), "Ada Lovelace");
  EXPECT_EQ(answerer_.RemoteEmsi.City.str(), "Tarnhaven, DE");  // from the nodelist
  EXPECT_EQ(answerer_.RemoteEmsi.MailerName.str(), "Vantorim Ravelo");
  EXPECT_EQ(answerer_.RemoteEmsi.MailerVersion.str(), "3.0");
  EXPECT_EQ(answerer_.RemoteAddrText, "2:280/5555");
  EXPECT_TRUE(answerer_.RemoteListed);
  EXPECT_EQ(answerer_.RemotePassword, "mixedcas");  // 8 characters in lower case
  EXPECT_FALSE(answerer_.PasswordFailed) << answererLog_.All();
  EXPECT_TRUE(answererLog_.Has("Password-Protected Session"));
  EXPECT_TRUE(answererLog_.Has("Caller Password  : \"********\""));

  EXPECT_EQ(caller_.RemoteEmsi.SystemName.str(), "Far]Side}BBS");
  EXPECT_EQ(caller_.RemoteAddrText, "1:153/7715");
  EXPECT_EQ(caller_.RemoteEmsi.City.str(), "(Location)");
  EXPECT_TRUE(caller_.RemoteZedZap);
  EXPECT_TRUE(caller_.RemoteAcceptsFreq);
  EXPECT_TRUE(caller_.RemoteSameProduct == false);  // the Hello gives the code 0111, not "KZ"
}

TEST_F(TwoLines, YooHooAnswererMarksAWrongPassword) {
  caller_.SessionPassword = "wrong";
  answererDir_.NodeBook["2:280/5555"] = TNodeBookInfo{"", "right", "", 0};
  auto answer = AnswerYooHoo();
  CallYooHoo();
  link_->Drop();  // the calling session hangs up
  answer.get();
  EXPECT_TRUE(answerer_.PasswordFailed);
  EXPECT_TRUE(answerer_.LimitedSession);
  EXPECT_TRUE(answererLog_.Has("! Session Level Password Mismatch"));
  // The answerer's own Hello then says so, and the caller stops.
  EXPECT_TRUE(callerLog_.Has("! Remote has indicated an invalid password was sent")) << callerLog_.All();
  EXPECT_TRUE(caller_.PasswordFailed);
}

// Calling with a password in the node book, a called system whose Hello
// shows none has not proved itself: the session is marked failed as with
// EMSI, so none of the mail kept for the password goes to it.
TEST_F(TwoLines, YooHooCallerRefusesACalledSystemWithoutItsPassword) {
  caller_.SessionPassword = "Ours";  // the called system has none for us
  auto answer = AnswerYooHoo();
  CallYooHoo();
  link_->Drop();
  answer.get();
  EXPECT_TRUE(caller_.PasswordFailed) << callerLog_.All();
  EXPECT_TRUE(caller_.LimitedSession);
  EXPECT_TRUE(callerLog_.Has("! Session Level Password Mismatch")) << callerLog_.All();
  EXPECT_FALSE(callerLog_.Has("Password-Protected Session")) << callerLog_.All();
}

TEST_F(TwoLines, CarrierLossEndsTheHelloExchange) {
  auto answer = std::async(std::launch::async, [this] { return RcvdHello(answerer_, false); });
  // Dropped once the exchange waits for the Hello.
  ASSERT_TRUE(testwait::Until([this] { return answererLog_.Has("Receiving Remote System Information (Wazoo)"); }));
  link_->Drop();
  EXPECT_FALSE(answer.get());
  EXPECT_TRUE(answererLog_.Has("WAZOO: Remote has disconnected (RcvdHello)")) << answererLog_.All();
}

// A hostile caller's Hello packets, sent raw by the test: one whose texts
// fill their fields without a terminating zero is read within the fields; a
// damaged one is answered '?', and the tenth ends the exchange with a hang-up.
TEST_F(TwoLines, HostileHelloPackets) {
  auto frame = [](const THelloPacket& h, bool damage) {
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    uint16_t crc = 0;
    for (int i = 0; i < 128; ++i) crc = Crc16Update(crc, b[i]);
    if (damage) crc ^= 0x5A5A;
    return std::string(1, '\x1F') + std::string(reinterpret_cast<const char*>(b), 128) +
           static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
  };
  // The next byte the answering side sends (ENQ, ACK or '?'), -1 when none.
  auto nextReply = [this] { return SessReadByte(caller_, SecsToTicks(20)); };

  THelloPacket h{};
  h.Signal = 'o';
  h.HelloVersion = 1;
  h.Product = 0x1B;
  h.ProductMajor = 2;
  h.ProductMinor = 99;
  std::memset(h.MyName, 'N', sizeof h.MyName);
  std::memset(h.SysopName, 'S', sizeof h.SysopName);
  std::memset(h.Password, 'p', sizeof h.Password);
  h.Zone = 2;
  h.Net = 280;
  h.Node = 5555;
  h.Capabilities = kHelloZap;
  {
    auto answer = std::async(std::launch::async, [this] { return RcvdHello(answerer_, false); });
    ASSERT_EQ(nextReply(), 0x05);
    ASSERT_TRUE(SessSend(caller_, frame(h, false)));
    EXPECT_EQ(nextReply(), 0x06);
    ASSERT_TRUE(answer.get()) << answererLog_.All();
    EXPECT_EQ(answerer_.RemoteEmsi.SystemName.str(), std::string(60, 'N'));
    EXPECT_EQ(answerer_.RemoteEmsi.Sysop.str(), std::string(20, 'S'));
    EXPECT_EQ(answerer_.RemotePassword, std::string(8, 'p'));
    EXPECT_EQ(answerer_.RemoteAddrText, "2:280/5555");
  }
  {
    auto answer = std::async(std::launch::async, [this] { return RcvdHello(answerer_, false); });
    ASSERT_EQ(nextReply(), 0x05);
    int refused = 0;
    for (int packet = 1; packet <= 10; ++packet) {
      ASSERT_TRUE(SessSend(caller_, frame(h, true)));
      if (packet < 10) {
        ASSERT_EQ(nextReply(), '?') << "packet " << packet;
        ++refused;
      }
    }
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(refused, 9);
    size_t crcLines = 0;
    for (const auto& l : answererLog_.Lines()) crcLines += l.rfind("CRC ERROR RCVD: ", 0) == 0;
    EXPECT_EQ(crcLines, 10u) << answererLog_.All();
  }
}

// ---- Hello images ---------------------------------------------------------------------

class HelloImage : public ::testing::Test {
 protected:
  void SetUp() override {
    line_.Sink = &log_;
    line_.Directory = &dir_;
    line_.Dialing = true;
    SetIdentity(line_, "2:280/5555", "Brakken", "Ada Lovelace", "Tarnhaven");
    line_.Cfg.Zmodem8K = 1;  // ZedZap
    line_.CallSessionTypes = 31;
    line_.SessionPassword = "SeCrEt-Long-Pw";
    line_.Cfg.HandshakeMethods = 31;
  }
  TSessionLine line_;
  CollectSink log_;
  FakeDirectory dir_;
};

TEST_F(HelloImage, CallingSideGoldenImage) {
  FillHelloOut(line_, true);
  const std::string expected =
      "6F00" "0100" "1101" "0300" "0000"                                  // signal, version, product, 3.0
      "4272616B6B656E" + std::string(106, '0') +                          // "Brakken", zero to 70
      "416461204C6F76656C616365" + std::string(16, '0') +                 // "Ada Lovelace", zero to 90
      "0200" "1801" "B315" "0000"                                         // 2:280/5555.0
      "7365637265742D6C"                                                  // "secret-l"
      "0000000000000000"                                                  // reserved
      "0D80"                                                              // FREQ ZAP ZED DIETIFNA
      "000000000000000000000000";
  EXPECT_EQ(Hex(line_.HelloOut, 128), expected);
}

TEST_F(HelloImage, GenericHelloWithDomainAndAFailedPassword) {
  line_.GenericHello = true;
  line_.OwnAddress = StrToFullAddr("2:280/5555@fidonet");
  FillHelloOut(line_, true);
  THelloPacket h;
  std::memcpy(&h, line_.HelloOut, 128);
  EXPECT_EQ(h.Product, 0xFE);
  EXPECT_EQ(h.Capabilities, 0x800D | kHelloDomain);
  const std::string name(h.MyName, 60);
  EXPECT_EQ(name.substr(0, 40), std::string("Brakken (Mailer: KZ/Win v3.0pr)\0fidonet\0", 40));

  line_.PasswordFailed = true;
  FillHelloOut(line_, true);
  std::memcpy(&h, line_.HelloOut, 128);
  EXPECT_EQ(std::string(h.MyName), "** INVALID SESSION PASSWORD! **");
  EXPECT_EQ(std::string(h.Password, 8), std::string(8, '\0'));
}

TEST_F(HelloImage, AnsweringSideTakesCapabilitiesFromTheRemoteAndItsZoneAka) {
  line_.Dialing = false;
  dir_.ZoneAkas.push_back(StrToFullAddr("1:153/7715"));
  THelloPacket remote{};
  remote.Capabilities = kHelloZap | kHelloFreq;
  std::memcpy(line_.HelloIn, &remote, 128);
  line_.RemoteHelloAddr = StrToFullAddr("1:2/3");
  FillHelloOut(line_, false);
  THelloPacket h;
  std::memcpy(&h, line_.HelloOut, 128);
  EXPECT_EQ(h.Capabilities, kHelloZap | kHelloFreq);
  EXPECT_EQ(h.Zone, 1);
  EXPECT_EQ(h.Net, 153);
  EXPECT_TRUE(log_.Has("Using AKA: 1:153/7715"));
  // The rest of the session presents the main address again.
  EXPECT_EQ(line_.OwnAddressText, "2:280/5555");
}

TEST(HelloText, CapabilitiesAndCompatCodes) {
  EXPECT_EQ(HelloCapsText(0), "");
  EXPECT_EQ(HelloCapsText(kHelloZed | kHelloFreq), "ZED, FREQ");
  EXPECT_EQ(HelloCapsText(kHelloDietIfna | kHelloDomain), "DIETIFNA, DOMAIN");
  EXPECT_EQ(HelloCompatCodes(0), "ARC XMA FNC NRQ");
  EXPECT_EQ(HelloCompatCodes(kHelloZap | kHelloZed | kHelloFreq | kHelloIanus), "ARC XMA FNC ZMO ZAP JAN");
}

TEST(HelloVerdict, ZapOnlyWithoutZedZapGivesFts) {
  TSessionLine line;
  THelloPacket h{};
  h.Capabilities = kHelloZap;
  std::memcpy(line.HelloIn, &h, 128);
  EXPECT_EQ(WazooVerdict(line), kWazooFts);
  line.Cfg.Zmodem8K = 1;
  EXPECT_EQ(WazooVerdict(line), kWazooZmodem);
  h.Capabilities = kHelloDietIfna;
  std::memcpy(line.HelloIn, &h, 128);
  EXPECT_EQ(WazooVerdict(line), kWazooDietIfna);
}
