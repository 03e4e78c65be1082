// The shared setup dialogs offscreen: driven as an operator would and through
// the modal runner's test seams, with PNGs of each (KZ_TEST_SHOTS).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/isam/btinit.h"
#include "common/kzfuncs.h"
#include "databases/fechodb.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Exercises the setup dialogs without an operator, in two ways. Some tests build a form object,
// type into its fields or call its handlers, and check its widgets and result. Others call the
// functions that run a dialog modally, where a Seams object supplies the button to answer with
// and, as name=value text, what goes into a field first. Its Log() then tells which dialogs and
// error boxes came up, and an empty log proves that none did. Tests that need several answers put
// each Seams in a block of its own.
class Seams : public kztest::GuiSeams {
 public:
  explicit Seams(const std::string& answers, const std::string& fields = "")
      : kztest::GuiSeams("guisetup", answers, fields) {}
};

// Qt needs an application object before the first widget is constructed, so TestApp() runs ahead
// of each test body.
class SetupForms : public ::testing::Test {
 protected:
  void SetUp() override { TestApp(); }
};

TEST_F(SetupForms, AddressDialogSplitsPreviewsAndFilters) {
  TEditFTNAddressForm form;
  // The empty title falls back to the default one checked below. The first flag shows the World
  // box and the last one the domain field, as the two isHidden() checks tell.
  form.Setup("", "world", true, true, false);
  EXPECT_EQ(form.windowTitle(), "Enter FTN Address");
  EXPECT_EQ(form.eZone->text(), "*");
  EXPECT_EQ(form.eNet->text(), "*");
  EXPECT_EQ(form.eNode->text(), "*");
  EXPECT_EQ(form.ePoint->text(), "*");
  // isHidden() is asked rather than isVisible(), because the form is never shown and isVisible()
  // would be false for each child.
  EXPECT_FALSE(form.cbWorld->isHidden());
  EXPECT_TRUE(form.eDomain->isHidden());

  TEditFTNAddressForm f2;
  f2.Setup("Enter AKA Address", "2:5020/1234.7@fidonet", false, true, true);
  EXPECT_TRUE(f2.cbWorld->isHidden());
  // Node, point and domain still hold their text here. An empty net alone drops everything after
  // the zone, and refilling it brings the whole address back.
  f2.eNet->clear();
  EXPECT_EQ(f2.Preview(), "2");  // the zone only
  f2.eNet->setText("5020");
  EXPECT_EQ(f2.Preview(), "2:5020/1234.7@fidonet");
  // With the zone empty the preview keeps its last text, so the new node 99 must not show up in
  // it.
  f2.eZone->clear();
  f2.eNode->setText("99");
  EXPECT_EQ(f2.Preview(), "2:5020/1234.7@fidonet");  // an empty zone changes nothing
  // Every typed key stays, beeps nothing and shows in the answer: what is no
  // address is refused, by name, where the answer goes (a key that vanished
  // would make "2:200/1.-1" the address 2:200/1.1).
  const int beeps = KeyFilterBeeps();
  f2.eZone->clear();
  // keyClicks sends key events, so a key filter on the field would act on them; setText would go
  // past it.
  QTest::keyClicks(f2.eZone, "2");
  f2.eNet->clear();
  QTest::keyClicks(f2.eNet, "200");
  f2.eNode->clear();
  QTest::keyClicks(f2.eNode, "1a*");
  f2.ePoint->clear();
  QTest::keyClicks(f2.ePoint, "-1");
  f2.eDomain->clear();
  QTest::keyClicks(f2.eDomain, "fido-net_x/y");
  EXPECT_EQ(f2.Preview(), "2:200/1a*.-1@fido-net_x/y");
  EXPECT_EQ(KeyFilterBeeps(), beeps);

  TEditFTNAddressForm f3;
  f3.Setup("Enter Route Address/Spec", "2:5020/1", true, true, false);
  // The World box must win over whatever the node field holds, and it sets the point to "*" too,
  // although the address given had none.
  QTest::keyClicks(f3.eNode, "*");
  f3.cbWorld->click();
  EXPECT_EQ(f3.Preview(), "*:*/*.*");
}

TEST_F(SetupForms, AskFtnAddressAnswersThePreviewOrTheCurrentText) {
  {
    // Emptying the net reduces the preview to the zone, so "2:5020/1234" is answered as "2". The
    // log shows the same text between title and button.
    Seams s("OK", "eNet=");
    EXPECT_EQ(AskFtnAddress("", "2:5020/1234", false, false, false), "2");
    EXPECT_NE(s.Log().find("Enter FTN Address | 2 | OK"), std::string::npos) << s.Log();
  }
  {
    // Cancel throws away the typed node 77 and answers the text passed in.
    Seams s("Cancel", "eNode=77");
    EXPECT_EQ(AskFtnAddress("Enter Primary Address", "2:5020/1234", false, true, true), "2:5020/1234");
  }
  // The picture of the dialog: every field shown, with a domain.
  Seams s("OK");
  EXPECT_EQ(AskFtnAddress("Enter Group Address", "2:5020/1234.7@fidonet", true, true, true),
            "2:5020/1234.7@fidonet");
}

TEST_F(SetupForms, PickListRules) {
  {
    Seams s("OK");
    // An empty list answers -1 even though the seams stand ready to press OK.
    EXPECT_EQ(PickFromList(std::vector<std::string>{}, "Nothing", "", 0), -1);
    EXPECT_EQ(s.Log(), "");  // no dialog at all
  }
  const std::vector<std::string> items = {"(00000) General", "(00001) Fido Netmail\tnetmail", "(00002) Fido Sysops"};
  {
    Seams s("OK");
    // The answer is the position from 0. The current text preselects its entry, so OK without any
    // other choice gives 2.
    EXPECT_EQ(PickFromList(items, "Select Brakken Conference", "(00002) Fido Sysops", 32000), 2);
  }
  {
    Seams s("Cancel");
    // Cancel answers the position of the current entry, here 0, and not -1. The -1 on the next
    // line comes from "absent" matching no entry.
    EXPECT_EQ(PickFromList(items, "Select Brakken Conference", "(00000) General", 0), 0);
    EXPECT_EQ(PickFromList(items, "Select Brakken Conference", "absent", 0), -1);
  }
  {
    Seams s("OK");
    // The text variant overwrites its result even when nothing is selected, so "old" must not
    // survive.
    std::string result = "old";
    EXPECT_EQ(PickFromListText(items, "Pick Network Name", "absent", result, 0), -1);
    EXPECT_EQ(result, "");
  }
  // The form: current entry selected, Help only with a context, double-click is OK.
  TBasicListForm form;
  // The current entry is passed with its tab and second column, just as it stands in the list.
  form.Setup(items, "Select Brakken Netmail Conference", "(00001) Fido Netmail\tnetmail", 0);
  EXPECT_EQ(form.SelectedIndex(), 1);
  EXPECT_TRUE(form.HelpBtn->isHidden());
  form.ListBox1->setCurrentRow(2);
  // The handler is called directly; accepting sets result() even though the form was never run
  // modally.
  form.ListBox1DblClick();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.SelectedIndex(), 2);
  // Tab-separated columns: the second starts at the first stop past the first.
  const QFontMetrics fm = form.ListBox1->fontMetrics();
  // Measured without the tab and what follows, which gives the point from which the next tab stop
  // is sought.
  const int first = fm.horizontalAdvance("(00001) Fido Netmail");
  EXPECT_GT(form.ListBox1->NextTabStop(first), first);
  EXPECT_GE(form.ListBox1->EntryWidth("(00001) Fido Netmail\tnetmail"),
            form.ListBox1->NextTabStop(first) + fm.horizontalAdvance("netmail"));
  // The width of the first column depends on the font, so both outcomes are allowed for: a column
  // 150 wide continues at 200, while one of 200 or more has passed that stop and goes on to the
  // next.
  form.ListBox1->SetTabStops({200});
  EXPECT_EQ(form.ListBox1->NextTabStop(first), first < 200 ? 200 : form.ListBox1->TabStopAt(2));

  // Size: forty entries are capped at half the screen's height.
  std::vector<std::string> many;
  // With a line height of 15, forty entries would need (15 + 4) x 40 + 50 = 810, well above the
  // limit of 384.
  for (int i = 0; i < 40; ++i) many.push_back("Entry " + std::to_string(i));
  TBasicListForm tall;
  tall.Setup(many, "Forty", "", 0);
  EXPECT_LE(tall.height(), 768 / 2);
  // A caption wider than the items sets the width.
  TBasicListForm wide;
  // Both forms get the same two items, so only the caption can make the difference in width.
  wide.Setup({"a", "b"}, std::string(60, 'W'), "", 0);
  TBasicListForm narrow;
  narrow.Setup({"a", "b"}, "T", "", 0);
  EXPECT_GT(wide.width(), narrow.width());

  // The multi-select pop-up.
  TBasicListForm multi;
  multi.Setup(items, "Select Nodes", "", 0);
  multi.SetMultiSelect(true);
  // The pop-up handler sets which menu entries are enabled from the current selection, so it is
  // called again after SelectAll1Click before the second pair of checks.
  multi.PopupMenu1Popup();
  EXPECT_TRUE(multi.SelectAll1->isEnabled());
  EXPECT_FALSE(multi.UnselectAll1->isEnabled());
  multi.SelectAll1Click();
  multi.PopupMenu1Popup();
  EXPECT_FALSE(multi.SelectAll1->isEnabled());
  EXPECT_TRUE(multi.UnselectAll1->isEnabled());
  EXPECT_EQ(multi.SelectedIndexes().size(), 3u);
}

TEST_F(SetupForms, SetupListsIntoWidgets) {
  const TSetupList list = {{"(NO CONFERENCE SELECTED)", -1}, {"(00003) Three", 3}, {"plain", kNoListNumber}};
  QComboBox box;
  ShowSetupList(&box, list);
  EXPECT_EQ(ListNumberOf(&box, 0), -1);
  EXPECT_EQ(ListNumberOf(&box, 1), 3);
  EXPECT_EQ(ListNumberOf(&box, 2), kNoListNumber);
  QListWidget lb;
  ShowSetupList(&lb, list);
  EXPECT_EQ(ListNumberOf(&lb, 1), 3);
  // Row 9 is past the end and answers kNoListNumber. It cannot answer -1, since that is the number
  // of a real extra first entry.
  EXPECT_EQ(ListNumberOf(&lb, 9), kNoListNumber);
  Seams s("OK");
  // This overload finds the current entry by its number, 3, but still answers a position, 1.
  EXPECT_EQ(PickFromList(list, "Select Report Conference", 3, 0), 1);
}

TEST_F(SetupForms, Cp1252TextsOnly) {
  QLineEdit e;
  InstallCp1252Filter(&e);
  const int beeps = KeyFilterBeeps();
  // Typed characters as the keyboard sends them (QTest knows only ASCII keys).
  for (QChar c : QString::fromUtf8("Caf\u00e9 \u20ac \u4e2d!")) {
    // The character travels in the event's text, not in its key code. Going through the string by
    // QChar works because each character here fits one UTF-16 unit; one above U+FFFF would arrive
    // as two halves.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(&e, &press);
  }
  EXPECT_EQ(e.text(), QString::fromUtf8("Caf\u00e9 \u20ac !"));  // the CJK letter is dropped
  // The beep counter runs on across tests, so the difference is compared: one refused character,
  // one beep.
  EXPECT_EQ(KeyFilterBeeps() - beeps, 1);
}

TEST_F(SetupForms, DirectoryChooser) {
  kztest::TempDir dir("guidirs");
  fs::create_directories(dir.path() + "/inbound/echo");
  std::string chosen = dir.path() + "/inbound/echo";
  {
    Seams s("OK");
    ASSERT_TRUE(ChooseDirectory(nullptr, chosen, 255));
    // The chosen directory comes back with a slash at its end, which the input did not have.
    EXPECT_EQ(chosen, dir.path() + "/inbound/echo/");
  }
  {
    Seams s("Cancel");
    // Cancel leaves the caller's string alone, even when it names a directory that is not there.
    std::string keep = "/nowhere/";
    EXPECT_FALSE(ChooseDirectory(nullptr, keep, 255));
    EXPECT_EQ(keep, "/nowhere/");
  }
  {
    // A directory longer than the field is refused, never cut.
    Seams s("OK");
    std::string small = dir.path() + "/inbound/echo";
    // OK was answered, yet the result is false and the caller's string keeps its old value. The
    // message shows the path with its closing slash.
    EXPECT_FALSE(ChooseDirectory(nullptr, small, 10));
    EXPECT_EQ(small, dir.path() + "/inbound/echo");
    EXPECT_NE(s.Log().find("Path too long (at most 10 characters): " + dir.path() + "/inbound/echo/"),
              std::string::npos)
        << s.Log();
  }
}

TEST_F(SetupForms, TextFileEditor) {
  kztest::TempDir dir("guitext");
  const std::string file = dir.path() + "/LOGO.TXT";
  {
    // A missing file opens as an empty text, and Cancel must not create it.
    Seams s("Cancel", "Memo1=never written");
    EXPECT_FALSE(EditTextFileDlg(file));
    EXPECT_FALSE(fs::exists(file));
  }
  {
    // The doubled backslash passes a backslash and an n to the seams, which end up as a line
    // break. The accented letters go in as UTF-8 and are expected in the file as the single byte
    // E9. A hex escape takes in each hex digit that follows, so take care when changing the
    // letters after one.
    Seams s("OK", "Memo1=Welcome to the board\\n\xc3\xa9t\xc3\xa9 caf\xc3\xa9");
    EXPECT_TRUE(EditTextFileDlg(file));
  }
  // Written through a work file: lines end in CR LF, the text stays Windows-1252.
  EXPECT_EQ(kztest::ReadFile(file), "Welcome to the board\r\n\xe9t\xe9 caf\xe9\r\n");
  TEditTextFileForm form;
  form.Open(file);
  EXPECT_EQ(form.windowTitle().toStdString(), file);
  // Reading drops the CRs and the last line break, so the editor shows two lines and no empty
  // third.
  EXPECT_EQ(form.Memo1->toPlainText(), QString::fromUtf8("Welcome to the board\n\u00e9t\u00e9 caf\u00e9"));
  // This has to run before DIR.TXT is created below, which the loop would report as a leftover.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "LOGO.TXT") << "a work file was left";
  // A directory in the file's place: the error box, the dialog stays.
  fs::create_directories(dir.path() + "/DIR.TXT");
  Seams s("OK", "Memo1=x");
  EXPECT_FALSE(EditTextFileDlg(dir.path() + "/DIR.TXT"));
  // Only part of the message is compared, as an error number stands in front of "Writing".
  EXPECT_NE(s.Log().find("Writing " + dir.path() + "/DIR.TXT"), std::string::npos) << s.Log();
}

TEST_F(SetupForms, FileEchoAndNetworkPickers) {
  // The database engine is started before the first TFileEchoBase is opened and stopped after the
  // last use of the echo database.
  ASSERT_TRUE(BtInitStart()) << BtInitError;
  kztest::TempDir dir("guiechoes");
  const std::string sys = dir.path() + "/";
  std::string tag, network;
  {
    Seams s("OK");
    EXPECT_FALSE(PickFileNetwork(nullptr, sys, network));  // no KZFNET.DAT: no dialog
    EXPECT_EQ(s.Log(), "");
  }
  {
    // The block ends the life of this database object before the picker opens the same files.
    TFileEchoBase db(sys);
    ASSERT_TRUE(db.IsOpen);
    // NODEDIFF is added before FIDOGAZ, so the order seen in the tree comes from the database and
    // not from the order of adding.
    for (auto [net, t] : std::vector<std::pair<const char*, const char*>>{
             {"FIDONET", "NODEDIFF"}, {"FIDONET", "FIDOGAZ"}, {"FSXNET", "FSX_GEN"}, {"FSXNET", "FSX_NFO"}}) {
      TFileEchoRec r{};
      r.NetName = net;
      r.Tag = t;
      r.Conference = 65535;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0);
    }
  }
  {
    Seams s("OK");
    tag = "FSX_NFO";
    network = "";
    // The tag alone preselects the entry; OK then fills in the network it belongs to.
    ASSERT_TRUE(PickFileEcho(nullptr, sys, false, tag, network));
    EXPECT_EQ(tag, "FSX_NFO");
    EXPECT_EQ(network, "FSXNET");
  }
  // OK on a network entry opens it; a double-click there does nothing.
  TPickEchoForm form;
  TEchoTree tree;
  ASSERT_TRUE(FileEchoTree(sys, false, "", "", tree));
  form.ShowTree(tree);
  QTreeWidgetItem* fido = form.EchoTree->topLevelItem(0);
  form.EchoTree->setCurrentItem(fido);
  // OK on a network only expands it. The form is accepted once a tag is the current entry.
  form.OKBtnClick();
  EXPECT_TRUE(fido->isExpanded());
  EXPECT_NE(form.result(), QDialog::Accepted);
  form.EchoTreeDblClick(fido);
  EXPECT_NE(form.result(), QDialog::Accepted);
  // The tags under FIDONET are sorted, FIDOGAZ then NODEDIFF, so child 1 is NODEDIFF.
  form.EchoTree->setCurrentItem(fido->child(1));
  form.OKBtnClick();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  std::string n, t;
  ASSERT_TRUE(form.Chosen(n, t));
  EXPECT_EQ(n + "/" + t, "FIDONET/NODEDIFF");
  BtInitStop();

  TNetworkRec a{}, b{};
  a.Name = "FIDONET";
  b.Name = "FSXNET";
  // write() returns the stream, which allows the chain, and the temporary stream closes the file
  // at the end of the statement, before the picker reads it.
  std::ofstream(sys + "KZFNET.DAT", std::ios::binary)
      .write(reinterpret_cast<const char*>(&a), sizeof a)
      .write(reinterpret_cast<const char*>(&b), sizeof b);
  Seams s("OK");
  network = "FSXNET";
  ASSERT_TRUE(PickFileNetwork(nullptr, sys, network));
  EXPECT_EQ(network, "FSXNET");
  EXPECT_NE(s.Log().find("Select File Network | FSXNET | OK"), std::string::npos) << s.Log();
}

}  // namespace
