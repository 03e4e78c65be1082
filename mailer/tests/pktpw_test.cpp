// A node whose session and packet passwords differ: every packet a session
// makes for it carries the password its tosser checks (the packet password,
// else the session password); the packet that authenticated an FTS-0001
// session keeps the session password and is tossed all the same, while any
// other packet with the session password is set aside as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/isam/filer.h"
#include "databases/nbdb.h"
#include "engine/tests/netscan_support.h"
#include "engine/tests/tosspkt_support.h"
#include "ftn/pktlib.h"
#include "mailer/apmem.h"
#include "mailer/apxmodem.h"
#include "mailer/comlib.h"
#include "mailer/ftsc1.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "mailer/sessdir.h"
#include "mailer/sesshand.h"
#include "mailer/sessout.h"
#include "mailer/tossnet.h"
#include "mailer/xferfunc.h"
#include "fixrecord.h"
#include "sesslink.h"

namespace fs = std::filesystem;
using netscantest::LoggedScanner;
using netscantest::NetSystem;

namespace {

constexpr const char* kSessPw = "SESSPWQ1";
constexpr const char* kPktPw = "PKTPWQ22";

std::string HeaderPassword(const std::string& packet) {
  const std::string bytes = kztest::ReadFile(packet);
  if (bytes.size() < sizeof(TPktHeader)) return "(no header in " + packet + ")";
  TPktHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return PktPassword(h);
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& mask = "*") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && plat::WildcardMatch(mask, e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The session's packets for its remote 99:1/1, the line's session password
// SESSPWQ1; the node book as each case sets it.
class SessionPacketPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    net = std::make_unique<NetSystem>();
    net->cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    for (const char* d : {"WORK", "SEMA", "LOG"}) fs::create_directories(net->root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = net->cfg;
    line.Cfg.WorkPath.assign(net->root / "WORK/");
    line.Cfg.SemaphorePath.assign(net->root / "SEMA/");
    line.Cfg.NetmailConference = 0xFFFF;
    line.Cfg.SysopName.assign("Ola Sysop");
    line.RefreshTransferPaths();
    line.LogDir = net->root / "LOG";
    line.AttachSink(&sink);
    line.RemoteKind = 5;
    line.RemoteAddrText = "99:1/1";
    line.RemoteAddr = StrToAddr("99:1/1");
    line.RemoteEmsi.AddressList = "99:1/1";
    line.RemoteAddrList = "99:1/1";
    line.RemoteEmsi.Sysop = "Far Sysop";
    line.LocalEmsi.AddressList = "99:9/9";
    line.OwnAkaList = "99:9/9";
    line.OwnAddress = StrToFullAddr("99:9/9@testnet");
    line.OwnAddressText = "99:9/9";
    line.RemoteHexName = "00010001";
    directory.NodeBook.clear();
    line.Directory = &directory;
    line.SessionPassword = kSessPw;
  }
  void TearDown() override {
    line.Directory = nullptr;
    ClearLineArray();
    net.reset();
  }
  std::string Work(const std::string& n) const { return net->root / ("WORK/" + n); }

  // The session's netmail packet with one stored message.
  std::string NetmailPacket() {
    net->WriteMsg("1.MSG", kAttrLocal, 1, 1, {}, "Hello there");
    LoggedScanner scanner(1, net->cfg);
    TNetScanStats stats;
    EXPECT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
    TStrList* list = nullptr;
    int32_t attaches = 0;
    EXPECT_EQ(PackSessionNetmail(list, line, attaches), 1);
    std::string path = list != nullptr && list->Head != nullptr ? list->Head->KeyStr().substr(1) : std::string();
    DisposeStrList(list);
    return path;
  }
  // A report as a response netmail; Record, when given, leads the file.
  std::string ResponsePacket(const TFixRequestRec* record) {
    std::string text = "Your report\r\n";
    if (record != nullptr) text = std::string(reinterpret_cast<const char*>(record), sizeof *record) + text;
    kztest::WriteFile(Work("00010001.AF$"), text);
    TStrList* list = nullptr;
    EXPECT_TRUE(CreateResponseNetmail(line, list, "", Work("00010001.AF$"), "AreaFix Report")) << All();
    std::string path = list != nullptr && list->Head != nullptr ? list->Head->KeyStr().substr(1) : std::string();
    DisposeStrList(list);
    return path;
  }
  static TFixRequestRec Record(const std::string& password) {
    TFixRequestRec rec = kztest::AreafixReplyRecord("AreaFix Report");
    std::strcpy(rec.Password, password.c_str());
    return rec;
  }
  std::string All() {
    std::string s;
    for (const auto& t : sink.LogTexts()) s += t + "\n";
    return s;
  }

  std::unique_ptr<NetSystem> net;
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
  FakeDirectory directory;
};

// Each packet of the session for its remote, for each way the node book may
// hold the remote: its packet password, else its session password, else the
// session's own; an areafix reply's own password stands.
TEST_F(SessionPacketPasswords, EachPacketForTheRemoteCarriesWhatItsTosserChecks) {
  enum class Kind { Netmail, Response, ReplyWithoutPassword, ReplyWithPassword };
  struct Book {
    const char* what;
    bool listed;
    const char* session;
    const char* packet;
    const char* expected;  // by the netmail packet and the responses
  };
  const Book books[] = {
      {"both passwords, different", true, kSessPw, kPktPw, kPktPw},
      {"a session password only", true, kSessPw, "", kSessPw},
      {"a packet password only", true, "", kPktPw, kPktPw},
      {"not in the node book", false, "", "", kSessPw},
  };
  for (const Book& b : books) {
    for (const Kind k : {Kind::Netmail, Kind::Response, Kind::ReplyWithoutPassword, Kind::ReplyWithPassword}) {
      SCOPED_TRACE(std::string(b.what) + ", kind " + std::to_string(static_cast<int>(k)));
      TearDown();
      SetUp();
      if (b.listed) {
        directory.NodeBook["99:1/1"].SessionPassword = b.session;
        directory.NodeBook["99:1/1"].PacketPassword = b.packet;
      }
      std::string packet;
      std::string expected = b.expected;
      switch (k) {
        case Kind::Netmail: packet = NetmailPacket(); break;
        case Kind::Response: packet = ResponsePacket(nullptr); break;
        case Kind::ReplyWithoutPassword: {
          const TFixRequestRec rec = Record("");
          packet = ResponsePacket(&rec);
          break;
        }
        case Kind::ReplyWithPassword: {
          const TFixRequestRec rec = Record("RECPW");
          packet = ResponsePacket(&rec);
          expected = "RECPW";
          break;
        }
      }
      ASSERT_FALSE(packet.empty()) << All();
      EXPECT_EQ(HeaderPassword(packet), expected);
      EXPECT_EQ(All().find(kPktPw), std::string::npos) << "a password reached the log";
    }
  }
}

// A netmail routed through the remote's other address goes in a packet to
// that address, with that address's packet password.
TEST_F(SessionPacketPasswords, ThePacketToAnotherAddressOfTheRemoteCarriesThatAddresssPassword) {
  line.RemoteAddrList = line.RemoteEmsi.AddressList = "99:1/1 99:1/2";
  directory.NodeBook["99:1/1"].SessionPassword = kSessPw;
  directory.NodeBook["99:1/1"].PacketPassword = kPktPw;
  directory.NodeBook["99:1/2"].SessionPassword = kSessPw;
  directory.NodeBook["99:1/2"].PacketPassword = "OTHERPW";
  net->WriteMsg("1.MSG", kAttrLocal, 1, 2, {}, "To the second address");
  LoggedScanner scanner(1, net->cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 1) << All();
  const std::string packet = list->Head->KeyStr().substr(1);
  DisposeStrList(list);
  EXPECT_EQ(HeaderPassword(packet), "OTHERPW");
}

// An uplink request the areafix made becomes a netmail to the uplink, tossed
// here: its packet carries the uplink's password, never the session's.
TEST_F(SessionPacketPasswords, AnUplinkRequestCarriesTheUplinksPasswordNeverTheSessions) {
  struct Case {
    const char* what;
    bool listed;
    const char* session;
    const char* packet;
    const char* expected;
  };
  const Case cases[] = {
      {"uplink with a packet password", true, "UPSESS", "UPPKT", "UPPKT"},
      {"uplink with a session password only", true, "UPSESS", "", "UPSESS"},
      {"uplink not in the node book", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    directory.NodeBook["99:1/1"].SessionPassword = kSessPw;
    directory.NodeBook["99:1/1"].PacketPassword = kPktPw;
    if (c.listed) {
      directory.NodeBook["99:7/7"].SessionPassword = c.session;
      directory.NodeBook["99:7/7"].PacketPassword = c.packet;
    }
    // The tosser keeps a copy of each packet it takes (*.PK_ in the work directory).
    line.Cfg.BackupPackets = 1;
    kztest::WriteFile(Work("0000ABCD.AFF"), "FIDONET,99:9/9,Ola Sysop,99:7/7,AREAFIX,UPPW,4\r\n+SOME.ECHO\r\n");
    SpecialResponseToNetmail(line, Work("0000ABCD.AFF"));
    const auto copies = FilesIn(Work(""), "*.PK_");
    ASSERT_EQ(copies.size(), 1u) << All();
    EXPECT_EQ(HeaderPassword(copies[0]), c.expected);
  }
}

// ---------------------------------------------------------------------------

// An FTS-0001 caller 99:1/1 whose node book entry holds SESSPWQ1 and
// PKTPWQ22: its first packet proves the session with the session password;
// every other packet is held to the packet password by the session tosser.
// The answering line sees the real node book through the session directory,
// as the tosser does; netmail without a host conference is kept as *.MSG.
class FtscSessionProof : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    InstallMemoryPortDriver();
    CharReadySleep = 5;
    root = std::make_unique<kztest::TempDir>("kzpktpw");
    sys = std::make_unique<tosstest::System>(root->path());
    ASSERT_TRUE(SetSystemDir(sys->Sys()));
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    AddNode("99:1/1", kSessPw, kPktPw);
    AddNode("99:1/5", kSessPw, kPktPw);
    static int serial = 0;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    link = std::make_unique<MemLink>("PKTPW-" + test + std::to_string(++serial));
    const uint16_t opts = ptDefaultOptions + ptBufferedInput;
    ASSERT_EQ(PortDriverTable.DrvOpen(portC, link->NameA(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    ASSERT_EQ(PortDriverTable.DrvOpen(portA, link->NameB(), 38400, 0, 8, 1, 16384, 16384, opts), 0);
    for (const char* d : {"CWORK", "CIN", "AIN"}) fs::create_directories(*root / d);
    TKZConfig cfg = sys->cfg;
    cfg.MainAddr = StrToFullAddr("99:2/2");
    cfg.NodeListPath.assign(*root / "NODELIST/");  // none there: every caller unlisted
    cfg.NetmailConference = 0xFFFF;
    cfg.CheckPktPassword = 1;
    cfg.MaxDupes = 0;
    Setup(caller, 1, portC, callerSink, cfg, "99:1/1", "C");
    Setup(answerer, 2, portA, answererSink, cfg, "99:2/2", "A");
    answerer.Cfg.WorkPath.assign(sys->root + "/WORK/");
    answerer.Cfg.InboundPath.assign(*root / "AIN/");
    answerer.RefreshTransferPaths();
    directory = std::make_unique<TSystemSessionDirectory>(sys->Sys(), answerer.Cfg);
    answerer.Directory = directory.get();
  }
  void TearDown() override {
    link->Drop();
    if (portA != nullptr) PortDriverTable.DrvClose(portA);
    if (portC != nullptr) PortDriverTable.DrvClose(portC);
    caller.Port = answerer.Port = nullptr;
    answerer.Directory = nullptr;
    link.reset();
    ClearLineArray();
  }
  void AddNode(const std::string& addr, const std::string& session, const std::string& packet) {
    TNBBase nb(sys->Sys());
    ASSERT_TRUE(nb.IsOpen);
    TNodeBookRec rec{};
    rec.Addr = StrToAddr(addr);
    rec.Sysop = "Far Sysop";
    rec.SessionPwd = session;
    rec.PacketPwd = packet;
    int32_t ref = 0;
    ASSERT_GT(nb.AddNode(ref, rec), 0);
  }
  void Setup(TNodeRec& l, int n, TPortRec* port, TRecordingLineSink& s, const TKZConfig& cfg, const std::string& own,
             const std::string& tag) {
    l.LineNo = static_cast<uint16_t>(n);
    l.HostNode = n;
    l.Cfg = cfg;
    l.Cfg.WorkPath.assign(*root / (tag + "WORK/"));
    l.Cfg.InboundPath.assign(*root / (tag + "IN/"));
    l.RefreshTransferPaths();
    l.AttachSink(&s);
    l.Port = port;
    l.RemoteKind = 2;
    l.ConnectRate = 38400;
    l.OwnAddress = StrToFullAddr(own);
    l.OwnAddressText = own;
    l.LocalEmsi.AddressList = own;
  }
  // A netmail packet from 99:1/1 (or From) to us with the password and subject given.
  std::string Packet(const std::string& name, const std::string& password, const std::string& subject,
                     const TFtnAddr& from = TFtnAddr{99, 1, 1, 0}) {
    const std::string path = *root / ("CWORK/" + name);
    tosstest::Msg m;
    m.orig = from;
    m.dest = TFtnAddr{99, 2, 2, 0};
    m.to = "Sys Op";
    m.subject = subject;
    tosstest::PktOpts o;
    o.from = from;
    o.to = m.dest;
    o.password = password;
    EXPECT_TRUE(tosstest::WritePacket(path, {m}, o));
    return path;
  }
  // The caller sends First as its mail packet, then Batch as TeLink files,
  // as an FTS-0001 caller does; FTSC_RecvMail's answer on the answering line.
  bool CallerSends(const std::string& first, const std::vector<std::string>& batch) {
    auto recv = std::async(std::launch::async, [this] { return FTSC_RecvMail(answerer); });
    TTransferLine& x = caller;
    TStrList* list = NewStrList();
    StrListAdd(StrNewCopy(first), list, nullptr, nullptr, 0);
    SendXmodem(x, list, "", hmTelink, kXmFirstOfBatch);
    DisposeStrList(list);
    if (!batch.empty()) {
      TStrList* files = NewStrList();
      for (const auto& f : batch) StrListAdd(StrNewCopy(f), files, nullptr, nullptr, 0);
      SendXmodem(x, files, "", hmTelinkOrModem7);
      DisposeStrList(files);
    }
    // The end of the batch, until the receiver has done.
    for (int i = 0; i < 300 && recv.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
      SessSend(caller, "\x04");
    return recv.get();
  }
  // The subjects of the netmail the tosser kept.
  std::vector<std::string> Tossed() {
    std::vector<std::string> out;
    for (const auto& f : FilesIn(sys->root + "/NETMAIL", "*.msg")) {
      const std::string b = kztest::ReadFile(f);
      out.emplace_back(b.c_str() + 72, strnlen(b.c_str() + 72, 72));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> SetAside() { return FilesIn(sys->Unsecure(), "*.BPP"); }
  std::string All() {
    std::string s;
    for (const auto& t : answererSink.LogTexts()) s += t + "\n";
    return s;
  }

  std::unique_ptr<kztest::TempDir> root;
  std::unique_ptr<tosstest::System> sys;
  std::unique_ptr<MemLink> link;
  TPortRec* portA = nullptr;
  TPortRec* portC = nullptr;
  TNodeRec& caller = LineRec(1);
  TNodeRec& answerer = LineRec(2);
  TRecordingLineSink callerSink{1, ""}, answererSink{2, ""};
  std::unique_ptr<TSystemSessionDirectory> directory;
};

// What the caller sends, and what of it the answerer's tosser takes.
TEST_F(FtscSessionProof, TheFirstPacketProvesTheSessionAndOnlyItKeepsTheSessionPassword) {
  struct Case {
    const char* what;
    const char* firstPw;
    const char* batchPw;  // nullptr: no batch
    bool refused;
    std::vector<std::string> tossed;
    size_t setAside;
  };
  const Case cases[] = {
      {"session password first, packet password in the batch", kSessPw, kPktPw, false, {"batch", "first"}, 0},
      {"session password first, no batch", kSessPw, nullptr, false, {"first"}, 0},
      {"a batch packet with the session password", kSessPw, kSessPw, false, {"first"}, 1},
      {"lower case session password first", "sesspwq1", kPktPw, false, {"batch", "first"}, 0},
      {"the packet password first", kPktPw, nullptr, true, {}, 0},
      {"a wrong password first", "WRONG", nullptr, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string first = Packet("FIRST.PKT", c.firstPw, "first");
    std::vector<std::string> batch;
    if (c.batchPw != nullptr) batch.push_back(Packet("BATCH.PKT", c.batchPw, "batch"));
    EXPECT_EQ(CallerSends(first, batch), c.refused) << All();
    EXPECT_EQ(Tossed(), c.tossed) << All();
    EXPECT_EQ(SetAside().size(), c.setAside) << All();
    if (c.refused) {
      EXPECT_EQ(answerer.SessionFailure, "Session Level Password Mismatch");
      EXPECT_EQ(FilesIn(sys->root + "/WORK", "*.PK_").size(), 1u) << "the refused packet is kept";
    } else {
      EXPECT_TRUE(answerer.SessionFailure.empty()) << answerer.SessionFailure;
      EXPECT_TRUE(FilesIn(sys->root + "/WORK", "*.PKT").empty()) << All();
    }
    // Nothing is left noted once its packet is gone.
    EXPECT_TRUE(FilesIn(SessionProofDir(sys->root + "/WORK")).empty());
    for (const char* pw : {kSessPw, kPktPw, "WRONG"}) EXPECT_EQ(All().find(pw), std::string::npos) << pw;
  }
}

// The session tosser alone, over packets with the session password in the
// work directory: only the very file a session noted is taken.
TEST_F(FtscSessionProof, OnlyTheNotedFileGetsPastThePacketPassword) {
  struct Case {
    const char* what;
    const char* password;
    const char* noteFor;  // the address noted; nullptr: no note
    bool replaced;        // the noted file is replaced by another of its name
    bool tossed;
  };
  const Case cases[] = {
      {"the noted packet", kSessPw, "99:1/1", false, true},
      {"a noted packet that has the packet password", kPktPw, "99:1/1", false, true},
      {"a packet with the session password, not noted", kSessPw, nullptr, false, false},
      {"another file under the noted packet's name", kSessPw, "99:1/1", true, false},
      {"noted for another address of the node book", kSessPw, "99:1/5", false, false},
      {"noted, but the header holds neither password", "OTHER", "99:1/1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string work = sys->root + "/WORK/";
    const std::string pkt = work + "0000ABCD.PKT";
    fs::rename(Packet("X.PKT", c.password, "noted"), pkt);
    if (c.noteFor != nullptr) {
      ASSERT_TRUE(NoteSessionProvedPacket(answerer, pkt, c.noteFor)) << All();
    }
    if (c.replaced) {
      // Gone, as a message-less packet goes, and at once another one arrives
      // under its name (it may take the inode of the one gone).
      fs::remove(pkt);
      fs::rename(Packet("Y.PKT", c.password, "forged"), pkt);
    }
    TossRcvdPackets(work, answerer);
    EXPECT_EQ(Tossed(), c.tossed ? std::vector<std::string>{"noted"} : std::vector<std::string>{}) << All();
    EXPECT_EQ(SetAside().size(), c.tossed ? 0u : 1u) << All();
    EXPECT_TRUE(FilesIn(SessionProofDir(sys->root + "/WORK")).empty()) << "a note outlived its packet";
  }
}

// A refused FTS-0001 caller ends the session with the failure named.
TEST_F(FtscSessionProof, ARefusedCallerIsASessionThatFailed) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string firstPw;
    const char* failure;
  };
  const Case cases[] = {
      {"wrong password", [] {}, "WRONG", "Session Level Password Mismatch"},
      {"no password", [] {}, "", "Session Level Password Mismatch"},
      {"unlisted on a secured system", [this] { answerer.Cfg.SecuredSystem = 1; }, kSessPw,
       "Unlisted Node. Secured Nodelist System"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.arrange();
    EXPECT_TRUE(CallerSends(Packet("FIRST.PKT", c.firstPw, "first"), {})) << All();
    EXPECT_EQ(answerer.SessionFailure, c.failure);
    LogSessionEnd(answerer);
    const auto texts = answererSink.LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), FailedTerminationText(c.failure)) << All();
    EXPECT_TRUE(Tossed().empty());
  }
}

}  // namespace
