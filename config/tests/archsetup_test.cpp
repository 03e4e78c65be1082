// "Archiver Setup": KZARCH.DAT as the window writes it, read back by the
// archive detection and the archiver lists, then the window offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "config/archsetup.h"
#include "config/core/archsetup.h"
#include "gui/setup/setuplists.h"
#include "config/setupreg.h"
#include "config/tests/runprogram.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// A record image laid out by hand from the file's offsets.
std::string Image(uint8_t inactive, const std::string& desc, const std::string& expand, const std::string& compress,
                  const std::string& sig, uint8_t dos, const std::string& tag) {
  std::string b(278, '\0');
  auto put = [&b](size_t at, const std::string& s) {
    b[at] = char(s.size());
    b.replace(at + 1, s.size(), s);
  };
  b[4] = char(inactive);
  put(6, desc);
  put(37, expand);
  put(117, compress);
  put(197, sig);
  b[228] = char(dos);
  put(229, tag);
  return b;
}

TArchiverRec Rec(const char* desc, const char* sig, const char* tag, const char* expand, const char* compress) {
  TArchiverRec r{};
  r.Description = desc;
  r.Signature = sig;
  r.Tag = tag;
  r.DecompressCmd = expand;
  r.CompressCmd = compress;
  return r;
}

void WriteRecords(const std::string& path, const std::vector<TArchiverRec>& recs) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(recs.data()), std::streamsize(recs.size() * sizeof(TArchiverRec)));
}

class ArchiverSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.path()));
    fs::create_directories(SystemDir());
    file = SystemDir() + "KZARCH.DAT";
    // ZIP saved without a tag, ARJ with one, and an archiver that also claims
    // ZIP archives but is switched off.
    WriteRecords(file, {Rec("PKZip", "0,504B0304", "", "unzip -o %f", "zip -j %f %s"),
                        Rec("ARJ", "0,60EA", "ARJ", "arj e -y %f", "arj a %f %s"),
                        Rec("Old Zip", "0,504B", "OZP", "oldunzip %f", "oldzip %f %s")});
  }
  kztest::TempDir dir{"archsetup"};
  std::string file;
};

TEST_F(ArchiverSetup, KeptTagsRowTextsAndTheFileWritten) {
  ArchiverSetupModel m(SystemDir());
  ASSERT_EQ(m.Load().State, TRecordFileState::Loaded);
  ASSERT_EQ(m.Rows().Count(), 3);
  EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 3>{"YES", "ZIP", "PKZip"}));
  // The third one switched off in its editor.
  TArchiverRec old = m.Rows().Row(3)->Data;
  ArchEditModel e = ArchEditModel::From(old);
  EXPECT_TRUE(e.Active);
  e.Active = false;
  e.UseDos = true;
  e.Internal = true;
  e.Ident = "0,504b";  // typed lower case
  e.StoreInto(old);
  m.Rows().Replace(3, old);
  EXPECT_EQ(m.RowTexts(3)[0], "NO ");
  ASSERT_TRUE(m.Save().Ok);

  const std::string want = Image(0, "PKZip", "unzip -o %f", "zip -j %f %s", "0,504B0304", 0, "ZIP") +
                           Image(0, "ARJ", "arj e -y %f", "arj a %f %s", "0,60EA", 0, "ARJ") +
                           [] {
                             std::string b = Image(1, "Old Zip", "oldunzip %f", "oldzip %f %s", "0,504B", 1, "OZP");
                             b[5] = 1;
                             return b;
                           }();
  EXPECT_EQ(kztest::ReadFile(file), want);
}

TEST_F(ArchiverSetup, UnknownSignatureKeepsAnEmptyTagAndNewRecordsAreActive) {
  WriteRecords(file, {Rec("Squeeze", "0,76FF", "", "unsq %f", "sq %f %s")});
  ArchiverSetupModel m(SystemDir());
  m.Load();
  EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 3>{"YES", "", "Squeeze"}));
  ArchEditModel e = ArchEditModel::From(TArchiverRec{});
  EXPECT_TRUE(e.Active);
  e.Description = "Zoo";
  e.Tag = "zoo";
  TArchiverRec z{};
  e.StoreInto(z);
  EXPECT_EQ(z.Tag.str(), "ZOO");
  EXPECT_EQ(m.Rows().Add(z), 2);
  ASSERT_TRUE(m.Save().Ok);
  ArchiverSetupModel again(SystemDir());
  again.Load();
  EXPECT_EQ(again.Rows().Row(1)->Data.Tag.str(), "");
  EXPECT_EQ(again.RowTexts(2)[1], "ZOO");
}

// A table the window could not read is not replaced by the empty list it showed.
TEST_F(ArchiverSetup, UnreadableFileIsNotReplaced) {
  fs::remove(file);
  fs::create_directories(file + "/kept");  // a name that cannot be read as a file
  ArchiverSetupModel m(SystemDir());
  EXPECT_EQ(m.Load().State, TRecordFileState::Unreadable);
  const TRecordSaveResult r = m.Save();
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Why.find("could not be read"), std::string::npos) << r.Why;
  EXPECT_TRUE(fs::is_directory(file + "/kept"));
}

// What the mail processors read: detection by signature finds the records
// the window wrote, the switched-off one never, and the tag written for an
// empty one finds its record.
TEST_F(ArchiverSetup, ReadersFindWhatWasWritten) {
  {
    ArchiverSetupModel m(SystemDir());
    m.Load();
    TArchiverRec off = m.Rows().Row(3)->Data;
    off.Inactive = 1;
    m.Rows().Replace(3, off);
    // The switched-off one first, so that it would win if it were used.
    std::vector<TArchiverRec> recs = m.Rows().Records();
    std::rotate(recs.begin(), recs.begin() + 2, recs.end());
    m.Rows().SetRecords(recs);
    ASSERT_TRUE(m.Save().Ok);
  }
  const std::string work = dir.path() + "/work";
  fs::create_directories(work);
  std::ofstream(work + "/00000001.PKT") << "packet bytes for the bundle\n";
  const bool haveZip = cfgtest::RunProgram(work, {"zip", "-q", "-j", "bundle.zip", "00000001.PKT"}) == 0;
  const bool haveArj = cfgtest::RunProgram(work, {"arj", "a", "bundle.arj", "00000001.PKT"}) == 0;
  ASSERT_TRUE(haveZip) << "zip is a test peer (scripts/deps.sh)";
  ASSERT_TRUE(haveArj) << "arj is a test peer (scripts/deps.sh)";
  TArchiverRec r{};
  ASSERT_EQ(DetectArchiver(work + "/bundle.zip", r), 0);
  EXPECT_EQ(r.Description.str(), "PKZip");
  ASSERT_EQ(DetectArchiver(work + "/bundle.arj", r), 0);
  EXPECT_EQ(r.Description.str(), "ARJ");
  ASSERT_TRUE(FindArchiver("ZIP", r));
  EXPECT_EQ(r.Tag.str(), "ZIP");
  EXPECT_EQ(r.DecompressCmd.str(), "unzip -o %f");
  TSetupList list;
  FillArchiverList(SystemDir(), "", "ARJ", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Text, "ZIP  PKZip");
  EXPECT_EQ(list[1].Text, "ARJ  ARJ");
}

TEST_F(ArchiverSetup, Dialog) {
  TestApp();
  TArchiverSetupForm form(SystemDir());
  EXPECT_EQ(form.windowTitle(), "Archiver Setup");
  EXPECT_NE(FindSetupDialog("ArchiverSetup1Click"), nullptr);  // the main window's menu item opens it
  ASSERT_EQ(form.ArchGrid->rowCount(), 3);
  EXPECT_EQ(form.ArchGrid->horizontalHeaderItem(2)->text(), "Archiver Description");
  EXPECT_EQ(form.ArchGrid->item(0, 1)->text(), "ZIP");
  const std::string shots = kztest::ShotsDir("config");
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/Archiver_Setup.png"), "PNG"));
  {
    // A new archiver typed into the editor, its tag typed lower case.
    kztest::GuiSeams s("config", "OK", "eDescrib=LHarc;eIdent=2,2d6c68;eExpand=lha e %f;eCompress=lha a %f %s;eArchTag=lha");
    form.NewButtonClick();
    EXPECT_NE(s.Log().find("New Archiver"), std::string::npos) << s.Log();
  }
  ASSERT_EQ(form.ArchGrid->rowCount(), 4);
  EXPECT_EQ(form.ArchGrid->item(3, 1)->text(), "LHA");
  {
    // Edit that is cancelled changes nothing; Delete answered No keeps the row.
    kztest::GuiSeams s("config", "Cancel,No", "eDescrib=changed");
    form.ArchGrid->setCurrentCell(1, 0);
    form.EditButtonClick();
    form.DeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this Archiver Record?"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(form.ArchGrid->rowCount(), 4);
  EXPECT_EQ(form.ArchGrid->item(1, 2)->text(), "ARJ");
  {
    kztest::GuiSeams s("config", "Yes");
    form.ArchGrid->setCurrentCell(2, 0);
    form.DeleteButtonClick();
  }
  ASSERT_TRUE(form.FormClose());
  ArchiverSetupModel back(SystemDir());
  back.Load();
  ASSERT_EQ(back.Rows().Count(), 3);
  const TArchiverRec lha = back.Rows().Row(3)->Data;
  EXPECT_EQ(lha.Signature.str(), "2,2D6C68");
  EXPECT_EQ(lha.DecompressCmd.str(), "lha e %f");
  EXPECT_EQ(lha.CompressCmd.str(), "lha a %f %s");
  // The editor's picture.
  TArchEditForm edit;
  edit.setWindowTitle("Edit Archiver Record");
  edit.Show(ArchEditModel::From(lha));
  edit.resize(edit.sizeHint());
  ASSERT_TRUE(edit.grab().save(QString::fromStdString(shots + "/Edit_Archiver_Record.png"), "PNG"));
}

}  // namespace
