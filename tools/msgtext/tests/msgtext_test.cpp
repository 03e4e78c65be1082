// The message text preparation and the row helpers of the message grid, as tables.
#include "tools/msgtext/msgtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// TTextSpan, the global one. Inside the unnamed namespace below it would not be found, and
// failures would print raw bytes.
void PrintTo(const TTextSpan& s, std::ostream* os) { *os << "{" << s.Pos << "," << s.Len << "}"; }

namespace {

using Lines = std::vector<std::string>;
const std::string A = "\x01";
// Kept apart from the texts because a hex escape swallows the hex digits behind it: in "\x02Date"
// the "D" and "a" would be read as part of the code.
const std::string B = "\x02";

// "word " repeated to LEN characters (blanks every 5).
std::string Words(size_t len) {
  // The loop overshoots by up to 4 characters and resize cuts back to LEN, which must be at least
  // 1 because back() needs a character.
  std::string s;
  while (s.size() < len) s += "word ";
  s.resize(len);
  // Folding drops trailing blanks, so a text ending in one would come back shorter than it went
  // in. Words(120) would have a blank as its 120th character and gets an "x" there.
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

TEST(SplitMessageLines, BreaksAtCrLfAndCrLf) {
  // CR LF is one break but LF CR is two, so "a\n\rb" has an empty line in the middle. The text
  // "\r\n" gives a single empty line, the one before the break.
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\r\n", {"a"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMessageLines(c.text), c.lines) << c.text;
}

TEST(SplitTextLine, CutPoints) {
  // Columns count from 1. In "a b c defgh ij" the blanks stand in columns 2, 4, 6 and 12; at width
  // 8 the one in column 6 is the last that fits, so the head is the 6 characters "a b c ", its
  // closing blank kept.
  struct Case {
    std::string text;
    size_t width;
    std::string head, tail;
  } cases[] = {
      {"short", 80, "short", ""},
      {"short   ", 80, "short", ""},
      {std::string(80, 'a'), 80, std::string(80, 'a'), ""},
      {std::string(80, 'a') + "   ", 80, std::string(80, 'a'), ""},
      // No blank, "," or ">": cut at the width.
      {std::string(85, 'a'), 80, std::string(80, 'a'), std::string(5, 'a')},
      // The cut keeps the delimiter at the end of the head.
      {"aaaa bbbb", 6, "aaaa ", "bbbb"},
      {"aaaa,bbbb", 6, "aaaa,", "bbbb"},
      {"aa>bbbbbb", 6, "aa>", "bbbbbb"},
      // The last delimiter at or before the width counts, not one after it.
      {"a b c defgh ij", 8, "a b c ", "defgh ij"},
      {"abcdefgh ij", 8, "abcdefgh", " ij"},
      // A delimiter only in the first column is no cut point.
      {" bcdefghij", 6, " bcdef", "ghij"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a result left unset shows: a text that fits must still clear tail.
    std::string head = "junk", tail = "junk";
    SplitTextLine(c.text, c.width, head, tail);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(tail, c.tail) << c.text;
  }
}

TEST(ExtractUrl, AddressRunsToBlankCommaOrAngle) {
  struct Case {
    std::string prefix, line, url;
  } cases[] = {
      {"http://", "see http://example.org/a%41 now", "http://example.org/a%41"},
      {"http://", "<HTTP://Example.org/x>", "HTTP://Example.org/x"},
      {"http://", "a http://x.org/1,http://y.org/2", "http://x.org/1"},
      {"http://", "at the end http://x.org", "http://x.org"},
      {"ftp://", "get ftp://ftp.x.org/f.zip", "ftp://ftp.x.org/f.zip"},
      {"http://", "https://x.org is no http address", ""},
      {"http://", "nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractUrl(c.prefix, c.line), c.url) << c.line;
}

TEST(DecodeUrl, CodesAndTheFirstBrokenOne) {
  // "%41%2x%42" step by step: "%41" becomes "A", the broken "%2x" is dropped and decoding ends, so
  // "%42" is copied as it stands. A code cut short by the end of the text, as in "end%4", is
  // dropped the same way.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://example.org/a%41", "http://example.org/aA"},
      {"%41%2x", "A"},
      {"%41%2x%42", "A%42"},  // decoding stops at the broken code
      {"a%7e%7E", "a~~"},
      {"a%zzb", "ab"},
      {"end%4", "end"},
      {"end%", "end"},
      {"no codes", "no codes"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUrl(c.in), c.out) << c.in;
}

TEST(LineKind, ColourOfEachRow) {
  // A ">" in the first six columns goes before the header block, as "> quoted header" shows. With
  // a header end of 4, row 2 is a header row and row 5 is text; -1 and -2 lie below any row index,
  // so they colour nothing.
  struct Case {
    std::string line;
    int row, headerEnd;
    bool internet;
    TLineKind kind;
  } cases[] = {
      {"plain", 0, -1, false, TLineKind::Text},
      {A + "MSGID: 1:2/3 abc", 0, -1, false, TLineKind::Kludge},
      {B + "From: Jo", 0, -1, false, TLineKind::Header},
      {" JS> quoted", 3, -1, false, TLineKind::Quote},
      {"12345>", 3, -1, false, TLineKind::Quote},
      {"123456> no quote past column 6", 3, -1, false, TLineKind::Text},
      {"From: x", 2, 4, true, TLineKind::InetHeader},
      {"body", 5, 4, true, TLineKind::Text},
      {"From: x", 2, 4, false, TLineKind::Text},  // header end counts in Internet conferences only
      {"From: x", 0, -2, true, TLineKind::Text},
      {"> quoted header", 1, 4, true, TLineKind::Quote},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LineKindOf(c.line, c.row, c.headerEnd, c.internet), c.kind) << c.line << " row " << c.row;
  EXPECT_EQ(DisplayLineText(A + "MSGID: x"), "@MSGID: x");
  EXPECT_EQ(DisplayLineText(B + "Date: x"), "Date: x");
  // Just a leading control byte is changed; one further on stays in the text.
  EXPECT_EQ(DisplayLineText("a" + A), "a" + A);
}

TEST(RowSpans, AddressesHttpFirstThenFtpAndSearchHits) {
  const std::string line = "ftp://f.org/x and http://a.org/1, HTTP://b.org>";
  std::vector<TTextSpan> want = {{18, 14}, {34, 12}, {0, 13}};
  EXPECT_EQ(FindUrlSpans(line), want);
  EXPECT_EQ(SpanText(line, want[1]), "HTTP://b.org");
  EXPECT_EQ(FindTextSpans("Abc abc ABCabc", "abc"), (std::vector<TTextSpan>{{0, 3}, {4, 3}, {8, 3}, {11, 3}}));
  // The search goes on behind a hit, not one byte further, so the overlapping match at 1 is passed
  // over.
  EXPECT_EQ(FindTextSpans("aaaa", "aa"), (std::vector<TTextSpan>{{0, 2}, {2, 2}}));
  EXPECT_TRUE(FindTextSpans("abc", "").empty());
}

TEST(Emoticons, FoundInLineOrder) {
  // Holds each entry of the emoticon table once. ":-(" stands before ":-)", against the order of
  // the table, so the hits have to be ordered by position.
  const std::string line = "ok :-( then ;) and :-) <GRIN> <vbg> <g> ;-) <bg>";
  std::vector<TEmoticon> pics;
  std::vector<size_t> at;
  for (const auto& h : FindEmoticons(line)) {
    pics.push_back(h.Picture);
    at.push_back(h.Span.Pos);
  }
  using E = TEmoticon;
  EXPECT_EQ(pics, (std::vector<E>{E::Frown, E::Smiley, E::Smiley, E::Devil, E::Devil, E::Devil, E::Smiley, E::Devil}));
  EXPECT_EQ(at, (std::vector<size_t>{3, 12, 19, 23, 30, 36, 40, 44}));
  auto smileThenFrown = FindEmoticons("a :-) b :-( c");
  // The lines below index the result, so a wrong count must stop the test here.
  ASSERT_EQ(smileThenFrown.size(), 2u);
  EXPECT_EQ(smileThenFrown[0], (TEmoticonHit{{2, 3}, E::Smiley}));
  EXPECT_EQ(smileThenFrown[1], (TEmoticonHit{{8, 3}, E::Frown}));
  EXPECT_FALSE(FindEmoticon("no faces :- ) here").has_value());
}

// ---- PrepareMessageText ----

TMsgTextOptions Echo() { return TMsgTextOptions{}; }
// The switch and the list are separate so that a list can be present while the filter is off, as
// in Inet(false, {"Received=0"}).
TMsgTextOptions Inet(bool filter = false, std::vector<std::string> filters = {}) {
  TMsgTextOptions o;
  o.Internet = true;
  o.InetFilterOn = filter;
  o.HeaderFilters = std::move(filters);
  return o;
}

TEST(PrepareMessageText, ControlLinesNotedAndHidden) {
  // The PATH line stands below SEEN-BY, yet SEEN-BY still counts as trailing, so four of the ten
  // lines are left.
  const Lines text = {A + "MSGID: 2:280/1 11111111", A + "PID: x", A + "MSGID: 2:280/1 22222222",
                      A + "REPLY: 2:280/2 33333333", "Hello", "", "--- x", " * Origin: here (2:280/1)",
                      "SEEN-BY: 280/1 2", A + "PATH: 280/1"};
  TPreparedText t = PrepareMessageText(text, Echo());
  EXPECT_EQ(t.Lines, (Lines{"Hello", "", "--- x", " * Origin: here (2:280/1)"}));
  // The last of a kind wins; the closing PATH line is hidden like the others.
  EXPECT_EQ(t.Kludges.MsgId, A + "MSGID: 2:280/1 22222222");
  EXPECT_EQ(t.Kludges.Reply, A + "REPLY: 2:280/2 33333333");
  EXPECT_EQ(t.HeaderEnd, kNoHeaderEnd);

  TMsgTextOptions show = Echo();
  show.ShowKludges = true;
  TPreparedText all = PrepareMessageText(text, show);
  // Showing the control lines changes what stays in Lines, not what is noted: MsgId is filled in
  // both runs.
  EXPECT_EQ(all.Lines, text);
  EXPECT_EQ(all.Kludges.MsgId, A + "MSGID: 2:280/1 22222222");

  // Kinds compare case-sensitively from the second character; kept lines are cut to 80.
  TPreparedText cut = PrepareMessageText({A + "msgid: lower", A + "MSGID: " + std::string(100, 'z'), "x"}, Echo());
  // The line is 108 characters long, 8 for Ctrl-A and "MSGID: " and 100 of "z"; kKludgeCap cuts it
  // to 80 with the Ctrl-A counted.
  EXPECT_EQ(cut.Kludges.MsgId.size(), 80u);
  EXPECT_EQ(cut.Kludges.MsgId.substr(0, 8), A + "MSGID: ");
}

TEST(PrepareMessageText, SeenByRemovedAtTheEndOnly) {
  // Lines are taken off from the end: both closing SEEN-BY lines go, the Origin line ends the run,
  // and so the SEEN-BY in the middle stays as body text.
  const Lines text = {"Body", "SEEN-BY: 1/1 in the middle", "", "More", " * Origin: o (1:1/1)",
                      "SEEN-BY: 280/1", "SEEN-BY: 280/2"};
  EXPECT_EQ(PrepareMessageText(text, Echo()).Lines,
            (Lines{"Body", "SEEN-BY: 1/1 in the middle", "", "More", " * Origin: o (1:1/1)"}));
  // A trailing empty line does not end the scan; one above the SEEN-BY lines does.
  EXPECT_EQ(PrepareMessageText({"a", "", "SEEN-BY: 1/1", ""}, Echo()).Lines, (Lines{"a", "", ""}));
  TMsgTextOptions show = Echo();
  show.ShowKludges = true;
  EXPECT_EQ(PrepareMessageText(text, show).Lines, text);
}

TEST(PrepareMessageText, Voice) {
  const Lines text = {A + "MMEWAV voice.wav", "Listen"};
  TMsgTextOptions o = Echo();
  // The marker alone is not enough, Voice needs the attachment as well; the last check shows that
  // an attachment without a marker does not set it either.
  EXPECT_FALSE(PrepareMessageText(text, o).Voice);
  o.HasAttachment = true;
  TPreparedText t = PrepareMessageText(text, o);
  EXPECT_TRUE(t.Voice);
  EXPECT_EQ(t.Kludges.Voice, A + "MMEWAV voice.wav");
  EXPECT_FALSE(PrepareMessageText({"no marker"}, o).Voice);
}

TEST(PrepareMessageText, BodyLinesFoldAt80) {
  // 120 characters, blanks every 5: the cut falls after the blank at column 80.
  const std::string long120 = Words(120);
  TPreparedText t = PrepareMessageText({long120, "next line", "last"}, Echo());
  ASSERT_EQ(t.Lines.size(), 3u);
  EXPECT_EQ(t.Lines[0], long120.substr(0, 80));
  // The 40 characters cut off go in front of the next line with a blank between, 50 in all, which
  // fits. That row leaves no overflow, so "last" stays as it is.
  EXPECT_EQ(t.Lines[1], long120.substr(80) + " next line");
  EXPECT_EQ(t.Lines[2], "last");

  // A cut at the last "," or ">" at or before 80.
  std::string comma = std::string(70, 'a') + "," + std::string(49, 'b');
  t = PrepareMessageText({comma, "x"}, Echo());
  // The comma is in column 71, so the head ends there, short of 80, and the 49 "b" move on to the
  // next line.
  EXPECT_EQ(t.Lines, (Lines{std::string(70, 'a') + ",", std::string(49, 'b') + " x"}));

  // The overflow runs on through following lines, each folded in turn.
  t = PrepareMessageText({Words(200), Words(60)}, Echo());
  // The first line still has 120 characters after its first cut, more than a row holds, so one cut
  // for each input line would not do.
  for (const auto& l : t.Lines) EXPECT_LE(l.size(), 80u) << l;

  // The last line is folded too.
  t = PrepareMessageText({"first", long120}, Echo());
  // No line follows to take the overflow, so it becomes a row of its own.
  EXPECT_EQ(t.Lines, (Lines{"first", long120.substr(0, 80), long120.substr(80)}));

  // Quoted lines are never folded.
  const std::string quote = " JS> " + Words(115);
  // At 120 characters the quote stays one row and passes nothing on to "x".
  EXPECT_EQ(PrepareMessageText({quote, "x"}, Echo()).Lines, (Lines{quote, "x"}));
}

TEST(PrepareMessageText, HugeLinesFoldWithNothingLost) {
  std::string huge;
  // Mixes the cut points: every third piece has no blank behind it and every seventh is "a,b>c". A
  // cut just before that piece leaves a row with ">" in column 4, which looks quoted but must
  // still be folded.
  for (int i = 1; huge.size() < 200000; ++i) huge += (i % 7 ? "word" : "a,b>c") + std::string(i % 3 ? " " : "");
  huge += "end";  // trailing blanks are dropped by folding
  struct Case {
    bool internet;
    std::string line;
    std::string cont;  // what each continuation row starts with
  } cases[] = {{false, huge, ""}, {false, std::string(100000, 'z'), ""}, {true, "X-Big: " + huge, " "}};
  for (const auto& c : cases) {
    TMsgTextOptions o = c.internet ? Inet() : Echo();
    // The empty line takes no overflow, so the folded rows are those before the last two, "" and
    // "end". The 100000 "z" offer no delimiter to cut at and make 1250 rows of 80.
    TPreparedText t = PrepareMessageText({c.line, "", "end"}, o);
    // The checks below read size() - 2, which could wrap around on a shorter result.
    ASSERT_GE(t.Lines.size(), 3u);
    std::string joined;
    for (size_t i = 0; i + 2 < t.Lines.size(); ++i) {
      const std::string& row = t.Lines[i];
      ASSERT_LE(row.size(), 80u) << i;
      ASSERT_FALSE(row.empty()) << i;
      // Header folding puts a blank in front of continuation rows, which is taken off here. The
      // cuts keep their delimiters, so the joined rows must equal the input byte for byte.
      joined += i > 0 ? row.substr(c.cont.size()) : row;
    }
    // Compared by size and first difference: the texts are too long to print.
    const size_t diff = std::mismatch(joined.begin(), joined.end(), c.line.begin(), c.line.end()).first - joined.begin();
    EXPECT_EQ(joined.size(), c.line.size()) << c.internet;
    // Equal sizes and a first difference at the very end together mean equal texts. A failure
    // prints up to 60 characters, starting 20 before the difference, or at the start when it lies
    // nearer.
    EXPECT_EQ(diff, c.line.size()) << c.internet << " " << joined.substr(diff > 20 ? diff - 20 : 0, 60);
    EXPECT_EQ(t.Lines[t.Lines.size() - 2], "");
    EXPECT_EQ(t.Lines.back(), "end");
  }
}

TEST(PrepareMessageText, OverflowKeepsParagraphsQuotesAndControlLines) {
  const std::string long120 = Words(120);
  const std::string head = long120.substr(0, 80), rest = long120.substr(80);
  // Without this the PATH case would lose its line and could not show that a control line takes no
  // overflow.
  TMsgTextOptions show = Echo();
  show.ShowKludges = true;
  struct Case {
    std::string next;
  } cases[] = {{""}, {" JS> quoted"}, {A + "PATH: 1/1"}};
  for (const auto& c : cases) {
    TPreparedText t = PrepareMessageText({long120, c.next, "end"}, show);
    // The 40 characters left over become a row of their own instead of running into an empty line,
    // a quote or a control line.
    EXPECT_EQ(t.Lines, (Lines{head, rest, c.next, "end"})) << c.next;
  }
}

TEST(PrepareMessageText, HeaderLinesInFrontWhenThePanelIsHidden) {
  TMsgTextOptions o = Echo();
  o.MsgPanel = false;
  o.DateText = "13 Dec 2026,  10:30p";
  o.FromText = "Jo Reader";
  o.ToText = "All";
  o.SubjectText = "Hello";
  TPreparedText t = PrepareMessageText({A + "MSGID: 1:1/1 1", "Body"}, o);
  EXPECT_EQ(t.Lines, (Lines{B + "Date: 13 Dec 2026,  10:30p", B + "From: Jo Reader", B + "To: All",
                            B + "Subject: Hello", "", "Body"}));
  // The Ctrl-B alone gives these rows their kind: outside Internet conferences HeaderEnd is
  // kNoHeaderEnd and colours nothing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LineKindOf(t.Lines[size_t(i)], i, t.HeaderEnd, false), TLineKind::Header);
}

TEST(PrepareMessageText, InternetHeadersNoted) {
  // Values stand with no blank after the colon, with two, and with blanks at the end; the noted
  // ones come out trimmed. The second From and the To below the empty line must not replace the
  // first ones.
  const Lines text = {"From: Some One <one@x.org>", "To:two@x.org", "Reply-To:  back@x.org",
                      "MESSAGE-ID:  <id@x.org>  ", "From: second@x.org", "", "To: body@x.org"};
  TPreparedText t = PrepareMessageText(text, Inet());
  EXPECT_EQ(t.Inet.From, "Some One <one@x.org>");
  EXPECT_EQ(t.Inet.To, "two@x.org");
  EXPECT_EQ(t.Inet.ReplyTo, "back@x.org");
  EXPECT_EQ(t.Inet.MessageId, "<id@x.org>");
  EXPECT_EQ(t.HeaderEnd, 5);
  // Trimming touches the noted copies; the rows keep their blanks.
  EXPECT_EQ(t.Lines, text);
  // A value written straight after the colon keeps its first character.
  t = PrepareMessageText({"From:one@x.org", "Reply-To:back@x.org", "", "b"}, Inet());
  EXPECT_EQ(t.Inet.From, "one@x.org");
  EXPECT_EQ(t.Inet.ReplyTo, "back@x.org");
  // Control lines of an Internet message are neither noted nor hidden.
  t = PrepareMessageText({"From: a", "", A + "MSGID: 1"}, Inet());
  EXPECT_EQ(t.Lines.size(), 3u);
  EXPECT_TRUE(t.Kludges.MsgId.empty());
}

TEST(PrepareMessageText, HeaderEnd) {
  // "Hello there: no header" has a blank before its colon and "NoBlankAtAll:x" has no blank, so
  // neither opens a block. A quoted line inside a block gives kNoHeaderEnd even though an empty
  // line follows. In the last case the name, the 72 "h" and a blank fill 80 columns, and the
  // continuation " ab>cd" has ">" in column 4.
  struct Case {
    Lines text;
    int headerEnd;
  } cases[] = {
      {{"From: a", "To: b", "", "body"}, 2},
      {{"From: a", "To: b", " ", "body"}, 2},  // a line of one blank ends the block
      {{"Hello there: no header", "", "body"}, kNoHeaderBlock},
      {{"NoBlankAtAll:x", "", "body"}, kNoHeaderBlock},
      {{"From: a", "> quoted", "", "body"}, kNoHeaderEnd},
      {{"From: a", "To: b"}, kNoHeaderEnd},
      // A folded header's continuation that looks quoted still belongs to the block.
      {{"X-Long:" + std::string(72, 'h') + " ab>cd", "", "body"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(PrepareMessageText(c.text, Inet()).HeaderEnd, c.headerEnd) << c.text[0];

  TMsgTextOptions hidden = Inet();
  hidden.MsgPanel = false;
  TPreparedText t = PrepareMessageText({"From: a", "To: b", "", "body"}, hidden);
  // Four header lines and an empty one go in front, which moves the end from 2 to 2 + 5 = 7. The
  // empty line at row 4 must not be taken for the end of the block.
  EXPECT_EQ(t.HeaderEnd, 7);
  EXPECT_EQ(t.Lines[5], "From: a");
  EXPECT_EQ(LineKindOf(t.Lines[6], 6, t.HeaderEnd, true), TLineKind::InetHeader);
  EXPECT_EQ(LineKindOf(t.Lines[8], 8, t.HeaderEnd, true), TLineKind::Text);
}

TEST(PrepareMessageText, LongHeaderFoldedOrHiddenWithItsContinuations) {
  const std::string received = "Received: " + Words(190);
  const Lines text = {"From: a@x.org", received, " by relay.x.org; continued", "Subject: s", "", "Body"};
  TPreparedText t = PrepareMessageText(text, Inet());
  // Starts behind "From:" and walks over the rows of Received and of the continuation line that
  // came with it. After the loop i is the row of "Subject: s", so the empty line is i + 1 and
  // "Body" is i + 2.
  size_t i = 1;
  std::string joined;
  for (; i < t.Lines.size() && t.Lines[i] != "Subject: s"; ++i) {
    EXPECT_LE(t.Lines[i].size(), 80u) << i;
    // Row 1 opens the header; the rows after it must start with a blank to read as its
    // continuation.
    if (i > 1) {
      EXPECT_EQ(t.Lines[i][0], ' ') << i;
    }
    joined += t.Lines[i];
  }
  EXPECT_GE(i, 4u);  // 200 characters make at least three rows
  EXPECT_EQ(t.HeaderEnd, static_cast<int>(i) + 1);
  EXPECT_EQ(t.Lines[i + 2], "Body");

  // A false filter entry hides the header and the continuation lines that follow it.
  for (const char* entry : {"received=0", "Received=no", "RECEIVED=off", "Received=False"}) {
    // "X-Mailer=1" stands first to show that the search goes on past an entry for another header.
    // Names match without regard to case, and "0", "no", "off" and "False" count as false.
    t = PrepareMessageText(text, Inet(true, {"X-Mailer=1", entry}));
    EXPECT_EQ(t.Lines, (Lines{"From: a@x.org", "Subject: s", "", "Body"})) << entry;
    // The hidden rows are not counted, so the end is at 2. The checks after the loop measure
    // against this result of four rows: with Received kept, its rows add another four.
    EXPECT_EQ(t.HeaderEnd, 2) << entry;
  }
  // True entries, an entry without a name, or the filter off hide nothing.
  for (const auto& o : {Inet(true, {"Received=1"}), Inet(true, {"Received="}), Inet(true, {"Received"}),
                        Inet(true, {"=0"}), Inet(false, {"Received=0"})})
    EXPECT_EQ(PrepareMessageText(text, o).Lines.size(), t.Lines.size() + 4) << o.HeaderFilters[0];
  // The first matching entry decides; a hidden header is still noted.
  t = PrepareMessageText({"From: a@x.org", "To: b", "", "x"}, Inet(true, {"From=0", "From=1"}));
  EXPECT_EQ(t.Lines, (Lines{"To: b", "", "x"}));
  EXPECT_EQ(t.Inet.From, "a@x.org");
  // Lines below the header block are not filtered.
  t = PrepareMessageText({"To: b", "", "From: body"}, Inet(true, {"From=0"}));
  EXPECT_EQ(t.Lines, (Lines{"To: b", "", "From: body"}));
}

}  // namespace
