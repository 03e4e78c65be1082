// Session mail: everything due to a remote that called goes to Debian's rz
// (on a socketpair behind a pseudo-terminal) in one ZModem batch, in order,
// byte for byte; the reports travel as netmail packets of their own.
#include "mailer/outfuncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/kzfuncs.h"
#include "engine/tests/netscan_support.h"
#include "ftn/bundlib.h"
#include "ftn/pktlib.h"
#include "ftn/tests/ftn_test_util.h"
#include "mailer/apmem.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sessout.h"
#include "fixrecord.h"
#include "peerline.h"
#include "sesslink.h"

namespace fs = std::filesystem;
using ftntest::ReadEntries;
using netscantest::LoggedScanner;
using netscantest::NetSystem;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What a packet holds, read back with the packet reader.
struct PktMsg {
  std::string From, To, Subject, Text;
  uint16_t Attr = 0;
};
std::vector<PktMsg> ReadPkt(const std::string& path) {
  std::vector<PktMsg> out;
  TPktFile pkt(path, 0, 0);
  int32_t status = 0;
  while (pkt.ReadMsg(status) && status == 0) {
    PktMsg m;
    m.From = pkt.FromName;
    m.To = pkt.ToName;
    m.Subject = pkt.Subject;
    m.Attr = pkt.MsgHdr.Attr;
    m.Text.assign(pkt.TextBuf, static_cast<size_t>(pkt.TextLen));
    out.push_back(m);
  }
  return out;
}

class SessionMail : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    net.cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    for (const char* d : {"OUT", "FILES", "IN", "WORK", "PUB", "SEMA", "PEER", "LOG"}) fs::create_directories(net.root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = net.cfg;
    line.Cfg.EchoOutPath.assign(net.root / "OUT/");
    line.Cfg.FilesPath.assign(net.root / "FILES/");
    line.Cfg.InboundPath.assign(net.root / "IN/");
    line.Cfg.WorkPath.assign(net.root / "WORK/");
    line.Cfg.SemaphorePath.assign(net.root / "SEMA/");
    line.Cfg.NetmailConference = 0xFFFF;
    line.Cfg.SysopName.assign("Ola Sysop");
    line.Cfg.AllowFileRequests = 1;
    line.Cfg.SendRequestReports = 1;  // Send Request Reports
    line.Cfg.AllowWildcardRequests = 1;  // wildcards
    line.RefreshTransferPaths();
    line.LogDir = net.root / "LOG";
    line.AttachSink(&sink);
    line.RemoteKind = 5;
    line.Dialing = false;
    line.ConnectRate = 115200;
    line.RemoteAddrText = "99:1/1";
    line.RemoteAddr = StrToAddr("99:1/1");
    line.RemoteEmsi.AddressList = "99:1/1";
    line.RemoteEmsi.Sysop = "Far Sysop";
    line.LocalEmsi.AddressList = "99:9/9";
    line.OwnAddress = StrToFullAddr("99:9/9@testnet");
    line.OwnAddressText = "99:9/9";
    line.RemoteHexName = "00010001";
    // The caller proved 99:1/1 by its session password: its work files are its own.
    directory.NodeBook["99:1/1"].SessionPassword = "PW";
    line.Directory = &directory;
    line.SessionPassword = "pw";
    line.PasswordFailed = false;
    kztest::WriteFile(net.sys + "/" + kFreqTemplateFile, "Files for %rsysop\r\n%result\r\n");
  }
  void TearDown() override {
    line.Directory = nullptr;
    if (line.Port != nullptr) ClosePort(line.Port);
    line.Port = nullptr;
    peer.Close();
    ClearLineArray();
  }

  std::string Work(const std::string& n) const { return net.root / ("WORK/" + n); }
  std::string Files(const std::string& n) const { return net.root / ("FILES/" + n); }
  std::string Peer(const std::string& n) const { return net.root / ("PEER/" + n); }

  void StoredNetmail() {
    net.WriteMsg("1.MSG", kAttrLocal, 1, 1, {}, "Hello there");
    LoggedScanner scanner(1, net.cfg);
    TNetScanStats stats;
    ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
  }
  void Bundle() {
    const std::string path = net.root / "OUT/0001ABCD.MO0";
    kztest::WriteFile(path, kztest::TestBytes(5000, 7));
    ASSERT_TRUE(QueueEchoBundle("99:1/1", path, static_cast<int32_t>(kMailKillFile), 0));
  }
  void Attach(const std::string& file) {
    TFatQueRec r{};
    r.Dest = StrToAddr("99:1/1");
    r.Files.assign(file);
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }
  void AreafixReply() {
    TFixRequestRec rec = kztest::AreafixReplyRecord("Your areafix request");
    rec.Attr = 0x200B;
    kztest::WriteFile(Work("00010001.AF$"),
                      std::string(reinterpret_cast<const char*>(&rec), sizeof rec) + "Connected: SOME.ECHO\r\n");
  }
  void FreqEntry() {
    TFreqDirRec r{};
    r.FileSpec.assign(net.root / "PUB/*.*");
    r.FileArea = kFreqUseFileSpec;
    kztest::WriteFile(net.sys + "/" + kFreqDirFile, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    kztest::WriteFile(net.root / "PUB/HELLO.ZIP", "requested file");
  }

  // Runs SendSessionMail against rz; the names sent, in order, from the log.
  bool Send(std::vector<std::string>* sent = nullptr) {
    EXPECT_TRUE(peer.Start(Peer(""), "rz -q -b"));
    EXPECT_TRUE(peer.Open(line.Port));
    const bool ok = SendSessionMail(line);
    EXPECT_EQ(peer.PeerResult(30000), 0) << peer.PeerErrors();
    if (sent != nullptr) {
      for (const auto& t : sink.LogTexts()) {
        if (t.rfind("File Sent: ", 0) != 0) continue;
        const std::string path = t.substr(11, t.find(" (") - 11);
        sent->push_back(fs::path(path[0] == '#' ? path.substr(1) : path).filename().string());
      }
    }
    return ok;
  }
  bool Logged(const std::string& text) {
    for (const auto& t : sink.LogTexts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  // Where rz put a file (names compared without case).
  std::string PeerPath(const std::string& name) {
    for (const auto& e : fs::directory_iterator(Peer("")))
      if (Upper(e.path().filename().string()) == Upper(name)) return e.path().string();
    ADD_FAILURE() << "rz did not receive " << name;
    return Peer(name);
  }
  std::string Received(const std::string& name) { return kztest::ReadFile(PeerPath(name)); }

  NetSystem net;
  FakeDirectory directory;
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
  kztest::TPeerLine peer;
};

TEST_F(SessionMail, EverythingDueGoesInOrderByteForByte) {
  StoredNetmail();
  Bundle();
  kztest::WriteFile(Files("ATTACH.TXT"), "attached");
  Attach(Files("ATTACH.TXT"));
  AreafixReply();
  kztest::WriteFile(Work("0000ABCD.AFF"), "FIDONET,99:9/9,Ola Sysop,99:7/7,AREAFIX,UPPW,4\r\n+SOME.ECHO\r\n");
  kztest::WriteFile(Work("00010001.REQ"), "WANTED.ZIP\r\n");
  kztest::WriteFile(Files("LIST1.DAT"), "list one");
  kztest::WriteFile(Files("LIST2.DAT"), "list two");
  kztest::WriteFile(Files("KEEP.TXT"), "kept");
  kztest::WriteFile(Work("00010001.FAT"), "#" + Files("LIST?.DAT") + "\r\n" + Files("KEEP.TXT") + "\r\n");
  kztest::WriteFile(Work("00010001.XMP"), "Plug-in says hello\r\n");
  FreqEntry();
  kztest::WriteFile(Work("00090009.REQ"), "HELLO.ZIP\r\n");
  const std::string bundle = kztest::ReadFile(net.root / "OUT/0001ABCD.MO0");

  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  ASSERT_EQ(sent.size(), 11u) << sink.LogTexts().size();
  // Netmail packet, bundle, attach, areafix report, request, file list,
  // requested file, request report, plug-in report.
  EXPECT_EQ(Upper(fs::path(sent[0]).extension().string()), ".PKT");
  EXPECT_EQ(sent[1], "0001ABCD.MO0");
  EXPECT_EQ(sent[2], "ATTACH.TXT");
  EXPECT_EQ(Upper(fs::path(sent[3]).extension().string()), ".PKT");
  EXPECT_EQ(sent[4], "00010001.REQ");
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 5, sent.begin() + 8),
            (std::vector<std::string>{"LIST1.DAT", "LIST2.DAT", "KEEP.TXT"}));
  EXPECT_EQ(sent[8], "HELLO.ZIP");
  EXPECT_EQ(Upper(fs::path(sent[9]).extension().string()), ".PKT");
  EXPECT_EQ(Upper(fs::path(sent[10]).extension().string()), ".PKT");

  EXPECT_EQ(Received("0001ABCD.MO0"), bundle);
  EXPECT_EQ(Received("ATTACH.TXT"), "attached");
  EXPECT_EQ(Received("00010001.REQ"), "WANTED.ZIP\r\n");
  EXPECT_EQ(Received("LIST1.DAT"), "list one");
  EXPECT_EQ(Received("KEEP.TXT"), "kept");
  EXPECT_EQ(Received("HELLO.ZIP"), "requested file");

  const auto netmail = ReadPkt(PeerPath(sent[0]));
  ASSERT_EQ(netmail.size(), 1u);
  EXPECT_EQ(netmail[0].Subject, "Hello there");
  const auto areafix = ReadPkt(PeerPath(sent[3]));
  ASSERT_EQ(areafix.size(), 1u);
  EXPECT_EQ(areafix[0].From, "AreaFix");
  EXPECT_EQ(areafix[0].To, "Far Sysop");
  EXPECT_EQ(areafix[0].Subject, "Your areafix request");
  EXPECT_EQ(areafix[0].Attr, 0x200B);
  const auto freq = ReadPkt(PeerPath(sent[9]));
  ASSERT_EQ(freq.size(), 1u);
  EXPECT_EQ(freq[0].Subject, "File Request Report");
  EXPECT_EQ(freq[0].From, kResponseFromName);
  EXPECT_EQ(freq[0].To, "Far Sysop");
  EXPECT_EQ(freq[0].Attr, kResponseAttr);
  EXPECT_NE(freq[0].Text.find("Files for Far Sysop"), std::string::npos);
  EXPECT_NE(freq[0].Text.find("HELLO.ZIP    14"), std::string::npos) << freq[0].Text;
  const auto xmp = ReadPkt(PeerPath(sent[10]));
  ASSERT_EQ(xmp.size(), 1u);
  EXPECT_EQ(xmp[0].Subject, "XMP Report");
  EXPECT_EQ(xmp[0].Attr, kResponseAttr);
  for (const auto* m : {&areafix[0], &freq[0], &xmp[0]}) {
    EXPECT_NE(m->Text.find("\n--- Vantorim Ravelo/Win/Brakken5! v3.0pr"), std::string::npos) << ::testing::PrintToString(m->Text);
    EXPECT_NE(m->Text.find("\x01PID: KZ/Win v3.0pr"), std::string::npos) << m->Text;
  }

  // Afterwards: queue entries Sent, work files gone, kept files kept.
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & kMailSent, kMailSent);
  for (const auto& r : ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile)) EXPECT_NE(r.Status, 0);
  for (const char* gone : {"00010001.AF$", "00010001.XMP", "00090009.REQ", "00010001.FAT", "00010001.REQ"})
    EXPECT_FALSE(fs::exists(Work(gone))) << gone;
  EXPECT_FALSE(fs::exists(Files("LIST1.DAT")));
  EXPECT_FALSE(fs::exists(Files("LIST2.DAT")));
  EXPECT_TRUE(fs::exists(Files("KEEP.TXT")));
  EXPECT_TRUE(line.HadOutbound);
  EXPECT_FALSE(fs::exists(net.root / "OUT/0001ABCD.MO0"));
  // The uplink request became a netmail and went through the tosser.
  EXPECT_FALSE(fs::exists(Work("0000ABCD.AFF")));
  EXPECT_FALSE(Logged("Uplink request kept for the next session"));
  EXPECT_TRUE(fs::is_empty(net.root / "OUT5"));
}

// A session killed after selecting its outbound leaves the entries locked with
// the line's node number and never runs its after-send pass. The line's next
// session releases and sends them; another line's locked entry is left alone.
TEST_F(SessionMail, EntriesOfAKilledSessionGoOutInTheNextOne) {
  const std::string other = net.root / "OUT/0001ABCE.MO0";
  kztest::WriteFile(other, "another line's bundle");
  ASSERT_TRUE(QueueEchoBundle("99:1/1", other, static_cast<int32_t>(kMailKillFile), 0));
  line.RemoteAddrList = "99:1/1";
  const std::string outDir = AddBackSlash(line.Cfg.EchoOutPath.str());
  TStrList* held = nullptr;
  ASSERT_EQ(AddSessionBundles(true, held, 7, true, false, line.RemoteAddrList, outDir, nullptr), 1);
  DisposeStrList(held);

  StoredNetmail();
  Bundle();
  kztest::WriteFile(Files("ATTACH.TXT"), "attached");
  Attach(Files("ATTACH.TXT"));
  // The killed session: everything selected and locked, nothing finished.
  TStrList* killed = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(killed, line, attaches), 1);
  ASSERT_EQ(AddSessionBundles(true, killed, 5, true, false, line.RemoteAddrList, outDir, nullptr), 1);
  ASSERT_EQ(AddSessionAttaches(killed, line), 1);
  DisposeStrList(killed);

  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Upper(fs::path(sent[0]).extension().string()), ".PKT");
  EXPECT_EQ(sent[1], "0001ABCD.MO0");
  EXPECT_EQ(sent[2], "ATTACH.TXT");
  EXPECT_EQ(ReadPkt(PeerPath(sent[0])).size(), 1u) << "the netmail went once";
  EXPECT_TRUE(Logged("! Queue Entries of an Interrupted Session Released"));
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
  for (const auto& r : ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile))
    EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
  for (const auto& r : ReadEntries<TMailQueRec>(net.sys + "/" + kMailQueueFile)) {
    if (r.Line == 7) {
      EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailLocked) << "another line's entry was touched";
    } else {
      EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
    }
  }
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_empty(net.root / "OUT5")) << "the killed session's packet was left";
}

// A path of exactly Len characters below Dir (which ends in "/"): directories
// of 50 characters, then a file name that starts with Stem and fills the rest.
std::string PathOfLength(const std::string& dir, size_t len, const std::string& stem) {
  std::string path = dir;
  while (len - path.size() > 80) path += std::string(50, 'd') + "/";
  const size_t rest = len - path.size();
  EXPECT_GE(rest, stem.size() + 4) << dir;
  return path + stem + std::string(rest - stem.size() - 4, 'x') + ".BIN";
}

// Attaches queued with whole paths of 45, 127 and 240 characters (as the TIC
// processor queues its directory, store path and name) go to rz whole, offered
// under their bare names; each entry is Sent only once its file went, and a
// KillFile one deletes it then. A file that is missing stays queued with an
// error line; of an entry with a file that went beside it, only the missing
// one stays queued, and the one that went is deleted as its KillFile asks
// (it is never sent again).
TEST_F(SessionMail, LongAttachPathsGoWholeAndOnlyWhatWentIsSent) {
  const std::string dir = Files("");
  if (dir.size() + 12 > 45) GTEST_SKIP() << "the temporary directory is too long for a 45-character path: " << dir;
  struct Case {
    size_t len;
    uint32_t flags;
    bool present;
  };
  const Case cases[] = {{45, 0, true}, {127, kMailKillFile, true}, {240, kMailKillFile, true}, {200, 0, false}};
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const std::string path = PathOfLength(dir, c.len, "F" + std::to_string(c.len));
    ASSERT_EQ(path.size(), c.len);
    fs::create_directories(fs::path(path).parent_path());
    if (c.present) kztest::WriteFile(path, kztest::TestBytes(3000 + c.len, static_cast<uint32_t>(c.len)));
    paths.push_back(path);
    TFatQueRec r{};
    r.Dest = StrToAddr("99:1/1");
    r.Flags = c.flags;
    r.Files.assign(path);
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }
  // An entry of two files, one of them missing, killed once sent.
  const std::string pair = PathOfLength(dir, 120, "PAIR");
  fs::create_directories(fs::path(pair).parent_path());
  kztest::WriteFile(pair, "one of a pair");
  {
    TFatQueRec r{};
    r.Dest = StrToAddr("99:1/1");
    r.Flags = kMailKillFile;
    r.Files.assign(pair + " " + paths[3]);
    r.Mark = kQueMark;
    ASSERT_TRUE(AddFatQueEntry(r, nullptr));
  }

  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = fs::path(paths[i]).filename().string();
    EXPECT_EQ(Received(name), kztest::TestBytes(3000 + cases[i].len, static_cast<uint32_t>(cases[i].len))) << name;
    EXPECT_TRUE(Logged("File Sent: " + paths[i] + " (")) << paths[i];
  }
  EXPECT_EQ(Received(fs::path(pair).filename().string()), "one of a pair");
  EXPECT_TRUE(Logged("! File Missing, Not Sent (kept in the queue): " + paths[3]));

  const auto fat = ReadEntries<TFatQueRec>(net.sys + "/" + kFatQueueFile);
  ASSERT_EQ(fat.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fat[i].Status, kQueDeleted) << cases[i].len;
    EXPECT_EQ(fat[i].Flags & (kMailSent | kMailLocked), kMailSent) << cases[i].len;
  }
  for (size_t i : {3u, 4u}) {
    EXPECT_NE(fat[i].Status, kQueDeleted) << "entry " << i << " was marked sent with a missing file";
    EXPECT_EQ(fat[i].Flags & (kMailSent | kMailLocked), 0u) << "entry " << i;
  }
  EXPECT_EQ(fat[3].Files.str(), paths[3]);
  // The pair's entry keeps its word of the missing file (cut as the entry holds it).
  EXPECT_EQ(fat[4].Files.str(), (pair + " " + paths[3]).substr(0, 255).substr(pair.size() + 1));
  EXPECT_TRUE(fs::exists(paths[0])) << "kept: no KillFile";
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_FALSE(fs::exists(paths[2]));
  EXPECT_FALSE(fs::exists(pair)) << "the file that went of an entry that stays queued was kept";
}

// A netmail whose attach the mailer refuses (a file outside the inbound, files
// and outbound directories) or cannot find never goes out: the remote would be
// told of a file that never comes. It stays queued, unlocked, with an error.
TEST_F(SessionMail, AnAttachThatCannotBeSentKeepsItsNetmailQueued) {
  kztest::WriteFile(net.root / "PUB/NODELIST.ZIP", "outside");
  net.WriteMsg("1.MSG", kAttrLocal | kAttrFileAttached, 1, 1, {}, (net.root / "PUB/NODELIST.ZIP"));
  net.WriteMsg("2.MSG", kAttrLocal | kAttrFileAttached, 1, 1, {}, Files("GONE.ZIP"));
  net.WriteMsg("3.MSG", kAttrLocal, 1, 1, {}, "Plain words");
  LoggedScanner scanner(1, net.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();

  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  ASSERT_EQ(sent.size(), 1u);
  const auto msgs = ReadPkt(PeerPath(sent[0]));
  ASSERT_EQ(msgs.size(), 1u) << "only the plain netmail went";
  EXPECT_EQ(msgs[0].Subject, "Plain words");
  EXPECT_TRUE(Logged("! Attach refused (not a file of the inbound, files or outbound directory): " +
                     (net.root / "PUB/NODELIST.ZIP")));
  EXPECT_TRUE(Logged("! Attach missing: " + Files("GONE.ZIP")));
  EXPECT_TRUE(Logged("! Netmail #1 to 99:1/1 kept in the queue: its attached file cannot be sent"));
  EXPECT_TRUE(Logged("! Netmail #2 to 99:1/1 kept in the queue: its attached file cannot be sent"));
  for (const auto& r : net.Queue()) {
    if (r.MsgNum == 3) {
      EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), kMailSent);
    } else {
      EXPECT_EQ(r.Status, kQueLive) << r.MsgNum;
      EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), 0u) << r.MsgNum;
    }
  }
  EXPECT_TRUE(fs::exists(net.netmail + "/1.MSG"));
  EXPECT_TRUE(fs::exists(net.root / "PUB/NODELIST.ZIP"));
}

TEST_F(SessionMail, NoRequestsForAnNrqRemoteAndNoReportWhenReportsAreOff) {
  kztest::WriteFile(Work("00010001.REQ"), "WANTED.ZIP\r\n");
  FreqEntry();
  kztest::WriteFile(Work("00090009.REQ"), "HELLO.ZIP\r\n");
  line.RemoteAcceptsFreq = false;
  line.Cfg.SendRequestReports = 0;
  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  EXPECT_EQ(sent, std::vector<std::string>{"HELLO.ZIP"});
  EXPECT_TRUE(fs::exists(Work("00010001.REQ")));
  EXPECT_TRUE(Logged("Remote Host will not honor your File Request for this session."));
  EXPECT_FALSE(fs::exists(Work("00090009.REQ")));
}

// A caller's request named for its own address (not this system's) is its
// request all the same: answered, and never sent back to it as ours.
TEST_F(SessionMail, ARequestTheRemoteSentUnderItsOwnNameIsAnswered) {
  FreqEntry();
  kztest::WriteFile(Work("00010001.REQ"), "HELLO.ZIP\r\n");
  line.ReceivedRequests = {Work("00010001.REQ")};
  std::vector<std::string> sent;
  ASSERT_TRUE(Send(&sent));
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "00010001.REQ"), sent.end()) << sink.LogTexts().size();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "HELLO.ZIP"), sent.end());
  EXPECT_EQ(Received("HELLO.ZIP"), "requested file");
  EXPECT_FALSE(fs::exists(Work("00010001.REQ")));
  line.ReceivedRequests.clear();
}

// Work files named by net and node go only to a session that proved the
// address: not to an unprotected caller claiming it, nor to another zone's
// node or a point with the same net and node; a call this line placed proves
// the address it called.
TEST_F(SessionMail, WorkFilesGoOnlyToAProvedAddress) {
  struct Case {
    const char* address;
    const char* password;  // the session's, as the handshake checked it
    bool failed;
    bool dialing;
    bool proved;
  } cases[] = {
      {"99:1/1", "pw", false, false, true},    {"99:1/1@testnet", "PW", false, false, true},
      {"99:1/1", "", false, false, false},     // an unprotected session
      {"99:1/1", "pw", true, false, false},    // the password check failed
      {"99:1/1", "other", false, false, false},
      {"98:1/1", "pw", false, false, false},   // another zone, same net and node
      {"99:1/1.5", "pw", false, false, false}, // a point of the node
      {"99:1/1", "", false, true, true},       // this line called 99:1/1
      {"98:1/1", "", false, true, false},      // ... and the remote also claims another zone
  };
  for (const Case& c : cases) {
    line.SessionPassword = c.password;
    line.PasswordFailed = c.failed;
    line.Dialing = c.dialing;
    line.PollAddress = "99:1/1";
    EXPECT_EQ(SessionProvedAddress(line, c.address), c.proved) << c.address << " " << c.password << c.dialing;
  }
  line.Dialing = false;
  line.PasswordFailed = false;

  // An unprotected caller claiming the address gets none of them: they stay.
  InstallMemoryPortDriver();
  auto pair = TMemPortPair::Create("SESSMAIL-UNPROVED");
  ASSERT_TRUE(pair);
  pair->SetDceLines(msDCD | msDSR | msCTS);
  ASSERT_EQ(OpenComPort(line.Port, "SESSMAIL-UNPROVED", 38400, 4096, 4096, 10), 0);
  AreafixReply();
  kztest::WriteFile(Work("00010001.XMP"), "Plug-in says hello\r\n");
  kztest::WriteFile(Work("00010001.REQ"), "WANTED.ZIP\r\n");
  line.SessionPassword = "";
  EXPECT_FALSE(SendSessionMail(line));
  for (const char* kept : {"00010001.AF$", "00010001.XMP", "00010001.REQ"}) {
    EXPECT_TRUE(fs::exists(Work(kept))) << kept;
    EXPECT_TRUE(Logged(std::string("Work file ") + kept + " kept: 99:1/1 is not proved in this session")) << kept;
  }
  ClosePort(line.Port);
  line.Port = nullptr;
}

TEST_F(SessionMail, ALimitedSessionSendsNothing) {
  StoredNetmail();
  kztest::WriteFile(Work("00010001.XMP"), "x");
  line.LimitedSession = true;
  EXPECT_FALSE(SendSessionMail(line));
  EXPECT_TRUE(fs::exists(Work("00010001.XMP")));
  for (const auto& r : net.Queue()) EXPECT_EQ(r.Flags & (kMailSent | kMailLocked), 0u);
}

TEST_F(SessionMail, InboundRequestsRefusedWhileRequestsAreOff) {
  FreqEntry();
  kztest::WriteFile(Work("00090009.REQ"), "HELLO.ZIP\r\n");
  line.FreqAllowed = false;
  EXPECT_TRUE(peer.Start(Peer(""), "rz -q -b"));
  EXPECT_TRUE(peer.Open(line.Port));
  EXPECT_FALSE(SendSessionMail(line));
  EXPECT_TRUE(Logged("Inbound File Request Not Accepted"));
  EXPECT_FALSE(fs::exists(Work("00090009.REQ")));
}

TEST_F(SessionMail, ResponsesWithinOneTickGetDistinctNamesAndLongReportsAreSplit) {
  kztest::WriteFile(Work("r.txt"), "short\r\n");
  std::string big;
  while (big.size() < 30000) big += "A long report line that goes on and on.\r\n";
  kztest::WriteFile(Work("big.txt"), big);
  TStrList* list = nullptr;
  ASSERT_TRUE(CreateResponseNetmail(line, list, "", Work("r.txt"), "One"));
  ASSERT_TRUE(CreateResponseNetmail(line, list, "", Work("r.txt"), "Two"));
  ASSERT_TRUE(CreateResponseNetmail(line, list, "", Work("big.txt"), "Big"));
  EXPECT_FALSE(CreateResponseNetmail(line, list, "", "", "None"));
  ASSERT_EQ(list->Count, 3);
  const std::string a = list->Head->KeyStr(), b = list->Head->Next->KeyStr(), c = list->Tail->KeyStr();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 1), "#");
  EXPECT_EQ(list->Head->DataStr(), kOk2Kill);
  EXPECT_EQ(fs::path(a.substr(1)).parent_path(), fs::path(net.root / "OUT5"));
  const auto one = ReadPkt(a.substr(1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].From, "Ola Sysop");
  const auto parts = ReadPkt(c.substr(1));
  ASSERT_GE(parts.size(), 3u);
  std::string text;
  for (const auto& p : parts) text += p.Text;
  auto lines = [](const std::string& t) {
    size_t n = 0;
    for (size_t p = t.find("goes on and on."); p != std::string::npos; p = t.find("goes on and on.", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines(text), lines(big)) << "text was cut";
  DisposeStrList(list);
}

TEST(FatList, LinesWildcardsAndKillTags) {
  kztest::TempDir dir("kzfat");
  kztest::WriteFile(dir / "a1.dat", "1");
  kztest::WriteFile(dir / "a2.dat", "2");
  kztest::WriteFile(dir / "b.dat", "b");
  kztest::WriteFile(dir / "list.fat", "#" + (dir / "a?.dat") + "\r\n" + (dir / "b.dat") + "\r\n" + (dir / "none.*") + "\r\n");
  TStrList* list = nullptr;
  EXPECT_EQ(LoadFatList(dir / "list.fat", list), 3);
  ASSERT_NE(list, nullptr);
  std::vector<std::pair<std::string, std::string>> items;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) items.emplace_back(n->KeyStr(), n->DataStr());
  std::sort(items.begin(), items.begin() + 2);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {dir / "a1.dat", kOk2Kill}, {dir / "a2.dat", kOk2Kill}, {dir / "b.dat", ""}}));
  DisposeStrList(list);
  EXPECT_EQ(LoadFatList(dir / "missing.fat", list), -1);
}

// After a session a file list keeps what did not go: a line some of whose
// files went names the others one by one, a line none of whose files went (or
// that names no file now) stays as written, and a list left empty is
// deleted. Settling it again changes nothing more.
TEST(FatList, SettlingTakesOutWhatWent) {
  kztest::TempDir dir("kzfat");
  for (const char* f : {"a1.dat", "a2.dat", "b.dat", "c.dat"}) kztest::WriteFile(dir / f, f);
  const std::string a = dir / "a?.dat", a1 = dir / "a1.dat", a2 = dir / "a2.dat", b = dir / "b.dat", c = dir / "c.dat";
  const std::string none = dir / "none.*";
  struct Case {
    std::string before;
    std::vector<std::string> went;
    std::string after;  // "" for a list deleted
    const char* what;
  } cases[] = {
      {"#" + a + "\r\n" + b + "\r\n", {a1}, "#" + a2 + "\r\n" + b + "\r\n", "a wildcard line whose first file went"},
      {"#" + a + "\r\n" + b + "\r\n", {a1, a2, b}, "", "everything went"},
      {"#" + a + "\n" + b + "\n", {}, "#" + a + "\n" + b + "\n", "nothing went: the list as written"},
      {none + "\r\n" + b + "\r\n", {b}, none + "\r\n", "a spec that names no file now stays"},
      {"\r\n  " + b + "  \r\n" + c + "\r\n", {b}, c + "\r\n", "blank lines and blanks around a spec"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string list = dir / "list.fat";
    kztest::WriteFile(list, k.before);
    auto went = [&](const std::string& path) { return std::count(k.went.begin(), k.went.end(), path) != 0; };
    for (int round = 0; round < 2; ++round) {
      std::string why;
      EXPECT_TRUE(SettleFatList(list, went, why)) << why;
      if (k.after.empty())
        EXPECT_FALSE(fs::exists(list)) << round;
      else
        EXPECT_EQ(kztest::ReadFile(list), k.after) << round;
    }
  }
}

}  // namespace
