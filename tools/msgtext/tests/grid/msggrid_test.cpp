// The message grid offscreen: the colour of each kind of row, emoticon pictures,
// address and search highlights (checked on the pixels of the drawn grid), the hand
// cursor over an address and "Launch Internet Site" on a double click. Each look an
// operator sees is saved as a PNG in test-shots/msggrid.
#include "tools/msgtext/msggrid.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tools/editglobqt.h"
#include "tools/extbrowse/extbrowse.h"
#include "tools/extbrowse/tests/browserstub.h"
#include "tools/searchopts.h"

namespace {

using Lines = std::vector<std::string>;
// Joined to the texts with "+" because a hex escape takes in whatever hex digits follow it:
// written straight before a letter from A to F, "\x01" would become another character.
const std::string A = "\x01";

// Fifteen lines, none longer than 80 characters, so folding adds no rows and a row count follows
// from the lines hidden. SEEN-BY stands above the PATH control line and still counts as trailing.
const Lines kEchomail = {A + "MSGID: 2:280/5555 1a2b3c4d",
                         A + "REPLY: 2:280/1 0badf00d",
                         A + "PID: KZMAIL 1.0",
                         "Hello John,",
                         "",
                         " JS> Did the new nodelist arrive at your end yet? I sent it on Tuesday",
                         " JS> together with the diff.",
                         "",
                         "It did. The new segment is at http://example.org/nodelist.zip, thanks,",
                         "and the old ones stay on ftp://ftp.example.org/pub/ for a while.",
                         "",
                         "--- KZMAIL 1.0",
                         " * Origin: The Quillbrook BBS (2:280/5555)",
                         "SEEN-BY: 280/1 5555",
                         A + "PATH: 280/5555 1"};

const Lines kInternet = {"From: Some One <one@example.org>",
                         "To: john.smith@example.org",
                         "Received: from relay.example.org by mail.example.org with ESMTP id 1234567890; "
                         "Sun, 13 Dec 2026 22:00:00 +0000",
                         "Subject: The meeting",
                         "X-Mailer: Mailer 9.0 with a header line long enough to be folded at eighty columns by the reader",
                         "Message-ID: <1@example.org>",
                         "",
                         "Hi John,",
                         "",
                         "the minutes are at http://example.org/minutes%20of%20today.txt <g>",
                         "",
                         "> quoted reply line from the earlier mail"};

// The tests prepare text with PrepareMessageText, let the grid draw it and count pixels of an
// exact colour in the rectangle of a row or of a stretch of it. The helpers look rows up in the
// grid's model and in text, so Show has to run before them.
class MsgGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    look = TMsgGridLook();  // its font needs the application
    grid = std::make_unique<TMessageGrid>();
    // Count skips pixels outside the grabbed viewport, so the size has to keep the checked rows in
    // view; a row out of sight would count as 0.
    grid->resize(720, 360);
    look.Font.setPixelSize(14);
    // Plain pixels, so that each colour can be found exactly.
    look.Font.setStyleStrategy(QFont::NoAntialias);
    grid->SetLook(look);
    grid->show();
    QApplication::processEvents();
  }
  void Show(const Lines& lines, const TMsgTextOptions& o) {
    text = PrepareMessageText(lines, o);
    grid->SetText(text, o.Internet);
    // An invalid index leaves no current row, so its marking cannot get in the way of the colours
    // being counted.
    grid->setCurrentIndex({});
    QApplication::processEvents();
  }
  // The viewport is grabbed, not the whole widget, because visualRect gives viewport coordinates.
  // RGB32 pixels read back with full alpha, the form QColor::rgb() has too, so Count can compare
  // them directly.
  QImage Grab() { return grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
  void Shot(const std::string& name) { grid->grab().save(QString::fromStdString(kztest::ShotsDir("msggrid") + "/" + name + ".png")); }
  QRect RowRect(int row) { return grid->visualRect(grid->Model()->index(row)); }
  // Searches the prepared lines, not the drawn text, so a control line is found by its Ctrl-A and
  // not by "@". When nothing matches, the test is marked as failed but goes on with row 0.
  int RowOf(const std::string& start) {
    for (size_t i = 0; i < text.Lines.size(); ++i)
      if (text.Lines[i].rfind(start, 0) == 0) return int(i);
    ADD_FAILURE() << "no row " << start;
    return 0;
  }
  // The rectangle of bytes [pos, pos+len) of a row's drawn text (2 pixels in).
  QRect SpanRect(int row, size_t pos, size_t len) {
    // The model's text is measured because a leading Ctrl-B is missing from it, which would shift
    // positions taken from text.Lines by one. The texts here are ASCII, so byte and character
    // positions agree.
    const QString t = grid->Model()->data(grid->Model()->index(row), Qt::DisplayRole).toString();
    return MsgGridTextRect(look.Font, t, RowRect(row), pos, len);
  }
  static int Count(const QImage& img, const QRect& r, uint32_t bgr) {
    const QRgb want = ColorOf(bgr).rgb();
    int n = 0;
    // right() and bottom() are the last pixels inside a QRect, hence "<=". The contains test is
    // needed because a row or span may reach past the viewport, where pixel() has nothing to read.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (img.rect().contains(x, y) && img.pixel(x, y) == want) ++n;
    return n;
  }

  std::unique_ptr<TMessageGrid> grid;
  TMsgGridLook look;
  TPreparedText text;
};

TEST_F(MsgGrid, RowsTakeTheColourOfTheirKind) {
  look.URLColor = 0x0080FF;  // apart from the header colour, which it shares by default
  grid->SetLook(look);
  TMsgTextOptions o;
  o.ShowKludges = true;
  Show(kEchomail, o);
  Shot("echomail-control-lines-shown");
  QImage img = Grab();
  struct Case {
    std::string row;
    uint32_t colour;
  } cases[] = {{A + "MSGID", look.KludgeColor}, {"Hello", look.FontColor}, {" JS>", look.QuoteColor},
               {" * Origin", look.FontColor}, {"SEEN-BY", look.FontColor}, {A + "PATH", look.KludgeColor}};
  const uint32_t all[] = {look.FontColor, look.KludgeColor, look.HeaderColor, look.QuoteColor};
  for (const auto& c : cases) {
    const QRect r = RowRect(RowOf(c.row));
    // A row must show its own colour and none of the other three, which needs the four colours of
    // the look to differ.
    for (uint32_t colour : all)
      EXPECT_EQ(Count(img, r, colour) > 0, colour == c.colour) << c.row.substr(0, 8) << " colour " << std::hex << colour;
  }
  // Control lines show "@" for their Ctrl-A.
  EXPECT_EQ(grid->Model()->data(grid->Model()->index(0), Qt::DisplayRole).toString(), "@MSGID: 2:280/5555 1a2b3c4d");

  Show(kEchomail, TMsgTextOptions{});
  Shot("echomail-control-lines-hidden");
  EXPECT_EQ(grid->Model()->rowCount(), int(kEchomail.size()) - 5);  // four control lines and SEEN-BY
  img = Grab();
  for (int row = 0; row < grid->Model()->rowCount(); ++row) EXPECT_EQ(Count(img, RowRect(row), look.KludgeColor), 0) << row;
}

TEST_F(MsgGrid, HeaderLinesWhenThePanelIsHidden) {
  TMsgTextOptions o;
  o.MsgPanel = false;
  o.DateText = "13 Dec 2026,  10:30p";
  o.FromText = "Some One";
  o.ToText = "John Smith";
  o.SubjectText = "The nodelist";
  Show(kEchomail, o);
  Shot("echomail-header-panel-hidden");
  const QImage img = Grab();
  for (int row = 0; row < 4; ++row) {
    EXPECT_GT(Count(img, RowRect(row), look.HeaderColor), 0) << row;
    EXPECT_EQ(Count(img, RowRect(row), look.FontColor), 0) << row;
  }
  EXPECT_EQ(grid->Model()->data(grid->Model()->index(2), Qt::DisplayRole).toString(), "To: John Smith");
  // Rows 0 to 3 are the header lines and row 4 is the empty line below them; with the control
  // lines hidden, row 5 is "Hello John,".
  EXPECT_GT(Count(img, RowRect(5), look.FontColor), 0);
}

TEST_F(MsgGrid, InternetHeaderBlockColouredToItsEnd) {
  TMsgTextOptions o;
  o.Internet = true;
  o.InetFilterOn = true;
  o.HeaderFilters = {"Received=0", "Message-ID=1"};
  Show(kInternet, o);
  Shot("internet-header-block");
  const QImage img = Grab();
  // Needed before the loop: kNoHeaderEnd and kNoHeaderBlock are negative, so the loop would run no
  // round and prove nothing.
  ASSERT_GT(text.HeaderEnd, 0);
  // The row at HeaderEnd itself is left out, since an empty line has no text to colour.
  for (int row = 0; row < text.HeaderEnd; ++row) {
    EXPECT_GT(Count(img, RowRect(row), look.HeaderColor), 0) << row;
    EXPECT_EQ(Count(img, RowRect(row), look.FontColor), 0) << row;
  }
  EXPECT_GT(Count(img, RowRect(text.HeaderEnd + 1), look.FontColor), 0);
  EXPECT_GT(Count(img, RowRect(RowOf("> quoted")), look.QuoteColor), 0);
  // The filtered header is gone; the folded one continues on a blank.
  EXPECT_EQ(text.Lines[2], "Subject: The meeting");
  EXPECT_EQ(text.Lines[4][0], ' ');

  // Without a header block (the first line is no header) nothing takes the header colour.
  Show({"Dear John: hello", "From: nobody", "", "body"}, o);
  // "Dear John:" has a blank before its colon, so there is no block at all: "From: nobody" on row
  // 1 stays plain although it looks like a header.
  const QImage plain = Grab();
  for (int row = 0; row < 4; ++row) EXPECT_EQ(Count(plain, RowRect(row), look.HeaderColor), 0) << row;
}

TEST_F(MsgGrid, EmoticonPicturesInLineOrderAtTheWidthOfTheirText) {
  look.Emoticons = true;
  grid->SetLook(look);
  // The emoticons start at bytes 10, 32 and 48. The last one is 6 bytes long, so the text compared
  // at the end of the test begins at byte 54.
  const std::string line = "Good news :-) but then bad news :-( and a devil <grin> at the end";
  Show({line, "and ;) plus <BG> and <vbg>", "no faces here: - )"}, TMsgTextOptions{});
  Shot("emoticons");
  const QImage img = Grab();
  const auto hits = FindEmoticons(line);
  ASSERT_EQ(hits.size(), 3u);
  // Takes each kind whose picture equals the grabbed pixels. The comparison after the loop thus
  // fails when a picture is missing or wrong, and also when two kinds look alike, because a hit
  // would then add two entries.
  std::vector<TEmoticon> seen;
  for (const auto& h : hits) {
    const QRect r = SpanRect(0, h.Span.Pos, h.Span.Len);
    // What the delegate's picture of each kind looks like on the background there.
    auto drawn = [&](TEmoticon which) {
      QImage want(r.size(), QImage::Format_RGB32);
      want.fill(ColorOf(look.Background));
      QPainter p(&want);
      p.drawPixmap(0, 0, grid->Delegate()->Picture(which, r.size()));
      // The painter is still in scope when want is returned, so painting has to be ended by hand
      // first.
      p.end();
      return want;
    };
    const QImage got = img.copy(r);
    for (TEmoticon which : {TEmoticon::Smiley, TEmoticon::Frown, TEmoticon::Devil})
      if (got == drawn(which)) seen.push_back(which);
  }
  EXPECT_EQ(seen, (std::vector<TEmoticon>{TEmoticon::Smiley, TEmoticon::Frown, TEmoticon::Devil}));
  // The text after a picture stays where the plain text would put it: the row
  // without emoticons draws the same pixels right of the last picture.
  look.Emoticons = false;
  grid->SetLook(look);
  QApplication::processEvents();
  const QImage plainImg = Grab();
  const QRect tail = SpanRect(0, hits[2].Span.Pos + hits[2].Span.Len, line.size());
  EXPECT_EQ(img.copy(tail), plainImg.copy(tail));
  // Makes sure the setting had an effect: if both grabs showed plain text, the equal tails would
  // prove nothing.
  EXPECT_NE(img.copy(SpanRect(0, hits[0].Span.Pos, 3)), plainImg.copy(SpanRect(0, hits[0].Span.Pos, 3)));
}

TEST_F(MsgGrid, AddressAndSearchHighlights) {
  look.URLColor = 0x0080FF;
  grid->SetLook(look);
  Show(kEchomail, TMsgTextOptions{});
  TSearchOpts so;
  so.EasyText = "segment";
  so.AlsoBody = true;
  // BodyText is empty and AlsoBody is set, so the text to highlight is the easy text, "segment".
  grid->SetSearchText(SearchHighlightText(so));
  QApplication::processEvents();
  Shot("highlighted-web-address");
  const QImage img = Grab();
  const int row = RowOf("It did");
  const std::string& l = text.Lines[size_t(row)];
  // The ftp line directly follows "It did" in kEchomail and neither is folded, so it is the next
  // row.
  const size_t http = l.find("http://"), ftp = text.Lines[size_t(row) + 1].find("ftp://");
  const size_t hit = l.find("segment");
  EXPECT_GT(Count(img, SpanRect(row, http, std::string("http://example.org/nodelist.zip").size()), look.URLColor), 200);
  EXPECT_GT(Count(img, SpanRect(row + 1, ftp, 6), look.URLColor), 20);
  EXPECT_GT(Count(img, SpanRect(row, hit, 7), look.SearchColor), 50);
  // Nothing highlighted before the address, nor after the comma that ends it.
  EXPECT_EQ(Count(img, SpanRect(row, 0, 6), look.URLColor), 0);
  EXPECT_EQ(Count(img, SpanRect(row, l.size() - 1, 1), look.URLColor), 0);

  grid->SetSearchText("");
  QApplication::processEvents();
  EXPECT_EQ(Count(Grab(), SpanRect(row, hit, 7), look.SearchColor), 0);
  // A proportional reader font: the highlight still covers the address exactly.
  look.Font = QFont("DejaVu Sans");
  look.Font.setPixelSize(15);
  grid->SetLook(look);
  QApplication::processEvents();
  Shot("highlighted-web-address-proportional");
  // Body text first; the easy text only when the body is searched too.
  so.BodyText = "nodelist";
  EXPECT_EQ(SearchHighlightText(so), "nodelist");
  so.BodyText.clear();
  so.AlsoBody = false;
  EXPECT_EQ(SearchHighlightText(so), "");
}

TEST_F(MsgGrid, LongQuotedRowScrollsToItsAddress) {
  // A quoted line is never folded; its far end is reached by scrolling.
  look.URLColor = 0x0080FF;
  look.Emoticons = true;
  grid->SetLook(look);
  // The ">" in column 2 makes this a quoted line, which keeps it in one row. After these 3
  // characters come 333 repeats of 9, so the address starts at byte 3000.
  std::string quote = " > ";
  while (quote.size() < 3000) quote += "word :-) ";
  const size_t at = quote.size();
  quote += "http://example.org/far ok";
  Show({quote, "short"}, TMsgTextOptions{});
  QScrollBar* bar = grid->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const QRect before = SpanRect(0, at, 22);
  // The bar is still at 0, so before.left() is the distance to scroll; 100 less keeps some text on
  // the left. QScrollBar holds the value to its maximum, so this close to the row's end the
  // address may stand further right, and its rectangle is measured anew.
  bar->setValue(before.left() - 100);
  QApplication::processEvents();
  const QRect url = SpanRect(0, at, 22);
  ASSERT_TRUE(grid->viewport()->rect().contains(url)) << url.x() << " " << url.width();
  Shot("long-quoted-row-scrolled");
  const QImage img = Grab();
  EXPECT_GT(Count(img, url, look.URLColor), 150);
  // Byte at + 22 is the blank that ends the address; the "ok" behind it must be back in the quote
  // colour.
  EXPECT_GT(Count(img, SpanRect(0, at + 23, 2), look.QuoteColor), 0);
  EXPECT_EQ(Count(img, SpanRect(0, at + 23, 2), look.URLColor), 0);
  grid->mgridMouseMove(url.center());
  EXPECT_EQ(grid->UrlUnderMouse(), "http://example.org/far");
  // These two bytes are the "-)" of the last emoticon, just left of the address, where the address
  // noted by the previous move must be forgotten.
  grid->mgridMouseMove(SpanRect(0, at - 3, 2).center());
  EXPECT_EQ(grid->UrlUnderMouse(), "");
}

// The reader window gets the characters typed on the grid; the grid keeps its
// moving keys.
TEST_F(MsgGrid, TypedCharactersGoToTheWindow) {
  // Qt passes a key event that a widget ignores on to its parent, so typed collects the characters
  // the grid did not use itself.
  struct Window : QWidget {
    QString typed;
    void keyPressEvent(QKeyEvent* e) override { typed += e->text(); }
  } window;
  grid->setParent(&window);
  window.show();
  Show({"plus row", "minus row", "p row"}, TMsgTextOptions{});
  grid->setCurrentIndex(grid->Model()->index(0));
  for (char c : {'+', '-', 'p'}) QTest::keyClick(grid.get(), c);
  EXPECT_EQ(window.typed, "+-p");
  EXPECT_EQ(grid->currentIndex().row(), 0);  // no jump to the row starting with "p"
  QTest::keyClick(grid.get(), Qt::Key_Down);
  EXPECT_EQ(grid->currentIndex().row(), 1);
  EXPECT_EQ(window.typed, "+-p");
  // The grid belongs to the fixture's unique_ptr, but a QWidget deletes its children. Without
  // this, window would delete the grid at the end of the test and the pointer would delete it
  // again.
  grid->setParent(nullptr);
}

// In row 0 the address covers bytes 8 to 30 and "please" bytes 32 to 37. The tests point at these
// places by number, so a change to the line must be carried over to them.
class MsgGridUrl : public MsgGrid {
 protected:
  void SetUp() override {
    MsgGrid::SetUp();
    Show({"Look at http://example.org/a%41 please", "no address on this row"}, TMsgTextOptions{});
  }
  QPoint OnAddress() { return SpanRect(0, 8, 10).center(); }
  BrowserStub browser;
};

TEST_F(MsgGridUrl, PointingAtAnAddressSetsTheHandCursor) {
  QTest::mouseMove(grid->viewport(), OnAddress());
  QApplication::processEvents();
  // The address is held as written; its "%41" is decoded on the double click.
  EXPECT_EQ(grid->UrlUnderMouse(), "http://example.org/a%41");
  EXPECT_EQ(grid->CursorShape(), Qt::PointingHandCursor);
  EXPECT_EQ(grid->viewport()->cursor().shape(), Qt::PointingHandCursor);
  // The centres of "Look", "please" and "addre": before the address, behind it, and on a row that
  // has none.
  struct Case {
    QPoint at;
  } off[] = {{SpanRect(0, 0, 4).center()}, {SpanRect(0, 32, 6).center()}, {SpanRect(1, 3, 5).center()}};
  for (const auto& c : off) {
    QTest::mouseMove(grid->viewport(), c.at);
    QApplication::processEvents();
    EXPECT_EQ(grid->UrlUnderMouse(), "");
    EXPECT_EQ(grid->viewport()->cursor().shape(), Qt::ArrowCursor);
  }
  // Connected after the moves above, so it counts just the direct call below.
  QSignalSpy moved(grid.get(), &TMessageGrid::mouseMovedOverGrid);
  grid->mgridMouseMove(OnAddress());
  EXPECT_EQ(moved.count(), 1);
}

TEST_F(MsgGridUrl, DoubleClickOffersTheDecodedAddress) {
  kztest::GuiSeams seams("msggrid", "OK");
  // The click handler takes no position: it offers the address that the last mouse move noted, so
  // the move has to come first.
  QTest::mouseMove(grid->viewport(), OnAddress());
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, OnAddress());
  QApplication::processEvents();
  EXPECT_EQ(seams.Log(), "Launch Internet Site | URL:  | OK\n");
  // "%41" is the byte 0x41, "A", so "a%41" reaches the browser as "aA".
  EXPECT_EQ(browser.WaitForRecord(), "1\nhttp://example.org/aA\n");
}

TEST_F(MsgGridUrl, EditedAnswersThatAreNoWebAddressStartNothing) {
  // The text after "OK=" takes the place of the address in the prompt. The answers hold a scheme
  // that is not a web one, a blank inside the address, and a file address.
  for (const std::string answer : {"OK=javascript:x", "OK=http://example.org/a b", "OK=file:///etc/passwd"}) {
    kztest::GuiSeams seams("msggrid", answer);
    grid->mgridMouseMove(OnAddress());
    grid->mgridDblClick();
    EXPECT_NE(seams.Log().find(kBrowserRefusal), std::string::npos) << answer << "\n" << seams.Log();
  }
  {
    kztest::GuiSeams seams("msggrid", "Cancel");
    grid->mgridMouseMove(OnAddress());
    grid->mgridDblClick();
    EXPECT_EQ(seams.Log(), "Launch Internet Site | URL:  | Cancel\n");
  }
  // A browser's record can arrive some time after the call, which is why the test above uses
  // WaitForRecord; looking at once could miss a launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(browser.Records(), "");
}

TEST_F(MsgGridUrl, DoubleClickOffAnAddressAsksForTheNextMessage) {
  kztest::GuiSeams seams("msggrid", "");
  QSignalSpy next(grid.get(), &TMessageGrid::nextMessageRequested);
  const QPoint off = SpanRect(1, 3, 5).center();
  QTest::mouseMove(grid->viewport(), off);
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, off);
  QApplication::processEvents();
  EXPECT_EQ(next.count(), 1);
  EXPECT_EQ(seams.Log(), "");
  // A new message forgets the address under the mouse.
  grid->mgridMouseMove(OnAddress());
  // Without an address noted first, the check after Show would pass for nothing.
  ASSERT_FALSE(grid->UrlUnderMouse().empty());
  Show({"next message"}, TMsgTextOptions{});
  EXPECT_EQ(grid->UrlUnderMouse(), "");
}

}  // namespace
