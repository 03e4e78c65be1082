// File discovery and pass 1 of the nodelist compile, with the index the
// writer builds from it.
#include "nodelist/nlcompile.h"

#include <gtest/gtest.h>

#include "common/archlib.h"
#include "common/strlib.h"
#include "databases/nlfind.h"
#include "nodelist/nlfiles.h"
#include "nodelist/tests/nl_fixture.h"

namespace {

using namespace nltest;

TEST(NlFiles, NewestFilesByDateNotByNumber) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.312", {";A list"});
  WriteRaw(r.raw + "NODELIST.305", {";A list"});
  SetAge(r.raw + "NODELIST.312", -3600);
  SetAge(r.raw + "NODELIST.305", -60);
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 305);
  EXPECT_TRUE(IsNewerFile(r.raw + "NODELIST.312", r.raw + "NODELIST.305"));
  EXPECT_FALSE(IsNewerFile(r.raw + "NODELIST.305", r.raw + "NODELIST.312"));
  EXPECT_TRUE(IsNewerFile(r.raw + "MISSING.1", r.raw + "NODELIST.312"));  // missing counts 0
  // Names from outside come in any case.
  EXPECT_EQ(NewestNodelistDay(r.raw + "nodelist.*"), 305);
  EXPECT_EQ(DayFileName(r.raw, "nodelist", 305), r.raw + "NODELIST.305");
  std::string path;
  EXPECT_TRUE(FindFirstPath(r.raw + "NODELIST.3?5", path));
  EXPECT_EQ(path, r.raw + "NODELIST.305");
  EXPECT_FALSE(FindFirstPath(r.raw + "NODEDIFF.*", path));
  EXPECT_EQ(path, "");
  EXPECT_EQ(UnpackBuiltIn(r.raw + "*.*", r.raw), -2);
}

// Lists of equal DOS time: the later day, across the turn of the year too.
TEST(NlFiles, EqualDatesTakeTheLaterDay) {
  const struct {
    int a, b;
    bool later;
  } days[] = {{100, 107, true}, {107, 100, false}, {361, 3, true}, {3, 361, false}, {100, 100, false},
              {180, 360, true}, {1, 366, false}};
  for (const auto& d : days) EXPECT_EQ(DayIsLater(d.a, d.b), d.later) << d.a << " " << d.b;
  TNlRoot r;
  for (const char* day : {"361", "003", "354"}) WriteRaw(r.raw + "NODELIST." + day, {";A list"});
  for (const char* day : {"361", "354"}) fs::last_write_time(r.raw + "NODELIST." + day, fs::last_write_time(r.raw + "NODELIST.003"));
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 3);
  // A later date still decides before the day.
  SetAge(r.raw + "NODELIST.354", 60);
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 354);
}

TEST(NlFiles, ArchivesAreFoundByTheirSignature) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.TXT", {";A plain text list"});
  std::string name = "x";
  NewestArchive(r.raw + "NODELIST.*", name);
  EXPECT_EQ(name, "");  // plain text is no archive
  WriteRaw(r.raw + "NODELIST.100", {";A list"});
  ASSERT_TRUE(Generate({"zip", r.raw + "NODELIST.100", r.raw + "NODELIST.ZIP"}));
  fs::remove(r.raw + "NODELIST.100");
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), -1);
  NewestArchive(r.raw + "NODELIST.*", name);
  EXPECT_EQ(name, "NODELIST.ZIP");
  // An archived list no archiver of the table knows (ARJ here) is named, not taken.
  kztest::WriteFile(r.raw + "NODELIST.A14", std::string("\x60\xEA", 2) + std::string(100, 'x'));
  std::vector<std::string> unknown;
  NewestArchive(r.raw + "NODELIST.*", name, &unknown);
  EXPECT_EQ(name, "NODELIST.ZIP");
  EXPECT_EQ(unknown, std::vector<std::string>{"NODELIST.A14"});
  // An extension that starts with a digit but is no number reads as 0.
  WriteRaw(r.raw + "NODELIST.1A2", {";A list"});
  EXPECT_EQ(NewestNodelistDay(r.raw + "NODELIST.*"), 0);
}

TEST(NlFiles, StampIsTheDosTimeWithItsHalvesExchanged) {
  TNlRoot r;
  WriteRaw(r.raw + "NODELIST.100", {";A list"});
  plat::File f;
  ASSERT_EQ(f.Open(r.raw + "NODELIST.100", plat::kAccessReadWrite, plat::kShareReadWrite), 0u);
  const uint32_t dos = (uint32_t{(2026 - 1980) << 9 | 4 << 5 | 10} << 16) | (13 << 11 | 30 << 5 | 4);
  ASSERT_EQ(f.SetDosTime(dos), 0u);
  f.Close();
  EXPECT_EQ(RawListStamp(r.raw + "NODELIST.100"), (dos << 16) | (dos >> 16));
  EXPECT_EQ(RawListStamp(r.raw + "NODELIST.999"), 0u);
}

TEST(NlCompile, CommaFieldPos) {
  struct {
    const char* line;
    int n;
    size_t want;
  } cases[] = {
      {"a,b,c", 1, 2}, {"a,b,c", 2, 4}, {"a,b,c", 3, 0}, {",,,", 3, 3}, {"", 1, 0}, {"a,b", 0, 0},
      {",1,S,L,N,P,9600,CM,XA", 7, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(CommaFieldPos(c.line, c.n), c.want) << c.line << " " << c.n;
}

// Pass 1 over lines, then the index, installed in a directory of its own.
struct Compiled {
  TNlRoot root;
  TRecordSink sink;
  std::atomic<bool> cancel{false};
  std::vector<std::string> log;
  std::vector<std::string> refused;
  TCompileCounters counters;
  std::vector<TRawEntry> entries;

  explicit Compiled(const std::vector<std::string>& lines, TPass1Options opt = {}) {
    fs::create_directories(root.nl);
    WriteRaw(root.raw + "NODELIST.100", lines);
    TNodelistWriter w(root.nl);
    EXPECT_TRUE(w.Begin()) << w.Error();
    TNlPass1 p(w, sink, cancel, [&](const std::string& t) { log.push_back(t); }, opt);
    EXPECT_EQ(p.ReadRawNodelist(root.raw + "NODELIST.100"), 0);
    counters = p.Counters();
    struct Ev : TNlWriterEvents {
      std::vector<std::string>* out;
      void KeyRefused(int, const std::string& line) override { out->push_back(line); }
    } ev;
    ev.out = &refused;
    EXPECT_TRUE(w.BuildIndexes(&ev)) << w.Error();
    EXPECT_TRUE(w.Install()) << w.Error();
    entries = ReadEntries(root.nl + "KZNLDAT.DAT");
  }
  ~Compiled() { CloseNodelistLookup(); }
  const TRawEntry* At(uint16_t z, uint16_t n, uint16_t node, uint16_t p) const {
    for (const TRawEntry& e : entries)
      if (e.h.Zone == z && e.h.Net == n && e.h.Node == node && e.h.Point == p) return &e;
    return nullptr;
  }
  bool Find(const std::string& search, TNodelistRec& e) {
    return FindNodelistEntry(root.nl, TFtnAddr{2, 250, 0, 0}, search, e, true);
  }
};

TEST(NlCompile, NodeLinesAndKeywords) {
  Compiled c({
      ";A list for the tests",
      "Zone,2,Zone_Two,Europe,Zc_Person,49-1-1,9600,CM",
      "Host,250,Net_250,Oslo,Nc_Person,47-2-2,9600,CM,XA",
      ",123,Smiths_BBS,Oslo,John_Smith,-Unpublished-,9600,CM,XA",
      "Down,124,Gone_BBS,Oslo,Gone_Person,-Unpublished-,9600,CM",
      "Pvt,125,Private_BBS,Oslo,Pat_Private,-Unpublished-,9600,XW",
      "Hold,126,Held_BBS,Oslo,Hal_Held,47-5-5,9600,V32B,V42B",
      "Hub,200,Hub_BBS,Oslo,Hub_Person,47-6-6,9600,TCP,IBN",
      "XYZ,1,Odd_BBS,Oslo,Odd_Person,47-7-7,9600,MO",
      "Boss,2:280/1",
      ",5,Point_Five,Bergen,Pete_Point,-Unpublished-,9600,",
      "Pvt,6,Point_Six,Bergen,Pia_Point,-Unpublished-,9600,",
      ",7,Point_Seven,Bergen,Per_Point,-Unpublished-,9600,",
      ",9,Digit_BBS,Oslo,9Lives_Cat,-Unpublished-,9600,LO",
  });
  EXPECT_EQ(c.counters.Down, 1u);
  EXPECT_EQ(c.counters.Private, 2u);
  EXPECT_EQ(c.counters.Hold, 1u);
  EXPECT_EQ(c.counters.Points, 4u);
  EXPECT_EQ(c.counters.TotalNodes, 11u);
  EXPECT_EQ(c.counters.Compiled, 11u);

  // An empty keyword with CM and XA: node 123 of the current net.
  const TRawEntry* n123 = c.At(2, 250, 123, 0);
  ASSERT_NE(n123, nullptr);
  EXPECT_EQ(n123->h.NodeFlags, kNlCM);  // the four request bits cleared
  EXPECT_EQ(n123->sysop, "John_Smith");
  TNodelistRec e{};
  ASSERT_TRUE(c.Find("John Smith", e));
  EXPECT_EQ(e.Node, 123);
  ASSERT_TRUE(c.Find("Smith, John", e));
  EXPECT_EQ(e.Node, 123);
  // Down: counted, not compiled.
  EXPECT_EQ(c.At(2, 250, 124, 0), nullptr);
  // Pvt and Hold.
  ASSERT_NE(c.At(2, 250, 125, 0), nullptr);
  EXPECT_EQ(c.At(2, 250, 125, 0)->h.NodeFlags, (kNlDefaultFlags & ~kNlNoWazooFreq) | kNlPvt);
  EXPECT_EQ(c.At(2, 250, 126, 0)->h.NodeFlags, kNlDefaultFlags | kNlHold);
  EXPECT_EQ(c.At(2, 250, 126, 0)->h.ModemFlags, kNlV32B);  // V32B with V42B
  EXPECT_EQ(c.At(2, 250, 200, 0)->h.ModemFlags, kNlTCP);   // TCP with IBN
  EXPECT_EQ(c.At(2, 250, 0, 0)->h.NodeFlags & kNlHost, kNlHost);
  // An unknown keyword: shown, compiled under the address before it, refused by address.
  EXPECT_TRUE(c.sink.HasStatus("Unknown Word \"XYZ\""));
  EXPECT_TRUE(TRecordSink::Has(c.refused, " ! Duplicate Node key 2:250/200.0")) << ::testing::PrintToString(c.refused);
  ASSERT_TRUE(c.Find("2:250/200", e));
  EXPECT_EQ(e.Sysop.str(), "Hub Person");  // the first entry keeps the address
  // Boss 2:280/1: node 5 is the point 2:280/1.5, a Pvt point 1.6, the boss kept for 1.7.
  EXPECT_TRUE(TRecordSink::Has(c.log, " = Boss Address : 2:280/1"));
  for (uint16_t p : {5, 6, 7}) {
    const TRawEntry* pt = c.At(2, 280, 1, p);
    ASSERT_NE(pt, nullptr) << p;
    EXPECT_TRUE(pt->h.NodeFlags & kNlPoint) << p;
  }
  EXPECT_TRUE(c.At(2, 280, 1, 6)->h.NodeFlags & kNlPvt);
  EXPECT_EQ(c.At(2, 280, 6, 0), nullptr);
  EXPECT_TRUE(c.sink.HasStatus("Point : 2:280/1.7"));
  // A sysop name that starts with a digit is found by that name.
  const TRawEntry* digit = c.At(2, 280, 1, 9);
  ASSERT_NE(digit, nullptr);
  ASSERT_TRUE(c.Find("9Lives Cat", e));
  EXPECT_EQ(e.Point, 9);
}

TEST(NlCompile, ZoneRegionHostEndAPointSection) {
  Compiled c({
      "Zone,2,Z,L,S,-Unpublished-,9600,",
      "Boss,2:280/1",
      ",5,P,L,S,-Unpublished-,9600,",
      "Host,281,H,L,S,-Unpublished-,9600,",
      ",3,N,L,S,-Unpublished-,9600,",
  });
  EXPECT_NE(c.At(2, 281, 0, 0), nullptr);
  EXPECT_NE(c.At(2, 281, 3, 0), nullptr);
  EXPECT_EQ(c.counters.Points, 1u);
}

// A Point line numbers a point of the node before it; the node lines after it
// are nodes again, and sysop names that share their first 16 key characters
// each find their own node.
TEST(NlCompile, NodesAfterAPointLineAreNodesAndLongNamesFindTheirOwn) {
  Compiled c({
      "Zone,2,Z,L,Zc_Person,-Unpublished-,9600,",
      "Host,280,H,L,Nc_Person,-Unpublished-,9600,",
      ",1,One,L,Arnold_Schwarzenegger,-Unpublished-,9600,",
      "Point,1,Pt,L,Pt_Person,-Unpublished-,9600,",
      ",5,Five,L,Anna_Schwarzenegger,-Unpublished-,9600,",
      "Hub,10,Ten,L,Hub_Person,-Unpublished-,9600,",
      "Pvt,11,Eleven,L,Pvt_Person,-Unpublished-,9600,",
      "Hold,12,Twelve,L,Hold_Person,-Unpublished-,9600,",
  });
  EXPECT_EQ(c.counters.Points, 1u);
  ASSERT_NE(c.At(2, 280, 1, 1), nullptr);
  EXPECT_TRUE(c.At(2, 280, 1, 1)->h.NodeFlags & kNlPoint);
  for (uint16_t node : {5, 10, 11, 12}) {
    SCOPED_TRACE(node);
    const TRawEntry* e = c.At(2, 280, node, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->h.NodeFlags & kNlPoint);
    EXPECT_EQ(c.At(2, 280, node, 1), nullptr);
  }
  TNodelistRec e{};
  ASSERT_TRUE(c.Find("Anna Schwarzenegger", e));
  EXPECT_EQ(e.Node, 5);
  ASSERT_TRUE(c.Find("Schwarzenegger, Arnold", e));
  EXPECT_EQ(e.Node, 1);
  EXPECT_EQ(e.Point, 0);
  // The same key, but nobody of that whole name.
  EXPECT_FALSE(c.Find("Annabel Schwarzenegger", e));
}

TEST(NlCompile, ZonesToExclude) {
  TPass1Options opt;
  opt.ExcludeZones = "2 3";
  Compiled c(
      {
          "Zone,1,Z1,L,S,-Unpublished-,9600,",
          ",1,N,L,S,-Unpublished-,9600,",
          "Zone,2,Z2,L,S,-Unpublished-,9600,",
          ",1,N,L,S,-Unpublished-,9600,",
          "Zone,3,Z3,L,S,-Unpublished-,9600,",
          "Host,30,N,L,S,-Unpublished-,9600,",
          "Zone,23,Z23,L,S,-Unpublished-,9600,",
      },
      opt);
  EXPECT_EQ(c.counters.TotalNodes, 7u);
  EXPECT_EQ(c.counters.Compiled, 3u);
  EXPECT_NE(c.At(1, 1, 1, 0), nullptr);
  EXPECT_EQ(c.At(2, 2, 1, 0), nullptr);
  EXPECT_EQ(c.At(3, 30, 0, 0), nullptr);
  EXPECT_NE(c.At(23, 23, 0, 0), nullptr);  // " 23 " is not " 2 " or " 3 "
  EXPECT_TRUE(c.sink.HasStatusStarting("EXCLUDING Zone: 2  Net: 2"));
}

TEST(NlCompile, PhoneTranslation) {
  TPass1Options opt;
  opt.IntlDial = "011-";
  opt.CountryCode = "";  // counts as "1-"
  Compiled c(
      {
          "Host,250,N,L,S,1-800-555,9600,",
          ",1,N,L,S,49-30-123,9600,",
          ",2,N,L,S,-Unpublished-,9600,",
          ",3,N,L,S,-unpub-,9600,",
      },
      opt);
  EXPECT_EQ(c.At(0, 250, 0, 0)->phone, "1-800-555");
  EXPECT_EQ(c.At(0, 250, 1, 0)->phone, "011-49-30-123");
  EXPECT_EQ(c.At(0, 250, 2, 0)->phone, "-Unpublished-");
  EXPECT_EQ(c.At(0, 250, 3, 0)->phone, "-unpub-");
}

TEST(NlCompile, FlagTokens) {
  struct {
    const char* flags;
    uint16_t node, modem;
  } cases[] = {
      {"CM,MO,LO", kNlDefaultFlags | kNlCM | kNlMO | kNlLO, 0},
      {"XB", kNlDefaultFlags & ~(kNlNoBarkFreq | kNlNoBarkUpd | kNlNoWazooFreq), 0},
      {"XC", kNlDefaultFlags & ~(kNlNoBarkFreq | kNlNoWazooFreq | kNlNoWazooUpd), 0},
      {"XP", kNlDefaultFlags & ~(kNlNoBarkFreq | kNlNoBarkUpd), 0},
      {"XR", kNlDefaultFlags & ~(kNlNoBarkFreq | kNlNoWazooFreq), 0},
      {"XX", kNlDefaultFlags & ~(kNlNoWazooFreq | kNlNoWazooUpd), 0},
      {"U,UUCP", kNlDefaultFlags | kNlUUCP, 0},
      {"V110L,X75,ISDN", kNlDefaultFlags, kNlISDN},
      {"V32,V34,H14", kNlDefaultFlags, kNlV32 | kNlV34 | kNlHST},
      {"cm,v34", kNlDefaultFlags, 0},  // flags are compared as written
  };
  std::vector<std::string> lines{"Host,1,N,L,S,-Unpublished-,9600,"};
  for (size_t i = 0; i < std::size(cases); ++i)
    lines.push_back("," + std::to_string(i + 1) + ",N,L,S,-Unpublished-,9600," + cases[i].flags);
  Compiled c(lines);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TRawEntry* e = c.At(0, 1, static_cast<uint16_t>(i + 1), 0);
    ASSERT_NE(e, nullptr) << cases[i].flags;
    EXPECT_EQ(e->h.NodeFlags, cases[i].node) << cases[i].flags;
    EXPECT_EQ(e->h.ModemFlags, cases[i].modem) << cases[i].flags;
  }
}

TEST(NlCompile, LongLinesCommentsAndLineEnds) {
  const std::string longSys(400, 'S');
  TNlRoot r;
  fs::create_directories(r.nl);
  // CR, LF and CR LF line ends; a comment; a line over 255 characters kept to 255;
  // text after Ctrl-Z is not read.
  kztest::WriteFile(r.raw + "NODELIST.100", "Host,1,N,L,S,-Unpublished-,9600,\r;S comment\n,1,N,L,S,-U-,9600,\r\n,2," +
                                                longSys + ",L,S,P,9600,\r\n\x1A,3,N,L,S,P,9600,\r\n");
  TNodelistWriter w(r.nl);
  ASSERT_TRUE(w.Begin());
  TRecordSink sink;
  std::atomic<bool> cancel{false};
  TNlPass1 p(w, sink, cancel, [](const std::string&) {}, {});
  ASSERT_EQ(p.ReadRawNodelist(r.raw + "NODELIST.100"), 0);
  EXPECT_EQ(p.Counters().Compiled, 3u);
  ASSERT_TRUE(w.Install()) << w.Error();
  const auto entries = ReadEntries(r.nl + "KZNLDAT.DAT");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].system, std::string(252, 'S'));  // the line cut to 255 characters
}

TEST(NlCompile, MissingListIsReported) {
  TNlRoot r;
  fs::create_directories(r.nl);
  TNodelistWriter w(r.nl);
  ASSERT_TRUE(w.Begin());
  TRecordSink sink;
  std::atomic<bool> cancel{false};
  std::vector<std::string> log;
  TNlPass1 p(w, sink, cancel, [&](const std::string& t) { log.push_back(t); }, {});
  EXPECT_EQ(p.ReadRawNodelist(r.raw + "NODELIST.404"), -1);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0], "! I/O ERROR (2) Opening Nodelist File: " + r.raw + "NODELIST.404");
  EXPECT_EQ(log, sink.messages);
}

}  // namespace

namespace {

// What a killed run left is removed by the next one; work of live processes stays.
TEST(NlFiles, StaleWorkOfKilledRunsIsRemoved) {
  nltest::TNlRoot r;
  const std::string mine = std::to_string(::getpid());
  kztest::WriteFile(r.raw + ".kzndiff999999999.tmp", "x");
  kztest::WriteFile(r.raw + ".kzndiff" + mine + ".tmp", "x");
  fs::create_directories(r.raw + ".kzunp999999999.abcdef/sub");
  kztest::WriteFile(r.raw + ".kzunpx.tmp", "x");
  RemoveStaleWork(r.raw, ".kzndiff");
  RemoveStaleWork(r.raw, ".kzunp");
  EXPECT_FALSE(fs::exists(r.raw + ".kzndiff999999999.tmp"));
  EXPECT_TRUE(fs::exists(r.raw + ".kzndiff" + mine + ".tmp"));
  EXPECT_FALSE(fs::exists(r.raw + ".kzunp999999999.abcdef"));
  EXPECT_TRUE(fs::exists(r.raw + ".kzunpx.tmp"));
  // The writer's own work files.
  fs::create_directories(r.nl);
  kztest::WriteFile(r.nl + "KZNW999999999_0D.DAT", "x");
  kztest::WriteFile(r.nl + "KZNW" + mine + "_999D.DAT", "x");
  TNodelistWriter w(r.nl);
  ASSERT_TRUE(w.Begin());
  w.Abort();
  EXPECT_FALSE(fs::exists(r.nl + "KZNW999999999_0D.DAT"));
  EXPECT_TRUE(fs::exists(r.nl + "KZNW" + mine + "_999D.DAT"));
}

}  // namespace

namespace {

// CRC-16/CCITT (polynomial 0x1021, start 0) bit by bit, as FTS-0005 gives it:
// the tests' own sum, apart from the one the compiler uses.
uint16_t Crc16(const std::string& bytes) {
  uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// A list of body lines (CR LF ended, ^Z at the end) whose first line carries
// their CRC as FTS-0005 writes it.
std::string ListWithCrc(const std::vector<std::string>& body) {
  std::string text;
  for (const std::string& l : body) text += l + "\r\n";
  char head[96];
  std::snprintf(head, sizeof head, ";A FidoNet Nodelist for Friday, April 10, 2026 -- Day number 100 : %05u\r\n",
                unsigned{Crc16(text)});
  return head + text + "\x1A";
}

const std::vector<std::string> kBody = {
    "Zone,2,Zone_Two,Europe,Zc_Person,49-1-1,9600,CM",
    "Host,250,Net_250,Oslo,Nc_Person,47-2-2,9600,CM,XA",
    ",1,Smiths_BBS,Oslo,John_Smith,011-48-4351234,9600,CM,XA",
    ",2,Other_BBS,Oslo,Ola_Other,-Unpublished-,9600,CM",
};

// Whether a first line carries a CRC: FTS-0005's ": " and at most five digits.
TEST(NlFiles, AFirstLineCarriesACrcOnlyAsFts0005WritesIt) {
  const struct {
    const char* first;
    bool carried;
    uint16_t expected;
  } cases[] = {
      {";A FidoNet Nodelist for Friday, April 10, 2026 -- Day number 100 : 42833", true, 42833},
      {";A FidoNet Nodelist for Friday -- Day number 100 : 00000  ", true, 0},
      {";A Zone 2 list, day 100: 65535", true, 65535},
      {";A Zone 2 list, day 100:65535", false, 0},
      {";A Compiler fixture list, Day number 100", false, 0},
      {";A Tarnhaven list 2026", false, 0},
      {";A Day number 100 : 123456", false, 0},
      {";A Day number 100 : 70000", false, 0},
      {";A Day number 100 : 12a45", false, 0},
      {";A Day number 100 :", false, 0},
      {"Zone,2,Zone_Two,Europe : 12345", false, 0},
      {"", false, 0},
  };  // expected: the number a carried CRC gives
  for (const auto& c : cases) {
    TListCrc crc;
    crc.Line(c.first);
    EXPECT_EQ(crc.Carried, c.carried) << c.first;
    if (c.carried) {
      EXPECT_EQ(crc.Expected, c.expected) << c.first;
    }
  }
}

// Both line readers say whether the last line they gave had its end.
TEST(NlFiles, LineReadersTellALastLineWithoutItsEnd) {
  TNlRoot r;
  const std::string longLine(TFileLines::kBlock + 100, 'x');
  const struct {
    std::string text;
    bool ended;
  } cases[] = {
      {"a\r\nb\r\n", true},       {"a\r\nb", false},         {"a\r\nb\x1A", true},
      {"a\r\nb\r", true},         {"a\nb\n\x1A", true},      {"a\r\n\x1A" "b", true},
      {"a\r\n" + longLine, false}, {"a\r\n" + longLine + "\n", true},
  };
  for (const auto& c : cases) {
    const std::string shown = QuotedInput(c.text.substr(0, 12));
    TTextLines t(c.text);
    std::string_view line;
    while (t.Next(line)) {
    }
    EXPECT_EQ(t.Ended(), c.ended) << shown;
    kztest::WriteFile(r.raw + "LIST", c.text);
    TFileLines f;
    ASSERT_EQ(f.Open(r.raw + "LIST"), 0u);
    while (f.Next(line)) {
    }
    EXPECT_EQ(f.Ended(), c.ended) << shown;
  }
}

// A list cut short or changed is seen as damaged by pass 1, from a file and
// from memory alike; whole lists, with or without a CRC, are not.
TEST(NlCompile, Pass1SeesAListCutShortOrChanged) {
  using D = TNlPass1::TDamage;
  const std::string whole = ListWithCrc(kBody);
  std::string changed = whole;
  changed[changed.find("4351234")] = '5';
  std::string handMade;
  for (const std::string& l : kBody) handMade += l + "\r\n";
  const std::string noEnd = whole.substr(0, whole.size() - 3);  // without its last CR LF and ^Z
  const struct {
    const char* what;
    std::string text;
    D damage;
    uint32_t lines;
  } cases[] = {
      {"whole, with its CRC", whole, D::None, 5},
      {"whole, hand-made", handMade, D::None, 4},
      {"hand-made, ^Z right after the last line", handMade.substr(0, handMade.size() - 2) + "\x1A", D::None, 4},
      {"a byte changed", changed, D::Crc, 5},
      {"cut inside a phone number", whole.substr(0, whole.find("4351234") + 3), D::Crc, 4},
      {"cut before its last line end", noEnd, D::Cut, 5},
      {"hand-made, cut inside a line", handMade.substr(0, handMade.size() - 9), D::Cut, 4},
      {"empty", "", D::Empty, 0},
      {"only ^Z", "\x1A", D::Empty, 0},
  };
  TNlRoot r;
  fs::create_directories(r.nl);
  for (const auto& c : cases) {
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (fromFile ? ", from a file" : ", from memory"));
      TNodelistWriter w(r.nl);
      ASSERT_TRUE(w.Begin()) << w.Error();
      TRecordSink sink;
      std::atomic<bool> cancel{false};
      TNlPass1 p(w, sink, cancel, [](const std::string&) {}, {});
      if (fromFile) {
        kztest::WriteFile(r.raw + "NODELIST.100", c.text);
        ASSERT_EQ(p.ReadRawNodelist(r.raw + "NODELIST.100"), 0);
      } else {
        p.ReadRawText(c.text);
      }
      EXPECT_EQ(p.Damage(), c.damage);
      EXPECT_EQ(p.LineCount(), c.lines);
      if (c.damage == D::Crc) {
        EXPECT_TRUE(p.Crc().Carried);
        EXPECT_NE(p.Crc().Expected, p.Crc().Calculated);
        EXPECT_EQ(p.Crc().Expected, Crc16(whole.substr(whole.find("\r\n") + 2, whole.size() - whole.find("\r\n") - 3)));
      }
      w.Abort();
    }
  }
  // A list cancelled part way is not judged: it was not read to its end.
  TNodelistWriter w(r.nl);
  ASSERT_TRUE(w.Begin());
  TRecordSink sink;
  std::atomic<bool> cancel{true};
  TNlPass1 p(w, sink, cancel, [](const std::string&) {}, {});
  p.ReadRawText(whole.substr(0, whole.size() / 2));
  EXPECT_EQ(p.Damage(), D::None);
  w.Abort();
}

}  // namespace
