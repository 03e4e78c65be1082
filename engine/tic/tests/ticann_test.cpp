// File announcements and the filefix notification report, posted into a host
// server in this process and read back (golden files; KZ_UPDATE_GOLDEN=1
// rewrites them).
#include <gtest/gtest.h>

#include <regex>

#include "databases/aliaslib.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/tic/tests/tichost.h"
#include "platform/clock.h"

using namespace tictest;

namespace {

const std::string kGolden = std::string(KZ_TEST_SOURCE_DIR) + "/golden/";

// In an update run the output is written first and then compared with itself, so the check passes
// and the changed golden file has to be read by a person.
void CheckGolden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name;
  if (const char* u = std::getenv("KZ_UPDATE_GOLDEN"); u && *u == '1') kztest::WriteFile(path, got);
  EXPECT_EQ(got, kztest::ReadFile(path)) << name;
}

// Too long for the short description or for a single line of 79, so the golden files show how each
// build wraps it.
const std::string kDesc200 =
    "A very long description of a weekly nodelist difference file that goes on and on, well beyond the "
    "seventy-four characters of the host record and even beyond seventy-nine, up to two hundred in all, ok.";

class TicAnnounce : public TicHost {
 protected:
  void SetUp() override {
    TicHost::SetUp();
    // The templates print %date and %time, so the clock has to stand still for the golden files to
    // match.
    plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  }
  void TearDown() override {
    // The fake time would otherwise outlast this test and reach later ones in the same process.
    plat::SetFakeTime(std::nullopt);
    TicHost::TearDown();
  }
  // Writes the records back to back in their memory layout, replacing any earlier rule file. Their
  // order counts, as the first rule for a conference and group supplies the header.
  void Rules(const std::vector<TTicAnnounceRec>& rules) {
    kztest::WriteFile(Sys() + "KZTICANN.DAT", std::string(reinterpret_cast<const char*>(rules.data()),
                                                          rules.size() * sizeof(TTicAnnounceRec)));
  }
  // A "*" as net or tag matches every network or echo, while an empty net stands for the TIC's own
  // network. With autoPost false the work file gets the extension DFA instead of AFA.
  static TTicAnnounceRec Rule(uint16_t conf, const std::string& group, const std::string& net,
                              const std::string& tag, bool autoPost = true) {
    TTicAnnounceRec r{};
    r.Conference = conf;
    r.Group = group;
    r.Network = net;
    r.EchoTag = tag;
    r.AutoPost = autoPost ? 1 : 0;
    return r;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void MailEcho(const std::string& tag, uint16_t conf) {
    TMailEchoBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TMailEchoRec r{};
    r.Tag = tag;
    r.NetName = "FIDONET";
    r.Conference = conf;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  // TANN.TPL frames the message, ANN.TPL is the pattern for one file and FANN.TPL the footer.
  // Their text marks what must not show up in a message: the comment lines, and whatever follows
  // the bare %result line.
  void Templates() {
    kztest::WriteFile(Sys() + "TANN.TPL",
                      "; a comment line, never copied\r\n"
                      "System %ysystem at %ylocation (%yphone), sysop %ysysop, %yaddr\r\n"
                      "New files in %echo of %net, not %echo again\r\n"
                      "Posted %date at %time\r\n"
                      "  %result\r\n"
                      "%result\r\n"
                      "Never copied\r\n");
    kztest::WriteFile(Sys() + "ANN.TPL",
                      "; file template comment\r\n"
                      "%fname (%fsize bytes, %fdate) %echo: %edesc\r\n"
                      "%net: %ndesc, dated %fdate(yyyy-mm-dd)\r\n"
                      "Time %fcps at the default rate\r\n"
                      "Time %fcps(14400) at 14400\r\n"
                      "Description:       %fdesc\r\n"
                      "\r\n");
    kztest::WriteFile(Sys() + "FANN.TPL", "; footer\r\n--- end of %echo announcements\r\n");
  }
  // Sets the record of one accepted file by hand, as the import leaves it.
  static void File(TTicProcessor& p, const std::string& net, const std::string& area, const std::string& name,
                   int32_t size, const std::string& desc, std::vector<std::string> ldesc = {}) {
    // The lists are freed first, because assigning a fresh record would drop the pointers to them.
    p.FreeTicLists();
    p.Tic = TicRecord{};
    p.Tic.Network = net;
    p.Tic.NetworkDesc = net + " network";
    p.Tic.Area = area;
    p.Tic.EchoDesc = area + " echo";
    p.Tic.File = "/in/" + name;
    p.Tic.FileSize = size;
    TFileTime ft = 0;
    // The third member is the day of the week, left at 0, and the fourth the day of the month, so
    // this is 24 December 2025, 18:30.
    SYSTEMTIME st{2025, 12, 0, 24, 18, 30, 0, 0};
    SystemTimeToFileTime(st, ft);
    p.Tic.FileTime = ft;
    p.Tic.UploaderName = "Up Loader";
    p.Tic.Desc = desc;
    // Lines are appended without a limit, so a caller must not pass more than LDesc holds.
    for (const auto& l : ldesc) p.Tic.LDesc[p.Tic.LDescCount++] = l;
  }
  std::string Work() const { return root + "WORK/"; }
};

// Both builds queue the same three files and must each post a single message; the golden files
// hold the order and the wrapping. The summary file is deleted by the first post, so the KzEcho
// round starts without one.
TEST_F(TicAnnounce, OneMessageSortedFromTheTemplatesInBothWrapSettings) {
  Templates();
  kztest::WriteFile(Work() + "TIC0_G1.TSA", "Summary: two new files\r\n");
  Rules({Rule(kAnnounceConf, "G1", "*", "*")});
  for (TTicBuild build : {TTicBuild::KzTic, TTicBuild::KzEcho}) {
    const std::string which = build == TTicBuild::KzTic ? "kztic" : "kzecho";
    SCOPED_TRACE(which);
    auto p = Processor(build);
    // Appended in the reverse of network, tag and name order.
    File(*p, "FIDONET", "NODEDIFF", "NODEDIFF.A12", 3600000, kDesc200);
    p->QueueAnnouncements();
    // Network and file names differ in case between this file and the next, so the golden files
    // also record how the sort treats case. The empty description lines are there on purpose.
    File(*p, "agoranet", "AGNODES", "b.zip", 1000, "unused", {"", "  First long line", "", "Second long line"});
    p->QueueAnnouncements();
    // The edge case of an empty file with no description at all.
    File(*p, "AGORANET", "AGNODES", "A.ZIP", 0, "");
    p->QueueAnnouncements();
    if (build == TTicBuild::KzTic) kztest::WriteFile(Work() + "TIC0_G1.TSA", "Summary: three new files\r\n");

    // Both rounds post into the same conference, so the count is taken relative to the start of
    // the round.
    const size_t before = Messages(kAnnounceConf).size();
    ASSERT_TRUE(p->PostFileAnnouncements(true)) << p->All();
    const auto msgs = Messages(kAnnounceConf);
    ASSERT_EQ(msgs.size(), before + 1);
    const Posted& m = msgs.back();
    // Rule() sets no subject and no names, so these three values are the processor's defaults.
    EXPECT_STREQ(m.hdr.To.Name, "ALL");
    EXPECT_STREQ(m.hdr.From.Name, "SYS OP");
    EXPECT_STREQ(m.hdr.Subject, "New File(s) Announcement");
    CheckGolden("announce_" + which + ".txt", m.text);
    // The work names are built from the conference number and the group, here 0 and G1; a
    // successful post must leave none of them behind.
    for (const char* ext : {"AFA", "TFA", "TSA"}) EXPECT_FALSE(std::filesystem::exists(Work() + "TIC0_G1." + ext)) << ext;
    p->Destroy();
  }
}

TEST_F(TicAnnounce, AFailedPostKeepsItsFilesAndTheNextRunPostsOnce) {
  Templates();
  Rules({Rule(kAnnounceConf, "G1", "*", "*")});
  auto p = Processor();
  File(*p, "FIDONET", "NODEDIFF", "NODEDIFF.A12", 3600000, "Short");
  p->QueueAnnouncements();
  kztest::WriteFile(Work() + "TIC0_G1.TSA", "Summary\r\n");
  // Stopping the server makes the post itself fail after the message file has been built, which is
  // the state the retry has to cope with.
  s.server->Stop();
  EXPECT_FALSE(p->PostFileAnnouncements(true));
  EXPECT_TRUE(p->Logged("! BRAKKEN! ERROR")) << p->All();
  for (const char* ext : {"AFA", "TFA", "TSA"}) EXPECT_TRUE(std::filesystem::exists(Work() + "TIC0_G1." + ext)) << ext;

  // The host is back (a new server on the same data): one message with one header.
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  // The old connection and thread context belong to the stopped server, so both are dropped before
  // the new login.
  QosrvDisconnect();
  SetBrakkenThreadContext(nullptr);
  s.opt.seedFile.clear();
  ASSERT_EQ(s.Start(), "");
  // The new server listens on a port of its own, so the variable must be set before HostLogin
  // looks for it.
  setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
  ASSERT_TRUE(HostLogin(""));
  ASSERT_TRUE(p->PostFileAnnouncements(true)) << p->All();
  const auto msgs = Messages(kAnnounceConf);
  // Exactly one message shows that the failed attempt left nothing in the conference.
  ASSERT_EQ(msgs.size(), 1u);
  size_t headers = 0;
  // Moving one character past each hit lets find go on to the next. A second header would mean
  // that the retry added to the message file of the failed run instead of building it afresh.
  for (size_t at = 0; (at = msgs[0].text.find("PID: KZTIC", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 1u) << msgs[0].text;
  size_t files = 0;
  // The search text follows the first line of ANN.TPL, name and then size in brackets, so it
  // counts how often the file was listed.
  for (size_t at = 0; (at = msgs[0].text.find("NODEDIFF.A12 (3600000", at)) != std::string::npos; ++at) ++files;
  EXPECT_EQ(files, 1u) << msgs[0].text;
  for (const char* ext : {"AFA", "TFA", "TSA"}) EXPECT_FALSE(std::filesystem::exists(Work() + "TIC0_G1." + ext)) << ext;
  p->Destroy();
}

// One file, NODEDIFF in FIDONET, is held against thirteen rules. The group letter of each rule
// appears in the work file name, so the list of names made shows which rules matched: A, C, E, X
// and Y must be missing.
TEST_F(TicAnnounce, RuleMatching) {
  MailEcho("FILES", 0);
  MailEcho("ANNOUNCE", 5);
  TTicAnnounceRec first = Rule(20, "S", "FIDONET", "NODEDIFF");
  first.Subject = "First rule";
  TTicAnnounceRec second = Rule(20, "S", "FIDONET", "*");
  second.Subject = "Second rule";
  // Same conference and echo as rule E, but this one disregards the TIC's MSGANNOUNCE line, so F
  // gets a work file where E does not.
  TTicAnnounceRec ignoring = Rule(0, "F", "FIDONET", "NODEDIFF");
  ignoring.IgnoreMsgAnnounce = 1;
  Rules({Rule(10, "A", "*", "ZZZ"),                // any network, another echo
         Rule(16, "H", "*", "NODEDIFF"),           // any network, this echo
         Rule(17, "K", "*", "*"),                  // any network, every echo
         Rule(11, "B", "", "NODEDIFF", false),     // the TIC's own network, delayed
         Rule(12, "C", "OTHERNET", "*"),           // another network
         Rule(13, "D", "FIDONET", "*"),            // every echo of the network
         Rule(14, "X", "FIDONET", "OTHER"),        // another echo
         Rule(15, "Y", "fidonet", "NODEDIFF"),     // networks compare with case
         Rule(0, "E", "FIDONET", "NODEDIFF"),      // announced by the TIC itself already
         ignoring, first, second, Rule(5, "G", "FIDONET", "NODEDIFF")});
  auto p = Processor();
  p->Options.UseMsgAnnounce = 1;
  // The TIC says it was already announced in mail echo FILES, which MailEcho tied to conference 0.
  // The lower-case tag must still match.
  kztest::WriteFile(TicIn() + "m.tic", "AREA NODEDIFF\r\nMSGANNOUNCE files\r\n");
  ASSERT_EQ(p->ReadTicFile("m.tic"), 0);
  p->Tic.Network = "FIDONET";
  p->Tic.File = "/in/NODEDIFF.A12";
  p->QueueAnnouncements();
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(Work())) made.push_back(e.path().filename().string());
  // Directory order is not fixed, so the names are sorted. The order is by text, which puts TIC5
  // after TIC20.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"TIC0_F.AFA", "TIC11_B.DFA", "TIC13_D.AFA", "TIC16_H.AFA", "TIC17_K.AFA",
                                            "TIC20_S.AFA", "TIC5_G.AFA"}));
  EXPECT_TRUE(p->Logged("! File Already Announced in Conference: 0 Echo: FILES")) << p->All();
  // Two rules share conference 20 and group S: one work file, two blocks, the first rule's header.
  std::vector<TTicSortObject> blocks;
  ASSERT_TRUE(p->ReadTfaBlocks(Work() + "TIC20_S.AFA", blocks));
  EXPECT_EQ(blocks.size(), 2u);
  TTicAnnounceRec rec{};
  ASSERT_TRUE(p->FindAnnounceRec(20, "S", rec));
  EXPECT_EQ(rec.Subject.str(), "First rule");
  // Groups are compared with case, so "s" does not find "S".
  EXPECT_FALSE(p->FindAnnounceRec(20, "s", rec));

  // The conferences' mail echo tags go into the TIC's list, unless a rule ignores them.
  p->AddAnnounceTags();
  std::vector<std::string> tags;
  for (TStrNode* n = p->Tic.MsgAnnounceList->Head; n; n = n->Next) tags.push_back(n->KeyStr());
  // ANNOUNCE comes from conference 5, the only matched conference besides 0 with a mail echo;
  // FILES was in the TIC already and must not appear twice.
  EXPECT_EQ(tags, (std::vector<std::string>{"ANNOUNCE", "FILES"}));
  p->Destroy();
}

TEST(TicAnnounceNames, WorkNamesAndHexDates) {
  const struct {
    const char* name;
    int32_t conf;
    const char* group;
  } cases[] = {{"TIC12_ABC.AFA", 12, "ABC"}, {"tic7_g.dfa", 7, "G"}, {"TICX_A.AFA", -1, "A"},
               {"TIC3_.AFA", 3, ""},         {"TIC_A.AFA", -1, "A"}, {"TIC99999999999_A.AFA", -1, "A"}};
  for (const auto& c : cases) {
    int32_t conf = 0;
    std::string group;
    TTicProcessor::ParseAnnounceWorkName(c.name, conf, group);
    EXPECT_EQ(conf, c.conf) << c.name;
    EXPECT_EQ(group, c.group) << c.name;
  }
  TFileTime ft = 0;
  SYSTEMTIME st{2025, 12, 0, 24, 18, 30, 10, 0};
  ASSERT_TRUE(SystemTimeToFileTime(st, ft));
  const std::string hex = TTicProcessor::FileTimeToHexDate(ft);
  // The high word 5B98 holds 45 years after 1980, month 12 and day 24; the low word 93C5 holds 18
  // hours, 30 minutes and 5 steps of two seconds.
  EXPECT_EQ(hex, "$5B9893C5");  // seconds in two-second steps
  EXPECT_EQ(TTicProcessor::HexDateToFileTime(hex), ft);
  // Input that cannot be read gives 0: a digit that is not hexadecimal, a missing dollar sign, and
  // a value whose month would be 15.
  EXPECT_EQ(TTicProcessor::HexDateToFileTime("$5B9893CG"), 0u);
  EXPECT_EQ(TTicProcessor::HexDateToFileTime("5B9893CF"), 0u);
  EXPECT_EQ(TTicProcessor::HexDateToFileTime("$FFFFFFFF"), 0u);
  // The rate is in bits per second, eight to a byte: 28800 is 3600 bytes a second, so 3600000
  // bytes take 1000 seconds, or 16:40. Fractions are dropped, and a rate of 0 gives 0:00 instead
  // of a division by zero.
  EXPECT_EQ(SecsToMinSec(3600000, 28800), "16:40");
  EXPECT_EQ(SecsToMinSec(3600000, 14400), "33:20");
  EXPECT_EQ(SecsToMinSec(3601, 28800), "0:01");
  EXPECT_EQ(SecsToMinSec(100, 0), "0:00");
}

// ---- notification report ----

class TicNotify : public TicAnnounce {
 protected:
  // ticAka is the number of one of our own addresses in the alias file, to be used as the sender;
  // 0 leaves the choice to the processor.
  void Node(const std::string& addr, uint8_t notify, uint16_t flags, uint16_t ticAka = 0) {
    TNBBase db(Sys());
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r{};
    r.Addr = StrToAddr(addr);
    r.Sysop = "Node " + addr;
    r.FilefixNotify = notify;
    r.FilefixNotifyFlags = flags;
    r.TicAka = ticAka;
    int32_t ref = 0;
    ASSERT_GT(db.AddNode(ref, r), 0);
  }
  void Link(const std::string& addr, const std::string& tag, const std::string& net) {
    TEchoLinkBase db(Sys() + "KZFLINK.DAT");
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    r.NetName = net;
    ASSERT_GT(db.AddLink(r), 0);
  }
};

// Four nodes cover the combinations of flag and link, and only the two with both may get a report.
// The flags 4 | 1 of the first node must come back as message attributes 5.
TEST_F(TicNotify, OneReportPerFlaggedLinkedNode) {
  kztest::WriteFile(Sys() + "fnotify.tpl", "Dear sysop,\r\nthese are your file echoes.\r\n");
  // The point downlink's TIC AKA is a point of ours.
  TAliasRec aka{};
  aka.Addr.address = TFtnAddr{2, 250, 1, 7};
  // Matches the ticAka of 1 given to node 2:250/10.2 below, whose report must therefore come from
  // point 7.
  aka.AkaNumber = 1;
  kztest::WriteFile(Sys() + "KZALIAS.DAT", std::string(reinterpret_cast<const char*>(&aka), sizeof aka));
  Node("2:250/9", 1, 4 | 1);
  Node("2:250/10.2", 1, 0, 1);
  Node("2:250/11", 1, 4);  // flagged, no links
  Node("2:250/12", 0, 0);  // linked, not flagged
  Link("2:250/9", "NODEDIFF", "FIDONET");
  Link("2:250/9", "AGNODES", "AGORANET");
  Link("2:250/10.2", "NODEDIFF", "FIDONET");
  Link("2:250/12", "NODEDIFF", "FIDONET");
  auto p = Processor();
  ASSERT_TRUE(p->FileEchoNotify()) << p->All();
  const auto msgs = Messages(kNetmailConf);
  ASSERT_EQ(msgs.size(), 2u) << p->All();
  std::vector<std::string> serials;
  // The serial differs from run to run, so it is captured for the comparison below and replaced by
  // a fixed word before the golden check.
  const std::regex serial("\x01MSGID ([0-9:/.]+) ([0-9A-F]{8})\n");
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Posted& m = msgs[i];
    EXPECT_STREQ(m.hdr.To.Name, "SYSOP");
    EXPECT_STREQ(m.hdr.From.Name, "KZ FILEFIX MANAGER");
    EXPECT_STREQ(m.hdr.Subject, "File Echo Notification Report");
    EXPECT_EQ(m.hdr.Private, -1);
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(m.text, sm, serial)) << m.text;
    serials.push_back(sm[2]);
    CheckGolden("notify_" + std::to_string(i + 1) + ".txt", std::regex_replace(m.text, serial, "\x01MSGID $1 SERIAL\n"));
  }
  // The unary plus passes a promoted copy to the macro instead of the field itself.
  EXPECT_EQ(+msgs[0].hdr.FtnDest.Node, 9);
  EXPECT_EQ(msgs[0].hdr.FidoFlags, 5);
  EXPECT_EQ(+msgs[1].hdr.FtnDest.Point, 2);
  EXPECT_EQ(+msgs[1].hdr.FtnOrig.Point, 7);
  EXPECT_NE(serials[0], serials[1]);
  EXPECT_TRUE(p->Logged("# Node: 2:250/9   Total Echos: 2"));
  EXPECT_FALSE(p->Logged("2:250/11"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(Work())) left.push_back(e.path().filename().string());
  // left.front() is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(left.empty()) << left.front();
  p->Destroy();
}

}  // namespace

namespace {

TEST_F(TicAnnounce, PostRequestsAndTheirFailures) {
  auto p = Processor();
  p->PostRequest.Conference = kAnnounceConf;
  p->PostRequest.PostFile = root + "WORK/missing.txt";
  EXPECT_EQ(p->DoPostMessage(), -1);
  // 2 is the system's code for a file that does not exist; the post ends there, before the host is
  // asked.
  EXPECT_TRUE(p->Logged("! ERROR (2) Reading Post File)")) << p->All();
  EXPECT_FALSE(p->MessagePosted);

  kztest::WriteFile(root + "WORK/body.txt", "Body line\r\n");
  p->PostRequest.PostFile = root + "WORK/body.txt";
  SetRequestText(p->PostRequest.FromName, "Ann Other");
  SetRequestText(p->PostRequest.Subject, "Hello");
  // ToName is still empty here, which is allowed: the message goes out without a recipient and
  // with user id 0.
  const int32_t first = p->DoPostMessage();
  ASSERT_GE(first, 0) << p->All();
  EXPECT_TRUE(p->MessagePosted);
  SetRequestText(p->PostRequest.ToName, "sys op");
  ASSERT_GE(p->DoPostMessage(), 0) << p->All();
  EXPECT_STREQ(p->PostRequest.ToName, "SYS OP");  // upper-cased in the request too
  // The host refuses this conference, so the refusal is logged with its details. MessagePosted is
  // not checked again, as it stays true from the earlier posts.
  p->PostRequest.Conference = 77;
  EXPECT_EQ(p->DoPostMessage(), -1);
  EXPECT_TRUE(p->Logged("! Conference : 77 ")) << p->All();

  const auto msgs = Messages(kAnnounceConf);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(+msgs[0].hdr.To.UserId, 0);
  EXPECT_STREQ(msgs[0].hdr.To.Name, "");
  EXPECT_STREQ(msgs[0].hdr.From.Name, "ANN OTHER");
  EXPECT_EQ(+msgs[1].hdr.To.UserId, 1);
  EXPECT_STREQ(msgs[1].hdr.To.Name, "SYS OP");
  EXPECT_NE(msgs[0].hdr.MessageTime, 0u);
  // PostRequestToHost leaves the time at zero, so it is given when the message is added, and two
  // messages must differ even under the fixture's fixed clock.
  EXPECT_NE(msgs[0].hdr.MessageTime, msgs[1].hdr.MessageTime);
  p->Destroy();
}

}  // namespace
