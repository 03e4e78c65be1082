// The network update on temporary databases: what each run does to the master
// echo list, the system's echoes and links, the listings and the network record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/isam/filer.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "engine/netdbupd.h"
#include "tests/support/kztest.h"

namespace {

using kztest::ReadFile;
using kztest::WriteFile;

// Runs the network update on small lists in a temporary directory and checks its log, databases,
// listings and stored network records. A test writes lists with chosen modification times and a
// network file, calls Run, then reopens the databases through helpers such as Master, MailEchoNet
// and Links. The updater keeps a stamp of each list in the network record, so a test that wants a
// second run to act gives the list a later time or forces it. Run destroys the updater's state
// before the helpers read, and a further run uses a new LoggedUpdate.
constexpr int64_t kT0 = 1767261600;  // 2026-01-01 10:00 UTC

// WriteLog is overridden to keep the lines in memory, in order, so a test can compare the whole
// log or look for one line.
class LoggedUpdate : public TNetworkUpdate {
 public:
  using TNetworkUpdate::TNetworkUpdate;
  void WriteLog(const std::string& text) override { lines.push_back(text); }
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  int CountPrefix(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
};

// A list may be named with or without its extension: "FIDONET" as the NA name leads to FIDONET.NA,
// just as "FIDONET.NA" does. With 0xFFFF as conference and posting left at zero, no host server is
// needed.
TNetworkRec Net(const std::string& name, const std::string& na, const std::string& no) {
  TNetworkRec r{};
  r.Name = name;
  r.NaFile = na;
  r.NoFile = no;
  r.AutoUpdate = 1;
  r.ReportConference = 0xFFFF;
  return r;
}

class NetUpdate : public ::testing::Test {
 protected:
  // Tests that loop over cases also call this by hand after emptying the directories, so it must
  // be repeatable. The Isam engine is started once per process, hence the check.
  void SetUp() override {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    sys = tmp.path() + "/SYSTEM/";
    nano = tmp.path() + "/NANO/";
    std::filesystem::create_directories(sys);
    std::filesystem::create_directories(nano);
    cfg.NaNoPath = nano;
    // The listings print the report date. A fixed clock lets a test compare a listing byte for
    // byte.
    setenv("KZ_FAKE_TIME", "2026-03-01T12:00:00", 1);
  }
  void TearDown() override { unsetenv("KZ_FAKE_TIME"); }

  // A list file in the NANO directory with a given modification time.
  void List(const std::string& name, const std::string& text, int64_t mtime) {
    WriteFile(nano + name, text);
    // Both the access and the modification time are set, and after the write, which would
    // otherwise stamp the file with the current time.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (nano + name).c_str(), ts, 0), 0);
  }
  std::string NetFile(uint8_t kind = 1) const { return sys + (kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT"); }
  void WriteNets(const std::vector<TNetworkRec>& nets, uint8_t kind = 1) {
    // The network file is a plain row of record images without a header, so the vector's memory
    // can be written as it is.
    std::string bytes(reinterpret_cast<const char*>(nets.data()), nets.size() * sizeof(TNetworkRec));
    WriteFile(NetFile(kind), bytes);
  }
  std::vector<TNetworkRec> ReadNets(uint8_t kind = 1) {
    const std::string bytes = ReadFile(NetFile(kind));
    // The division counts whole records; bytes of an incomplete last record would be dropped.
    std::vector<TNetworkRec> nets(bytes.size() / sizeof(TNetworkRec));
    std::memcpy(static_cast<void*>(nets.data()), bytes.data(), nets.size() * sizeof(TNetworkRec));
    return nets;
  }
  // Changes one record and writes them all back. Between two runs this keeps the stamps the first
  // run stored, which a fresh WriteNets would reset to zero. An index past the end throws from
  // at().
  template <typename Fn>
  void EditNet(size_t i, Fn fn, uint8_t kind = 1) {
    auto nets = ReadNets(kind);
    fn(nets.at(i));
    WriteNets(nets, kind);
  }
  // Returns the master list by tag, so two records with the same tag would show as one. Check with
  // count before using [] on the result, because [] adds an empty record for a missing tag.
  std::map<std::string, TMasterEchoRec> Master(uint8_t kind = 1) {
    std::map<std::string, TMasterEchoRec> out;
    TMasterEchoBase db(sys + (kind == 1 ? "KZMNETDB.DAT" : "KZFNETDB.DAT"));
    EXPECT_TRUE(db.IsOpen);
    EXPECT_TRUE(db.ForEach([&](int32_t, const TMasterEchoRec& r) {
      out[r.Tag.str()] = r;
      return true;
    }));
    return out;
  }
  void AddMailEcho(const std::string& tag, const std::string& net) {
    TMailEchoBase db(sys);
    ASSERT_TRUE(db.IsOpen);
    TMailEchoRec e{};
    e.Tag = tag;
    e.NetName = net;
    // Gives each added echo its own conference number: 100 for the first in an empty database, 101
    // for the second.
    e.Conference = static_cast<uint16_t>(100 + db.CountEchoes());
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, e), 0);
  }
  // Network of the system's mail echo tag; "" when there is none.
  std::string MailEchoNet(const std::string& tag) {
    TMailEchoBase db(sys);
    TMailEchoRec e{};
    // The lookup goes by a shortened key and can hit an echo whose tag merely begins alike, so the
    // found tag is compared in full.
    return db.FindEcho(tag, e) >= 0 && e.Tag.view() == tag ? e.NetName.str() : "";
  }
  void AddLink(const std::string& addr, const std::string& tag, const std::string& net) {
    TEchoLinkBase db(sys + "KZMLINK.DAT");
    ASSERT_TRUE(db.IsOpen);
    TEchoLinkRec r{};
    r.Node = StrToAddr(addr);
    r.Tag = tag;
    r.NetName = net;
    ASSERT_GT(db.AddLink(r), 0);
  }
  // "node tag net" of every mail link.
  std::vector<std::string> Links() {
    std::vector<std::string> out;
    TEchoLinkBase db(sys + "KZMLINK.DAT");
    EXPECT_TRUE(db.ForEach([&](int32_t, const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      out.push_back(AddrToStr(a) + " " + r.Tag.str() + " " + r.NetName.str());
      return true;
    }));
    return out;
  }
  // Destroy comes before the return, so the checks open the databases after the updater has
  // finished with them. The result is false when no network was updated.
  bool Run(LoggedUpdate& u, std::string_view name = "*", bool force = false, uint8_t kind = 1) {
    const bool r = u.UpdateAll(kind, name, force);
    u.Destroy();
    return r;
  }
  // Uses the updater's own conversion, so a test can compare stamps without knowing how a file
  // time is packed.
  uint32_t StampOfFile(const std::string& name) { return TNetworkUpdate::StampOf(FileTimeByName(nano + name)); }

  kztest::TempDir tmp{"netupd"};
  std::string sys, nano;
  TKZConfig cfg{};
};

// Centers in 75 columns, with an odd blank going to the right: 20 characters leave 55 blanks, 27
// before and 28 after. The text must not be longer than 75, as the unsigned subtraction would
// wrap.
std::string Centered(const std::string& s) {
  const size_t left = (75 - s.size()) / 2;
  return std::string(left, ' ') + s + std::string(75 - s.size() - left, ' ');
}

TEST_F(NetUpdate, FirstRunAddsBothListsWritesTheListingAndStoresTheStamps) {
  // The comment lines, the blank line, the blanks around a description and both kinds of line end
  // must all vanish in reading, leaving two echoes here and one in the NO list.
  List("FIDONET.NA", "; backbone list\nFIDO_SYSOP   Sysops of Fidonet  \n\nNET_DEV Network development\n", kT0);
  // The configured name is upper case; the uplink sent it in lower case.
  List("fidonet.no", "% not on the backbone\r\nLOCAL_CHAT  Chat for locals\r\n", kT0 + 60);
  WriteNets({Net("FIDONET", "FIDONET", "FIDONET.NO")});
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u)) << u.All();
  // The whole log is compared, which also fixes the order of the steps: both lists are read before
  // the comparison, and new echoes follow the order of the lists, NA first.
  const std::vector<std::string> expected = {
      "# Processing Mail Network: FIDONET",
      "| Reading Raw NA File: " + nano + "FIDONET.NA",
      "| Reading Raw NO File: " + nano + "fidonet.no",
      "| Total NANO Echos    : 3",
      "* Comparing Current Master Echos with new NANO List",
      "* Check for New Master Echos",
      "+ Adding Master Echo: FIDO_SYSOP",
      "+ Adding Master Echo: NET_DEV",
      "+ Adding Master Echo: LOCAL_CHAT",
      "| Master Echos Orphaned: 0",
      "| Master Echos Deleted : 0",
      "| Master Echos Updated : 0",
      "| Master Echos Added   : 3",
      "Master Mail Network FIDONET Update Complete",
  };
  EXPECT_EQ(u.lines, expected);

  auto m = Master();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["FIDO_SYSOP"].Description.view(), "Sysops of Fidonet");
  EXPECT_EQ(m["FIDO_SYSOP"].FirstWord.view(), "!");
  EXPECT_EQ(m["FIDO_SYSOP"].OnlyInNoFile, 0);
  EXPECT_EQ(m["LOCAL_CHAT"].OnlyInNoFile, 1);
  EXPECT_EQ(m["LOCAL_CHAT"].NetName.view(), "FIDONET");

  const auto nets = ReadNets();
  // The unary plus hands EXPECT_EQ a plain value instead of a reference to the record's field.
  EXPECT_EQ(+nets[0].NaTime, StampOfFile("FIDONET.NA"));
  EXPECT_EQ(+nets[0].NoTime, StampOfFile("fidonet.no"));
  // The files are 60 seconds apart, so equal stamps would mean that one list's time was stored for
  // both.
  EXPECT_NE(+nets[0].NaTime, +nets[0].NoTime);

  const std::string listing = ReadFile(nano + "FIDONET.ADD");
  // The echoes keep the order of the lists: LOCAL_CHAT, from the NO list, comes after NET_DEV.
  // Each tag is padded so that the description starts in column 22.
  const std::string want = "\r\n" + Centered("** Master Mail Network Update Report **") + "\r\n" +
                           Centered("New Echos Listing") + "\r\n\r\nReport Date:  Mar 01 2026 12:00p\r\n" +
                           "Mail Network: FIDONET\r\n\r\n" + "FIDO_SYSOP           Sysops of Fidonet\r\n" +
                           "NET_DEV              Network development\r\n" +
                           "LOCAL_CHAT           Chat for locals\r\n";
  EXPECT_EQ(listing, want);
  // Nothing vanished, so neither the deleted nor the orphaned listing may appear.
  EXPECT_FALSE(FileFound(nano + "FIDONET.REM"));
  EXPECT_FALSE(FileFound(nano + "FIDONET.ORP"));
}

TEST_F(NetUpdate, UnchangedListsAreSkippedUnlessForced) {
  List("FIDONET.NA", "FIDO_SYSOP Sysops\n", kT0);
  List("FIDONET.NO", "LOCAL_CHAT Chat\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "FIDONET")});
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u)) << u.All();
  }
  // A skipped run must leave the network file byte for byte as it was.
  const std::string before = ReadFile(NetFile());
  LoggedUpdate again(cfg, sys);
  EXPECT_FALSE(Run(again));
  EXPECT_EQ(again.lines, (std::vector<std::string>{"# Processing Mail Network: FIDONET",
                                                   "| Already updated: " + nano + "FIDONET.NA",
                                                   "| Already updated: " + nano + "FIDONET.NO"}));
  EXPECT_EQ(ReadFile(NetFile()), before);

  // Forcing ignores the stamps. Both echoes already exist, so they count as updated and none as
  // added.
  LoggedUpdate forced(cfg, sys);
  EXPECT_TRUE(Run(forced, "*", true));
  EXPECT_TRUE(forced.Has("| Master Echos Updated : 2")) << forced.All();
  EXPECT_TRUE(forced.Has("| Master Echos Added   : 0")) << forced.All();
}

TEST_F(NetUpdate, AChangedListIsComparedWithBothLists) {
  List("FIDONET.NA", "FIDO_SYSOP Sysops\nNET_DEV Development\n", kT0);
  List("FIDONET.NO", "LOCAL_CHAT Chat\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "FIDONET")});
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u));
  }
  // Only the NA file changes: the NO echo must not look vanished.
  List("FIDONET.NA", "FIDO_SYSOP Sysops of Fidonet\n", kT0 + 3600);
  // The NO file still has its old stamp, yet it is read again, because an echo counts as vanished
  // only when neither list has it.
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u)) << u.All();
  EXPECT_TRUE(u.Has("| Reading Raw NO File: " + nano + "FIDONET.NO")) << u.All();
  EXPECT_TRUE(u.Has("- Deleting Master Echo: NET_DEV"));
  EXPECT_TRUE(u.Has("| Master Echos Deleted : 1"));
  // The count takes in echoes whose text did not change: FIDO_SYSOP got a new description,
  // LOCAL_CHAT is as before, and both are counted.
  EXPECT_TRUE(u.Has("| Master Echos Updated : 2"));
  auto m = Master();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.count("LOCAL_CHAT"));
  EXPECT_EQ(m["FIDO_SYSOP"].Description.view(), "Sysops of Fidonet");
  EXPECT_NE(ReadFile(nano + "FIDONET.REM").find("NET_DEV              Development\r\n"), std::string::npos);
  EXPECT_EQ(+ReadNets()[0].NaTime, StampOfFile("FIDONET.NA"));
}

// If one list yields no echo, nothing of the network is changed, even when the other list is good.
// Otherwise an uplink's empty file would make its echoes look vanished.
TEST_F(NetUpdate, AListThatGivesNoLineStopsTheNetwork) {
  struct Case {
    const char* what;
    const char* noText;
  };
  for (const Case& c : {Case{"comments only", "; nothing\n%\n\n"}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty databases. TearDown and SetUp are called by hand because the
    // framework runs them once per test, not once per loop round.
    TearDown();
    std::filesystem::remove_all(sys);
    std::filesystem::remove_all(nano);
    SetUp();
    List("FIDONET.NA", "FIDO_SYSOP Sysops\nNET_DEV Development\n", kT0);
    List("FIDONET.NO", "LOCAL_CHAT Chat\n", kT0);
    WriteNets({Net("FIDONET", "FIDONET", "FIDONET")});
    {
      LoggedUpdate u(cfg, sys);
      ASSERT_TRUE(Run(u));
    }
    const std::string before = ReadFile(NetFile());
    List("FIDONET.NA", "FIDO_SYSOP Sysops\n", kT0 + 3600);
    List("FIDONET.NO", c.noText, kT0 + 3600);
    LoggedUpdate u(cfg, sys);
    EXPECT_FALSE(Run(u));
    EXPECT_TRUE(u.Has("! No Echos in Raw NO File: " + nano + "FIDONET.NO")) << u.All();
    EXPECT_TRUE(u.Has("! Mail Network FIDONET Not Updated"));
    // NET_DEV is gone from the new NA list but stays in the master list. The unchanged network
    // file keeps the old stamps, so the next run tries again.
    EXPECT_EQ(Master().size(), 3u);
    EXPECT_EQ(ReadFile(NetFile()), before);
  }
}

TEST_F(NetUpdate, VanishedEchoesFollowTheNetworkSwitches) {
  struct Case {
    const char* what;
    bool del;
    const char* orphan;
    const char* masterNet;   // network of master echo OLD afterwards, "" gone
    const char* echoNet;     // network of the system's echo OLD, "" gone
    std::vector<std::string> links;
    const char* listing;     // the listing that names OLD
  };
  // The two switches act on different things. A target network decides whether the master echo is
  // moved or removed, and the delete switch decides whether the system's own echo and links go.
  // With both set, the master echo moves to DEADNET while the system's echo is deleted.
  const std::vector<Case> cases = {
      {"keep", false, "", "", "FIDONET", {"1:1/1 OLD FIDONET", "1:1/2 OLD OTHERNET"}, "REM"},
      {"delete", true, "", "", "", {"1:1/2 OLD OTHERNET"}, "REM"},
      {"orphan", false, "DEADNET", "DEADNET", "DEADNET", {"1:1/1 OLD DEADNET", "1:1/2 OLD OTHERNET"}, "ORP"},
      {"orphan and delete", true, "DEADNET", "DEADNET", "", {"1:1/2 OLD OTHERNET"}, "ORP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    std::filesystem::remove_all(sys);
    std::filesystem::remove_all(nano);
    SetUp();
    List("FIDONET.NA", "OLD Old echo\nKEPT Kept echo\nELSEWHERE Carried by another network\n", kT0);
    WriteNets({Net("FIDONET", "FIDONET.NA", "")});
    {
      LoggedUpdate u(cfg, sys);
      ASSERT_TRUE(Run(u));
    }
    // The system carries OLD from FIDONET but ELSEWHERE from OTHERNET. Node 1:1/2 has OLD from
    // OTHERNET as well, so an update that matched links by tag alone would touch it.
    AddMailEcho("OLD", "FIDONET");
    AddMailEcho("ELSEWHERE", "OTHERNET");
    AddLink("1:1/1", "OLD", "FIDONET");
    AddLink("1:1/2", "OLD", "OTHERNET");
    AddLink("1:1/3", "ELSEWHERE", "OTHERNET");
    EditNet(0, [&](TNetworkRec& n) {
      n.DeleteVanished = c.del ? 1 : 0;
      n.VanishedTo = c.orphan;
    });
    List("FIDONET.NA", "KEPT Kept echo\n", kT0 + 3600);
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u)) << u.All();

    auto m = Master();
    EXPECT_EQ(m.count("OLD") ? m["OLD"].NetName.str() : "", c.masterNet);
    EXPECT_TRUE(m.count("KEPT"));
    EXPECT_EQ(MailEchoNet("OLD"), c.echoNet) << u.All();
    std::vector<std::string> want = c.links;
    want.push_back("1:1/3 ELSEWHERE OTHERNET");
    std::vector<std::string> got = Links();
    // Both sides are sorted because the order in which the database yields links does not matter
    // here.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << u.All();
    // Another network's echo of a vanished tag stays where it is.
    EXPECT_EQ(MailEchoNet("ELSEWHERE"), "OTHERNET");
    EXPECT_NE(ReadFile(nano + "FIDONET." + c.listing).find("OLD                  Old echo"), std::string::npos);
    if (c.orphan[0]) {
      EXPECT_TRUE(u.Has("- Moving Master Echo \"OLD\" to Network \"DEADNET\"")) << u.All();
      // Two echoes leave the list, OLD and ELSEWHERE, so the count is 2 although the system has
      // just one of them from this network.
      EXPECT_TRUE(u.Has("| Master Echos Orphaned: 2"));
    } else {
      EXPECT_TRUE(u.Has("- Deleting Master Echo: OLD"));
      EXPECT_TRUE(u.Has("| Master Echos Deleted : 2"));
    }
    // With neither switch set, none of these four lines may appear. The moves are logged when
    // there is a target and deletion is off, as a deleted echo is not moved first.
    EXPECT_EQ(u.Has("- Deleting Mail Echo OLD"), c.del);
    EXPECT_EQ(u.Has("- Deleting Links for echo OLD"), c.del);
    EXPECT_EQ(u.Has("- Mail Echo OLD moved to Network DEADNET"), !c.del && c.orphan[0]);
    EXPECT_EQ(u.Has("- Node Links for echo OLD Moved to Network DEADNET"), !c.del && c.orphan[0]);
  }
}

// With the NO file missing, its echoes cannot be judged. NOLIST stays in the master list, and OLD
// leaves it, but the system's echo and links for OLD survive despite the delete switch, since OLD
// could be in the list that is not there.
TEST_F(NetUpdate, APartialUpdateKeepsTheOtherListAndTheSystemsEchoes) {
  List("FIDONET.NA", "OLD Old echo\nKEPT Kept echo\n", kT0);
  List("FIDONET.NO", "NOLIST From the NO list\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "FIDONET")});
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u));
  }
  // Taken before the second run, to show later that the missing list's stamp is left alone while
  // the NA stamp moves on.
  const uint32_t noStamp = ReadNets()[0].NoTime;
  AddMailEcho("OLD", "FIDONET");
  AddLink("1:1/1", "OLD", "FIDONET");
  EditNet(0, [](TNetworkRec& n) { n.DeleteVanished = 1; });
  std::filesystem::remove(nano + "FIDONET.NO");
  List("FIDONET.NA", "KEPT Kept echo\n", kT0 + 3600);

  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u)) << u.All();
  EXPECT_TRUE(u.Has("| Raw NO File Not Found: " + nano + "FIDONET.NO")) << u.All();
  EXPECT_TRUE(u.Has("- Deleting Master Echo: OLD"));
  EXPECT_TRUE(u.Has("- Keeping Mail Echo OLD and its links: partial update"));
  auto m = Master();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.count("NOLIST"));
  EXPECT_EQ(MailEchoNet("OLD"), "FIDONET");
  EXPECT_EQ(Links(), std::vector<std::string>{"1:1/1 OLD FIDONET"});
  const auto net = ReadNets()[0];
  EXPECT_EQ(+net.NaTime, StampOfFile("FIDONET.NA"));
  EXPECT_EQ(+net.NoTime, noStamp);
}

// The tags have 39 characters and first differ at the 37th, so a search by key for the vanished
// one finds the other. Acting on that hit without comparing the full tag would delete an echo that
// is still wanted.
TEST_F(NetUpdate, LongTagsAreMatchedWhole) {
  // Keys hold a tag's first 33 characters: the two tags share theirs.
  const std::string gone = "A_VERY_LONG_ECHO_TAG_NAME_FOR_TESTS_ONE", other = "A_VERY_LONG_ECHO_TAG_NAME_FOR_TESTS_TWO";
  List("FIDONET.NA", gone + " Vanishing\nKEPT Kept\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "")});
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u));
  }
  AddMailEcho(other, "FIDONET");
  AddLink("1:1/1", other, "FIDONET");
  EditNet(0, [](TNetworkRec& n) { n.DeleteVanished = 1; });
  List("FIDONET.NA", "KEPT Kept\n", kT0 + 3600);
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u)) << u.All();
  EXPECT_TRUE(u.Has("- Deleting Master Echo: " + gone));
  EXPECT_EQ(MailEchoNet(other), "FIDONET") << u.All();
  EXPECT_EQ(Links(), std::vector<std::string>{"1:1/1 " + other + " FIDONET"});
}

// A damaged NA list: each line whose tag cannot be stored whole and safe is
// refused with its line number, the other lines are taken, and a tag listed
// twice is one echo.
TEST_F(NetUpdate, DamagedListLinesAreRefusedByNumber) {
  // The NUL is joined in as a std::string of length 1, because a literal turned into a string
  // would end at it. Refused lines still count, so the numbers in the log match those in the file.
  List("FIDONET.NA",
       "GOOD.ONE First\r\n"                                       // 1
       "../../ETC/PASSWD Climbing\r\n"                            // 2
       "..\\..\\WIN Climbing back\r\n"                            // 3
       "BIN\x01\xff Binary\r\n"                                   // 4
       "NUL" + std::string(1, '\0') + "TAG With a NUL\r\n"        // 5
       + std::string(81, 'T') + " Too long\r\n"                   // 6
       ".. Dots\r\n"                                              // 7
       "GOOD.ONE Listed again\r\n"                                // 8
       "GOOD.TWO Second\r\n",                                     // 9
       kT0);
  WriteNets({Net("FIDONET", "FIDONET", "")});
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u)) << u.All();
  const std::string file = nano + "FIDONET.NA";
  const std::string rule = " (a tag is printable characters without blanks, '/' or '\\')";
  for (const std::string& said :
       {"! Line 2 of " + file + " refused: echo tag '../../ETC/PASSWD' holds '/'" + rule,
        "! Line 3 of " + file + " refused: echo tag '..\\..\\WIN' holds '\\'" + rule,
        "! Line 4 of " + file + " refused: echo tag 'BIN\\x01\\xFF' holds '\\x01'" + rule,
        "! Line 5 of " + file + " refused: echo tag 'NUL\\x00TAG' holds '\\x00'" + rule,
        "! Line 6 of " + file + " refused: echo tag '" + std::string(60, 'T') +
            "...' is 81 characters; the field holds 80",
        "! Line 7 of " + file + " refused: echo tag '..' names a directory"})
    EXPECT_TRUE(u.Has(said)) << said << "\n" << u.All();
  EXPECT_EQ(u.CountPrefix("! Line "), 6) << u.All();
  const auto master = Master();
  std::vector<std::string> tags;
  for (const auto& [tag, rec] : master) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"GOOD.ONE", "GOOD.TWO"}));
  EXPECT_EQ(master.at("GOOD.ONE").Description.str(), "First");
}

TEST_F(NetUpdate, ADatabaseThatDoesNotOpenStopsTheNetwork) {
  struct Case {
    const char* base;
    const char* error;
  };
  // Each round spoils one of the two system databases that the deletion of OLD needs.
  for (const Case& c : {Case{"KZMECHO", "Opening Mail Echo Database"}, Case{"KZMLINK", "Opening Mail Link Database"}}) {
    SCOPED_TRACE(c.base);
    TearDown();
    std::filesystem::remove_all(sys);
    std::filesystem::remove_all(nano);
    SetUp();
    List("FIDONET.NA", "OLD Old echo\nKEPT Kept echo\n", kT0);
    WriteNets({Net("FIDONET", "FIDONET", "")});
    {
      LoggedUpdate u(cfg, sys);
      ASSERT_TRUE(Run(u));
    }
    AddMailEcho("OLD", "FIDONET");
    EditNet(0, [](TNetworkRec& n) { n.DeleteVanished = 1; });
    const std::string before = ReadFile(NetFile());
    // The index and the other side file go too, so that the bad data file is all the updater
    // finds.
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove(sys + c.base + ext);
    // A data file that is no database.
    WriteFile(sys + c.base + ".DAT", "not a database");
    List("FIDONET.NA", "KEPT Kept echo\n", kT0 + 3600);

    LoggedUpdate u(cfg, sys);
    EXPECT_FALSE(Run(u));
    EXPECT_EQ(u.CountPrefix("Isam Error ("), 1) << u.All();
    bool named = false;
    for (const auto& l : u.lines) named = named || l.find(c.error) != std::string::npos;
    EXPECT_TRUE(named) << u.All();
    // OLD is still in the master list, so the failure came before the first change. The stamps are
    // unchanged as well, and a later run can repeat the update.
    EXPECT_EQ(Master().size(), 2u);
    EXPECT_EQ(ReadFile(NetFile()), before);
    std::filesystem::remove(sys + c.base + ".DAT");
    // With the bad file removed, the lookup opens the database afresh. The mail echo database was
    // wiped by the test itself, so OLD is gone there; when the link database was the spoiled one,
    // OLD must still be present. Comparing with a std::string compares the text, not the pointers.
    EXPECT_EQ(MailEchoNet("OLD"), c.base == std::string("KZMECHO") ? "" : "FIDONET");
  }
}

TEST_F(NetUpdate, ATagInBothListsKeepsItsNaEntry) {
  List("FIDONET.NA", "DUP From the NA list\n", kT0);
  List("FIDONET.NO", "DUP From the NO list\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "FIDONET")});
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u));
  // The total counts the entries of both lists, so DUP counts twice, while it is added to the
  // master list once.
  EXPECT_TRUE(u.Has("| Total NANO Echos    : 2"));
  EXPECT_TRUE(u.Has("| Master Echos Added   : 1"));
  auto m = Master();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["DUP"].Description.view(), "From the NA list");
  EXPECT_EQ(m["DUP"].OnlyInNoFile, 0);
  const std::string listing = ReadFile(nano + "FIDONET.ADD");
  // The first and the last match are at the same place, so the tag is not listed twice.
  EXPECT_EQ(listing.find("DUP "), listing.rfind("DUP "));
}

TEST_F(NetUpdate, ListingLinesAreCutAt75) {
  // The description has 65 characters. With the tag column of 21 the line would be 86 long, so it
  // is cut to 72 characters plus "...", which makes 75.
  const std::string desc = std::string(60, 'd') + " tail";
  List("FIDONET.NA", "LONG " + desc + "\nSHORT fits\n", kT0);
  WriteNets({Net("FIDONET", "FIDONET", "")});
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u));
  const std::string listing = ReadFile(nano + "FIDONET.ADD");
  const std::string full = TNetworkUpdate::ListingLine("LONG", desc);
  ASSERT_GE(full.size(), 75u);
  EXPECT_NE(listing.find("\r\n" + full.substr(0, 72) + "...\r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\r\nSHORT                fits\r\n"), std::string::npos);
}

TEST_F(NetUpdate, NetworksAreChosenByNameAndSwitch) {
  // The tag takes the first three letters of the file name: LOWER.NA holds TAG_LOW.
  for (const char* n : {"FIDO.NA", "LOWER.NA", "OFF.NA"}) List(n, "TAG_" + std::string(n, 3) + " text\n", kT0);
  WriteNets({Net("FIDO", "FIDO", ""), Net("fido", "LOWER", ""), Net("OFFNET", "OFF", ""), Net("EMPTY", "", "")});
  EditNet(2, [](TNetworkRec& n) { n.AutoUpdate = 0; });
  {
    LoggedUpdate u(cfg, sys);
    // The name is matched without regard to case and the first match is taken, so "fido" picks
    // FIDO and not the later record spelled fido.
    EXPECT_TRUE(Run(u, "fido"));
    EXPECT_EQ(u.CountPrefix("# "), 1) << u.All();
    EXPECT_TRUE(u.Has("# Processing Mail Network: FIDO"));
  }
  {
    LoggedUpdate u(cfg, sys);
    EXPECT_TRUE(Run(u, "*"));
    EXPECT_TRUE(u.Has("# Processing Mail Network: fido")) << u.All();
    EXPECT_TRUE(u.Has("# Auto Update Disabled: Master Mail Network: OFFNET"));
    // The three lines are FIDO, fido and the notice for OFFNET. FIDO is announced although its
    // list is already up to date.
    EXPECT_EQ(u.CountPrefix("# "), 3);  // EMPTY names no list
    // Names that differ only in case share their key: each keeps its own echoes.
    auto m = Master();
    EXPECT_EQ(m["TAG_FID"].NetName.view(), "FIDO");
    EXPECT_EQ(m["TAG_LOW"].NetName.view(), "fido");
    EXPECT_FALSE(u.Has("- Deleting Master Echo: TAG_FID")) << u.All();
    EXPECT_FALSE(u.NothingToUpdate);
  }
  // A network asked for by name that cannot be updated says why.
  for (const auto& [name, line] : std::vector<std::pair<const char*, std::string>>{
           {"empty", "! Mail Network EMPTY names no NA or NO file: nothing to update"},
           {"NOSUCH", "! Mail Network NOSUCH not defined in " + NetFile()}}) {
    LoggedUpdate u(cfg, sys);
    EXPECT_FALSE(Run(u, name));
    // This is the whole log. The configured spelling EMPTY is shown for a network that was found,
    // and the asked name for one that was not.
    EXPECT_EQ(u.lines, std::vector<std::string>{line});
    EXPECT_TRUE(u.NothingToUpdate) << name;
  }
  {
    LoggedUpdate u(cfg, sys);
    // Asked for by name and forced, a network is updated even with its automatic update switched
    // off.
    EXPECT_TRUE(Run(u, "offnet", true));
    EXPECT_TRUE(u.Has("Master Mail Network OFFNET Update Complete")) << u.All();
  }
  // Lists named but not there: nothing is read and nothing changes.
  WriteNets({Net("NOFILES", "NOFILES", "NOFILES")});
  {
    const std::string before = ReadFile(NetFile());
    LoggedUpdate u(cfg, sys);
    // Missing lists are not an error: the run reports false, logs the network's heading alone and
    // leaves the record as it was.
    EXPECT_FALSE(Run(u));
    EXPECT_EQ(u.lines, std::vector<std::string>{"# Processing Mail Network: NOFILES"});
    EXPECT_EQ(ReadFile(NetFile()), before);
  }
  // No network file: false, and said.
  std::filesystem::remove(NetFile());
  LoggedUpdate none(cfg, sys);
  EXPECT_FALSE(Run(none));
  ASSERT_EQ(none.lines.size(), 1u);
  // Error 2 is "file not found". The system's own text after the colon is not compared, as it can
  // differ between platforms.
  EXPECT_EQ(none.lines[0].rfind("! Error 2 opening " + NetFile() + ": ", 0), 0u) << none.All();
  EXPECT_NE(none.lines[0].find("(no Mail network is defined)"), std::string::npos) << none.All();
  EXPECT_TRUE(none.NothingToUpdate);
}

TEST_F(NetUpdate, FileEchoListsAndTheirVanishedEchoes) {
  const std::string tmpName = nano + "raw.txt";
  // In an AREA line, the keyword in either case and the number after the tag are dropped, and the
  // rest becomes the data. A line without the keyword gets "! " before its text, and a lone AREA
  // gives no entry.
  WriteFile(tmpName,
            "AREA NODEDIFF 0 !HX FDN: Weekly nodelist differences\n"
            "Area OTHER 0 & XYZ something else\n"
            "PLAIN A plain line\n"
            "AREA\n");
  struct Case {
    const char* filter;
    std::vector<std::string> entries;  // key | data | tag value
  };
  const std::vector<Case> cases = {
      {"", {"NODEDIFF|!HX FDN: Weekly nodelist differences|1", "OTHER|& XYZ something else|1", "PLAIN|! A plain line|1"}},
      {"sds fdn", {"NODEDIFF|!HX FDN: Weekly nodelist differences|1", "PLAIN|! A plain line|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    LoggedUpdate u(cfg, sys);
    u.FdnTagFilter = c.filter;
    // The list starts out null and is filled by ReadEchoList; the test has to free it after
    // copying the entries out.
    TStrList* list = nullptr;
    EXPECT_TRUE(u.ReadEchoList(TNetworkUpdate::kFile, list, 1, tmpName));
    std::vector<std::string> got;
    for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next)
      got.push_back(n->KeyStr() + "|" + n->DataStr() + "|" + std::to_string(n->Tag));
    DisposeStrList(list);
    EXPECT_EQ(got, c.entries);
  }
  TStrList* list = nullptr;
  LoggedUpdate u0(cfg, sys);
  // A file that is not there gives false, unlike a file with lines the filter drops.
  EXPECT_FALSE(u0.ReadEchoList(TNetworkUpdate::kFile, list, 1, nano + "missing.txt"));
  DisposeStrList(list);

  // A whole run of the file kind.
  List("FILEBONE.NA", "AREA NODEDIFF 0 !HX Weekly diffs\nAREA GONE 0 ! Going away\n", kT0);
  WriteNets({Net("FILEBONE", "FILEBONE", "")}, 2);
  {
    LoggedUpdate u(cfg, sys);
    ASSERT_TRUE(Run(u, "*", false, 2)) << u.All();
    EXPECT_TRUE(u.Has("Master File Network FILEBONE Update Complete"));
  }
  // The first word of the data is stored in its own field, apart from the description.
  EXPECT_EQ(Master(2)["NODEDIFF"].FirstWord.view(), "!HX");
  {
    // The block closes this database object before the update runs on the same files.
    TFileEchoBase db(sys);
    TFileEchoRec e{};
    e.Tag = "GONE";
    e.NetName = "FILEBONE";
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, e), 0);
  }
  // Kind 2 selects the file network's record; without it the edit would go to the mail networks.
  EditNet(0, [](TNetworkRec& n) { n.DeleteVanished = 1; }, 2);
  List("FILEBONE.NA", "AREA NODEDIFF 0 !HX Weekly diffs\n", kT0 + 3600);
  LoggedUpdate u(cfg, sys);
  ASSERT_TRUE(Run(u, "*", false, 2)) << u.All();
  EXPECT_TRUE(u.Has("- Deleting File Echo GONE")) << u.All();
  TFileEchoBase db(sys);
  TFileEchoRec e{};
  EXPECT_LT(db.FindEcho("GONE", e), 0);
  EXPECT_NE(ReadFile(nano + "FILEBONE.REM").find("File Network: FILEBONE"), std::string::npos);
}

// Indexes count from 0, so with two records index 2 is already past the end. That, a negative
// index and a missing file all give false.
TEST_F(NetUpdate, ReadNetworkRecByIndex) {
  WriteNets({Net("ONE", "ONE", ""), Net("TWO", "", "TWO")});
  TNetworkRec r{};
  ASSERT_TRUE(ReadNetworkRec(NetFile(), 1, r));
  EXPECT_EQ(r.Name.view(), "TWO");
  EXPECT_FALSE(ReadNetworkRec(NetFile(), 2, r));
  EXPECT_FALSE(ReadNetworkRec(NetFile(), -1, r));
  EXPECT_FALSE(ReadNetworkRec(sys + "NOSUCH.DAT", 0, r));
}

}  // namespace
