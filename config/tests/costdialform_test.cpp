// "Cost Table" and "Dial Translation Table" offscreen: the imports through the
// input box, the editors, drag, delete, Cancel and OK, and kzcfg's view of the
// same imports.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/costdialsetup.h"
#include "config/setupreg.h"
#include "config/tests/setupwindowfixture.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace {

// Drives the two setup windows offscreen with scripted dialog answers and compares the grid, the
// dialog log and the files in the system directory. An import works on the form's own table;
// FormClose writes that table to KZCOST.DAT or KZTRANS.DAT, and only then are CostLookup and
// DialTranslate asked what the saved rows mean. Other cases cancel, or start from a damaged file,
// and check what is left on disk. The last test runs kzcfg on the same sample text, so a change to
// this text moves the expectations for both the windows and the command line.
const char* const kFdnode =
    "; FrontDoor node control\r\n"
    "DIAL\r\n"
    "49-30- 030- ; Berlin\r\n"
    "49-40-\r\n"
    "END\r\n"
    "COST 10 20\r\n"
    "33 25 ; France\r\n"
    "44-\r\n"
    "1-212 3\r\n"
    "END\r\n"
    "99 99\r\n";

// Gives the tests a sample fdnode.ctl in the root directory, where the imports find it by its bare
// name. The base SetUp goes first because the sample is written into the directory tree of that
// fixture.
class CostDialForms : public SetupWindowTest {
 protected:
  void SetUp() override {
    SetupWindowTest::SetUp();
    kztest::WriteFile(RootDir() + "fdnode.ctl", kFdnode);
  }
  std::string Sys() const { return SystemDir(); }
};

TEST_F(CostDialForms, CostTableImportEditDragAndSave) {
  TCostSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Cost Table");
  EXPECT_TRUE(form.bExport->isHidden());
  // An empty table still shows one blank row, so a row count of 1 does not mean one record; the
  // blank phone cell tells the two apart.
  ASSERT_EQ(form.StringGrid1->rowCount(), 1);
  EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "");
  {
    // Edit and Delete on the empty row ask nothing.
    kztest::GuiSeams seams("config", "OK,Yes");
    // The log stays empty although answers are ready, which shows that the handlers return before
    // opening a dialog.
    form.EditButtonClick();
    form.DeleteButtonClick();
    EXPECT_EQ(seams.Log(), "");
  }
  {
    kztest::GuiSeams seams("config", "OK=missing.ctl");
    form.bImportClick();
    EXPECT_NE(seams.Log().find("File \"missing.ctl\" not found"), std::string::npos) << seams.Log();
  }
  {
    kztest::GuiSeams seams("config", "OK");  // the preset "fdnode.ctl"
    form.bImportClick();
    EXPECT_NE(seams.Log().find("Import FrontDoor Style Cost Table"), std::string::npos) << seams.Log();
    form.show();
    SaveTestShot(&form, "cost-table-imported");
  }
  // The defaults on the COST line come first, with a blank prefix, and 1-212 is the last row: "99
  // 99" stands after END and adds nothing.
  ASSERT_EQ(form.StringGrid1->rowCount(), 5);
  // A bare country code gains the international prefix, so 33 becomes 011-33, while 1-212 further
  // down already starts with 1- and stays as written.
  EXPECT_EQ(Cell(form.StringGrid1, 2, 1), "011-33");
  EXPECT_EQ(Cell(form.StringGrid1, 2, 2), "25");
  // The text after a semicolon shows on the record that follows: "; France" ends the 33 line but
  // is expected one row lower, on the row made from 44-. The dial import does the same with
  // Berlin.
  EXPECT_EQ(Cell(form.StringGrid1, 3, 4), "France");
  EXPECT_EQ(Cell(form.StringGrid1, 4, 1), "1-212");
  EXPECT_FALSE(std::filesystem::exists(Sys() + "KZCOST.DAT"));  // nothing before OK
  {
    // A cost that is not a number: the message, and the row stays as it was.
    kztest::GuiSeams seams("config", "OK,OK", "eCost=abc");
    form.StringGrid1->setCurrentCell(2, 1);
    form.EditButtonClick();
    EXPECT_NE(seams.Log().find("'abc' is not a valid integer value"), std::string::npos) << seams.Log();
    EXPECT_EQ(Cell(form.StringGrid1, 2, 2), "25");
  }
  {
    kztest::GuiSeams seams("config", "OK", "eCost=30;eUserFee=31;eComment=Paris");
    form.StringGrid1->setCurrentCell(2, 1);
    form.EditButtonClick();
    EXPECT_NE(seams.Log().find("Edit Cost Record"), std::string::npos) << seams.Log();
    EXPECT_EQ(Cell(form.StringGrid1, 2, 2), "30");
    EXPECT_EQ(Cell(form.StringGrid1, 2, 3), "31");
  }
  {
    kztest::GuiSeams seams("config", "OK", "ePhone=49;eCost=4;eUserFee=5");
    form.NewButtonClick();
    EXPECT_NE(seams.Log().find("New Cost Record"), std::string::npos) << seams.Log();
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 6);
  // A new record goes to the end: index 5 in the grid, number 6 in the first column.
  EXPECT_EQ(Cell(form.StringGrid1, 5, 0), "6");
  // The default record dragged below the France prefix: it then decides.
  ASSERT_TRUE(form.MoveRow(1, 4));
  // MoveRow counts rows from 1, the grid cells from 0. Moving row 1 to place 4 therefore puts the
  // blank default prefix at index 3 and shifts 011-33 up from index 2 to index 1.
  EXPECT_EQ(Cell(form.StringGrid1, 3, 1), "");
  ASSERT_TRUE(form.FormClose());
  uint16_t cost = 0, fee = 0;
  // Both 011-33 (cost 30 after the edit) and the blank default (cost 10) match this number. The
  // answer is 10, so the later match wins even over a longer prefix, and the row order is part of
  // the data.
  CostLookup("011-33-1-4444", cost, fee);
  EXPECT_EQ(cost, 10);
  const auto load = LoadRecordFile<TCostRec>(Sys() + "KZCOST.DAT");
  ASSERT_EQ(load.Records.size(), 6u);
  EXPECT_EQ(load.Records[1].PhoneSpec.str(), "011-33");
  EXPECT_EQ(load.Records[1].Comment.str(), "Paris");
  EXPECT_EQ(load.Records[5].PhoneSpec.str(), "49");
}

TEST_F(CostDialForms, CostImportWithoutSectionThenCancelKeepsTheFile) {
  TCostRec r{};
  r.PhoneSpec = "1-";
  r.MailerCost = 8;
  ASSERT_TRUE(SaveRecordFile<TCostRec>(Sys() + "KZCOST.DAT", {r}).Ok);
  const std::string before = kztest::ReadFile(Sys() + "KZCOST.DAT");
  kztest::WriteFile(RootDir() + "nocost.ctl", "DIAL\r\n1 2\r\n");
  // One script serves two dialogs: the first answer goes to the import's input box, the second to
  // the window opened through the registry further down. The object must therefore outlive the
  // inner block.
  kztest::GuiSeams seams("config", "OK=nocost.ctl,Cancel");
  {
    TCostSetupForm form(*doc);
    ASSERT_EQ(form.StringGrid1->rowCount(), 1);
    EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "1-");
    form.bImportClick();
    // A control file without a COST section replaces the table with nothing; the stored 1- record
    // is gone from the grid, not kept. The form is then destroyed without FormClose, so the file
    // keeps its bytes.
    EXPECT_EQ(form.Table.Count(), 0);
    EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "");
  }
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZCOST.DAT"), before);
  // Through the main window's entry: Cancel answers false and writes nothing.
  TSetupContext ctx{nullptr, *doc};
  // Setup windows are looked up by the name of their menu handler, and the entry found returns
  // whether the window was accepted.
  const TSetupDialog* dlg = FindSetupDialog("CostTable1Click");
  ASSERT_NE(dlg, nullptr);
  // The main window's other two items of these windows are registered as well.
  EXPECT_NE(FindSetupDialog("DialTranslation1Click"), nullptr);
  EXPECT_NE(FindSetupDialog("FileSemaphoreSetup1Click"), nullptr);
  EXPECT_FALSE((*dlg)(ctx));
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZCOST.DAT"), before);
}

TEST_F(CostDialForms, DialTableImportEditDeleteAndSave) {
  TDialTranslateSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Dial Translation Table");
  {
    kztest::GuiSeams seams("config", "OK");
    form.bImportClick();
    EXPECT_NE(seams.Log().find("Import FrontDoor Style Dial Table"), std::string::npos) << seams.Log();
    form.show();
    SaveTestShot(&form, "dial-table-imported");
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 2);
  EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "49-30-");
  EXPECT_EQ(Cell(form.StringGrid1, 0, 2), "030-");
  // 49-40- has no replacement in the sample, so its new number is blank until the edit below fills
  // it.
  EXPECT_EQ(Cell(form.StringGrid1, 1, 2), "");
  EXPECT_EQ(Cell(form.StringGrid1, 1, 4), "Berlin");
  {
    kztest::GuiSeams seams("config", "OK", "eNewPhone=040-");
    form.StringGrid1->setCurrentCell(1, 1);
    form.EditButtonClick();
    EXPECT_NE(seams.Log().find("Edit Dial Translation"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(Cell(form.StringGrid1, 1, 2), "040-");
  EXPECT_EQ(Cell(form.StringGrid1, 1, 3), "");
  EXPECT_FALSE(form.MoveRow(2, 1));  // the dialler's first match: no drag here
  {
    kztest::GuiSeams seams("config", "Yes");
    form.StringGrid1->setCurrentCell(0, 1);
    form.DeleteButtonClick();
    EXPECT_NE(seams.Log().find("Delete Dial Translation #1?"), std::string::npos) << seams.Log();
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 1);
  EXPECT_EQ(Cell(form.StringGrid1, 0, 0), "2");  // rows keep the number they were given
  ASSERT_TRUE(form.FormClose());
  bool ldOff = true;
  std::string out;
  // The matched prefix 49-40- is exchanged for 040- and the rest of the number is kept, giving
  // 040-555.
  DialTranslate("49-40-555", "", ldOff, out);
  EXPECT_EQ(out, "040-555");
  EXPECT_TRUE(ldOff);
  {
    kztest::GuiSeams seams("config", "Yes");
    // This removes the last record. The grid falls back to its blank row, and the second FormClose
    // must write no record for it: the file, which held one record after the first save, ends up
    // with no bytes.
    form.DeleteButtonClick();
  }
  EXPECT_EQ(Cell(form.StringGrid1, 0, 0), "");
  ASSERT_TRUE(form.FormClose());
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZTRANS.DAT"), "");
}

// Store has to change the record it is given and not build a new one, because NotInUse and the
// reserved bytes have no control to come back from.
TEST_F(CostDialForms, DialEditorKeepsWhatItDoesNotShow) {
  TDialTransRec r{};
  r.NotInUse = 1;
  r.Reserved149[0] = 9;
  r.PhoneOrAddr = "1-";
  TDialTranslateEditForm ed;
  ed.Load(r);
  EXPECT_EQ(ed.eOldPhone->text(), "1-");
  EXPECT_EQ(ed.eOldPhone->maxLength(), 60);
  EXPECT_EQ(ed.eComment->maxLength(), 20);
  ed.cbLongDist->setChecked(true);
  ed.eNewPhone->setText("555");
  ed.Store(r);
  EXPECT_EQ(r.UseLongDistPrefix, 1);
  EXPECT_EQ(r.NewPhone.str(), "555");
  EXPECT_EQ(r.NotInUse, 1);
  EXPECT_EQ(r.Reserved149[0], 9);
}

// A table that could not be read is never written over with the empty grid.
TEST_F(CostDialForms, UnreadableFileIsNotWrittenOver) {
  std::filesystem::create_directories(Sys() + "KZCOST.DAT");  // exists, cannot be read as records
  // The script is set up before the form since problems met while loading are reported during
  // construction.
  kztest::GuiSeams seams("config", "OK,OK");
  TCostSetupForm form(*doc);
  ASSERT_EQ(form.LoadProblems().size(), 1u);
  EXPECT_NE(form.LoadProblems()[0].find("Reading " + Sys() + "KZCOST.DAT"), std::string::npos)
      << form.LoadProblems()[0];
  // The failed load is remembered in the form: FormClose answers false and leaves the path alone,
  // where saving the blank grid would lose the stored table.
  EXPECT_FALSE(form.FormClose());
  EXPECT_NE(seams.Log().find("Not saved: " + Sys() + "KZCOST.DAT could not be read"), std::string::npos)
      << seams.Log();
  EXPECT_TRUE(std::filesystem::is_directory(Sys() + "KZCOST.DAT"));
}

TEST_F(CostDialForms, PartialFileIsReportedAndItsWholeRecordsShown) {
  TDialTransRec r{};
  r.PhoneOrAddr = "1-";
  ASSERT_TRUE(SaveRecordFile<TDialTransRec>(Sys() + "KZTRANS.DAT", {r}).Ok);
  {
    // Four stray bytes after one record of 198 bytes make 202: one whole record to show and a
    // remainder to report.
    std::FILE* f = std::fopen((Sys() + "KZTRANS.DAT").c_str(), "ab");
    std::fputs("half", f);
    std::fclose(f);
  }
  kztest::GuiSeams seams("config", "OK");
  TDialTranslateSetupForm form(*doc);
  EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "1-");
  EXPECT_NE(seams.Log().find("File " + Sys() + "KZTRANS.DAT ends with a partial record"), std::string::npos)
      << seams.Log();
}

// kzcfg prints what the windows' imports make, from the installation in the
// current directory, and writes nothing.
TEST_F(CostDialForms, KzcfgPrintsTheImports) {
  std::string why;
  // kzcfg reads its configuration from the installation it is started in, hence this file and the
  // cd in the command.
  ASSERT_TRUE(WriteConfigFile(Sys() + "KZCFG.STD", doc->Config(), &why)) << why;
  // Runs kzcfg and returns its output with its exit code, or -1 if it did not exit normally. Error
  // output is merged in so that messages can be searched too, and the pipe is read to its end
  // before pclose collects the status.
  auto run = [](const std::string& args) {
    const std::string cmd = "cd " + RootDir() + " && " + std::string(KZ_BIN_DIR) + "/kzcfg " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    return std::pair{out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  };
  auto [cost, rc] = run("import-cost fdnode.ctl");
  ASSERT_EQ(rc, 0) << cost;
  EXPECT_NE(cost.find("KZCOST.DAT: TCostRec (Cost Table), 5 record(s) of 171 bytes"), std::string::npos) << cost;
  EXPECT_NE(cost.find("\"011-33\""), std::string::npos) << cost;
  EXPECT_NE(cost.find("\"011-44-\""), std::string::npos) << cost;
  EXPECT_NE(cost.find("\"France\""), std::string::npos) << cost;
  auto [dial, rc2] = run("import-dial fdnode.ctl");
  ASSERT_EQ(rc2, 0) << dial;
  EXPECT_NE(dial.find("KZTRANS.DAT: TDialTransRec (Dial Translation Table), 2 record(s) of 198 bytes"), std::string::npos) << dial;
  EXPECT_NE(dial.find("\"030-\""), std::string::npos) << dial;
  auto [miss, rc3] = run("import-dial nothere.ctl");
  EXPECT_EQ(rc3, 1);
  EXPECT_NE(miss.find("File \"nothere.ctl\" not found"), std::string::npos) << miss;
  // Two imports succeeded above, yet neither table exists: the command only prints what an import
  // would make.
  EXPECT_FALSE(std::filesystem::exists(SystemDir() + "KZCOST.DAT"));
  EXPECT_FALSE(std::filesystem::exists(SystemDir() + "KZTRANS.DAT"));
}

}  // namespace
