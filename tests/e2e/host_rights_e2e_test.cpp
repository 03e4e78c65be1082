// The suite's mail programs against a host that lets a reader change only
// what is its own: the tosser (kzmail TOSS), the echomail scanner (kzmail
// SCAN), the netmail scanner and packer (kznet /SCAN, /PACK, /SENT) all log
// in as the system and do their work as before, while an ordinary user on the
// same host can neither delete nor re-address, hide or mark the mail they
// handle; Debian's crashmail, as the uplink, tosses what they sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/querecs.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

const std::string& kWork = mailenv::WorkRoot();
const char* const kUplink = "99:1/1";
const char* const kOurs = "99:1/999";
constexpr int32_t kNetConf = 1;
constexpr int32_t kEchoConf = 2;
constexpr uint32_t kAccessDenied = 0x20000015;
constexpr int32_t kSent = 2048;
constexpr int32_t kCrash = 1024;
constexpr int32_t kAnn = 2, kCarl = 4;

class HostRightsEndToEnd : public ::testing::Test {
 protected:
  HostRightsEndToEnd()
      : inst({{0, "General", 0}, {kNetConf, "Fido Netmail", 3, true}, {kEchoConf, "Fido Sysops", 0}}) {}

  void SetUp() override {
    (void)kWork;
    inst.SeedUsers = R"(,
    {"id": 2, "name": "Ann Author", "password": "annpass", "security": "Users"},
    {"id": 4, "name": "Carl Third", "password": "carlpass", "security": "Users"})";
    ASSERT_TRUE(inst.Start()) << inst.Why();
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"nodes", "add", kUplink, "sysop=Uplink Sysop", "packet-pwd=PKTPW"},
        {"echoes", "add", "FIDO_SYSOP", "conf=2", "dupes=15"},
        {"links", "add", kUplink, "FIDO_SYSOP"}}));
    kztest::WriteFile(inst.Sys() + "/KZZONE.TXT", "ZONE 99 testnet 1\r\n");
    const std::string cfgFile = inst.Sys() + "/KZCFG.STD";
    TKZConfig cfg{};
    ASSERT_TRUE(ReadConfigRec(cfgFile, cfg));
    cfg.NetmailConference = kNetConf;
    ASSERT_TRUE(WriteConfigFile(cfgFile, cfg));
    inst.Connect();
    system_ = GetBrakkenThreadContext();
    for (auto [id, password, ctx] : {std::tuple{kAnn, "annpass", &ann_}, std::tuple{kCarl, "carlpass", &carl_}}) {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
      TUserRecord rec{};
      ASSERT_EQ(LoginUser(id, password, &rec), 1) << std::hex << plat::GetLastError();
      *ctx = GetBrakkenThreadContext();
    }
    SetBrakkenThreadContext(system_);
  }
  void TearDown() override {
    for (THostContext c : {ann_, carl_}) {
      if (!c) continue;
      SetBrakkenThreadContext(c);
      BrakkenServerDeleteContext();
    }
    SetBrakkenThreadContext(system_);
  }

  hosttest::RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return hosttest::RunProgram(argv, inst.Env(), 60000);
  }

  // A message of a conference as the system reads it.
  TMsgHeader Header(int32_t conf, int32_t id) {
    SetBrakkenThreadContext(system_);
    TMsgHeader h{};
    EXPECT_EQ(GetMessageById(conf, id, &h), 1) << conf << "/" << id << std::hex << " " << plat::GetLastError();
    return h;
  }
  // Ann writes as the mail reader does: From her user id.
  TMsgHeader AnnWrites(int32_t conf, const char* to, const char* subject, THostFtnAddr dest, int32_t flags) {
    SetBrakkenThreadContext(ann_);
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, "Ann Author", sizeof h.From.Name - 1);
    h.From.UserId = kAnn;
    std::strncpy(h.To.Name, to, sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject, sizeof h.Subject - 1);
    h.FtnOrig = {99, 1, 999, 0};
    h.FtnDest = dest;
    h.FidoFlags = flags;
    EXPECT_EQ(AddMessage(&h, (std::string("Ann's text: ") + subject + "\r").c_str()), 1)
        << std::hex << plat::GetLastError();
    SetBrakkenThreadContext(system_);
    return h;
  }
  // Carl, who neither wrote nor is written to, tries every change of the
  // message and the delete: each refused, the message as it was.
  void CarlIsRefused(const TMsgHeader& m) {
    SCOPED_TRACE("message " + std::to_string(m.MessageId) + " of conference " + std::to_string(m.Conference));
    const TMsgHeader before = Header(m.Conference, m.MessageId);
    SetBrakkenThreadContext(carl_);
    TMsgHeader h = m;
    EXPECT_EQ(DeleteMessage(&h), 0);
    EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    h = m;
    EXPECT_EQ(SetMessagePrivate(&h, -1), 0);
    EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    h = m;
    EXPECT_EQ(SetMessageExported(&h, 1), 0);
    EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    h = m;
    h.FtnDest = {9, 999, 9, 0};
    h.FidoFlags |= kSent;
    EXPECT_EQ(UpdateMessageFidoInfo(&h), 0);
    EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    const TMsgHeader after = Header(m.Conference, m.MessageId);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a refusal changes nothing";
    EXPECT_TRUE(inst.ServerSaid("Carl Third (user 4) may not change message " + std::to_string(m.MessageId), 5000));
  }

  // Crashmail as the uplink tosses PACKETS; the subjects of its netmail and
  // FIDO_SYSOP messages, and the netmail's texts.
  struct Tossed {
    std::vector<std::string> echo, net;
    std::vector<crashtest::StoredMsg> netMsgs;
  };
  Tossed CrashmailToss(const std::vector<std::string>& packets) {
    const std::string cm = scratch / "cm";
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
      fs::create_directories(cm + "/" + sub);
    std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
    EXPECT_FALSE(prefs.empty());
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@DIR@", cm}, {"2:5020/1", kUplink}, {"2:5020/9", kOurs}, {"DEFAULTZONE 2", "DEFAULTZONE 99"},
             {"\"MY.ECHO\"", "\"FIDO_SYSOP\""}, {"msg/myecho", "msg/echo"}})
      for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
        prefs.replace(at, from.size(), to);
    kztest::WriteFile(cm + "/crashmail.prefs", prefs);
    int n = 0;
    for (const std::string& p : packets) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", ++n);  // crashmail takes these names only
      fs::copy_file(p, cm + "/in/" + name);
    }
    EXPECT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
        << kztest::ReadFile(cm + "/run.log");
    Tossed t;
    for (const auto& f : crashtest::MsgFiles(cm + "/msg/echo")) t.echo.push_back(crashtest::ParseMsgFile(f).subject);
    for (const auto& f : crashtest::MsgFiles(cm + "/msg/netmail")) {
      t.netMsgs.push_back(crashtest::ParseMsgFile(f));
      t.net.push_back(t.netMsgs.back().subject);
    }
    EXPECT_TRUE(crashtest::MsgFiles(cm + "/msg/bad").empty()) << kztest::ReadFile(cm + "/crashmail.log");
    return t;
  }

  std::vector<TNetQueRec> NetQueue() const {
    const std::string data = kztest::ReadFile(inst.Sys() + "/" + kNetQueueFile);
    std::vector<TNetQueRec> q(data.size() / sizeof(TNetQueRec));
    if (!q.empty()) std::memcpy(q.data(), data.data(), q.size() * sizeof(TNetQueRec));
    return q;
  }

  mailenv::Installation inst;
  kztest::TempDir scratch{"hostrights"};
  THostContext system_ = nullptr, ann_ = nullptr, carl_ = nullptr;
};

TEST_F(HostRightsEndToEnd, TossedScannedPackedAndMarkedSentWhileAReaderChangesNothingOfOthers) {
  // The tosser: echomail and a netmail to Ann from the uplink.
  RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzmail_helper_mkpkt",
                                      inst.Path("INBOUND/ECHO/00000001.PKT"), kUplink, kOurs, "--password", "PKTPW",
                                      "echo:FIDO_SYSOP:2", "net:Ann Author:1"},
                                     {}, 30000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = inst.Mail({"TOSS", "/ND"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<mailenv::HostMsg> echo = inst.Messages(kEchoConf), net = inst.Messages(kNetConf);
  ASSERT_EQ(echo.size(), 2u) << r.output;
  ASSERT_EQ(net.size(), 1u) << r.output;
  const TMsgHeader tossedEcho = Header(kEchoConf, echo[0].id), tossedNet = Header(kNetConf, net[0].id);
  EXPECT_STREQ(tossedEcho.Network, "KZTOSS");
  EXPECT_EQ(tossedNet.From.UserId, 0) << "tossed mail has no author here";
  EXPECT_EQ(tossedNet.To.UserId, kAnn) << "its addressee by the tosser's lookup";

  // Ann writes in the echo and a netmail to the uplink, as the mail reader does.
  const TMsgHeader reply = AnnWrites(kEchoConf, "All", "Ann's echo reply", {}, 0);
  const TMsgHeader mail = AnnWrites(kNetConf, "Uplink Sysop", "Ann's netmail", {99, 1, 1, 0}, kCrash);

  // Carl may read all of it and change none of it.
  for (const TMsgHeader& m : {tossedEcho, tossedNet, reply, mail}) CarlIsRefused(m);
  // Ann, the tossed netmail's addressee, may delete it but not re-address it.
  {
    SetBrakkenThreadContext(ann_);
    TMsgHeader h = tossedNet;
    h.FtnDest = {9, 999, 9, 0};
    EXPECT_EQ(UpdateMessageFidoInfo(&h), 0);
    EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    SetBrakkenThreadContext(system_);
  }

  // The echomail scanner exports Ann's reply alone and marks it sent.
  r = inst.Mail({"SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Header(kEchoConf, reply.MessageId).FidoFlags & kSent, kSent) << r.output;
  EXPECT_EQ(Header(kEchoConf, tossedEcho.MessageId).FidoFlags & kSent, 0);
  std::vector<std::string> packets;
  const std::string unpacked = scratch / "unpacked";
  for (const auto& e : fs::directory_iterator(inst.Path("OUTBOUND"))) {
    if (!e.is_regular_file()) continue;
    RunResult u = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", e.path().string(), "-d", unpacked}, {}, 30000);
    ASSERT_EQ(u.exitCode, 0) << u.output;
  }
  for (const auto& p : fs::directory_iterator(unpacked)) packets.push_back(p.path());
  ASSERT_EQ(packets.size(), 1u) << r.output;

  // The netmail scanner queues Ann's netmail; the packer packs it; /SENT marks it sent.
  r = Run("kznet", {"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(NetQueue().size(), 1u) << r.output;
  fs::create_directories(inst.Root() + "/pathout");
  r = Run("kznet", {"/PACK", kUplink, "/PATH", "pathout"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(NetQueue().size(), 1u);
  packets.push_back(inst.Root() + "/" + NetQueue()[0].PktFile.str());
  r = Run("kznet", {"/SENT", kUplink});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const TMsgHeader sent = Header(kNetConf, mail.MessageId);
  EXPECT_EQ(sent.FidoFlags & kSent, kSent) << r.output;
  EXPECT_NE(sent.Received, 0);
  EXPECT_EQ(sent.FtnDest.Zone * 1000000 + sent.FtnDest.Net * 1000 + sent.FtnDest.Node, 99001001) << "not re-addressed";

  // The uplink gets exactly what Ann wrote.
  const Tossed t = CrashmailToss(packets);
  EXPECT_EQ(t.echo, std::vector<std::string>{"Ann's echo reply"});
  EXPECT_EQ(t.net, std::vector<std::string>{"Ann's netmail"});
  ASSERT_EQ(t.netMsgs.size(), 1u);
  EXPECT_EQ(t.netMsgs[0].to, "Uplink Sysop");
  EXPECT_NE(t.netMsgs[0].text.find("\x01INTL 99:1/1 99:1/999"), std::string::npos) << t.netMsgs[0].text;

  // Nothing new: a second scan of either kind sends nothing.
  r = inst.Mail({"SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Msgs Packed: 0"), std::string::npos) << r.output;

  // At last Ann deletes the netmail she was sent.
  SetBrakkenThreadContext(ann_);
  TMsgHeader h = tossedNet;
  EXPECT_EQ(DeleteMessage(&h), 1) << std::hex << plat::GetLastError();
  SetBrakkenThreadContext(system_);
  EXPECT_EQ(inst.Messages(kNetConf).size(), 1u);
}

// An ordinary user's netmail in the sysop's name (as nobody, as itself)
// goes out in the user's own name; the system's, in the sysop's name, as
// written. The packer logs and the uplink receives each under that name.
TEST_F(HostRightsEndToEnd, AUsersNetmailInTheSysopsNameGoesOutInItsOwn) {
  struct Post {
    THostContext* who;
    int32_t fromId;
    const char* subject;
    const char* stored;  // the author the uplink receives
  };
  const Post posts[] = {
      {&carl_, 0, "Carl as nobody", "Carl Third"},
      {&carl_, kCarl, "Carl as himself", "Carl Third"},
      {&ann_, 0, "Ann as nobody", "Ann Author"},
      {&system_, 0, "the system's", "Sys Op"},
  };
  for (const Post& p : posts) {
    SCOPED_TRACE(p.subject);
    SetBrakkenThreadContext(*p.who);
    TMsgHeader h{};
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
    h.From.UserId = p.fromId;
    std::strncpy(h.To.Name, "Uplink Sysop", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, p.subject, sizeof h.Subject - 1);
    h.FtnOrig = {99, 1, 999, 0};
    h.FtnDest = {99, 1, 1, 0};
    h.FidoFlags = kCrash;
    EXPECT_EQ(AddMessage(&h, "a netmail\r"), 1) << std::hex << plat::GetLastError();
    EXPECT_STREQ(Header(kNetConf, h.MessageId).From.Name, p.stored);
  }
  SetBrakkenThreadContext(system_);
  EXPECT_TRUE(inst.ServerSaid("Carl Third (user 4) may not post a message into conference 1 in the name \"Sys Op\"",
                              5000));

  RunResult r = Run("kznet", {"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(NetQueue().size(), std::size(posts)) << r.output;
  for (const char* from : {"Carl Third", "Ann Author", "Sys Op"})
    EXPECT_NE(r.output.find(std::string("| From ") + from + " -> Uplink Sysop"), std::string::npos) << from << "\n"
                                                                                                    << r.output;
  fs::create_directories(inst.Root() + "/pathout");
  r = Run("kznet", {"/PACK", kUplink, "/PATH", "pathout"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::set<std::string> packets;
  for (const TNetQueRec& q : NetQueue()) packets.insert(inst.Root() + "/" + q.PktFile.str());
  r = Run("kznet", {"/SENT", kUplink});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const Tossed t = CrashmailToss({packets.begin(), packets.end()});
  ASSERT_EQ(t.netMsgs.size(), std::size(posts));
  for (const Post& p : posts) {
    SCOPED_TRACE(p.subject);
    auto m = std::find_if(t.netMsgs.begin(), t.netMsgs.end(), [&](auto& n) { return n.subject == p.subject; });
    ASSERT_NE(m, t.netMsgs.end());
    EXPECT_EQ(m->from, p.stored);
  }
}

}  // namespace
