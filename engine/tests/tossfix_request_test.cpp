// The areafix/filefix tosser: request messages, their checks and commands, the
// request work files and the replies and uplink requests posted from them.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "common/dosextra.h"
#include "engine/tests/fixmgr_fixture.h"
#include "engine/tossfix.h"
#include "ftn/pktlib.h"

using namespace fixtest;

namespace {

// The tosser with the program-side hooks: node book lookup, log and posting.
class TTestTossFix : public TTossFix {
 public:
  // One captured post. The text is read from the post file during the call, so a test can still
  // compare it after the tosser has removed its work files.
  struct Posted {
    TPostParams Params;
    std::string Text;
  };
  TTestTossFix(const std::string& sysDir, const TKZConfig& cfg) : TTossFix(sysDir, cfg) {}
  // Clears rec first, so nothing of an earlier node is left in it when the lookup fails. The base
  // is opened on each call, which lets a lookup see changes a test or a command has just written.
  // A result of 0 counts as found; a negative one means no such node.
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override {
    rec = TNodeBookRec{};
    TNBBase db(SysDir);
    return db.FindNode(addrText, rec) >= 0;
  }
  void WriteLog(const std::string& text) override { Log.push_back(text); }
  // Joins the lines with a line end after each, so one search covers the whole log and a searched
  // text without a line end cannot match across two entries.
  std::string AllLog() const {
    std::string all;
    for (const auto& l : Log) all += l + "\n";
    return all;
  }
  std::vector<std::string> Log;
  std::vector<Posted> Posts;
  // Starts at 1 because PostMessage answers 0 for a failed post; a first number of 0 would look
  // like a failure.
  int32_t NextNumber = 1;
  int FailPosts = 0;  // this many posts fail first

 protected:
  // Takes the place of real posting. While FailPosts is above 0 it counts down and returns 0
  // without recording anything; after that each post is kept in Posts and gets the next number.
  // Posts therefore holds successful posts alone, in the order they were made.
  int32_t PostMessage(TPostMessage& post) override {
    if (FailPosts > 0) {
      --FailPosts;
      return 0;
    }
    Posted p{post.Params, kztest::ReadFile(std::string(post.Params.PostFileName))};
    Posts.push_back(p);
    return NextNumber++;
  }
};

// The object is static, so the returned reference stays valid for as long as a tosser may use it.
// Each call wipes that same object, so anything still referring to it sees zeros again. Filling it
// with memset requires TKZConfig to stay plain data: a std::string member, for one, would be
// corrupted.
TKZConfig& EmptyConfig() {
  static TKZConfig cfg;
  std::memset(static_cast<void*>(&cfg), 0, sizeof cfg);
  return cfg;
}

// Reads a fixed-size character field. A field filled to its last byte may have no terminating
// zero, so the search for one stops at n.
std::string Field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

}  // namespace

// Runs the tosser as host 2:240/500 with one known partner, 2:240/7. Messages are handed straight
// to HandleFixRequest, with no packet involved.
class TossFixTest : public FixTest {
 protected:
  void SetUp() override {
    FixTest::SetUp();
    AddMailEcho("FIDO.GER", "FIDONET");
    AddMailEcho("FIDO.SYSOP", "FIDONET");
    AddMaster("KZMNETDB.DAT", "FIDO.GER", "FIDONET", "German chat");
    AddMaster("KZMNETDB.DAT", "FIDO.SYSOP", "FIDONET", "Sysops");
    // The account password is stored in mixed case, while the tests send "secret" and "SECRET";
    // both have to match.
    AddNode("2:240/7", "Jan Node", 10, "Secret");
    tosser_ = std::make_unique<TTestTossFix>(Sys(), EmptyConfig());
    // Work files and semaphores go to the same directory as the databases, which is why WorkText
    // picks its files by extension.
    tosser_->WorkPath = Sys();
    tosser_->SemaphorePath = Sys();
    tosser_->MainAddr = StrToFullAddr("2:240/500");
    tosser_->SysopName = "Host Sysop";
    tosser_->NodeRec.Addr = StrToAddr("2:240/7");
    // The packet password differs from the areafix password, so a test can tell which of the two
    // ended up in a reply record.
    tosser_->NodeRec.PacketPwd = "PKTPW";
  }
  void TearDown() override {
    // The tosser is shut down and freed before the base fixture's own TearDown, so it never
    // outlives what FixTest set up for it.
    tosser_->Destroy();
    tosser_.reset();
    FixTest::TearDown();
  }
  // The defaults describe a mail request from the known partner. A test overrides to for another
  // request processor or an ordinary recipient, and from and orig for a stranger.
  TTossFix::TFixMessage Request(const std::string& subject, const std::string& text,
                                const std::string& to = "AreaFix", const std::string& from = "Jan Node",
                                const std::string& orig = "2:240/7") {
    TTossFix::TFixMessage m;
    m.ToName = to;
    m.FromName = from;
    m.Subject = subject;
    m.Text = text;
    m.Orig = StrToAddr(orig);
    return m;
  }
  // The one work file of ext: its record and reply text.
  std::string WorkText(const std::string& ext, TFixRequestRec* rec = nullptr) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Sys()))
      if (e.path().extension() == "." + ext) files.push_back(e.path().string());
    EXPECT_EQ(files.size(), 1u) << ext;
    // EXPECT_EQ reports a wrong count but lets the function go on, so an empty list must return
    // here before files[0] is read.
    if (files.empty()) return "";
    const std::string all = kztest::ReadFile(files[0]);
    EXPECT_GE(all.size(), sizeof(TFixRequestRec));
    // The work file starts with the binary record and the reply text follows directly. A file too
    // short for the record leaves rec untouched and is returned whole, so the failed test can show
    // what was in it.
    if (rec && all.size() >= sizeof(TFixRequestRec)) std::memcpy(rec, all.data(), sizeof *rec);
    return all.size() >= sizeof(TFixRequestRec) ? all.substr(sizeof(TFixRequestRec)) : all;
  }
  std::unique_ptr<TTestTossFix> tosser_;
};

TEST_F(TossFixTest, RightPasswordLinksAndRepliesWithTheRequestRecord) {
  // The line beginning with \x01 is an FTN control line. It stands ahead of the command to show
  // that the command after it is still read.
  EXPECT_EQ(tosser_->HandleFixRequest(Request("secret", "\x01MSGID: 2:240/7 1\r+FIDO.GER\r")), 0);
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.GER"));

  TFixRequestRec rec{};
  const std::string text = WorkText("AF$", &rec);
  // The unary plus passes a plain value, as the macro takes its arguments by reference.
  EXPECT_EQ(+rec.Mark, kFixRequestMark);
  EXPECT_EQ(rec.RecSize, 583u);
  EXPECT_EQ(Field(rec.FromName, sizeof rec.FromName), "Vantorim Ravelo");
  EXPECT_EQ(Field(rec.ToName, sizeof rec.ToName), "Jan Node");
  EXPECT_EQ(Field(rec.Subject, sizeof rec.Subject), "Areafix Report");
  EXPECT_EQ(Field(rec.Password, sizeof rec.Password), "PKTPW");
  const TFtnAddr orig = rec.PktOrig, dest = rec.MsgDest;
  EXPECT_EQ(AddrToStr(orig), "2:240/500");
  EXPECT_EQ(AddrToStr(dest), "2:240/7");

  const std::vector<std::string> lines = Lines(text);
  // The highest index read below is 14, so 15 lines are needed; ASSERT ends the test here instead
  // of reading past the end.
  ASSERT_GE(lines.size(), 15u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], StrCenter("Vantorim Ravelo/Win/Brakken5! v3.0pr", 75));
  EXPECT_EQ(lines[2], StrCenter("Areafix Request Manager Report", 75));
  EXPECT_EQ(lines[3], std::string(75, '='));
  EXPECT_EQ(lines[4], "Host System       : 2:240/500, Host Sysop");
  // The report shows the sender's name in capitals, while the record keeps "Jan Node" for the
  // header of the posted reply.
  EXPECT_EQ(lines[5], "Your System       : 2:240/7, JAN NODE");
  EXPECT_EQ(lines[6], "Request Processor : AREAFIX");
  EXPECT_EQ(lines[7], "Command Line      : ********");  // the password is never shown
  EXPECT_EQ(lines[10], std::string(75, '-'));
  EXPECT_EQ(lines[11], "ECHO TAG(S) TOGGLE RESULT");
  EXPECT_EQ(lines[14], " " + StrPadCh("+FIDO.GER", '.', 30) + " CONNECTED. PREPARE TO RECEIVE.");
  EXPECT_EQ(text.find("SECRET"), std::string::npos);

  struct stat st {};
  const std::string work = Sys() + tosser_->RequestName + ".AF$";
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  // The file contains the packet password, seen above in rec.Password, so access is limited to its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The reply goes out with the record's header and the text behind it.
  EXPECT_TRUE(tosser_->CreateRequestReports());
  ASSERT_EQ(tosser_->Posts.size(), 1u);
  const auto& p = tosser_->Posts[0].Params;
  EXPECT_EQ(Field(p.PostTo, sizeof p.PostTo), "Jan Node");
  EXPECT_EQ(Field(p.PostFrom, sizeof p.PostFrom), "Vantorim Ravelo");
  EXPECT_EQ(Field(p.PostSubject, sizeof p.PostSubject), "Areafix Report");
  const TFtnAddr pd = p.PostDestAddr;
  EXPECT_EQ(AddrToStr(pd), "2:240/7");
  EXPECT_EQ(p.PostPrivate, 1);
  EXPECT_EQ(p.PostPrepareText, 0);
  // The work file ends its lines with CR LF, but the text handed to posting has LF alone.
  EXPECT_EQ(tosser_->Posts[0].Text.find('\r'), std::string::npos);
  EXPECT_NE(tosser_->Posts[0].Text.find("CONNECTED. PREPARE TO RECEIVE.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_NE(tosser_->AllLog().find("> Creating AreaFix Request Report for 2:240/7"), std::string::npos);
}

TEST_F(TossFixTest, WrongPasswordIsRefusedAndNeverLinks) {
  tosser_->HandleFixRequest(Request("WRONGPW -D", "+FIDO.GER\r"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.GER"));
  const std::string text = WorkText("AF$");
  EXPECT_NE(text.find("\r\n\r\nSECURITY ERROR! YOUR PASSWORD DOES NOT MATCH ACCOUNT PASSWORD!\r\n"
                      "CHECK PASSWORD ON COMMAND/SUBJECT LINE. REQUEST ABORTED!\r\n\r\n"),
            std::string::npos);
  // Without this heading the report shows that the refusal came before the command lines were
  // worked through.
  EXPECT_EQ(text.find("ECHO TAG(S) TOGGLE RESULT"), std::string::npos);
  const std::string log = tosser_->AllLog();
  EXPECT_NE(log.find("! AREAFIX PASSWORD MISMATCH!"), std::string::npos);
  EXPECT_EQ(log.find("WRONGPW"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("WRONGPW"), std::string::npos);
}

TEST_F(TossFixTest, RequiredPasswordWithoutAccount) {
  // 2:240/66 is not in the node book, so there is no password to compare with; with this flag set,
  // such a request is refused instead of being served.
  tosser_->ForceAreafixPwd = true;
  tosser_->HandleFixRequest(Request("ANY", "+FIDO.GER\r", "AREAFIX", "Stranger", "2:240/66"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/66", "FIDO.GER"));
  TNodeBookRec rec{};
  EXPECT_FALSE(FindNode("2:240/66", rec));
  EXPECT_NE(WorkText("AF$").find("\r\n\r\nNO ACCOUNT ESTABLISHED! CONTACT SYSOP TO ESTABLISH ACCOUNT!\r\n\r\n"),
            std::string::npos);
  const std::string log = tosser_->AllLog();
  EXPECT_NE(log.find("! Insecured AREAFIX Request. Node Address : 2:240/66"), std::string::npos);
  EXPECT_NE(log.find(" ! AREAFIX SECURITY ERROR!"), std::string::npos);
}

TEST_F(TossFixTest, SubjectSwitchesAndLineEnds) {
  AddLink("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP", "FIDONET");
  struct Case {
    const char* what;
    const char* subject;
    const char* text;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"-Q gives the link report without a %QUERY line", "SECRET -Q", "",
       {"CURRENT MAIL ECHO LINKS FOR 2:240/7"}, {"ECHO TAG(S) TOGGLE RESULT"}},
      {"lines after an empty line are not read", "SECRET", "+FIDO.GER\r\r%LIST\r",
       {"CONNECTED. PREPARE TO RECEIVE."}, {"ECHO MAIL CONFERENCES AVAILABLE"}},
      {"a tear line ends the text; LF and CR LF end lines too", "SECRET", "%LIST\n%QUERY\r\n---\r-FIDO.GER\r",
       {"ECHO MAIL CONFERENCES AVAILABLE FOR 2:240/7", "CURRENT MAIL ECHO LINKS FOR 2:240/7"}, {"DISCONNECTED."}},
      {"a last line without a line end is read", "SECRET", "%QUERY", {"CURRENT MAIL ECHO LINKS FOR"}, {}},
      {"unknown commands are answered", "SECRET", "%FOO BAR\r%COMPRESS\r",
       {"! Incorrect AREAFIX Command: %FOO BAR"}, {}},
      {"%NOTIFY with another word changes nothing", "SECRET", "%NOTIFY MAYBE\r", {}, {"Notification"}},
      {"%NOTIFY ON", "SECRET", "%NOTIFY ON\r", {"Areafix Notification Enabled : YES\r\n"}, {}},
  };
  // The cases share one node and its databases, so their effects add up: FIDO.GER, linked by the
  // second case, is still there in the third, where the "-FIDO.GER" behind the tear line must not
  // remove it.
  for (const Case& c : cases) {
    // WorkText expects exactly one .AF$ file, so the previous case's reply has to go first.
    for (const auto& e : std::filesystem::directory_iterator(Sys()))
      if (e.path().extension() == ".AF$") std::filesystem::remove(e.path());
    tosser_->HandleFixRequest(Request(c.subject, c.text));
    const std::string text = WorkText("AF$");
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << c.what << ": " << s;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.what << ": " << s;
  }
  TNodeBookRec rec{};
  ASSERT_TRUE(FindNode("2:240/7", rec));
  // Set by the last case, %NOTIFY ON, and read back from the node book to show that the change was
  // stored.
  EXPECT_EQ(rec.AreafixNotify, 1);
}

TEST_F(TossFixTest, DeleteSwitchDropsLinksAndIgnoresLines) {
  AddLink("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP", "FIDONET");
  // The +FIDO.GER line would create a link if it were read, so finding neither link afterwards
  // proves both the deletion and the skipping of the text.
  tosser_->HandleFixRequest(Request("SECRET -D", "+FIDO.GER\r"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP"));
  EXPECT_FALSE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.GER"));
  EXPECT_NE(WorkText("AF$").find("THE ENTIRE MAIL ECHO LINK ACCOUNT FOR 2:240/7 WAS DELETED."), std::string::npos);
}

TEST_F(TossFixTest, PasswordHoldingASwitchDoesNotDelete) {
  // "AB-DC" contains "-D" in its middle. A search for the switch anywhere in the subject would
  // find it there and delete the links; it must count as part of the password.
  EditNode("2:240/7", [](TNodeBookRec& rec) { rec.AreafixSec.Password = "AB-DC"; });
  AddLink("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP", "FIDONET");
  tosser_->HandleFixRequest(Request("ab-dc", "%QUERY\r"));
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/7", "FIDO.SYSOP"));
  EXPECT_NE(WorkText("AF$").find("CURRENT MAIL ECHO LINKS FOR 2:240/7"), std::string::npos);
}

TEST_F(TossFixTest, RescanAndFilefixCommands) {
  EditNode("2:240/7", [](TNodeBookRec& rec) { rec.AreafixOptions = 8; });
  tosser_->Task = 3;
  tosser_->InSession = true;
  tosser_->RequestName = "000000F0";
  tosser_->HandleFixRequest(Request("SECRET", "%RESCAN\r%RESCAN FIDO.GER 50\r"));
  // The task number forms the extension, here 3. %RESCAN without an echo writes "* 2:240/7 *";
  // with an echo and a count it writes the tag, the node and the 50. Both commands of the request
  // go into the same file.
  EXPECT_EQ(kztest::ReadFile(Sys() + "$RESCAN.3"), "* 2:240/7 *\r\nFIDO.GER 2:240/7 50\r\n");
  const std::string text = WorkText("AF$");
  EXPECT_NE(text.find("MAIL ECHO RESCAN REQUEST: %RESCAN FIDO.GER 50"), std::string::npos);
  EXPECT_NE(text.find("! Request sent to mail processor.\r\n"), std::string::npos);
  TFixRequestRec rec{};
  WorkText("AF$", &rec);
  EXPECT_EQ(+rec.OutFlags, 0xC04u);
  EXPECT_EQ(+rec.Attr, 0x200B);

  // Filefix replies go to .FF$ files, so the .AF$ file of the first request is not in the way.
  // %RESCAN, accepted from AreaFix above, is answered as incorrect here.
  tosser_->HandleFixRequest(Request("SECRET", "%RESCAN FIDO.GER\r%COMPRESS ZIP\r", "FILEFIX"));
  const std::string ftext = WorkText("FF$");
  EXPECT_NE(ftext.find("! Incorrect FILEFIX Command: %RESCAN FIDO.GER\r\n"), std::string::npos);
  EXPECT_NE(ftext.find("! Incorrect FILEFIX Command: %COMPRESS ZIP\r\n"), std::string::npos);
}

TEST_F(TossFixTest, OtherNetmailIsLeftAlone) {
  // A handled request also returns 0, as the first test shows, so the result cannot tell the two
  // apart; the missing work file and the empty log do.
  EXPECT_EQ(tosser_->HandleFixRequest(Request("SECRET", "+FIDO.GER\r", "Sysop")), 0);
  for (const auto& e : std::filesystem::directory_iterator(Sys()))
    EXPECT_NE(e.path().extension(), ".AF$") << e.path();
  EXPECT_TRUE(tosser_->Log.empty());
}

TEST_F(TossFixTest, RequestsOfOneTickGetTheirOwnWorkFiles) {
  tosser_->HandleFixRequest(Request("SECRET", "+FIDO.GER\r"));
  // Copied because the next request replaces RequestName with its own name.
  const std::string first = tosser_->RequestName;
  tosser_->HandleFixRequest(Request("SECRET", "+FIDO.SYSOP\r"));
  EXPECT_NE(first, tosser_->RequestName);
  EXPECT_TRUE(std::filesystem::exists(Sys() + first + ".AF$"));
  EXPECT_TRUE(std::filesystem::exists(Sys() + tosser_->RequestName + ".AF$"));
  EXPECT_TRUE(tosser_->CreateRequestReports());
  EXPECT_EQ(tosser_->Posts.size(), 2u);
}

TEST_F(TossFixTest, UplinkRequestsArePostedAfterTheReply) {
  TNetworkRec n = Network("FIDONET", 2, "2:240/1");
  // These flags come back as PostFtnFlags of the uplink post below.
  n.UplinkFlags = 5;
  WriteNetworks("KZMNET.DAT", {n});
  // NEW.ECHO is put in the master list but, unlike the echoes of SetUp, not in the mail echo base,
  // so the request has to go on to the network's uplink.
  AddMaster("KZMNETDB.DAT", "NEW.ECHO", "FIDONET");
  tosser_->HandleFixRequest(Request("SECRET", "+NEW.ECHO\r"));
  EXPECT_TRUE(Linked("KZMLINK.DAT", "2:240/1", "NEW.ECHO"));
  EXPECT_TRUE(tosser_->CreateRequestReports());
  ASSERT_EQ(tosser_->Posts.size(), 2u);
  const auto& up = tosser_->Posts[1];
  EXPECT_EQ(Field(up.Params.PostTo, sizeof up.Params.PostTo), "AREAFIX");
  EXPECT_EQ(Field(up.Params.PostFrom, sizeof up.Params.PostFrom), "Host Sysop");
  // The uplink's password travels in the subject, where an areafix request carries it; the last
  // check makes sure it does not also reach the log.
  EXPECT_EQ(Field(up.Params.PostSubject, sizeof up.Params.PostSubject), "UPSECRET");
  const TFtnAddr dest = up.Params.PostDestAddr, orig = up.Params.PostOrigAddr;
  EXPECT_EQ(AddrToStr(dest), "2:240/1");
  EXPECT_EQ(AddrToStr(orig), "2:240/500");
  EXPECT_EQ(up.Params.PostFtnFlags, 5);
  // The literal is split because a hex escape takes in all hex digits that follow: written as one,
  // "\x01F" would swallow the F of FLAGS.
  EXPECT_EQ(up.Text, "\x01" "FLAGS DIR\n+NEW.ECHO\n");
  EXPECT_FALSE(std::filesystem::exists(Sys() + AddrToBase36(StrToAddr("2:240/1")) + ".AFF"));
  EXPECT_NE(tosser_->AllLog().find("> Forwarding Areafix Request to Uplink 2:240/1"), std::string::npos);
  EXPECT_EQ(tosser_->AllLog().find("UPSECRET"), std::string::npos);
}

TEST_F(TossFixTest, UplinkRequestOfASysopNameWithAComma) {
  // The header has seven fields: network, own address, sysop name, uplink address, recipient,
  // password and hexadecimal flags. The comma in "Smith, John" makes eight pieces, so the name is
  // whatever lies between the first two and the last four.
  kztest::WriteFile(Sys() + "0000ABCD.AFF",
                    "FIDONET,2:240/500,Smith, John,2:240/1,AREAFIX,UPPW,$00000004\r\n+SOME.ECHO\r\n");
  EXPECT_TRUE(tosser_->SendUplinkRequests("*.AFF"));
  ASSERT_EQ(tosser_->Posts.size(), 1u);
  const auto& p = tosser_->Posts[0].Params;
  EXPECT_EQ(Field(p.PostFrom, sizeof p.PostFrom), "Smith, John");
  EXPECT_EQ(Field(p.PostTo, sizeof p.PostTo), "AREAFIX");
  const TFtnAddr dest = p.PostDestAddr;
  EXPECT_EQ(AddrToStr(dest), "2:240/1");
  EXPECT_EQ(p.PostFtnFlags, 4);
  EXPECT_EQ(tosser_->Posts[0].Text, "+SOME.ECHO\n");
  EXPECT_FALSE(std::filesystem::exists(Sys() + "0000ABCD.AFF"));
}

TEST_F(TossFixTest, AnUplinkRequestThatWasNotPostedGoesNextTime) {
  const std::string header = "FIDONET,2:240/500,Host Sysop,2:240/1,AREAFIX,UPPW,$00000004\r\n";
  kztest::WriteFile(Sys() + "0000ABCD.AFF", header + "+SOME.ECHO\r\n");
  kztest::WriteFile(Sys() + "0000ABCE.AFF", header);  // nothing to ask for
  // PostMessage counts this down across calls and nothing resets it between the two passes, so a
  // failure left over from the first would count against the second.
  tosser_->FailPosts = 2;
  // The call returns true although nothing was posted; the kept file and the log line are what
  // show the failure.
  EXPECT_TRUE(tosser_->SendUplinkRequests("*.AFF"));
  EXPECT_TRUE(tosser_->Posts.empty());
  EXPECT_TRUE(std::filesystem::exists(Sys() + "0000ABCD.AFF"));
  EXPECT_FALSE(std::filesystem::exists(Sys() + "0000ABCE.AFF"));
  EXPECT_NE(tosser_->AllLog().find("! Uplink Request kept for the next run: " + Sys() + "0000ABCD.AFF"),
            std::string::npos)
      << tosser_->AllLog();

  // The second pass finds the kept file by the same mask and posts its text complete, then removes
  // it.
  EXPECT_TRUE(tosser_->SendUplinkRequests("*.AFF"));
  ASSERT_EQ(tosser_->Posts.size(), 1u);
  EXPECT_EQ(tosser_->Posts[0].Text, "+SOME.ECHO\n");
  EXPECT_FALSE(std::filesystem::exists(Sys() + "0000ABCD.AFF"));
}
