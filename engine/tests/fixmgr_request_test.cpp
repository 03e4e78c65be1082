// The areafix manager's echo requests: linking, unlinking, refusals, new
// accounts and pass-through echoes requested from an uplink.
#include <sys/stat.h>
#include <utility>

#include "common/ftnaddr.h"
#include "databases/aliaslib.h"
#include "engine/tests/fixmgr_fixture.h"

using namespace fixtest;

namespace {

// The expected answer line: the request in upper case, cut at "...", filled with dots to 30
// characters, then the outcome. "FIDO.GER... please" is shown as its 8 characters and 22 dots.
std::string ReplyLine(const std::string& request, const std::string& outcome) {
  std::string shown = StrUpCase(request);
  if (const size_t d = shown.find("..."); d != std::string::npos) shown.resize(d);
  return " " + StrPadCh(shown, '.', 30) + " " + outcome;
}

}  // namespace

// Four echoes of one network, each of which answers a request differently: free, forced, hidden
// and secured with level 50. Open leaves the node unknown and its level at 0, so a first
// successful link has to create the account.
class FixRequestTest : public FixTest {
 protected:
  void SetUp() override {
    FixTest::SetUp();
    AddMailEcho("FIDO.GER", "FIDONET");
    AddMailEcho("FORCED.ECHO", "FIDONET", 2);
    AddMailEcho("HIDDEN.ECHO", "FIDONET", 1);
    AddMailEcho("SECURE.ECHO", "FIDONET", 0, 50);
  }
  // A manager for a node that is not in the node book.
  void Open(TLogFixManager& m, const std::string& addr) {
    ASSERT_TRUE(m.OpenDatabases(TFixManager::kMail));
    m.NodeRec.Addr = StrToAddr(addr);
    m.NodeRec.Sysop = "NEW SYSOP";
    m.OwnAddr = StrToFullAddr("2:240/500");
    m.SysopName = "Host Sysop";
    m.RequestDir = Sys();
  }
};

// One manager takes the lines in order, and the outcomes depend on it. The first line creates the
// account, so later links answer "PREPARE TO RECEIVE". A tag without a sign is a request to link.
// The forced echo refuses to be turned off even before it is linked, and the hidden one answers
// "NOT AVAILABLE." to both signs, unlike an unknown tag, which has a separate answer for turning
// off.
TEST_F(FixRequestTest, LinesAndOutcomesInOrder) {
  TLogFixManager m;
  Open(m, "2:240/7");
  struct Case {
    const char* line;
    const char* outcome;
  };
  const Case cases[] = {
      {"+FIDO.GER", "CONNECTED. NEW ACCOUNT CREATED."},
      {"fido.ger", "ALREADY CONNECTED."},
      {"FIDO.GER... please", "ALREADY CONNECTED."},
      {"-FORCED.ECHO", "FORCED ECHO. CANNOT TURN OFF."},
      {"+FORCED.ECHO", "CONNECTED. PREPARE TO RECEIVE."},
      {"+HIDDEN.ECHO", "NOT AVAILABLE."},
      {"-HIDDEN.ECHO", "NOT AVAILABLE."},
      {"+SECURE.ECHO", "SECURED AREA. CAN NOT CONNECT."},
      {"-FIDO.GER", "DISCONNECTED."},
      {"-FIDO.GER", "NOT CONNECTED. NO NEED TO TURN OFF."},
      {"-NO.SUCH.ECHO", "NOT AVAILABLE TO TURN OFF."},
      {"+NO.SUCH.ECHO", "NOT AVAILABLE."},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    m.MailEchoRequest(out, c.line);
    EXPECT_EQ(out.str(), ReplyLine(c.line, c.outcome) + "\r\n") << c.line;
  }
  // The links in the database must agree with the answers: the refused echoes have none, and the
  // one turned off has lost its link.
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.GER"));
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/7", "FORCED.ECHO"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "HIDDEN.ECHO"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "SECURE.ECHO"));
  std::ostringstream none;
  // An empty line is no request and gets no answer.
  m.MailEchoRequest(none, "");
  EXPECT_EQ(none.str(), "");
}

// The answer repeats the request with its blanks, but the link is made and found without them. "+
// FIDO.GER " is shown as 11 characters and 19 dots.
TEST_F(FixRequestTest, BlanksAroundATagAreNotPartOfIt) {
  TLogFixManager m;
  Open(m, "2:240/7");
  const std::pair<const char*, const char*> cases[] = {
      {"+ FIDO.GER ", "CONNECTED. NEW ACCOUNT CREATED."},
      {"FIDO.GER ... thanks", "ALREADY CONNECTED."},
      {"-FIDO.GER  ", "DISCONNECTED."},
  };
  for (const auto& [line, outcome] : cases) {
    std::ostringstream out;
    m.MailEchoRequest(out, line);
    EXPECT_EQ(out.str(), ReplyLine(line, outcome) + "\r\n") << line;
  }
}

// The account is created with the sysop name of the request and fixed starting values for mail and
// files alike, although just a mail echo was linked.
TEST_F(FixRequestTest, FirstLinkOpensTheAccount) {
  std::vector<TAliasRec> akas(1);
  akas[0].Addr = StrToFullAddr("21:1/100");
  akas[0].AkaNumber = 4;
  {
    // The stream lives in its own block, so the file is flushed and closed before the manager
    // could read it.
    std::ofstream f(Sys() + "KZALIAS.DAT", std::ios::binary);
    f.write(reinterpret_cast<const char*>(akas.data()), sizeof(TAliasRec));
  }
  TLogFixManager m;
  Open(m, "21:640/9");
  std::ostringstream out;
  m.MailEchoRequest(out, "+FIDO.GER");
  EXPECT_NE(out.str().find("CONNECTED. NEW ACCOUNT CREATED."), std::string::npos);
  TNodeBookRec rec{};
  ASSERT_TRUE(FindNode("21:640/9", rec));
  EXPECT_EQ(rec.Sysop.str(), "NEW SYSOP");
  EXPECT_EQ(+rec.MailFlags, 37);
  EXPECT_EQ(+rec.TicFlags, 5);
  EXPECT_EQ(+rec.AreafixNotifyFlags, 21);
  EXPECT_EQ(+rec.FilefixNotifyFlags, 21);
  EXPECT_NE(+rec.LastAreafixLink, 0u);
  // Both link dates are set at creation and from the same moment.
  EXPECT_EQ(+rec.LastAreafixLink, +rec.LastFilefixLink);
  // Zone 21 is not the host's zone: the account sends from the AKA of zone 21.
  EXPECT_EQ(+rec.PacketAka, 4);
  EXPECT_EQ(+rec.TicAka, 4);

  std::ostringstream again;
  // The account exists by now, so the second link must not report a new one.
  m.MailEchoRequest(again, "+FORCED.ECHO");
  EXPECT_EQ(again.str(), ReplyLine("+FORCED.ECHO", "CONNECTED. PREPARE TO RECEIVE.") + "\r\n");
}

TEST_F(FixRequestTest, KnownNodeKeepsItsAccountAndSecurityCounts) {
  AddNode("2:240/8", "Known Sysop", 60);
  TLogFixManager m;
  Open(m, "2:240/8");
  TNodeBookRec rec{};
  ASSERT_TRUE(FindNode("2:240/8", rec));
  m.NodeRec = rec;
  m.NodeKnown = true;
  std::ostringstream out;
  m.MailEchoRequest(out, "+SECURE.ECHO");
  EXPECT_EQ(out.str(), ReplyLine("+SECURE.ECHO", "CONNECTED. PREPARE TO RECEIVE.") + "\r\n");
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/8", "SECURE.ECHO"));
}

TEST_F(FixRequestTest, OwnNetworkOnlyRefusesAnotherZone) {
  // Flag 4 ties the echo to its own network. OTHERNET has zone 21, the node asks from zone 2, and
  // the answer names the network whose address is needed.
  AddMailEcho("OTHER.NET.ECHO", "OTHERNET", 4);
  WriteNetworks("KZMNET.DAT", {Network("FIDONET", 2), Network("OTHERNET", 21)});
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream out;
  m.MailEchoRequest(out, "+OTHER.NET.ECHO");
  EXPECT_EQ(out.str(), ReplyLine("+OTHER.NET.ECHO", "WRONG ADDRESS. USE YOUR OTHERNET ADDRESS") + "\r\n");
  // The node's own-network option does the same for an echo without the flag.
  m.NodeRec.AreafixOptions = 4;
  AddMailEcho("PLAIN.OTHER", "OTHERNET");
  std::ostringstream out2;
  m.MailEchoRequest(out2, "+PLAIN.OTHER");
  EXPECT_EQ(out2.str(), ReplyLine("+PLAIN.OTHER", "WRONG ADDRESS. USE YOUR OTHERNET ADDRESS") + "\r\n");
  // The option refuses other zones alone; FIDONET is zone 2 like the node. The check looks for
  // "CONNECTED." so that both wordings of success pass.
  std::ostringstream out3;
  m.MailEchoRequest(out3, "+FIDO.GER");
  EXPECT_NE(out3.str().find("CONNECTED."), std::string::npos);
}

// Follows a pass-through echo through its whole life: it is unknown here but in the master list,
// is requested from the uplink, gains a second downlink, and is dropped when the last one leaves.
TEST_F(FixRequestTest, UplinkRequestCreatesAndDropsAPassThruEcho) {
  TNetworkRec fido = Network("FIDONET", 2, "2:240/1");
  fido.UplinkFlags = 5;  // Hold + Direct
  fido.NeedLevel = 0;
  WriteNetworks("KZMNET.DAT", {fido});
  AddMaster("KZMNETDB.DAT", "NEW.ECHO", "FIDONET", "A new echo");
  TLogFixManager m;
  Open(m, "2:240/7");
  m.DefaultDupeCheck = 6;

  std::ostringstream out;
  // Sent in lower case; the answer, the request file and the new echo are all expected to carry
  // NEW.ECHO.
  m.MailEchoRequest(out, "+new.echo");
  EXPECT_EQ(Lines(out.str()),
            (std::vector<std::string>{ReplyLine("+NEW.ECHO", "NOT AVAILABLE. UPLINK REQUEST BEING MADE."),
                                      std::string(32, ' ') + "CONNECTED. NEW ACCOUNT CREATED."}));
  // The request file is named after the uplink's address in base 36. Its first line holds the
  // network, own address, sysop, uplink address, program, password and the flags as eight hex
  // digits. Direct also brings a FLAGS line; Hold adds no word to it.
  const std::string reqFile = Sys() + AddrToBase36(StrToAddr("2:240/1")) + ".AFF";
  EXPECT_EQ(kztest::ReadFile(reqFile),
            "FIDONET,2:240/500,Host Sysop,2:240/1,AREAFIX,UPSECRET,$00000005\r\n\x01" "FLAGS DIR\r\n+NEW.ECHO\r\n");
  struct stat st {};
  ASSERT_EQ(stat(reqFile.c_str(), &st), 0);
  // The file contains the uplink password, so its owner alone may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The new echo takes its network from the master list entry and its dupe check from the
    // manager's default, and has no conference. The block ends this database object before the
    // next requests change the echo.
    TMailEchoBase db(Sys());
    TMailEchoRec echo{};
    ASSERT_GE(db.FindEcho("NEW.ECHO", echo), 0);
    EXPECT_EQ(echo.PassThru, 1);
    EXPECT_EQ(+echo.Conference, kNoConference);
    EXPECT_EQ(echo.NetName.str(), "FIDONET");
    EXPECT_EQ(echo.DupeChecks, 6);
  }
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/7", "NEW.ECHO"));
  // The uplink is linked as well as the node that asked. That link must survive as long as some
  // downlink is left.
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/1", "NEW.ECHO"));

  // A second downlink joins; the first leaves and nothing goes to the uplink.
  TLogFixManager m2;
  Open(m2, "2:240/9");
  std::ostringstream join;
  m2.MailEchoRequest(join, "+NEW.ECHO");
  EXPECT_EQ(join.str(), ReplyLine("+NEW.ECHO", "CONNECTED. NEW ACCOUNT CREATED.") + "\r\n");
  std::ostringstream leave1;
  m.MailEchoRequest(leave1, "-NEW.ECHO");
  EXPECT_EQ(leave1.str(), ReplyLine("-NEW.ECHO", "DISCONNECTED.") + "\r\n");
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/1", "NEW.ECHO"));

  // The last downlink leaves: the uplink is told, its link and the echo go.
  std::ostringstream leave2;
  m2.MailEchoRequest(leave2, "-NEW.ECHO");
  EXPECT_EQ(leave2.str(), ReplyLine("-NEW.ECHO", "DISCONNECTED.") + "\r\n");
  // Each request line is 11 bytes long, so the last 22 are two lines. They stand directly
  // together, which shows that the first downlink's leaving wrote nothing.
  EXPECT_EQ(kztest::ReadFile(reqFile).substr(kztest::ReadFile(reqFile).size() - 22), "+NEW.ECHO\r\n-NEW.ECHO\r\n");
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/1", "NEW.ECHO"));
  TMailEchoBase db(Sys());
  TMailEchoRec gone{};
  EXPECT_LT(db.FindEcho("NEW.ECHO", gone), 0);
  // The log belongs to the manager that handled the last departure.
  EXPECT_EQ(m2.Log, (std::vector<std::string>{"- Passthru area unlinked. Uplink Notified."}));
}

// Each case fails one condition and meets the other two, so a check that was dropped would show.
// The answer is then the same as for a tag nobody knows. The last part lets all three pass, with
// the node and uplink in another zone.
TEST_F(FixRequestTest, UplinkCheckNeedsSwitchLevelAndUplink) {
  AddMaster("KZMNETDB.DAT", "UP.ECHO", "FIDONET");
  struct Case {
    const char* what;
    bool requests;
    uint16_t needLevel;
    const char* uplink;
  };
  const Case cases[] = {
      {"requests switched off", false, 0, "2:240/1"},
      {"level too high for the node", true, 10, "2:240/1"},
      {"no uplink", true, 0, ""},
  };
  for (const Case& c : cases) {
    TNetworkRec n = Network("FIDONET", 2, c.uplink);
    // Network leaves the switch off when there is no uplink, so it is set here; otherwise the
    // third case would test the switch again.
    n.UplinkRequests = c.requests ? 1 : 0;
    n.NeedLevel = c.needLevel;
    // Must come before the manager is opened and asked; the file of the case before is replaced.
    WriteNetworks("KZMNET.DAT", {n});
    TLogFixManager m;
    Open(m, "2:240/7");
    std::ostringstream out;
    m.MailEchoRequest(out, "+UP.ECHO");
    EXPECT_EQ(out.str(), ReplyLine("+UP.ECHO", "NOT AVAILABLE.") + "\r\n") << c.what;
  }
  // The header's own address is the AKA of the uplink's zone when zones differ.
  std::vector<TAliasRec> akas(1);
  akas[0].Addr = StrToFullAddr("21:1/100");
  akas[0].AkaNumber = 3;
  {
    std::ofstream f(Sys() + "KZALIAS.DAT", std::ios::binary);
    f.write(reinterpret_cast<const char*>(akas.data()), sizeof(TAliasRec));
  }
  WriteNetworks("KZMNET.DAT", {Network("FIDONET", 21, "21:1/1")});
  TLogFixManager m;
  Open(m, "21:1/7");
  std::ostringstream out;
  m.MailEchoRequest(out, "+UP.ECHO");
  // OwnAddr is 2:240/500, but the uplink is in zone 21, so the header carries the alias 21:1/100.
  // With flags of 0 there is no FLAGS line, and the request follows the header directly.
  const std::string req = kztest::ReadFile(Sys() + AddrToBase36(StrToAddr("21:1/1")) + ".AFF");
  EXPECT_EQ(req, "FIDONET,21:1/100,Host Sysop,21:1/1,AREAFIX,UPSECRET,$00000000\r\n+UP.ECHO\r\n");
  TMailEchoBase db(Sys());
  TMailEchoRec echo{};
  ASSERT_GE(db.FindEcho("UP.ECHO", echo), 0);
  EXPECT_EQ(+echo.Aka, 3);
}

// File requests follow the same path through other files: networks, master list and links have
// their own, and the request file ends in .FFF. The first link opens the account, so the second
// answers "PREPARE TO RECEIVE".
TEST_F(FixRequestTest, FileRequestsUseTheFileDatabases) {
  AddFileEcho("FILE.ECHO", "FIDONET");
  TNetworkRec n = Network("FIDONET", 2, "2:240/1");
  n.PassThruPath = "/var/spool/kz/pass";
  WriteNetworks("KZFNET.DAT", {n});
  AddMaster("KZFNETDB.DAT", "NEW.FILES", "FIDONET");
  TLogFixManager m;
  ASSERT_TRUE(m.OpenDatabases(TFixManager::kFile));
  m.NodeRec.Addr = StrToAddr("2:240/7");
  m.OwnAddr = StrToFullAddr("2:240/500");
  m.RequestDir = Sys();
  std::ostringstream out;
  m.FileEchoRequest(out, "+FILE.ECHO");
  m.FileEchoRequest(out, "+NEW.FILES");
  EXPECT_EQ(Lines(out.str()),
            (std::vector<std::string>{ReplyLine("+FILE.ECHO", "CONNECTED. NEW ACCOUNT CREATED."),
                                      ReplyLine("+NEW.FILES", "NOT AVAILABLE. UPLINK REQUEST BEING MADE."),
                                      std::string(32, ' ') + "CONNECTED. PREPARE TO RECEIVE."}));
  EXPECT_TRUE(Linked("KZFLINK.DAT", "2:240/7", "FILE.ECHO"));
  // The link must not turn up among the mail links.
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FILE.ECHO"));
  EXPECT_NE(kztest::ReadFile(Sys() + AddrToBase36(StrToAddr("2:240/1")) + ".FFF").find("+NEW.FILES\r\n"),
            std::string::npos);
  TFileEchoBase db(Sys());
  TFileEchoRec echo{};
  ASSERT_GE(db.FindEcho("NEW.FILES", echo), 0);
  // The directory of a new pass-through file echo comes from the PassThruPath of its network.
  EXPECT_EQ(echo.PassThruDir.str(), "/var/spool/kz/pass");
}

TEST_F(FixRequestTest, OpenFailureIsLoggedAndClosesEverything) {
  // A link database whose files hold no database cannot be opened.
  kztest::WriteFile(Sys() + "KZMLINK.DAT", std::string(300, 'x'));
  kztest::WriteFile(Sys() + "KZMLINK.IX", std::string(300, 'x'));
  TLogFixManager m;
  EXPECT_FALSE(m.OpenDatabases(TFixManager::kMail));
  ASSERT_EQ(m.Log.size(), 1u);
  // The line must start with this text; the error number behind it is left open.
  EXPECT_EQ(m.Log[0].rfind("! Error (", 0), 0u) << m.Log[0];
  EXPECT_NE(m.Log[0].find(") Opening Mail Link Database "), std::string::npos) << m.Log[0];
  // One database that fails closes the others too, including a node book that may already be open,
  // so a caller never works with half a set.
  EXPECT_FALSE(m.NodeOpen || m.LinkOpen || m.MailEchoOpen || m.MasterOpen);
  EXPECT_EQ(m.NodeBase, nullptr);
  // Another kind opens the node book only.
  TLogFixManager other;
  EXPECT_TRUE(other.OpenDatabases(3));
  EXPECT_TRUE(other.NodeOpen);
  EXPECT_FALSE(other.LinkOpen);
}

TEST_F(FixRequestTest, LastDownlinkOfAPassThruEchoWithoutUplinkLink) {
  // The uplink's link was lost: the echo is still dropped and the uplink told.
  WriteNetworks("KZMNET.DAT", {Network("FIDONET", 2, "2:240/1")});
  AddMaster("KZMNETDB.DAT", "ORPHAN.ECHO", "FIDONET");
  AddMailEcho("ORPHAN.ECHO", "FIDONET", 0, 0, kNoConference, true);
  // Just the downlink's link is added, so the node asking is the last downlink and there is no
  // uplink link to find.
  AddLink("KZMLINK.DAT", "2:240/7", "ORPHAN.ECHO", "FIDONET");
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream out;
  m.MailEchoRequest(out, "-ORPHAN.ECHO");
  EXPECT_EQ(out.str(), ReplyLine("-ORPHAN.ECHO", "DISCONNECTED.") + "\r\n");
  TMailEchoBase db(Sys());
  TMailEchoRec gone{};
  EXPECT_LT(db.FindEcho("ORPHAN.ECHO", gone), 0);
  const std::string req = kztest::ReadFile(Sys() + AddrToBase36(StrToAddr("2:240/1")) + ".AFF");
  // The line to the uplink is 14 bytes long with its CR LF. The uplink's address comes from the
  // network record, as there is no link to take it from.
  EXPECT_EQ(req.substr(req.size() - 14), "-ORPHAN.ECHO\r\n");
  EXPECT_EQ(m.Log, (std::vector<std::string>{"- Passthru area unlinked. Uplink Notified."}));
}
