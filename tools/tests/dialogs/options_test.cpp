// The Editor Options dialog against the host: the user's conference selection,
// the header filters, the backup conference, the netmail group and the pages.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "gui/setup/setupforms.h"
#include "tools/conflist.h"
#include "tools/editoptions.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/toolgrid.h"

namespace {

using namespace dlgtest;

// Opens the options dialog on the shared EditorOptions and HeaderFilters, works its controls or
// calls its handlers directly, and closes it through done(). With Accepted the form's working copy
// goes back into those two objects and the conference marks go to the host; Rejected leaves them
// as they were, so the checks after done() read the stored values and not the form. Questions the
// form asks are answered by a GuiSeams object that must be alive during the call, and its log
// shows what was asked. Braces end one form before the next is built on what the first one stored.
class Options : public DialogTest {
 protected:
  // The reader's flags on four conferences: 15, 1, 2 and 0.
  void SetFlags() {
    // Marked means that either of the two low bits is set: 15 has both and more, 1 and 2 have one
    // each, 0 has none.
    const std::pair<int32_t, int32_t> flags[] = {{1, 15}, {2, 1}, {3, 2}, {4, 0}};
    // ASSERT_EQ returns from SetFlags only; after a failure here the calling test still runs on.
    for (const auto& [conf, value] : flags) ASSERT_EQ(SetUserConfFlags(kReader, conf, value), 1) << conf;
  }
  // Searches the entries from the top and gives -1 for a conference that is not listed. Cast to
  // size_t, -1 would index far past the end.
  static int RowOf(TEditOptionsForm& f, int32_t conference) {
    const auto& e = f.ForumEntries().Entries();
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].Conference == conference) return int(i);
    return -1;
  }
  static void Key(TEditOptionsForm& f, const char* text) {
    // The event has key code 0 and only a text, so the hook has to go by the text. It is handed to
    // the hook directly and needs no focus.
    QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromLatin1(text));
    f.ForumGrid->KeyHook(&e);
  }
};

TEST_F(Options, ConferenceSelectionIsStoredOnTheHost) {
  SetFlags();
  // Conference 14 is in the other group and is not toggled below, so it shows what OK does to an
  // untouched mark stored as 1.
  ASSERT_EQ(SetUserConfFlags(kReader, 14, 1), 1);
  {
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    // Filling stores 15 as 3 at once.
    EXPECT_EQ(GetUserConfFlags(kReader, 1), 3);
    // Both groups' conferences: 13 and 14 are in group "Local".
    ASSERT_EQ(f.ForumEntries().Count(), 15);
    ASSERT_GE(RowOf(f, 14), 0);
    EXPECT_TRUE(f.ForumEntries().Entries()[size_t(RowOf(f, 14))].Marked);
    for (int32_t c : {1, 2, 3}) EXPECT_TRUE(f.ForumEntries().Entries()[size_t(RowOf(f, c))].Marked) << c;
    EXPECT_FALSE(f.ForumEntries().Entries()[size_t(RowOf(f, 4))].Marked);
    // Column 1 holds the mark and column 2 the name.
    EXPECT_EQ(f.ForumGrid->model()->index(RowOf(f, 1), 1).data().toString(), " X ");
    EXPECT_EQ(f.ForumGrid->model()->index(RowOf(f, 1), 2).data().toString(), "Conference 1");
    PageShot(f, 2, "options-forums");
    // Every mark cleared: what was 1 or 2 stays so, the rest goes to 0.
    for (int32_t c : {1, 2, 3}) {
      // The toggle takes no row and works on the current one, so the row is selected first.
      f.ForumGrid->SelectRow(RowOf(f, c));
      f.ForumGridToggle();
    }
    f.done(QDialog::Accepted);
    // Read only after done(), because OK is what writes the marks.
    EXPECT_TRUE(f.FlagFailures().empty());
  }
  // Conference 1 went from 15 to 3 on filling and to 0 when its mark was cleared. Conferences 2
  // and 3 lost their marks too, yet keep the single bit they came with.
  EXPECT_EQ(GetUserConfFlags(kReader, 1), 0);
  EXPECT_EQ(GetUserConfFlags(kReader, 2), 1);
  EXPECT_EQ(GetUserConfFlags(kReader, 3), 2);
  EXPECT_EQ(GetUserConfFlags(kReader, 4), 0);
  EXPECT_EQ(GetUserConfFlags(kReader, 14), 3);  // still marked
  {
    // A marked conference is stored as 3; Space toggles as a double click does.
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    f.ForumGrid->SelectRow(RowOf(f, 4));
    // A real key press to the grid, unlike Key(), so the path from widget to hook is covered as
    // well.
    QTest::keyClick(f.ForumGrid, Qt::Key_Space);
    f.done(QDialog::Accepted);
  }
  EXPECT_EQ(GetUserConfFlags(kReader, 4), 3);
  {
    // Cancel stores nothing.
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    f.ForumGrid->SelectRow(RowOf(f, 4));
    f.ForumGridToggle();
    f.done(QDialog::Rejected);
  }
  // The toggle cleared the mark of a conference stored as 3, and OK would have written 0. The 3
  // still there shows that Cancel wrote nothing.
  EXPECT_EQ(GetUserConfFlags(kReader, 4), 3);
}

TEST_F(Options, TypedDigitsFindAConference) {
  TEditOptionsForm f(EditorOptions, HeaderFilters);
  f.show();
  Key(f, "1");
  EXPECT_EQ(f.ForumEntries().Entries()[size_t(f.ForumGrid->CurrentRow())].Conference, 1);
  // Digits add up: after "1" the "2" makes the search "12", so the row moves from conference 1 to
  // 12 and not to 2.
  Key(f, "2");
  EXPECT_EQ(f.ForumEntries().Entries()[size_t(f.ForumGrid->CurrentRow())].Conference, 12);
  EXPECT_EQ(f.lSpeed->text(), "12");
  Key(f, "x");
  EXPECT_EQ(f.lSpeed->text(), "");
  // A number no conference begins with clears the search and keeps the row.
  Key(f, "9");
  // The first 9 finds conference 9; the second makes "99", which none of the listed numbers begins
  // with.
  Key(f, "9");
  EXPECT_EQ(f.lSpeed->text(), "");
  EXPECT_EQ(f.ForumEntries().Entries()[size_t(f.ForumGrid->CurrentRow())].Conference, 9);
}

TEST_F(Options, HeaderFilters) {
  // Not used until the Defaults button is pressed further down.
  kztest::WriteFile(work / "admin.ini", "[InternetHeaderFilters]\nOrganization=1\nPath=0\n");
  HeaderFilters = {"X-Mailer=1", "Received=0"};
  {
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    ASSERT_EQ(f.FilterListBox->count(), 2);
    EXPECT_EQ(f.FilterListBox->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(f.FilterListBox->item(1)->checkState(), Qt::Unchecked);
    // The first list holds each filter with its check mark, the second only the shown ones: here
    // X-Mailer but not Received.
    EXPECT_EQ(f.FilterViewList->count(), 1);
    {
      // The same name in another case: asked, and No changes nothing.
      kztest::GuiSeams s("toolsdlg", "OK,No", "eFilter=x-mailer");
      // Two dialogs are answered in order: OK to the entry of the name, whose field the seam fills
      // in, then No to the question.
      f.bAddFilterClick();
      EXPECT_NE(s.Log().find("Header already exist. Replace? | No"), std::string::npos) << s.Log();
      EXPECT_EQ(f.Filters().Entries()[0].Name, "X-Mailer");
    }
    // Unchecked first, so that the replacement below can be seen to turn the flag on again.
    f.FilterListBox->item(0)->setCheckState(Qt::Unchecked);  // hidden now
    {
      // Yes replaces it, shown again.
      kztest::GuiSeams s("toolsdlg", "OK,Yes", "eFilter=x-mailer");
      f.bAddFilterClick();
      EXPECT_NE(s.Log().find("Header already exist. Replace? | Yes"), std::string::npos) << s.Log();
    }
    ASSERT_EQ(f.Filters().Count(), 2);
    // The entry is replaced in its place: still two filters, still at index 0, with the new
    // spelling.
    EXPECT_EQ(f.Filters().Entries()[0], (THeaderFilter{"x-mailer", true}));
    EXPECT_EQ(f.FilterListBox->item(0)->checkState(), Qt::Checked);
    {
      // A new name raises no question, so one answer is enough.
      kztest::GuiSeams s("toolsdlg", "OK", "eFilter=Newsgroups");
      f.bAddFilterClick();
    }
    EXPECT_EQ(f.Filters().Count(), 3);
    // x-mailer and Newsgroups are shown; Received is still hidden.
    EXPECT_EQ(f.FilterViewList->count(), 2);
    // Names that the stored "name=flag" lines could not give back are refused.
    for (const char* bad : {"A=B", "[Section"}) {
      // The first OK enters the name, the second closes the message that refuses it.
      kztest::GuiSeams s("toolsdlg", "OK,OK", std::string("eFilter=") + bad);
      f.bAddFilterClick();
      EXPECT_NE(s.Log().find("A header name cannot hold"), std::string::npos) << bad << s.Log();
    }
    EXPECT_EQ(f.Filters().Count(), 3);
    PageShot(f, 3, "options-filters");
    f.done(QDialog::Accepted);
  }
  EXPECT_EQ(HeaderFilters, (std::vector<std::string>{"x-mailer=1", "Received=0", "Newsgroups=1"}));
  {
    // Defaults, answered Yes, loads admin.ini's filters; OK stores them.
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.bDefaultsClick();
    EXPECT_NE(s.Log().find("Load Default Filters? | Yes"), std::string::npos) << s.Log();
    f.done(QDialog::Accepted);
  }
  // The defaults replace the list and are not merged into it: none of the three earlier filters is
  // left.
  EXPECT_EQ(HeaderFilters, (std::vector<std::string>{"Organization=1", "Path=0"}));
  {
    // An emptied page stores an empty list.
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    while (f.FilterListBox->count() > 0) {
      // Deleting works on the current row, so one is chosen before each click; the loop ends only
      // if each click removes an entry.
      f.FilterListBox->setCurrentRow(0);
      f.bDeleteFilterClick();
    }
    EXPECT_EQ(f.FilterViewList->count(), 0);
    f.done(QDialog::Accepted);
  }
  EXPECT_TRUE(HeaderFilters.empty());
}

TEST_F(Options, BackupConferenceFromTheHostList) {
  // -1 stands for no backup conference, which leaves the box unchecked and the number field
  // hidden.
  EditorOptions.AutoSaveConf = -1;
  TEditOptionsForm f(EditorOptions, HeaderFilters);
  f.show();
  // A tab page that is not current is hidden, and isVisibleTo would then be false for its controls
  // whatever the check box says.
  f.PageControl->setCurrentIndex(1);  // "Create Mail Options"
  EXPECT_FALSE(f.cbAutoSave->isChecked());
  EXPECT_FALSE(f.eSaveConf->isVisibleTo(&f));
  f.cbAutoSave->setChecked(true);
  // setChecked does not emit clicked, so the handler is called by hand.
  f.cbAutoSaveClick();
  EXPECT_TRUE(f.eSaveConf->isVisibleTo(&f));
  EXPECT_TRUE(f.bSaveConf->isVisibleTo(&f));
  // The operator picks the backup conference's line in the list.
  std::string listed;
  // Queued before the click because bSaveConfClick does not return while the modal list is open;
  // the timer fires inside that dialog's event loop.
  QTimer::singleShot(0, [&] {
    auto* list = qobject_cast<TConfListForm*>(QApplication::activeModalWidget());
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->ListBox1->count(); ++i) {
      if (list->ListBox1->item(i)->text().startsWith("(00005)")) list->ListBox1->setCurrentRow(i);
    }
    // Taken before OK, while the list still exists.
    listed = list->SelectedText();
    Shot(list, "options-conflist");
    list->OKBtn->click();
  });
  f.bSaveConfClick();
  EXPECT_EQ(listed, "(00005) Conference 5 Backup");
  EXPECT_EQ(f.eSaveConf->text(), "5");
  f.done(QDialog::Accepted);
  EXPECT_EQ(EditorOptions.AutoSaveConf, 5);
  // The number is taken from between the parentheses, leading zeros dropped. Without a number
  // there, or with an empty line, the result is -1.
  EXPECT_EQ(ConferenceOfListLine("(00012) Twelve"), 12);
  EXPECT_EQ(ConferenceOfListLine("(abc) Name"), -1);
  EXPECT_EQ(ConferenceOfListLine(""), -1);
}

TEST_F(Options, NetmailGroupMapsTheFidoFlags) {
  struct Case {
    int32_t flags;
    // A pointer to member, so the table can name a button before any form exists; null means that
    // none of the three is checked.
    QRadioButton* TEditOptionsForm::*radio;
    bool direct;
  };
  // 1024, 2 and 1 stand for Crash, Immediate and Hold, and 4 for Direct. The other bits, 16, 32
  // and 16384, have no control in this group and must come back unchanged.
  const Case cases[] = {
      {1024 | 16, &TEditOptionsForm::rbCrash, false},
      {2 | 4, &TEditOptionsForm::rbImmediate, true},
      {1 | 32, &TEditOptionsForm::rbHold, false},
      {4 | 16384, nullptr, true},
  };
  for (const Case& c : cases) {
    EditorOptions.FidoFlags = c.flags;
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    for (QRadioButton* TEditOptionsForm::*r :
         {&TEditOptionsForm::rbCrash, &TEditOptionsForm::rbImmediate, &TEditOptionsForm::rbHold})
      EXPECT_EQ((f.*r)->isChecked(), r == c.radio) << c.flags;
    EXPECT_EQ(f.cbDirect->isChecked(), c.direct) << c.flags;
    f.show();
    f.done(QDialog::Accepted);
    EXPECT_EQ(EditorOptions.FidoFlags, c.flags);
  }
  // Another choice: the group's bits change, the others stay.
  EditorOptions.FidoFlags = 2 | 4 | 16 | 32;
  TEditOptionsForm f(EditorOptions, HeaderFilters);
  f.show();
  f.rbCrash->setChecked(true);
  f.cbDirect->setChecked(false);
  f.done(QDialog::Accepted);
  // From 2 | 4 | 16 | 32, Crash puts 1024 in place of 2 and clearing Direct drops 4; 16 and 32
  // stay.
  EXPECT_EQ(EditorOptions.FidoFlags, 1024 | 16 | 32);
}

TEST_F(Options, OkTakesTheControlsCancelNothing) {
  // A copy, since the form is given EditorOptions itself and could change it.
  TEditorOptions before = EditorOptions;
  {
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    EXPECT_EQ(f.eDateFormat->currentText(), "dd mmm yyyy,  hh:mma/p");
    EXPECT_EQ(f.eDateFormat->count(), 6);
    EXPECT_EQ(f.lReadFont->text(), "Courier New, 10");
    EXPECT_FALSE(f.cbAutoJumpConf->isVisibleTo(&f));
    EXPECT_FALSE(f.eExtEditor->isVisibleTo(&f));
    // The same edits as in the accepted form below, so that only the way of closing makes the
    // difference.
    f.eDateFormat->setEditText("yyyy-mm-dd hh:mm");
    f.cbShowKludges->setChecked(true);
    f.eFolderExt->setText("TXTX");
    f.done(QDialog::Rejected);
  }
  EXPECT_TRUE(EditorOptions.SameStored(before));
  {
    TEditOptionsForm f(EditorOptions, HeaderFilters);
    f.show();
    PageShot(f, 0, "options-read");
    PageShot(f, 1, "options-create");
    f.eDateFormat->setEditText("yyyy-mm-dd hh:mm");  // free text is taken
    f.cbShowKludges->setChecked(true);
    f.eFolderExt->setText("TXTX");  // three characters at most
    f.eSignature->setText("Jo");
    f.done(QDialog::Accepted);
  }
  EXPECT_EQ(EditorOptions.DateFormat, "yyyy-mm-dd hh:mm");
  EXPECT_TRUE(EditorOptions.ShowKludges);
  EXPECT_EQ(EditorOptions.FolderExtension, "TXT");
  EXPECT_EQ(EditorOptions.Signature, "Jo");
  EXPECT_EQ(EditorOptions.UserName.UserId, kReader);  // the user part stays
}

TEST_F(Options, ColoursAndFontsOfTheSamples) {
  TEditOptionsForm f(EditorOptions, HeaderFilters);
  f.show();
  {
    // One answer for each of the three clicks, in this order.
    kztest::GuiSeams s("toolsdlg", "OK=$00FFFF,Cancel,OK=$123456");
    f.lQuote->Clicked();       // quote colour: yellow
    f.lKludge->Clicked();      // cancelled: unchanged
    f.SampleBackgroundClick();  // the reader background
  }
  // Copy() is the form's working copy; the choices reach EditorOptions only with OK, and this test
  // ends with Cancel.
  EXPECT_EQ(f.Copy().QuoteColor, 0x00FFFFu);
  EXPECT_EQ(f.Copy().KludgeColor, 0x0000FFu);
  EXPECT_EQ(f.Copy().ReaderFont.BkColor, 0x123456u);
  // Colours are kept with red in the lowest byte: 0x00FFFF is red FF, green FF, blue 00, and the
  // style sheet, red first, says #ffff00.
  EXPECT_NE(f.lQuote->styleSheet().indexOf("#ffff00"), -1) << f.lQuote->styleSheet().toStdString();
  {
    // A font chosen keeps the background the font has no say in.
    kztest::GuiSeams s("toolsdlg", "OK");
    f.FontClick(&TEditorOptions::EditorFont, "Edit Font");
  }
  EXPECT_EQ(f.Copy().EditorFont.BkColor, 0xFFFFFFu);
  EXPECT_EQ(f.Copy().EditorFont.Color, 0u);
  EXPECT_EQ(f.Copy().EditorFont.Name, "Courier New");
  f.done(QDialog::Rejected);
}

}  // namespace
