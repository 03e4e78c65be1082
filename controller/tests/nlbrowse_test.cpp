// The nodelist browser and the manual poll dialog over a compiled nodelist of 50,000
// generated entries.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QLabel>
#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QTest>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "common/isam/filer.h"
#include "controller/manualpoll.h"
#include "controller/portprop.h"
#include "controller/termwin.h"
#include "controller/tracewin.h"
#include "controller/nlbrowse.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "gui/tests/helpwalk.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the XXXXXX in place, hence the writable std::string buffer. The directory
// exists on return and belongs to the caller, who must remove it.
fs::path MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("kz_") + tag + "_XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Zone 1: nets 2..11, nodes 3..502. Zone 2: nets 1..89 and 250, nodes 1..500. One
// "Smith, John" at 2:250/77; the others "Able Sysop<n>".
constexpr int kEntries = 50000;

// Entries are added in address order and numbered from 0, and the tests rely on that number. Zone
// 1 takes 0 to 4999 (10 nets of 500), and net i of zone 2 starts at 5000 + (i - 1) * 500. So 2:6/1
// is number 7500, and 2:250/77 is 49500 + 76 = 49576, the number seen in its phone and system
// name. Changing the loops shifts these expected texts.
void WriteNodelist(const fs::path& dir, int entries) {
  TNodelistWriter w(dir.string() + "/");
  ASSERT_TRUE(w.Begin()) << w.Error();
  int n = 0;
  auto add = [&](uint16_t zone, uint16_t net, uint16_t node) {
    TNlWriterNode e;
    e.Addr = {zone, net, node, 0};
    // Names go in with underscores and are read back with spaces, so the tests look for "Smith,
    // John" and "System 49576".
    e.Sysop = (zone == 2 && net == 250 && node == 77) ? "Smith,_John" : "Able_Sysop" + std::to_string(n);
    e.Phone = "1-555-" + std::to_string(n);
    e.SystemName = "System_" + std::to_string(n);
    e.Location = "Town_" + std::to_string(net);
    // ASSERT leaves only this lambda, not WriteNodelist. A refused entry is not counted in n, and
    // the loops go on to the next address.
    ASSERT_TRUE(w.Add(e)) << w.Error();
    ++n;
  };
  for (uint16_t net = 2; net <= 11 && n < entries; ++net)
    for (uint16_t node = 3; node <= 502 && n < entries; ++node) add(1, net, node);
  // The ninetieth round jumps from net 89 to net 250, which leaves a gap in the net numbers and
  // still keeps the addresses ascending.
  for (uint16_t i = 1; i <= 90 && n < entries; ++i) {
    const uint16_t net = i == 90 ? 250 : i;
    for (uint16_t node = 1; node <= 500 && n < entries; ++node) add(2, net, node);
  }
  ASSERT_TRUE(w.Install()) << w.Error();
  // The count proves that the loops could supply as many entries as were asked for. With 3 entries
  // the list is just 1:2/3 to 1:2/5.
  ASSERT_EQ(w.Entries(), static_cast<uint32_t>(entries));
}

// NodeListPath is given without a closing slash and WorkPath with one. The main address 2:250/1
// supplies the zone and net that a short search text such as "250" or "5/250" leaves out.
TKZConfig ConfigFor(const fs::path& nodelist, const fs::path& work) {
  TKZConfig cfg{};
  cfg.NodeListPath = nodelist.string();
  cfg.WorkPath = work.string() + "/";
  cfg.MainAddr.address = {2, 250, 1, 0};
  return cfg;
}

// Environment of the test seams for one test.
struct SeamEnv {
  fs::path log;
  // Points the dialog seams at a log in the test's own directory and at a comma-separated list of
  // answers, used up one per dialog. Screenshots are asked for only when KZ_CONTROLLER_SHOTS is
  // set outside the test.
  SeamEnv(const fs::path& dir, const char* answers) : log(dir / "dialogs.log") {
    setenv("KZ_TEST_DIALOGS", log.c_str(), 1);
    setenv("KZ_TEST_ANSWERS", answers, 1);
    if (const char* shots = std::getenv("KZ_CONTROLLER_SHOTS")) setenv("KZ_TEST_SHOTS", shots, 1);
  }
  ~SeamEnv() {
    // The seam starts its list again only when the variable changes: leave it reset.
    setenv("KZ_TEST_ANSWERS", "-", 1);
    // This call makes the seam notice the "-" while it is still set. Without it, two tests in a
    // row that both use "OK" would look like one unchanged list, already used up by the first.
    NextTestAnswer();
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    unsetenv("KZ_TEST_SHOTS");
  }
  // Gives an empty string when no dialog has written the log yet, because a stream that failed to
  // open reads as ended. Tests use this to show that no window came up.
  std::string Text() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The 50,000 entries are written once for the whole suite and shared, so a test must not change
// them. Tests that need another nodelist build their own directory. The work directory and the
// configuration are new for each test.
class NlBrowseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The ISAM engine belongs to the process, not to this suite, so it is started only if nothing
    // has started it before.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    dir_ = new fs::path(MakeTempDir("nlbrowse"));
    WriteNodelist(*dir_, kEntries);
  }
  static void TearDownTestSuite() {
    // The lookup is closed before its directory is deleted, so that it does not outlive the files
    // it reads.
    CloseNodelistLookup();
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    work_ = MakeTempDir("nlwork");
    cfg_ = ConfigFor(*dir_, work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  // Static because SetUpTestSuite runs before any test object exists. It is valid only between the
  // suite's set-up and teardown.
  static fs::path* dir_;
  fs::path work_;
  TKZConfig cfg_{};
};
fs::path* NlBrowseTest::dir_ = nullptr;

// Only the point varies: 0 stands for the node itself and is not printed (2:250/123), while 4
// gives 2:250/123.4.
TNodelistRec Entry(uint16_t point) {
  TNodelistRec e{};
  e.Zone = 2;
  e.Net = 250;
  e.Node = 123;
  e.Point = point;
  e.Sysop = "John Smith";
  e.Phone = "1-555-0123";
  e.Location = "Tarnhaven";
  e.SystemName = "The Brakken Board";
  return e;
}

}  // namespace

// The columns are 16, 31, 31 and 50 characters wide, 128 in all. "The Brakken Board" has 17
// characters, so 33 spaces follow it; "System Name" has 11 and gets 39. Header and rows must share
// these widths or the titles no longer stand over their columns.
TEST(NlBrowseTexts, HeaderAndRowsAreFixedColumnsOf128) {
  const std::string header = NlBrowseHeader();
  EXPECT_EQ(header,
            "Node Address    Sysop Name                     Location                       System Name" +
                std::string(39, ' '));
  EXPECT_EQ(header.size(), 128u);
  EXPECT_EQ(NlBrowseRow(Entry(0)),
            "2:250/123       John Smith                     Tarnhaven                      The Brakken Board" +
                std::string(33, ' '));
  EXPECT_EQ(NlBrowseRow(Entry(4)),
            "2:250/123.4     John Smith                     Tarnhaven                      The Brakken Board" +
                std::string(33, ' '));
  EXPECT_EQ(NlBrowseRow(Entry(4)).size(), 128u);
  // Long fields push the row past 128: it is cut.
  TNodelistRec wide = Entry(0);
  // The first three columns take 78 characters, so this row would be 278 long if it were not cut.
  wide.SystemName = std::string(200, 'S');
  EXPECT_EQ(NlBrowseRow(wide).size(), 128u);
  EXPECT_EQ(NlBrowseLabel1(Entry(4)), "John Smith,  2:250/123.4,  1-555-0123");
  EXPECT_EQ(NlBrowseLabel2(Entry(0)), "The Brakken Board,  Tarnhaven");
}

TEST(NlBrowseSearch, TextsBecomeIndexAndKey) {
  // Supplies the missing parts of an address: "250" becomes 2:250/250, and "5/250" takes only the
  // zone and becomes 2:5/250.
  const TFtnAddr main{2, 250, 1, 0};
  struct Case {
    const char* text;
    int32_t keyNr;
    // A net without a node, "1:2", gives just the first four characters of the key. As a prefix it
    // sorts before every node of the net, so the search lands on the net's first entry.
    std::string key;
  } cases[] = {
      {"250", kNlAddrIndex, NlAddrKey(2, 250, 250, 0)},
      {"5/250", kNlAddrIndex, NlAddrKey(2, 5, 250, 0)},
      {"1:2/3.4", kNlAddrIndex, NlAddrKey(1, 2, 3, 4)},
      {"1:2", kNlAddrIndex, NlAddrKey(1, 2, 0, 0).substr(0, 4)},
      {"smith", kNlSysopIndex, NlSysopKey("SMITH")},
      {"Smith, John", kNlSysopIndex, NlSysopKey("SMITH, JOHN")},
  };
  for (const auto& c : cases) {
    const auto s = NlSearchFor(c.text, main);
    // Stops here if the text gave no search, since the next lines dereference the result.
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->KeyNr, c.keyNr) << c.text;
    EXPECT_EQ(s->Key, c.key) << c.text;
  }
  // An empty text is no search at all, rather than a search for the first key.
  EXPECT_FALSE(NlSearchFor("", main));
}

// A search moves to the first key at or after the wanted one, and the kind of text picks the sort
// order. Net 1:3 ends at node 502, so "1:3/600" lands on 1:4/3. "smith" is a prefix that sorts
// after all the "Able Sysop" names and finds the one Smith.
TEST_F(NlBrowseTest, SearchesFindNodesAndSysops) {
  TNLBrowser b(cfg_);
  ASSERT_TRUE(b.Open()) << b.Message();
  ASSERT_TRUE(b.Show(""));
  EXPECT_EQ(NlEntryAddress(b.Selected()), "1:2/3");  // the first row
  EXPECT_TRUE(b.SortSysopEnabled());

  struct Case {
    const char* text;
    const char* address;
    int32_t sort;
  } cases[] = {
      {"250", "2:250/250", kNlAddrIndex},
      {"5/250", "2:5/250", kNlAddrIndex},
      {"1:2", "1:2/3", kNlAddrIndex},
      {"1:3/600", "1:4/3", kNlAddrIndex},  // the next key after a missing one
      {"smith", "2:250/77", kNlSysopIndex},
      {"2:89/500", "2:89/500", kNlAddrIndex},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(b.SearchNodelist(c.text)) << c.text << ": " << b.Message();
    EXPECT_EQ(NlEntryAddress(b.Selected()), c.address) << c.text;
    EXPECT_EQ(b.Sort(), c.sort) << c.text;
  }
  // The table ended on 2:89/500 in address order, so the sysop is searched again to give the
  // failing searches below a known starting place.
  ASSERT_TRUE(b.SearchNodelist("smith"));
  EXPECT_EQ(b.Selected().Sysop.str(), "Smith, John");
  EXPECT_EQ(b.Label1(), "Smith, John,  2:250/77,  1-555-49576");

  // Past the last key: the message, and the cursor stays where it was.
  EXPECT_FALSE(b.SearchNodelist("2:250/65000"));
  EXPECT_EQ(b.Message(), "Search operation failed");
  EXPECT_FALSE(b.SearchNodelist("ZZZZ"));
  EXPECT_EQ(b.Message(), "Search operation failed");
  // Reads the selection again from the cursor, which shows that the cursor itself did not move,
  // not just the stored entry.
  b.ShowCurrentNode();
  EXPECT_EQ(NlEntryAddress(b.Selected()), "2:250/77");
}

TEST_F(NlBrowseTest, GridPagesAndStepsBothWays) {
  // Ten rows a page make the positions easy to follow: the first page holds 1:2/3 to 1:2/12.
  TNLBrowser b(cfg_, 10);
  ASSERT_TRUE(b.Open()) << b.Message();
  TIsamBrowser& g = *b.Grid();
  ASSERT_TRUE(g.First());
  ASSERT_EQ(g.Page().size(), 10u);
  EXPECT_EQ(g.Page()[0].Text.substr(0, 6), "1:2/3 ");
  EXPECT_FALSE(g.Up());  // already at the first key
  EXPECT_TRUE(g.PageDown());
  EXPECT_EQ(g.Page()[0].Text.substr(0, 7), "1:2/13 ");
  EXPECT_TRUE(g.PageUp());
  EXPECT_EQ(g.Page()[0].Text.substr(0, 6), "1:2/3 ");
  // Nine steps take the cursor from row 0 to row 9. The tenth scrolls the page by one, so 1:2/4 is
  // on top and the cursor stays on the bottom row, now 1:2/13.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.Down());
  EXPECT_EQ(g.CursorRow(), 9);
  EXPECT_EQ(g.Current().Text.substr(0, 7), "1:2/13 ");
  EXPECT_EQ(g.Page()[0].Text.substr(0, 6), "1:2/4 ");

  ASSERT_TRUE(g.Last());
  EXPECT_EQ(g.Page().size(), 10u);
  EXPECT_EQ(g.CursorRow(), 9);
  EXPECT_EQ(g.Current().Text.substr(0, 10), "2:250/500 ");
  EXPECT_FALSE(g.Down());
  EXPECT_TRUE(g.Up());
  EXPECT_EQ(g.Current().Text.substr(0, 10), "2:250/499 ");

  // Near the end a found key still shows a full page, the cursor on it.
  ASSERT_TRUE(b.SearchNodelist("2:250/498"));
  EXPECT_EQ(g.Page().size(), 10u);
  EXPECT_EQ(g.Current().Text.substr(0, 10), "2:250/498 ");
  // The last full page is 2:250/491 to 2:250/500, so 498 stands on row 7 counted from 0.
  EXPECT_EQ(g.CursorRow(), 7);

  // Walking the whole index a page at a time meets every entry once.
  ASSERT_TRUE(g.First());
  size_t seen = g.Page().size();
  std::string last = g.Page().back().Key;
  // Paging ends when PageDown refuses or when the bottom key stops changing. The second condition
  // keeps the loop from running forever on the last page.
  while (g.PageDown() && g.Page().back().Key != last) {
    size_t fresh = 0;
    // Pages may overlap near the end of the index, so only rows beyond the previous bottom key
    // count as new. A skipped entry makes the sum too small.
    for (const auto& r : g.Page())
      if (r.Key > last) ++fresh;
    seen += fresh;
    last = g.Page().back().Key;
  }
  EXPECT_EQ(seen, static_cast<size_t>(kEntries));
}

TEST_F(NlBrowseTest, GridShowsWholeRowsAtEveryHeight) {
  TestApp();
  TNLBrowseForm form(cfg_);
  ASSERT_TRUE(form.Opened());
  // FormShow is called by hand because the test shows the window with show() and does not go
  // through Run().
  form.FormShow();
  form.show();
  auto* list = form.Browser->findChild<QListWidget*>();
  ASSERT_NE(list, nullptr);
  // The heights both grow and shrink, so the list must drop rows as well as add them, and they
  // need not be multiples of the row height.
  for (int height : {420, 437, 451, 600, 333}) {
    form.resize(form.width(), height);
    // A resize can post further layout events, so the queue is emptied several times before the
    // rows are counted.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const int rows = list->count();
    const int view = list->viewport()->height();
    ASSERT_GT(rows, 0) << height;
    // The last row is whole, and one more would not be.
    EXPECT_LE(list->visualItemRect(list->item(rows - 1)).bottom(), view - 1) << height;
    EXPECT_GT((rows + 1) * form.Browser->RowHeight(), view) << height;
    // The model's page must be as long as the visible list, or a page step would skip or repeat
    // entries.
    EXPECT_EQ(form.Model().Grid()->Rows(), rows) << height;
  }
  // Scrolled sideways, the header moves with the rows.
  auto* header = form.Browser->findChild<QLabel*>();
  ASSERT_NE(header, nullptr);
  const int x0 = header->x();
  // A range of 40 or less would clamp the value set next, and the header could not show the
  // expected shift.
  ASSERT_GT(list->horizontalScrollBar()->maximum(), 40);
  list->horizontalScrollBar()->setValue(40);
  QApplication::processEvents();
  EXPECT_EQ(header->x(), x0 - 40);
  form.close();
}

TEST_F(NlBrowseTest, MissingNodelistIsReportedAndFormDoesNotOpen) {
  TestApp();
  const fs::path empty = MakeTempDir("nlempty");
  TKZConfig cfg = ConfigFor(empty, work_);
  {
    SeamEnv seams(work_, "OK");
    TNLBrowseForm form(cfg);
    EXPECT_FALSE(form.Opened());
    // The configured path has no closing slash, but the message names the directory with one.
    const std::string dir = empty.string() + "/";
    EXPECT_NE(seams.Text().find("Nodelist in directory \"" + dir + "\" Not Found. Run KZ Nodelist Compiler."),
              std::string::npos)
        << seams.Text();
  }
  fs::remove_all(empty);
}

TEST_F(NlBrowseTest, SysopSortDisabledWithoutSysopKeys) {
  TestApp();
  const fs::path small = MakeTempDir("nlsmall");
  // Three entries are enough here, and the suite's shared nodelist keeps its sysop keys.
  WriteNodelist(small, 3);
  {
    // Drop every sysop key.
    TNLbase db(small.string() + "/", true, DbSaveMode, DbNetMode);
    ASSERT_TRUE(db.IsOpen);
    // The keys are collected first and deleted afterwards, because deleting during the walk would
    // change the index under NextKey. The inner block also closes the database before the form
    // opens it.
    std::vector<std::pair<int32_t, std::string>> keys;
    db.ClearKey(kNlSysopIndex);
    int32_t ref = 0;
    std::string key;
    while (db.NextKey(kNlSysopIndex, ref, key)) keys.emplace_back(ref, key);
    ASSERT_EQ(keys.size(), 3u);
    db.Lock();
    for (const auto& [r, k] : keys) db.DeleteKey(kNlSysopIndex, r, k);
    db.Unlock();
    ASSERT_EQ(db.UsedKeys(kNlSysopIndex), 0);
  }
  TKZConfig cfg = ConfigFor(small, work_);
  {
    // The window is answered with Cancel, so Run returns Rejected. The state of the radio buttons
    // can still be read afterwards.
    SeamEnv seams(work_, "Cancel");
    TNLBrowseForm form(cfg);
    ASSERT_TRUE(form.Opened()) << form.Model().Message();
    EXPECT_EQ(form.Run(), QDialog::Rejected);
    EXPECT_FALSE(form.rbSortSysop->isEnabled());
    EXPECT_TRUE(form.rbSortNode->isChecked());
  }
  fs::remove_all(small);
}

TEST_F(NlBrowseTest, FormSearchesAndReturnsTheEntryOnOk) {
  TestApp();
  SeamEnv seams(work_, "OK");
  TNLBrowseForm form(cfg_);
  ASSERT_TRUE(form.Opened()) << form.Model().Message();
  form.eSearch->setText("smith");
  // The field turns to capitals even when the text is set by the program and not typed.
  EXPECT_EQ(form.eSearch->text(), "SMITH");
  // The search button is never pressed: a text already in the field is searched by Run before the
  // window is answered.
  ASSERT_EQ(form.Run(), QDialog::Accepted);
  EXPECT_TRUE(form.rbSortSysop->isChecked());
  EXPECT_EQ(form.Selected().Sysop.str(), "Smith, John");
  EXPECT_EQ(QStringToCp1252(form.Label2->text()), "System 49576,  Town 250");
  EXPECT_NE(seams.Text().find("Nodelist Browser | Smith, John,  2:250/77,  1-555-49576 | OK"), std::string::npos)
      << seams.Text();
}

TEST_F(NlBrowseTest, TypedSearchIsUpperCaseAndRunsFromTheSearchButton) {
  TestApp();
  TNLBrowseForm form(cfg_);
  ASSERT_TRUE(form.Opened());
  form.FormShow();
  form.show();
  QTest::keyClicks(form.eSearch, "smith");
  EXPECT_EQ(form.eSearch->text(), "SMITH");
  form.Button1->click();
  EXPECT_TRUE(form.rbSortSysop->isChecked());
  EXPECT_EQ(QStringToCp1252(form.Label1->text()), "Smith, John,  2:250/77,  1-555-49576");
  // Unchanged text is not searched again.
  form.rbSortNode->click();
  // The field still holds the text of the last search, so the button leaves the node order chosen
  // just above. A new search would have switched back to sysop order.
  form.Button1->click();
  EXPECT_TRUE(form.rbSortNode->isChecked());
  form.close();
}

TEST_F(NlBrowseTest, FormShowsFailedSearchAndStaysOpen) {
  TestApp();
  // Two answers for two windows: the first closes the failure message, the second the browser
  // itself.
  SeamEnv seams(work_, "OK,OK");
  TNLBrowseForm form(cfg_);
  ASSERT_TRUE(form.Opened());
  form.eSearch->setText("ZZZZ");
  ASSERT_EQ(form.Run(), QDialog::Accepted);
  const std::string log = seams.Text();
  EXPECT_NE(log.find("Search operation failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Nodelist Browser |"), std::string::npos) << log;
}

// ---- manual poll ----

TEST_F(NlBrowseTest, ManualPollOkWithEmptyAddressKeepsTheDialog) {
  TestApp();
  TManualPollForm form(&cfg_);
  form.show();
  form.bOK->click();
  EXPECT_TRUE(form.isVisible());
  // The result is still 0, which means that the dialog has not been accepted.
  EXPECT_EQ(form.result(), 0);
  form.eAddress->setText("2:250/5");
  form.bOK->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Accepted);
}

// The dialog log names the address that was polled: the field as the window
// was answered, after the scripted fields were typed in.
TEST_F(NlBrowseTest, ManualPollLogsTheAddressAsAnswered) {
  TestApp();
  SeamEnv seams(work_, "OK");
  // Run types this into eAddress over the 2:250/5 set below, so the field changes between opening
  // and answering.
  setenv("KZ_TEST_FIELDS", "eAddress=2:250/77", 1);
  TManualPollForm form(&cfg_);
  form.eAddress->setText("2:250/5");
  EXPECT_EQ(form.Run(), QDialog::Accepted);
  unsetenv("KZ_TEST_FIELDS");
  EXPECT_EQ(QStringToCp1252(form.eAddress->text()), "2:250/77");
  EXPECT_NE(seams.Text().find("Manual Poll | 2:250/77 | OK"), std::string::npos) << seams.Text();
  // The space after the address makes this match the whole old address as the log would print it,
  // and not the start of a longer one.
  EXPECT_EQ(seams.Text().find("2:250/5 "), std::string::npos) << seams.Text();
}

TEST_F(NlBrowseTest, ManualPollListedAddressIsFilledIn) {
  TestApp();
  SeamEnv seams(work_, "");
  TManualPollForm form(&cfg_);
  form.show();
  form.eAddress->setText("2:250/77");
  // Called directly in place of moving the focus away, which is when the address is looked up.
  form.eAddressExit();
  EXPECT_EQ(QStringToCp1252(form.eAddress->text()), "2:250/77");
  EXPECT_EQ(QStringToCp1252(form.lAddress->text()), "Smith, John, System 49576");
  EXPECT_EQ(seams.Text(), "");  // no browser
}

TEST_F(NlBrowseTest, ManualPollUnlistedAddressOpensTheBrowserWithTheText) {
  TestApp();
  SeamEnv seams(work_, "OK");
  TManualPollForm form(&cfg_);
  form.show();
  // Net 5 ends at node 500, so the browser opens on the next key, 2:6/1. Its OK puts that entry
  // into the dialog in place of the typed address.
  form.eAddress->setText("2:5/9999");
  form.eAddressExit();
  EXPECT_EQ(QStringToCp1252(form.eAddress->text()), "2:6/1");
  EXPECT_EQ(QStringToCp1252(form.lAddress->text()), "Able Sysop7500, System 7500");
  EXPECT_NE(seams.Text().find("Nodelist Browser | Able Sysop"), std::string::npos) << seams.Text();
}

TEST_F(NlBrowseTest, ManualPollLoadsPendingFilesOnlyIntoEmptyMemos) {
  TestApp();
  // 2:250/77: net 00FA, node 004D; the names found without regard to case.
  {
    std::ofstream(work_ / "00fa004d.req") << "FILES\nNODELIST.ZIP\n";
    std::ofstream(work_ / "00FA004D.FAT") << "/tmp/a.zip\n";
  }
  SeamEnv seams(work_, "");
  TManualPollForm form(&cfg_);
  form.show();
  // This memo already has text, so the pending .FAT file must not replace it, while the empty
  // request memo is filled from the .req file.
  form.meSendFiles->setPlainText("/home/kept.txt");
  form.eAddress->setText("2:250/77");
  form.eAddressExit();
  EXPECT_EQ(QStringToCp1252(form.meRequest->toPlainText()), "FILES\nNODELIST.ZIP\n");
  EXPECT_EQ(QStringToCp1252(form.meSendFiles->toPlainText()), "/home/kept.txt");
  if (const char* dir = std::getenv("KZ_CONTROLLER_SHOTS")) {
    setenv("KZ_TEST_SHOTS", dir, 1);
    SaveTestShot(&form, "manualpoll");
    unsetenv("KZ_TEST_SHOTS");
  }

  TManualPollModel model(&cfg_);
  // The zone stays 0 because the pending file's name is built from net and node alone: 250 is 00FA
  // and 77 is 004D in hexadecimal.
  TNodelistRec e{};
  e.Net = 250;
  e.Node = 77;
  std::string a, d;
  // Picked must come before LoadPendingFiles, since it sets the node whose files are looked for.
  model.Picked(e, a, d);
  EXPECT_EQ(model.PendingBase(), work_.string() + "/00FA004D");
  std::string req, fat = "kept", err;
  // True means that at least one text was loaded. Here that is the request, while the filled fat
  // text is left alone.
  EXPECT_TRUE(model.LoadPendingFiles(req, fat, err));
  EXPECT_EQ(req, "FILES\nNODELIST.ZIP\n");
  EXPECT_EQ(fat, "kept");
  req = "kept";
  fat = "kept";
  // With both texts filled there is nothing to load. This returns false, but the empty err shows
  // that it is not a failure.
  EXPECT_FALSE(model.LoadPendingFiles(req, fat, err));
  EXPECT_EQ(err, "");
}

TEST_F(NlBrowseTest, ManualPollFilesToSendAddsTheChosenFile) {
  TestApp();
  const fs::path file = work_ / "nodes.zip";
  std::ofstream(file) << "zip";
  SeamEnv seams(work_, "Open,Cancel");
  TManualPollForm form(&cfg_);
  form.meSendFiles->setPlainText("/home/first.txt");
  // While the file dialog is up, the operator picks the file.
  QStringList filters;
  // Looks through the top-level windows for the visible file dialog, notes its filters for the
  // check below and selects the file.
  auto pick = [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
        filters = d->nameFilters();
        d->selectFile(QString::fromStdString(file.string()));
      }
  };
  // The timer is set first because the click does not return until the dialog closes; pick then
  // runs inside the dialog's own event loop.
  QTimer::singleShot(0, pick);
  form.bBrowseFilesClick();
  EXPECT_EQ(QStringToCp1252(form.meSendFiles->toPlainText()), "/home/first.txt\n" + file.string());
  EXPECT_EQ(filters, QStringList({"All Files (*)", "ZIP files (*.ZIP *.zip)"}));
  // Cancel adds nothing.
  QTimer::singleShot(0, pick);
  form.bBrowseFilesClick();
  EXPECT_EQ(QStringToCp1252(form.meSendFiles->toPlainText()), "/home/first.txt\n" + file.string());
  EXPECT_NE(seams.Text().find("Select File to Send"), std::string::npos) << seams.Text();
}

// ---- help and window places ----

TEST_F(NlBrowseTest, HelpButtonsAndF1AskForTheDialogsContexts) {
  TestApp();
  // The test's docs directory is empty: the request is written to stderr (the
  // offscreen platform may add notes of its own when the help window opens).
  auto asked = [](const std::function<void()>& act) {
    ::testing::internal::CaptureStderr();
    act();
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Keeps just the first line. If nothing was written, find gives npos, npos + 1 wraps to 0 and
    // the result is empty, so the comparison fails plainly.
    return out.substr(0, out.find('\n') + 1);
  };
  TNLBrowseForm browse(cfg_);
  ASSERT_TRUE(browse.Opened());
  EXPECT_EQ(asked([&] { browse.bHelp->click(); }), "help KZONLINE.HLP 27000\n");
  // The form's help file can be changed from outside, while the context number stays that of the
  // dialog.
  browse.HelpFile = "KZTOOLS.HLP";
  EXPECT_EQ(asked([&] { QTest::keyClick(&browse, Qt::Key_F1); }), "help KZTOOLS.HLP 27000\n");
  TManualPollForm poll(&cfg_);
  EXPECT_EQ(asked([&] { poll.bHelp->click(); }), "help KZONLINE.HLP 32000\n");
  EXPECT_EQ(asked([&] { QTest::keyClick(&poll, Qt::Key_F1); }), "help KZONLINE.HLP 32000\n");
}

TEST_F(NlBrowseTest, HelpOfBothDialogsOpensTheirPages) {
  TestApp();
  setenv("KZ_DOCS_DIR", KZ_REPO_DIR "/docs", 1);
  TNLBrowseForm browse(cfg_);
  ASSERT_TRUE(browse.Opened());
  TManualPollForm poll(&cfg_);
  // The casts give both forms one element type, which the braced list needs.
  for (QWidget* w : {static_cast<QWidget*>(&browse), static_cast<QWidget*>(&poll)}) {
    const std::vector<helpwalk::TAsked> asked = helpwalk::Walk(w);
    EXPECT_EQ(helpwalk::Faults(asked), "");
    EXPECT_EQ(asked.size(), 2u) << "the Help button and F1";
  }
}

TEST(ControllerHelp, PagesOfBothContextsLieBesideThePrograms) {
  unsetenv("KZ_DOCS_DIR");  // the programs' own docs directory
  for (auto [context, title] : {std::pair{27000, "<title>Nodelist Browser</title>"},
                                std::pair{32000, "<title>Manual Poll</title>"}}) {
    // The page path is put together from the docs directory, the help file name and the context
    // number.
    const std::string page = HelpPagePath(HelpDocsDir(), "KZONLINE.HLP", context);
    std::ifstream in(page);
    ASSERT_TRUE(in) << page;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(title), std::string::npos) << page;
  }
}

// Each window must take up a saved place when shown and save its new one when closed. TFormPlace
// lists top before left while QRect starts with x, so {30, 40, 900, 560} is shown as QRect(40, 30,
// 900, 560), and the moved window is saved as "50 60 920 580 0".
TEST_F(NlBrowseTest, EveryWindowKeepsItsPlace) {
  TestApp();
  struct Case {
    std::string key;
    std::function<std::unique_ptr<QWidget>()> make;
  };
  const Case cases[] = {
      {kTermWinPlace, [] { return std::make_unique<TTermWinForm>(nullptr); }},
      {kTraceWinPlace, [] { return std::make_unique<TTraceWinForm>(nullptr); }},
      {kPortPropPlace, [] { return std::make_unique<TPortPropForm>(); }},
      {kNlBrowsePlace, [this] { return std::make_unique<TNLBrowseForm>(cfg_); }},
      {kManualPollPlace, [this] { return std::make_unique<TManualPollForm>(&cfg_); }},
  };
  for (const Case& c : cases) {
    // Saved before the window is made, so it is there whether the form reads it when constructed
    // or when shown.
    ASSERT_TRUE(::SaveFormPosition(c.key, TFormPlace{30, 40, 900, 560, 0})) << c.key;
    std::unique_ptr<QWidget> w = c.make();
    w->show();
    QApplication::processEvents();
    EXPECT_EQ(w->geometry(), QRect(40, 30, 900, 560)) << c.key;
    w->setGeometry(60, 50, 920, 580);
    // Closed the way the operator closes it.
    if (auto* d = qobject_cast<QDialog*>(w.get()))
      d->reject();
    else
      w->close();
    EXPECT_FALSE(w->isVisible()) << c.key;
    TFormPlace back;
    ASSERT_TRUE(::RestoreFormPosition(c.key, back, 10000, 10000, false)) << c.key;
    EXPECT_EQ(FormPositionText(back), "50 60 920 580 0") << c.key;
  }
}
