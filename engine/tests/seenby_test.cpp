/*
 * Checks how SEEN-BY and PATH lines are read from a message text, kept as lists and written back.
 * Reading yields both lists and a cut, the offset at which the body ends; a caller keeps the text
 * up to the cut, adds addresses to the lists and appends new lines. The SEEN-BY list is sorted,
 * while the path keeps the order of travel. Zones are not part of the lines, so reading takes them
 * from the gate address and writing picks entries by the zone it is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scanlib.h"

namespace {

TFtnAddr A(const char* text) { return StrToAddr(text); }

// Turns addresses into text so that a failed comparison prints them readably, zone and point
// included.
std::vector<std::string> Texts(const std::vector<TFtnAddr>& v) {
  std::vector<std::string> out;
  for (const TFtnAddr& a : v) out.push_back(AddrToStr(a));
  return out;
}

// Splits at CR. A last piece without CR is kept, but a closing CR adds no empty line: "a\rb" gives
// two lines and "a\r" gives one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = text.find('\r', start)) != std::string::npos; start = p + 1)
    out.push_back(text.substr(start, p - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

struct Parsed {
  TSeenByList seenBy;
  TPathList path;
  TSeenByPathPos pos;
  int32_t cut = 0;
};

// gate supplies the zone of the entries and the net for a first entry that has none.
Parsed Parse(const std::string& text, const char* gate) {
  Parsed p;
  p.cut = ReadSeenByPathLines(text.data(), static_cast<int32_t>(text.size()), A(gate), p.seenBy, p.path, &p.pos);
  return p;
}

}  // namespace

// The message of the example: SEEN-BY 99/100 201 98/5, origin 99/1, downlinks
// 99/300 and 98/5.
TEST(SeenBy, ExportedMessageGolden) {
  const std::string body = "Hello all\r--- test\r * Origin: Test (1:99/1)\r";
  Parsed p = Parse(body + "SEEN-BY: 99/100 201 98/5\r\x01PATH: 99/100\r", "1:99/1");
  EXPECT_EQ(static_cast<int32_t>(body.size()), p.cut);
  EXPECT_EQ((std::vector<std::string>{"1:98/5", "1:99/100", "1:99/201"}), Texts(p.seenBy.entries()));
  EXPECT_EQ((std::vector<std::string>{"1:99/100"}), Texts(p.path.entries()));

  // Add returns whether the address was new, and that answer is how a duplicate is recognised.
  EXPECT_TRUE(p.seenBy.Add(A("1:99/300")));
  EXPECT_FALSE(p.seenBy.Add(A("1:98/5")));  // the dupe the scanner reports
  EXPECT_TRUE(AddSeenByAddr(p.seenBy, "1:99/1"));
  EXPECT_TRUE(AddPathAddr(p.path, "1:99/1"));
  EXPECT_FALSE(AddSeenByAddr(p.seenBy, "1:99/1"));  // the next downlink's origin is already in
  EXPECT_FALSE(AddPathAddr(p.path, "1:99/1"));

  // Cutting first removes the old lines; the writers only append, so without the cut the text
  // would have both sets.
  std::string text = body.substr(0, static_cast<size_t>(p.cut));
  WriteSeenByLines(text, p.seenBy, 1);
  WritePathLines(text, p.path, 1);
  // The net is written once per run of equal nets: 99/1, 99/100, 99/201 and 99/300 become "99/1
  // 100 201 300". SEEN-BY comes out sorted, while 99/1 goes at the end of the path.
  EXPECT_EQ(body + "SEEN-BY: 98/5 99/1 100 201 300\r\x01PATH: 99/100 1\r", text);
}

TEST(SeenBy, ListOrderAndUniqueness) {
  TSeenByList l;
  // Net, then node, then point; the zone takes no part (first one kept).
  for (const char* a : {"2:5020/10", "1:100/2", "3:5020/10", "2:5020/9", "2:5020/10.1", "2:999/1", "2:1000/1"})
    l.Add(A(a));
  // Nets compare as numbers, so 999 comes before 1000. 3:5020/10 is missing because 2:5020/10 came
  // first and the zone does not tell them apart.
  EXPECT_EQ((std::vector<std::string>{"1:100/2", "2:999/1", "2:1000/1", "2:5020/9", "2:5020/10", "2:5020/10.1"}),
            Texts(l.entries()));
  EXPECT_TRUE(l.Contains(A("7:5020/9")));
  EXPECT_FALSE(l.Contains(A("2:5020/11")));
  // Nets above 46655 stay apart from the low ones.
  EXPECT_TRUE(l.Add(A("2:46656/1")));
  EXPECT_TRUE(l.Add(A("2:0/1")));
  EXPECT_EQ("2:46656/1", AddrToStr(l.entries().back()));

  TPathList p;
  // The path keeps the order of arrival and drops the second 2:5020/10, even though another
  // address lies between the two. The same node with a point is an entry of its own.
  for (const char* a : {"2:5020/10", "1:100/2", "2:5020/10", "2:5020/10.1"}) p.Add(A(a));
  EXPECT_EQ((std::vector<std::string>{"2:5020/10", "1:100/2", "2:5020/10.1"}), Texts(p.entries()));
}

TEST(SeenBy, ReadingTheLines) {
  struct Case {
    const char* name;
    std::string text;
    const char* gate;
    std::vector<std::string> seenBy;
    std::vector<std::string> path;
    int32_t cut;  // -1: the whole text
  };
  // In the case where the gate gives the net, 201 becomes 99/201 and the 4 after 7/3 becomes 7/4.
  // The PATH line starts over with the gate's net, so its 9 is 99/9 and not 7/9. The NUL case
  // passes a length because the string would otherwise end before the NUL.
  const std::vector<Case> cases = {
      {"CR LF lines, two SEEN-BY lines",
       "Hi\r\nSEEN-BY: 5020/1 2\r\nSEEN-BY: 5030/7\r\n\x01PATH: 5020/2 5030/7\r\n", "2:5020/1",
       {"2:5020/1", "2:5020/2", "2:5030/7"}, {"2:5020/2", "2:5030/7"}, 4},
      {"LF lines", "Hi\nSEEN-BY: 5020/1\n\x01PATH: 5020/1\n", "2:5020/1", {"2:5020/1"}, {"2:5020/1"}, 3},
      {"first entry without a net takes the gate's", "x\rSEEN-BY: 201 7/3 4\r\x01PATH: 9\r", "3:99/1",
       {"3:7/3", "3:7/4", "3:99/201"}, {"3:99/9"}, 2},
      {"zone and point are dropped, never run into the node",
       "x\rSEEN-BY: 2:5020/1.5 7\r", "2:1/1", {"2:5020/1", "2:5020/7"}, {}, 2},
      {"SEEN-BY ends at a kludge", "x\rSEEN-BY: 1/1\r\x01TID: 2 3\r", "2:1/1", {"2:1/1"}, {}, 2},
      {"PATH ends at another kludge", "x\r\x01PATH: 1/1 2\r\x01Via 2:1/9 5\r", "2:1/1", {}, {"2:1/1", "2:1/2"}, 2},
      {"only PATH: cut at it", "x\rtext\r\x01PATH: 1/1\r", "2:1/1", {}, {"2:1/1"}, 7},
      {"SEEN-BY in the middle of a line is text", "say SEEN-BY: 1/1\r", "2:1/1", {}, {}, 16},
      {"SEEN-BY at the start of the text", "SEEN-BY: 1/1\r", "2:1/1", {"2:1/1"}, {}, 0},
      {"last token without a line end", "x\rSEEN-BY: 1/1 2", "2:1/1", {"2:1/1", "2:1/2"}, {}, 2},
      {"neither, ends in CR: the CR goes", "x\ry\r", "2:1/1", {}, {}, 3},
      {"neither, ends in NUL: the NUL goes", std::string("x\ry\0", 4), "2:1/1", {}, {}, 3},
      {"neither, ends in text: nothing goes", "x\ry", "2:1/1", {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.text, c.gate);
    EXPECT_EQ(c.seenBy, Texts(p.seenBy.entries()));
    EXPECT_EQ(c.path, Texts(p.path.entries()));
    // With neither kind of line, one closing CR or NUL is still cut off, so the 4 bytes of
    // "x\ry\r" give 3.
    EXPECT_EQ(c.cut < 0 ? static_cast<int32_t>(c.text.size()) : c.cut, p.cut);
  }
}

TEST(SeenBy, ReadingKeepsTheThreadsDefaults) {
  // Values that occur nowhere in the text or the gate, so a reader that left its own defaults
  // behind would be noticed.
  DefaultZone = 4;
  DefaultNet = 44;
  Parse("x\rSEEN-BY: 1/1 2\r\x01PATH: 3/3\r", "2:1/1");
  EXPECT_EQ(4, DefaultZone);
  EXPECT_EQ(44, DefaultNet);
  TSeenByList l;
  AddSeenByAddr(l, "7");  // a bare node takes the thread's defaults
  EXPECT_EQ("4:44/7", AddrToStr(l.entries().at(0)));
  // Put back to zero because later tests in the same thread would otherwise inherit them.
  DefaultZone = 0;
  DefaultNet = 0;
}

TEST(SeenBy, EmptyOrMissingText) {
  TSeenByList s;
  TPathList p;
  // A null pointer is fine with length 0. In the next call the length decides too: the "x" is not
  // looked at.
  EXPECT_EQ(0, ReadSeenByPathLines(nullptr, 0, A("1:1/1"), s, p));
  EXPECT_EQ(0, ReadSeenByPathLines("x", 0, A("1:1/1"), s, p));
  std::string text = "body\r";
  WriteSeenByLines(text, s, 1);
  WritePathLines(text, p, 1);
  EXPECT_EQ("body\r", text);  // no empty SEEN-BY or PATH line
}

TEST(SeenBy, WritingCompressesNets) {
  TSeenByList s;
  for (const char* a : {"2:5020/1", "2:5020/1.7", "2:5020/3", "2:5030/3", "2:5030/4", "1:5040/1"}) s.Add(A(a));
  TPathList p;
  for (const char* a : {"2:5030/4", "2:5020/1", "2:5020/2.1", "2:5020/2", "2:5030/4.1"}) p.Add(A(a));
  std::string text = "end";  // no CR at the end: one is put before the first line
  WriteSeenByLines(text, s, 2);
  WritePathLines(text, p, 2);
  // Points are not written. In SEEN-BY 5020/1 and 5020/1.7 therefore merge into one entry, but
  // PATH repeats the node, hence "2 2" and the second 5030/4.
  EXPECT_EQ("end\rSEEN-BY: 5020/1 3 5030/3 4 5040/1\r\x01PATH: 5030/4 5020/1 2 2 5030/4\r", text);
}

TEST(SeenBy, ZoneOfTheEntries) {
  struct Case {
    uint16_t entry, orig;
    bool fits;
  };
  // By these pairs 3 fits 2, 6 fits 1 and 7 fits 8, but 7 does not go with 2 or 6 in either role.
  // An entry with zone 0 fits.
  for (const Case& c : std::vector<Case>{{2, 2, true}, {3, 2, true}, {7, 2, false}, {2, 7, false}, {6, 1, true},
                                         {6, 7, false}, {7, 8, true}, {99, 99, true}, {0, 2, true}}) {
    EXPECT_EQ(c.fits, SeenByZoneFits(c.entry, c.orig)) << c.entry << " for " << c.orig;
  }
  TSeenByList s;
  for (const char* a : {"2:100/1", "3:100/2", "7:100/3"}) s.Add(A(a));
  TPathList p;
  for (const char* a : {"7:100/3", "2:100/1"}) p.Add(A(a));
  // The same lists are written twice: for zone 2 the entries of zones 2 and 3 come out, for zone 7
  // only 100/3.
  std::string forZone2, forZone7;
  WriteSeenByLines(forZone2, s, 2);
  WritePathLines(forZone2, p, 2);
  WriteSeenByLines(forZone7, s, 7);
  WritePathLines(forZone7, p, 7);
  EXPECT_EQ("SEEN-BY: 100/1 2\r\x01PATH: 100/1\r", forZone2);
  EXPECT_EQ("SEEN-BY: 100/3\r\x01PATH: 100/3\r", forZone7);
}

TEST(SeenBy, LongLinesWrap) {
  TSeenByList s;
  s.Add(A("2:100/1"));
  for (int n = 1000; n <= 1012; ++n) s.Add(A(("2:100/" + std::to_string(n)).c_str()));
  std::string text;
  WriteSeenByLines(text, s, 2);
  ASSERT_EQ(1u, Lines(text).size());
  // "SEEN-BY: 100/1" is 14 characters and each of the 13 further nodes adds a blank and four
  // digits: 14 + 65 = 79. The next node would make it 84 and so starts a new line.
  EXPECT_EQ(79u, Lines(text)[0].size());  // exactly 79 still fits

  s.Add(A("2:100/1013"));
  s.Add(A("2:100/1014"));
  s.Add(A("2:200/1"));
  text.clear();
  WriteSeenByLines(text, s, 2);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("SEEN-BY: 100/1013 1014 200/1", lines[1]);  // a new line starts with a full net/node
  EXPECT_EQ(0u, lines[0].find("SEEN-BY: 100/1 1000 1001 "));

  // PATH lines count the ^A, and wrap the same way.
  TPathList p;
  // Every address has a net of its own, so each is written in full with exactly one slash.
  // Counting the slashes below thus counts the entries.
  for (int n = 0; n < 40; ++n) p.Add(A(("2:" + std::to_string(1000 + n) + "/1").c_str()));
  text = "x\r";
  WritePathLines(text, p, 2);
  lines = Lines(text);
  ASSERT_GT(lines.size(), 2u);
  size_t entries = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), kSeenByLineMax) << lines[i];
    EXPECT_EQ(0u, lines[i].find("\x01PATH: ")) << lines[i];
    for (char ch : lines[i]) entries += ch == '/';
  }
  EXPECT_EQ(40u, entries);
}

TEST(SeenBy, ReadWriteRoundTrip) {
  TSeenByList s;
  TPathList p;
  // All entries are in zone 2 and have no points, so writing loses nothing and the lists can be
  // compared whole. 200 entries spread over nets 5000 to 5006 also force SEEN-BY to wrap.
  for (int n = 0; n < 200; ++n) s.Add(A(("2:" + std::to_string(5000 + n % 7) + "/" + std::to_string(n)).c_str()));
  for (int n = 0; n < 30; ++n) p.Add(A(("2:" + std::to_string(5000 + n % 3) + "/" + std::to_string(n)).c_str()));
  std::string text = "body\r";
  WriteSeenByLines(text, s, 2);
  WritePathLines(text, p, 2);
  Parsed back = Parse(text, "2:1/1");
  // 5 is the length of "body\r": the cut is at the first of the SEEN-BY lines, not the last.
  EXPECT_EQ(5, back.cut);
  EXPECT_EQ(Texts(s.entries()), Texts(back.seenBy.entries()));
  EXPECT_EQ(Texts(p.entries()), Texts(back.path.entries()));
}
