// The node editor, the global node change and the node manager's windows,
// offscreen: a record's bytes through every control, the editor's rules, the
// global change dialog, marks, filters, the links dialog and the pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <cstring>
#include <string>

#include "config/duallistdlg.h"
#include "config/nodeeditform.h"
#include "config/nodemgrform.h"
#include "config/secflagsform.h"
#include "config/tests/nodebookfixture.h"
#include "databases/aliaslib.h"
#include "gui/tests/guiapp.h"
#include "hostserver/tests/hosttest.h"
#include "tests/support/guiseams.h"

namespace {

using cfgtest::kFile;
using cfgtest::kMail;
using kztest::GuiSeams;

constexpr uint32_t kA = 1u << 0, kB = 1u << 1;

// Writes text into a short string field of a record image at offset.
void PutStr(std::string& image, size_t offset, size_t capacity, const std::string& text) {
  // The whole capacity is cleared before the text goes in, so old characters behind a shorter text
  // count as an error. For "Erik Eder" at 15 with capacity 35, byte 15 is 9, bytes 16 to 24 hold
  // the text and 25 to 50 are zero; the next field starts at 51.
  image[offset] = char(text.size());
  image.replace(offset + 1, capacity, std::string(capacity, '\0'));
  image.replace(offset + 1, text.size(), text);
}
void PutU16(std::string& image, size_t offset, uint16_t v) {
  // Stores the low byte first whatever the host's order: 201 becomes C9 00.
  image[offset] = char(v & 0xFF);
  image[offset + 1] = char(v >> 8);
}
void PutU32(std::string& image, size_t offset, uint32_t v) {
  // Also low byte first: 0x12345 becomes 45 23 01 00.
  for (int i = 0; i < 4; ++i) image[offset + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Fills the system directory with a small world shared by the tests: three nodes of rising level,
// four echoes, one link, three security labels, three archivers and two addresses. Many checks
// depend on these exact values, so a change here reaches far.
class NodeForms : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    // The base class must run first, since it sets sys and starts the engine the helpers need.
    // TestApp() then provides the Qt application, without which no widget can be created.
    SystemDirTest::SetUp();
    TestApp();
    WriteValues({{"Low", 10}, {"Regular", 20}, {"High", 50}});
    // The order decides the positions in the archiver boxes: ZIP is 0, ARJ is 1 and LHA is 2.
    WriteArchivers({"ZIP", "ARJ", "LHA"});
    std::vector<TAliasRec> akas(2);
    akas[0].Addr = StrToFullAddr("2:200/100");
    // Records store this number rather than the address, so picking 99:1/1 in a form has to end up
    // as 2.
    akas[0].AkaNumber = 1;
    akas[1].Addr = StrToFullAddr("99:1/1");
    akas[1].AkaNumber = 2;
    ASSERT_TRUE(SaveRecordFile(sys + "KZALIAS.DAT", akas).Ok);
    // The levels 0, 10 and 50 are chosen around the nodes. A node with level 20 may have the first
    // two mail echoes but not the third.
    AddEcho(kMail, "OPEN.ECHO", 0);
    AddEcho(kMail, "TEN.ECHO", 10);
    AddEcho(kMail, "FIFTY.ECHO", 50);
    AddEcho(kFile, "TEN.FILES", 10);
    // The surnames sort as nodes 3, 2, 1 and the first names as 1, 3, 2, so a sort by sysop shows
    // which part of the name it used.
    AddNode("2:200/1", 10, 0, 10, 0, "Adam Zorn");
    AddNode("2:200/2", 20, kB, 10, 0, "John Smith");
    AddNode("2:200/3", 50, kA | kB, 0, 0, "Bob Brown");
    Link(kMail, "2:200/2", "TEN.ECHO");
    shots = kztest::ShotsDir("config");
  }
  void Shot(QWidget* w, const std::string& name) {
    // The widget is shown and the pending events are handled first, so that its layout is done
    // before the picture is taken.
    w->show();
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(QString::fromStdString(shots + "/" + name + ".png"), "PNG")) << name;
  }
  std::string shots;
};

// The node manager with its dialogs worked by the test before the seams answer.
class TestNodeMgr : public TNodeMgrForm {
 public:
  using TNodeMgrForm::TNodeMgrForm;
  // The hooks run with the dialog filled and before the seams close it, so what they set is what
  // OK then stores. An empty hook is skipped.
  std::function<void(TNodeMgrEditForm&)> OnEditor;
  std::function<void(TEditNodeDualLinkForm&)> OnLinks;
  std::function<void(TNodeMgrEditGlobalForm&)> OnGlobal;
  // Counts the editors opened, including those that end with Cancel.
  int editors = 0;

 protected:
  int ExecEditor(TNodeMgrEditForm& e) override {
    ++editors;
    if (OnEditor) OnEditor(e);
    // The base class still gives the result; the hook only changes the dialog's contents.
    return TNodeMgrForm::ExecEditor(e);
  }
  int ExecLinks(TEditNodeDualLinkForm& l) override {
    if (OnLinks) OnLinks(l);
    return TNodeMgrForm::ExecLinks(l);
  }
  int ExecGlobal(TNodeMgrEditGlobalForm& g) override {
    if (OnGlobal) OnGlobal(g);
    return TNodeMgrForm::ExecGlobal(g);
  }
};

// Finds the row an address has at the moment. Rows move when nodes are added, deleted or sorted,
// so the tests ask again before each selection. An address that is not listed gives -1.
int RowOf(const TNodeMgrForm& f, const std::string& addr) {
  for (size_t i = 0; i < f.Model.Rows().size(); ++i)
    if (f.Model.Rows()[i].Address == addr) return int(i);
  return -1;
}

// ---- the editor's record ------------------------------------------------------------

TEST_F(NodeForms, EveryControlWritesItsFieldAndNothingElse) {
  // A record whose every byte is set; the fields hold values the controls can show.
  TNodeBookRec rec{};
  auto* raw = reinterpret_cast<unsigned char*>(&rec);
  // Byte i gets (i * 7 + 3) modulo 256, so byte 4 is 31 and byte 100 is 191. Neighbouring bytes
  // differ, which exposes a field written at the wrong offset or one byte too far.
  for (size_t i = 0; i < sizeof rec; ++i) raw[i] = static_cast<unsigned char>(i * 7 + 3);
  std::memset(raw, 0, 4);  // the engine's
  rec.Inactive = 0;
  rec.MailInactive = 1;
  rec.FileInactive = 0;
  rec.Addr = StrToAddr("2:200/9");
  // The length is set by hand and only nine characters are copied, so the pattern stays behind
  // them. Saving the new name has to clear that tail.
  rec.Sysop.len = 9;  // "Old Sysop" and old bytes behind it
  std::memcpy(rec.Sysop.chars, "Old Sysop", 9);
  // Only the length bytes change here. The pattern could have put a length above the field's
  // capacity into them, while the characters may stay as they are.
  for (auto* s : {&rec.SessionPwd, &rec.PacketPwd, &rec.TicPwd, &rec.SpecialDir}) s->len = 3;
  rec.Phone.len = 4;
  rec.ExportPath.len = 5;
  rec.ImportPath.len = 5;
  rec.MailArchiver = "ZIP";
  rec.TicArchiver = "ZIP";
  TSecurityRec af = rec.AreafixSec, ff = rec.FilefixSec;
  af.Password.len = 2;
  af.Level = 20;
  ff.Password.len = 2;
  ff.Level = 20;
  rec.AreafixSec = af;
  rec.FilefixSec = ff;
  rec.PacketAka = 1;
  rec.TicAka = 1;
  // These three bits lie outside the five that the connect method boxes control, whose sum is 31,
  // so they must survive the edit.
  rec.SessionMethods = 0xE0;
  // 0x25 is 32 + 4 + 1. The radio buttons replace the 32 and the 1, while the 4 belongs to none of
  // them and has to stay.
  rec.MailFlags = 0x0025;
  rec.TicFlags = 0x0401;
  rec.AreafixNotifyFlags = 0x0415;
  rec.FilefixNotifyFlags = 0x0002;
  // The 0x100 is a bit that none of the controls used below owns; it must still be there after
  // saving.
  rec.AreafixOptions = 0x100 | 4;
  rec.AreafixNotify = 0;
  rec.FilefixNotify = 1;
  AddNode(rec);
  // The expected image starts from the record as the database returns it, so anything the engine
  // itself put into it is already included.
  TNodeBookRec stored{};
  ASSERT_TRUE(FindNode("2:200/9", stored));
  std::string image(reinterpret_cast<const char*>(&stored), sizeof stored);

  TestNodeMgr form(sys);
  form.show();
  QApplication::processEvents();
  form.OnEditor = [](TNodeMgrEditForm& e) {
    e.cbActiveNode->setChecked(false);
    e.cbActiveML->setChecked(true);
    e.cbActiveFL->setChecked(false);
    e.eAddress->setText("2:201/22");
    e.eSysopName->setText("Erik Eder");
    e.ePhone->setText("1-555-0100");
    e.eSessPwd->setText("SESS1");
    e.eSpecialDir->setText("SPEC");
    e.cbUseConnectAll->setChecked(false);
    // setChecked doesn't emit clicked, so the handler is called by hand. The four method boxes
    // stay disabled until it has run.
    e.cbUseConnectAllClick();
    e.cbAllowEMSI->setChecked(true);
    e.cbAllowFTS1->setChecked(true);
    e.cbAllowWAZOO->setChecked(false);
    e.cbAllowDietIFNA->setChecked(false);
    e.ePktAKA->setCurrentText("99:1/1");
    e.ePktPwd->setText("PKT2");
    e.ePktArch->setCurrentIndex(1);  // ARJ
    // click() is used instead of setChecked because it also emits clicked, just as a user's click
    // does.
    e.rbCrash->click();
    e.rbTruncate->click();
    e.eAfixPwd->setText("AFX");
    e.eAfixSec->setCurrentText("High");
    // The flag set goes directly into the model, without a control in between.
    e.Model.AfixFlags = 0x12345;
    e.cbAllowRescan->setChecked(true);
    e.cbAllZones->setChecked(false);
    e.cbafNotify->setChecked(true);
    e.rbafImmed->click();
    e.cbafDirect->setChecked(true);
    e.cbafKillsent->setChecked(false);
    e.eFfixPwd->setText("FFX");
    e.effixsec->setCurrentText("Low");
    // The highest and the lowest bit are set. The highest one shows whether the value is treated
    // as unsigned on its way to the file and into the tool's output, which is checked as
    // 2147483649.
    e.Model.FfixFlags = 0x80000001;
    e.cbffNotify->setChecked(false);
    e.rbffcrash->click();
    e.cbffdirect->setChecked(false);
    e.cbffkill->setChecked(true);
    e.eTicAKA->setCurrentIndex(0);  // "Use Primary Address"
    e.eTICPwd->setText("TICPW");
    e.eTicArch->setCurrentIndex(2);  // LHA
    e.rbTICHold->click();
    e.rbTICKIll->click();
    e.eAltExportPath->setText("/exp/path");
    e.eAltImportPath->setText("/imp/path");
  };
  // The edit button works on the browser's current row, so the node has to be selected first.
  form.Browser->setCurrentIndex(form.Rows->index(RowOf(form, "2:200/9"), 1));
  {
    GuiSeams s("config", "OK");
    form.EditButtonClick();
    // The log shows the new address because the hook had already changed the field when the seams
    // answered.
    EXPECT_NE(s.Log().find("Edit Node | 2:201/22 | OK"), std::string::npos) << s.Log();
  }
  TNodeBookRec after{};
  ASSERT_TRUE(FindNode("2:201/22", after));
  // A new address must move the record rather than add a second one, so the old address may no
  // longer be found.
  EXPECT_FALSE(FindNode("2:200/9", stored));

  // The image: the offsets of the node book record, every other byte as read.
  image[4] = 1;
  image[5] = 0;
  image[6] = 1;
  // The address is four 16-bit numbers: zone, net, node and point. 2:201/22 has no point, so the
  // last one is 0.
  PutU16(image, 7, 2);
  PutU16(image, 9, 201);
  PutU16(image, 11, 22);
  PutU16(image, 13, 0);
  PutStr(image, 15, 35, "Erik Eder");
  PutStr(image, 51, 20, "1-555-0100");
  // The two security blocks have the same 17-byte layout: the password at its start, the level 11
  // bytes in and the flags 13 bytes in. That puts the Areafix block at 72 and the Filefix block at
  // 89.
  PutStr(image, 72, 10, "AFX");
  PutU16(image, 83, 50);
  PutU32(image, 85, 0x12345);
  PutStr(image, 89, 10, "FFX");
  PutU16(image, 100, 10);
  PutU32(image, 102, 0x80000001);
  PutStr(image, 106, 8, "SESS1");
  // The mask names the bits the radio groups own. The old 0x0401 lies wholly inside it, so nothing
  // of it remains, and Hold (1) with Kill (32) gives 33.
  PutU16(image, 121, uint16_t((0x0401 & ~(1024 | 1 | 2 | 32 | 0x4000)) | 1 | 32));
  PutStr(image, 123, 8, "TICPW");
  // "Use Primary Address" is stored as 0xFFFF, not as 0 or as the number of the first address.
  PutU16(image, 132, 0xFFFF);
  image[134] = 0;
  // The old 2 is cleared as part of the mask. Crash (1024) and kill (16) give 1040.
  PutU16(image, 135, uint16_t((0x0002 & ~(1024 | 1 | 2 | 4 | 16)) | 1024 | 16));
  PutStr(image, 146, 3, "LHA");
  // Here one old bit lies outside the mask: 0x0025 without 1 and 32 leaves 4, which must stay
  // beside the new 1024 and 0x4000.
  PutU16(image, 201, uint16_t((0x0025 & ~(1024 | 1 | 2 | 32 | 0x4000)) | 1024 | 0x4000));
  PutStr(image, 203, 8, "PKT2");
  PutU16(image, 212, 2);
  image[214] = 1;
  // All of 0x0415 falls under the mask, leaving only the new bits: 2 for immediate and 4 for
  // direct.
  PutU16(image, 215, uint16_t((0x0415 & ~(1024 | 1 | 2 | 4 | 16)) | 2 | 4));
  PutStr(image, 226, 3, "ARJ");
  PutU32(image, 230, 0x100 | 8 | 4);
  // The kept 0xE0 with 2 for EMSI and 16 for FTS1 makes 242, the number the tool prints below.
  image[632] = char(0xE0 | 2 | 16);
  PutStr(image, 633, 8, "SPEC");
  PutStr(image, 650, 40, "/exp/path");
  PutStr(image, 691, 40, "/imp/path");
  const std::string got(reinterpret_cast<const char*>(&after), sizeof after);
  ASSERT_EQ(got.size(), 732u);
  // The bytes are compared one at a time so that a failure names the offset, which can be looked
  // up in the list above.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(uint8_t(got[i]), uint8_t(image[i])) << "byte " << i;

  // kzdbtool reads the same record.
  hosttest::RunResult r =
      hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/kzdbtool", "--dir", sys, "nodes", "find", "2:201/22"}, {});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* want : {"sysop: \"Erik Eder\"\n", "areafix-level: 50\n", "filefix-flags: 2147483649\n",
                           "mail-archiver: ARJ\n", "tic-archiver: LHA\n", "packet-aka: 2\n", "methods: 242\n",
                           "export-path: /exp/path\n"})
    EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
  // The output must not contain the session password, although the record holds one.
  EXPECT_EQ(r.output.find("SESS1"), std::string::npos) << "a password shown: " << r.output;

  // Opened and closed with OK untouched, the record keeps every byte.
  form.Browser->setCurrentIndex(form.Rows->index(RowOf(form, "2:201/22"), 1));
  // With the hook removed, OK comes straight after loading. A control that changes its value
  // merely by loading and storing would show up in the comparison below.
  form.OnEditor = nullptr;
  {
    GuiSeams s("config", "OK");
    form.EditButtonClick();
  }
  TNodeBookRec again{};
  ASSERT_TRUE(FindNode("2:201/22", again));
  EXPECT_EQ(std::memcmp(&again, &after, sizeof again), 0);
}

TEST_F(NodeForms, EditorRules) {
  TNodeMgrEditForm e(sys);
  EXPECT_EQ(e.windowTitle(), "Edit Node");
  EXPECT_EQ(e.PageControl1->currentWidget(), e.GeneralSheet);
  int visible = 0;
  // Pages can exist without being shown, so the visible ones are counted rather than the pages as
  // a whole. The accounting page is there but disabled.
  for (int i = 0; i < e.PageControl1->count(); ++i) visible += e.PageControl1->isTabVisible(i);
  EXPECT_EQ(visible, 6);
  EXPECT_FALSE(e.PageControl1->isTabEnabled(e.PageControl1->indexOf(e.AccountingSheet)));
  for (QLineEdit* p : {e.eSessPwd, e.ePktPwd, e.eAfixPwd, e.eFfixPwd, e.eTICPwd})
    EXPECT_EQ(p->echoMode(), QLineEdit::Password) << p->objectName().toStdString();

  // Connect methods 0: all five boxes, four of them disabled; saved as 31.
  TNodeBookRec rec = NodeRec("2:200/5", 0);
  // A record with no method bit set is treated as one that allows all methods. Storing it writes
  // the bits out: 1 + 2 + 4 + 8 + 16 = 31.
  rec.SessionMethods = 0;
  // The number counts from 1, so 2 means ARJ in the fixture's list. Storing writes the tag into
  // the record, which converts it to the newer form.
  rec.MailArchiverNr = 2;  // the older form: record 2 of KZARCH.DAT
  // Lower case must still find the entry; the tag is written back in upper case.
  rec.TicArchiver = "lha";
  e.Load(rec, false);
  for (QCheckBox* c : {e.cbUseConnectAll, e.cbAllowFTS1, e.cbAllowWAZOO, e.cbAllowDietIFNA, e.cbAllowEMSI})
    EXPECT_TRUE(c->isChecked()) << c->objectName().toStdString();
  EXPECT_FALSE(e.cbAllowEMSI->isEnabled());
  EXPECT_EQ(e.ePktArch->currentText().left(3), "ARJ");
  EXPECT_EQ(e.eTicArch->currentText().left(3), "LHA");
  EXPECT_EQ(e.ePktAKA->currentText(), "Use Primary Address");
  EXPECT_EQ(e.eAfixSec->currentIndex(), -1);  // level 0 has no label
  EXPECT_EQ(e.lDateLinkedAF->text(), "");
  // The copy keeps what the form does not write. Store changes a given record and does not build a
  // new one.
  TNodeBookRec out = rec;
  e.Store(out);
  EXPECT_EQ(out.SessionMethods, 31);
  EXPECT_EQ(out.MailArchiver.str(), "ARJ");
  EXPECT_EQ(out.TicArchiver.str(), "LHA");
  EXPECT_EQ(uint16_t(out.AreafixSec.Level), 0);  // nothing selected: kept

  // Unchecking "Try All Methods" frees the four.
  e.cbUseConnectAll->setChecked(false);
  e.cbUseConnectAllClick();
  EXPECT_TRUE(e.cbAllowEMSI->isEnabled());
  e.cbAllowEMSI->setChecked(false);
  e.Store(out);
  // With "Try All Methods" (1) and EMSI (2) off, the other three remain and make 28.
  EXPECT_EQ(out.SessionMethods, 4 | 8 | 16);

  // Link dates in English, whatever the locale.
  rec.LastAreafixLink = (uint32_t(((2024 - 1980) << 9) | (3 << 5) | 5)) | (uint32_t((14 << 11) | (7 << 5)) << 16);
  e.Load(rec, false);
  EXPECT_EQ(e.lDateLinkedAF->text(), "Mar 05 2024, 14:07");

  // An address that is no FTN address keeps the dialog on "General".
  for (const char* bad : {"", "2:", "nonsense", "0:0/1"}) {
    GuiSeams s("config", "OK");
    // Each case starts on another sheet, so the jump back to "General" can be seen.
    e.PageControl1->setCurrentWidget(e.TicSheet);
    e.eAddress->setText(bad);
    EXPECT_FALSE(e.FormCloseQuery()) << bad;
    EXPECT_EQ(e.PageControl1->currentWidget(), e.GeneralSheet) << bad;
    EXPECT_NE(s.Log().find("Invalid Node FTN address. Format is ZONE:NET/ADDRESS"), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("(beep)"), std::string::npos) << s.Log();
  }
  // An address with a point part is accepted.
  e.eAddress->setText("2:200/5.1");
  EXPECT_TRUE(e.FormCloseQuery());
  // Every key typed into the address stays: OK names what is wrong.
  e.eAddress->clear();
  // Typed key by key because setText would bypass an input filter on the field. Letters must
  // arrive as typed.
  QTest::keyClicks(e.eAddress, "2x:2a00/5");
  EXPECT_EQ(e.eAddress->text(), "2x:2a00/5");
  {
    GuiSeams s("config", "OK");
    EXPECT_FALSE(e.FormCloseQuery());
    // The message has to carry the specific problem that FtnAddrProblem finds, in addition to
    // refusing the address.
    EXPECT_NE(s.Log().find(FtnAddrProblem("2x:2a00/5")), std::string::npos) << s.Log();
  }
  // Password fields turn typed letters into upper case at once.
  QTest::keyClicks(e.eSessPwd, "abc");
  EXPECT_EQ(e.eSessPwd->text(), "ABC");
}

// A text longer than its field is refused with the field's name, on its own
// sheet, never cut; a password's text is not repeated; the inbound path is a
// plain directory name in the inbound.
TEST_F(NodeForms, ValuesThatDoNotFitAreRefusedNotCut) {
  TNodeMgrEditForm e(sys);
  e.Load(NodeRec("2:200/5", 0), false);
  // Each case names the edit, the sheet that must come up, the text and the message. Most texts
  // exceed their field by only a few characters, down to a single one, so the limits are tested
  // closely.
  struct Case {
    QLineEdit* edit;
    QWidget* sheet;
    std::string text;
    std::string said;
  } cases[] = {
      {e.eSysopName, e.GeneralSheet, std::string(36, 's'), "Sysop Name: '" + std::string(36, 's') + "' is 36 characters; the field holds 35"},
      {e.ePhone, e.GeneralSheet, std::string(21, '1'), "Voice Number: '" + std::string(21, '1') + "' is 21 characters; the field holds 20"},
      {e.eSessPwd, e.GeneralSheet, "SECRET123", "Session Password: the text is 9 characters; the field holds 8"},
      {e.eSpecialDir, e.GeneralSheet, "../../../etc", "Optional Inbound Path: '../../../etc' is 12 characters; the field holds 8"},
      {e.eSpecialDir, e.GeneralSheet, "../..", "Optional Inbound Path: '../..' is no plain directory name"},
      {e.eSpecialDir, e.GeneralSheet, "..", "Optional Inbound Path: '..' is no plain directory name"},
      {e.ePktPwd, e.OutboundSheet, "SECRET123", "Mail Packet Password: the text is 9 characters; the field holds 8"},
      {e.eAfixPwd, e.AreafixSheet, "SECRET12345", "Areafix Password: the text is 11 characters; the field holds 10"},
      {e.eFfixPwd, e.FilefixSheet, "SECRET12345", "Filefix Password: the text is 11 characters; the field holds 10"},
      {e.eTICPwd, e.TicSheet, "SECRET123", "TIC Password: the text is 9 characters; the field holds 8"},
      {e.eAltExportPath, e.InternetSheet, "/" + std::string(40, 'x'),
       "Internet/FTP Export Directory: '/" + std::string(40, 'x') + "' is 41 characters; the field holds 40"},
      {e.eAltImportPath, e.InternetSheet, "/" + std::string(40, 'y'),
       "Internet/FTP Import Directory: '/" + std::string(40, 'y') + "' is 41 characters; the field holds 40"},
  };
  for (const Case& c : cases) {
    // The old text is put back at the end of each pass. Otherwise the next case would fail on this
    // field instead of its own.
    const QString was = c.edit->text();
    GuiSeams s("config", "OK");
    // Starting on the first sheet shows, for the fields of other sheets, that the refusal really
    // switches to them.
    e.PageControl1->setCurrentWidget(e.GeneralSheet);
    c.edit->setText(QString::fromStdString(c.text));
    // The edit itself must not limit the length. If it did, the text would already be shortened
    // and the check on closing would have nothing to refuse.
    EXPECT_EQ(c.edit->text().toStdString(), c.text) << "the line edit cut it";
    // Length comes before content: "../../../etc" is reported as 12 characters, while "../..",
    // which fits into 8, is refused for not being a plain name.
    EXPECT_FALSE(e.FormCloseQuery()) << c.said;
    EXPECT_NE(s.Log().find(c.said), std::string::npos) << s.Log();
    // Every over-long password in the cases contains this word, so one search covers them all.
    EXPECT_EQ(s.Log().find("SECRET"), std::string::npos) << s.Log();
    EXPECT_EQ(e.PageControl1->currentWidget(), c.sheet) << c.said;
    c.edit->setText(was);
  }
  // What fits is taken as typed: the inbound directory upper-cased.
  e.eSpecialDir->setText("in2");
  ASSERT_TRUE(e.FormCloseQuery());
  TNodeBookRec out = NodeRec("2:200/5", 0);
  e.Store(out);
  EXPECT_EQ(out.SpecialDir.str(), "IN2");
}

TEST_F(NodeForms, SessionPasswordFillsTheOthersOnceForANewNode) {
  TNodeMgrEditForm e(sys);
  // The second argument marks the node as new. The later form loads with false, and there the
  // session password fills nothing.
  e.Load(NodeManagerModel::NewNodeRecord(), true);
  e.eFfixPwd->setText("KEEP");
  e.eSessPwd->setText("ABC");
  // Stands in for leaving the field. Only empty passwords are filled, so the Filefix one keeps its
  // own text.
  e.eSessPwdExit();
  EXPECT_EQ(e.eAfixPwd->text(), "ABC");
  EXPECT_EQ(e.eFfixPwd->text(), "KEEP");
  EXPECT_EQ(e.eTICPwd->text(), "ABC");
  // The field is empty again, but a second exit must not fill it: someone who cleared a password
  // on purpose would otherwise get it back.
  e.eAfixPwd->clear();
  e.eSessPwd->setText("XYZ");
  e.eSessPwdExit();
  EXPECT_EQ(e.eAfixPwd->text(), "");
  EXPECT_EQ(e.eTICPwd->text(), "ABC");

  TNodeMgrEditForm old(sys);
  old.Load(NodeRec("2:200/1", 0), false);
  old.eSessPwd->setText("ABC");
  old.eSessPwdExit();
  EXPECT_EQ(old.eAfixPwd->text(), "");
}

TEST_F(NodeForms, GlobalEditControlsAndTheirChanges) {
  TNodeMgrEditGlobalForm g(sys);
  EXPECT_EQ(g.windowTitle(), "Global Edit");
  EXPECT_EQ(g.PageControl1->count(), 5);
  // The half-checked state means "leave as it is". Checked and unchecked both request a change, so
  // these boxes must start in the third state.
  for (QCheckBox* t : {g.cbActiveNode, g.cbActiveML, g.cbActiveFL, g.cbAllowRescan, g.cbAllZones, g.cbafNotify,
                       g.cbffNotify})
    EXPECT_EQ(t->checkState(), Qt::PartiallyChecked) << t->objectName().toStdString();
  // Each of these stays disabled until its own switch is on, which keeps a setting from being
  // chosen without taking effect.
  for (QWidget* w : std::initializer_list<QWidget*>{g.gbHandshake, g.gbOutbound, g.gbOutboundFiles, g.ePktAKA,
                                                    g.ePktArch, g.gbAfNotify, g.eAfixSec, g.AflagsButton,
                                                    g.gbFfNotify, g.effixsec, g.fFlagsButton, g.gbTicFlags,
                                                    g.gbTicFiles, g.eTicAKA, g.eTicArch})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

  TNodeBookRec base = NodeRec("2:200/5", 20, kA | kB, 20, kA);
  base.MailFlags = 0x0025;
  base.MailArchiver = "ZIP";
  base.Inactive = 1;
  // Each call applies the form's current changes to a fresh copy of base, so results do not build
  // on each other.
  auto applied = [&g, &base] {
    TNodeBookRec r = base;
    g.Changes().Apply(r);
    return r;
  };
  // Nothing switched on: nothing changes.
  TNodeBookRec same = applied();
  EXPECT_EQ(std::memcmp(&same, &base, sizeof same), 0);

  g.cbActiveNode->setCheckState(Qt::Checked);
  g.cbOutBoundFlags->setChecked(true);
  EXPECT_TRUE(g.gbOutbound->isEnabled());
  g.rbHold->click();
  g.rbKillFile->click();
  // A switch that is on with nothing selected is still a change: the "ZIP" in base becomes an
  // empty id.
  g.cbMailArch->setChecked(true);  // none selected: the id is emptied
  g.cbAfixSec->setChecked(true);
  g.eAfixSec->setCurrentText("High");
  g.cbAfixFlags->setChecked(true);
  {
    GuiSeams s("config", "OK");
    g.AflagsButtonClick();  // the picker keeps the empty set and the mode Equal
  }
  // Set after the picker closes, because closing it with OK stores its own set and mode.
  g.AfixFlags = kB;
  // Subtract removes only the named flags: A and B without B leaves A. The Filefix flags have
  // their own switch, which is off, so they keep A.
  g.AfixFlagsMode = kFlagsSubtract;
  g.cbTicAka->setChecked(true);
  g.eTicAKA->setCurrentText("2:200/100");
  TNodeBookRec r = applied();
  EXPECT_EQ(r.Inactive, 0);
  // 0x0025 is 37 and becomes 33. The bit 4 is lost here, unlike in the editor for one node, which
  // changes only the bits its buttons own.
  EXPECT_EQ(r.MailFlags, 1 | 32);  // the word replaced
  EXPECT_EQ(r.MailArchiver.str(), "");
  EXPECT_EQ(uint16_t(r.AreafixSec.Level), 50);
  EXPECT_EQ(uint32_t(r.AreafixSec.Flags), kA);
  EXPECT_EQ(uint32_t(r.FilefixSec.Flags), kA);
  // The address chosen in the box is stored as its number from the address file, here 1.
  EXPECT_EQ(r.TicAka, 1);
  EXPECT_EQ(r.MailInactive, base.MailInactive);
}

// ---- the node manager's window ---------------------------------------------------------

TEST_F(NodeForms, MarksByMouseAndTheirPicture) {
  TestNodeMgr form(sys);
  form.show();
  QApplication::processEvents();
  ASSERT_EQ(form.Model.Rows().size(), 3u);
  EXPECT_EQ(form.lTotal->text(), "Total: 3");
  EXPECT_FALSE(form.bGlobal->isEnabled());
  auto cell = [&form](int row, int col) {
    // visualRect gives viewport coordinates, so the mouse events below are sent to the viewport
    // and not to the view itself.
    return form.Browser->visualRect(form.Rows->index(row, col)).center();
  };
  // What a mouse sends for a double click: press, release, double click, release.
  auto doubleClick = [&form](QPoint at) {
    QTest::mouseClick(form.Browser->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(form.Browser->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(form.Browser->viewport(), Qt::LeftButton, {}, at);
  };
  // A double click on "Mark" marks the row and opens no editor.
  doubleClick(cell(0, 0));
  // The sequence contains two presses on the same cell, yet the row must end up marked and not
  // switched back.
  EXPECT_TRUE(form.Model.Rows()[0].Marked);
  EXPECT_EQ(form.editors, 0);
  EXPECT_TRUE(form.bGlobal->isEnabled());
  EXPECT_EQ(form.Rows->data(form.Rows->index(0, 0), Qt::DisplayRole).toString(), " X");
  // A single click in the first column is enough to mark a row, so these two bring the count to 3.
  QTest::mouseClick(form.Browser->viewport(), Qt::LeftButton, {}, cell(1, 0));
  QTest::mouseClick(form.Browser->viewport(), Qt::LeftButton, {}, cell(2, 0));
  EXPECT_EQ(form.Model.Marks(), 3);
  EXPECT_EQ(form.lSelected->text(), "Selected: 3");
  Shot(&form, "Node_Manager_three_marked");
  // A double click elsewhere edits.
  {
    GuiSeams s("config", "Cancel");
    doubleClick(cell(1, 2));
  }
  // Cancel still counts as an opened editor. The total of 1 shows that the earlier double click on
  // the mark column opened none.
  EXPECT_EQ(form.editors, 1);
  form.UnselectAll1Click();
  EXPECT_EQ(form.Model.Marks(), 0);
  EXPECT_FALSE(form.bGlobal->isEnabled());
  form.SelectAll1Click();
  EXPECT_EQ(form.lSelected->text(), "Selected: 3");

  // The sort menu: exactly the item of the mode is checked.
  form.pmiSortbySysopClick();
  EXPECT_TRUE(form.pmiSortbySysop->isChecked());
  EXPECT_FALSE(form.pmiSortByNode->isChecked());
  EXPECT_EQ(form.Model.Rows()[0].Address, "2:200/3");  // Brown
  EXPECT_EQ(form.Model.Marks(), 0);
}

TEST_F(NodeForms, AccessCheckFiltersAndClears) {
  TestNodeMgr form(sys);
  form.show();
  QApplication::processEvents();
  ASSERT_EQ(form.SecValueListBox->count(), 3);
  EXPECT_EQ(form.SecValueListBox->currentRow(), 0);
  EXPECT_EQ(form.SecFlagListBox->item(1)->text(), "B: ");
  form.PageControl1->setCurrentWidget(form.AccessSheet);
  // The filter asks for level 20 with flag B. Node 2:200/1 has level 10 and no flag and drops out.
  // Node 2:200/2 meets it exactly, and 2:200/3 passes with level 50 and both flags, so higher
  // levels and extra flags are allowed.
  form.SecValueListBox->setCurrentRow(1);  // Regular, 20
  form.SecFlagListBox->SetChecked(1, true);  // B
  form.rbFilterMail->click();
  Shot(&form, "Node_Manager_Access_Check");
  form.bGoSortClick();
  // Applying the filter must also switch to the node list, where its result can be seen.
  EXPECT_EQ(form.PageControl1->currentWidget(), form.NodesSheet);
  ASSERT_EQ(form.Model.Rows().size(), 2u);
  EXPECT_EQ(form.Model.Rows()[0].Address, "2:200/2");
  EXPECT_EQ(form.Model.Rows()[1].Address, "2:200/3");
  EXPECT_EQ(form.lTotal->text(), "Total: 2");
  form.bFilterClearClick();
  // Clearing resets the controls as well as the list, so that the next filter does not start with
  // old choices.
  EXPECT_FALSE(form.rbFilterMail->isChecked());
  EXPECT_FALSE(form.SecFlagListBox->Checked(1));
  EXPECT_EQ(form.Model.Rows().size(), 3u);
  // Sorted by mail security with no security values, nobody is listed.
  std::filesystem::remove(sys + kSecValueFile);
  form.pmiSortByMailSecClick();
  EXPECT_TRUE(form.Model.Rows().empty());
}

TEST_F(NodeForms, AddEditDeleteAndLinksThroughTheWindow) {
  TestNodeMgr form(sys);
  form.show();
  QApplication::processEvents();
  // Add: a new node with the defaults, the passwords filled from the session one.
  form.OnEditor = [](TNodeMgrEditForm& e) {
    EXPECT_TRUE(e.cbUseConnectAll->isChecked());
    EXPECT_TRUE(e.rbHold->isChecked());
    EXPECT_TRUE(e.rbKillFile->isChecked());
    e.eAddress->setText("2:200/7");
    e.eSessPwd->setText("NEWPW");
    // Called by hand because setText does not move the focus out of the field.
    e.eSessPwdExit();
    e.eAfixSec->setCurrentText("Low");
  };
  {
    GuiSeams s("config", "OK");
    form.NewButtonClick();
  }
  TNodeBookRec added{};
  ASSERT_TRUE(FindNode("2:200/7", added));
  // The defaults of a new node, bit by bit: 37 is 32 + 4 + 1, 5 is 4 + 1 and 21 is 16 + 4 + 1. The
  // 1 is the Hold and the 32 the Kill seen checked in the hook.
  EXPECT_EQ(added.MailFlags, 37);
  EXPECT_EQ(added.TicFlags, 5);
  EXPECT_EQ(added.AreafixNotifyFlags, 21);
  EXPECT_EQ(added.FilefixNotifyFlags, 21);
  EXPECT_EQ(added.SessionMethods, 31);
  EXPECT_EQ(added.TicPwd.str(), "NEWPW");
  EXPECT_EQ(added.AreafixSec.Password.str(), "NEWPW");
  EXPECT_EQ(uint16_t(added.AreafixSec.Level), 10);
  EXPECT_EQ(added.MailArchiver.str(), "ZIP");
  EXPECT_EQ(form.Model.Rows().size(), 4u);
  // The same address again.
  form.OnEditor = [](TNodeMgrEditForm& e) { e.eAddress->setText("2:200/7"); };
  {
    // Two answers are needed: the first closes the editor and the second the message that the node
    // exists.
    GuiSeams s("config", "OK,OK");
    form.NewButtonClick();
    EXPECT_NE(s.Log().find("| Node Already Exist | OK"), std::string::npos) << s.Log();
  }

  // The links dialog of 2:200/2: FIFTY.ECHO is beyond it; TEN.ECHO is linked.
  form.Browser->setCurrentIndex(form.Rows->index(RowOf(form, "2:200/2"), 1));
  form.OnLinks = [](TEditNodeDualLinkForm& l) {
    EXPECT_EQ(l.windowTitle(), "Mail Echos Accessible by 2:200/2");
    // The left list offers only echoes the node may have and does not have yet. Its level 20 is
    // below the 50 that the third mail echo needs.
    ASSERT_EQ(l.SrcList->count(), 1);
    EXPECT_EQ(l.SrcList->item(0)->text(), "OPEN.ECHO");
    ASSERT_EQ(l.DstList->count(), 1);
    EXPECT_EQ(l.DstList->item(0)->text(), "TEN.ECHO");
    EXPECT_TRUE(l.ExcludeBtn->isEnabled());
    l.SrcList->setCurrentRow(0);
    l.IncludeBtnClick();
    EXPECT_EQ(l.DstList->count(), 2);
    // The last available echo has moved across, so both include buttons must go dark.
    EXPECT_FALSE(l.IncludeBtn->isEnabled());
    EXPECT_FALSE(l.IncAllBtn->isEnabled());
  };
  {
    GuiSeams s("config", "OK");
    form.MailLinkButtonClick();
    EXPECT_NE(s.Log().find("Mail Echos Accessible by 2:200/2 | 2 linked | OK"), std::string::npos) << s.Log();
  }
  // Read from the database and not from the dialog, to show that OK stored the new link beside the
  // old one.
  EXPECT_EQ(LinksOf(kMail, "2:200/2"), (std::set<std::string>{"OPEN.ECHO", "TEN.ECHO"}));
  EXPECT_TRUE(std::filesystem::exists(shots + "/Mail_Echos_Accessible_by_2_200_2.png"));
  form.OnLinks = [](TEditNodeDualLinkForm& l) { l.ExcAllBtnClick(); };
  {
    GuiSeams s("config", "OK");
    form.MailLinkButtonClick();
  }
  EXPECT_TRUE(LinksOf(kMail, "2:200/2").empty());
  // One link of each kind is put in directly, so the deletion below has something to remove from
  // both databases.
  Link(kFile, "2:200/2", "TEN.FILES");
  Link(kMail, "2:200/2", "TEN.ECHO");

  // Delete, answered No and then Yes.
  form.Browser->setCurrentIndex(form.Rows->index(RowOf(form, "2:200/2"), 1));
  {
    // With the answer No the node must still be found afterwards.
    GuiSeams s("config", "No");
    form.DeleteButtonClick();
    EXPECT_NE(s.Log().find("DELETE NODE 2:200/2 ? | No"), std::string::npos) << s.Log();
  }
  TNodeBookRec r{};
  EXPECT_TRUE(FindNode("2:200/2", r));
  {
    GuiSeams s("config", "Yes");
    form.DeleteButtonClick();
  }
  // Deleting a node takes its mail and file links with it. Links left behind would point at an
  // address that no longer exists.
  EXPECT_FALSE(FindNode("2:200/2", r));
  EXPECT_TRUE(LinksOf(kMail, "2:200/2").empty());
  EXPECT_TRUE(LinksOf(kFile, "2:200/2").empty());
  EXPECT_EQ(RowOf(form, "2:200/2"), -1);
}

TEST_F(NodeForms, GlobalThroughTheWindow) {
  TestNodeMgr form(sys);
  form.show();
  QApplication::processEvents();
  // The marks are set on the model without the mouse, and the handler is called directly. Node
  // 2:200/1 stays unmarked as the control case.
  form.Model.ToggleMark(RowOf(form, "2:200/2"));
  form.Model.ToggleMark(RowOf(form, "2:200/3"));
  form.OnGlobal = [](TNodeMgrEditGlobalForm& g) {
    g.cbAfixFlags->setChecked(true);
    g.AfixFlags = kA | kB;
    // Both flags are subtracted from nodes that hold B and A with B, so each must end at 0. A node
    // lacking one of the named flags is no error.
    g.AfixFlagsMode = kFlagsSubtract;
  };
  {
    GuiSeams s("config", "OK");
    form.bGlobalClick();
    EXPECT_NE(s.Log().find("Global Edit |  | OK"), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("(beep)"), std::string::npos) << s.Log();
  }
  // The output list gets one line for each node handled, in list order.
  ASSERT_EQ(form.lbOutput->count(), 2);
  EXPECT_EQ(form.lbOutput->item(0)->text(), "2:200/2");
  TNodeBookRec two{}, three{}, one{};
  ASSERT_TRUE(FindNode("2:200/2", two));
  ASSERT_TRUE(FindNode("2:200/3", three));
  ASSERT_TRUE(FindNode("2:200/1", one));
  EXPECT_EQ(uint32_t(two.AreafixSec.Flags), 0u);
  EXPECT_EQ(uint32_t(three.AreafixSec.Flags), 0u);
  EXPECT_EQ(uint32_t(one.AreafixSec.Flags), 0u);  // never had any
  // The link remains because the echo asks for level 10 and no flag, and the node still has level
  // 20.
  EXPECT_EQ(LinksOf(kMail, "2:200/2"), std::set<std::string>{"TEN.ECHO"});  // needs no flag
}

TEST_F(NodeForms, PicturesOfTheEditors) {
  TNodeMgrEditForm e(sys);
  TNodeBookRec rec = NodeRec("2:200/2", 20, kB, 10, 0, "John Smith");
  rec.SessionPwd = "SECRET";
  rec.LastAreafixLink = (uint32_t(((2024 - 1980) << 9) | (3 << 5) | 5)) | (uint32_t((14 << 11) | (7 << 5)) << 16);
  e.Load(rec, false);
  // The names follow the order of the visible tabs. The counter moves on only for a visible tab,
  // so a tab added to the editor also needs a name here.
  const char* const sheets[6] = {"General", "Outbound_Mail_Options", "Areafix_Options", "FileFix_Options",
                                 "Tic_Options", "Internet_Options"};
  int n = 0;
  for (int i = 0; i < e.PageControl1->count(); ++i) {
    if (!e.PageControl1->isTabVisible(i)) continue;
    e.PageControl1->setCurrentIndex(i);
    Shot(&e, std::string("Edit_Node_") + sheets[n++]);
  }
  EXPECT_EQ(n, 6);
  TNodeMgrEditGlobalForm g(sys);
  g.cbOutBoundFlags->setChecked(true);
  const char* const global[5] = {"General", "Outbound_Mail_Options", "Areafix_Options", "FileFix_Options",
                                 "Tic_Options"};
  for (int i = 0; i < 5; ++i) {
    g.PageControl1->setCurrentIndex(i);
    Shot(&g, std::string("Global_Edit_") + global[i]);
  }
  // This dialog is filled by hand and needs no database; its window only shows what its two lists
  // hold.
  TEditNodeDualLinkForm l;
  l.setWindowTitle("Mail Echos Accessible by 2:200/2");
  l.SetLabels("&Available Echos", "&Currently Linked Echos");
  l.SetHelpContext(TNodeMgrForm::kLinksHelp);
  // isVisibleTo asks whether the button would show once its window does, so it works before the
  // dialog is on screen.
  EXPECT_TRUE(l.HelpBtn->isVisibleTo(&l));
  for (const char* t : {"OPEN.ECHO", "FIDO.SYSOP", "Z.TECH"}) l.Lists.Add(DualListModel::TSide::Src, t);
  l.Lists.Add(DualListModel::TSide::Dst, "TEN.ECHO");
  l.Lists.Sort(DualListModel::TSide::Src);
  // Adding and sorting change only the model behind the dialog. This call copies it into the
  // widgets, so it has to come last.
  l.ShowLists();
  EXPECT_EQ(l.SrcList->item(0)->text(), "FIDO.SYSOP");
  Shot(&l, "Node_Echos_links_dialog");
}

// ---- the choices dialog's lists ---------------------------------------------------------

TEST(DualList, MovesSelectionAndButtons) {
  // The list logic is tested without any widget, so this test needs neither the fixture nor a Qt
  // application.
  DualListModel m;
  auto texts = [&m](DualListModel::TSide side) {
    std::string out;
    for (const TDualItem& i : m.List(side)) out += i.Text + ",";
    return out;
  };
  // The count of this shared pointer shows whether the lists hold on to the object, drop it early
  // or copy it.
  auto obj = std::make_shared<int>(7);
  for (const char* t : {"delta", "Alpha", "charlie", "bravo"}) m.Add(DualListModel::TSide::Src, t);
  m.Add(DualListModel::TSide::Src, "echo", obj);
  m.Sort(DualListModel::TSide::Src);
  EXPECT_EQ(texts(DualListModel::TSide::Src), "Alpha,bravo,charlie,delta,echo,");
  EXPECT_FALSE(m.Buttons().Exclude);
  EXPECT_TRUE(m.Buttons().Include);
  struct Step {
    const char* what;
    std::function<int()> move;
    // The index to select next in the list the items came from, or -1 when that list is empty.
    // Moving indexes 3 and 1 gives 1, where "charlie" has moved up. Moving the last of three also
    // gives 1, the new last item.
    int select;
    const char* src;
    const char* dst;
  } steps[] = {
      {"two selected", [&] { return m.Include({3, 1}); }, 1, "Alpha,charlie,echo,", "bravo,delta,"},
      {"the last one", [&] { return m.Include({2}); }, 1, "Alpha,charlie,", "bravo,delta,echo,"},
      {"back into its sorted place", [&] { return m.Exclude({2}); }, 1, "Alpha,charlie,echo,", "bravo,delta,"},
      {"nothing selected", [&] { return m.Include({}); }, 0, "Alpha,charlie,echo,", "bravo,delta,"},
      {"all across", [&] { return m.IncludeAll(); }, -1, "", "bravo,delta,Alpha,charlie,echo,"},
      {"all back", [&] { return m.ExcludeAll(); }, -1, "Alpha,bravo,charlie,delta,echo,", ""},
  };
  // The steps build on each other, so their order is fixed. Items going right are appended in list
  // order, whatever order the indexes come in; items going back are placed by the sort.
  for (const Step& s : steps) {
    EXPECT_EQ(s.move(), s.select) << s.what;
    EXPECT_EQ(texts(DualListModel::TSide::Src), s.src) << s.what;
    EXPECT_EQ(texts(DualListModel::TSide::Dst), s.dst) << s.what;
  }
  // The object went across and back with its item.
  EXPECT_EQ(*m.ObjectAt<int>(DualListModel::TSide::Src, 4), 7);
  // One count is this test's pointer and the other is the item's, so the moves left no extra copy
  // behind.
  EXPECT_EQ(obj.use_count(), 2);
  m.Clear();
  EXPECT_EQ(obj.use_count(), 1);  // freed with the lists
}

}  // namespace
