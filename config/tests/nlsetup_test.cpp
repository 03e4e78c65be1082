// "Nodelist Setup": KZNLDEF.DAT as the window writes it (the defaults of a new
// system, a definition saved from its editor, the compiler's stamp written
// meanwhile), the compiler options in the configuration, then the window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/core/nlsetup.h"
#include "config/nlsetup.h"
#include "databases/kzinit.h"
#include "config/setupreg.h"
#include "config/tests/runprogram.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// One definition laid out by hand from the file's offsets.
std::string Image(const std::string& list, const std::string& diff, const std::string& domain, const std::string& dir,
                  uint8_t delDiff, uint8_t delList, uint32_t stamp, uint8_t mailer, uint8_t compress,
                  const std::string& tag) {
  // The image is 169 zero bytes, so a part that no argument fills stays 0. Two definitions laid
  // end to end give the 338 bytes checked further down.
  std::string b(169, '\0');
  // Writes a length byte at the offset and the characters right behind it, and leaves the rest of
  // the field zero. For "NODELIST" at 5, byte 5 becomes 8 and bytes 6 to 13 take the text, so the
  // next field can begin at 14. A ninth character would land on that field's length byte, because
  // the helper checks no capacity.
  auto put = [&b](size_t at, const std::string& s) {
    b[at] = char(s.size());
    b.replace(at + 1, s.size(), s);
  };
  put(5, list);
  put(14, diff);
  put(23, domain);
  put(39, dir);
  b[119] = char(delDiff);
  b[120] = char(delList);
  // Offset 121 is not aligned for a 32-bit number, so the four bytes are copied rather than
  // assigned through a pointer. They land in the host's byte order.
  std::memcpy(&b[121], &stamp, 4);
  b[125] = char(mailer);
  b[126] = char(compress);
  put(127, tag);
  return b;
}

// Gives each test its own temporary root, a configuration filled with defaults beneath it, and the
// path of the definitions file. The file itself is not created here: a test gets it by opening the
// model or the window, or writes it first.
class NodelistSetup : public ::testing::Test {
 protected:
  // The root has to be set first, since SystemDir() is asked for right after it and must name a
  // directory inside this test's temporary one. The defaults then get the root with a trailing
  // slash.
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.path()));
    fs::create_directories(SystemDir());
    ASSERT_TRUE(FillConfigDefaults(cfg, dir.path() + "/"));
    file = SystemDir() + "KZNLDEF.DAT";
  }
  // Writes the records back to back with no header, replacing any earlier file. An empty vector
  // leaves an empty file.
  void WriteArchivers(const std::vector<TArchiverRec>& recs) {
    std::ofstream f(SystemDir() + "KZARCH.DAT", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(recs.data()), std::streamsize(recs.size() * sizeof(TArchiverRec)));
  }
  kztest::TempDir dir{"nlsetup"};
  TKZConfig cfg{};
  std::string file;
};

TEST_F(NodelistSetup, DefaultsOfANewSystemAndAnEditorSave) {
  NodelistSetupModel m(SystemDir());
  // Opening on a system without the file still ends in the state Loaded, so a caller can't tell
  // from the state that the defaults were just made.
  ASSERT_EQ(m.Open(cfg).State, TRecordFileState::Loaded);  // created before the rows are read
  const std::string path = cfg.NodeListPath.str();
  ASSERT_FALSE(path.empty());
  const std::string defaults = Image("NODELIST", "NODEDIFF", "FIDONET", path, 0, 1, 0, 0, 0, "") +
                               Image("XNETLIST", "", "KZNET", path, 0, 1, 0, 0, 0, "");
  // Checks the expected image itself before it is used: replace() would lengthen the string if a
  // text ran past the end of a record.
  ASSERT_EQ(defaults.size(), 338u);
  EXPECT_EQ(kztest::ReadFile(file), defaults);
  // Rows are counted from 1 in the model, so RowTexts(2) is the second definition in the file. Its
  // texts come as domain, list, diff and directory.
  ASSERT_EQ(m.Rows().Count(), 2);
  EXPECT_EQ(m.RowTexts(2), (std::array<std::string, 4>{"KZNET", "XNETLIST", "", path}));

  // The compiler has stamped both; the window shows FIDONET's editor and
  // saves it unchanged: its stamp goes to 0, its empty tag is written "ZIP".
  std::vector<TNlDefRec> recs = m.Rows().Records();
  // The two stamps differ from each other and from 0, so the final comparison can tell a kept
  // stamp from a cleared one or from one taken from the wrong row. They exist only in the model
  // for now; the file still holds 0 for both.
  recs[0].CompiledStamp = 0x5A215C21;
  recs[1].CompiledStamp = 0x5A225C22;
  m.Rows().SetRecords(recs);
  // This is a copy of row 1. Changes made to it reach the model only through SaveFromEditor below.
  TNlDefRec fido = m.Rows().Row(1)->Data;
  const NlDefEditModel e = NlDefEditModel::From(fido);
  EXPECT_EQ(e.ArchiverTag, "ZIP");
  std::string error;
  ASSERT_EQ(e.Check(error), NlDefEditModel::TField::None) << error;
  e.StoreInto(fido, "");
  // The 1 is the row to replace. The last test of this file passes 0 instead to add a row.
  m.SaveFromEditor(1, fido);
  // Meanwhile the compiler writes KZNET's stamp to the file.
  std::vector<TNlDefRec> onDisk = LoadRecordFile<TNlDefRec>(file).Records;
  // Index 1 in this vector is the model's row 2, because the vector counts from 0. The value
  // differs from the 0x5A225C22 that the model still holds for the row.
  onDisk[1].CompiledStamp = 0x5A305C30;
  ASSERT_TRUE(SaveRecordFile<TNlDefRec>(file, onDisk).Ok);
  // Save can't simply write out its rows. Row 2 was not edited, so its stamp has to come from the
  // file as it is now, while row 1 was edited and keeps the cleared stamp.
  ASSERT_TRUE(m.Save().Ok);
  EXPECT_EQ(kztest::ReadFile(file), Image("NODELIST", "NODEDIFF", "FIDONET", path, 0, 1, 0, 0, 0, "ZIP") +
                                        Image("XNETLIST", "", "KZNET", path, 0, 1, 0x5A305C30, 0, 0, ""));
}

TEST_F(NodelistSetup, EditorChecksAndWriteBack) {
  struct Case {
    const char *domain, *list, *location;
    // The field the check points at. The window can use it to lead the user to the right edit.
    NlDefEditModel::TField refused;
    const char* message;
  } cases[] = {
      {"", "", "", NlDefEditModel::TField::Domain, "Domain not defined"},
      {"FIDONET", "", "", NlDefEditModel::TField::RawList, "Raw List Base file name node defined"},
      {"FIDONET", "NODELIST", "", NlDefEditModel::TField::Location, "Location not defined"},
      {"FIDONET", "NODELIST", "/kz/raw/", NlDefEditModel::TField::None, ""},  // raw diff may stay empty
  };
  // Each case starts from a fresh model and fills one field more than the case before, so the
  // check has to report the first empty field in the order domain, raw list, location.
  for (const Case& c : cases) {
    NlDefEditModel m;
    m.Domain = c.domain;
    m.RawList = c.list;
    m.Location = c.location;
    std::string error;
    EXPECT_EQ(m.Check(error), c.refused) << c.message;
    // For the accepted case this also requires that the error text stays empty.
    EXPECT_EQ(error, c.message);
  }
  // Fields into a record whose other bytes stay; the chosen entry's first
  // three characters are the tag, a short tag without the list's blanks.
  TNlDefRec r{};
  // NotInUse and the reserved byte have no counterpart among the fields set on the model, so they
  // must come through StoreInto unchanged. The stamp of 99 is there to be seen going back to 0.
  r.NotInUse = 1;
  r.Reserved131[0] = 0x77;
  r.CompiledStamp = 99;
  NlDefEditModel m;
  m.Domain = "OTHERNET";
  m.RawList = "othlist";
  m.RawDiff = "othdiff";
  m.Location = "/kz/raw/";
  m.MailerMoves = true;
  m.Compress = true;
  // The second argument is an entry as the archiver list shows it, with the tag in front and the
  // description behind. The first three characters here are "ARJ".
  m.StoreInto(r, "ARJ  ARJ 2.x");
  // Both base names were given in lower case and are stored in upper case.
  EXPECT_EQ(r.NodelistName.str(), "OTHLIST");
  EXPECT_EQ(r.DiffName.str(), "OTHDIFF");
  EXPECT_EQ(r.ArchiverTag.str(), "ARJ");
  EXPECT_EQ(r.CompiledStamp, 0u);
  EXPECT_EQ(r.NotInUse, 1);
  EXPECT_EQ(r.Reserved131[0], 0x77);
  EXPECT_EQ(r.MoveInbound, 1);
  // The first three characters are "LH" and a blank. The blank must be trimmed, and nothing of the
  // earlier "ARJ" may remain in the tag.
  m.StoreInto(r, "LH  LHarc");
  EXPECT_EQ(r.ArchiverTag.str(), "LH");
}

// Reads the configuration as raw bytes instead of through its members, so a field that moved
// inside the struct fails here even if the code writing it still compiles.
TEST_F(NodelistSetup, CompilerOptionsAtTheirOffsets) {
  NodelistSetupModel m(SystemDir());
  m.Open(cfg);
  m.CompiledPath = "/kz/nl/";
  m.AutoCompile = true;
  m.ExcludeZones = "3 5 6";
  m.IntlDial = "00";
  m.CountryCode = "49";
  std::string error;
  ASSERT_TRUE(m.StoreOptions(cfg, error)) << error;
  const auto* b = reinterpret_cast<const uint8_t*>(&cfg);
  // Reads a length-prefixed text: the byte at the offset is the length and the characters follow
  // it.
  auto str = [b](size_t at) { return std::string(reinterpret_cast<const char*>(b + at + 1), b[at]); };
  EXPECT_EQ(str(3730), "/kz/nl/");
  // The path field takes its length byte at 3730 and 50 characters up to 3780, so this flag
  // follows it directly. A path written one character too long would spill into it.
  EXPECT_EQ(b[3781], 1);
  EXPECT_EQ(str(3784), "3 5 6");
  EXPECT_EQ(str(3845), "00");
  EXPECT_EQ(str(3876), "49");
  // A path too long for its field is refused, never cut.
  m.CompiledPath = "/" + std::string(50, 'p');
  EXPECT_FALSE(m.StoreOptions(cfg, error));
  EXPECT_EQ(error, "Path too long (at most 50 characters): " + m.CompiledPath);
  // The refused call must leave the path of the earlier, successful call in the configuration.
  EXPECT_EQ(str(3730), "/kz/nl/");
}

// Answers the document's questions with fixed values and shows nothing, so no test can hang on a
// box that waits for a user.
class SilentUi : public TConfigDocUi {
 public:
  void Message(const std::string&) override {}
  void Error(const std::string&) override {}
  bool WarningIgnored(const std::string&) override { return true; }
  bool AskYesNo(const std::string&) override { return false; }
  int AskYesNoCancel(const std::string&) override { return 2; }
};

TEST_F(NodelistSetup, Dialog) {
  TestApp();
  TArchiverRec zip{}, arj{}, off{};
  // This record gets a signature but no tag, and the editor's list further down must still show it
  // as "ZIP  PKZip".
  zip.Description = "PKZip";
  zip.Signature = "0,504B0304";
  arj.Description = "ARJ";
  arj.Tag = "ARJ";
  off.Description = "Old";
  off.Tag = "OLD";
  off.Inactive = 1;
  // The inactive archiver sits between the two active ones, so leaving it out must not disturb the
  // entry behind it.
  WriteArchivers({zip, off, arj});
  SilentUi ui;
  TConfigDocHost none;
  KZConfigDoc doc(ui, none);
  // The configuration has to be in the document before the form is built, because the constructor
  // already creates the default definitions from it.
  doc.Config() = cfg;
  TNodelistSetupForm form(doc, SystemDir());
  EXPECT_EQ(form.windowTitle(), "Nodelist Setup");
  EXPECT_NE(FindSetupDialog("NodelistSetup1Click"), nullptr);  // the main window's menu item opens it
  EXPECT_EQ(form.PageControl1->tabText(0), "Compiler Options");
  EXPECT_EQ(form.PageControl1->currentWidget(), form.CompilerOptions);
  ASSERT_EQ(form.StringGrid1->rowCount(), 2);  // the defaults, created on opening
  EXPECT_EQ(form.StringGrid1->item(0, 0)->text(), "FIDONET");
  const std::string shots = kztest::ShotsDir("config");
  // grab() renders the widget without showing it on a screen, so the picture can be taken before
  // any show().
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/Nodelist_Setup_Compiler_Options.png"), "PNG"));
  form.PageControl1->setCurrentWidget(form.NodelistDefinitions);
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/Nodelist_Setup_Nodelist_Definitions.png"), "PNG"));

  {
    // The editor keeps itself open without a raw directory; the archiver
    // list offers the active archivers only, "ZIP" chosen for an empty tag.
    TNlDefEditForm edit(SystemDir());
    edit.Show(NlDefEditModel::From(TNlDefRec{}));
    ASSERT_EQ(edit.eArchiver->count(), 2);
    EXPECT_EQ(edit.eArchiver->currentText(), "ZIP  PKZip");
    edit.eDomain->setText("NEWNET");
    edit.eRawList->setText("newlist");
    EXPECT_EQ(edit.eRawList->text(), "NEWLIST");
    // The seams answer message boxes with the given button and log their texts while this object
    // lives. Domain and raw list are filled by now, so the check gets as far as the location.
    kztest::GuiSeams s("config", "OK");
    EXPECT_FALSE(edit.FormCloseQuery());
    EXPECT_NE(s.Log().find("Location not defined"), std::string::npos) << s.Log();
  }
  {
    // The third argument fills the editor's fields by object name before OK is given, in place of
    // typing.
    kztest::GuiSeams s("config", "OK", "eDomain=NEWNET;eRawList=newlist;eLocation=/kz/raw/");
    form.NewButtonClick();
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 3);
  EXPECT_EQ(form.StringGrid1->item(2, 1)->text(), "NEWLIST");
  {
    kztest::GuiSeams s("config", "Yes");
    // Grid rows count from 0, so this is KZNET, the second default. FIDONET and the new definition
    // remain, which is why the new one is found at index 1 in the file later.
    form.StringGrid1->setCurrentCell(1, 0);
    form.DeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this Nodelist Definition?"), std::string::npos) << s.Log();
  }
  form.eCountry->setText("49");
  // Closing stores both halves of the window: the options go into the document's configuration and
  // the definitions into the file. The checks below read each from its own place.
  ASSERT_TRUE(form.FormClose());
  EXPECT_EQ(doc.Config().CountryPrefix.str(), "49");
  const auto back = LoadRecordFile<TNlDefRec>(file).Records;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].NetName.str(), "NEWNET");
  EXPECT_EQ(back[1].ArchiverTag.str(), "ZIP");
  TNlDefEditForm edit(SystemDir());
  edit.Show(NlDefEditModel::From(back[1]));
  ASSERT_TRUE(edit.grab().save(QString::fromStdString(shots + "/Edit_Nodelist_Definition.png"), "PNG"));
}

// A definition cut short (a disk that filled up) is named when the window
// opens, not dropped without a word on its next save.
TEST_F(NodelistSetup, CutShortLastRecordIsReported) {
  TestApp();
  TNlDefRec d{};
  d.NetName = "FIDONET";
  // The file holds one complete record and 10 stray bytes. The message has to name that remainder,
  // and the complete record must still be listed.
  kztest::WriteFile(file, std::string(reinterpret_cast<const char*>(&d), sizeof d) + std::string(10, 'x'));
  SilentUi ui;
  TConfigDocHost none;
  KZConfigDoc doc(ui, none);
  doc.Config() = cfg;
  // The seams have to exist before the form, since the message comes up while the constructor
  // loads the file.
  kztest::GuiSeams s("config", "OK");
  TNodelistSetupForm form(doc, SystemDir());
  EXPECT_NE(s.Log().find("the last record is not whole (10 bytes)"), std::string::npos) << s.Log();
  EXPECT_EQ(form.StringGrid1->item(0, 0)->text(), "FIDONET");
}

// The compiler builds the list of a definition made here (its own domain,
// base name and raw directory) and the node book finds a node of it.
TEST_F(NodelistSetup, CompilerReadsADefinitionMadeHere) {
  const std::string root = dir.path() + "/";
  std::string why;
  ASSERT_TRUE(SetConfigDefaults(root, cfg, nullptr, &why)) << why;
  cfg.NodeListPath = root + "NODELIST/";
  cfg.WorkPath = root + "WORK/";
  cfg.IntlPrefix = "";
  cfg.CountryPrefix = "";
  // The compiler runs as a separate process and sees only what is on disk, so the changed
  // configuration must be written before it starts.
  ASSERT_TRUE(WriteConfigFile(SystemDir() + "KZCFG.STD", cfg, &why)) << why;
  ASSERT_TRUE(CreateDefaultArchivers(SystemDir() + "KZARCH.DAT", &why)) << why;
  const std::string raw = root + "OTHRAW/";
  fs::create_directories(raw);
  const std::string gen = std::string(KZ_REPO_DIR) + "/testdata/nodelist/gen_nodelist.py";
  // The generated file's base name is the definition's raw list name in upper case, and its
  // extension is the day number passed to the generator.
  ASSERT_EQ(cfgtest::RunProgram(root, {"/usr/bin/python3", gen, "list", raw + "OTHLIST.100", "--day", "100", "--nodes", "20"}), 0);

  NodelistSetupModel m(SystemDir());
  m.Open(cfg);
  while (m.Rows().Count() > 0) m.Rows().Delete(1);
  NlDefEditModel e;
  e.Domain = "OTHERNET";
  e.RawList = "othlist";
  e.Location = raw;
  std::string error;
  ASSERT_EQ(e.Check(error), NlDefEditModel::TField::None) << error;
  TNlDefRec rec{};
  e.StoreInto(rec, "");
  // With no rows left, row 0 adds the record as a new definition.
  m.SaveFromEditor(0, rec);
  ASSERT_TRUE(m.Save().Ok);

  kztest::TempDir runtime("nlsetuprt");  // no other kznlist counts as running
  const char* old = getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer that getenv returned. After that,
  // the pointer serves only to tell whether the variable was set at all.
  const std::string keep = old ? old : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::string out;
  const int rc = cfgtest::RunProgram(root, {std::string(KZ_BIN_DIR) + "/kznlist", "--compile"}, &out);
  // The environment is restored before the result is asserted, so a failed compile can't leave
  // later tests pointing at a directory that is gone.
  if (old) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(cfgtest::RunProgram(root, {std::string(KZ_BIN_DIR) + "/kzdbtool", "nodelist", "find", "1:101/100", "--nldir",
                              cfg.NodeListPath.str(), "--exact"},
                       &out),
            0)
      << out;
  EXPECT_NE(out.find("Dupont"), std::string::npos) << out;
}

}  // namespace
