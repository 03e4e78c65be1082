// "Tic Processor Setup": the TIC options in the configuration, KZTICANN.DAT as
// the window writes it, the announcement editor's checks and its template
// files, the window offscreen, and kztic taking what was saved here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>


#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "config/core/configdoc.h"
#include "config/core/ticsetup.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "config/ticsetup.h"
#include "config/tests/setupfixture.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using kztest::GuiSeams;

namespace {

// A String[n] field laid out by hand: the length byte, then the text.
void Put(std::string& b, size_t at, const std::string& s) {
  // The text may not be longer than its field, which isn't checked here. Bytes behind it keep
  // their value, so the zeros up to the field's capacity come from the caller's zeroed buffer.
  b[at] = char(s.size());
  b.replace(at + 1, s.size(), s);
}
// The type argument sets how many bytes are written, so calls with a plain literal name it: 0xFFFF
// alone would be an int and fill four bytes instead of two. The copy goes through memcpy because
// the offsets needn't be aligned for the type.
template <typename T>
void PutNum(std::string& b, size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}

// Each test gets its own root, and the root must be set before SystemDir() is asked for, since the
// directory made there lies under it. The fake time is dropped in TearDown, so a test that stops
// early can't pass its clock on to the next one.
class TicSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.path()));
    fs::create_directories(SystemDir());
    ASSERT_TRUE(FillConfigDefaults(cfg, dir.path() + "/"));
  }
  void TearDown() override { plat::SetFakeTime(std::nullopt); }
  kztest::TempDir dir{"ticsetup"};
  TKZConfig cfg{};
};

// Every option lands on its own byte of the configuration file, the bytes
// between them untouched; numbers that are not numbers are 0.
TEST_F(TicSetup, OptionsAtTheirOffsetsInTheConfigurationFile) {
  // These two fields lie among the options in the file but aren't part of the window. Their odd
  // values must come through StoreInto unchanged, which shows that it writes field by field.
  cfg.TicDefaultFlags = 0x12345678;  // inside the block, not an option of this window
  cfg.TicLine = 7;
  TicOptions o;
  o.KillBadTics = o.KillBadPasswords = o.KillOrphans = o.KillDupes = o.CheckDupes = true;
  // The number needs more than 16 bits, so it proves that the whole 32-bit field is written.
  o.MaxDupes = "70000";
  o.ProcessNew = true;
  o.PassthruPath = "/kz/pass/";
  o.DefaultSecurity = "25";
  o.SystemDate = o.CheckAllTics = o.CreateKztsLst = o.UseUploaderName = o.UseMsgAnnounce =
      o.KillPassthruNoLinks = true;
  std::string error;
  // StoreInto returns the field it refuses, and None when everything was taken.
  ASSERT_EQ(o.StoreInto(cfg, error), TicOptions::TField::None) << error;
  const std::string file = SystemDir() + "KZCFG.STD";
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  const std::string b = kztest::ReadFile(file);
  // Stops here if the file is too short, because the checks below index straight into it.
  ASSERT_GT(b.size(), 4116u);
  for (size_t at : {4007, 4008, 4009, 4010, 4011, 4017, 4077, 4078, 4079, 4109, 4110, 4111})
    EXPECT_EQ(b[at], 1) << at;
  // The two radio buttons have a byte each, 4016 and 4017, and ProcessNew sets the second one
  // alone.
  EXPECT_EQ(b[4016], 0) << "Auto Add is the other radio button";
  int32_t n = 0;
  std::memcpy(&n, &b[4012], 4);
  EXPECT_EQ(n, 70000);
  // The path has 9 characters, so the field starts with the length byte 9 and ten bytes are
  // compared.
  EXPECT_EQ(b.substr(4018, 10), std::string("\x09/kz/pass/"));
  uint16_t level = 0;
  std::memcpy(&level, &b[4071], 2);
  EXPECT_EQ(level, 25);
  std::memcpy(&n, &b[4073], 4);
  EXPECT_EQ(n, 0x12345678);
  int16_t line = 0;
  std::memcpy(&line, &b[4106], 2);
  EXPECT_EQ(line, 7);

  // The second half of the round trip: the file is read into a fresh configuration and turned back
  // into the editor's texts, with the number as "70000" again.
  TKZConfig back{};
  ASSERT_TRUE(ReadConfigRec(file, back));
  const TicOptions r = TicOptions::From(back);
  EXPECT_EQ(r.MaxDupes, "70000");
  EXPECT_EQ(r.PassthruPath, "/kz/pass/");
  EXPECT_TRUE(r.KillOrphans && !r.AutoAdd && r.KillPassthruNoLinks);

  struct Case {
    const char *maxDupes, *level;
    size_t pathLen;
    TicOptions::TField refused;
    int32_t storedMax;
  } cases[] = {
      {"abc", "", 50, TicOptions::TField::None, 0},  // not a number: 0; a path of 50 fits
      {" 12 ", "x", 10, TicOptions::TField::None, 12},
      {"99999999999", "1", 10, TicOptions::TField::MaxDupes, 70000},  // beyond the field: refused, not wrapped
      {"5", "65536", 10, TicOptions::TField::DefaultSecurity, 70000},
      {"5", "1", 51, TicOptions::TField::PassthruPath, 70000},  // refused, never cut
  };
  for (const Case& c : cases) {
    // Each case works on its own copy of the configuration, so storedMax shows what that case
    // alone did. A refused case must still hold 70000.
    TKZConfig k = cfg;
    TicOptions t = TicOptions::From(cfg);
    t.MaxDupes = c.maxDupes;
    t.DefaultSecurity = c.level;
    t.PassthruPath = std::string(c.pathLen, 'p');
    error.clear();
    EXPECT_EQ(t.StoreInto(k, error), c.refused) << c.maxDupes << " " << c.level << " " << c.pathLen;
    // A refusal stores nothing, even from fields that were fine: with "5" and "65536" the level is
    // refused and the 5 isn't stored either. The checks therefore have to be finished before the
    // first assignment.
    EXPECT_EQ(k.TicMaxDupes, c.storedMax) << c.maxDupes;
    // An error text is present exactly when a field was refused, so the window can rely on having
    // something to show.
    EXPECT_EQ(error.empty(), c.refused == TicOptions::TField::None) << error;
    if (c.refused == TicOptions::TField::None) {
      EXPECT_EQ(k.AutoAddPath.str().size(), c.pathLen);
    }
  }
}

// KZTICANN.DAT against images laid out from the record's offsets: a new rule
// as the editor leaves it, and an edited one whose netmail flags keep a bit
// this window does not know.
TEST_F(TicSetup, AnnouncementFileGoldenBytes) {
  // The creation stamp is taken from the current time, so the clock is pinned to make the expected
  // bytes known beforehand.
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  const uint32_t now = PackDosDateTime({2026, 3, 1, 12, 34, 56});

  TicSetupModel m(SystemDir());
  // A missing file isn't a failure. The list starts with one blank row, and the first Add takes
  // that row over instead of going behind it.
  ASSERT_EQ(m.Open(cfg).State, TRecordFileState::Missing);
  ASSERT_EQ(m.Announcements().RowCount(), 1);  // the empty row
  TTicAnnounceRec fresh = AnnEditModel::NewRecord();
  // Shown is what stamps the new record, so it has to run before the record is turned into editor
  // fields and stored.
  AnnEditModel::Shown(fresh, NowFileDate());
  AnnEditModel e = AnnEditModel::From(fresh);
  // The tag is typed in lower case on purpose; the file must hold it in capitals.
  e.EchoTag = "nodediff";
  e.StoreInto(fresh, -1);
  EXPECT_EQ(m.Announcements().Add(fresh), 1) << "the first fills the empty row";

  TTicAnnounceRec edited = AnnEditModel::NewRecord();
  edited.Created = 0x5A5A0101;  // an existing stamp stays
  // One bit the window doesn't know is combined with Hold. Choosing Crash later must clear Hold
  // and still leave the unknown bit in place.
  edited.NetmailFlags = 0x4000 | AnnEditModel::kHold;
  // A reserved byte that no field of the editor shows; it has to survive the edit and is expected
  // at offset 4 of the second record.
  edited.Reserved4 = 9;
  AnnEditModel::Shown(edited, now);
  e = AnnEditModel::From(edited);
  EXPECT_EQ(e.Send, AnnEditModel::TSend::Hold);
  e.EchoTag = "AGNET";
  e.Network = "*";
  e.Conference = 4;
  e.Group = "ab";
  e.NetAddress = "2:200/2";
  e.Send = AnnEditModel::TSend::Crash;
  e.Direct = true;
  e.ToName = "All";
  e.Subject = "New files";
  e.Private = true;
  e.AutoPost = false;
  e.StoreInto(edited, 3);
  m.Announcements().Add(edited);
  // Rows are numbered from 1. A rule without a conference needs no name lookup, so a null callback
  // is accepted for this row.
  EXPECT_EQ(m.AnnRowTexts(1, nullptr), (std::array<std::string, 4>{"(NO CONFERENCE SELECTED)", "", "YES", "NODEDIFF"}));
  // The callback turns a conference number into its name, which is shown after the number padded
  // to five digits. The "NO " keeps a blank so that it is as wide as "YES".
  EXPECT_EQ(m.AnnRowTexts(2, [](int32_t n) { return n == 4 ? std::string("Fido Tech") : std::string(); }),
            (std::array<std::string, 4>{"(00004) Fido Tech", "AB", "NO ", "AGNET"}));
  ASSERT_TRUE(m.Save().Ok);

  // Two records of 442 bytes, all zero at first, so a stray byte written in any gap fails the
  // comparison.
  std::string want(2 * 442, '\0');
  // Both records carry the same three default template names, since neither edit changed them.
  auto common = [&want](size_t base) {
    Put(want, base + 314, "TANN.TPL");
    Put(want, base + 327, "FANN.TPL");
    Put(want, base + 342, "ANN.TPL");
  };
  common(0);
  Put(want, 5, "NODEDIFF");
  // 0xFFFF stands for no conference chosen, because 0 would be a number like any other.
  PutNum<uint16_t>(want, 86, 0xFFFF);
  want[88] = 1;
  // The second argument of StoreInto ends up here: -1 for the new rule, 3 for the edited one.
  PutNum<int16_t>(want, 340, -1);
  PutNum<uint32_t>(want, 372, now);
  common(442);
  want[442 + 4] = 9;
  Put(want, 442 + 5, "AGNET");
  PutNum<uint16_t>(want, 442 + 86, 4);
  want[442 + 90] = 1;
  Put(want, 442 + 91, "All");
  Put(want, 442 + 233, "New files");
  // The address is four 16-bit words, zone, net, node and point, so 2:200/2 ends with a point of
  // 0.
  const uint16_t addr[4] = {2, 200, 2, 0};
  std::memcpy(&want[442 + 304], addr, 8);
  // The unknown bit is kept, Crash and Direct are added, and the Hold bit from the start is gone.
  PutNum<uint16_t>(want, 442 + 312, 0x4000 | 1024 | 4);
  PutNum<int16_t>(want, 442 + 340, 3);
  Put(want, 442 + 356, "*");
  // The stamp set before the edit comes back, although Shown was given the current time.
  PutNum<uint32_t>(want, 442 + 372, 0x5A5A0101);
  Put(want, 442 + 376, "AB");
  EXPECT_EQ(kztest::ReadFile(m.Announcements().Path()), want);

  // Read back: the editor shows what was stored.
  TicSetupModel again(SystemDir());
  // A second model reads the file that the first one wrote, so nothing left in memory can hide a
  // field that wasn't saved.
  ASSERT_EQ(again.Open(cfg).State, TRecordFileState::Loaded);
  const AnnEditModel r = AnnEditModel::From(again.Announcements().Row(2)->Data);
  EXPECT_EQ(r.NetAddress, "2:200/2");
  EXPECT_EQ(r.Send, AnnEditModel::TSend::Crash);
  EXPECT_TRUE(r.Direct && !r.KillSent);
}

// The editor's rules: the echo pick and "*", the file template filled in, and
// the OK's checks in the order the operator meets them.
TEST_F(TicSetup, AnnouncementEditorDecisions) {
  AnnEditModel m;
  // Picking an echo also brings its network along, but a "*" already entered stays. With an empty
  // network the echo's own is taken, as the second pick shows.
  m.Network = "*";
  m.PickedEcho("NODEDIFF", "FIDONET");
  EXPECT_EQ(m.EchoTag, "NODEDIFF");
  EXPECT_EQ(m.Network, "*") << "a rule for every network stays one";
  m.Network = "";
  m.PickedEcho("AGFILES", "AGNET");
  EXPECT_EQ(m.Network, "AGNET");

  TTicAnnounceRec old{};  // a record written without a file template
  old.EchoTag = "X";
  old.Created = 77;
  // Shown fills in what a record lacks and keeps what it has: the stamp 77 isn't replaced by 1234,
  // while the empty file template becomes the default.
  AnnEditModel::Shown(old, 1234);
  EXPECT_EQ(old.Created, 77u);
  EXPECT_EQ(old.FileTpl.str(), "ANN.TPL");
  // The file template's default is applied in From as well, and again in StoreInto when the
  // operator empties the field, so a stored rule names a file template in either case.
  AnnEditModel e = AnnEditModel::From(TTicAnnounceRec{});
  EXPECT_EQ(e.FileTpl, "ANN.TPL");
  e.EchoTag = "X";
  e.FileTpl = "";
  TTicAnnounceRec out{};
  e.StoreInto(out, -1);
  EXPECT_EQ(out.FileTpl.str(), "ANN.TPL");

  struct Case {
    const char *tag, *address, *header, *file, *footer;
    AnnEditModel::TField field;
    const char* message;
  } cases[] = {
      {"", "x", "../x.tpl", "", "", AnnEditModel::TField::EchoTag, "No File Echo Tag Selected"},
      {"A", "200/2", "", "", "", AnnEditModel::TField::NetAddress,
       "Error with NETMAIL address. Format is ZONE:NET/ADDRESS\n'200/2' is no FTN address: the zone is missing"},
      {"A", "2:200/2.1.1", "", "", "", AnnEditModel::TField::NetAddress,
       "Error with NETMAIL address. Format is ZONE:NET/ADDRESS\n'2:200/2.1.1' is no FTN address: point '1.1' is not "
       "a number"},
      {"A", "", "../x.tpl", "", "", AnnEditModel::TField::HeaderTpl, "Invalid Template Name"},
      {"A", "", "", "sub/ANN.TPL", "", AnnEditModel::TField::FileTpl, "Invalid Template Name"},
      {"A", "", "", "", "..\\F.TPL", AnnEditModel::TField::FooterTpl, "Invalid Template Name"},
      {"A", "", "", "", "..", AnnEditModel::TField::FooterTpl, "Invalid Template Name"},
      {"A", "2:200/2", "MYHEADER.TPL", "", "", AnnEditModel::TField::None, ""},
  };
  for (const Case& c : cases) {
    AnnEditModel k;
    k.EchoTag = c.tag;
    k.NetAddress = c.address;
    k.HeaderTpl = c.header;
    k.FileTpl = c.file;
    k.FooterTpl = c.footer;
    std::string error;
    // The first case is wrong in its tag, address and header at once, and only the tag is
    // reported: the checks run in a fixed order and stop at the first failure. Template names must
    // be plain file names, so a slash, a backslash and a bare ".." are refused, while empty names
    // pass.
    EXPECT_EQ(k.Check(error), c.field) << c.tag << "|" << c.address << "|" << c.header << c.file << c.footer;
    EXPECT_EQ(error, c.message);
  }
  // The name field holds 12 characters, dot included: "TWELVE.CHARS" just fits and one more is
  // refused.
  EXPECT_FALSE(ValidTemplateName("THIRTEENCHAR1")) << "13 characters";
  EXPECT_TRUE(ValidTemplateName("TWELVE.CHARS"));
}

// Template mode's files: an existing one is read, a missing header or file
// template offers the default, a missing footer starts empty; saving writes
// CR LF lines through a work file.
TEST_F(TicSetup, TemplateFiles) {
  // One file with CR LF and one with a bare LF: both must load as text with plain line breaks and
  // without the final one, so that the editor shows no extra blank line.
  kztest::WriteFile(SystemDir() + "TANN.TPL", "Header %ysystem\r\n%date\r\n");
  kztest::WriteFile(SystemDir() + "OWN.TPL", "own line\n");
  using K = AnnTemplateOpen::TKind;
  using S = AnnTemplateOpen::TState;
  // An empty name isn't an error but leaves nothing to open, which is kept apart from a name that
  // is refused.
  EXPECT_EQ(AnnTemplateOpen::Open(SystemDir(), "", K::Header).State, S::Nothing);
  EXPECT_EQ(AnnTemplateOpen::Open(SystemDir(), "../x.tpl", K::Header).State, S::BadName);
  const AnnTemplateOpen own = AnnTemplateOpen::Open(SystemDir(), "OWN.TPL", K::Footer);
  EXPECT_EQ(own.State, S::Loaded);
  EXPECT_EQ(own.Text, "own line");
  // The same missing name gives different states by kind: a header or file template leads to a
  // question, a footer does not.
  EXPECT_EQ(AnnTemplateOpen::Open(SystemDir(), "NEW.TPL", K::Header).State, S::AskDefault);
  EXPECT_EQ(AnnTemplateOpen::Open(SystemDir(), "NEW.TPL", K::File).State, S::AskDefault);
  EXPECT_EQ(AnnTemplateOpen::Open(SystemDir(), "NEW.TPL", K::Footer).State, S::Empty);
  EXPECT_EQ(AnnTemplateOpen::DefaultText(SystemDir(), K::Header), "Header %ysystem\n%date");
  // A default that isn't installed gives an empty text and no failure.
  EXPECT_EQ(AnnTemplateOpen::DefaultText(SystemDir(), K::File), "") << "no ANN.TPL here";

  std::string error;
  ASSERT_TRUE(SaveTemplateText(SystemDir() + "NEW.TPL", "one\ntwo", error)) << error;
  // Both lines get a CR LF, the last one too, although the text had no break at its end. Loading
  // drops that final break again.
  EXPECT_EQ(kztest::ReadFile(SystemDir() + "NEW.TPL"), "one\r\ntwo\r\n");
  ASSERT_TRUE(SaveTemplateText(SystemDir() + "NEW.TPL", "", error)) << error;
  // An empty text must give an empty file and not a lone line end.
  EXPECT_EQ(kztest::ReadFile(SystemDir() + "NEW.TPL"), "");
  // The directory doesn't exist, so the file can't be created; the failure has to come back with
  // an error text.
  EXPECT_FALSE(SaveTemplateText(dir.path() + "/nodir/X.TPL", "x", error));
  EXPECT_NE(error.find("Writing"), std::string::npos) << error;
}

// A KZTICANN.DAT that cannot be read is reported by its name and not
// replaced on OK by the rows the window never showed.
TEST_F(TicSetup, UnreadableAnnouncementFileIsNotReplaced) {
  const std::string file = SystemDir() + "KZTICANN.DAT";
  // A directory stands where the file should be. As it isn't empty, it can't be replaced by a
  // renamed work file either, and the entry inside shows afterwards whether anything was removed.
  fs::create_directories(file + "/kept");  // a name that cannot be read as a file
  TicSetupModel m(SystemDir());
  const TRecordLoadInfo info = m.Open(cfg);
  ASSERT_EQ(info.State, TRecordFileState::Unreadable);
  const std::string text = TicReadErrorText(info, "KZTICANN.DAT");
  // Searching from the end with position 0 finds the text only at the very start, so this compares
  // the beginning of the message, with the error number the load reported.
  EXPECT_EQ(text.rfind("I/O ERROR : " + std::to_string(info.Error) + "  Reading KZTICANN.DAT", 0), 0u) << text;
  EXPECT_NE(info.Error, 0u);
  std::string failed;
  // The model remembers that the load failed and refuses to save. Otherwise the blank list that
  // stands in for the unread rows would overwrite them. The file concerned is handed back with its
  // full path.
  const TRecordSaveResult r = m.Save(&failed);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(failed, file);
  EXPECT_NE(r.Why.find("could not be read"), std::string::npos) << r.Why;
  EXPECT_TRUE(fs::is_directory(file + "/kept"));
}

// Help opens the page of the tab shown; every context of the window and its
// editors has its page.
TEST_F(TicSetup, HelpOfEachPage) {
  TestApp();
  setuptest::NoUi ui;
  KZConfigDoc doc(ui, TConfigDocHost{});
  doc.Config() = cfg;
  kztest::TempDir docs("ticsetupdocs");  // no pages: the request only goes to the debug window
  // The directory is empty, so no page can be found and the context number in the debug window is
  // all that is left to compare.
  setenv("KZ_DOCS_DIR", docs.path().c_str(), 1);
  THelpEditForm help;
  // The help system is given a pointer to a local form. It must be cleared before the test ends,
  // which is why the checks in the loop don't abort.
  InstallConfigHelp(&help);
  TTicSetupForm form(doc, SystemDir());
  const std::pair<QWidget*, const char*> pages[] = {
      {form.OptionsPage, "55100"}, {form.UploadersPage, "55200"}, {form.AnnouncementsPage, "55300"}};
  for (const auto& [page, context] : pages) {
    form.PageControl1->setCurrentWidget(page);
    form.HelpBtnClick();
    // The context follows the page that is current when Help is pressed, so the page has to be
    // switched before the click.
    EXPECT_EQ(help.lHelpIndex->text().toStdString(), context);
  }
  InstallConfigHelp(nullptr);
  unsetenv("KZ_DOCS_DIR");
  // These are the pages kept in the source tree. The contexts ending in 01 and 10 don't belong to
  // the three tabs, so the loop above doesn't reach them.
  for (int context : {55000, 55100, 55200, 55201, 55300, 55301, 55310})
    EXPECT_TRUE(fs::exists(std::string(KZ_REPO_DIR) + "/docs/help/kzconfig/" + std::to_string(context) + ".html"))
        << context;
}

// The editor's own Cancel button and Escape: "Cancel?" after typing, No keeps
// it open; in template mode Escape leaves template mode only.
TEST_F(TicSetup, EditorCancelButtonAsksAfterTyping) {
  TestApp();
  TAnnEditNewForm ed(SystemDir(), true);
  // Show fills the fields from a record, while show is Qt's own call that makes the window
  // visible. The record comes first, so that typing after it counts as a change.
  ed.Show(AnnEditModel::NewRecord());
  ed.show();
  ed.eTo->setText("Sysop");
  {
    // The answers must be in place before the click, because the question appears and is answered
    // inside it.
    GuiSeams s("config", "No");
    ed.CancelBtn->click();
    EXPECT_NE(s.Log().find("Cancel?"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(ed.isVisible());
  ed.eFootTem->setText("F.TPL");
  // A missing footer opens empty without a question, so no prepared answer is needed here.
  ed.EditTemplate(AnnTemplateOpen::TKind::Footer);
  ASSERT_TRUE(ed.InTemplateMode());
  // Escape goes through reject. The first one only leaves template mode; the memo is unchanged, so
  // nothing is asked and the editor stays open with its fields.
  ed.reject();  // Escape
  EXPECT_FALSE(ed.InTemplateMode());
  EXPECT_TRUE(ed.isVisible());
  {
    GuiSeams s("config", "Yes");
    // With Yes the dialog closes as rejected, which tells the caller to drop the record.
    ed.CancelBtn->click();
  }
  EXPECT_FALSE(ed.isVisible());
  EXPECT_EQ(ed.result(), QDialog::Rejected);
}

// ---- the window, against a host server -------------------------------------------------

// Picks the entry whose text is wanted in the next "Select Brakken Conference"
// list as it is shown (the seams then answer it with OK).
class PickConference : public QObject {
 public:
  // Installed on the application object, the filter sees the events of all widgets. That is needed
  // because the list is made inside the call under test and can't be reached beforehand. It has to
  // exist before the browse button is pressed.
  explicit PickConference(QString wanted) : wanted_(std::move(wanted)) { qApp->installEventFilter(this); }
  ~PickConference() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* w = qobject_cast<QWidget*>(watched);
    // Show events arrive for child widgets too, so the window check and the title keep the filter
    // to the one dialog.
    if (event->type() == QEvent::Show && w && w->isWindow() && w->windowTitle() == "Select Brakken Conference")
      if (auto* list = w->findChild<QListWidget*>()) {
        // The match must be exact, number and name. If nothing fits, the list keeps its own choice
        // and the test's later comparison fails.
        const auto found = list->findItems(wanted_, Qt::MatchExactly);
        if (!found.isEmpty()) list->setCurrentItem(found.front());
      }
    // Returning false lets the event go on; the filter changes the selection and must not stop the
    // dialog from being shown.
    return false;
  }

 private:
  QString wanted_;
};

class TicSetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The text begins with a comma because it is added behind other members of the seed's JSON. It
    // must be set before Start, which uses it. Area 0 is the one that the file echo NODEDIFF is
    // tied to later.
    inst.SeedExtra = R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}])";
    ASSERT_TRUE(inst.Start()) << inst.Why();
    fs::create_directories(inst.Root() + "/../data/files/areas/nodelists");
    // The host client runs in this process, so the installation's environment has to be set here
    // as well and before the login.
    for (const auto& [k, v] : inst.Env()) setenv(k.c_str(), v.c_str(), 1);
    oldRoot = RootDir();
    ASSERT_TRUE(SetRootDir(inst.Root()));
    ASSERT_TRUE(HostLogin("KZConfig Startup")) << std::hex << plat::GetLastError();
    ASSERT_TRUE(BtInitStart()) << BtInitError;  // the program starts the database engine first
    TConfigDocHost none;
    doc = std::make_unique<KZConfigDoc>(ui, none);
    ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", doc->Config()));
  }
  // gtest calls this even when SetUp stopped half way, so the logout asks first whether there is a
  // host context. The order reverses the start: document, engine, login, connection, then the root
  // and the environment.
  void TearDown() override {
    doc.reset();
    BtInitStop();
    if (GetBrakkenThreadContext()) HostLogout("KZConfig ShutDown");
    QosrvDisconnect();
    SetRootDir(oldRoot);
    for (const auto& [k, v] : inst.Env()) unsetenv(k.c_str());
  }
  std::string Sys() const { return inst.Sys() + "/"; }
  // A cell that was never filled has no item, and the grid returns null for it; that is read as
  // empty text.
  static std::string Cell(const QTableWidget* g, int row, int col) {
    const QTableWidgetItem* i = g->item(row, col);
    return i ? i->text().toStdString() : "";
  }
  void Shot(QWidget* w, const std::string& name) {
    // A failed save ends this helper but not the test that called it; the test goes on and is
    // still reported as failed.
    ASSERT_TRUE(w->grab().save(QString::fromStdString(kztest::ShotsDir("config") + "/" + name + ".png"), "PNG"));
  }

  setuptest::NoUi ui;
  mailenv::Installation inst;
  std::string oldRoot;
  std::unique_ptr<KZConfigDoc> doc;
};

// The uploader list: New, Edit, Delete down to "Last Item", and the empty file
// that OK then writes; the options' refusals keep the window open.
TEST_F(TicSetupWindow, UploaderListAndOptions) {
  TTicSetupForm form(*doc, Sys());
  EXPECT_EQ(form.windowTitle(), "Tic Processor Setup");
  EXPECT_NE(FindSetupDialog("TicProcessor1Click"), nullptr) << "the menu item opens it";
  ASSERT_EQ(form.PageControl1->count(), 3);
  EXPECT_EQ(form.PageControl1->tabText(1), "Uploader Name List");
  EXPECT_EQ(form.PageControl1->currentWidget(), form.OptionsPage);
  // The uploader file holds no record, yet the grid shows one blank row. New fills that row, so
  // the count is still 1 after the first entry.
  ASSERT_EQ(form.UpNameGrid->rowCount(), 1);
  {
    GuiSeams s("config", "OK", "eAddress=2:200/2;eName=Hatch Robot");
    form.UpNameNewButtonClick();
    EXPECT_NE(s.Log().find("New Uploader Name Record"), std::string::npos) << s.Log();
  }
  {
    // The first OK is for the editor and the second for the error message. The zone is missing
    // from the address, so the edit is dropped and the row still shows 2:200/2 with its old name.
    GuiSeams s("config", "OK,OK", "eAddress=200/2");  // refused: the row keeps its record
    form.UpNameGrid->setCurrentCell(0, 0);
    form.UpNameEditButtonClick();
    EXPECT_NE(s.Log().find("Edit Uploader Name Record"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(Cell(form.UpNameGrid, 0, 0), "2:200/2");
  EXPECT_EQ(Cell(form.UpNameGrid, 0, 1), "Hatch Robot");
  {
    // Yes confirms the deletion and OK closes the "Last Item" message. The grid keeps a blank row
    // instead of becoming empty.
    GuiSeams s("config", "Yes,OK");
    form.UpNameDeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this Uploader Name Record?"), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("Last Item"), std::string::npos) << s.Log();
  }
  ASSERT_EQ(form.UpNameGrid->rowCount(), 1);
  EXPECT_EQ(Cell(form.UpNameGrid, 0, 0), "");

  const std::string before = kztest::ReadFile(Sys() + "KZUPLDNM.DAT");  // kzinit made it
  // One character more than the field holds. The refusal has to come before any file is written,
  // since the uploader list has already been changed in the window.
  form.ePassthruPath->setText(QString(51, 'p'));
  {
    GuiSeams s("config", "OK");
    EXPECT_FALSE(form.FormClose());
    EXPECT_NE(s.Log().find("Path too long (at most 50 characters)"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZUPLDNM.DAT"), before) << "nothing written while refused";
  // Compares with the first 50 characters of the entry, which is what would be there if the path
  // had been shortened to fit.
  EXPECT_NE(doc->Config().AutoAddPath.str(), std::string(51, 'p').substr(0, 50)) << "never cut and stored";
  form.ePassthruPath->setText("/kz/pass/");
  // Text that is no number isn't refused like the long path; it is stored as 0.
  form.eMaxDupes->setText("many");
  form.cbUploaderName->setChecked(true);
  ASSERT_TRUE(form.FormClose());
  // The blank row isn't written as a record, so the file ends up with no bytes at all.
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZUPLDNM.DAT"), "");
  EXPECT_EQ(doc->Config().TicMaxDupes, 0);
  EXPECT_EQ(doc->Config().AutoAddPath.str(), "/kz/pass/");
  EXPECT_EQ(doc->Config().TicUploaderName, 1);
}

// The announcement editor: a new rule without a conference, the refusals, the
// "Cancel?" question, template mode with its default, and the pictures of
// every page.
TEST_F(TicSetupWindow, AnnouncementEditorAndPictures) {
  TTicSetupForm form(*doc, Sys());
  Shot(&form, "Tic_Processor_Setup_Options");
  {
    TAnnEditNewForm ed(Sys(), true);
    ed.Show(AnnEditModel::NewRecord());
    EXPECT_EQ(ed.windowTitle(), "New File Announcement Record");
    EXPECT_EQ(ed.eConference->text(), "(NO CONFERENCE SELECTED)");
    EXPECT_EQ(ed.eAKA->currentText(), "Use Default Address");
    EXPECT_TRUE(ed.cbAutoPost->isChecked());
    EXPECT_EQ(ed.eFileTem->text(), "ANN.TPL");
    {
      GuiSeams s("config", "OK");
      // FormCloseQuery runs the checks an OK goes through: false keeps the editor open, true lets
      // it close.
      EXPECT_FALSE(ed.FormCloseQuery());
      EXPECT_NE(s.Log().find("No File Echo Tag Selected"), std::string::npos) << s.Log();
    }
    ed.eEchoTag->setText("nodediff");
    // The field turns its text into capitals even when it is set from code, so Result and the
    // lists see the same tag.
    EXPECT_EQ(ed.eEchoTag->text(), "NODEDIFF");
    {
      // The echo pick keeps a network of "*".
      ASSERT_EQ(inst.DbTool({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"}).exitCode, 0);
      ed.eNetTag->setText("*");
      GuiSeams s("config", "OK");
      ed.EchoBrowseButtonClick();
      EXPECT_NE(s.Log().find("NODEDIFF"), std::string::npos) << s.Log();
      EXPECT_EQ(ed.eEchoTag->text(), "NODEDIFF") << s.Log();
      // The echo belongs to FIDONET, so the "*" would have been replaced if the pick copied the
      // network without looking.
      EXPECT_EQ(ed.eNetTag->text(), "*") << s.Log();
    }
    EXPECT_EQ(ed.Result().Conference, 0xFFFF) << "until one is chosen";
    ed.eNetAddress->setText("200/2");
    {
      GuiSeams s("config", "OK");
      EXPECT_FALSE(ed.FormCloseQuery());
      EXPECT_NE(s.Log().find("Error with NETMAIL address"), std::string::npos) << s.Log();
    }
    ed.eNetAddress->setText("2:200/2");
    ed.rbCrash->setChecked(true);
    {
      // The filter selects the conference as the list appears, and the seams then press OK.
      // Without it, OK would take whichever entry the list starts with.
      PickConference pick("(00004) Fido Tech");
      GuiSeams s("config", "OK");
      ed.ConfBrowseButtonClick();
      EXPECT_NE(s.Log().find("Select Brakken Conference"), std::string::npos) << s.Log();
    }
    EXPECT_EQ(ed.eConference->text(), "(00004) Fido Tech");
    Shot(&ed, "New_File_Announcement_Record_Options");
    ed.PageControl1->setCurrentWidget(ed.TemplatesPage);
    Shot(&ed, "New_File_Announcement_Record_Announcement_Templates");

    ed.ehdrTem->setText("../x.tpl");
    {
      GuiSeams s("config", "OK");
      // A bad name is stopped in two places: template mode isn't entered, and OK refuses the
      // record as well.
      ed.EditTemplate(AnnTemplateOpen::TKind::Header);
      EXPECT_NE(s.Log().find("Invalid Template Name"), std::string::npos) << s.Log();
      EXPECT_FALSE(ed.InTemplateMode());
      EXPECT_FALSE(ed.FormCloseQuery()) << "nor taken by OK";
    }
    ed.ehdrTem->setText("MYHDR.TPL");
    {
      // Yes loads the default header's text under the new name. Nothing is on disk until it is
      // saved, and then MYHDR.TPL is the file that is made.
      GuiSeams s("config", "Yes");
      ed.EditTemplate(AnnTemplateOpen::TKind::Header);
      EXPECT_NE(s.Log().find("Template does not exist. Use Default?"), std::string::npos) << s.Log();
    }
    ASSERT_TRUE(ed.InTemplateMode());
    EXPECT_EQ(ed.TplMemo->toPlainText().toStdString(),
              AnnTemplateOpen::DefaultText(Sys(), AnnTemplateOpen::TKind::Header))
        << "the default TANN.TPL kzinit installed";
    EXPECT_FALSE(ed.TplMemo->toPlainText().isEmpty());
    // The editor isn't shown, so isVisible would be false anyway; isVisibleTo tells whether the
    // tabs would be seen if it were.
    EXPECT_FALSE(ed.PageControl1->isVisibleTo(&ed));
    Shot(&ed, "New_File_Announcement_Record_Template_Mode");
    ed.bTplSaveClick();
    EXPECT_FALSE(ed.InTemplateMode());
    EXPECT_TRUE(fs::exists(Sys() + "MYHDR.TPL")) << "saved under the new name";

    ed.eFootTem->setText("MYFOOT.TPL");
    ed.EditTemplate(AnnTemplateOpen::TKind::Footer);
    ASSERT_TRUE(ed.InTemplateMode());
    EXPECT_TRUE(ed.TplMemo->toPlainText().isEmpty());
    ed.TplMemo->setPlainText("changed");
    {
      GuiSeams s("config", "No");
      // Leaving template mode with a changed memo asks first. No drops the text, so no footer file
      // is made, but its name stays in the field.
      ed.bTPLCancelClick();
      EXPECT_NE(s.Log().find("Save Changes?"), std::string::npos) << s.Log();
    }
    EXPECT_FALSE(ed.InTemplateMode());
    EXPECT_FALSE(fs::exists(Sys() + "MYFOOT.TPL"));

    {
      GuiSeams s("config", "No");
      EXPECT_FALSE(ed.CancelQuery()) << "typed fields: No keeps the editor";
      EXPECT_NE(s.Log().find("Cancel?"), std::string::npos) << s.Log();
    }
    ASSERT_TRUE(ed.FormCloseQuery());
    const TTicAnnounceRec r = ed.Result();
    EXPECT_EQ(r.Conference, 4);
    // The whole flag word is compared, so Crash must be set with nothing left over from another
    // choice.
    EXPECT_EQ(r.NetmailFlags, AnnEditModel::kCrash);
    EXPECT_EQ(r.HeaderTpl.str(), "MYHDR.TPL");
    EXPECT_NE(r.Created, 0u);
  }
  {
    TAnnEditNewForm ed(Sys(), false);
    ed.Show(AnnEditModel::NewRecord());
    // No answers are prepared, since an untouched editor has to close without asking.
    EXPECT_TRUE(ed.CancelQuery()) << "nothing typed: no question";
  }
  {
    // New from the window: the seams' Cancel is asked about, Yes drops it.
    GuiSeams s("config", "Cancel,Yes", "eEchoTag=TYPED");
    form.AnnNewButtonClick();
    EXPECT_NE(s.Log().find("Cancel?"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(Cell(form.AnnGrid, 0, 0), "");
  {
    GuiSeams s("config", "OK", "eEchoTag=NODEDIFF;eGroup=a");
    form.AnnNewButtonClick();
  }
  EXPECT_EQ(Cell(form.AnnGrid, 0, 0), "(NO CONFERENCE SELECTED)");
  // The group was typed as "a" and is shown in capitals.
  EXPECT_EQ(Cell(form.AnnGrid, 0, 1), "A");
  EXPECT_EQ(Cell(form.AnnGrid, 0, 2), "YES");
  EXPECT_EQ(Cell(form.AnnGrid, 0, 3), "NODEDIFF");
  form.PageControl1->setCurrentWidget(form.AnnouncementsPage);
  Shot(&form, "Tic_Processor_Setup_File_Announcements");
  {
    GuiSeams s("config", "OK", "eAddress=2:200/2;eName=Hatch Robot");
    form.UpNameNewButtonClick();
  }
  form.PageControl1->setCurrentWidget(form.UploadersPage);
  Shot(&form, "Tic_Processor_Setup_Uploader_Name_List");
  {
    GuiSeams s("config", "Yes");
    form.AnnGrid->setCurrentCell(0, 0);
    form.AnnDeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this File Announcement Record?"), std::string::npos) << s.Log();
  }
  ASSERT_TRUE(form.FormClose());
  // The last rule was deleted, so the file is written with no record, while the uploader file
  // holds exactly one.
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZTICANN.DAT"), "");
  EXPECT_EQ(kztest::ReadFile(Sys() + "KZUPLDNM.DAT").size(), sizeof(TUploaderRec));
}

// What the window saves is what kztic takes: a TIC from 2:200/2 is recorded
// with the uploader name given to 2:200/2, and its announcement is posted in
// the conference chosen in the editor with the templates saved in template
// mode.
TEST_F(TicSetupWindow, KzticUsesTheSavedUploaderAndAnnouncement) {
  {
    // These settings stay in memory until the document is written further down. The main address
    // differs from 2:200/2, so the TIC comes from another system.
    TKZConfig& c = doc->Config();
    c.MainAddr.address = TFtnAddr{2, 250, 1, 0};
    c.TicCheckDupes = 0;
    c.NetmailConference = 1;
  }
  // The password is the one on the TIC's Pw line. The sysop name differs from the uploader name
  // entered below, so the file record shows which of the two was used.
  ASSERT_EQ(inst.DbTool({"nodes", "add", "2:200/2", "sysop=Hatch Robot", "tic-pwd=HPW"}).exitCode, 0);
  ASSERT_EQ(inst.DbTool({"--file", "echoes", "add", "NODEDIFF", "area=0", "net=FIDONET"}).exitCode, 0);

  TTicSetupForm form(*doc, Sys());
  {
    GuiSeams s("config", "OK", "eAddress=2:200/2;eName=Weekly Diff Robot");
    form.UpNameNewButtonClick();
  }
  {
    TAnnEditNewForm ed(Sys(), true);
    ed.Show(AnnEditModel::NewRecord());
    ed.eEchoTag->setText("NODEDIFF");
    ed.eNetTag->setText("FIDONET");
    ed.eSubject->setText("Fresh diffs");
    {
      PickConference pick("(00004) Fido Tech");
      GuiSeams s("config", "OK");
      ed.ConfBrowseButtonClick();
    }
    const struct {
      QLineEdit* name;
      const char* file;
      AnnTemplateOpen::TKind kind;
      const char* text;
    } tpls[] = {
        {ed.ehdrTem, "MYHDR.TPL", AnnTemplateOpen::TKind::Header, "HEADER-MARK %echo"},
        {ed.eFileTem, "MYFILE.TPL", AnnTemplateOpen::TKind::File, "FILE-MARK %fname"},
        {ed.eFootTem, "MYFOOT.TPL", AnnTemplateOpen::TKind::Footer, "FOOTER-MARK"},
    };
    for (const auto& t : tpls) {
      t.name->setText(t.file);
      // Header and file templates ask whether to use the default, and No gives an empty memo. The
      // footer asks nothing, so the answer goes unused there.
      GuiSeams s("config", "No");  // no default: an empty memo
      ed.EditTemplate(t.kind);
      ASSERT_TRUE(ed.InTemplateMode()) << t.file;
      ed.TplMemo->setPlainText(t.text);
      ed.bTplSaveClick();
      ASSERT_FALSE(ed.InTemplateMode()) << t.file;
    }
    ASSERT_TRUE(ed.FormCloseQuery());
    // The rule is added straight to the window's model, so it is saved by the same FormClose as
    // the uploader row.
    form.Model().Announcements().Add(ed.Result());
  }
  ASSERT_TRUE(form.FormClose());
  // FormClose puts the options into the document in memory. kztic is a separate program and reads
  // the file, so the document has to be written before it starts.
  ASSERT_TRUE(WriteConfigFile(Sys() + "KZCFG.STD", doc->Config()));
  TKZConfig cfg{};
  ASSERT_TRUE(LoadConfig(Sys() + "KZCFG.STD", cfg));

  const std::string in = AddBackSlash(cfg.TicsInPath.view());
  // The file has its name in capitals while the TIC says nodediff.a12, so kztic has to find it
  // whatever the case.
  kztest::WriteFile(in + "NODEDIFF.A12", "diff body");
  kztest::WriteFile(in + "IN1.TIC", "Area NODEDIFF\r\nOrigin 2:200/2\r\nFrom 2:200/2\r\nFile nodediff.a12\r\n"
                                    "Desc Weekly nodediff\r\nCrc " +
                                        LongToHex(~CrcOfStr(32, "diff body")) +
                                        "\r\nPath 2:200/2 1772366400 Sun Mar 01 12:00:00 2026 UTC\r\nPw HPW\r\n");
  // A copy of the installation's environment is used, with the time zone fixed to UTC for the
  // child alone.
  auto env = inst.Env();
  env["TZ"] = "UTC0";
  // The -C option of env changes to the installation's root first, so kztic runs from there.
  const hosttest::RunResult r = hosttest::RunProgram(
      {"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kztic", "TICS"}, env, 120000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string log = kztest::ReadFile(inst.Path("KZTIC.LOG"));

  TFileRecord rec{};
  int32_t pos = 0;
  // Area 0 is the seeded file area that the echo was tied to, and the record is looked up there by
  // name. The log is printed on failure, as it holds kztic's own account.
  ASSERT_TRUE(GetFileRecByAreaName(0, "NODEDIFF.A12", &rec, &pos)) << log;
  EXPECT_STREQ(rec.Uploader.Name, "Weekly Diff Robot");

  const int32_t high = GetHighMessageNumber(4);
  // At least one message must exist before its number is turned into an id. The highest one is the
  // newest, which is the announcement.
  ASSERT_GE(high, 1) << log;
  const int32_t id = GetMsgIdFromNumber(4, high);
  TMsgHeader h{};
  ASSERT_TRUE(GetMessageById(4, id, &h));
  EXPECT_STREQ(h.Subject, "Fresh diffs");
  std::vector<char> buf(65536);
  uint32_t len = 0;
  ASSERT_TRUE(GetText(HostMessagePath(4, uint32_t(id)).c_str(), buf.data(), uint32_t(buf.size()), &len));
  // The text's length comes back separately, so the string is built from it and not from a
  // terminating zero.
  std::string text(buf.data(), len);
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));  // the TIC names the file in lower case
  // The marks stand for the three templates, and the words after them show that %echo and %fname
  // were replaced by the tag and the file name.
  const size_t head = text.find("HEADER-MARK NODEDIFF"), file = text.find("FILE-MARK NODEDIFF.A12"),
               foot = text.find("FOOTER-MARK");
  ASSERT_NE(head, std::string::npos) << text;
  ASSERT_NE(file, std::string::npos) << text;
  ASSERT_NE(foot, std::string::npos) << text;
  // Finding the marks isn't enough: header, file entry and footer must also come in this order in
  // the one message.
  EXPECT_LT(head, file);
  EXPECT_LT(file, foot);
}

}  // namespace
