// The uploader name list: KZUPLDNM.DAT as the window writes it and as the TIC
// processor's lookup reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <QLineEdit>
#include <QTest>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "config/core/upnames.h"
#include "config/upnameedit.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from an empty temporary root, so the name list is missing until the test itself
// saves one.
class UploaderNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.path()));
    fs::create_directories(SystemDir());
    // The file name is joined on directly, so SystemDir() has to end in a path separator.
    file = SystemDir() + "KZUPLDNM.DAT";
  }
  // A name typed into the editor, added as a new row.
  static void AddNamed(UploaderListModel& m, const std::string& addr, const std::string& name) {
    UpNameEditModel e{addr, name};
    std::string error;
    // A failed ASSERT returns from this helper only: no row is added, and the calling test runs
    // on.
    ASSERT_TRUE(e.Check(error)) << addr;
    TUploaderRec r{};
    e.StoreInto(r);
    m.Rows().Add(r);
  }
  kztest::TempDir dir{"upnames"};
  std::string file;
};

TEST_F(UploaderNames, WrittenAndFoundByTheTicLookup) {
  UploaderListModel m(SystemDir());
  ASSERT_EQ(m.Load().State, TRecordFileState::Missing);
  AddNamed(m, "2:200/2", "Hatch Robot");
  AddNamed(m, "2:200/2.7", "Point Seven");
  // Rows are numbered from 1, so row 2 is the second name added.
  EXPECT_EQ(m.RowTexts(2), (std::array<std::string, 2>{"2:200/2.7", "Point Seven"}));
  ASSERT_TRUE(m.Save().Ok);

  // The expected image is built by hand: two records of 164 bytes, zero-filled, so a stray byte
  // outside the address and the name fails the comparison.
  std::string want(2 * 164, '\0');
  auto rec = [&want](size_t base, uint16_t zone, uint16_t net, uint16_t node, uint16_t point, const std::string& n) {
    const uint16_t a[4] = {zone, net, node, point};
    // The address is four 16-bit words from offset 5, in the machine's byte order. The name length
    // follows at 13 and its characters start at 14.
    std::memcpy(&want[base + 5], a, 8);
    want[base + 13] = char(n.size());
    want.replace(base + 14, n.size(), n);
  };
  rec(0, 2, 200, 2, 0, "Hatch Robot");
  // The second record begins at 164, so its point word sits at 164 + 5 + 6 = 175 and its name
  // length, 11, at 177.
  rec(164, 2, 200, 2, 7, "Point Seven");
  EXPECT_EQ(kztest::ReadFile(file), want);

  TFtnAddr a{2, 200, 2, 0};
  EXPECT_EQ(UploaderNameOf(a), "Hatch Robot");
  a.point = 7;
  EXPECT_EQ(UploaderNameOf(a), "Point Seven");
  // The lookup needs the whole address to match; an address that is not in the list gives an empty
  // name.
  a = {2, 200, 3, 0};
  EXPECT_EQ(UploaderNameOf(a), "");
}

TEST_F(UploaderNames, AddressCheck) {
  // The cases are an empty text, no zone, a zero zone, a zero net, a zone in letters, and a node
  // one above the 16-bit limit of 65535.
  for (const char* bad : {"", "200/2", "0:200/2", "2:0/2", "two:200/2", "2:200/65536"}) {
    UpNameEditModel e{bad, "x"};
    std::string error;
    EXPECT_FALSE(e.Check(error)) << bad;
    EXPECT_EQ(error, "Error with FTN address. Format is ZONE:NET/ADDRESS\n" + FtnAddrProblem(bad));
  }
}

TEST_F(UploaderNames, DeletingTheLastOneLeavesAnEmptyFile) {
  {
    // The inner block ends this model's life before the next one loads, so the rows below can only
    // come from the file.
    UploaderListModel m(SystemDir());
    m.Load();
    AddNamed(m, "2:200/2", "Hatch Robot");
    AddNamed(m, "1:1/1", "Zone One");
    ASSERT_TRUE(m.Save().Ok);
  }
  UploaderListModel m(SystemDir());
  ASSERT_EQ(m.Load().State, TRecordFileState::Loaded);
  // After the first delete the second record moves up to row 1. Delete returns true only for the
  // one that empties the list.
  EXPECT_FALSE(m.Delete(1));
  EXPECT_TRUE(m.Delete(1));  // "Last Item"
  // An emptied list still shows one blank row, which must not be written to the file.
  EXPECT_EQ(m.Rows().RowCount(), 1);
  EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 2>{}));
  ASSERT_TRUE(m.Save().Ok);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

// The editor keeps itself open on a bad address, keeps every typed key (OK
// names what is wrong), and hands the fields over.
TEST(UploaderNameEditor, Form) {
  TestApp();
  TUpNameEditForm form;
  form.Show(UpNameEditModel::From(TUploaderRec{}));
  form.eAddress->clear();
  QTest::keyClicks(form.eAddress, "2x:200/2");
  EXPECT_EQ(form.eAddress->text(), "2x:200/2");
  form.eName->setText("Hatch Robot");
  {
    // The seam answers the message box with OK and logs its text. It is scoped so that the valid
    // address below is checked without it.
    kztest::GuiSeams s("config", "OK");
    EXPECT_FALSE(form.FormCloseQuery());
    EXPECT_NE(s.Log().find(FtnAddrProblem("2x:200/2")), std::string::npos) << s.Log();
  }
  form.eAddress->setText("2:200/2");
  EXPECT_TRUE(form.FormCloseQuery());
  TUploaderRec r{};
  form.Fields().StoreInto(r);
  EXPECT_EQ(r.Name.str(), "Hatch Robot");
  EXPECT_EQ(r.Addr.net, 200);
  const std::string shots = kztest::ShotsDir("config");
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/New_Uploader_Name_Record.png"), "PNG"));
  kztest::GuiSeams s("config", "OK");
  form.eAddress->setText("200/2");
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_NE(s.Log().find("Error with FTN address. Format is ZONE:NET/ADDRESS"), std::string::npos) << s.Log();
}

}  // namespace
