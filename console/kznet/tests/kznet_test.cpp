// kznet run as a program in a whole installation (qoserver on loopback, kzinit's
// ROOT): stored and host netmail scanned, packed for an outside transport and
// marked sent; the packet tossed by Debian's crashmail; the "%NETBUSY." rules;
// the /PACK selection and where packets and attachments go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/querecs.h"
#include "console/kznet/netcmds.h"
#include "mailer/linerec.h"
#include "mailer/sessout.h"
#include "tests/support/mailenv.h"
#include "engine/fidomsg.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kNetConf = 1;
constexpr int32_t kZoneConf = 2;  // a zone's netmail conference, named in KZZONE.TXT

class KzNet : public ::testing::Test {
 protected:
  KzNet() : inst({{0, "General", 0}, {kNetConf, "Fido Netmail", 3, true}, {kZoneConf, "Zone 3 Netmail", 3}}) {}

  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    const std::string cfgFile = inst.Sys() + "/KZCFG.STD";
    TKZConfig cfg{};
    ASSERT_TRUE(ReadConfigRec(cfgFile, cfg));
    StrToFullAddr("2:200/1", cfg.MainAddr);
    cfg.NetmailConference = kNetConf;
    cfg.ForceIntl = 1;
    cfg.SysopName = "Our Sysop";
    ASSERT_TRUE(WriteConfigFile(cfgFile, cfg));
    ASSERT_TRUE(LoadConfig(cfgFile, cfg));
    net = AddBackSlash(cfg.NetmailPath.str());
    sema = AddBackSlash(cfg.SemaphorePath.str());
    work = AddBackSlash(cfg.WorkPath.str());
    for (const std::string& d : {net, sema, work}) fs::create_directories(d);
  }

  hosttest::RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return hosttest::RunProgram(argv, inst.Env(), 60000);
  }
  hosttest::RunResult Net(const std::vector<std::string>& args) { return Run("kznet", args); }

  std::string QueuePath() const { return inst.Sys() + "/" + kNetQueueFile; }
  std::vector<TNetQueRec> Queue() const {
    const std::string data = kztest::ReadFile(QueuePath());
    std::vector<TNetQueRec> q(data.size() / sizeof(TNetQueRec));
    if (!q.empty()) std::memcpy(q.data(), data.data(), q.size() * sizeof(TNetQueRec));
    return q;
  }
  void WriteQueue(const std::vector<TNetQueRec>& q) const {
    kztest::WriteFile(QueuePath(), std::string(reinterpret_cast<const char*>(q.data()), q.size() * sizeof(TNetQueRec)));
  }

  // A stored message from us (2:200/1) to Dest, numbered Number.
  void StoredMsg(int number, const std::string& dest, const std::string& subject, uint16_t attr = kAttrLocal) {
    const TFtnAddr d = StrToAddr(dest);
    TFidoMsgHeader h{};
    SetFidoMsgField(h.FromName, sizeof h.FromName, "Our Sysop");
    SetFidoMsgField(h.ToName, sizeof h.ToName, "Their Sysop");
    SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
    SetFidoMsgField(h.DateTime, sizeof h.DateTime, "01 Mar 26  12:00:00");
    h.DestNet = static_cast<uint16_t>(d.net);
    h.DestNode = static_cast<uint16_t>(d.node);
    h.OrigNet = 200;
    h.OrigNode = 1;
    h.Attribute = attr;
    const std::string text = "\x01INTL " + AddrToStr(TFtnAddr{d.zone, d.net, d.node, 0}) + " 2:200/1\r" +
                             (d.point != 0 ? "\x01TOPT " + std::to_string(d.point) + "\r" : std::string()) +
                             "Text of " + subject + "\r";
    kztest::WriteFile(net + std::to_string(number) + ".msg",
                      std::string(reinterpret_cast<const char*>(&h), sizeof h) + text + std::string(1, '\0'));
  }
  // A queue entry of stored message Number.
  static TNetQueRec Entry(int number, const std::string& dest, uint32_t flags = 0, const std::string& routeTo = "") {
    TNetQueRec r{};
    r.MsgNum = number;
    r.Dest = StrToAddr(dest);
    r.Orig = StrToAddr("2:200/1");
    r.Flags = flags;
    if (!routeTo.empty()) r.RouteTo = StrToAddr(routeTo);
    return r;
  }
  uint16_t MsgAttr(int number) const {
    const std::string b = kztest::ReadFile(net + std::to_string(number) + ".msg");
    TFidoMsgHeader h{};
    if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
    return h.Attribute;
  }
  std::string Log() const { return kztest::ReadFile(inst.Root() + "/KZNET.LOG"); }

  // Crashmail as the node 2:200/2 tosses PKT, checking OURPKTPW as our packet
  // password when one is given; its netmail messages. Log gets crashmail's log.
  std::vector<crashtest::StoredMsg> CrashmailToss(const std::string& pkt, const std::string& ourPktPw = "",
                                                  std::string* log = nullptr) {
    const std::string cm = inst.Root() + "/cm";
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad"}) fs::create_directories(cm + "/" + sub);
    std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
    EXPECT_FALSE(prefs.empty());
    auto replaceAll = [&](const std::string& from, const std::string& to) {
      for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
        prefs.replace(at, from.size(), to);
    };
    replaceAll("@DIR@", cm);
    replaceAll("2:5020/1", "2:200/2");
    replaceAll("2:5020/9", "2:200/1");
    replaceAll("NODE 2:200/1 \"\" \"\"", "NODE 2:200/1 \"\" \"" + ourPktPw + "\"");
    kztest::WriteFile(cm + "/crashmail.prefs", prefs);
    // Crashmail tosses only names of 8 hexadecimal digits + ".pkt".
    fs::copy_file(pkt, cm + "/in/0000c0de.pkt");
    EXPECT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
        << kztest::ReadFile(cm + "/run.log");
    if (log) *log = kztest::ReadFile(cm + "/crashmail.log") + kztest::ReadFile(cm + "/run.log");
    std::vector<crashtest::StoredMsg> out;
    for (const auto& f : crashtest::MsgFiles(cm + "/msg/netmail")) out.push_back(crashtest::ParseMsgFile(f));
    return out;
  }

  mailenv::Installation inst;
  std::string net, sema, work;  // end in "/"
};

TEST_F(KzNet, UsageOnlyWithoutParametersOrWithAHelpSwitch) {
  WriteQueue({Entry(2, "2:200/2")});
  const std::string before = kztest::ReadFile(QueuePath());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/?"}, {"/SCAN", "/PACK", "2:200/2", "?"},
                                               {"/SENT", "2:200/2", "-?"}, {"/h"}}) {
    auto r = Net(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind("KZNET/WIN v3.0pr\n\n   /SCAN ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("   /FASTPACK <address>  Combines /PACK and /SENT\n"), std::string::npos);
    EXPECT_NE(r.output.find("Example Usage:\n   KZNET /SCAN /PACK 99:1/1 /FILE PEACE.PKT\n"), std::string::npos);
    EXPECT_EQ(r.output.find("Press ENTER"), std::string::npos) << "paused without a terminal";
  }
  EXPECT_FALSE(fs::exists(inst.Root() + "/KZNET.LOG")) << "the usage did more than show itself";
  EXPECT_EQ(kztest::ReadFile(QueuePath()), before);
}

// kzsend writes a stored message; /SCAN /PACK puts it into out/PEACE.PKT,
// crashmail as the node tosses it, /SENT marks it sent.
TEST_F(KzNet, StoredMessageFromKzsendPackedTossedByCrashmailAndMarkedSent) {
  kztest::WriteFile(net + "1.msg", std::string(190, '\0'));  // an old message, already sent
  {
    TFidoMsgHeader h{};
    std::string b = kztest::ReadFile(net + "1.msg");
    h.Attribute = kAttrSent;
    std::memcpy(b.data(), &h, sizeof h);
    kztest::WriteFile(net + "1.msg", b);
  }
  auto s = Run("kzsend", {"2:200/2", "/D", "Their", "Sysop", "/S", "Packed for the transport"});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  ASSERT_TRUE(fs::exists(net + "2.msg")) << s.output;
  fs::create_directories(inst.Root() + "/out");

  auto r = Net({"/SCAN", "/PACK", "2:200/2", "/FILE", "out/PEACE.PKT"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string pkt = inst.Root() + "/out/PEACE.PKT";
  ASSERT_TRUE(fs::exists(pkt)) << r.output;
  EXPECT_TRUE(fs::exists(sema + "%NETBUSY.0"));
  EXPECT_NE(r.output.find("# Total: 1  Hold: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("- Netmail #2F Flags: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("- Packet Created : out/PEACE.PKT\n"), std::string::npos) << r.output;
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Flags & kMailLocked, kMailLocked);
  EXPECT_EQ(q[0].PktFile.str(), "out/PEACE.PKT");
  // KZNET's mark, never a line's number: a line 0 or any other line never
  // takes the entry for one of its own.
  EXPECT_EQ(q[0].Line, KzNetLockLine(0));
  EXPECT_LT(q[0].Line, -1);
  const std::string log = Log();
  EXPECT_NE(log.find("$ KZNET/WIN v3.0pr"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(70, '-')), std::string::npos);

  const auto msgs = CrashmailToss(pkt);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subject, "Packed for the transport");
  EXPECT_EQ(msgs[0].to, "Their Sysop");
  EXPECT_EQ(msgs[0].from, "Our Sysop");
  EXPECT_NE(msgs[0].text.find("\x01INTL 2:200/2 2:200/1"), std::string::npos) << msgs[0].text;

  r = Net({"/SENT", "2:200/2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("- Fido Msg 2.MSG marked as sent\n"), std::string::npos) << r.output;
  EXPECT_NE(MsgAttr(2) & kAttrSent, 0);
  q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Status, kQueDeleted);
  EXPECT_EQ(q[0].Flags & (kMailLocked | kMailSent), kMailSent);
  EXPECT_NE(q[0].SentDate, 0u);
  EXPECT_FALSE(fs::exists(sema + "%NETBUSY.0"));
}

// A *.MSG another user put into the netmail folder would go out as ours: with
// the folder a link, another user's or open to every user's writing, /PACK
// packs none of the messages queued from it and /SCAN queues none; both say
// why, end with 4 and touch nothing there. Mended, the queued message and one
// kzsend writes there (as the same user, as ever) are packed.
TEST_F(KzNet, ANetmailFolderNotOursAloneIsNeitherScannedNorPacked) {
  const std::string dir = DelBackSlash(net);
  fs::create_directories(inst.Root() + "/out");
  int n = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    ++n;
    StoredMsg(n, "2:200/2", "Queued while ours " + std::to_string(n));
    auto r = Net({"/SCAN"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(Queue().size(), 1u) << r.output;
    const std::string elsewhere = inst.Root() + "/ELSE" + std::to_string(n);
    const std::string in = k.make(dir, elsewhere);
    StoredMsg(100 + n, "2:200/2", "Planted " + std::to_string(n));  // through the folder as it stands
    const std::vector<std::string> before = kztest::TreeOf(in);
    const std::string pkt = "out/N" + std::to_string(n) + ".PKT";

    r = Net({"/PACK", "2:200/2", "/FILE", pkt});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_NE(r.output.find("! " + dir + " " + k.line), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("! Netmail #" + std::to_string(n) + " kept in the queue"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(inst.Root() + "/" + pkt));
    EXPECT_FALSE(fs::exists(sema + "%NETBUSY.0"));
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].Flags & kMailLocked, 0u);

    r = Net({"/SCAN", "/PACK", "2:200/2", "/FILE", pkt});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_NE(r.output.find("! " + dir + " " + k.line), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(inst.Root() + "/" + pkt));
    for (const TNetQueRec& e : Queue()) EXPECT_EQ(e.Status, kQueDeleted) << e.MsgNum;
    EXPECT_EQ(kztest::TreeOf(in), before) << "the folder was changed";
    EXPECT_NE(Log().find(dir + " " + k.line), std::string::npos);

    // Mended: the operator takes the folder back and removes what was planted.
    if (fs::is_symlink(dir)) {
      fs::remove(dir);
      fs::rename(elsewhere, dir);
    } else {
      ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    fs::remove(net + std::to_string(100 + n) + ".msg");
    auto s = Run("kzsend", {"2:200/2", "/D", "Their", "Sysop", "/S", "From kzsend " + std::to_string(n)});
    ASSERT_EQ(s.exitCode, 0) << s.output;
    r = Net({"/SCAN", "/PACK", "2:200/2", "/FILE", pkt});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = kztest::ReadFile(inst.Root() + "/" + pkt);
    EXPECT_NE(bytes.find("Queued while ours " + std::to_string(n)), std::string::npos) << r.output;
    EXPECT_NE(bytes.find("From kzsend " + std::to_string(n)), std::string::npos) << r.output;
    EXPECT_EQ(bytes.find("Planted"), std::string::npos);
    r = Net({"/SENT", "2:200/2"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
}

TEST_F(KzNet, HostNetmailIsQueuedPackedAndMarkedSentWithItsAttachment) {
  inst.Connect();
  TMsgHeader h{};
  h.Conference = kNetConf;
  std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
  std::strncpy(h.To.Name, "Their Sysop", sizeof h.To.Name - 1);
  std::strncpy(h.Subject, "From the host", sizeof h.Subject - 1);
  const std::string attachment = "../../notes.txt";
  std::memcpy(h.Attachment, attachment.c_str(), attachment.size() + 1);
  h.FtnDest = THostFtnAddr{2, 200, 2, 0};
  h.FtnOrig = THostFtnAddr{2, 200, 1, 0};
  h.FidoFlags = int32_t(kMailCrash);
  h.MessageTime = 134000000000000000ULL;
  ASSERT_TRUE(AddMessage(&h, "Host text\r")) << std::hex << plat::GetLastError();
  kztest::WriteFile(inst.Root() + "/notes.src", "attached notes");
  ASSERT_TRUE(HostFileCopy(inst.Root() + "/notes.src", HostAttachPath(kNetConf, static_cast<uint32_t>(h.MessageId))))
      << plat::GetLastError();

  auto r = Net({"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(Queue().size(), 1u) << r.output;
  // With /PATH the packet goes there, the attachment to the work directory;
  // task 3 holds the entry.
  fs::create_directories(inst.Root() + "/pathout");
  r = Net({"/PACK", "2:200/2", "/PATH", "pathout", "/T", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Flags & kMailLocked, kMailLocked);
  EXPECT_EQ(q[0].Line, KzNetLockLine(3));
  EXPECT_TRUE(fs::exists(sema + "%NETBUSY.3"));
  {
    // Mailer line 3 releasing what a killed session of its own left locked
    // leaves task 3's packed entry alone: the mail went in task 3's packet.
    const std::string oldSys = SystemDir();
    SetSystemDir(inst.Sys() + "/");
    TNodeRec line;
    line.HostNode = 3;
    ASSERT_TRUE(LoadConfig(inst.Sys() + "/KZCFG.STD", line.Cfg));
    ReleaseInterruptedSession(line);
    SetSystemDir(oldSys);
    EXPECT_EQ(Queue()[0].Flags & kMailLocked, kMailLocked);
    EXPECT_EQ(Queue()[0].Status, kQueLive);
  }
  const std::string pkt = inst.Root() + "/" + q[0].PktFile.str();
  EXPECT_EQ(FilePathOf(q[0].PktFile.str()), "pathout");
  EXPECT_NE(r.output.find("- Netmail #" + std::to_string(h.MessageNumber) + "W Flags: "), std::string::npos) << r.output;
  EXPECT_EQ(kztest::ReadFile(work + "notes.txt"), "attached notes") << r.output;
  const std::string bytes = kztest::ReadFile(pkt);
  EXPECT_NE(bytes.find("Host text"), std::string::npos);

  r = Net({"/SENT", "2:200/2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Queue()[0].Flags & kMailLocked, kMailLocked) << "task 0 marked task 3's entry";
  r = Net({"/SENT", "2:200/2", "/T", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(fs::exists(sema + "%NETBUSY.3"));
  EXPECT_NE(r.output.find("- QO! Conf # 1 Msg # " + std::to_string(h.MessageNumber) + " marked as sent\n"),
            std::string::npos)
      << r.output;
  TMsgHeader after{};
  ASSERT_TRUE(GetMessageById(kNetConf, h.MessageId, &after));
  EXPECT_NE(after.Received, 0);
  EXPECT_EQ(after.FidoFlags & 2048, 2048);
  EXPECT_EQ(Queue()[0].Status, kQueDeleted);
}

// The packet /PACK makes carries the destination's packet password from the
// node book (else its session password), as a session's packet does: a
// tosser that checks it tosses the netmail instead of setting it aside.
TEST_F(KzNet, PackedPacketCarriesTheNodesPacketPasswordAndCrashmailTossesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> node;  // the node book's fields of 2:200/2
    std::string checked;            // the password crashmail checks
  } cases[] = {
      {"packet password", {"packet-pwd=PKTPW9", "session-pwd=SESSPW9"}, "PKTPW9"},
      {"session password only", {"session-pwd=SESSPW8"}, "SESSPW8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    std::vector<std::string> add{"nodes", "add", "2:200/2"};
    add.insert(add.end(), c.node.begin(), c.node.end());
    if (n > 1) {
      ASSERT_NO_FATAL_FAILURE(inst.DbTools({{"nodes", "del", "2:200/2"}}));
    }
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({add}));
    fs::remove_all(inst.Root() + "/cm");
    fs::remove(QueuePath());
    fs::remove_all(net);
    fs::create_directories(net);
    const std::string subject = std::string("Checked ") + c.what;
    StoredMsg(n, "2:200/2", subject);
    fs::create_directories(inst.Root() + "/out");
    const std::string file = "out/PW" + std::to_string(n) + ".PKT";
    auto r = Net({"/SCAN", "/PACK", "2:200/2", "/FILE", file});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string log;
    const auto msgs = CrashmailToss(inst.Root() + "/" + file, c.checked, &log);
    ASSERT_EQ(msgs.size(), 1u) << log;
    EXPECT_EQ(msgs[0].subject, subject);
    EXPECT_EQ(log.find("assword"), std::string::npos) << log;
    // The password is no part of kznet's log.
    EXPECT_EQ(Log().find(c.checked), std::string::npos);
  }
}

// A host user's attachment named like a packet would be tossed from the
// mailer's work directory as received mail: it is copied only beside a /FILE.
TEST_F(KzNet, HostAttachmentsNamedLikePacketsStayOutOfTheWorkDirectory) {
  inst.Connect();
  TMsgHeader h{};
  h.Conference = kNetConf;
  std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
  std::strncpy(h.To.Name, "Their Sysop", sizeof h.To.Name - 1);
  std::strncpy(h.Subject, "A packet?", sizeof h.Subject - 1);
  std::strncpy(h.Attachment, "..\\IN.pkt", sizeof h.Attachment - 1);
  h.FtnDest = THostFtnAddr{2, 200, 4, 0};
  h.FtnOrig = THostFtnAddr{2, 200, 1, 0};
  h.MessageTime = 134000000000000000ULL;
  ASSERT_TRUE(AddMessage(&h, "Text\r")) << std::hex << plat::GetLastError();
  kztest::WriteFile(inst.Root() + "/in.src", "not a packet of ours");
  ASSERT_TRUE(HostFileCopy(inst.Root() + "/in.src", HostAttachPath(kNetConf, static_cast<uint32_t>(h.MessageId))));
  auto r = Net({"/SCAN", "/PACK", "2:200/4"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! Host attachment name refused in the work directory (a packet name): IN.pkt\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(work + "IN.pkt"));

  fs::create_directories(inst.Root() + "/fileout");
  r = Net({"/SCAN", "/PACK", "2:200/4", "/FILE", "fileout/B.PKT"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(kztest::ReadFile(inst.Root() + "/fileout/IN.pkt"), "not a packet of ours") << r.output;
}

TEST_F(KzNet, ScanTakesTheZoneConferencesOfKzzone) {
  inst.Connect();
  TMsgHeader h{};
  h.Conference = kZoneConf;
  std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
  std::strncpy(h.To.Name, "Zone Three", sizeof h.To.Name - 1);
  std::strncpy(h.Subject, "Other zone", sizeof h.Subject - 1);
  h.FtnDest = THostFtnAddr{3, 300, 3, 0};
  h.FtnOrig = THostFtnAddr{2, 200, 1, 0};
  h.MessageTime = 134000000000000000ULL;
  ASSERT_TRUE(AddMessage(&h, "Across zones\r")) << std::hex << plat::GetLastError();
  auto r = Net({"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Queue().empty()) << "a conference no KZZONE.TXT line names was scanned";
  kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "; zone conferences\r\nZONE 3 Zone3 " + std::to_string(kZoneConf) +
                                                   "\r\nzone 4 Zone4 notanumber\r\n");
  r = Net({"/SCAN", "/PACK", "3:300/3"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto q = Queue();
  ASSERT_EQ(q.size(), 1u) << r.output;
  EXPECT_EQ(q[0].Flags & kMailLocked, kMailLocked) << r.output;
  EXPECT_NE(kztest::ReadFile(q[0].PktFile.str()).find("Across zones"), std::string::npos) << r.output;
}

TEST_F(KzNet, NoConfigurationOrNoHostEndsNonZero) {
  kztest::TempDir empty("kznet");
  auto r = hosttest::RunProgram({"/usr/bin/env", "-C", empty.path(), std::string(KZ_BIN_DIR) + "/kznet", "/SCAN"},
                                inst.Env(), 60000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("Missing KZCFG.STD configuration File. Check Configuration\n"), std::string::npos)
      << r.output;
  inst.Stop();
  r = Net({"/SCAN"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  // Said in words, the host's name for it after them.
  EXPECT_TRUE(r.output.find("! No host login: no host server was found") != std::string::npos ||
              r.output.find("! No host login: the host server did not answer") != std::string::npos)
      << r.output;
}

// Values are what follows a switch up to KZNET's next own switch: absolute
// paths start with "/" as well. A switch KZNET does not know, one of its own
// without its value and a word that belongs to no switch give the usage and
// exit code 4, and nothing is done.
TEST_F(KzNet, AbsolutePathsAndSwitchesItDoesNotKnow) {
  StoredMsg(2, "2:200/2", "To two");
  StoredMsg(3, "2:200/3", "To three");
  WriteQueue({Entry(2, "2:200/2"), Entry(3, "2:200/3")});
  const std::string fileDir = inst.Root() + "/abs/file", pathDir = inst.Root() + "/abs/path";
  fs::create_directories(fileDir);
  fs::create_directories(pathDir);
  auto r = Net({"/PACK", "2:200/2", "/FILE", fileDir + "/ABS.PKT"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(kztest::ReadFile(fileDir + "/ABS.PKT").find("Text of To two\r"), std::string::npos) << r.output;
  r = Net({"/PACK", "2:200/3", "/PATH", pathDir});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(pathDir)) made.push_back(e.path().string());
  ASSERT_EQ(made.size(), 1u) << r.output;
  EXPECT_NE(kztest::ReadFile(made[0]).find("Text of To three\r"), std::string::npos);
  // Nothing landed in the work directory.
  for (const auto& e : fs::directory_iterator(work))
    EXPECT_NE(e.path().extension().string(), ".PKT") << e.path();

  StoredMsg(4, "2:200/4", "To four");
  auto q = Queue();
  q.push_back(Entry(4, "2:200/4"));
  WriteQueue(q);
  const std::string before = kztest::ReadFile(QueuePath());
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"/FOO"}, "Unknown switch /FOO"},
      {{"/SCAN", "-x"}, "Unknown switch -x"},
      {{"/PACK", "2:200/4", "/FOO"}, "Unknown switch /FOO"},
      {{"/PACK", "2:200/4", "/T", "abc"}, "/T needs a task number from 0 to 32767, not \"abc\""},
      {{"/PACK", "2:200/4", "/T", "70000"}, "/T needs a task number from 0 to 32767, not \"70000\""},
      {{"/PACK", "2:200/4", "/FILE"}, "/FILE needs a value"},
      {{"/PACK", "2:200/4", "/PATH", "/FILE", "x.pkt"}, "/PATH needs a value"},
      {{"/PACK", "2:200/4", "/PATH", "out", "stray"}, "\"stray\" belongs to no switch"},
  };
  for (const auto& [args, error] : bad) {
    r = Net(args);
    EXPECT_EQ(r.exitCode, 4) << args[0] << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("KZNET/WIN v3.0pr\n\n ! " + error + "\n\n   /SCAN ", 0), 0u) << r.output;
    EXPECT_EQ(kztest::ReadFile(QueuePath()), before) << error;
  }
  EXPECT_FALSE(fs::exists(inst.Root() + "/x.pkt"));
}

// Two transports pack for the same node at once (tasks 1 and 2): each message
// goes into exactly one packet, and each task marks only its own.
TEST_F(KzNet, TwoTasksPackingAtOnceTakeEachMessageOnce) {
  std::vector<TNetQueRec> q;
  for (int n = 2; n < 42; ++n) {
    StoredMsg(n, "2:200/2", "Msg " + std::to_string(n));
    q.push_back(Entry(n, "2:200/2"));
  }
  WriteQueue(q);
  for (const char* d : {"/t1", "/t2"}) fs::create_directories(inst.Root() + d);
  auto argv = [&](const std::string& task) {
    return std::vector<std::string>{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kznet",
                                    "/PACK", "2:200/2", "/PATH", "t" + task, "/T", task};
  };
  hosttest::Child one(argv("1"), inst.Env());
  hosttest::Child two(argv("2"), inst.Env());
  const auto r1 = one.Finish(60000);
  const auto r2 = two.Finish(60000);
  ASSERT_EQ(r1.exitCode, 0) << r1.output;
  ASSERT_EQ(r2.exitCode, 0) << r2.output;
  std::string packets;
  for (const char* d : {"/t1", "/t2"})
    for (const auto& e : fs::directory_iterator(inst.Root() + d)) packets += kztest::ReadFile(e.path());
  int byOne = 0;
  for (const auto& e : Queue()) {
    const std::string text = "Text of Msg " + std::to_string(e.MsgNum) + "\r";
    size_t count = 0;
    for (size_t at = packets.find(text); at != std::string::npos; at = packets.find(text, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << e.MsgNum;
    EXPECT_EQ(e.Flags & kMailLocked, kMailLocked) << e.MsgNum;
    ASSERT_TRUE(e.Line == KzNetLockLine(1) || e.Line == KzNetLockLine(2)) << e.Line;
    if (e.Line == KzNetLockLine(1)) ++byOne;
  }
  auto r = Net({"/SENT", "2:200/2", "/T", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  int sent = 0;
  for (const auto& e : Queue()) {
    EXPECT_EQ(e.Status == kQueDeleted, e.Line == KzNetLockLine(1)) << e.MsgNum;
    if (e.Status == kQueDeleted) ++sent;
  }
  EXPECT_EQ(sent, byOne);
  EXPECT_FALSE(fs::exists(sema + "%NETBUSY.1"));
  EXPECT_EQ(fs::exists(sema + "%NETBUSY.2"), byOne < 40);
}

TEST_F(KzNet, BusyQueueAndTheTasksSemaphore) {
  StoredMsg(2, "2:200/2", "First");
  StoredMsg(3, "2:200/3", "Second");
  // A mailer line holds entries: /SCAN leaves the queue as it is.
  auto r = Net({"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(Queue().size(), 2u) << r.output;
  kztest::WriteFile(sema + "%NETBUSY.5", "\r\n");
  StoredMsg(4, "2:200/2", "Third");
  const std::string before = kztest::ReadFile(QueuePath());
  // Skipped, not done: a batch tells it by the exit code and runs it again;
  // the log names the mark. A command beside it still does its job, and a
  // failed one weighs more.
  struct BusyCase {
    std::vector<std::string> args;
    int exitCode;
  };
  for (const BusyCase& c : {BusyCase{{"/SCAN"}, kNetExitBusy}, BusyCase{{"/SCAN", "/SENT", "2:200/9"}, kNetExitBusy},
                            BusyCase{{"/SCAN", "/PACK"}, kNetExitCommand}}) {
    SCOPED_TRACE(c.args.size());
    r = Net(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find("! Netmail Queue Busy. Temporarily disabled\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("! " + sema + "%NETBUSY.5 holds the netmail queue: /SCAN skipped (exit code 5)"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(kztest::ReadFile(QueuePath()), before);
    EXPECT_TRUE(fs::exists(sema + "%NETBUSY.5")) << "another owner's mark was removed";
  }
  fs::remove(sema + "%NETBUSY.5");

  // Two packed entries; /SENT for one keeps the semaphore.
  r = Net({"/SCAN", "/PACK", "2:200/2", "2:200/3"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(Queue().size(), 3u);
  for (const auto& e : Queue()) EXPECT_EQ(e.Flags & kMailLocked, kMailLocked) << e.MsgNum;
  r = Net({"/SENT", "2:200/3"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::exists(sema + "%NETBUSY.0")) << "removed while an entry is still locked";

  // A /SCAN after a /PACK without /SENT (the transport failed): the messages
  // are queued again, unlocked, and the semaphore goes.
  r = Net({"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto q = Queue();
  ASSERT_EQ(q.size(), 2u) << r.output;  // 3.msg was sent
  for (const auto& e : q) EXPECT_EQ(e.Flags & (kMailLocked | kMailSent), 0u) << e.MsgNum;
  EXPECT_FALSE(fs::exists(sema + "%NETBUSY.0"));
}

TEST_F(KzNet, PackSelectsTheNodesEntriesAndPlacesPacketsAndAttachments) {
  const struct {
    int number;
    const char* dest;
    uint32_t flags;
    const char* routeTo;
    bool packed;
  } cases[] = {
      {2, "2:200/2", 0, "", true},                // the node
      {3, "2:200/2.7", 0, "", true},              // a point: the list's point 0 takes it
      {4, "2:300/3", 0, "2:200/2", true},         // routed through the node
      {5, "2:200/2", kMailLocked, "", false},     // in another packet
      {6, "2:200/2", kMailSent, "", false},       // sent
      {7, "2:200/9", 0, "", false},               // another node
      {8, "2:200/2", kMailHold, "", true},        // held mail waits for the node: it is its pickup
  };
  std::vector<TNetQueRec> q;
  for (const auto& c : cases) {
    StoredMsg(c.number, c.dest, "Msg " + std::to_string(c.number));
    q.push_back(Entry(c.number, c.dest, c.flags, c.routeTo));
  }
  WriteQueue(q);
  fs::create_directories(inst.Root() + "/fileout");
  fs::create_directories(inst.Root() + "/pathout");
  // /FILE beats /PATH.
  auto r = Net({"/PACK", "2:200/2", "/PATH", "pathout", "/FILE", "fileout/A.PKT"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::exists(inst.Root() + "/fileout/A.PKT"));
  EXPECT_TRUE(fs::is_empty(inst.Root() + "/pathout"));
  const auto after = Queue();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const bool locked = (after[i].Flags & kMailLocked) != 0;
    EXPECT_EQ(locked, cases[i].packed || (cases[i].flags & kMailLocked) != 0) << cases[i].number;
    if (cases[i].packed) {
      EXPECT_EQ(after[i].PktFile.str(), "fileout/A.PKT") << cases[i].number;
    }
  }
  const std::string bytes = kztest::ReadFile(inst.Root() + "/fileout/A.PKT");
  for (const auto& c : cases)
    EXPECT_EQ(bytes.find("Text of Msg " + std::to_string(c.number) + "\r") != std::string::npos, c.packed) << c.number;

  // A packet that cannot be written: nothing is locked and the run says it failed.
  StoredMsg(10, "2:200/5", "Msg 10");
  q = Queue();
  q.push_back(Entry(10, "2:200/5"));
  WriteQueue(q);
  r = Net({"/PACK", "2:200/5", "/PATH", "nosuchdir"});
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_NE(r.output.find("*.MSG: Error (3) Failure to create *.pkt \n! No netmail packets created\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(Queue().back().Flags & kMailLocked, 0u);

  // With /PATH only, the packet goes there under a fresh name.
  StoredMsg(9, "2:200/4", "Msg 9");
  q = Queue();
  q.push_back(Entry(9, "2:200/4"));
  WriteQueue(q);
  r = Net({"/PACK", "2:200/4", "/PATH", "pathout"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(inst.Root() + "/pathout")) made.push_back(e.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), 12u);
  EXPECT_EQ(made[0].substr(8), ".PKT");
  EXPECT_EQ(Queue().back().PktFile.str(), "pathout/" + made[0]);
}

TEST_F(KzNet, MissingAddressesAndFastPackWithNothingQueued) {
  WriteQueue({Entry(2, "2:200/2")});
  StoredMsg(2, "2:200/2", "Queued");
  auto r = Net({"/SENT", "/V"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find(" ! No /SENT destination address provided.\n"), std::string::npos) << r.output;
  r = Net({"/PACK"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find(" ! No /PACK destination address provided.\n"), std::string::npos) << r.output;
  EXPECT_EQ(Queue()[0].Flags, 0u);

  // Nothing for 2:200/7: no packet, and /SENT still runs (it marks what an
  // earlier /PACK of this task left for the node).
  auto q = Queue();
  q[0].Dest = StrToAddr("2:200/7");
  q[0].Flags = kMailLocked;
  q[0].Line = KzNetLockLine(0);
  WriteQueue(q);
  kztest::WriteFile(sema + "%NETBUSY.0", "\r\n");
  r = Net({"/FASTPACK", "2:200/7"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("! No netmail packets created\n"), std::string::npos) << r.output;
  EXPECT_EQ(Queue()[0].Status, kQueDeleted) << r.output;
  EXPECT_FALSE(fs::exists(sema + "%NETBUSY.0"));

  // An entry a mailer line locked is the line's to settle.
  StoredMsg(3, "2:200/2", "In a session");
  q = {Entry(3, "2:200/2", kMailLocked)};
  q[0].Line = 5;
  WriteQueue(q);
  r = Net({"/SENT", "2:200/2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Queue()[0].Status, kQueLive);
  EXPECT_EQ(MsgAttr(3) & kAttrSent, 0);
}


// Reads what the master side of a pseudo-terminal has until Want appears, the
// child closes it or Ms milliseconds pass.
std::string ReadPty(int master, std::string& all, const std::string& want, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (want.empty() || all.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[1024];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// At a terminal the usage waits for ENTER before its example.
TEST(KzNetUsage, PausesOnlyAtATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string bin = std::string(KZ_BIN_DIR) + "/kznet";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    ::close(master);
    ::close(slave);
    ::execl(bin.c_str(), bin.c_str(), "/?", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::string out;
  ReadPty(master, out, "Press ENTER to continue", 10000);
  ASSERT_NE(out.find("Press ENTER to continue"), std::string::npos) << out;
  ReadPty(master, out, "Example Usage:", 300);
  EXPECT_EQ(out.find("Example Usage:"), std::string::npos) << "went on without ENTER";
  ASSERT_EQ(::write(master, "\n", 1), 1);
  ReadPty(master, out, "the command line was not understood.", 10000);
  EXPECT_NE(out.find("Example Usage:"), std::string::npos) << out;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(master);
}

}  // namespace
