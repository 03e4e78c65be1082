// The areafix tosser end to end against a host server in this process: a
// packet with a request is tossed, the request links the echo, and the reply
// is posted into the host's netmail conference.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/qoapi.h"
#include "databases/elinkdb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/tosspkt_support.h"
#include "engine/tossfix.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace hosttest;
using namespace tosstest;

namespace {

const std::string kRegDir = MakeHostTestDir();

// The tosser as a program derives it: node book lookups, log lines kept.
class FixToss : public TTossFix {
 public:
  using TTossFix::TTossFix;
  void WriteLog(const std::string& text) override { Lines.push_back(text); }
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override {
    rec = TNodeBookRec{};
    TNBBase db(SysDir);
    return db.FindNode(addrText, rec) >= 0;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> Lines;
};

}  // namespace

class TossFixHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHostAndLogIn(s, sys.Sys()));
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);

    // One echo, one linked partner node with an areafix password.
    TMailEchoBase echoes(sys.Sys());
    TMailEchoRec e{};
    e.Tag = "ECHO.ONE";
    e.NetName = "FIDONET";
    e.Conference = kEchoOneConf;
    int32_t ref = 0;
    ASSERT_GT(echoes.AddEcho(ref, e), 0);
    TMasterEchoBase master(sys.Sys() + "KZMNETDB.DAT");
    TMasterEchoRec m{};
    m.Tag = "ECHO.ONE";
    m.NetName = "FIDONET";
    m.Description = "The first echo";
    ASSERT_GT(master.AddEcho(m), 0);
    TNBBase nb(sys.Sys());
    TNodeBookRec n{};
    n.Addr = TFtnAddr{2, 5020, 9, 0};
    n.Sysop = "Joe Sender";
    n.AreafixSec.Password = "RIGHTPW";
    ASSERT_GT(nb.AddNode(ref, n), 0);
  }
  void TearDown() override { DropHostConnection(); }
  std::vector<HostMsg> Messages(int32_t conf) { return HostMessages(conf); }
  bool Linked(const std::string& addr, const std::string& tag) {
    TEchoLinkBase db(sys.Sys() + "KZMLINK.DAT");
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    return db.FindLink(r) >= 0;
  }
  // Tosses one areafix request with this subject and posts the replies.
  std::unique_ptr<FixToss> Toss(const std::string& subject, const std::string& name) {
    EXPECT_TRUE(WritePacket(sys.EchoIn() + name,
                            {{.from = "Joe Sender", .to = "AreaFix", .subject = subject, .text = "+ECHO.ONE\r%QUERY\r"}}));
    auto t = std::make_unique<FixToss>(sys.Sys(), sys.cfg);
    EXPECT_TRUE(t->TossPktDir(sys.EchoIn(), "*.PKT", true)) << t->All();
    EXPECT_TRUE(t->NetmailPosted);
    EXPECT_TRUE(t->CreateRequestReports()) << t->All();
    // Posting ends the thread's host context: log in again to read the host.
    EXPECT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
    return t;
  }

  LocalServer s;
  kztest::TempDir tmp;
  System sys{tmp.path()};
};

TEST_F(TossFixHost, RightPasswordLinksAndTheReplyReachesTheHost) {
  auto t = Toss("rightpw", "0000F001.PKT");
  EXPECT_TRUE(Linked("2:5020/9", "ECHO.ONE")) << t->All();
  const auto net = Messages(kNetConf);
  ASSERT_EQ(net.size(), 2u) << t->All();  // the request itself, then the reply
  const TMsgHeader& reply = net[1].hdr;
  EXPECT_STREQ(reply.Subject, "Areafix Report");
  EXPECT_STREQ(reply.From.Name, "Vantorim Ravelo");
  EXPECT_STREQ(reply.To.Name, "Joe Sender");
  const THostFtnAddr d = reply.FtnDest;
  EXPECT_EQ(+d.Net, 5020);
  EXPECT_EQ(+d.Node, 9);
  EXPECT_NE(net[1].text.find("CONNECTED. PREPARE TO RECEIVE."), std::string::npos) << net[1].text;
  EXPECT_NE(net[1].text.find("CURRENT MAIL ECHO LINKS FOR 2:5020/9"), std::string::npos);
  EXPECT_NE(net[1].text.find("The first echo"), std::string::npos);
  EXPECT_EQ(net[1].text.find("RIGHTPW"), std::string::npos);
  // No work file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(sys.root + "/WORK"))
    ADD_FAILURE() << "left in the work directory: " << e.path();
}

TEST_F(TossFixHost, WrongPasswordGetsTheRefusalAndNoLink) {
  auto t = Toss("badpw", "0000F002.PKT");
  EXPECT_FALSE(Linked("2:5020/9", "ECHO.ONE"));
  const auto net = Messages(kNetConf);
  ASSERT_EQ(net.size(), 2u) << t->All();
  EXPECT_NE(net[1].text.find("SECURITY ERROR! YOUR PASSWORD DOES NOT MATCH ACCOUNT PASSWORD!"), std::string::npos)
      << net[1].text;
  EXPECT_EQ(net[1].text.find("CURRENT MAIL ECHO LINKS"), std::string::npos);
  EXPECT_NE(t->All().find("! AREAFIX PASSWORD MISMATCH!"), std::string::npos);
  EXPECT_EQ(t->All().find("RIGHTPW"), std::string::npos);
  EXPECT_EQ(t->All().find("BADPW"), std::string::npos);
}

// The request's subject is its password, right or wrong: the host's copy of
// the request, its *.MSG copy (owner-only) and the detail log show a mask.
TEST_F(TossFixHost, TheStoredAndLoggedRequestCarriesNoPassword) {
  sys.cfg.NetmailMsgCopy = 1;
  sys.cfg.DetailLog = 1;
  for (const char* pw : {"rightpw", "badpw"}) {
    SCOPED_TRACE(pw);
    std::filesystem::remove_all(sys.root + "/NETMAIL");
    std::filesystem::create_directories(sys.root + "/NETMAIL");
    auto t = Toss(pw, "0000F003.PKT");
    const auto net = Messages(kNetConf);
    ASSERT_GE(net.size(), 2u) << t->All();
    const HostMsg& request = net[net.size() - 2];
    EXPECT_STREQ(request.hdr.Subject, "********");
    EXPECT_STREQ(request.hdr.To.Name, "AreaFix");
    EXPECT_NE(t->All().find(" -    SUBJECT  : ********"), std::string::npos) << t->All();
    EXPECT_EQ(StrUpCase(t->All()).find(StrUpCase(pw)), std::string::npos) << t->All();
    int copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(sys.root + "/NETMAIL")) {
      ++copies;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      EXPECT_EQ(StrUpCase(kztest::ReadFile(e.path())).find(StrUpCase(pw)), std::string::npos) << e.path();
    }
    EXPECT_EQ(copies, 1);
  }
}

TEST_F(TossFixHost, AFailedUplinkRequestPostKeepsThePasswordOutOfTheLog) {
  FixToss t(sys.Sys(), sys.cfg);
  t.NetmailConf = 77;  // no such conference: the post fails and lists its fields
  kztest::WriteFile(t.WorkPath + "0000ABCD.AFF",
                    "FIDONET,2:5020/500,Host Sysop,2:5020/1,AREAFIX,UPLINKSECRET,$00000004\r\n+SOME.ECHO\r\n");
  EXPECT_FALSE(t.PostUplinkRequest(t.WorkPath + "0000ABCD.AFF"));
  EXPECT_NE(t.All().find("! Subject    : ********"), std::string::npos) << t.All();
  EXPECT_EQ(t.All().find("UPLINKSECRET"), std::string::npos) << t.All();
}
