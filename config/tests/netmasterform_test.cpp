// The network manager's master echo list window with its editor, and the
// NA/NO import window, offscreen: their texts, what their buttons change, the
// pictures; and the list Debian's crashexport writes, imported through the
// import window and exported again through "E&xport".
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/netmasterform.h"
#include "config/netsetupform.h"
#include "config/tests/nodebookfixture.h"
#include "config/tests/runprogram.h"
#include "databases/masterdb.h"
#include "gui/bconsole.h"
#include "gui/isambrowser.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"

namespace {

namespace fs = std::filesystem;
using namespace netsetup;
using kztest::GuiSeams;

// Gives each test its own system folder and a folder for raw NA/NO lists, and reads windows back
// as plain text. The tests call the click handlers directly and check both the window and the
// databases reopened from disk.
class NetMasterForms : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    TestApp();
    // The path ends in a slash because the tests append bare file names to it, as in nano +
    // "FILES.NA".
    nano = root.path() + "/NANO/";
    fs::create_directories(nano);
    shots = kztest::ShotsDir("config");
  }
  // The pending events are worked off between show() and grab(), so that layout and painting are
  // done before the picture is taken. A picture that cannot be saved fails the test but does not
  // stop it.
  void Shot(QWidget* w, const std::string& name) {
    w->show();
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(QString::fromStdString(shots + "/" + name + ".png"), "PNG")) << name;
  }
  // The base is a local, gone again before the caller opens a window on the same file. A failed
  // ASSERT here leaves only this helper, so the calling test runs on.
  void AddMaster(const std::string& net, const std::string& tag, const std::string& desc) {
    TMasterEchoBase db(sys + "KZMNETDB.DAT");
    ASSERT_TRUE(db.IsOpen);
    TMasterEchoRec r{};
    r.NetName = net;
    r.Tag = tag;
    r.Description = desc;
    ASSERT_GT(db.AddEcho(r), 0) << tag;
  }
  // Reads only the rows on the browser's current page, not the whole database: a window too low
  // for its records would give too few texts.
  static std::vector<std::string> PageTexts(const TMasterSetupForm& f) {
    std::vector<std::string> out;
    for (const auto& row : f.MasterBrowser->Browser()->Page()) out.push_back(row.Text);
    return out;
  }
  // Rows are joined with line ends, so a search succeeds only for text that stands within one row.
  static std::string ConsoleText(TBColorConsole* c) {
    std::string all;
    for (int r = 0; r < c->Rows(); ++r) all += c->Model().RowText(r) + "\n";
    return all;
  }
  // Browser rows are compared at a fixed width of 128. The text must not be longer than that, as
  // the unsigned subtraction would wrap round.
  static std::string Pad(const std::string& s) { return s + std::string(128 - s.size(), ' '); }
  std::string nano, shots;
};

TEST_F(NetMasterForms, TheListShowsTheNetworkAndItsButtonsChangeIt) {
  AddMaster("AMIGA", "AMY.CHAT", "Amiga chat");
  AddMaster("FIDO", "BEER", "Beer and brewing");
  AddMaster("FIDO", "ZED", "The last one");
  // FIDONET begins with the letters of FIDO, so a list that matched names by their beginning would
  // wrongly show this echo. AMIGA does the same service on the other side of the sort order.
  AddMaster("FIDONET", "OTHER", "Not FIDO's");
  TMasterSetupForm f(kMail, sys + "KZMNETDB.DAT", "FIDO");
  EXPECT_EQ(f.windowTitle(), "Mail Network: FIDO Master Echo Database");
  // Fatal, because the lines below go through this pointer, which stays null when the database
  // does not open.
  ASSERT_NE(f.MasterBrowser, nullptr);
  // Shown, so that the browser's page holds as many rows as it has room for.
  f.resize(760, 360);
  f.show();
  QApplication::processEvents();
  // Three echoes of FIDO are the most this test ever has; room for a fourth row means that a
  // foreign echo would show and not just fall off the page.
  ASSERT_GE(f.MasterBrowser->VisibleRows(), 4);
  EXPECT_EQ(PageTexts(f), (std::vector<std::string>{Pad("BEER                      Beer and brewing"),
                                                     Pad("ZED                       The last one")}));

  {
    // New: the network field open and filled, the tag typed.
    GuiSeams seams("config", "OK", "eEcho=NEW.ECHO;eDesc=Brand new");
    // The editor is opened and answered inside this call, so the seams with their script must
    // exist before it.
    f.bNewClick();
    EXPECT_NE(seams.Log().find("Master Echo | NEW.ECHO | OK"), std::string::npos) << seams.Log();
  }
  // The cursor has moved to the new echo. The edit and delete clicks below depend on this, as they
  // work on the echo under the cursor.
  EXPECT_EQ(f.MasterBrowser->Browser()->Current().Text, Pad("NEW.ECHO                  Brand new"));
  EXPECT_EQ(PageTexts(f).size(), 3u);
  {
    // Edit: the echo under the cursor.
    GuiSeams seams("config", "OK", "eDesc=Changed text");
    // The script changes only the description, so the record must still be found under its old tag
    // below.
    f.bEditClick();
  }
  TMasterEchoRec r{};
  {
    // A separate base reads what is really on disk, and its block closes it before the next click
    // changes the same file.
    TMasterEchoBase db(sys + "KZMNETDB.DAT");
    ASSERT_GT(db.FindEcho("NEW.ECHO", r), 0);
    EXPECT_EQ(r.Description.str(), "Changed text");
    // The script never typed a network: the window supplied its own.
    EXPECT_EQ(r.NetName.str(), "FIDO");
  }
  {
    // An empty tag keeps the editor from closing: nothing is added.
    GuiSeams seams("config", "OK,OK", "eEcho=");
    f.bNewClick();
    EXPECT_NE(seams.Log().find("No Echo Tag defined"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(PageTexts(f).size(), 3u);
  Shot(&f, "Mail_Network_FIDO_Master_Echo_Database");
  {
    GuiSeams seams("config", "No");
    f.bDeleteClick();
    // The question names the echo it is about, which shows that the cursor stayed on NEW.ECHO
    // through the edit and the refused entry.
    EXPECT_NE(seams.Log().find("Delete this Master Echo: NEW.ECHO ?"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(PageTexts(f).size(), 3u);
  {
    GuiSeams seams("config", "Yes");
    f.bDeleteClick();
  }
  EXPECT_EQ(PageTexts(f), (std::vector<std::string>{Pad("BEER                      Beer and brewing"),
                                                     Pad("ZED                       The last one")}));
  // After the deletion the cursor stands on the echo that followed the deleted one, not back at
  // the top.
  EXPECT_EQ(f.MasterBrowser->Browser()->Current().Text.substr(0, 3), "ZED");
  TMasterEchoBase db(sys + "KZMNETDB.DAT");
  // FindEcho gives -1 for a tag that is not there and a positive number for one that is. OTHER
  // belongs to FIDONET and must have survived.
  EXPECT_EQ(db.FindEcho("NEW.ECHO", r), -1);
  EXPECT_GT(db.FindEcho("OTHER", r), 0);
}

TEST_F(NetMasterForms, AListThatDoesNotOpenLeavesTheWindowInert) {
  // The failed open is reported while the window is being built, so the seams have to be in place
  // before the constructor runs.
  GuiSeams seams("config", "OK");
  TMasterSetupForm f(kMail, sys + "MISSING/KZMNETDB.DAT", "FIDO");
  EXPECT_EQ(f.MasterBrowser, nullptr);
  EXPECT_FALSE(f.bNew->isEnabled());
  EXPECT_NE(seams.Log().find("Error With Master Database "), std::string::npos) << seams.Log();
  // Calling the handler directly goes past the disabled button, so the handler itself has to cope
  // with the null browser.
  f.bNewClick();  // nothing to do, nothing to crash
}

TEST_F(NetMasterForms, TheImportWindowOfAFileNetwork) {
  kztest::WriteFile(nano + "FILES.NA",
                    "AREA NEWFILES 1 0 FDNA: new files\r\nAREA NODELIST 1 0 FDNB: nodelists\r\n");
  TNetworkRec files = NewNetworkRec(kFile, "/bbs/files/");
  files.Name = "FILES";
  files.NaFile = "FILES.NA";
  files.NoFile = "FILES.NO";  // not there: said, and the NA list still read
  ASSERT_TRUE(SaveRecordFile(sys + "KZFNET.DAT", std::vector<TNetworkRec>{files}).Ok);
  TKZConfig cfg{};
  cfg.NaNoPath = nano;
  TNetNANOImportForm f(cfg, sys, kFile, files);
  EXPECT_EQ(f.windowTitle(), "Import Master File Network Echos: FILES");
  // The window is not shown yet, so isVisible() would be false either way; isHidden() tells
  // whether the panel itself was hidden.
  EXPECT_FALSE(f.FDNPanel->isHidden());
  EXPECT_EQ(f.eFDNTAG->text(), "");
  {
    // The pick list answered without a choice leaves the tag as it was.
    GuiSeams seams("config", "OK");
    f.bFDNPickClick();
    EXPECT_NE(seams.Log().find("Pick File Distribution Network"), std::string::npos) << seams.Log();
    EXPECT_EQ(f.eFDNTAG->text(), "");
  }
  // The tag selects which lines of the raw list are taken: with FDNB the area NODELIST is stored,
  // while NEWFILES, listed under FDNA, is left out.
  f.eFDNTAG->setText("FDNB");
  // The whole import runs inside this call, so the console and the database can be checked right
  // after it. A finished run cannot be started again from the same window, only closed.
  f.StartButtonClick();
  EXPECT_FALSE(f.StartButton->isEnabled());
  EXPECT_EQ(f.CancelButton->text(), "Close");
  EXPECT_TRUE(f.CancelButton->isEnabled());
  const std::string log = ConsoleText(f.ConsoleWin);
  EXPECT_NE(log.find("# Processing File Network: FILES"), std::string::npos) << log;
  TMasterEchoBase db(sys + "KZFNETDB.DAT");
  TMasterEchoRec r{};
  EXPECT_GT(db.FindEcho("NODELIST", r), 0);
  EXPECT_EQ(db.FindEcho("NEWFILES", r), -1);
  Shot(&f, "Import_Master_File_Network_Echos_FILES");

  // A mail network's window has no FDN panel.
  TNetworkRec fido = NewNetworkRec(kMail, "");
  fido.Name = "FIDO";
  // The name has no extension here, yet the list written below is FIDO.NA: the import adds the
  // ending.
  fido.NaFile = "FIDO";
  ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", std::vector<TNetworkRec>{fido}).Ok);
  kztest::WriteFile(nano + "FIDO.NA", "; nothing but a comment\r\n");
  TNetNANOImportForm mail(cfg, sys, kMail, fido);
  EXPECT_TRUE(mail.FDNPanel->isHidden());
  // The run's errors are red, its other lines yellow.
  mail.StartButtonClick();
  const ConsoleModel& con = mail.ConsoleWin->Model();
  // -1 means that the line was not seen. The fatal checks after the loop keep it from being used
  // as a row number. rfind with position 0 matches only at the start of a row.
  int processing = -1, error = -1;
  for (int r = 0; r < con.Rows(); ++r) {
    const std::string t = con.RowText(r);
    if (t.rfind("# Processing Mail Network: FIDO", 0) == 0) processing = r;
    if (t.rfind("! No Echos in Raw NA File: ", 0) == 0) error = r;
  }
  ASSERT_GE(processing, 0) << ConsoleText(mail.ConsoleWin);
  ASSERT_GE(error, 0) << ConsoleText(mail.ConsoleWin);
  // The lowest byte of a colour is red and the next one green: FF in both gives yellow, FF in the
  // lowest alone gives red.
  EXPECT_EQ(con.Attrs().Get(con.AttrAt(0, processing))->Font.Color, 0x0000FFFFu);
  EXPECT_EQ(con.Attrs().Get(con.AttrAt(0, error))->Font.Color, 0x000000FFu);
}

TEST_F(NetMasterForms, TheManagerOpensTheImportOnlyWithRawNames) {
  TNetworkRec bare = NewNetworkRec(kMail, "");
  bare.Name = "BARE";
  ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", std::vector<TNetworkRec>{bare}).Ok);
  TNetworkSetupForm form(sys, "/bbs/files/", nano);
  // These buttons are enabled although the record names no raw files, so the refusal comes from
  // the click and not from a greyed button.
  EXPECT_TRUE(form.Buttons[0][3]->isEnabled());
  EXPECT_TRUE(form.Buttons[0][5]->isEnabled());
  GuiSeams seams("config", "OK,OK");
  form.ImportClick(kMail);
  EXPECT_NE(seams.Log().find("No NANO files defined"), std::string::npos) << seams.Log();
  // Listing the echoes needs no raw names, so the same record that was refused above opens its
  // window here.
  form.ListEchosClick(kMail);
  EXPECT_NE(seams.Log().find("Mail Network: BARE Master Echo Database"), std::string::npos) << seams.Log();
}

// ---- with Debian's crashexport -------------------------------------------------------

// Splits a list line into its tag and the rest after the blanks that follow it.
std::pair<std::string, std::string> TagAndText(const std::string& line) {
  // "TEST.ECHO   Testing things here" gives "TEST.ECHO" and "Testing things here". A line without
  // a blank is all tag, and one with nothing but blanks after the tag has an empty text.
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return {line, ""};
  const size_t text = line.find_first_not_of(' ', blank);
  return {line.substr(0, blank), text == std::string::npos ? "" : line.substr(text)};
}

// Drops one carriage return at each line's end, so that lists with either kind of line end compare
// alike. Empty lines are kept and count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

TEST_F(NetMasterForms, CrashexportsForwardListImportsAndExportsAgain) {
  if (std::system("command -v crashexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "crashexport is not installed";
  const std::string d = root.path() + "/crash/";
  fs::create_directories(d);
  std::string prefs = "SYSOP \"Test Sysop\"\nDEFAULTZONE 2\nAKA 2:5020/1\nDOMAIN \"FidoNet\"\n";
  for (const char* dir : {"INBOUND", "OUTBOUND", "TEMPDIR", "CREATEPKTDIR", "PACKETDIR"})
    prefs += std::string(dir) + " \"" + d + "\"\n";
  prefs += "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + d + "netmail\"\n";
  // One tag has 25 characters and so overruns the 20 columns for tags; the texts hold commas,
  // colons and brackets, which must come through unchanged.
  const std::map<std::string, std::string> areas = {
      {"TEST.ECHO", "Testing things here"},
      {"OTHER.ECHO", "Other talk"},
      {"A_VERY_LONG_ECHO_TAG.NAME", "Long tag, with: punctuation"},
      {"R50.SYSOP", "Sysops of region 50 (moderated)"},
  };
  prefs += "AREA \"BAD\" 2:5020/1 MSG \"" + d + "bad\"\n";  // no description: not in the list
  int n = 0;
  for (const auto& [tag, desc] : areas)
    prefs += "AREA \"" + tag + "\" 2:5020/1 MSG \"" + d + "a" + std::to_string(n++) + "\"\nDESCRIPTION \"" + desc +
             "\"\n";
  kztest::WriteFile(d + "crash.prefs", prefs);
  std::string out;
  ASSERT_EQ(cfgtest::RunProgram(d, {"crashexport", "crash.prefs", nano + "FIDO.NA", "FORWARD"}, &out), 0) << out;
  std::map<std::string, std::string> crashLines;  // tag -> crashexport's text
  for (const std::string& l : Lines(kztest::ReadFile(nano + "FIDO.NA")))
    if (!l.empty() && l[0] != ';') crashLines.insert(TagAndText(l));
  // The preferences define five areas but only four have a description, so this also shows that
  // BAD was left out.
  ASSERT_EQ(crashLines.size(), areas.size()) << kztest::ReadFile(nano + "FIDO.NA");

  TNetworkRec fido = NewNetworkRec(kMail, "");
  fido.Name = "FIDO";
  fido.Uplink = StrToAddr("2:5020/9");
  fido.NaFile = "FIDO";
  // The export gets a name of its own, so the file read at the end cannot be the one crashexport
  // wrote.
  fido.ExportNaFile = "NEWFIDO";
  ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", std::vector<TNetworkRec>{fido}).Ok);

  // Imported through the window.
  TKZConfig cfg{};
  cfg.NaNoPath = nano;
  {
    // The window is gone at the end of this block, before another program reads the databases it
    // filled.
    TNetNANOImportForm imp(cfg, sys, kMail, fido);
    imp.StartButtonClick();
    const std::string log = ConsoleText(imp.ConsoleWin);
    EXPECT_NE(log.find("# Processing Mail Network: FIDO"), std::string::npos) << log;
  }
  ASSERT_EQ(cfgtest::RunProgram(root.path(),
                                {std::string(KZ_BIN_DIR) + "/kzdbtool", "--dir", sys, "master", "list", "FIDO"}, &out),
            0)
      << out;
  for (const auto& [tag, desc] : areas) {
    bool found = false;
    for (const std::string& l : Lines(out))
      found = found || (l.find(tag) != std::string::npos && l.find(desc) != std::string::npos);
    EXPECT_TRUE(found) << tag << " / " << desc << " in\n" << out;
  }
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;

  // Exported again through the manager.
  TNetworkSetupForm form(sys, "/bbs/files/", nano);
  form.UpdateConfig = cfg;
  {
    GuiSeams seams("config", "OK");
    form.ExportClick(kMail);
    EXPECT_NE(seams.Log().find("Export NA/NO File Names"), std::string::npos) << seams.Log();
  }
  const std::vector<std::string> exported = Lines(kztest::ReadFile(nano + "NEWFIDO.NA"));
  // Lines keeps empty and comment lines, so equal counts leave no room for a header or a blank
  // line in the export.
  ASSERT_EQ(exported.size(), areas.size());
  for (const std::string& l : exported) {
    const auto [tag, text] = TagAndText(l);
    // Checked before the lookup below, because operator[] would quietly add an empty text for an
    // unknown tag.
    ASSERT_TRUE(crashLines.count(tag)) << l;
    EXPECT_EQ(text, crashLines[tag]) << l;
    // The tag padded to 20.
    if (tag.size() < 20) {
      // The 21st character is the blank between the columns: TEST.ECHO has 9 characters and is
      // followed by 12 blanks.
      EXPECT_EQ(l.substr(0, 21), tag + std::string(21 - tag.size(), ' ')) << l;
    }
  }
}

}  // namespace
