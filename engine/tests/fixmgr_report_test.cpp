// The areafix manager's reports and account commands: %NODELINKS, %QUERY,
// %LIST, account deletion, passive and active accounts, archiver and notify.
#include "engine/tests/fixmgr_fixture.h"

using namespace fixtest;

namespace {

const std::string kRule(75, '-');

// A report opens with an empty line, so its first piece is "", followed by the title between two
// rules and another empty line.
std::vector<std::string> Title(const std::string& title) { return {"", kRule, title, kRule, ""}; }

// Takes a by value and extends the copy, so a title can be joined with the expected lines in one
// expression.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One character for the mark, 30 for the dotted tag and one blank: the description starts in
// column 33. Wrapped lines are therefore expected with 32 blanks in front.
std::string EchoLine(char mark, const std::string& tag, const std::string& desc) {
  return std::string(1, mark) + StrPadCh(tag, '.', 30) + " " + desc;
}

}  // namespace

// Five echoes that differ in what decides about reporting: a plain one, a pass-through one, one of
// another network, a hidden one and one of level 90. The node 2:240/7 has level 10 and is linked
// to four of them, not to the hidden one.
class FixReportTest : public FixTest {
 protected:
  void SetUp() override {
    FixTest::SetUp();
    // Every echo has a master list description, so no host is asked for names.
    AddMailEcho("FIDO.GER", "FIDONET");
    AddMailEcho("FIDO.SYSOP", "FIDONET", 0, 0, 2, true);
    AddMailEcho("OTHER.CHAT", "OTHERNET", 0, 0, 3);
    AddMailEcho("FIDO.HIDDEN", "FIDONET", 1, 0, 4);
    AddMailEcho("FIDO.SECURE", "FIDONET", 0, 90, 5);
    AddMaster("KZMNETDB.DAT", "FIDO.GER", "FIDONET", "German chat");
    // The blanks around the text are deliberate: the reports are expected to show "Sysops only".
    AddMaster("KZMNETDB.DAT", "FIDO.SYSOP", "FIDONET", "  Sysops only  ");
    // "A description of sixty characters that must" has 43 characters and, with the 32 before it,
    // fills 75 columns, the width of the rule. "wrap around now" goes to the next line.
    AddMaster("KZMNETDB.DAT", "OTHER.CHAT", "OTHERNET",
              "A description of sixty characters that must wrap around now");
    AddMaster("KZMNETDB.DAT", "FIDO.HIDDEN", "FIDONET", "Hidden");
    AddMaster("KZMNETDB.DAT", "FIDO.SECURE", "FIDONET", "Secure");
    // OTHERNET stands first in the file while the reports are expected to begin with FIDONET, so
    // the order of this file does not pass for the order of the groups.
    WriteNetworks("KZMNET.DAT", {Network("OTHERNET", 21), Network("FIDONET", 2)});
    AddNode("2:240/7", "Jan Node", 10, "NODEPWD");
    AddLink("KZMLINK.DAT", "2:240/7", "FIDO.GER", "FIDONET");
    AddLink("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP", "FIDONET");
    AddLink("KZMLINK.DAT", "2:240/7", "OTHER.CHAT", "OTHERNET");
    AddLink("KZMLINK.DAT", "2:240/7", "FIDO.SECURE", "FIDONET");  // above the node's level: not reported
  }
  // Prepares the manager as a caller would: databases first, then the node. An account that exists
  // is copied into NodeRec and marked known; otherwise just the address is set and NodeKnown keeps
  // its initial value. The copy does not follow later changes in the database.
  void Open(TLogFixManager& m, const std::string& addr, uint8_t kind = TFixManager::kMail) {
    ASSERT_TRUE(m.OpenDatabases(kind));
    TNodeBookRec rec{};
    if (FindNode(addr, rec)) {
      m.NodeRec = rec;
      m.NodeKnown = true;
    } else {
      m.NodeRec.Addr = StrToAddr(addr);
    }
  }
};

// The '#' marks the pass-through echo, a blank the others. FIDO.SECURE is linked but absent, since
// its level 90 is above the node's 10.
TEST_F(FixReportTest, QueryGroupsByNetworkAndWrapsLongDescriptions) {
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream out;
  m.ReportMailLinks(out, "2:240/7");
  EXPECT_EQ(Lines(out.str()),
            Join(Title("CURRENT MAIL ECHO LINKS FOR 2:240/7"),
                 {"NETWORK: FIDONET", "", EchoLine(' ', "FIDO.GER", "German chat"),
                  EchoLine('#', "FIDO.SYSOP", "Sysops only"), "", "NETWORK: OTHERNET", "",
                  EchoLine(' ', "OTHER.CHAT", "A description of sixty characters that must"),
                  std::string(32, ' ') + "wrap around now"}));
}

TEST_F(FixReportTest, QueryNetFilterAndAccountStates) {
  TLogFixManager m;
  Open(m, "2:240/7");
  // Lower case on purpose: the filter must match the network name regardless of case.
  m.NetFilter = "othernet";
  std::ostringstream out;
  m.ReportMailLinks(out, "2:240/7");
  EXPECT_EQ(Lines(out.str()),
            Join(Title("CURRENT MAIL ECHO LINKS FOR 2:240/7"),
                 {"NETWORK: OTHERNET", "", EchoLine(' ', "OTHER.CHAT", "A description of sixty characters that must"),
                  std::string(32, ' ') + "wrap around now"}));

  // An address without an account and an account without links get different answers. The title is
  // written in both cases.
  std::ostringstream unknown;
  m.ReportMailLinks(unknown, "2:240/99");
  EXPECT_EQ(Lines(unknown.str()), Join(Title("CURRENT MAIL ECHO LINKS FOR 2:240/99"),
                                       {"No Account Established. No Mail Echo Links Were Found"}));

  // Added while the manager has its databases open, and found all the same. The account is
  // globally inactive, so the report puts the passive notice before the line about links.
  AddNode("2:240/8", "Idle Node", 0, "", 1);
  std::ostringstream idle;
  m.ReportMailLinks(idle, "2:240/8");
  EXPECT_EQ(Lines(idle.str()),
            Join(Title("CURRENT MAIL ECHO LINKS FOR 2:240/8"),
                 {"ACCOUNT ESTABLISHED CURRENTLY INACTIVE (PASSIVE).", "",
                  "Account Established But No Mail Echo Links Were Found"}));

  // Without an address there is no report at all, not even a title.
  std::ostringstream empty;
  m.ReportMailLinks(empty, "");
  EXPECT_EQ(empty.str(), "");
}

// Here '*' means linked, for the pass-through echo too, which the link report marks '#'. The
// hidden echo and the one above the node's level are left out, and the list ends in an empty line,
// unlike the link report.
TEST_F(FixReportTest, ListMarksLinkedEchoesAndHonoursOwnNetworks) {
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream out;
  m.ListMailEchoes(out);
  EXPECT_EQ(Lines(out.str()),
            Join(Title("ECHO MAIL CONFERENCES AVAILABLE FOR 2:240/7"),
                 {"NETWORK: FIDONET", "", EchoLine('*', "FIDO.GER", "German chat"),
                  EchoLine('*', "FIDO.SYSOP", "Sysops only"), "", "NETWORK: OTHERNET", "",
                  EchoLine('*', "OTHER.CHAT", "A description of sixty characters that must"),
                  std::string(32, ' ') + "wrap around now", ""}));

  // A zone 2 node with the own-networks option sees network 2 only; unlinked
  // echoes carry a blank mark.
  AddNode("2:240/9", "Home Node", 10);
  TLogFixManager home;
  Open(home, "2:240/9");
  // Set in the manager's copy of the account alone; the stored record does not have the option.
  home.NodeRec.AreafixOptions = 4;
  std::ostringstream own;
  home.ListMailEchoes(own);
  EXPECT_EQ(Lines(own.str()),
            Join(Title("ECHO MAIL CONFERENCES AVAILABLE FOR 2:240/9"),
                 {"NETWORK: FIDONET", "", EchoLine(' ', "FIDO.GER", "German chat"),
                  EchoLine(' ', "FIDO.SYSOP", "Sysops only"), ""}));

  // No echo database: the log says so and nothing is written.
  TLogFixManager closed;
  std::ostringstream none;
  closed.ListMailEchoes(none);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(closed.Log, (std::vector<std::string>{"! (1) Mail Echo Database not open"}));
}

// The report takes the whole request line and cuts the tag out itself. A line with the command
// alone still gets a title, with nothing after the colon, and then the error.
TEST_F(FixReportTest, NodeLinksWithoutTagAndWithMaskedPasswords) {
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream none;
  m.ReportNodeLinks(none, "%NODELINKS");
  EXPECT_EQ(Lines(none.str()),
            Join(Title("NODE(S) CONNECTED/LINKED TO ECHO TAG: "), {" ERROR: No Echo Tag Provided"}));

  // Even with ShowPasswords on, the packet password must appear as asterisks. The second link
  // belongs to an address without an account: it is still listed, with a note and an empty
  // password.
  EditNode("2:240/7", [](TNodeBookRec& rec) { rec.PacketPwd = "PKTSECRT"; });
  AddLink("KZMLINK.DAT", "2:240/55", "FIDO.GER", "FIDONET");
  m.ShowPasswords = true;
  std::ostringstream out;
  m.ReportNodeLinks(out, "%NODELINKS FIDO.GER");
  EXPECT_EQ(out.str().find("PKTSECRT"), std::string::npos);
  EXPECT_EQ(Lines(out.str()),
            Join(Title("NODE(S) CONNECTED/LINKED TO ECHO TAG: FIDO.GER"),
                 {" " + StrPad("2:240/7", 25) + "  Jan Node", std::string(26, ' ') + "  PKTPWD: ********",
                  " " + StrPad("2:240/55", 25) + "  ** Address not in Node Database **",
                  std::string(26, ' ') + "  PKTPWD: "}));

  // Hidden from the lists, yet the tag can be asked for here; it simply has no links.
  std::ostringstream nobody;
  m.ReportNodeLinks(nobody, "%NODELINKS FIDO.HIDDEN");
  EXPECT_EQ(Lines(nobody.str()), Join(Title("NODE(S) CONNECTED/LINKED TO ECHO TAG: FIDO.HIDDEN"),
                                      {"NO NODES CONNECTED TO ECHO TAG: FIDO.HIDDEN"}));
}

// Three outcomes in turn: no such account, an account whose links are removed, and the same
// account with nothing left to remove. The third depends on the second having run.
TEST_F(FixReportTest, DeleteAccountTwice) {
  TLogFixManager m;
  Open(m, "2:240/7");
  std::ostringstream first, second, unknown;
  m.DeleteAccount(first, "2:240/1");  // no such node
  EXPECT_EQ(first.str(), "\r\nNO ACCOUNT WAS FOUND TO DELETE.\r\n\r\n");
  m.DeleteAccount(second, "2:240/7");
  EXPECT_EQ(second.str(), "\r\nTHE ENTIRE MAIL ECHO LINK ACCOUNT FOR 2:240/7 WAS DELETED.\r\n\r\n");
  m.DeleteAccount(unknown, "2:240/7");
  EXPECT_EQ(unknown.str(), "\r\nNO LINKS WAS FOUND TO DELETE.\r\n\r\n");
  TNodeBookRec rec{};
  EXPECT_TRUE(FindNode("2:240/7", rec));  // the account itself stays
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.GER"));
}

TEST_F(FixReportTest, PassiveAndActiveAccounts) {
  AddNode("2:240/8", "Off Node", 0, "", 1);
  TLogFixManager m;
  Open(m, "2:240/8");
  std::ostringstream off;
  // The last argument is true to make the account passive and false to make it active. This
  // account is also globally inactive, which brings the two lines of the note.
  m.SetAccountActive(off, "2:240/8", true);
  EXPECT_EQ(Lines(off.str()), (std::vector<std::string>{"ACCOUNT IS NOW INACTIVE (PASSIVE)",
                                                        "NOTE: YOUR NODE ACCOUNT IS GLOBALLY SET AS INACTIVE.",
                                                        "      CONTACT YOUR HOST."}));
  TNodeBookRec rec{};
  ASSERT_TRUE(FindNode("2:240/8", rec));
  // The kind of databases the manager opened decides which switch changes: the mail manager sets
  // MailInactive and leaves FileInactive alone.
  EXPECT_EQ(rec.MailInactive, 1);
  EXPECT_EQ(rec.FileInactive, 0);

  std::ostringstream on;
  // The account is chosen by the address passed in, not by the node the manager was opened for.
  m.SetAccountActive(on, "2:240/7", false);
  EXPECT_EQ(on.str(), "ACCOUNT IS NOW ACTIVE\r\n");
  std::ostringstream missing;
  m.SetAccountActive(missing, "2:240/77", false);
  EXPECT_EQ(missing.str(), "\r\nNO ACCOUNT WAS FOUND ON SYSTEM.\r\n\r\n");

  TLogFixManager files;
  Open(files, "2:240/8", TFixManager::kFile);
  std::ostringstream fileOff;
  files.SetAccountActive(fileOff, "2:240/8", true);
  ASSERT_TRUE(FindNode("2:240/8", rec));
  EXPECT_EQ(rec.FileInactive, 1);
}

// The results tell the cases apart: 0 done, -1 no account for the node, -2 databases not open, -3
// no archiver with that tag.
TEST_F(FixReportTest, ArchiverAndNotifyResults) {
  WriteArchivers({"ZIP", "ARJ"});
  TFixManager closed;
  closed.NodeRec.Addr = StrToAddr("2:240/7");
  EXPECT_EQ(closed.SetArchiver("ZIP"), -2);
  EXPECT_EQ(closed.SetNotify(1), -2);

  TLogFixManager m;
  Open(m, "2:240/7");
  EXPECT_EQ(m.SetArchiver("RAR"), -3);
  EXPECT_EQ(m.SetArchiver("ARJX"), 0);  // cut to three characters
  // 1 turns the notify option on and 2 turns it off. The record is read again after each call, so
  // the stored value is checked.
  EXPECT_EQ(m.SetNotify(1), 0);
  TNodeBookRec rec{};
  ASSERT_TRUE(FindNode("2:240/7", rec));
  EXPECT_EQ(rec.MailArchiver.str(), "ARJ");
  EXPECT_EQ(rec.AreafixNotify, 1);
  EXPECT_EQ(m.SetNotify(2), 0);
  ASSERT_TRUE(FindNode("2:240/7", rec));
  EXPECT_EQ(rec.AreafixNotify, 0);

  TLogFixManager files;
  // The same calls through a file manager go to TicArchiver and FilefixNotify; the mail archiver
  // set before must still be ARJ.
  Open(files, "2:240/7", TFixManager::kFile);
  EXPECT_EQ(files.SetArchiver("ZIP"), 0);
  EXPECT_EQ(files.SetNotify(1), 0);
  ASSERT_TRUE(FindNode("2:240/7", rec));
  EXPECT_EQ(rec.TicArchiver.str(), "ZIP");
  EXPECT_EQ(rec.MailArchiver.str(), "ARJ");
  EXPECT_EQ(rec.FilefixNotify, 1);

  TLogFixManager stranger;
  Open(stranger, "2:240/99");
  // ZIP is a known archiver, so the -1 can come just from the node having no account.
  EXPECT_EQ(stranger.SetArchiver("ZIP"), -1);
  EXPECT_EQ(stranger.SetNotify(1), -1);
}
