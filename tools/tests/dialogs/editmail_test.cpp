// The message editor offscreen: the netmail flag pop-up, saving a netmail through
// the address check and the save prompt, leaving with a changed text, the spell
// checker stand-in, the attachment picker, the 82-column text panel, the address
// book and nodelist pickers, the options and folders commands, the settings' font
// and the Windows-1252 key filter.
#include <dlfcn.h>

#include <regex>

#include <QAction>
#include <QClipboard>
#include <QScreen>
#include <QTabWidget>
#include <QKeyEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

#include "common/isam/filer.h"
#include "common/xmplib.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "gui/entrylib.h"
#include "tests/support/notfixedfont.h"
#include "tools/abooklib.h"
#include "tools/editmail.h"
#include "tools/editoptions.h"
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
  EditorOptions.EditorFont = TmyFontData{"DejaVu Sans Mono", 0, 10, 0, 0xFFFFFF};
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

// Without the address book there is nobody to pick: the To: button is hidden.
TEST_F(EditMail, NoAddressBookNoToButton) {
  TEditMailForm f;
  EXPECT_FALSE(f.bToWhom->isVisibleTo(&f));
}

// The address-book stand-in bound for one test: its picks are the test's.
class EditMailBook : public EditMail {
 protected:
  void SetUp() override {
    EditMail::SetUp();
    ReleaseAddressBook();
    SetLibraryDir(std::string(KZ_ABOOK_DIR) + "/full");
  }
  void TearDown() override {
    Pick({}, -1);
    ReleaseAddressBook();
    EditMail::TearDown();
  }
  static TRcplistEntry Entry(const char* name, const char* mail, const char* ftn, TRecipientKind kind) {
    TRcplistEntry e{};
    e.Rec.Name = name;
    e.Rec.Mail = mail;
    e.Rec.FtnAddr = ftn;
    e.Kind = kind;
    return e;
  }
  // The stand-in's next picks (COUNT 0: the operator picks nothing; -1: its own two).
  static void Pick(const std::vector<TRcplistEntry>& list, int count) {
    void* h = dlopen(AddressBookPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    auto set = reinterpret_cast<void (*)(const TRcplistEntry*, int)>(dlsym(h, "StubSetPicks"));
    ASSERT_NE(set, nullptr);
    set(list.data(), count);
    dlclose(h);
  }
  static void Pick(const std::vector<TRcplistEntry>& list) { Pick(list, int(list.size())); }
};

// A recipient, a copy and a blind copy: the recipient and its address in the To
// fields, the copies as "cc: " and "bc: " lines in the order picked; on a text
// that has lines they go in at their places in the list.
TEST_F(EditMailBook, RecipientsFromTheAddressBook) {
  TEditMailForm f;
  ASSERT_TRUE(AddressBookLoaded());
  EXPECT_TRUE(f.bToWhom->isVisibleTo(&f));
  f.PrepareForConference(Netmail());
  f.show();
  const std::vector<TRcplistEntry> picks = {Entry("Jim Smith", "jim@example.org", "2:3/4.5", rkTo),
                                            Entry("Jane \"JD\" Doe", "", "1:2/3", rkCarbonCopy),
                                            Entry("Bob Roe", "", "", rkBlindCopy)};
  Pick(picks);
  f.bToWhom->click();
  EXPECT_EQ(f.eToWhom->currentText().toStdString(), "Jim Smith");
  EXPECT_EQ(f.eToNet->text().toStdString(), "2:3/4.5");
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"cc: Jane JD Doe@1:2/3", "bc: Bob Roe"}));
  EXPECT_EQ(f.focusWidget(), f.eSubject);

  f.SetLines({"Hello Jim", "more", "bye"});
  Pick(picks);
  f.bToWhom->click();
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"Hello Jim", "cc: Jane JD Doe@1:2/3", "bc: Bob Roe", "more", "bye"}));

  // Nothing picked changes nothing.
  f.SetLines({"kept"});
  f.eToWhom->setCurrentText("Kept Name");
  Pick({}, 0);
  f.bToWhom->click();
  EXPECT_EQ(f.eToWhom->currentText().toStdString(), "Kept Name");
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"kept"}));
}

// A compiled nodelist of the test's nodes in a directory of its own.
class EditMailNodelist : public EditMail {
 protected:
  void SetUp() override {
    EditMail::SetUp();
    // The engine this test starts is stopped again: later tests start their own.
    if (!IsamEngineStarted()) {
      BTInitIsam(kIsamNetModeNetwork, 0x40007530);
      ASSERT_TRUE(IsamOK) << IsamError;
      ownEngine_ = true;
    }
    cfg.MainAddr.address = {2, 3, 1, 0};
    cfg.WorkPath = work.path() + "/";
  }
  void TearDown() override {
    CloseNodelistLookup();
    if (ownEngine_) IsamExitEngine();
    EditMail::TearDown();
  }
  bool ownEngine_ = false;
  // Installs NODES as the nodelist of directory NAME and points the configuration at it.
  void Nodelist(const std::string& name, const std::vector<TNlWriterNode>& nodes) {
    const std::string dir = work / name;
    std::filesystem::create_directories(dir);
    TNodelistWriter w(dir + "/");
    ASSERT_TRUE(w.Begin()) << w.Error();
    for (const TNlWriterNode& n : nodes) ASSERT_TRUE(w.Add(n)) << w.Error();
    ASSERT_TRUE(w.Install()) << w.Error();
    cfg.NodeListPath = dir;
  }
  static TNlWriterNode Node(TFtnAddr a, const char* sysop, const char* phone, uint16_t flags = kNlDefaultFlags) {
    TNlWriterNode n;
    n.Addr = a;
    n.Sysop = sysop;
    n.Phone = phone;
    n.NodeFlags = flags;
    n.SystemName = "Test_System";
    n.Location = "Somewhere";
    return n;
  }
  TKZConfig cfg{};
};

// The browser's pick: a down, private or unpublished node is refused with a beep
// and leaves the fields; any other gives its address (".point" for a point) and
// its sysop.
TEST_F(EditMailNodelist, DestinationFromTheBrowser) {
  struct Case {
    const char* name;
    TNlWriterNode node;
    const char* refusal;  // null: taken
    const char* address;
  };
  const Case cases[] = {
      {"down", Node({2, 3, 7, 0}, "Down_Sysop", "49-1-1", kNlDefaultFlags | kNlHold), "Node marked as down. Cannot Poll", ""},
      {"private", Node({2, 3, 8, 0}, "Pvt_Sysop", "49-1-2", kNlDefaultFlags | kNlPvt),
       "Private or Unpublished Node. Cannot Poll", ""},
      {"unpub", Node({2, 3, 9, 0}, "Hidden_Sysop", "-Unpublished-"), "Private or Unpublished Node. Cannot Poll", ""},
      {"point", Node({2, 3, 4, 5}, "Jim_Smith", "49-1-3"), nullptr, "2:3/4.5"},
      {"node", Node({2, 3, 4, 0}, "Boss_Sysop", "49-1-4"), nullptr, "2:3/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodelist(c.name, {c.node});
    TEditMailForm f;
    f.Config = &cfg;
    f.PrepareForConference(Netmail());
    f.eToWhom->setCurrentText("Someone");
    kztest::GuiSeams s("toolsdlg", "OK,OK");
    f.bGetToNet->click();
    const std::string log = s.Log();
    EXPECT_NE(log.find("Nodelist Browser"), std::string::npos) << log;
    if (c.refusal) {
      const size_t beep = log.find("(beep)"), said = log.find(std::string("| ") + c.refusal + " |");
      ASSERT_NE(said, std::string::npos) << log;
      EXPECT_LT(beep, said) << log;
      EXPECT_EQ(f.eToNet->text().toStdString(), "");
      EXPECT_EQ(f.eToWhom->currentText().toStdString(), "Someone");
    } else {
      EXPECT_EQ(log.find("Cannot Poll"), std::string::npos) << log;
      EXPECT_EQ(f.eToNet->text().toStdString(), c.address);
      std::string sysop = c.node.Sysop;
      std::replace(sysop.begin(), sysop.end(), '_', ' ');
      EXPECT_EQ(f.eToWhom->currentText().toStdString(), sysop);
    }
  }
  // Cancel in the browser changes nothing.
  TEditMailForm f;
  f.Config = &cfg;
  f.PrepareForConference(Netmail());
  kztest::GuiSeams s("toolsdlg", "Cancel");
  f.bGetToNet->click();
  EXPECT_EQ(f.eToNet->text().toStdString(), "");
}

// Leaving To with the name of a sysop listed as a point fills the destination
// with the point; only in netmail, only while the destination is empty.
TEST_F(EditMailNodelist, SysopLookupOnLeavingTo) {
  Nodelist("nl", {Node({2, 3, 4, 0}, "Boss_Sysop", "49-1-1"), Node({2, 3, 4, 5}, "Jim_Smith", "49-1-2"),
                  Node({2, 3, 6, 0}, "Other_Sysop", "49-1-3")});
  auto leave = [](TEditMailForm& f) {
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(f.eToWhom->lineEdit(), &out);
  };
  struct Case {
    const char* name;
    int mailType;
    const char* to;
    const char* dest;
    const char* wantTo;
    const char* wantDest;
  };
  const Case cases[] = {
      {"point sysop", 3, "jim smith", "", "Jim Smith", "2:3/4.5"},
      {"node sysop", 3, "Boss Sysop", "", "Boss Sysop", "2:3/4"},
      {"destination typed", 3, "Jim Smith", "1:1/1", "Jim Smith", "1:1/1"},
      {"not listed", 3, "Nobody Here", "", "Nobody Here", ""},
      {"no name", 3, "", "", "", ""},
      {"echomail", 1, "Jim Smith", "", "Jim Smith", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEditMailForm f;
    f.Config = &cfg;
    TEditTarget t = Netmail();
    t.MailType = c.mailType;
    f.PrepareForConference(t);
    f.eToWhom->setCurrentText(c.to);
    f.eToNet->setText(c.dest);
    leave(f);
    EXPECT_EQ(f.eToWhom->currentText().toStdString(), c.wantTo);
    EXPECT_EQ(f.eToNet->text().toStdString(), c.wantDest);
  }
}

// Options opens on "Create Mail Options"; OK applies the editor font (and the
// spell setting) again and refits the text; Cancel leaves both.
TEST_F(EditMail, OptionsAndTheEditorFont) {
  EditorOptions.EditorFont = TmyFontData{"DejaVu Sans Mono", 0, 10, 0x0000C0, 0xFFFFFF};
  TEditMailForm f;
  f.PrepareForConference(TEditTarget{});
  f.show();
  QApplication::processEvents();
  EXPECT_EQ(QFontInfo(f.MemoEdit->font()).family().toStdString(), "DejaVu Sans Mono");
  EXPECT_EQ(f.MemoEdit->font().pointSize(), 10);
  EXPECT_EQ(f.MemoEdit->palette().color(QPalette::Text), QColor(0xC0, 0, 0));
  const int narrow = f.TextPanel->width();

  EditorOptions.EditorFont.Size = 13;
  EditorOptions.EditorFont.Style = kFontBold;
  EditorOptions.AutoSpell = true;
  {
    kztest::GuiSeams s("toolsdlg", "Cancel");
    f.Options1->trigger();
    EXPECT_NE(s.Log().find("Editor Options | Create Mail Options | Cancel"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(f.MemoEdit->font().pointSize(), 10);
  EXPECT_FALSE(f.AutoSpell);
  {
    kztest::GuiSeams s("toolsdlg", "OK");
    f.Options1->trigger();
    EXPECT_NE(s.Log().find("Editor Options | Create Mail Options | OK"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(f.MemoEdit->font().pointSize(), 13);
  EXPECT_TRUE(f.MemoEdit->font().bold());
  EXPECT_TRUE(f.AutoSpell);
  EXPECT_GT(f.TextPanel->width(), narrow);
  const QFontMetrics m(f.MemoEdit->font());
  EXPECT_GE(f.MemoEdit->viewport()->width(), 82 * m.averageCharWidth());

  // The picture of the options form on its page, as the editor opens it.
  TEditOptionsForm o(EditorOptions, HeaderFilters, &f);
  o.PageControl->setCurrentWidget(o.CreatePage);
  o.show();
  Shot(&o, "editmail_options");
}

// The folder directory is made when missing and its folders listed; one that
// cannot be made is named with its error and no list opens.
TEST_F(EditMail, FoldersCommand) {
  TEditMailForm f;
  EditorOptions.FolderExtension = "CAB";
  EditorOptions.FolderLocation = work / "Mail Folders/";
  {
    kztest::GuiSeams s("toolsdlg", "Close");
    f.Folders1->trigger();
    EXPECT_EQ(s.Log(), "Folders |  | Close\n");
  }
  EXPECT_TRUE(std::filesystem::is_directory(work / "Mail Folders"));
  kztest::WriteFile(work / "Mail Folders/Projects.CAB", "saved");
  kztest::WriteFile(work / "Mail Folders/Old.CAB.bak", "not a folder");
  {
    kztest::GuiSeams s("toolsdlg", "Close");
    f.Folders1->trigger();
    EXPECT_EQ(s.Log(), "Folders | Projects | Close\n");
  }
  EditorOptions.FolderLocation = work / "missing/deeper/";
  kztest::GuiSeams s("toolsdlg", "OK");
  f.Folders1->trigger();
  EXPECT_NE(s.Log().find("Error (3) Creating Folder Directory"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Log().find("Folders |"), std::string::npos) << s.Log();
  EXPECT_FALSE(std::filesystem::exists(work / "missing"));
}

// On a screen wider than 640 pixels the form's own text is size 10.
TEST_F(EditMail, FormFontOnAWideScreen) {
  ASSERT_GT(QGuiApplication::primaryScreen()->geometry().width(), 640);
  const QFont before = QApplication::font();
  QFont small = before;
  small.setPointSize(8);
  QApplication::setFont(small);
  TEditMailForm f;
  QApplication::setFont(before);
  EXPECT_EQ(f.font().pointSize(), 10);
  EXPECT_EQ(f.eSubject->font().pointSize(), 10);
}

// A key Windows-1252 cannot hold is dropped with a beep in every text field;
// pasted text arrives as the code page holds it.
TEST_F(EditMail, Windows1252Keys) {
  TEditMailForm f;
  f.PrepareForConference(Netmail());
  f.show();
  for (QWidget* w : {static_cast<QWidget*>(f.MemoEdit), static_cast<QWidget*>(f.eSubject),
                     static_cast<QWidget*>(f.eToWhom->lineEdit()), static_cast<QWidget*>(f.eFrom->lineEdit()),
                     static_cast<QWidget*>(f.eToNet), static_cast<QWidget*>(f.eFromNet->lineEdit())}) {
    SCOPED_TRACE(w->objectName().toStdString());
    const int beeps = KeyFilterBeeps();
    // As a keyboard types them (QTest's key clicks know ASCII only).
    for (QChar c : QString::fromUtf8("a\xC3\xA9\xE2\x82\xAC\xCE\xA9z")) {  // a é € Ω z
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(w, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(w, &release);
    }
    EXPECT_EQ(KeyFilterBeeps(), beeps + 1);
  }
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"a\xE9\x80z"}));
  EXPECT_EQ(f.Result().Subject, "a\xE9\x80z");
  EXPECT_EQ(f.Result().To, "a\xE9\x80z");

  QApplication::clipboard()->setText(QString::fromUtf8(" \xCE\xA9\xE2\x82\xAC"));
  f.MemoEdit->paste();
  EXPECT_EQ(f.MemoEdit->toPlainText(), QString::fromUtf8("a\xC3\xA9\xE2\x82\xACz ?\xE2\x82\xAC"));
}

// The editor in a process of its own under a font setup (the font system reads it
// once per process), with its own default font and with the settings' default: a
// monospaced font that the font system flags as proportional is taken without a
// word and fits 82 columns; where every font is proportional the font is named.
TEST(EditMailFont, JudgedByItsCellsNotByTheFlag) {
  const struct {
    kztest::TFixedFontSetup setup;
    bool named;  // "DejaVu Sans is not fixed-pitch" in both rounds
  } cases[] = {{kztest::TFixedFontSetup::MonospacedFlaggedProportional, false},
               {kztest::TFixedFontSetup::OnlyProportional, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named ? "only proportional fonts" : "a monospaced font flagged proportional");
    kztest::TempDir dir{"editfont"};
    const std::string conf = kztest::WriteFixedFontSetup(dir.path(), c.setup);
    const std::string dialogs = dir / "dialogs.txt";
    // A box is answered and logged by the seams: the run never waits for a person.
    const hosttest::RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/toolsdlg_helper_editfont"},
                                                       {{"FONTCONFIG_FILE", conf},
                                                        {"QT_QPA_PLATFORM", "offscreen"},
                                                        {"KZ_REGISTRY_DIR", dir / "reg"},
                                                        {"XDG_RUNTIME_DIR", dir.path()},
                                                        {"KZ_TEST_DIALOGS", dialogs},
                                                        {"KZ_TEST_ANSWERS-", ""},
                                                        {"KZ_TEST_SHOTS-", ""},
                                                        {"KZ_TEST_FIELDS-", ""}},
                                                       60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string log = kztest::ReadFile(dialogs);
    if (c.named) {
      EXPECT_EQ(log,
                "editfont | DejaVu Sans is not fixed-pitch | OK\n"
                "editfont | DejaVu Sans is not fixed-pitch | OK\n")
          << r.output;
      continue;
    }
    EXPECT_EQ(log, "") << r.output;
    for (const char* round : {"default", "settings Courier New"}) {
      std::smatch m;
      const std::regex line(std::string("editfont: ") + round +
                            ": font DejaVu Sans Mono, measurable, cell [0-9]+, ([0-9]+) columns, 82 columns fit\n");
      ASSERT_TRUE(std::regex_search(r.output, m, line)) << round << "\n" << r.output;
      EXPECT_LE(std::stoi(m[1].str()), 84) << r.output;
    }
  }
}

}  // namespace
