// What the shared setup dialogs decide, without a display: the address
// dialog's split and preview, the pick list's size, the host's lists against a
// host server in this process, and the lists of the configuration data files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "databases/aliaslib.h"
#include "databases/fechodb.h"
#include "databases/seclib.h"
#include "ftn/eventlib.h"
#include "gui/setup/setuplists.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Checks what the setup dialogs decide without showing a widget. The pure functions run against
// small tables, and the fillers for configuration files read records that each test writes into
// its own temporary directory. The host lists come from a server that SetupHostLists::Start seeds,
// starts and logs in to, and that TearDown lets go of again. One TSetupList is often filled
// several times in a row, which also proves that a filler replaces the old entries. This directory
// is made during static initialisation, before any test runs.
const std::string kWork = hosttest::MakeHostTestDir();

// Writes the records as raw memory images, one after another with no header, replacing an existing
// file. Rec must therefore be a plain structure without pointers to its data; an empty vector
// leaves an empty file.
template <typename Rec>
void WriteRecs(const std::string& path, const std::vector<Rec>& recs) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const Rec& r : recs) f.write(reinterpret_cast<const char*>(&r), sizeof r);
}

TEST(SetupAddress, SplitAndPreview) {
  struct Case {
    const char* text;
    TFtnAddressParts parts;
  } cases[] = {
      {"world", {"*", "*", "*", "*", ""}},
      {"WORLD", {"*", "*", "*", "*", ""}},
      {"2:5020/1234.7@fidonet", {"2", "5020", "1234", "7", "fidonet"}},
      {"2:5020/1234", {"2", "5020", "1234", "", ""}},
      {"1:*/*", {"1", "*", "*", "", ""}},
      {"", {"", "", "", "", ""}},
      {"21", {"21", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    // The text is cut at its separators and what remains is the zone. "2:5020/1234.7@fidonet"
    // loses fidonet, then 7, 1234 and 5020, which leaves 2; "21" has no separator and is all zone.
    const TFtnAddressParts p = SplitFtnAddress(c.text);
    EXPECT_EQ(p.Zone, c.parts.Zone) << c.text;
    EXPECT_EQ(p.Net, c.parts.Net) << c.text;
    EXPECT_EQ(p.Node, c.parts.Node) << c.text;
    EXPECT_EQ(p.Point, c.parts.Point) << c.text;
    EXPECT_EQ(p.Domain, c.parts.Domain) << c.text;
  }

  struct Preview {
    TFtnAddressParts parts;
    const char* want;
  } previews[] = {
      {{"2", "5020", "1234", "7", "fidonet"}, "2:5020/1234.7@fidonet"},
      {{"2", "", "1234", "7", "fidonet"}, "2"},  // the net cleared: the zone alone
      {{"2", "5020", "", "7", "fidonet"}, "2:5020"},
      {{"2", "5020", "1", "", ""}, "2:5020/1"},
      {{"", "5020", "1", "", ""}, "before"},  // an empty zone leaves it as it was
  };
  // The preview ends at the first missing part. With the net given and the node empty, the point 7
  // and the domain are left out too, which gives "2:5020".
  for (const Preview& p : previews) EXPECT_EQ(FtnAddressPreview(p.parts, "before"), p.want);
}

TEST(SetupPickList, SizeRule) {
  // The caption is wider than the items: its width counts.
  TPickListSize s = PickListSize(300, 120, 90, 15, 3, 768);
  EXPECT_EQ(s.Width, 300 + 90 + 50);
  // 19 x 3 + 50 = 107, far below the limit of half the screen.
  EXPECT_EQ(s.Height, (15 + 4) * 3 + 50);
  // The widest item is wider than the caption.
  s = PickListSize(100, 260, 90, 15, 3, 768);
  EXPECT_EQ(s.Width, 260 + 90 + 50);
  // 40 items reach past half the screen: capped.
  s = PickListSize(100, 100, 90, 15, 40, 768);
  // 19 x 40 + 50 = 810 is more than 768 / 2, so the height is 384.
  EXPECT_EQ(s.Height, 384);
}

TEST(SetupLists, FindListNumberAndTexts) {
  const TSetupList list = {{"(no conference)", -1}, {"(00003) Three", 3}, {"(00007) Seven", 7}, {"plain", kNoListNumber}};
  // -1 has two roles: as the number looked for it finds the extra first entry at index 0, while as
  // an answer it means that no entry has the number, as for 8 below.
  EXPECT_EQ(FindListNumber(list, -1), 0);
  EXPECT_EQ(FindListNumber(list, 7), 2);
  EXPECT_EQ(FindListNumber(list, 8), -1);
  EXPECT_EQ(ListTexts(list)[1], "(00003) Three");
  EXPECT_EQ(HostListEntryText(12, "Fido Chat"), "(00012) Fido Chat");
  // Five digits are the least, not the most: a longer number is shown whole and never cut.
  EXPECT_EQ(HostListEntryText(123456, "Big"), "(123456) Big");
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory and
// no file carries over. The path ends in a slash because file names are appended to it directly.
class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override { sys = dir.path() + "/"; }
  kztest::TempDir dir{"guisetup"};
  std::string sys;
};

TEST_F(SetupFiles, BaudRates) {
  TSetupList list;
  FillBaudList(sys, list);  // no KZSETUP.INI
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list.front().Text, "300");
  EXPECT_EQ(list.back().Text, "115200");
  // The section is there but empty, with others around it. Neither x=1 before it nor y=2 after it
  // may be taken for a rate.
  kztest::WriteFile(sys + "KZSETUP.INI", "[OTHER]\r\nx=1\r\n[BAUDRATES]\r\n[MORE]\r\ny=2\r\n");
  FillBaudList(sys, list);
  EXPECT_EQ(list.size(), 17u);  // an empty section leaves the built-in rates
  // Lines without an equals sign are taken whole, and the section's rates replace the built-in
  // ones rather than adding to them.
  kztest::WriteFile(sys + "KZSETUP.INI", "[BAUDRATES]\r\n1200\r\n33600\r\n");
  FillBaudList(sys, list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"1200", "33600"}));
  // The section name matches in any case, and of a line with a key only the value counts.
  kztest::WriteFile(sys + "KZSETUP.INI", "[baudrates]\r\nRate1=2400\r\nRate2=28800\r\n");
  FillBaudList(sys, list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"2400", "28800"}));
}

TEST_F(SetupFiles, AkasEventsNetworksAndSecurityValues) {
  TSetupList list;
  // The first text is listed even when there is no file to read.
  FillAkaList(sys, "Use Primary Address", list);
  EXPECT_EQ(ListTexts(list), std::vector<std::string>{"Use Primary Address"});  // no KZALIAS.DAT
  TAliasRec a{}, gone{}, b{};
  StrToFullAddr("2:5020/1@fidonet", a.Addr);
  a.AkaNumber = 1;
  StrToFullAddr("2:5020/2", gone.Addr);
  // The deleted record stands between two live ones, so the reader has to skip it and go on.
  gone.Deleted = 1;
  gone.AkaNumber = 2;
  StrToFullAddr("21:1/100@fsxnet", b.Addr);
  b.AkaNumber = 3;
  WriteRecs(sys + "KZALIAS.DAT", std::vector<TAliasRec>{a, gone, b});
  // An empty first text adds no entry; the list begins with the first live record.
  FillAkaList(sys, "", list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"2:5020/1@fidonet", "21:1/100@fsxnet"}));

  TEventRec e0{}, e1{}, e2{};
  e0.Active = 1;
  // Whether an event is listed depends on Active, not on its number: event 0 is listed, event 1 is
  // not.
  e0.EventNr = 0;
  e0.Title = "Default Event";
  e1.EventNr = 1;  // inactive
  e1.Title = "Off";
  e2.Active = 1;
  e2.EventNr = 100;
  e2.Title = "ZMH";
  WriteRecs(sys + kEventFile, std::vector<TEventRec>{e0, e1, e2});
  FillEventList(sys, list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"[0] Default Event", "[100] ZMH"}));

  TNetworkRec n1{}, n2{};
  n1.Name = "FIDONET";
  n2.Name = "FSXNET";
  WriteRecs(sys + "KZMNET.DAT", std::vector<TNetworkRec>{n1, n2});
  // The file now ends in the middle of a record. The names read before that point must stay, and
  // the remainder must not become an entry.
  std::ofstream(sys + "KZMNET.DAT", std::ios::binary | std::ios::app) << std::string(100, 'x');  // a partial record
  FillNetworkList(sys + "KZMNET.DAT", list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"FIDONET", "FSXNET"}));
  // The list still holds two names from the call before, so an empty list proves that a missing
  // file clears it.
  FillNetworkList(sys + "KZFNET.DAT", list);
  EXPECT_TRUE(list.empty());

  TSecValueRec v1{}, v2{};
  v1.Label = "Guest";
  v1.Level = 10;
  v2.Label = "Hub";
  v2.Level = 100;
  // The entries show the label alone; the levels 10 and 100 do not appear in them.
  WriteRecs(sys + kSecValueFile, std::vector<TSecValueRec>{v1, v2});
  FillSecValueList(sys, list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"Guest", "Hub"}));
}

TEST_F(SetupFiles, Archivers) {
  TArchiverRec zip{}, off{}, arj{}, lha{};
  // The tag is left empty on purpose, so the "ZIP" expected below can only come from the
  // signature.
  zip.Signature = "0,504B0304";  // no tag: taken from the signature
  zip.Description = "Info-ZIP archiver for every bundle we send out";
  off.Inactive = 1;
  off.Tag = "ARC";
  off.Description = "never listed";
  arj.Tag = "ARJ";
  arj.Description = "ARJ";
  lha.Tag = "LHA";
  lha.Description = "LHarc";
  WriteRecs(sys + kArchiverFileName, std::vector<TArchiverRec>{zip, off, arj, lha});
  TSetupList list;
  // Only listed archivers count: ZIP is 0, ARJ 1 and LHA 2. Counting the inactive record as well
  // would give 3.
  EXPECT_EQ(FillArchiverList(sys, "", "LHA", list), 2);
  ASSERT_EQ(list.size(), 3u);
  // The limit of 35 applies to the whole entry. Tag and blanks take 5 characters, which leaves 30
  // for the description.
  EXPECT_EQ(list[0].Text, std::string("ZIP  Info-ZIP archiver for every bundle we send out").substr(0, 35));
  EXPECT_EQ(list[0].Text.size(), 35u);
  EXPECT_EQ(list[1].Text, "ARJ  ARJ");
  // The tag is given in lower case here, while the entry shows it as ZIP.
  EXPECT_EQ(FillArchiverList(sys, "", "zip", list), 0);
  // ARJ stands at index 2 of the list, behind "(none)", but the answer is 1. A caller that passes
  // a first text has to add 1 to get the index in the list.
  EXPECT_EQ(FillArchiverList(sys, "(none)", "ARJ", list), 1);  // counted among the archivers
  EXPECT_EQ(list[0].Text, "(none)");
  // A tag that is not found answers 0, the same as the first archiver.
  EXPECT_EQ(FillArchiverList(sys, "", "RAR", list), 0);  // none has it
}

TEST_F(SetupFiles, FileEchoTreeAndNetworks) {
  ASSERT_TRUE(BtInitStart()) << BtInitError;
  {
    // The database object lives only in this block, so it is gone before FileEchoTree opens the
    // files itself.
    TFileEchoBase db(sys);
    ASSERT_TRUE(db.IsOpen);
    // The ASSERT macro returns from the function it stands in, so the lambda must return void, and
    // a failure leaves the lambda but not the test.
    auto add = [&db](const char* net, const char* tag, bool passthru) {
      TFileEchoRec r{};
      r.NetName = net;
      r.Tag = tag;
      r.PassThru = passthru ? 1 : 0;
      r.Conference = 65535;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0) << tag;
    };
    // Networks and tags are added in mixed order, so the sorted result below comes from the
    // database's key.
    add("FIDONET", "NODEDIFF", false);
    add("FSXNET", "FSX_GEN", false);
    add("FIDONET", "AGLWEEK", true);
    add("FIDONET", "FIDOGAZ", false);
  }
  TEchoTree tree;
  // The passthru echo AGLWEEK is left out, which makes FIDOGAZ the first tag and its index 0; with
  // AGLWEEK in the tree it would be 1.
  ASSERT_TRUE(FileEchoTree(sys, false, "", "FIDOGAZ", tree));
  ASSERT_EQ(tree.Networks.size(), 2u);
  EXPECT_EQ(tree.Networks[0].Network, "FIDONET");
  EXPECT_EQ(tree.Networks[0].Tags, (std::vector<std::string>{"FIDOGAZ", "NODEDIFF"}));
  EXPECT_EQ(tree.Networks[1].Tags, std::vector<std::string>{"FSX_GEN"});
  EXPECT_EQ(tree.SelectedNetwork, 0);
  EXPECT_EQ(tree.SelectedTag, 0);
  // The tree from the call before is used again: its second network must go, and with no tag given
  // SelectedTag must return from 0 to -1.
  ASSERT_TRUE(FileEchoTree(sys, true, "FIDONET", "", tree));
  ASSERT_EQ(tree.Networks.size(), 1u);
  EXPECT_EQ(tree.Networks[0].Tags.size(), 3u);  // the passthru echo too
  EXPECT_EQ(tree.SelectedTag, -1);
  ASSERT_TRUE(FileEchoTree(sys, false, "*", "", tree));
  EXPECT_EQ(tree.Networks.size(), 2u);

  std::vector<std::string> names;
  EXPECT_FALSE(FileNetworkEntries(sys, names));
  TNetworkRec n1{}, n2{};
  n1.Name = "FIDONET";
  n2.Name = "FSXNET";
  // FSXNET is written first, so a list sorted by name would fail the check.
  WriteRecs(sys + "KZFNET.DAT", std::vector<TNetworkRec>{n2, n1});
  ASSERT_TRUE(FileNetworkEntries(sys, names));
  EXPECT_EQ(names, (std::vector<std::string>{"FSXNET", "FIDONET"}));  // file order
  BtInitStop();
}

// The host's lists against a host server in this process.
class SetupHostLists : public ::testing::Test {
 protected:
  // The order matters: registry texts and seed file are written before the server starts, and the
  // client is aimed at it before the login. A failed ASSERT here returns from Start only, so the
  // test body still runs on.
  void Start(const std::string& conferences, const std::string& extra = "") {
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::SeedConferences(s, conferences);
    if (!extra.empty()) {
      std::string seed = kztest::ReadFile(s.dir + "/seed.json");
      // The extra text goes in front of the last closing brace, inside the outermost JSON object,
      // and therefore has to begin with a comma.
      seed.insert(seed.rfind('}'), extra);
      kztest::WriteFile(s.dir + "/seed.json", seed);
    }
    ASSERT_EQ(s.Start(), "");
    hosttest::AimAt(s);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
  }
  void TearDown() override {
    // There may be no context when Start failed before the login. The context is deleted before
    // the connection is closed.
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    hosttest::Unaim();
  }
  // Builds a JSON array for the numbers from..to, both included, leaving out skip; the default -1
  // leaves out none.
  static std::string Conferences(int from, int to, int skip = -1) {
    std::string out = "[";
    for (int i = from; i <= to; ++i) {
      if (i == skip) continue;
      // Anything beyond the opening bracket means that an entry was written, so the commas stay
      // right even when the first number is skipped.
      if (out.size() > 1) out += ",";
      // Each fourth number from 1 on gets mail type 3: 1, 5 and 9 in the range 0 to 12.
      out += "{\"number\": " + std::to_string(i) + ", \"name\": \"Conf " + std::to_string(i) +
             "\", \"mail_type\": " + (i % 4 == 1 ? "3" : "0") + ", \"group\": 0}";
    }
    return out + "]";
  }
  hosttest::LocalServer s;
};

TEST_F(SetupHostLists, ConferencesFilteredAndCountedOnce) {
  Start(Conferences(0, 12));
  THostLists host;
  TSetupList list;
  // Reset after Start, so that calls made during the login do not count.
  QosrvResetCallCounts();
  FillConferenceList(host, "", false, -1, list);
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[12].Text, "(00012) Conf 12");
  EXPECT_EQ(list[12].Number, 12);
  // Thirteen conferences, 0 to 12, and one call for each.
  EXPECT_EQ(QosrvCallCount(63), 13u);
  // A second list of the same dialog asks the host nothing more.
  FillConferenceList(host, "(NO CONFERENCE SELECTED)", false, 3, list);
  EXPECT_EQ(QosrvCallCount(63), 13u);
  // The type filter does not apply to the first text, which stays in front of the three
  // conferences of type 3.
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"(NO CONFERENCE SELECTED)", "(00001) Conf 1", "(00005) Conf 5",
                                                        "(00009) Conf 9"}));
  EXPECT_EQ(FindListNumber(list, -1), 0);
  EXPECT_EQ(FindListNumber(list, 9), 3);
}

TEST_F(SetupHostLists, AnUnreadableConferenceOnlyWhenAsked) {
  // Thirteen conferences, number 7 missing: the host counts 14 (the highest
  // number + 1) and refuses 7, so 13 above the gap is listed too.
  Start(Conferences(0, 13, 7));
  THostLists host;
  TSetupList list;
  FillConferenceList(host, "", false, -1, list);
  EXPECT_EQ(list.size(), 13u);
  EXPECT_EQ(FindListNumber(list, 7), -1);
  // The number is found one place earlier than its value, because 7 has no entry.
  EXPECT_EQ(FindListNumber(list, 13), 12);
  // The same THostLists is asked again: it keeps the refused conference as an empty slot, which is
  // now listed with its number and an empty name.
  FillConferenceList(host, "", true, -1, list);
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[7].Text, "(00007) ");
  EXPECT_EQ(list[13].Text, "(00013) Conf 13");
}

TEST_F(SetupHostLists, FileAreas) {
  Start(Conferences(0, 1), R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Uploads", "dir": "areas/up", "group": 0},
                 {"number": 1, "name": "Nodelists", "dir": "areas/nl", "group": 0},
                 {"number": 4, "name": "Archive", "dir": "areas/ar", "group": 0}])");
  THostLists host;
  TSetupList list;
  // Areas 2 and 3 were deleted: 4 above the gap is still listed.
  FillFileAreaList(host, "", false, list);
  EXPECT_EQ(ListTexts(list), (std::vector<std::string>{"(00000) Uploads", "(00001) Nodelists", "(00004) Archive"}));
  EXPECT_EQ(list[1].Number, 1);
  // Number holds the area's own number, not its place in the list: the entry at index 2 is area 4.
  EXPECT_EQ(list[2].Number, 4);
}

}  // namespace
