// kzutils: AREAS.BBS and FILEFWD.CFG import and export, the link reports and
// the command line, over a temporary system directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/logapi.h"
#include "console/kzutils/utils.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "tests/support/kztest.h"

namespace {

// Binary mode keeps CR and high bytes as they are. A file that can't be opened reads as an empty
// string, not as an error.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

std::string Golden(const std::string& name) { return ReadFile(std::string(KZ_TEST_SOURCE_DIR) + "/golden/" + name); }

// The tests call the import, export and report functions in this process. Databases and network
// files live under Sys(), the lists read and written under Work(), and log lines are caught in
// log_ so that they can be compared whole.
class Utils : public ::testing::Test {
 protected:
  // The old system directory is read before it is replaced, so that TearDown can put it back. The
  // directory has to be set before a test opens a database or runs an import.
  void SetUp() override {
    old_ = SystemDir();
    ASSERT_TRUE(SetSystemDir(Sys()));
    // The engine belongs to the process, not to the fixture: the first test starts it and later
    // ones find it running, hence the check.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    SetLogFileName("");
    // The lambda holds this fixture's address, so the sink must be cleared in TearDown before the
    // fixture is destroyed.
    SetLogSink([this](const std::string& line) { log_.push_back(line); });
    // The main address 1:2/1 puts the system in zone 1. Tests use networks of zone 1 when the
    // zones should agree and of zone 2 or 3 when they should differ.
    cfg_.MainAddr.address = TFtnAddr{1, 2, 1, 0};
    cfg_.DupeSwitches = 1;
  }
  void TearDown() override {
    SetLogSink(nullptr);
    SetSystemDir(old_);
  }
  std::string Sys() const { return sys_.path() + "/"; }
  std::string Work() const { return work_.path() + "/"; }

  // level and flags are what a node needs for the network. The imports copy them into new records,
  // so a test that passes 20 and 0x5 can look for them there.
  static TNetworkRec Net(const std::string& name, uint16_t zone, uint16_t level = 0, uint32_t flags = 0) {
    TNetworkRec n{};
    n.Name = name;
    n.Zone = zone;
    n.NeedLevel = level;
    n.NeedFlags = flags;
    return n;
  }
  // Writes the records back to back as raw bytes and replaces the whole file. Networks must be in
  // place before the import or export that names them, or it reports them as not defined.
  void WriteNets(const std::string& file, const std::vector<TNetworkRec>& nets) {
    std::ofstream f(Sys() + file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(nets.data()), static_cast<std::streamsize>(nets.size() * sizeof(TNetworkRec)));
  }
  // Reads the links back from the database rather than from what the import reported. The keys are
  // copied out before the list is disposed of, and a tag without links gives an empty vector
  // because the loop accepts a null list.
  std::vector<std::string> Links(const std::string& file, const std::string& tag) {
    TEchoLinkBase db(Sys() + file);
    TStrList* list = nullptr;
    db.GetEchoNodes(tag, list);
    std::vector<std::string> out;
    for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next) out.push_back(n->KeyStr());
    DisposeStrList(list);
    return out;
  }
  // Compares whole lines, so an expected text must carry its leading mark and have nothing left
  // off at its end.
  bool Logged(const std::string& line) const {
    for (const auto& l : log_)
      if (l == line) return true;
    return false;
  }
  std::string LogText() const {
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }

  kztest::TempDir sys_, work_;
  std::string old_;
  TKZConfig cfg_{};
  std::vector<std::string> log_;
};

// The input mixes what an import must step over with one real line: a title that holds an address,
// an empty line, a comment, CR LF ends, a leading tab and a trailing blank.
TEST_F(Utils, AreasBbsLineMakesAPassThroughEchoWithNewNodes) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1, 20, 0x5)});
  WriteFile(Work() + "areas.bbs", "title line is skipped 9:9/9\r\n\r\n; a comment\r\n\tP TAG 1:2/3\t4 .1 5/6 \r\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "areas.bbs"));
  // Each word fills its missing parts from the address before it: 4 takes 1:2/ and gives 1:2/4, .1
  // takes 1:2/4 and gives 1:2/4.1, and 5/6 takes zone 1 and gives 1:5/6. Had the title been read,
  // 9:9/9 would be here too.
  EXPECT_EQ(Links("KZMLINK.DAT", "TAG"), (std::vector<std::string>{"1:2/3", "1:2/4", "1:2/4.1", "1:5/6"}));
  TMailEchoBase echoes(Sys());
  TMailEchoRec e{};
  ASSERT_GE(echoes.FindEcho("TAG", e), 0);
  EXPECT_EQ(e.PassThru, 1);
  EXPECT_EQ(e.Conference, kNoConference);
  EXPECT_EQ(e.NetName.str(), "FIDONET");
  // Level 20 and flags 5 come from the network record, and DupeChecks 1 below from DupeSwitches in
  // the configuration.
  EXPECT_EQ(e.Security.Level, 20);
  EXPECT_EQ(e.Security.Flags, 5u);
  EXPECT_EQ(e.DupeChecks, 1);
  EXPECT_EQ(e.Aka, 0xFFFF);  // the network's zone is the main address's
  TNBBase nodes(Sys());
  for (const char* a : {"1:2/3", "1:2/4", "1:2/4.1", "1:5/6"}) {
    TNodeBookRec n{};
    ASSERT_GE(nodes.FindNode(a, n), 0) << a;
    EXPECT_EQ(n.TicFlags, 5);
    EXPECT_EQ(n.FilefixNotifyFlags, 21);
    EXPECT_EQ(n.MailFlags, 37);
    EXPECT_EQ(n.AreafixNotifyFlags, 21);
    // A mail import gives the network's level and flags to the Areafix side and leaves the Filefix
    // side at 0. The FILEFWD.CFG import does the reverse, as its test checks.
    EXPECT_EQ(n.AreafixSec.Level, 20);
    EXPECT_EQ(n.AreafixSec.Flags, 5u);
    EXPECT_EQ(n.FilefixSec.Level, 0);
    EXPECT_TRUE(Logged("+ New Node Record Created: " + std::string(a))) << LogText();
    EXPECT_TRUE(Logged("+ New Echo Link Created: " + std::string(a))) << LogText();
  }
  EXPECT_TRUE(Logged("+ Importing Network FIDONET  Zone: 1")) << LogText();
  EXPECT_TRUE(Logged("# Echo TAG Added")) << LogText();
}

TEST_F(Utils, ImportingAnExistingTagKeepsItsSettingsAndReplacesItsLinks) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1)});
  {
    // This block closes both databases before the import opens them itself.
    TMailEchoBase echoes(Sys());
    TMailEchoRec e{};
    e.Tag = "OLD.ECHO";
    e.NetName = "FIDONET";
    e.Conference = 7;
    e.Origin = "kept origin";
    int32_t ref = 0;
    ASSERT_GE(echoes.AddEcho(ref, e), 0);
    TEchoLinkBase links(Sys() + "KZMLINK.DAT");
    TEchoLinkRec l{};
    l.Tag = "OLD.ECHO";
    l.NetName = "FIDONET";
    // 1:9/9 is not in the file imported below, so its absence afterwards shows that old links are
    // replaced and not added to.
    l.Node = TFtnAddr{1, 9, 9, 0};
    ASSERT_GE(links.AddLink(l), 0);
  }
  // old.echo must find OLD.ECHO whatever its case, and its 12 must not overwrite conference 7.
  // NO.NODES gets an echo without links. The dollar sign marks a hexadecimal conference: $1F is
  // 31.
  WriteFile(Work() + "a.bbs", "title\n12 old.echo 1:2/3\n3 NO.NODES\n$1F HEXA\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "fidonet", Work() + "a.bbs"));
  EXPECT_EQ(Links("KZMLINK.DAT", "OLD.ECHO"), std::vector<std::string>{"1:2/3"});
  EXPECT_TRUE(Logged("# Echo OLD.ECHO Already Exist. Old Links Deleted")) << LogText();
  TMailEchoBase echoes(Sys());
  TMailEchoRec e{};
  ASSERT_GE(echoes.FindEcho("OLD.ECHO", e), 0);
  EXPECT_EQ(e.Conference, 7);
  EXPECT_EQ(e.Origin.str(), "kept origin");
  ASSERT_GE(echoes.FindEcho("HEXA", e), 0);
  EXPECT_EQ(e.Conference, 0x1F);

  // A second import of the same file finds the links gone and made anew.
  log_.clear();
  // The second run takes other paths: NO.NODES now exists but has no links to delete, and 1:2/3 is
  // already in the node book, so no record is created for it.
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "a.bbs"));
  EXPECT_TRUE(Logged("# Echo NO.NODES Already Exist. No Old Links Found")) << LogText();
  EXPECT_FALSE(Logged("+ New Node Record Created: 1:2/3")) << LogText();
  EXPECT_EQ(Links("KZMLINK.DAT", "OLD.ECHO"), std::vector<std::string>{"1:2/3"});
}

TEST_F(Utils, ImportRefusesWhatItCannotUse) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1)});
  WriteNets("KZFNET.DAT", {Net("FILENET", 1)});
  // a.bbs does not exist either, yet the message is about the network: the network is looked up
  // before the file is opened.
  EXPECT_FALSE(ImportAreasBbs(cfg_, "NONET", Work() + "a.bbs"));
  EXPECT_TRUE(Logged("? Mail Network NONET not defined")) << LogText();
  EXPECT_FALSE(ImportAreasBbs(cfg_, "FIDONET", Work() + "missing.bbs"));
  EXPECT_TRUE(Logged("? ! AREAS.BBS compatible file not found : " + Work() + "missing.bbs")) << LogText();
  EXPECT_FALSE(ImportFileFwd(cfg_, "NONET", Work() + "f.cfg"));
  EXPECT_TRUE(Logged("! File Network NONET not defined")) << LogText();
  // A line that cannot be stored as written is refused whole, with its number
  // and reason; the other lines are stored.
  WriteFile(Work() + "b.bbs",
            "t\n"
            "1 ECHO ../x 1:2/3 :: .5\n"                  // 2
            "P ../../ETC/PASSWD 1:2/3\n"                 // 3
            "P BIN\x01\xff 1:2/3\n"                       // 4
            "70000 HUGE 1:2/3\n"                         // 5
            "-3 NEGATIVE 1:2/3\n"                        // 6
            "x WORD 1:2/3\n"                             // 7: a name, as other tossers write
            "P NODES 1:65536/1\n"                        // 8
            "P HALF 2:200\n"                             // 9
            "P ONLY\n"                                   // 10: no node
            "P\n"                                        // 11
            "2 GOOD 1:2/3 .5\n");                        // 12
  log_.clear();
  // Refused lines don't fail the import. It returns true when the network and the file could be
  // used, and the log tells which lines were left out.
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "b.bbs"));
  const std::string rule = " (a tag is printable characters without blanks, '/' or '\\')";
  // A braced list in a range for needs elements of one type, so plain literals are wrapped in
  // std::string; those joined with rule are strings already.
  for (const std::string& said : {
           std::string("! Line 2 refused: '../X' is no FTN address: no address before it has that point"),
           "! Line 3 refused: echo tag '../../ETC/PASSWD' holds '/'" + rule,
           "! Line 4 refused: echo tag 'BIN\\x01\\xFF' holds '\\x01'" + rule,
           std::string("! Line 5 refused: conference '70000' is outside 0..65534"),
           std::string("! Line 6 refused: conference '-3' is outside 0..65534"),
           std::string("! Line 8 refused: '1:65536/1' is no FTN address: net 65536 is outside 1..65535"),
           std::string("! Line 9 refused: '2:200' is no FTN address: the node is missing"),
           std::string("! Line 11 refused: no echo tag: 'P'")})
    EXPECT_TRUE(Logged(said)) << said << "\n" << LogText();
  // The point word .5 takes the node before it, so 1:2/3 .5 gives 1:2/3 and 1:2/3.5.
  EXPECT_EQ(Links("KZMLINK.DAT", "GOOD"), (std::vector<std::string>{"1:2/3", "1:2/3.5"}));
  {
    TMailEchoBase echoes(Sys());
    TMailEchoRec e{};
    EXPECT_LT(echoes.FindEcho("ECHO", e), 0);
    EXPECT_GE(echoes.FindEcho("ONLY", e), 0);
    ASSERT_GE(echoes.FindEcho("WORD", e), 0);
    EXPECT_EQ(e.Conference, 0);
    EXPECT_EQ(echoes.CountEchoes(), 3);
    TNBBase nodes(Sys());
    TNodeBookRec n{};
    // These are the addresses the refused words would give if they were bent to fit: 65536 cut to
    // 16 bits is 0, and a missing node read as 0 is 2:200/0.
    EXPECT_LT(nodes.FindNode("1:0/1", n), 0);
    EXPECT_LT(nodes.FindNode("2:200/0", n), 0);
  }
  // FILEFWD.CFG: an area that cannot be stored takes its node lines with it;
  // a directory or a password that does not fit is refused, not cut.
  WriteFile(Work() + "f.cfg",
            "title\n"
            "AREA ../../../etc EVIL P\n"                       // 2
            "1:2/3\n"                                          // 3
            "\n"
            "AREA /" + std::string(50, 'd') + " LONGDIR P\n"   // 5
            "\n"
            "AREA /x FILES P\n"                                // 7
            "1:2/3 TOOLONGPW\n"                                // 8
            "1:2/4 PW\n"                                       // 9
            "\n"
            "AREA /x ../../EVIL 3\n");                         // 11
  log_.clear();
  ASSERT_TRUE(ImportFileFwd(cfg_, "FILENET", Work() + "f.cfg"));
  for (const std::string& said : {
           std::string("! Line 2 refused: passthru directory '../../../etc' leads out of its directory with '..'"),
           std::string("! Line 3 refused: its area (line 2) was refused"),
           "! Line 5 refused: passthru directory '/" + std::string(50, 'd') + "' is 51 characters; the field holds 50",
           std::string("! Line 8 refused: the TIC password is 9 characters; the field holds 8"),
           "! Line 11 refused: echo tag '../../EVIL' holds '/'" + rule})
    EXPECT_TRUE(Logged(said)) << said << "\n" << LogText();
  // A refused password takes its node line with it, not the area: 1:2/3 is left out while 1:2/4 on
  // the next line is linked.
  EXPECT_EQ(Links("KZFLINK.DAT", "FILES"), std::vector<std::string>{"1:2/4"});
  TFileEchoBase files(Sys());
  EXPECT_EQ(files.CountEchoes(), 1);
}

// A line of one high byte after a line of a tab alone, in either list: the tab
// line counts as empty, the high byte's line is refused with its number, and
// nothing is stored.
TEST_F(Utils, ALineOfOneHighByteIsRefusedWithItsNumber) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1)});
  WriteNets("KZFNET.DAT", {Net("FILENET", 1)});
  // One file serves both imports, since the title, the tab line and the single byte mean the same
  // to either. The tab line is still counted, which makes the byte's line number 3.
  WriteFile(Work() + "h.lst", "title\n\t\n\xE6\n");
  const struct {
    const char* what;
    // The lambdas capture by reference and call back into the fixture, so they are usable only
    // inside this test.
    std::function<bool()> run;
    std::string refused;
  } cases[] = {
      {"AREAS.BBS", [&] { return ImportAreasBbs(cfg_, "FIDONET", Work() + "h.lst"); },
       "! Line 3 refused: no echo tag: '\\xE6'"},
      {"FILEFWD.CFG", [&] { return ImportFileFwd(cfg_, "FILENET", Work() + "h.lst"); },
       "! Line 3 refused: not an AREA line: '\\xE6'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the second case would count the refusal of the first as well.
    log_.clear();
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(Logged(c.refused)) << LogText();
    const auto refusals = std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
      return l.find("! Line ") != std::string::npos;
    });
    EXPECT_EQ(refusals, 1) << LogText();  // the tab line is no refusal
  }
  TMailEchoBase mail(Sys());
  EXPECT_EQ(mail.CountEchoes(), 0);
  TFileEchoBase files(Sys());
  EXPECT_EQ(files.CountEchoes(), 0);
}

// As kzutils reads the lists: a node word without a zone takes the network's
// until the list gives one, and a FILEFWD.CFG area ends at a line of blanks
// and tabs as at an empty one.
TEST_F(Utils, ShortenedNodesTakeTheNetworksZoneAndBlanksEndAnArea) {
  // Zone 3 differs from zone 1 of the main address, so 3:5/6 below can only have its zone from the
  // network.
  WriteNets("KZMNET.DAT", {Net("FIDONET", 3)});
  WriteNets("KZFNET.DAT", {Net("FILENET", 3)});
  WriteFile(Work() + "z.bbs", "title\nP ZONED 5/6 7\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "z.bbs"));
  EXPECT_EQ(Links("KZMLINK.DAT", "ZONED"), (std::vector<std::string>{"3:5/6", "3:5/7"}));
  WriteFile(Work() + "z.cfg", "title\nAREA /x ENDS 1\n3:5/6\n \t \n3:5/7\n  ;3:5/8\n");
  log_.clear();
  ASSERT_TRUE(ImportFileFwd(cfg_, "FILENET", Work() + "z.cfg"));
  EXPECT_EQ(Links("KZFLINK.DAT", "ENDS"), std::vector<std::string>{"3:5/6"});
  EXPECT_TRUE(Logged("! Line 5 refused: not an AREA line: '3:5/7'")) << LogText();
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(), [](const std::string& l) { return l.rfind("! Line ", 0) == 0; }),
            1)
      << LogText();
}

TEST_F(Utils, ShortAddressListOfAnExport) {
  const std::vector<TFtnAddr> links = {{1, 2, 3, 0}, {1, 2, 3, 1}, {1, 2, 4, 0}, {2, 5, 6, 0}, {2, 5, 7, 2}};
  // An address is written with just the parts that differ from the one before: 1:2/3.1 becomes .1
  // and 1:2/4 becomes 4, while a new zone is written in full. A point on another node is the
  // exception: 2:5/7.2 after 2:5/6 keeps its net and becomes 5/7.2.
  EXPECT_EQ(ShortAddrList(links), " 1:2/3 .1 4 2:5/6 5/7.2");
  // The first address has nothing before it and is written whole, even with a point. 1:3/1 then
  // changes the net but not the zone, giving 3/1.
  EXPECT_EQ(ShortAddrList({{1, 2, 3, 1}, {1, 2, 3, 2}, {1, 3, 1, 0}}), " 1:2/3.1 .2 3/1");
  EXPECT_EQ(ShortAddrList({}), "");
}

TEST_F(Utils, AreasBbsExportRoundTripsAndStarWritesOneFilePerNetwork) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1), Net("OTHERNET", 2)});
  // The line crosses from zone 1 to zone 2, so 5/7.2 must take zone 2 from 2:5/6 and not the
  // network's zone 1.
  WriteFile(Work() + "in.bbs",
            "title\nP TAG 1:2/3 .1 4 2:5/6 5/7.2\n12 LOCAL.CHAT 1:2/3\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "in.bbs"));
  WriteFile(Work() + "other.bbs", "title\n4 OTHER.ECHO 2:5/6\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "OTHERNET", Work() + "other.bbs"));

  ASSERT_TRUE(ExportAreasBbs("FIDONET", Work() + "out.bbs"));
  // The same golden text serves for the export to a named file and for the one made by the star
  // below, so both ways must write identical bytes.
  EXPECT_EQ(ReadFile(Work() + "out.bbs"), Golden("fidonet.bbs"));

  // "*" with no file name: NAME.bbs of each network in the current directory.
  kztest::TempDir cwd;
  // The current directory belongs to the whole process. It is restored before ok is checked,
  // because a failed ASSERT returns at once and would leave later tests in a temporary directory.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const bool ok = ExportAllAreasBbs("*", "");
  std::filesystem::current_path(before);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadFile(cwd.path() + "/FIDONET.bbs"), Golden("fidonet.bbs"));
  EXPECT_EQ(ReadFile(cwd.path() + "/OTHERNET.bbs"), "NETWORK: OTHERNET\n;\n4      OTHER.ECHO             2:5/6\n");

  EXPECT_FALSE(ExportAreasBbs("NONET", ""));
  EXPECT_TRUE(Logged("! Mail Network NONET not defined")) << LogText();
  // The parent directories do not exist, so the file can't be created: the export returns false
  // and names the path in the log.
  EXPECT_FALSE(ExportAreasBbs("FIDONET", Work() + "no/such/dir/x.bbs"));
  EXPECT_TRUE(Logged("! Error creating AREASxxx.BBS file : " + Work() + "no/such/dir/x.bbs")) << LogText();
}

TEST_F(Utils, FileFwdImportEndsAnAreaAtAnEmptyLineAndExportMatches) {
  // Level 5 is looked for again in FilefixSec of the new node below, while AreafixSec stays at 0.
  TNetworkRec net = Net("FILENET", 1, 5);
  net.PassThruPath = "/srv/pass";
  WriteNets("KZFNET.DAT", {net});
  WriteFile(Work() + "filefwd.cfg", Golden("filefwd.in"));
  ASSERT_TRUE(ImportFileFwd(cfg_, "FILENET", Work() + "filefwd.cfg"));
  EXPECT_EQ(Links("KZFLINK.DAT", "NODIFF"), (std::vector<std::string>{"1:2/3", "1:2/4"}));
  EXPECT_EQ(Links("KZFLINK.DAT", "HOSTED"), std::vector<std::string>{"1:2/3"});
  EXPECT_EQ(Links("KZFLINK.DAT", "NOPATH"), std::vector<std::string>{}) << "lines after the empty line";
  TNBBase nodes(Sys());
  TNodeBookRec n{};
  ASSERT_GE(nodes.FindNode("1:2/3", n), 0);
  EXPECT_EQ(n.TicPwd.str(), "SECRET12");
  EXPECT_EQ(n.FilefixSec.Level, 5);
  EXPECT_EQ(n.AreafixSec.Level, 0);
  // The line of 1:9/9 comes after the empty line that ended its area, so it must leave neither a
  // link nor a node record.
  EXPECT_LT(nodes.FindNode("1:9/9", n), 0);
  TFileEchoBase echoes(Sys());
  TFileEchoRec e{};
  ASSERT_GE(echoes.FindEcho("NODIFF", e), 0);
  EXPECT_EQ(e.PassThru, 1);
  EXPECT_EQ(e.PassThruDir.str(), "/var/files/Nodiff");
  ASSERT_GE(echoes.FindEcho("HOSTED", e), 0);
  EXPECT_EQ(e.Conference, 14);
  EXPECT_TRUE(Logged("# File Echo NODIFF  Passthru")) << LogText();
  EXPECT_TRUE(Logged("# File Echo HOSTED  Conference: 14")) << LogText();
  EXPECT_TRUE(Logged("+ Add Link 1:2/4")) << LogText();
  // No password in the log, also not that of a node line out of its area.
  EXPECT_TRUE(Logged("! Line 7 refused: not an AREA line: '1:9/9'")) << LogText();
  for (const char* pwd : {"SECRET12", "ignored"}) EXPECT_EQ(LogText().find(pwd), std::string::npos) << LogText();

  ASSERT_TRUE(ExportFileFwd("FILENET", Work() + "out.cfg"));
  EXPECT_EQ(ReadFile(Work() + "out.cfg"), Golden("filefwd.out"));
  struct stat st {};
  ASSERT_EQ(stat((Work() + "out.cfg").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; octal 600 is read and write for
  // the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds TIC passwords";

  // Importing again: links replaced, nothing doubled.
  log_.clear();
  // The echoes, nodes and links now exist, so this run takes the path that deletes the links and
  // adds them again; the result must equal that of the first run.
  ASSERT_TRUE(ImportFileFwd(cfg_, "FILENET", Work() + "filefwd.cfg"));
  EXPECT_TRUE(Logged("- Old Links Deleted")) << LogText();
  EXPECT_TRUE(Logged("+ Echo Link Already Exist: 1:2/3") || !Logged("! Error")) << LogText();
  EXPECT_EQ(Links("KZFLINK.DAT", "NODIFF"), (std::vector<std::string>{"1:2/3", "1:2/4"}));
}

TEST_F(Utils, ReportsByNodeAndByTagMatchAndHoldNoPassword) {
  WriteNets("KZMNET.DAT", {Net("FIDONET", 1)});
  WriteFile(Work() + "in.bbs", "title\n1 FIRST.ECHO 1:2/3 4\n2 SECOND.ECHO 1:2/3\n");
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", Work() + "in.bbs"));
  {
    // The passwords are put into the node record after the import made it, so the reports read a
    // record that really holds them. The block closes the node book before the reports open it.
    TNBBase nodes(Sys());
    TNodeBookRec n{};
    const int32_t ref = nodes.FindNode("1:2/3", n);
    ASSERT_GE(ref, 0);
    n.Sysop = "Ann Sysop";
    n.PacketPwd = "PKTSECRT";
    n.AreafixSec.Password = "FIXSECRT";
    // ChangeNode gives back the reference it was passed when the change succeeds.
    ASSERT_EQ(nodes.ChangeNode(ref, n), ref);
  }
  std::ostringstream byNode, byTag, one, none, noTag;
  ASSERT_TRUE(ReportMailByNode("FIDONET", "*", byNode));
  ASSERT_TRUE(ReportMailByTag("*", "*", byTag));
  EXPECT_EQ(byNode.str(), Golden("bynode.txt"));
  EXPECT_EQ(byTag.str(), Golden("bytag.txt"));
  // The golden files already fix the exact text; this check still holds if they are ever
  // regenerated from output that shows a password.
  for (const std::string& s : {byNode.str(), byTag.str()})
    for (const char* secret : {"PKTSECRT", "FIXSECRT"}) EXPECT_EQ(s.find(secret), std::string::npos);
  // 1:2/4 comes from the short word 4 on the first line alone, so its report must name FIRST.ECHO
  // and not SECOND.ECHO.
  ASSERT_TRUE(ReportMailByNode("FIDONET", "1:2/4", one));
  EXPECT_NE(one.str().find("FIRST.ECHO"), std::string::npos);
  EXPECT_EQ(one.str().find("SECOND.ECHO"), std::string::npos);
  // Finding nothing for a known network still returns true, and the text written to the stream
  // tells the reader why it is empty.
  ASSERT_TRUE(ReportMailByNode("FIDONET", "1:7/7", none));
  EXPECT_EQ(none.str(), "Node Address \"1:7/7\" not found\n");
  ASSERT_TRUE(ReportMailByTag("FIDONET", "NO.SUCH", noTag));
  EXPECT_EQ(noTag.str(), "EchoTag \"NO.SUCH\" not found\n");
}

// The AREAS.BBS that Debian's crashmail writes, its three comment lines taken
// off so that its origin line is the skipped first line; its first word is a
// path, which gives conference 0.
TEST_F(Utils, CrashExportAreasBbsImports) {
  // The test needs the real crashexport program, so it is skipped where the shell can't find it.
  if (std::system("command -v crashexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "crashexport is not installed";
  WriteNets("KZMNET.DAT", {Net("FIDONET", 2)});
  const std::string d = Work();
  // The areas cover three shapes: BAD exports to no node, TEST.ECHO to two nodes and a point, and
  // OTHER.ECHO to one node.
  WriteFile(d + "crash.prefs", "SYSOP \"Test Sysop\"\nDEFAULTZONE 2\nINBOUND \"" + d + "\"\nOUTBOUND \"" + d +
                                   "\"\nTEMPDIR \"" + d + "\"\nCREATEPKTDIR \"" + d + "\"\nPACKETDIR \"" + d +
                                   "\"\nAKA 2:5020/1\nDOMAIN \"FidoNet\"\nNODE 2:5020/9 \"\" \"\"\n"
                                   "NODE 2:5020/10 \"\" \"\"\nNETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + d + "netmail\"\n"
                                   "AREA \"BAD\" 2:5020/1 MSG \"" + d + "bad\"\n"
                                   "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" + d + "test\"\nEXPORT 2:5020/9 2:5020/10 2:5020/9.1\n"
                                   "AREA \"OTHER.ECHO\" 2:5020/1 MSG \"" + d + "other\"\nEXPORT 2:5020/10\n");
  const std::string cmd = "cd '" + d + "' && crashexport crash.prefs areas.bbs AREASBBS >crash.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(d + "crash.log");
  std::string text = ReadFile(d + "areas.bbs");
  // Takes off one line per pass, newline included. Were there no newline left, npos + 1 wraps to 0
  // and nothing is erased; the next check would then stop the test.
  for (int i = 0; i < 3; ++i) text.erase(0, text.find('\n') + 1);
  // The import skips its first line whatever it holds. Should another line stand here, an area
  // could be lost without a message, so the text is checked first.
  ASSERT_EQ(text.rfind("Default origin", 0), 0u) << text;
  WriteFile(d + "areas.bbs", text);
  ASSERT_TRUE(ImportAreasBbs(cfg_, "FIDONET", d + "areas.bbs")) << LogText();
  TMailEchoBase echoes(Sys());
  EXPECT_EQ(echoes.CountEchoes(), 3);
  for (const char* tag : {"BAD", "TEST.ECHO", "OTHER.ECHO"}) {
    TMailEchoRec e{};
    ASSERT_GE(echoes.FindEcho(tag, e), 0) << tag;
    EXPECT_EQ(e.Conference, 0) << tag;
    EXPECT_EQ(e.PassThru, 0) << tag;
  }
  EXPECT_EQ(Links("KZMLINK.DAT", "BAD"), std::vector<std::string>{});
  // The point 9.1 follows its node, and 9 comes before 10: the links are in the order of their
  // numbers, not of their text, where 10 would sort first.
  EXPECT_EQ(Links("KZMLINK.DAT", "TEST.ECHO"), (std::vector<std::string>{"2:5020/9", "2:5020/9.1", "2:5020/10"}));
  EXPECT_EQ(Links("KZMLINK.DAT", "OTHER.ECHO"), std::vector<std::string>{"2:5020/10"});
}

TEST(UtilsCommandLine, CodesInTheirOrder) {
  kztest::TempDir dir;
  const std::string file = dir.path() + "/areas.bbs";
  WriteFile(file, "x\n");
  // -1 means the command line was accepted. The others are the codes ShowUtilsError turns into a
  // message: 1 is the incorrect command, as the help test shows.
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The arguments are judged from left to right and the first fault decides: XNET gives 2 although
  // the network name after it is empty too. REPORT refuses AREASBBS with 4 and EXPORT refuses
  // BYTAG with 5. A directory given as the import file counts as missing, like a path that does
  // not exist.
  const std::vector<Case> cases = {
      {{}, 0},
      {{"FOO"}, 1},
      {{"import", "XNET", "", "AREASBBS"}, 2},
      {{"report", "mnet"}, 3},
      {{"REPORT", "MNET", "FIDONET", "AREASBBS"}, 4},
      {{"EXPORT", "FNET", "FIDONET", "BYTAG"}, 5},
      {{"IMPORT", "MNET", "FIDONET", "AREASBBS", dir.path() + "/none"}, 6},
      {{"IMPORT", "MNET", "FIDONET", "AREASBBS", dir.path()}, 6},
      {{"IMPORT", "MNET", "FIDONET", "AREASBBS", file}, -1},
      {{"export", "mnet", "*", "areasbbs"}, -1},
      {{"UPDATE", "FNET", "FILENET"}, -1},
      {{"report", "fnet", "filenet", "bynode", "1:2/3"}, -1},
  };
  for (const Case& c : cases) {
    // A fresh command for each case, so that nothing parsed before can carry over.
    TUtilsCommand cmd;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseUtilsCommandLine(c.args, cmd), c.code) << joined;
  }
  TUtilsCommand cmd;
  ASSERT_EQ(ParseUtilsCommandLine({"import", "fnet", "filenet", "filefwd", file}, cmd), -1);
  // Command and network name come back in upper case whatever was typed. The file name keeps its
  // case, since changing it could name another file.
  EXPECT_EQ(cmd.Command, "IMPORT");
  EXPECT_EQ(cmd.Kind, 2);
  EXPECT_EQ(cmd.NetName, "FILENET");
  EXPECT_EQ(cmd.FileNameAsGiven, file);
}

TEST(UtilsHelp, PagesEvery23LinesAndLeavesOutPercentLines) {
  kztest::TempDir dir;
  std::string text = "% hidden\n";
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
  WriteFile(dir.path() + "/kzutils.txt", text);
  std::istringstream in("\n");
  std::ostringstream out;
  ASSERT_TRUE(ShowUtilsError(1, dir.path() + "/kzutils.txt", in, out, true));
  const std::string s = out.str();
  EXPECT_EQ(s.rfind("KZUTILS v3.0pr\n\n! INCORRECT COMMAND\n\nline 1\n", 0), 0u) << s;
  EXPECT_EQ(s.find("hidden"), std::string::npos);
  // With the message the counter starts at 2: line 21 is the 23rd and waits.
  EXPECT_NE(s.find("line 21line 22\n"), std::string::npos) << s;
  EXPECT_NE(s.find("line 30\n"), std::string::npos);

  std::ostringstream missing;
  // Code 0 has no message of its own, so the complaint about the file follows the banner directly.
  // The result is false because no help could be shown.
  EXPECT_FALSE(ShowUtilsError(0, dir.path() + "/none.txt", in, missing, false));
  EXPECT_EQ(missing.str(), "KZUTILS v3.0pr\n\n! Missing help file: KZUTILS.TXT\n");
}

}  // namespace
