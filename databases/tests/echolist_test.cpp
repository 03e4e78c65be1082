// The echo list reader (AREAS.BBS, FILEFWD.CFG): what each line means under
// the options of the programs that read the lists, written as one text per
// entry so that a table shows a whole list.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "databases/echolist.h"

namespace {

using echolist::TEchoListReader;
using echolist::TItemKind;
using echolist::TListFormat;
using echolist::TListItem;
using echolist::TListOptions;

std::string Describe(const TListItem& item) {
  std::string s = std::to_string(item.Line) + " ";
  switch (item.Kind) {
    case TItemKind::Refused: return echolist::RefusalText(item);
    case TItemKind::Echo:
      s += "echo " + item.Tag + (item.PassThru ? " P" : " " + std::to_string(item.Conference));
      if (!item.Dir.empty()) s += " dir " + item.Dir;
      break;
    case TItemKind::Node: s += "node " + item.Tag; break;
  }
  for (const TFtnAddr& a : item.Nodes) s += " " + AddrToStr(a);
  if (!item.Password.empty()) s += " pw " + item.Password;
  return s;
}

// Every entry of the list; an Echo whose tag is in notStored is reported to
// the reader as not stored.
std::vector<std::string> Read(const std::string& text, TListFormat format, const TListOptions& options,
                              const std::vector<std::string>& notStored = {}) {
  std::istringstream in(text);
  TEchoListReader reader(in, format, options);
  std::vector<std::string> out;
  TListItem item;
  while (reader.Next(item)) {
    out.push_back(Describe(item));
    if (item.Kind == TItemKind::Echo)
      for (const std::string& tag : notStored)
        if (tag == item.Tag) reader.AreaNotStored();
  }
  EXPECT_EQ(reader.Offset(), static_cast<int64_t>(text.size()));
  return out;
}

TListOptions Options(uint16_t zone, bool title, bool trim) {
  TListOptions o;
  o.StartZone = zone;
  o.TitleLine = title;
  o.TrimNodeLines = trim;
  o.PasswordField = "TIC password";
  o.PasswordMax = 8;
  return o;
}

const std::string kRule = " (a tag is printable characters without blanks, '/' or '\\')";

TEST(EchoListReader, AreasBbsLines) {
  const std::string list =
      "P TITLE.IS.NO.ECHO 1:1/1\r\n"      // 1
      "\r\n"                              // 2
      "; comment 1:1/1\r\n"               // 3
      "\t; a comment after a tab\r\n"     // 4
      " \t \r\n"                          // 5
      "p fido.tag 1:2/3 4 .1 5/6\r\n"     // 6
      "7 LOCAL\r\n"                       // 7
      "$1f HEXA 9\r\n"                    // 8: 9 completes from 1:5/6
      "conf.path WORD 1:2/3 .5\r\n"       // 9: a path of another tossers' as the conference
      "1 BAD 1:3/3 1:65536/1\r\n"         // 10
      "P AFTER.BAD 7\r\n"                 // 11: the refused line completed nothing
      "P ../X 1:2/3\r\n"                  // 12
      "70000 HUGE\r\n"                    // 13
      "P\r\n"                             // 14
      "\xE6\r\n"                          // 15
      "  P   SPACED\t2:1/1  \r\n";        // 16
  EXPECT_EQ(Read(list, TListFormat::AreasBbs, Options(1, true, true)),
            (std::vector<std::string>{
                "6 echo FIDO.TAG P 1:2/3 1:2/4 1:2/4.1 1:5/6",
                "7 echo LOCAL 7",
                "8 echo HEXA 31 1:5/9",
                "9 echo WORD 0 1:2/3 1:2/3.5",
                "! Line 10 refused: '1:65536/1' is no FTN address: net 65536 is outside 1..65535",
                "11 echo AFTER.BAD P 1:2/7",
                "! Line 12 refused: echo tag '../X' holds '/'" + kRule,
                "! Line 13 refused: conference '70000' is outside 0..65534",
                "! Line 14 refused: no echo tag: 'P'",
                "! Line 15 refused: no echo tag: '\\xE6'",
                "16 echo SPACED P 2:1/1",
            }));
}

// Shortened addresses take the start zone until a list gives one; with none,
// a node word without a zone is refused, never a zone 0 node.
TEST(EchoListReader, FirstShortenedAddressTakesTheStartZone) {
  EXPECT_EQ(Read("t\nP A 5/6 7\n", TListFormat::AreasBbs, Options(3, true, true)),
            (std::vector<std::string>{"2 echo A P 3:5/6 3:5/7"}));
  EXPECT_EQ(Read("t\nP A 7\nP B .1\n", TListFormat::AreasBbs, Options(0, true, true)),
            (std::vector<std::string>{
                "! Line 2 refused: '7' is no FTN address: the zone is missing",
                "! Line 3 refused: '.1' is no FTN address: no address before it has that point",
            }));
}

// The thread's defaults are the caller's before, between and after the reads.
TEST(EchoListReader, LeavesTheThreadsDefaultsAlone) {
  TDefaultAddrScope mine(9, 99);
  std::istringstream in("t\nP A 1:2/3\nP B 4\n");
  TEchoListReader reader(in, TListFormat::AreasBbs, Options(1, true, true));
  TListItem item;
  for (const char* want : {"2 echo A P 1:2/3", "3 echo B P 1:2/4"}) {
    ASSERT_TRUE(reader.Next(item));
    EXPECT_EQ(Describe(item), want);
    EXPECT_EQ(DefaultZone, 9);
    EXPECT_EQ(DefaultNet, 99);
  }
  EXPECT_FALSE(reader.Next(item));
}

// The FILEFWD.CFG lines that the two ways of reading it take alike.
TEST(EchoListReader, FileFwdAreasAndNodes) {
  const std::string list =
      "; FILEFWD.CFG\n"                           // 1
      "  area /srv/Pass nodiff p\n"               // 2
      "1:2/3 Secret12 extra words\n"              // 3
      "4\n"                                       // 4
      ";1:2/5 commented\n"                        // 5
      "AREA * HOSTED 14 more\n"                   // 6: right after node lines
      "1:2/3 NINECHARS\n"                         // 7
      "1:65536/1\n"                               // 8
      ".1\n"                                      // 9: of 1:2/4, not of a refused word
      "\n"                                        // 10
      "1:9/9 SECRET after the empty line\n"       // 11: its password never shown
      "AREA ../../../etc EVIL P\n"                // 12
      "1:2/3\n"                                   // 13
      "AREA /" + std::string(50, 'd') + " LONG P\n"  // 14
      "AREA /x ../EVIL 3\n"                       // 15
      "AREA /x HUGE 70000\n"                      // 16
      "AREA /x NOAREA\n"                          // 17
      "AREA /x FAILS 3\n"                         // 18
      "1:2/3\n"                                   // 19
      "\n"                                        // 20
      "AREA /x LAST $10\n";                       // 21
  for (bool trim : {true, false}) {
    SCOPED_TRACE(trim ? "trimmed node lines" : "node lines as they stand");
    EXPECT_EQ(Read(list, TListFormat::FileFwd, Options(1, false, trim), {"FAILS"}),
              (std::vector<std::string>{
                  "2 echo NODIFF P dir /srv/Pass",
                  "3 node NODIFF 1:2/3 pw Secret12",
                  "4 node NODIFF 1:2/4",
                  "6 echo HOSTED 14 dir *",
                  "! Line 7 refused: the TIC password is 9 characters; the field holds 8",
                  "! Line 8 refused: '1:65536/1' is no FTN address: net 65536 is outside 1..65535",
                  "9 node HOSTED 1:2/4.1",
                  "! Line 11 refused: not an AREA line: '1:9/9'",
                  "! Line 12 refused: passthru directory '../../../etc' leads out of its directory with '..'",
                  "! Line 13 refused: its area (line 12) was refused",
                  "! Line 14 refused: passthru directory '/" + std::string(50, 'd') +
                      "' is 51 characters; the field holds 50",
                  "! Line 15 refused: echo tag '../EVIL' holds '/'" + kRule,
                  "! Line 16 refused: conference '70000' is outside 0..65534",
                  "! Line 17 refused: AREA line without directory, tag or area: 'AREA /x NOAREA'",
                  "18 echo FAILS 3 dir /x",
                  "! Line 19 refused: its area (line 18) was refused",
                  "21 echo LAST 16 dir /x",
              }));
  }
}

// Where the two ways differ: the title line, and node lines trimmed or taken
// as they stand (blanks end an area or are passed over; a ";" after blanks is
// a comment or a word).
TEST(EchoListReader, FileFwdOptions) {
  const std::string list =
      "AREA /x FIRST 1\n"   // 1
      "1:2/3\n"             // 2
      " \t \n"              // 3
      "1:2/4\n"             // 4
      "  ;1:2/5\n"          // 5
      "\r\n"                // 6: a DOS empty line ends an area either way
      "1:2/6\n";            // 7
  const struct {
    const char* what;
    bool title, trim;
    std::vector<std::string> want;
  } cases[] = {
      {"title, trimmed", true, true,
       {"! Line 2 refused: not an AREA line: '1:2/3'", "! Line 4 refused: not an AREA line: '1:2/4'",
        "! Line 7 refused: not an AREA line: '1:2/6'"}},
      {"no title, trimmed", false, true,
       {"1 echo FIRST 1 dir /x", "2 node FIRST 1:2/3", "! Line 4 refused: not an AREA line: '1:2/4'",
        "! Line 7 refused: not an AREA line: '1:2/6'"}},
      {"no title, as they stand", false, false,
       {"1 echo FIRST 1 dir /x", "2 node FIRST 1:2/3", "4 node FIRST 1:2/4",
        "! Line 5 refused: ';1:2/5' is no FTN address: zone ';1' is not a number",
        "! Line 7 refused: not an AREA line: '1:2/6'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Read(list, TListFormat::FileFwd, Options(0, c.title, c.trim)), c.want);
  }
}

}  // namespace
