// The bad-mail manager window offscreen on a fixture installation.
#include "dataproc/baddatamgr.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ftn/pktlib.h"
#include "gui/tests/gridtext.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Drives the real bad-mail window on a small fixture installation and checks both what its grids
// show and what happens to the files. The tests select rows, press buttons or call their handlers,
// and switch between the mail page (0) and the TIC page (1). Two subclasses record messages,
// details, help requests and the append question instead of showing them, so a test runs through
// with nobody to answer a dialog. A starting page has to be chosen before the window is shown, and
// the logs are checked only after the window was accepted.
class TestBadMgr : public TBadDataMgrForm {
 public:
  using TBadDataMgrForm::TBadDataMgrForm;
  std::vector<std::string> shown;
  std::vector<int> help;
  std::string detailsCaption;
  std::vector<std::string> detailsLines;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  void ShowDetails(const std::string& caption, const std::vector<std::string>& lines) override {
    detailsCaption = caption;
    detailsLines = lines;
  }
  void ShowHelpContext(int context) override { help.push_back(context); }
};

// Answers the append question with a preset reply and keeps its text. An empty list of questions
// therefore proves that none was put.
class TestDetails : public TBadDetailsForm {
 public:
  using TBadDetailsForm::TBadDetailsForm;
  std::vector<std::string> asked, shown;
  bool answer = true;
  bool AskYesNo(const std::string& text) override {
    asked.push_back(text);
    return answer;
  }
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
};

void Shot(QWidget* w, const char* name) {
  // Pending events are handled first so that the window is laid out and painted. The picture is
  // taken only when KZ_TEST_SHOTS names a directory, and the result of saving it is not checked.
  QApplication::processEvents();
  if (const char* dir = std::getenv("KZ_TEST_SHOTS")) w->grab().save(QString(dir) + "/" + name, "PNG");
}

class BadMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is constructed, so this comes ahead
    // of everything else.
    TestApp();
    for (const char* d : {"bad", "badtic", "unsec", "pretoss", "pass", "echoin", "ticin"})
      fs::create_directory(root / d);
    // Matched to the members by position, each with the closing slash that the path concatenations
    // rely on.
    dirs = {root / "bad/", root / "badtic/", root / "unsec/", root / "pretoss/", root / "pass/", root / "echoin/",
            root / "ticin/"};
    TPktHeader h{};
    h.OrigZone = h.DestZone = 2;
    h.OrigNet = h.DestNet = 200;
    h.OrigNode = 1;
    h.DestNode = 2;
    // A bare header without messages is enough here, as the rows take only their addresses from
    // it. All three packets share it.
    const std::string pkt(reinterpret_cast<const char*>(&h), sizeof h);
    kztest::WriteFile(dirs.BadMail + "a.BDM", pkt);
    kztest::WriteFile(dirs.BadMail + "b.ORP", pkt);
    kztest::WriteFile(dirs.BadMail + "$ORPHAN.LOG", "MY.ECHO " + dirs.BadMail + "b.ORP\r\n");
    kztest::WriteFile(dirs.PreToss + "c.PKT", pkt);
    kztest::WriteFile(dirs.PreToss + "$PRETOSS.LOG", "HOLD " + dirs.PreToss + "c.PKT\r\n");
    kztest::WriteFile(dirs.BadTic + "t.BPM", "Area FILES\r\nFrom 2:200/1\r\nFile thing.zip\r\n");
  }
  kztest::TempDir root{"kzbadmgr"};
  TBadDirs dirs;
};

}  // namespace

TEST_F(BadMgrTest, PagesKillAndReprocess) {
  // Only MY.ECHO is known, which lets the orphan pass. No row here needs a password check, so that
  // hook is null.
  TestBadMgr form(dirs, {[](const std::string& tag) { return tag == "MY.ECHO"; }, nullptr});
  form.ShowPage(0);
  form.show();
  // One row each for a.BDM, b.ORP and c.PKT, in that order; the selections below count on it.
  ASSERT_EQ(form.MailGrid()->rowCount(), 3);
  EXPECT_EQ(form.MailGrid()->item(1, 4)->text().toStdString(), "ORPHAN: MY.ECHO");
  EXPECT_EQ(form.MailGrid()->item(0, 2)->text().toStdString(), "2:200/1");
  Shot(&form, "baddata_mail.png");

  // Row 1 is b.ORP.
  form.MailGrid()->selectRow(1);
  form.ReprocessClick();
  ASSERT_EQ(form.shown.size(), 1u);
  EXPECT_EQ(form.shown[0], "PKT FILE MOVE TO ECHO INBOUND.\nRun Toss Echo Mail option in the mail processor menu");
  EXPECT_TRUE(fs::exists(dirs.EchoIn + "b.PKT"));
  // A packet that was moved leaves the grid at once, which leaves a.BDM and c.PKT.
  EXPECT_EQ(form.MailGrid()->rowCount(), 2);

  form.ShowPage(1);
  EXPECT_EQ(form.TicGrid()->item(0, 4)->text().toStdString(), "Password mismatch");
  Shot(&form, "baddata_tics.png");
  // The plain form will do, because SaveTo is called directly and gets the append choice as an
  // argument, so no question arises.
  TBadDetailsForm details("Detail TIC Information: Password mismatch", form.TicDetails());
  details.show();
  EXPECT_EQ(details.Lines(), (std::vector<std::string>{"Area FILES", "From 2:200/1", "File thing.zip"}));
  Shot(&details, "baddata_details.png");
  std::string error;
  // The first call writes a new file and the second appends to it. The dashed separator appears
  // only between the two copies, not before the first.
  ASSERT_TRUE(details.SaveTo(root.path() + "/", false, error)) << error;
  ASSERT_TRUE(details.SaveTo(root.path() + "/", true, error)) << error;
  const std::string saved = kztest::ReadFile(root / "PKTINFO.TXT");
  const std::string one = "Detail TIC Information: Password mismatch\r\nArea FILES\r\nFrom 2:200/1\r\nFile thing.zip\r\n";
  EXPECT_EQ(saved, one + "\r\n-----------------\r\n\r\n" + one);

  // Back on MAIL: kill everything and close; the logs are gone.
  form.ShowPage(0);
  form.MailGrid()->selectAll();
  // Kills the two rows still listed.
  form.KillClick();
  // Closing through accept comes before the log checks. The orphan's row had already left by
  // reprocessing and the held one by the kill, so neither log has a line to keep.
  form.accept();
  EXPECT_FALSE(fs::exists(dirs.BadMail + "$ORPHAN.LOG"));
  EXPECT_FALSE(fs::exists(dirs.PreToss + "$PRETOSS.LOG"));
  EXPECT_FALSE(fs::exists(dirs.BadMail + "a.BDM"));
  EXPECT_FALSE(fs::exists(dirs.PreToss + "c.PKT"));
}

TEST_F(BadMgrTest, DetailsButtonsSaveAndHelp) {
  // Nothing is reprocessed in this test, so neither hook is needed.
  TestBadMgr form(dirs, {nullptr, nullptr});
  // Shown without a starting page: said, and MAIL is filled.
  form.show();
  ASSERT_EQ(form.shown.size(), 1u);
  EXPECT_EQ(form.shown[0], "Internal Error: No Starting Panel Defined");
  ASSERT_EQ(form.MailGrid()->rowCount(), 3);
  // The details button works on the current row, here b.ORP.
  form.MailGrid()->setCurrentCell(1, 0);
  // Buttons are looked up by object name. Renaming one in the form makes the lookup return null,
  // and this line would then crash instead of failing cleanly.
  form.findChild<QPushButton*>("bMailDetails")->click();
  EXPECT_EQ(form.detailsCaption, "Detail Packet Information: ORPHAN: MY.ECHO");
  ASSERT_FALSE(form.detailsLines.empty());
  EXPECT_EQ(form.detailsLines[0], "Packet name: " + dirs.BadMail + "b.ORP");
  // Cleared so that the next check can pass only if the double click itself opened the details.
  form.detailsCaption.clear();
  // The current cell was set to row 1, yet the details are those of row 0, so the handler goes by
  // the row in the signal.
  emit form.MailGrid()->cellDoubleClicked(0, 0);
  EXPECT_EQ(form.detailsCaption, "Detail Packet Information: DUPE: MSGID ADDRESS");

  form.ShowPage(1);
  // No TIC row is selected by the test, so the page must have a current row of its own once it is
  // filled.
  form.findChild<QPushButton*>("bTicDetails")->click();
  EXPECT_EQ(form.detailsCaption, "Detail TIC Information: Password mismatch");
  EXPECT_EQ(form.detailsLines, (std::vector<std::string>{"Area FILES", "From 2:200/1", "File thing.zip"}));
  form.findChild<QPushButton*>("bHelp")->click();
  EXPECT_EQ(form.help, std::vector<int>{11000});

  // Save: a new file without a question; an existing one asks, Yes appends, No replaces.
  TestDetails details("Caption", {"one", "two"});
  // Points the save at the test's own directory, so PKTINFO.TXT cannot already be there at the
  // first click.
  details.SetSaveDir(root.path() + "/");
  details.show();
  Shot(&details, "baddata_details_mail.png");
  QPushButton* save = details.findChild<QPushButton*>("bSave");
  save->click();
  EXPECT_TRUE(details.asked.empty());
  EXPECT_EQ(details.shown, std::vector<std::string>{"Details saved in PKTINFO.TXT"});
  const std::string one = "Caption\r\none\r\ntwo\r\n";
  EXPECT_EQ(kztest::ReadFile(root / "PKTINFO.TXT"), one);
  save->click();
  // One question after two clicks: it was put only when the file existed.
  EXPECT_EQ(details.asked, std::vector<std::string>{"File PKTINFO.TXT Exist. Append?"});
  EXPECT_EQ(kztest::ReadFile(root / "PKTINFO.TXT"), one + "\r\n-----------------\r\n\r\n" + one);
  details.answer = false;
  save->click();
  // A single copy remains, so the two earlier ones were replaced and not added to.
  EXPECT_EQ(kztest::ReadFile(root / "PKTINFO.TXT"), one);
  // A directory that cannot be written says so.
  details.SetSaveDir(root.path() + "/missing/");
  // Emptied so that the count below covers the failed save alone.
  details.shown.clear();
  save->click();
  ASSERT_EQ(details.shown.size(), 1u);
  EXPECT_NE(details.shown[0].find("PKTINFO.TXT"), std::string::npos);
}

// File names, dates and addresses of real packets and TIC files, and every header,
// are drawn whole at the window's first size without scrolling sideways.
TEST_F(BadMgrTest, ColumnsShowTheirDataWhole) {
  // Longer numbers than in the fixture, giving addresses such as 2:2500/1234, to make the address
  // columns carry realistic widths.
  TPktHeader h{};
  h.OrigZone = h.DestZone = 2;
  h.OrigNet = 2500;
  h.DestNet = 250;
  h.OrigNode = 1234;
  h.DestNode = 1001;
  const std::string pkt(reinterpret_cast<const char*>(&h), sizeof h);
  // Base names of the full eight characters, the widest that the classic 8.3 form allows.
  for (const char* name : {"5F2A11C0.BDM", "DEADBEEF.BAD", "00C80002.BDC"}) kztest::WriteFile(dirs.BadMail + name, pkt);
  kztest::WriteFile(dirs.BadTic + "TK123456.BDP", "Area NODEDIFF\r\nFrom 2:2500/1234\r\nFile NODEDIFF.Z45\r\n");
  TestBadMgr form(dirs, {});
  for (int page = 0; page < 2; ++page) {
    form.ShowPage(page);
    form.show();
    // Column widths and the scroll range are settled only after the pending events have run.
    QApplication::processEvents();
    QTableWidget* g = page == 0 ? form.MailGrid() : form.TicGrid();
    // Guards the width checks, which would pass on an empty grid without proving anything. The TIC
    // page holds t.BPM from the fixture and the file added above.
    ASSERT_GE(g->rowCount(), page == 0 ? 3 : 2) << page;
    EXPECT_EQ(CutTexts(g, false), "") << page;
    // A maximum of zero means that all columns fit and there is nothing to scroll to.
    EXPECT_EQ(g->horizontalScrollBar()->maximum(), 0) << page;
    // A different variable from the one Shot reads, but with the same picture names. Pointing both
    // at one directory lets one set overwrite the other.
    if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR"))
      form.grab().save(QString(keep) + (page == 0 ? "/baddata_mail.png" : "/baddata_tics.png"));
  }
}
