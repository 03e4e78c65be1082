// The message editor offscreen: the netmail flag pop-up, saving a netmail through
// the address check and the save prompt, leaving with a changed text, the spell
// checker stand-in, the attachment picker and the 82-column text panel.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include "common/xmplib.h"
#include "tools/editmail.h"
#include "tools/getfileattach.h"
#include "tools/saveprompt.h"
#include "tools/tests/dialogs/harness.h"

namespace {

using namespace dlgtest;

class EditMail : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    SetLibraryDir(work.path());  // no spell checker unless a test names one
  }
  void TearDown() override {
    SetLibraryDir("");
    DialogTest::TearDown();
  }
  static TEditTarget Netmail() {
    TEditTarget t;
    t.MailType = 3;
    t.Attachments = true;
    t.FidoFlags = 6;
    t.Akas = {"1:2/3", "2:5/6"};
    return t;
  }
  static std::vector<bool> Checks(const TEditMailForm& f) {
    std::vector<bool> out;
    for (QAction* a : f.FlagActions) out.push_back(a->isChecked());
    return out;
  }
};

// The pop-up mirrors the flag rules; the read-back carries them and the fields.
TEST_F(EditMail, NetmailFlagPopupAndReadBack) {
  TEditMailForm f;
  f.PrepareForConference(Netmail());
  EXPECT_TRUE(f.eToNet->isVisibleTo(&f));
  EXPECT_EQ(f.eToNet->maxLength(), 30);
  EXPECT_EQ(f.NetflagsPopup->actions().size(), 9);
  EXPECT_EQ(Checks(f), (std::vector<bool>{false, true, false, true, false, false, false, false, false}));
  EXPECT_FALSE(f.FlagActions[int(TNetFlag::KillFile)]->isEnabled());

  f.FlagActions[int(TNetFlag::Crash)]->trigger();
  f.FlagActions[int(TNetFlag::Crash)]->trigger();  // the checked radio item stays checked
  f.FlagActions[int(TNetFlag::FidoAttach)]->trigger();
  EXPECT_EQ(Checks(f), (std::vector<bool>{true, false, false, true, false, true, false, false, false}));
  EXPECT_TRUE(f.FlagActions[int(TNetFlag::KillFile)]->isEnabled());
  EXPECT_EQ(f.lSubject->text().toStdString(), "File(s):");

  f.eFrom->setCurrentText(kReaderName);
  f.eToWhom->setCurrentText("Jim Smith");
  f.eSubject->setText("report.zip");
  f.eToNet->setText("2:3/4.5");
  f.SetLines({"Hello Jim", "", "bye"});
  const TEditMailResult r = f.Result();
  EXPECT_EQ(r.Attr, 1024 | 4 | 256);
  EXPECT_EQ(r.To, "Jim Smith");
  EXPECT_EQ(r.Dest.zone, 2);
  EXPECT_EQ(r.Dest.point, 5);
  EXPECT_EQ(r.Orig.net, 2);
  EXPECT_TRUE(r.Private);
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"Hello Jim", "", "bye"}));

  // The picture: the editor with the pop-up open beside where it shows.
  f.show();
  QApplication::processEvents();
  f.NetflagsPopup->popup(f.mapToGlobal(QPoint(f.bNetFlags->x(), 40)));
  QApplication::processEvents();
  QPixmap form = f.grab();
  QPixmap menu = f.NetflagsPopup->grab();
  QPainter p(&form);
  p.drawPixmap(QPoint(form.width() - menu.width() - 4, f.bNetFlags->mapTo(&f, QPoint(0, f.bNetFlags->height())).y()), menu);
  p.end();
  ASSERT_TRUE(form.save(QString::fromStdString(kztest::ShotsDir("toolsdlg") + "/editmail_flags.png")));
  f.NetflagsPopup->close();
}

// An address that does not parse never reaches the save prompt; Cancel there keeps
// the editor with its text changed; Save/Export closes it with the export choice.
TEST_F(EditMail, SavingANetmail) {
  TEditMailForm f;
  f.PrepareForConference(Netmail());
  f.show();
  f.MemoEdit->insertPlainText("typed by the operator");
  for (const char* bad : {"", "abc"}) {
    kztest::GuiSeams s("toolsdlg", "Save/Export");
    f.eToNet->setText(bad);
    f.bSaveClick();
    EXPECT_NE(s.Log().find("Invalid Netmail Address"), std::string::npos) << bad << s.Log();
    EXPECT_EQ(s.Log().find("Save Netmail Message Options"), std::string::npos) << s.Log();
    EXPECT_TRUE(f.isVisible());
  }
  f.eToNet->setText("2:3/4.5");
  {
    kztest::GuiSeams s("toolsdlg", "Cancel");
    f.bSaveClick();
    EXPECT_NE(s.Log().find("Save Netmail Message Options"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(f.Modified());
  {
    kztest::GuiSeams s("toolsdlg", "Save/Export");
    f.bSaveClick();
  }
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_TRUE(f.Result().Export);
  EXPECT_FALSE(f.Result().Hold);
}

// Leaving with a changed text asks first; only Yes closes. Hold closes with OK.
TEST_F(EditMail, AbortQuestionAndHold) {
  TEditMailForm f;
  f.PrepareForConference(TEditTarget{});
  EXPECT_FALSE(f.eToNet->isVisibleTo(&f));
  f.show();
  f.MemoEdit->insertPlainText("typed");
  {
    kztest::GuiSeams s("toolsdlg", "No");
    f.bCancel->click();
    EXPECT_NE(s.Log().find("ABORT MESSAGE?\\n\\nClick YES to abort and exit editor.\\nClick NO to return"),
              std::string::npos)
        << s.Log();
    EXPECT_NE(s.Log().find("(beep)"), std::string::npos);
  }
  EXPECT_TRUE(f.isVisible());
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.HoldMessage1Click();
    EXPECT_NE(s.Log().find("Save/Hold message? | Yes"), std::string::npos) << s.Log();
  }
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(f.Result().Hold);

  TEditMailForm g;
  g.show();
  g.MemoEdit->insertPlainText("typed");
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    g.bCancel->click();
  }
  EXPECT_FALSE(g.isVisible());
  EXPECT_EQ(g.result(), QDialog::Rejected);
}

// The stand-in checker replaces the text; without one saving goes on.
TEST_F(EditMail, SpellChecker) {
  TEditMailForm f;
  f.PrepareForConference(TEditTarget{});
  f.show();
  f.SetLines({"teh text"});
  f.AutoSpell = true;
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.bSaveClick();
    EXPECT_NE(s.Log().find("Save message? | Yes"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(f.result(), QDialog::Accepted);
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"teh text"}));

  SetLibraryDir(std::string(KZ_SPELL_DIR) + "/full");
  TEditMailForm g;
  g.SetLines({"teh text", "line two"});
  g.bSpellClick();
  EXPECT_EQ(g.Lines(), (std::vector<std::string>{"0:TEH TEXT", "LINE TWO"}));
}

// A name of no file is refused and keeps the picker open; an existing one or an
// empty name is taken; Cancel keeps the previous name.
TEST_F(EditMail, AttachmentPicker) {
  const std::string file = work / "Report.ZIP";
  kztest::WriteFile(file, "zip");
  {
    TGetFileAttachForm p(false, "", nullptr);
    EXPECT_EQ(p.lQuestion->text().toStdString(), "Select File Attachment?");
    kztest::GuiSeams s("toolsdlg", "OK,OK", "eFileName=" + (work / "missing.zip"));
    EXPECT_EQ(p.Run(), "");
    EXPECT_NE(s.Log().find("File not found"), std::string::npos) << s.Log();
  }
  {
    TGetFileAttachForm p(true, "/old/name", nullptr);
    EXPECT_EQ(p.lQuestion->text().toStdString(), "Do you wish to retain the file attachment?");
    kztest::GuiSeams s("toolsdlg", "OK", "eFileName=" + file);
    EXPECT_EQ(p.Run(), file) << "the case typed is kept";
  }
  {
    TGetFileAttachForm p(true, "/old/name", nullptr);
    kztest::GuiSeams s("toolsdlg", "Cancel", "eFileName=");
    EXPECT_EQ(p.Run(), "/old/name");
  }
  {
    TGetFileAttachForm p(true, "/old/name", nullptr);
    kztest::GuiSeams s("toolsdlg", "OK", "eFileName=");
    EXPECT_EQ(p.Run(), "") << "an empty name removes the attachment";
  }
  // Through the editor's Attach box.
  TEditMailForm f;
  f.PrepareForConference(Netmail());
  {
    kztest::GuiSeams s("toolsdlg", "OK", "eFileName=" + file);
    f.cbAttach->setChecked(true);
  }
  EXPECT_EQ(f.lQOAttach->text().toStdString(), file);
  {
    kztest::GuiSeams s("toolsdlg", "No");
    f.cbAttach->setChecked(false);
    EXPECT_NE(s.Log().find("Remove File Attachment? | No"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(f.cbAttach->isChecked());
  {
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.cbAttach->setChecked(false);
  }
  EXPECT_EQ(f.lQOAttach->text().toStdString(), "");
  EXPECT_EQ(f.Result().Attachment, "");
}

// The pictures of the save prompt and of the attachment picker.
TEST_F(EditMail, PromptPictures) {
  TSavePromptForm p;
  EXPECT_EQ(p.windowTitle().toStdString(), "Save Netmail Message Options");
  EXPECT_EQ(p.property("HelpContext").toInt(), 25150);
  p.show();
  Shot(&p, "saveprompt");
  TGetFileAttachForm a(false, work / "Report.ZIP", nullptr);
  EXPECT_EQ(a.windowTitle().toStdString(), "Brakken! File Attachment");
  a.show();
  Shot(&a, "getfileattach");
}

// 82 columns of a fixed-pitch font fit the text area; a proportional font is named.
TEST_F(EditMail, TextPanelOf82Columns) {
  TEditMailForm f;
  QFont mono("DejaVu Sans Mono", 10);
  ASSERT_TRUE(QFontInfo(mono).fixedPitch()) << QFontInfo(mono).family().toStdString();
  f.MemoEdit->setFont(mono);
  {
    kztest::GuiSeams s("toolsdlg", "OK");
    f.show();
    QApplication::processEvents();
    f.FitTextArea();
    EXPECT_EQ(s.Log().find("is not fixed-pitch"), std::string::npos) << s.Log();
  }
  const QFontMetrics m(mono);
  EXPECT_GE(f.MemoEdit->viewport()->width(), 82 * m.averageCharWidth());
  EXPECT_LE(f.MemoEdit->viewport()->width(), 84 * m.averageCharWidth());
  const QWidget* surround = f.TextPanel->parentWidget();
  EXPECT_LE(std::abs(f.TextPanel->x() * 2 + f.TextPanel->width() - surround->width()), 1) << "centred";
  EXPECT_EQ(f.TextPanel->y(), 5);
  Shot(&f, "editmail");

  QFont sans("DejaVu Sans", 10);
  f.MemoEdit->setFont(sans);
  kztest::GuiSeams s("toolsdlg", "OK");
  f.FitTextArea();
  EXPECT_NE(s.Log().find("DejaVu Sans is not fixed-pitch"), std::string::npos) << s.Log();
}

}  // namespace
