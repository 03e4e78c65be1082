// "File Semaphore Setup": the definitions as the window shows and edits them,
// the close question, and the bytes of KZEFSEMA.DAT it writes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/filesema.h"
#include "config/filesemasetup.h"
#include "config/tests/setupwindowfixture.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace {

using TRows = std::vector<std::string>;

// Checks the file semaphore definitions at three levels: plain functions over a record table, the
// setup window, and the editor form. Window tests work on KZEFSEMA.DAT in the fixture's system
// directory and compare its raw bytes, so a shifted field shows up even if the program still reads
// its own files. Scripted seams answer each message box and dialog in the order given and log what
// was shown, so the answers must match the order of the calls. A row runs from the record number
// through task and trigger file to process, and an empty table still gives one blank row.
TEST(FileSema, RowTextsCloseRulesAndTask) {
  TFlatTable<TEventSemaRec> t("/nonexistent/KZEFSEMA.DAT");
  EXPECT_EQ(FileSemaRowTexts(t, 1), (TRows{"", "", "", ""}));
  TEventSemaRec r = NewFileSemaRec();
  r.Task = 2;
  r.TriggerFile = "/kz/FLAGS/EXPORT.NOW";
  r.Process = "kzmail export";
  t.Add(r);
  EXPECT_EQ(FileSemaRowTexts(t, 1), (TRows{"1", "2", "/kz/FLAGS/EXPORT.NOW", "kzmail export"}));
  // Delete alone leaves the flag as it was; New and Edit set it.
  t.SetModified(false);
  t.Delete(1);
  EXPECT_FALSE(t.Modified());
  EXPECT_EQ(FileSemaRowTexts(t, 1), (TRows{"", "", "", ""}));

  struct Close {
    bool modified;
    TSemaCloseAnswer answer;
    TSemaCloseAction action;
  } closes[] = {{false, TSemaCloseAnswer::Cancel, TSemaCloseAction::Close},
                {true, TSemaCloseAnswer::Yes, TSemaCloseAction::Save},
                {true, TSemaCloseAnswer::No, TSemaCloseAction::Close},
                {true, TSemaCloseAnswer::Cancel, TSemaCloseAction::StayOpen}};
  // With nothing modified the answer plays no part: the first case passes Cancel and still closes.
  // Cancel keeps the window open only when there are changes to lose.
  for (const Close& c : closes) EXPECT_EQ(FileSemaCloseAction(c.modified, c.answer), c.action) << int(c.answer);

  struct Task {
    const char* text;
    int16_t task;
  } tasks[] = {{"3", 3}, {"", 0}, {"x", 0}, {"1a", 0}, {" 12 ", 12}};
  TFileSemaEditModel m;
  for (const Task& c : tasks) {
    m.Task = c.text;
    TEventSemaRec out{};
    // 77 is a marker: text that is no number must overwrite it with 0, not leave the old task in
    // place. "1a" gives 0 rather than 1, so a numeric prefix does not count, while the blanks
    // around " 12 " do no harm.
    out.Task = 77;
    m.Store(out);
    EXPECT_EQ(out.Task, c.task) << c.text;
  }
}

class FileSemaForms : public SetupWindowTest {
 protected:
  // The name is appended without a separator, so SystemDir() has to end in one.
  std::string File() const { return SystemDir() + "KZEFSEMA.DAT"; }
};

TEST_F(FileSemaForms, NewDefinitionBytesAfterTheQuestion) {
  TFileSemaForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "File Semaphore Setup");
  EXPECT_TRUE(form.bImport->isHidden());
  {
    // OK closes the editor after the third argument has filled its fields by name. The task is
    // typed as "x", which is stored as 0 and appears as "0" in the grid's task column.
    kztest::GuiSeams seams("config", "OK", "eSemaFile=/kz/FLAGS/EXPORT.NOW;eProcess=kzmail export;eTask=x");
    form.NewButtonClick();
    EXPECT_NE(seams.Log().find("New File Semaphore"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(Cell(form.StringGrid1, 0, 1), "0");
  EXPECT_EQ(Cell(form.StringGrid1, 0, 2), "/kz/FLAGS/EXPORT.NOW");
  {
    // Cancel asks; Cancel to the question keeps the window; Yes saves.
    kztest::GuiSeams seams("config", "Cancel,Yes");
    // -1 means the window stays open. This call uses up the Cancel answer, leaving Yes for the
    // next one.
    EXPECT_EQ(form.FormCloseQuery(), -1);
    EXPECT_FALSE(std::filesystem::exists(File()));
    EXPECT_EQ(form.FormCloseQuery(), int(QDialog::Accepted));
    EXPECT_NE(seams.Log().find("Save Semaphore Setup?"), std::string::npos) << seams.Log();
    EXPECT_NE(seams.Log().find("(beep)"), std::string::npos) << seams.Log();
    form.show();
    SaveTestShot(&form, "file-semaphore-setup");
  }
  // One record is 238 bytes. Strings carry a length byte in front: the trigger file has its
  // length, 20, at offset 7 and its text from 8, and the process has 13 at 87 and its text from
  // 88. Bytes not set here must be zero, the rejected task among them.
  std::string want(238, '\0');
  want[7] = 20;
  std::memcpy(&want[8], "/kz/FLAGS/EXPORT.NOW", 20);
  want[87] = 13;
  std::memcpy(&want[88], "kzmail export", 13);
  want[139] = want[140] = want[141] = want[194] = 1;  // modem busy, minimize, wait, non-active sessions
  EXPECT_EQ(kztest::ReadFile(File()), want);
}

TEST_F(FileSemaForms, PartialFileDeletionsAndCancel) {
  std::vector<TEventSemaRec> recs(2, NewFileSemaRec());
  recs[0].TriggerFile = "/a";
  recs[1].TriggerFile = "/b";
  ASSERT_TRUE(SaveRecordFile(File(), recs).Ok);
  {
    // Seven stray bytes after two whole records make a tail too short to be a third.
    std::FILE* f = std::fopen(File().c_str(), "ab");
    std::fputs("partial", f);
    std::fclose(f);
  }
  const std::string before = kztest::ReadFile(File());
  // The seams must exist before the form, because its constructor already reports the partial
  // record and takes the OK. The two Yes answers go to the deletions.
  kztest::GuiSeams seams("config", "OK,Yes,Yes");
  TFileSemaForm form(*doc);
  EXPECT_NE(seams.Log().find("ends with a partial record"), std::string::npos) << seams.Log();
  ASSERT_EQ(form.StringGrid1->rowCount(), 2);
  EXPECT_EQ(Cell(form.StringGrid1, 1, 2), "/b");
  form.DeleteButtonClick();
  form.DeleteButtonClick();
  EXPECT_EQ(Cell(form.StringGrid1, 0, 0), "");
  // Deletions alone: Cancel closes without a question and writes nothing.
  EXPECT_EQ(form.FormCloseQuery(), int(QDialog::Rejected));
  EXPECT_EQ(kztest::ReadFile(File()), before);
  const std::string log = seams.Log();
  // One line each for the partial record message and the two delete questions; a question on
  // closing would add a fourth.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  // OK with no definition leaves an empty file.
  ASSERT_TRUE(form.FormClose());
  // The stray tail goes too, since the file is written anew from the table and not patched.
  EXPECT_EQ(kztest::ReadFile(File()), "");
}

TEST_F(FileSemaForms, EditorSwitchesAndKeptBytes) {
  TEventSemaRec r = NewFileSemaRec();
  // A nonzero reserved byte shows whether Store changes only the fields the editor has, or
  // rebuilds the record and loses the rest.
  r.Reserved195[0] = 5;
  r.FreePort = 0;
  TFileSemaEditForm ed;
  ed.Load(r);
  ed.show();
  EXPECT_FALSE(ed.rbFreePort->isChecked());
  EXPECT_TRUE(ed.rbModemBusy->isChecked());
  // Independent switches: a click sets one without clearing the other, a
  // double click toggles it.
  // (on the indicator: a wide button takes clicks on its indicator and text only)
  QTest::mouseClick(ed.rbFreePort, Qt::LeftButton, {}, QPoint(6, ed.rbFreePort->height() / 2));
  EXPECT_TRUE(ed.rbFreePort->isChecked());
  EXPECT_TRUE(ed.rbModemBusy->isChecked());
  QTest::mouseDClick(ed.rbModemBusy, Qt::LeftButton, {}, QPoint(6, ed.rbModemBusy->height() / 2));
  EXPECT_FALSE(ed.rbModemBusy->isChecked());
  ed.eSemaFile->setText(QString(90, 's'));
  ed.Store(r);
  EXPECT_EQ(r.FreePort, 1);
  EXPECT_EQ(r.ModemBusy, 0);
  // 90 characters come back as 79, the most the field holds: length byte at offset 7, text in 8 to
  // 86, and the next string starting at 87.
  EXPECT_EQ(r.TriggerFile.str(), std::string(79, 's'));
  EXPECT_EQ(r.Reserved195[0], 5);
  kztest::GuiSeams seams("config", "");
  SaveTestShot(&ed, "file-semaphore-editor");
}

}  // namespace
