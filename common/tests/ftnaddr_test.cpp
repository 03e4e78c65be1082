#include "common/ftnaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/addrcases.h"

namespace {

struct DefaultsGuard {
  DefaultsGuard(uint16_t z, uint16_t n) : z0(DefaultZone), n0(DefaultNet) {
    DefaultZone = z;
    DefaultNet = n;
  }
  ~DefaultsGuard() {
    DefaultZone = z0;
    DefaultNet = n0;
  }
  uint16_t z0, n0;
};

TEST(FtnAddr, RecordLayoutGoldenBytes) {
  TFullAddr f = StrToFullAddr("2:280/1.7@fidonet");
  const unsigned char expect[34] = {0x02, 0x00, 0x18, 0x01, 0x01, 0x00, 0x07, 0x00, 7,
                                    'f',  'i',  'd',  'o',  'n',  'e',  't'};
  EXPECT_EQ(0, std::memcmp(&f, expect, sizeof expect));
}

TEST(FtnAddr, Printing) {
  EXPECT_EQ("2:280/1", AddrToStr({2, 280, 1, 0}));
  EXPECT_EQ("2:280/1.7", AddrToStr({2, 280, 1, 7}));
  EXPECT_EQ("", AddrToStr({0, 0, 5, 0}));
  EXPECT_EQ("0:0/0", AddrToStrAll({0, 0, 0, 0}));
  EXPECT_EQ("65535:65535/65535.65535", AddrToStr({65535, 65535, 65535, 65535}));
  TFullAddr f{};
  MakeFullAddr({2, 280, 1, 0}, "fidonet", f);
  EXPECT_EQ("2:280/1@fidonet", FullAddrToStr(f));
  MakeFullAddr({2, 280, 1, 0}, "abcdefghijklmnopqrstuvwxyz0123", f);
  EXPECT_EQ("abcdefghijklmnopqrstuvwxy", FullAddrDomain(f));
  EXPECT_EQ("2:280/1@abcdefghijklmnopqrstuvwxy", FullAddrToStr(f));
  MakeFullAddr({65535, 65535, 65535, 65535}, "abcdefghijklmnopqrstuvwxy", f);
  EXPECT_EQ("65535:65535/65535.65535@abcdefghijklmnop", FullAddrToStr(f));  // the domain is cut, at 40
  MakeFullAddr({0, 0, 3, 0}, "x", f);
  EXPECT_EQ("", FullAddrToStr(f));
}

TEST(FtnAddr, ParseTable) {
  DefaultsGuard g(2, 280);
  struct Case {
    const char* text;
    TFtnAddr want;
    const char* domain;
  } cases[] = {
      {" 2:280/1 ", {2, 280, 1, 0}, ""},
      {"midnight", {0, 0, 0, 0}, ""},
      {"MIDnight", {2, 280, 0, 0}, ""},
      {"", {0, 0, 0, 0}, ""},
      {"5", {2, 280, 5, 0}, ""},
      {"281/7", {2, 281, 7, 0}, ""},
      {"281/7.3", {2, 281, 7, 3}, ""},
      {"3.1", {2, 280, 0, 1}, ""},
      {"1:2/3.4@fidonet", {1, 2, 3, 4}, "fidonet"},
      {"1:2", {1, 2, 0, 0}, ""},
      {"1:2/3@my domain", {1, 2, 3, 0}, "my"},
      {"1:2/x", {1, 2, 0, 0}, ""},
      {"1:$10/3", {1, 16, 3, 0}, ""},
      {"1:70000/3", {1, 4464, 3, 0}, ""},  // numbers keep their low 16 bits
      {"1:99999999999/3", {1, 0, 3, 0}, ""},
  };
  for (const auto& c : cases) {
    TFullAddr f = StrToFullAddr(c.text);
    TFtnAddr a = f.address;
    EXPECT_TRUE(SameAddr(c.want, a)) << c.text << " gave " << AddrToStrAll(a);
    EXPECT_EQ(c.domain, FullAddrDomain(f)) << c.text;
    EXPECT_TRUE(SameAddr(c.want, StrToAddr(c.text))) << c.text;
  }
  TFullAddr empty = StrToFullAddr("");
  const unsigned char zero[34] = {};
  EXPECT_EQ(0, std::memcmp(&empty, zero, 34));
}

TEST(FtnAddr, ParseDefaultsArePerThread) {
  DefaultsGuard g(2, 280);
  TFtnAddr other{};
  std::thread t([&] { other = StrToAddr("5"); });
  t.join();
  EXPECT_TRUE(SameAddr(TFtnAddr{0, 0, 5, 0}, other));
  EXPECT_TRUE(SameAddr(TFtnAddr{2, 280, 5, 0}, StrToAddr("5")));
}

TEST(FtnAddr, MaskMatchTable) {
  struct Case {
    const char* addr;
    const char* mask;
    bool want;
  } cases[] = {
      {"2:280/1.5", "2:280/*", false},   {"2:280/1.5", "2:280/*.*", true}, {"2:280/1.5", "world", true},
      {"2:280/1.5", "", true},           {"2:280/1@fidonet", "2:280/1", true},
      {"1:2/3", "1:2/*", true},          {"1:2/3.5", "1:2/*", false},      {"1:2/3", "1:*", true},
      {"1:2/3.5", "1:*", false},         {"1:2/3", "1:2/3.*", true},       {"1:2/3.9", "1:2/3.*", true},
      {"2:280/1", "ALL", true},          {"2:280/1", "*", true},
      {"2:280/1", "2:281/*", false},     {"2:280/1", "*:280/1", true},     {"2:280/1", "3:280/1", false},
      // Blanks around a mask are no part of it, as the strict reader that took it reads it.
      {"2:280/1", " 2:280/*", true},     {"2:280/1", "2:280/1  ", true},   {" 2:280/1", "2:280/*", true},
      {"2:281/1", "  2:280/*", false},   {"2:280/1", " world ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, AddrMaskMatch(c.addr, c.mask)) << c.addr << " vs " << c.mask;
  EXPECT_TRUE(AddrInMaskList("2:280/1", "  1:*  2:280/* "));
  EXPECT_TRUE(AddrInMaskList("2:280/1", "1:* 2:0280/*"));
  EXPECT_FALSE(AddrInMaskList("2:280/1", "1:* 3:*"));
  EXPECT_FALSE(AddrInMaskList("2:280/1", ""));
}

// The strict reader takes numbers with leading zeros in a mask, so the matcher
// reads them by value: a stored "2:0280/*" takes every node of net 280. A "*"
// still takes any part, a point left out still means point 0, and parts that
// are no number still compare as written.
TEST(FtnAddr, MaskPartsCompareByValue) {
  struct Case {
    const char* addr;
    const char* mask;
    bool want;
  } cases[] = {
      {"2:280/1", "2:0280/*", true},         {"2:281/1", "2:0280/*", false},
      {"2:280/1.5", "2:0280/*", false},      {"2:280/1.5", "2:0280/*.*", true},
      {"1:2/3", "01:2/3", true},             {"1:2/3", "001:002/003.000", true},
      {"2:280/1", "2:000280/*", true},       {"2:280/1", "2:0000000000000280/1", true},
      {"2:280/1", "2:0002800/1", false},     {"2:280/1.7", "2:280/01.07", true},
      {"2:280/1.7", "2:280/1.070", false},   {"2:280/0", "2:280/00", true},
      {"2:280/1", "0002:0280", true},        {"2:280/1", "0002:*/0001", true},
      {"2:280/1@fidonet", "2:0280/1@fido", true}, {"2:0280/001", "2:280/1", true},
      {"2:280/1", "2:28O/1", false},         {"2:280/1", "2: 280/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, AddrMaskMatch(c.addr, c.mask)) << c.addr << " vs " << c.mask;
  // Every such mask the strict reader takes matches the address it reads.
  for (const char* mask : {"2:0280/*", "01:2/3", "2:000280/*", "2:280/01.07", "0002:0280", "2:0280/1@fido"}) {
    TAddrReading r;
    ASSERT_TRUE(ReadFtnAddr(mask, TAddrForm::Mask, r)) << mask << ": " << r.Why;
    EXPECT_TRUE(AddrMaskMatch(AddrToStr(r.Addr.address), mask)) << mask;
  }
}

TEST(FtnAddr, ZonesListsAndValidity) {
  EXPECT_TRUE(ZoneMatch(1, 4));
  EXPECT_FALSE(ZoneMatch(2, 7));
  EXPECT_TRUE(ZoneMatch(7, 7));
  EXPECT_FALSE(ZoneMatch(0, 3));
  EXPECT_TRUE(AddrInList({2, 280, 1, 5}, "2:280/1", false));
  EXPECT_FALSE(AddrInList({2, 280, 1, 5}, "2:280/1.4", false));
  EXPECT_TRUE(AddrInList({2, 280, 1, 5}, "2:280/1.4", true));
  EXPECT_TRUE(AddrInList({2, 280, 1, 5}, "1:1/1 2:280/1.5", false));
  EXPECT_FALSE(AddrInList({4, 280, 1, 0}, "2:280/1", false));  // zones compared exactly
  {
    DefaultsGuard g(2, 280);
    EXPECT_TRUE(AddrInList({2, 280, 7, 0}, "5 7", false));
  }
  EXPECT_FALSE(IsValidAddr("0:280/1"));
  EXPECT_FALSE(IsValidAddr("2:0/1"));
  EXPECT_TRUE(IsValidAddr("2:280/1"));
  EXPECT_EQ("027S0100", AddrToBase36({2, 280, 1, 0}));
  EXPECT_EQ("2:280/1", StripDomain("2:280/1@fidonet"));
  EXPECT_TRUE(HasZoneNet("2:280/1"));
  EXPECT_FALSE(HasZoneNet("280/1"));
}

// The strict parser: every number in its range, nothing after the point,
// no '/' in a domain, a full address where one is needed; each refusal names
// the part that is wrong.
TEST(FtnAddr, StrictParserTable) {
  DefaultsGuard g(2, 280);  // defaults never fill a full address
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    TFullAddr f{};
    MakeFullAddr({9, 9, 9, 9}, "kept", f);
    std::string why;
    EXPECT_EQ(c.Good, ParseFtnAddr(c.Text, f, &why)) << c.Text;
    const TFtnAddr a = f.address;
    if (c.Good) {
      EXPECT_TRUE(SameAddr(TFtnAddr{c.Zone, c.Net, c.Node, c.Point}, a)) << c.Text << " gave " << AddrToStrAll(a);
      EXPECT_EQ(c.Domain, FullAddrDomain(f)) << c.Text;
      EXPECT_EQ("", FtnAddrProblem(c.Text));
    } else {
      EXPECT_EQ("'" + std::string(c.Text) + "' is no FTN address: " + c.Reason,
                why.substr(0, why.find(" (letters")));
      EXPECT_TRUE(SameAddr(TFtnAddr{9, 9, 9, 9}, a)) << c.Text << ": a refused text changes nothing";
      EXPECT_EQ(why, FtnAddrProblem(c.Text));
    }
  }
}

TEST(FtnAddr, StrictParserRefusals) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"280/1", "the zone is missing"},
      {"1:/3", "the net is missing"},
      {"1:2/", "the node is missing"},
      {"1:2/3.", "the point is missing"},
      {"1:2:3/4", "net '2:3' is not a number"},
      {"1:$10/3", "net '$10' is not a number"},
      {"1:2/3@", "the domain after '@' is empty"},
      {"1:2/3@my domain", "domain 'my domain' holds ' ' (letters, digits, '.', '-' and '_' only)"},
      {"1:2/3@abcdefghijklmnopqrstuvwxyz", "domain 'abcdefghijklmnopqrstuvwxyz' is longer than 25 characters"},
      {"1:99999999999999999999999/3", "net 99999999999999999999... is outside 1..65535"},
  };
  for (const auto& c : cases) EXPECT_EQ("'" + std::string(c.text).substr(0, 60) + "' is no FTN address: " + c.reason,
                                        FtnAddrProblem(c.text))
      << c.text;
  EXPECT_EQ("'1:2/3\\x01' is no FTN address: node '3\\x01' is not a number", FtnAddrProblem("1:2/3\x01"));
  TFtnAddr a{};
  EXPECT_TRUE(ParseFtnAddr("  2:280/1@fidonet ", a));
  EXPECT_TRUE(SameAddr(TFtnAddr{2, 280, 1, 0}, a));
}

// Echo lists give a node's address as a whole, as net/node or as a node alone,
// completed from the address before it; a part no default gives is missing.
TEST(FtnAddr, StrictParserPartialForms) {
  struct Case {
    uint16_t zone, net;
    const char* text;
    bool good;
    TFtnAddr want;
  } cases[] = {
      {2, 280, "5", true, {2, 280, 5, 0}},
      {2, 280, "281/7", true, {2, 281, 7, 0}},
      {2, 280, "281/7.3", true, {2, 281, 7, 3}},
      {2, 280, "3.1", true, {2, 280, 3, 1}},
      {2, 280, "1:2/3", true, {1, 2, 3, 0}},
      {2, 280, "281/65536", false, {}},
      {2, 280, "2:200", false, {}},
      {0, 0, "281/7", false, {}},
      {2, 0, "5", false, {}},
  };
  for (const auto& c : cases) {
    DefaultsGuard g(c.zone, c.net);
    TFtnAddr a{};
    EXPECT_EQ(c.good, ParseFtnAddr(c.text, a, nullptr, TAddrForm::Partial)) << c.text;
    if (c.good) {
      EXPECT_TRUE(SameAddr(c.want, a)) << c.text << " gave " << AddrToStrAll(a);
    }
    if (std::string(c.text).find(':') == std::string::npos) {
      EXPECT_FALSE(ParseFtnAddr(c.text, a)) << c.text << ": a full address is needed";
    }
  }
  DefaultsGuard g(0, 0);
  EXPECT_EQ("'281/7' is no FTN address: the zone is missing", FtnAddrProblem("281/7", TAddrForm::Partial));
}

// Masks keep AddrMaskMatch's meaning (a "*" part, a net without its node, the
// world words) and are read as strictly as addresses; each mask taken matches
// what its text says and a refused one names its part.
TEST(FtnAddr, StrictParserMasks) {
  DefaultsGuard g(2, 280);  // masks take nothing from the defaults
  struct Case {
    const char* text;
    bool nodeGiven, world;
    const char* matches;  // an address the mask takes, "" for none checked
    const char* misses;   // one it does not
  } good[] = {
      {"*", false, true, "1:2/3.4", ""},
      {"world", false, true, "5:6/7", ""},
      {"ALL", false, true, "5:6/7", ""},
      {"2:*", false, false, "2:5020/1", "1:5020/1"},
      {"2:200", false, false, "2:200/7", "2:200/7.1"},
      {"2:200/*", true, false, "2:200/9", "2:201/9"},
      {"2:200/1.*", true, false, "2:200/1.5", "2:200/2"},
      {"*:*/*.*", true, false, "7:7/7.7", ""},
      {"2:200/1@fidonet", true, false, "2:200/1", "2:200/2"},
  };
  for (const Case& c : good) {
    TAddrReading r;
    EXPECT_TRUE(ReadFtnAddr(c.text, TAddrForm::Mask, r)) << c.text << ": " << r.Why;
    EXPECT_EQ(r.NodeGiven, c.nodeGiven) << c.text;
    EXPECT_EQ(r.World, c.world) << c.text;
    if (*c.matches) {
      EXPECT_TRUE(AddrMaskMatch(c.matches, c.text)) << c.text;
    }
    if (*c.misses) {
      EXPECT_FALSE(AddrMaskMatch(c.misses, c.text)) << c.text;
    }
  }
  struct Bad {
    const char* text;
    TAddrPart part;
    const char* reason;
  } bad[] = {
      {"2", TAddrPart::Zone, "the zone is missing"},
      {"280/1", TAddrPart::Zone, "the zone is missing"},  // AddrMaskMatch would read zone 280
      {"2:200.5", TAddrPart::Node, "the node is missing"},
      {"2:2x/*", TAddrPart::Net, "net '2x' is not a number"},
      {"2:200/1*", TAddrPart::Node, "node '1*' is not a number"},
      {"99999:*", TAddrPart::Zone, "zone 99999 is outside 1..65535"},
      {"2:200/1.-1", TAddrPart::Point, "point -1 is outside 0..65535"},
      {"2:*/1@a b", TAddrPart::Domain, "domain 'a b' holds ' ' (letters, digits, '.', '-' and '_' only)"},
      {"", TAddrPart::Text, "the text is empty"},
  };
  for (const Bad& c : bad) {
    TAddrReading r;
    EXPECT_FALSE(ReadFtnAddr(c.text, TAddrForm::Mask, r)) << c.text;
    EXPECT_EQ(r.Bad, c.part) << c.text;
    EXPECT_EQ(r.Why, "'" + std::string(c.text) + "' is no FTN address: " + c.reason);
  }
  // A "*" is no number where a whole address is wanted.
  EXPECT_EQ(FtnAddrProblem("2:*/1"), "'2:*/1' is no FTN address: net '*' is not a number");
  EXPECT_EQ(FtnAddrProblem("WORLD"), "'WORLD' is no FTN address: the zone is missing");
}

// A text the reader takes is stored as an address, which prints in at most 40
// characters; one that would print longer would come back cut, as another
// address. A mask is kept as typed, so the text itself must fit.
TEST(FtnAddr, WhatTheStrictReaderTakesPrintsBackWhole) {
  const std::string d16 = "abcdefghijklmnop", d25 = "abcdefghijklmnopqrstuvwxy";
  struct Case {
    std::string text;
    TAddrForm form;
    uint16_t zone, net;  // the defaults
    size_t printed;      // 0: taken
  } cases[] = {
      {"65535:65535/65535.65535@" + d16, TAddrForm::Full, 0, 0, 0},
      {"65535:65535/65535.65535@" + d16 + "q", TAddrForm::Full, 0, 0, 41},
      {"65535:65535/65535.65535@" + d25, TAddrForm::Full, 0, 0, 49},
      {"1:2/3@" + d25, TAddrForm::Full, 0, 0, 0},
      {"00001:00002/00003.00000@" + d25, TAddrForm::Full, 0, 0, 0},  // prints as 1:2/3@...
      {"1.1@" + d25, TAddrForm::Partial, 65535, 65535, 41},         // completed from the defaults
      {"1.1@" + d25, TAddrForm::Partial, 2, 280, 0},
      {"65535:65535@" + d25, TAddrForm::Search, 0, 0, 0},            // a net prints without a node
      {"65535:65535/65535@" + d25, TAddrForm::Search, 0, 0, 43},
      {"65535:65535/65535@" + d25, TAddrForm::Mask, 0, 0, 43},
      {"00000000000000000000000000000002:280/1.*", TAddrForm::Mask, 0, 0, 0},
      {"000000000000000000000000000000002:280/1.*", TAddrForm::Mask, 0, 0, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DefaultsGuard g(c.zone, c.net);
    TAddrReading r;
    const bool taken = ReadFtnAddr(c.text, c.form, r);
    EXPECT_EQ(taken, c.printed == 0) << r.Why;
    if (!taken) {
      const bool domain = c.text.find('@') != std::string::npos;
      EXPECT_EQ(r.Bad, domain ? TAddrPart::Domain : TAddrPart::Text);
      EXPECT_EQ(r.Why, "'" + c.text + "' is no FTN address: it is " + std::to_string(c.printed) +
                           " characters long as " + (c.form == TAddrForm::Mask ? "typed" : "printed") +
                           ", more than 40" + (domain ? " (shorten the domain)" : ""));
      continue;
    }
    if (c.form == TAddrForm::Mask || !r.NodeGiven) continue;
    // Printed and read again, it is the same address with the same domain.
    const std::string printed = FullAddrToStr(r.Addr);
    TFullAddr back{};
    ASSERT_TRUE(ParseFtnAddr(printed, back)) << printed;
    EXPECT_TRUE(SameAddr(back.address, r.Addr.address)) << printed;
    EXPECT_EQ(FullAddrDomain(back), FullAddrDomain(r.Addr)) << printed;
  }
}

// A place to look from in the nodelist: a node, net/node or a net of the
// defaults, or ZONE:NET without a node; a point still needs its node.
TEST(FtnAddr, StrictParserSearchForm) {
  DefaultsGuard g(2, 280);
  struct Case {
    const char* text;
    bool good, nodeGiven;
    TFtnAddr want;
  } cases[] = {
      {"5", true, true, {2, 280, 5, 0}},         {"5/7.1", true, true, {2, 5, 7, 1}},
      {"2:200", true, false, {2, 200, 0, 0}},    {"1:2/3.4", true, true, {1, 2, 3, 4}},
      {"2:200.1", false, false, {}},             {"2:*", false, false, {}},
      {"1:110/2x", false, false, {}},            {"5/65536", false, false, {}},
  };
  for (const Case& c : cases) {
    TAddrReading r;
    EXPECT_EQ(ReadFtnAddr(c.text, TAddrForm::Search, r), c.good) << c.text << ": " << r.Why;
    if (!c.good) continue;
    EXPECT_EQ(r.NodeGiven, c.nodeGiven) << c.text;
    EXPECT_TRUE(SameAddr(r.Addr.address, c.want)) << c.text << " gave " << AddrToStrAll(r.Addr.address);
  }
  // Only Search and Mask forms take a net alone.
  EXPECT_EQ(FtnAddrProblem("2:200", TAddrForm::Partial), "'2:200' is no FTN address: the node is missing");
}

// A list is taken when every blank-separated word is; the first bad word is named.
TEST(FtnAddr, StrictParserLists) {
  EXPECT_EQ(FtnAddrListProblem("2:280/1  1:*  WORLD", TAddrForm::Mask), "");
  EXPECT_EQ(FtnAddrListProblem("2:280/1 1:2/3x 1:2/4y", TAddrForm::Mask),
            "'1:2/3x' is no FTN address: node '3x' is not a number");
  EXPECT_EQ(FtnAddrListProblem("2:280/1 1:*", TAddrForm::Full), "'1:*' is no FTN address: the node is missing");
  EXPECT_EQ(FtnAddrListProblem("   ", TAddrForm::Mask), "'   ' is no FTN address: the text is empty");
}

// The node words of a list line complete each other; a bad word refuses the
// whole line and leaves the chain where it was, so the next line does not
// take its zone and net from a line that was not stored.
TEST(FtnAddr, ListWordsAllOrNothing) {
  DefaultsGuard g(0, 0);
  TFtnAddr prev{};
  std::vector<TFtnAddr> out;
  ASSERT_TRUE(ParseAddrWords({"P", "TAG", "1:2/3", "4", ".1", "5/6"}, 2, prev, out));
  ASSERT_EQ(out.size(), 4u);
  const TFtnAddr want[] = {{1, 2, 3, 0}, {1, 2, 4, 0}, {1, 2, 4, 1}, {1, 5, 6, 0}};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(SameAddr(want[i], out[i])) << i << ": " << AddrToStrAll(out[i]);
  EXPECT_TRUE(SameAddr(TFtnAddr{1, 5, 6, 0}, prev));
  EXPECT_EQ(DefaultZone, 1);
  EXPECT_EQ(DefaultNet, 5);

  std::string why;
  out.clear();
  EXPECT_FALSE(ParseAddrWords({"7", "1:65536/1", "8"}, 0, prev, out, &why));
  EXPECT_EQ(why, "'1:65536/1' is no FTN address: net 65536 is outside 1..65535");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(SameAddr(TFtnAddr{1, 5, 6, 0}, prev));
  EXPECT_EQ(DefaultNet, 5);
  EXPECT_FALSE(ParseAddrWords({".x"}, 0, prev, out, &why));
  EXPECT_EQ(why, "'.x' is no FTN address: point 'x' is not a number");
  TFtnAddr none{};
  EXPECT_FALSE(ParseAddrWords({".1"}, 0, none, out, &why));
  EXPECT_EQ(why, "'.1' is no FTN address: no address before it has that point");
}

}  // namespace
