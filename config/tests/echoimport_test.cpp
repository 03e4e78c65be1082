// The echo list import over both kinds: the records it makes (golden bytes
// from the field tables), AREAS.BBS and FILEFWD.CFG lists, the whole network
// as passthru echoes, IMPORT.LOG, and damaged or hostile lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "config/core/echoimport.h"
#include "config/core/nanoimport.h"
#include "config/core/netsetup.h"
#include "config/tests/nodebookfixture.h"
#include "databases/aliaslib.h"
#include "databases/masterdb.h"
#include "tests/support/addrcases.h"

using namespace echomgr;

namespace {

struct TNet {
  std::string Name;
  std::string Uplink;  // "" none
  uint16_t Zone = 2;
  uint16_t Level = 0;
  uint32_t Flags = 0;
  std::string PassThruPath;
};

class EchoImportTest : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    cfgtest::SystemDirTest::SetUp();
    // No zone or net left over from other work on this thread.
    defaults_ = std::make_unique<TDefaultAddrScope>(0, 0);
    cfg.MainAddr = StrToFullAddr("2:201/1");
    cfg.DupeSwitches = 6;
    logPath = root.path() + "/IMPORT.LOG";
  }
  void WriteNets(const char* file, const std::vector<TNet>& nets) {
    std::vector<TNetworkRec> recs;
    for (const TNet& n : nets) {
      TNetworkRec r{};
      r.VersionMark = kNetworkRecMark;
      r.RecordSize = kNetworkRecSize;
      r.Name = n.Name;
      if (!n.Uplink.empty()) r.Uplink = StrToAddr(n.Uplink);
      r.Zone = n.Zone;
      r.NeedLevel = n.Level;
      r.NeedFlags = n.Flags;
      r.PassThruPath = n.PassThruPath;
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + file, recs).Ok);
  }
  void WriteAkas(const std::vector<std::pair<std::string, uint16_t>>& akas) {
    std::vector<TAliasRec> recs;
    for (const auto& [addr, nr] : akas) {
      TAliasRec r{};
      r.Addr = StrToFullAddr(addr);
      r.AkaNumber = nr;
      recs.push_back(r);
    }
    ASSERT_TRUE(SaveRecordFile(sys + "KZALIAS.DAT", recs).Ok);
  }
  void AddMaster(const char* file, const std::string& net, const std::string& tag) {
    TMasterEchoBase db(sys + file);
    ASSERT_TRUE(db.IsOpen);
    TMasterEchoRec r{};
    r.NetName = net;
    r.Tag = tag;
    ASSERT_GT(db.AddEcho(r), 0) << tag;
  }
  // A master echo written without the tag check, as earlier versions did.
  void AddMasterAsBefore(const char* file, const std::string& net, const std::string& tag) {
    struct TOld : TMasterEchoBase {
      using TMasterEchoBase::TMasterEchoBase;
      bool Add(TMasterEchoRec& r) {
        int32_t ref = 0, failed = 0;
        return AddWithKeys(ref, &r, {2, 3, 1}, failed);
      }
    } db(sys + file);
    ASSERT_TRUE(db.IsOpen);
    TMasterEchoRec r{};
    r.NetName = net;
    r.Tag = tag;
    ASSERT_TRUE(db.Add(r)) << tag;
  }
  std::string ListFile(const std::string& text) {
    const std::string p = root.path() + "/list.txt";
    kztest::WriteFile(p, text);
    return p;
  }

  template <typename Traits>
  bool Run(TImportChoice choice, const std::string& file, const std::string& net = "FIDO", bool replace = false) {
    lines.clear();
    messages.clear();
    status = "(unset)";
    typename Traits::Db db(sys);
    EXPECT_TRUE(db.IsOpen);
    TImportHooks h;
    h.Line = [&](const std::string& s) { lines.push_back(s); };
    h.Message = [&](const std::string& s) { messages.push_back(s); };
    h.Status = [&](const std::string& s) { status = s; };
    progressMax = -1;
    progress.clear();
    h.ProgressMax = [&](int64_t max) { progressMax = max; };
    h.Progress = [&](int64_t pos) { progress.push_back(pos); };
    EchoImport<Traits> imp(sys, cfg, db, net, replace, h, Traits::kKind == 1 ? logPath : "");
    return imp.Start(choice, file);
  }
  template <typename Traits>
  typename Traits::Rec Echo(const std::string& tag) {
    typename Traits::Db db(sys);
    typename Traits::Rec r{};
    EXPECT_GT(db.FindEcho(tag, r), 0) << tag;
    return r;
  }
  std::map<std::string, std::string> LinksOfTag(cfgtest::Kind kind, const std::string& tag) {
    std::map<std::string, std::string> out;
    TEchoLinkBase db(LinkFile(kind));
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      if (r.Tag.view() == tag) out[AddrToStr(a)] = r.NetName.str();
      return true;
    }));
    return out;
  }
  int Count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }

  std::unique_ptr<TDefaultAddrScope> defaults_;
  TKZConfig cfg{};
  std::string logPath;
  std::vector<std::string> lines, messages;
  std::string status;
  int64_t progressMax = -1;
  std::vector<int64_t> progress;
};

// What a command prints on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A record image: zero bytes with fields put at their offsets.
struct TImage {
  explicit TImage(size_t n) : Bytes(n, '\0') {}
  TImage& U8(size_t at, uint8_t v) { Bytes[at] = static_cast<char>(v); return *this; }
  TImage& U16(size_t at, uint16_t v) { std::memcpy(&Bytes[at], &v, 2); return *this; }
  TImage& U32(size_t at, uint32_t v) { std::memcpy(&Bytes[at], &v, 4); return *this; }
  TImage& Str(size_t at, const std::string& s) {
    Bytes[at] = static_cast<char>(s.size());
    std::memcpy(&Bytes[at + 1], s.data(), s.size());
    return *this;
  }
  TImage& Addr(size_t at, uint16_t z, uint16_t n, uint16_t f, uint16_t p) {
    return U16(at, z).U16(at + 2, n).U16(at + 4, f).U16(at + 6, p);
  }
  std::string Bytes;
};

// The stored bytes after the engine's first four.
template <typename Rec>
std::string Stored(const Rec& r) {
  std::string s(reinterpret_cast<const char*>(&r), sizeof r);
  return s.substr(4);
}

TEST_F(EchoImportTest, RecordsMatchTheirImages) {
  WriteNets("KZMNET.DAT", {{"FIDO", "2:200/9", 2, 20, 0x5, ""}});
  WriteNets("KZFNET.DAT", {{"FILES", "2:200/9", 3, 30, 0x3, "/pt"}});
  WriteAkas({{"3:30/1", 4}});
  AddNode("2:200/9", 0);
  AddMasterAsBefore("KZMNETDB.DAT", "FIDO", " whole.echo ");  // blanks around it, as an earlier version stored
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::Network, ""));
  // Passthru, no conference, network, tag trimmed and upper-cased, the
  // network's security, the configuration's dupe checks, the main address.
  TImage mail(291);
  mail.U16(5, 0xFFFF).Str(7, "FIDO").Str(23, "WHOLE.ECHO").U16(165, 0xFFFF).U16(167 + 11, 20).U32(167 + 13, 5)
      .U8(184, 1).U8(187, 6);
  EXPECT_EQ(Stored(Echo<MailEchoTraits>("WHOLE.ECHO")), mail.Bytes.substr(4));
  // The link: network, the tag as the master list holds it, the uplink.
  {
    TEchoLinkBase db(LinkFile(cfgtest::kMail));
    TEchoLinkRec l{};
    l.Tag = " whole.echo ";
    l.Node = StrToAddr("2:200/9");
    ASSERT_GT(db.FindLink(l), 0);
    TImage img(209);
    img.Str(4, "FIDO").Str(20, " whole.echo ").Addr(101, 2, 200, 9, 0);
    EXPECT_EQ(Stored(l), img.Bytes.substr(4));
  }

  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile("header\nP AREA.ONE 2:300/4\n")));
  TImage node(sizeof(TNodeBookRec));
  node.Addr(7, 2, 300, 4, 0).U16(72 + 11, 20).U32(72 + 13, 5).U16(121, 5).U16(135, 21).U16(201, 37).U16(215, 21);
  TNodeBookRec n{};
  ASSERT_TRUE(FindNode("2:300/4", n));
  EXPECT_EQ(Stored(n), node.Bytes.substr(4));

  // File: passthru path from the line, the zone's AKA number; the node's
  // filefix security with the password upper-cased (at most 10 characters).
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::List,
                                  ListFile("AREA /srv/Pass FILE.ONE P\n3:30/7 secretword\n"), "FILES"));
  TImage file(275);
  file.U16(5, 0xFFFF).Str(7, "FILES").Str(23, "FILE.ONE").U16(104 + 11, 30).U32(104 + 13, 3).U8(121, 1)
      .Str(122, "/srv/Pass").U16(173, 4);
  EXPECT_EQ(Stored(Echo<FileEchoTraits>("FILE.ONE")), file.Bytes.substr(4));
  TImage fnode(sizeof(TNodeBookRec));
  fnode.Addr(7, 3, 30, 7, 0).Str(89, "SECRETWORD").U16(89 + 11, 30).U32(89 + 13, 3).U16(121, 5).U16(135, 21)
      .U16(201, 37).U16(215, 21);
  ASSERT_TRUE(FindNode("3:30/7", n));
  EXPECT_EQ(Stored(n), fnode.Bytes.substr(4));
  for (const std::string& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST_F(EchoImportTest, AreasBbsLinesNodesAndSecondRun) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}, {"OTHER", "", 1, 50, 0x80, ""}, {"GONE", "", 1, 60, 0, ""}});
  AddMaster("KZMNETDB.DAT", "OTHER", "ELSEWHERE");
  AddMaster("KZMNETDB.DAT", "UNDEFINED", "NOWHERE");
  const std::string list = ListFile(
      "P NOT.AN.ECHO 1:9/9\r\n"
      "P tag 1:2/3 4\r\n"
      "  12 CONF.ECHO  \r\n"
      "\r\n"
      "; P COMMENTED 1:2/5\r\n"
      "x junk.conf 1:3/1 2/7 8\r\n"
      "P ELSEWHERE 1:2/3\r\n"
      "P NOWHERE\r\n");
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, list));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(status, "(unset)");  // the link flag is not a question for a mail list

  const TMailEchoRec tag = Echo<MailEchoTraits>("TAG");
  EXPECT_EQ(tag.PassThru, 1);
  EXPECT_EQ(tag.Conference, kNoConference);
  EXPECT_EQ((LinksOfTag(cfgtest::kMail, "TAG")), (std::map<std::string, std::string>{{"1:2/3", "FIDO"}, {"1:2/4", "FIDO"}}));
  const TMailEchoRec conf = Echo<MailEchoTraits>("CONF.ECHO");
  EXPECT_EQ(conf.Conference, 12);
  EXPECT_EQ(conf.PassThru, 0);
  EXPECT_TRUE(LinksOfTag(cfgtest::kMail, "CONF.ECHO").empty());
  // A first word that is no number but a name (another tosser's message base
  // path) is conference 0; zone and net carry on.
  EXPECT_EQ(Echo<MailEchoTraits>("JUNK.CONF").Conference, 0);
  EXPECT_EQ((LinksOfTag(cfgtest::kMail, "JUNK.CONF")),
            (std::map<std::string, std::string>{{"1:3/1", "FIDO"}, {"1:2/7", "FIDO"}, {"1:2/8", "FIDO"}}));
  // Held by another defined network in the master list: that network's level.
  const TMailEchoRec other = Echo<MailEchoTraits>("ELSEWHERE");
  EXPECT_EQ(other.NetName.str(), "OTHER");
  EXPECT_EQ(other.Security.Level, 50);
  EXPECT_EQ(other.Security.Flags, 0x80u);
  EXPECT_EQ(LinksOfTag(cfgtest::kMail, "ELSEWHERE").at("1:2/3"), "OTHER");
  EXPECT_EQ(Echo<MailEchoTraits>("NOWHERE").NetName.str(), "FIDO");  // its network is not defined
  {
    TMailEchoBase db(sys);
    TMailEchoRec r{};
    EXPECT_LT(db.FindEcho("NOT.AN.ECHO", r), 0);
    EXPECT_LT(db.FindEcho("COMMENTED", r), 0);
  }
  TNodeBookRec n{};
  ASSERT_TRUE(FindNode("1:2/4", n));
  EXPECT_EQ(n.AreafixSec.Level, 10);
  EXPECT_FALSE(FindNode("1:9/9", n));
  EXPECT_EQ(Count("Network: FIDO Echo TAG Node 1:2/4"), 1);
  EXPECT_EQ(lines.back(), "Import Completed");

  // Again with "Replace if exist" clear: nothing added, every echo and link said.
  const auto before = StoredFiles();
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, list));
  for (const char* t : {"TAG", "CONF.ECHO", "JUNK.CONF", "ELSEWHERE", "NOWHERE"})
    EXPECT_EQ(Count(std::string("Echo ") + t + " already exist...."), 1) << t;
  EXPECT_EQ(Count("Link Already Established for TAG 1:2/3"), 1);
  EXPECT_EQ(Count("Link Already Established for TAG 1:2/4"), 1);
  EXPECT_EQ(Count("Link Already Established for JUNK.CONF 1:2/8"), 1);
  auto after = StoredFiles();
  EXPECT_EQ(before, after);
}

TEST_F(EchoImportTest, ReplaceTakesTheImportedSettingsWhole) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  {
    TMailEchoBase db(sys);
    TMailEchoRec r{};
    r.Tag = "KEEP";
    r.NetName = "FIDO";
    r.Conference = 5;
    r.Origin = "An origin";
    r.KeepPath = 1;
    r.Deny = 3;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile("h\n7 KEEP\n"), "FIDO", true));
  EXPECT_EQ(Count("Echo KEEP Updated...."), 1);
  const TMailEchoRec r = Echo<MailEchoTraits>("KEEP");
  EXPECT_EQ(r.Conference, 7);
  EXPECT_EQ(r.Security.Level, 10);
  EXPECT_EQ(r.Origin.str(), "");
  EXPECT_EQ(r.KeepPath, 0);
  EXPECT_EQ(r.Deny, 0);
  // The conference index follows the new number.
  TMailEchoBase db(sys);
  TMailEchoRec byNum{};
  EXPECT_GT(db.FindByNumber(7, byNum), 0);
}

// Damaged and hostile lists: each line that cannot be stored as written is
// refused with its line number and the reason, whole (its nodes too); the
// good lines are stored; no tag holding a separator or a control byte gets
// into any database.
TEST_F(EchoImportTest, DamagedListsAreRefusedLineByLine) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  WriteNets("KZFNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  const std::string areas =
      "header\n"                                     // 1
      "P\n"                                          // 2
      "P " + std::string(81, 'T') + " 1:2/3\n"       // 3
      "P ../../ETC/PASSWD 1:2/3\n"                   // 4
      "P ..\\..\\WIN 1:2/3\n"                        // 5
      "P BIN\x01\x02\xff 1:2/3\n"                    // 6
      "P NUL" + std::string(1, '\0') + "TAG 1:2/3\n" // 7
      "99999999999 HUGE 1:2/3\n"                     // 8
      "-5 NEGATIVE 1:2/3\n"                          // 9
      "\xfe\xfd BINCONF 1:2/3\n"                     // 10
      "P BADNODE 1:2/3 1:65536/1 4\n"                // 11
      "P BADNODE2 1:1/65536\n"                       // 12
      "P POINTS 1:2/3.4.5\n"                         // 13
      "P DOMAIN 1:2/3@a/b\n"                         // 14
      "P HALF 2:200\n"                               // 15
      "P .. 1:2/3\n"                                 // 16
      "\tP\tTABBED\t1:5/5\n"                         // 17
      "7 GOOD.ONE 1:2/3 4 .1\n"                      // 18
      "8 GOOD.ONE 1:2/9\n"                           // 19: listed again
      "65534 TOP\n";                                 // 20
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile(areas)));
  const std::vector<std::string> refused = {
      "! Line 2 refused: no echo tag: 'P'",
      "! Line 3 refused: echo tag '" + std::string(60, 'T') + "...' is 81 characters; the field holds 80",
      "! Line 4 refused: echo tag '../../ETC/PASSWD' holds '/' (a tag is printable characters without blanks, "
      "'/' or '\\')",
      "! Line 5 refused: echo tag '..\\..\\WIN' holds '\\' (a tag is printable characters without blanks, "
      "'/' or '\\')",
      "! Line 6 refused: echo tag 'BIN\\x01\\x02\\xFF' holds '\\x01' (a tag is printable characters without "
      "blanks, '/' or '\\')",
      "! Line 7 refused: echo tag 'NUL\\x00TAG' holds '\\x00' (a tag is printable characters without blanks, "
      "'/' or '\\')",
      "! Line 8 refused: conference '99999999999' is outside 0..65534",
      "! Line 9 refused: conference '-5' is outside 0..65534",
      "! Line 10 refused: conference '\\xFE\\xFD' is not a number",
      "! Line 11 refused: '1:65536/1' is no FTN address: net 65536 is outside 1..65535",
      "! Line 12 refused: '1:1/65536' is no FTN address: node 65536 is outside 0..65535",
      "! Line 13 refused: '1:2/3.4.5' is no FTN address: point '4.5' is not a number",
      "! Line 14 refused: '1:2/3@A/B' is no FTN address: domain 'A/B' holds '/' (letters, digits, '.', '-' and "
      "'_' only)",
      "! Line 15 refused: '2:200' is no FTN address: the node is missing",
      "! Line 16 refused: echo tag '..' names a directory",
  };
  for (const std::string& r : refused) EXPECT_EQ(Count(r), 1) << r;
  size_t said = 0;
  for (const std::string& l : lines) said += l.rfind("! Line ", 0) == 0;
  EXPECT_EQ(said, refused.size());
  // The good lines: the refused node line made nothing, and the chain of
  // shortened addresses was not taken from it.
  EXPECT_EQ(LinksOfTag(cfgtest::kMail, "TABBED").count("1:5/5"), 1u);
  EXPECT_EQ((LinksOfTag(cfgtest::kMail, "GOOD.ONE")),
            (std::map<std::string, std::string>{
                {"1:2/3", "FIDO"}, {"1:2/4", "FIDO"}, {"1:2/4.1", "FIDO"}, {"1:2/9", "FIDO"}}));
  EXPECT_EQ(Echo<MailEchoTraits>("GOOD.ONE").Conference, 7);  // the first line's: the second one exists
  EXPECT_EQ(Echo<MailEchoTraits>("TOP").Conference, 65534);
  TNodeBookRec n{};
  EXPECT_FALSE(FindNode("1:0/1", n));
  EXPECT_FALSE(FindNode("1:1/0", n));
  EXPECT_FALSE(FindNode("1:2/3.4", n));
  EXPECT_FALSE(FindNode("2:200/0", n));

  const std::string fwd =
      "AREA /srv/pass ../../EVIL P\n"         // 1
      "1:2/3 PW\n"                            // 2
      "\n"                                    // 3
      "AREA ../../../etc EVILDIR P\n"         // 4
      "1:2/3\n"                               // 5
      "\n"                                    // 6
      "AREA /x HUGEAREA 70000\n"              // 7
      "\n"                                    // 8
      "AREA /x BADNODE.F 3\n"                 // 9
      "1:65536/1\n"                           // 10
      "1:2/5 " + std::string(11, 'P') + "\n"  // 11
      "1:2/6 OK\n"                            // 12
      "\n"                                    // 13
      "AREA /x BIN\x7f 3\n";                  // 14
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::List, ListFile(fwd)));
  const std::vector<std::string> fwdRefused = {
      "! Line 1 refused: echo tag '../../EVIL' holds '/' (a tag is printable characters without blanks, '/' or '\\')",
      "! Line 2 refused: its area (line 1) was refused",
      "! Line 4 refused: passthru directory '../../../etc' leads out of its directory with '..'",
      "! Line 5 refused: its area (line 4) was refused",
      "! Line 7 refused: conference '70000' is outside 0..65534",
      "! Line 10 refused: '1:65536/1' is no FTN address: net 65536 is outside 1..65535",
      "! Line 11 refused: the filefix password is 11 characters; the field holds 10",
      "! Line 14 refused: echo tag 'BIN\\x7F' holds '\\x7F' (a tag is printable characters without blanks, '/' or "
      "'\\')",
  };
  for (const std::string& r : fwdRefused) EXPECT_EQ(Count(r), 1) << r;
  EXPECT_EQ((LinksOfTag(cfgtest::kFile, "BADNODE.F")), (std::map<std::string, std::string>{{"1:2/6", "FIDO"}}));

  // Every database as it is listed afterwards: no tag with a separator, a
  // blank or a control byte, none cut.
  auto clean = [](std::string_view tag) {
    for (char c : tag)
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) > 126 || c == '/' || c == '\\')
        return false;
    return !tag.empty() && tag != "..";
  };
  for (const char* kind : {"", "--file "}) {
    const std::string out = Output(std::string("'" KZ_BIN_DIR "/kzdbtool' --dir '") + sys + "' " + kind +
                                   "echoes list");
    EXPECT_NE(out.find(kind[0] ? "BADNODE.F" : "GOOD.ONE"), std::string::npos) << out;
    std::string tags;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      const std::string tag = line.substr(0, line.find("  "));
      EXPECT_TRUE(clean(tag)) << QuotedInput(tag);
      at = end == std::string::npos ? out.size() : end + 1;
    }
  }
  for (cfgtest::Kind k : {cfgtest::kMail, cfgtest::kFile}) {
    TEchoLinkBase db(LinkFile(k));
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      EXPECT_TRUE(clean(r.Tag.view())) << r.Tag.str();
      return true;
    }));
  }

  // A node word before any zone was given has no zone: refused, not a 0: node.
  defaults_.reset();
  defaults_ = std::make_unique<TDefaultAddrScope>(0, 0);
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile("h\nP FRESH 7\n")));
  EXPECT_EQ(Count("! Line 2 refused: '7' is no FTN address: the zone is missing"), 1);
}

// A line of one high byte (and, before it, a line of a tab alone) in each
// kind of imported list: AREAS.BBS, FILEFWD.CFG and a network's raw NA file.
// The tab line counts as empty, the high byte's line is refused with its
// number, and nothing of either is stored.
TEST_F(EchoImportTest, ALineOfOneHighByteIsRefusedWithItsNumberByEveryImport) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 2, 10, 0, ""}});
  WriteNets("KZFNET.DAT", {{"FIDO", "", 2, 10, 0, ""}});
  const std::string nano = root.path() + "/NANO/";
  std::filesystem::create_directories(nano);
  cfg.NaNoPath = nano;
  const auto naImport = [&](uint8_t kind) {
    lines.clear();
    kztest::WriteFile(nano + "FIDO.NA", "\t\n\xE6\n");
    TNetworkRec net = netsetup::NewNetworkRec(kind, "");
    net.Name = "FIDO";
    net.NaFile = "FIDO.NA";
    ASSERT_TRUE(SaveRecordFile(sys + (kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT"), std::vector<TNetworkRec>{net}).Ok);
    netsetup::NanoImportModel m(cfg, sys, kind, net);
    config::TGuiNetworkUpdate::THooks h;
    h.Log = h.Error = [&](const std::string& l) { lines.push_back(l); };
    m.Start("", h);
  };
  const struct {
    const char* what;
    std::function<void()> run;
    std::string refused;  // how the line of the high byte is refused
  } cases[] = {
      {"AREAS.BBS", [&] { Run<MailEchoTraits>(TImportChoice::List, ListFile("header\n\t\n\xE6\n")); },
       "! Line 3 refused: no echo tag: "},
      {"FILEFWD.CFG", [&] { Run<FileEchoTraits>(TImportChoice::List, ListFile("\t\n\xE6")); },
       "! Line 2 refused: not an AREA line: '\\xE6'"},
      {"mail NA", [&] { naImport(1); }, "! Line 2 of " + nano + "FIDO.NA refused: echo tag "},
      {"file NA", [&] { naImport(2); }, "! Line 2 of " + nano + "FIDO.NA refused: echo tag "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    const auto said = [&](const std::string& prefix) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(said(c.refused), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(said("! Line "), 1) << ::testing::PrintToString(lines);  // the tab line is no refusal
  }
  TMailEchoBase mail(sys);
  EXPECT_EQ(mail.CountEchoes(), 0);
  TFileEchoBase file(sys);
  EXPECT_EQ(file.CountEchoes(), 0);
  for (const char* master : {"KZMNETDB.DAT", "KZFNETDB.DAT"}) {
    TMasterEchoBase db(sys + master);
    EXPECT_EQ(db.CountEchoes(), 0) << master;
  }
}

// Every address of the table as the node word of an AREAS.BBS line (a list
// has no empty word): a bad one refuses its line with the parser's message,
// a good one is linked as the parser reads it.
TEST_F(EchoImportTest, AreasBbsNodeWordsTakeWhatTheOneParserTakes) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  std::string list = "header\n";
  int n = 0;
  for (const kztest::TAddrCase& c : kztest::kAddrCases)
    if (*c.Text != '\0') list += "P T" + std::to_string(++n) + " " + c.Text + "\n";
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile(list)));
  n = 0;
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    if (*c.Text == '\0') continue;
    const std::string tag = "T" + std::to_string(++n);
    if (!c.Good) {
      EXPECT_EQ(Count("! Line " + std::to_string(n + 1) + " refused: " + FtnAddrProblem(StrUpCase(c.Text))), 1)
          << c.Text;
      EXPECT_TRUE(LinksOfTag(cfgtest::kMail, tag).empty()) << c.Text;
      continue;
    }
    const std::string want = AddrToStr(TFtnAddr{c.Zone, c.Net, c.Node, c.Point});
    EXPECT_EQ(LinksOfTag(cfgtest::kMail, tag), (std::map<std::string, std::string>{{want, "FIDO"}})) << c.Text;
  }
  TNBBase db(sys);
  size_t good = 0;
  for (const kztest::TAddrCase& c : kztest::kAddrCases) good += c.Good;
  EXPECT_EQ(db.CountNodes(), static_cast<int32_t>(good));
}

TEST_F(EchoImportTest, ListFileMissingOrNotNamed) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  WriteNets("KZFNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  struct Case {
    int Kind;
    std::string File;
    std::string Message;
  } cases[] = {
      {1, "", "AREAS.BBS file not defined"},
      {1, "/nonexistent/AREAS.BBS", "/nonexistent/AREAS.BBS file not found."},
      {2, "", "FILEFWD.CFG file not defined"},
      {2, "/nonexistent/FILEFWD.CFG", "/nonexistent/FILEFWD.CFG file not found."},
  };
  for (const Case& c : cases) {
    if (c.Kind == 1)
      Run<MailEchoTraits>(TImportChoice::List, c.File);
    else
      Run<FileEchoTraits>(TImportChoice::List, c.File);
    EXPECT_EQ(messages, std::vector<std::string>{c.Message}) << c.File;
    EXPECT_TRUE(lines.empty());
  }
  // A network that is not (any longer) in the file stops before anything.
  Run<MailEchoTraits>(TImportChoice::Network, "", "NOSUCH");
  EXPECT_EQ(messages, std::vector<std::string>{"Network \"NOSUCH\" Not Found"});
}

TEST_F(EchoImportTest, ImportLogHoldsTheSeparatorAndTheConsoleLines) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  kztest::WriteFile(logPath, "earlier run\r\n");
  // Neither choice: no import, the separator is still written.
  EXPECT_FALSE(Run<MailEchoTraits>(TImportChoice::None, ""));
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::List, ListFile("h\nP A.ECHO 1:2/3\n7 B.ECHO\n")));
  const std::string sep(51, '-');
  EXPECT_EQ(kztest::ReadFile(logPath), "earlier run\r\n" + sep + "\r\n" + sep +
                                           "\r\nNetwork: FIDO Echo A.ECHO Node 1:2/3\r\nImport Completed\r\n");
  std::string console;
  for (const std::string& l : lines) console += l + "\r\n";
  EXPECT_TRUE(kztest::ReadFile(logPath).ends_with(sep + "\r\n" + console));
  // File runs write no log.
  WriteNets("KZFNET.DAT", {{"FIDO", "", 1, 10, 0, ""}});
  const std::string was = kztest::ReadFile(logPath);
  Run<FileEchoTraits>(TImportChoice::List, ListFile("AREA /x F.ECHO P\n"));
  EXPECT_EQ(kztest::ReadFile(logPath), was);
}

TEST_F(EchoImportTest, FileFwdAreasAndTheirNodeLines) {
  WriteNets("KZFNET.DAT", {{"FIDO", "", 2, 40, 0x10, ""}});
  const std::string dir51(51, 'd');
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::List, ListFile(
      "; comment\n"
      "  area /srv/pass/one pass.one p\n"
      "2:200/2 pw1\n"
      "3 Pw2 extra\n"
      ";2:200/4 commented\n"
      "   \n"
      "AREA /x NUMBERED 17\n"
      "2:200/5 secretpass\n"
      "\n"
      "2:200/6 AFTERBLANK\n"
      "AREA /" + dir51 + " TOO.LONG P\n"
      "2:200/7 skipped\n"
      "AREA /y NEXT 3\n"
      "2:200/8\n"
      "AREA /z LAST 4\n")));
  const TFileEchoRec one = Echo<FileEchoTraits>("PASS.ONE");
  EXPECT_EQ(one.PassThru, 1);
  EXPECT_EQ(one.PassThruDir.str(), "/srv/pass/one");
  EXPECT_EQ(one.Conference, kNoConference);
  EXPECT_EQ(one.Security.Level, 40);
  const TFileEchoRec num = Echo<FileEchoTraits>("NUMBERED");
  EXPECT_EQ(num.PassThru, 0);
  EXPECT_EQ(num.Conference, 17);
  EXPECT_EQ((LinksOfTag(cfgtest::kFile, "PASS.ONE")),
            (std::map<std::string, std::string>{{"2:200/2", "FIDO"}, {"2:200/3", "FIDO"}}));
  EXPECT_EQ((LinksOfTag(cfgtest::kFile, "NUMBERED")), (std::map<std::string, std::string>{{"2:200/5", "FIDO"}}));
  TNodeBookRec n{};
  EXPECT_FALSE(FindNode("2:200/6", n));  // after the empty line
  EXPECT_FALSE(FindNode("2:200/4", n));
  ASSERT_TRUE(FindNode("2:200/3", n));
  EXPECT_EQ(n.FilefixSec.Password.str(), "PW2");
  EXPECT_EQ(n.FilefixSec.Level, 40);
  EXPECT_EQ(n.FilefixSec.Flags, 0x10u);
  // A directory past 50 characters: refused with its nodes.
  EXPECT_EQ(Count("! Line 11 refused: passthru directory '/" + std::string(51, 'd') +
                  "' is 52 characters; the field holds 50"),
            1);
  EXPECT_EQ(Count("! Line 12 refused: its area (line 11) was refused"), 1);
  EXPECT_FALSE(FindNode("2:200/7", n));
  // An AREA line right after node lines starts the next area.
  EXPECT_EQ((LinksOfTag(cfgtest::kFile, "NEXT")), (std::map<std::string, std::string>{{"2:200/8", "FIDO"}}));
  EXPECT_EQ(Echo<FileEchoTraits>("LAST").Conference, 4);
  EXPECT_EQ(Count("PASSTHRU PASS.ONE"), 1);
  EXPECT_EQ(Count("NUMBERED"), 1);
  EXPECT_EQ(Count("Passthru Echo NUMBERED added, link Added.... "), 1);
  for (const std::string& l : lines) {
    EXPECT_EQ(StrUpCase(l).find("SECRETPASS"), std::string::npos) << l;
    EXPECT_EQ(StrUpCase(l).find("PW1"), std::string::npos) << l;
    EXPECT_EQ(StrUpCase(l).find("AFTERBLANK"), std::string::npos) << l;  // out of its area
  }
  // The node book keeps its passwords away from other users.
  EXPECT_EQ(std::filesystem::status(sys + "KZNODE.DAT").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  // Again: existing echoes go on with their nodes.
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::List, ListFile("AREA /x NUMBERED 17\n2:200/5 secretpass\n")));
  EXPECT_EQ(Count("Passthru Echo NUMBERED already exist...."), 1);
  EXPECT_EQ(Count("Link Already Established for NUMBERED 2:200/5"), 1);
}

// This window takes node lines as they stand: a line of blanks and tabs is
// passed over and the area goes on; a ";" after blanks is no comment; only a
// line of length 0 ends the area.
TEST_F(EchoImportTest, FileFwdAreaEndsOnlyAtALineOfLengthZero) {
  WriteNets("KZFNET.DAT", {{"FIDO", "", 2, 10, 0, ""}});
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::List, ListFile(
      "AREA /x GOES.ON 1\n"  // 1
      "2:200/1\n"            // 2
      " \t \n"               // 3
      "2:200/2\n"            // 4
      "  ;2:200/3\n"         // 5
      "\n"                   // 6
      "2:200/4\n")));        // 7
  EXPECT_EQ((LinksOfTag(cfgtest::kFile, "GOES.ON")),
            (std::map<std::string, std::string>{{"2:200/1", "FIDO"}, {"2:200/2", "FIDO"}}));
  EXPECT_EQ(Count("! Line 5 refused: ';2:200/3' is no FTN address: zone ';2' is not a number"), 1);
  EXPECT_EQ(Count("! Line 7 refused: not an AREA line: '2:200/4'"), 1);
}

// The progress bar runs over the list's bytes, forward only, to its end
// (also when the last lines are comments or refused).
TEST_F(EchoImportTest, ListProgressRunsToTheEndOfTheFile) {
  WriteNets("KZMNET.DAT", {{"FIDO", "", 2, 10, 0, ""}});
  WriteNets("KZFNET.DAT", {{"FIDO", "", 2, 10, 0, ""}});
  const struct {
    const char* what;
    std::function<void(const std::string&)> run;
    std::string list;
  } cases[] = {
      {"AREAS.BBS", [&](const std::string& f) { Run<MailEchoTraits>(TImportChoice::List, f); },
       "title\r\nP A 2:200/1\r\n7 B\r\n; the end\r\n"},
      {"FILEFWD.CFG", [&](const std::string& f) { Run<FileEchoTraits>(TImportChoice::List, f); },
       "AREA /x A 1\n2:200/1\n\nAREA /x B 2\nno address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run(ListFile(c.list));
    EXPECT_EQ(progressMax, static_cast<int64_t>(c.list.size()));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
    EXPECT_EQ(progress.back(), progressMax);
  }
}

TEST_F(EchoImportTest, WholeNetworkUplinkCases) {
  WriteNets("KZMNET.DAT", {{"OWN", "2:201/1", 2, 5, 0, ""},
                           {"AKA", "3:30/1", 3, 5, 0, ""},
                           {"UP", "2:200/9", 2, 7, 0x2, ""},
                           {"NOUP", "", 2, 7, 0, ""}});
  WriteAkas({{"3:30/1", 4}});
  for (const char* net : {"OWN", "AKA", "UP", "NOUP"}) {
    AddMaster("KZMNETDB.DAT", net, std::string(net) + ".ONE");
    AddMaster("KZMNETDB.DAT", net, std::string(net) + ".TWO");
  }
  // The uplink is not in the node book yet: nothing happens.
  EXPECT_FALSE(Run<MailEchoTraits>(TImportChoice::Network, "", "UP"));
  EXPECT_EQ(messages, std::vector<std::string>{"Please first add uplink address 2:200/9 to the Node Book Manager."});
  EXPECT_TRUE(lines.empty());
  {
    TMailEchoBase db(sys);
    EXPECT_EQ(db.CountEchoes(), 0);
  }
  for (const char* net : {"OWN", "AKA", "NOUP"}) {
    ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::Network, "", net)) << net;
    EXPECT_EQ(status, "No Link required for this import") << net;
    EXPECT_EQ(Count("Passthru Echo " + std::string(net) + ".ONE added"), 1) << net;
    EXPECT_TRUE(LinksOfTag(cfgtest::kMail, std::string(net) + ".ONE").empty()) << net;
  }
  EXPECT_EQ(Echo<MailEchoTraits>("AKA.TWO").Aka, 4);  // the zone's own address
  EXPECT_EQ(Echo<MailEchoTraits>("OWN.TWO").Aka, 0xFFFF);

  AddNode("2:200/9", 0);
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::Network, "", "UP"));
  EXPECT_EQ(status, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Searching for UP", "Passthru Echo UP.ONE added, link Added.... ",
                                             "Passthru Echo UP.TWO added, link Added.... ", "Import Completed"}));
  const TMailEchoRec up = Echo<MailEchoTraits>("UP.TWO");
  EXPECT_EQ(up.Security.Level, 7);
  EXPECT_EQ(up.Security.Flags, 2u);
  EXPECT_EQ(up.DupeChecks, 6);
  EXPECT_EQ((LinksOfTag(cfgtest::kMail, "UP.ONE")), (std::map<std::string, std::string>{{"2:200/9", "UP"}}));
  ASSERT_TRUE(Run<MailEchoTraits>(TImportChoice::Network, "", "UP"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Searching for UP", "Passthru Echo UP.ONE already exist....",
                                             "Passthru Echo UP.TWO already exist....", "Import Completed"}));
}

TEST_F(EchoImportTest, FileWholeNetworkTakesThePassthruBasePath) {
  WriteNets("KZFNET.DAT", {{"FILES", "2:200/9", 2, 3, 0, "/srv/passthru"}});
  AddMaster("KZFNETDB.DAT", "FILES", "AREA.A");
  // File imports ask for the uplink for either choice.
  EXPECT_FALSE(Run<FileEchoTraits>(TImportChoice::List, ListFile("AREA /x A P\n"), "FILES"));
  EXPECT_EQ(messages.size(), 1u);
  AddNode("2:200/9", 0);
  ASSERT_TRUE(Run<FileEchoTraits>(TImportChoice::Network, "", "FILES"));
  const TFileEchoRec r = Echo<FileEchoTraits>("AREA.A");
  EXPECT_EQ(r.PassThruDir.str(), "/srv/passthru");
  EXPECT_EQ(r.PassThru, 1);
  EXPECT_EQ(LinksOfTag(cfgtest::kFile, "AREA.A").count("2:200/9"), 1u);
}

}  // namespace
