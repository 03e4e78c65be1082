// Magic names: KZMAGIC.DAT as "File Request Setup" writes it (mode 0600, the
// password never in a row) and as the request processor answers from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <QCheckBox>
#include <QLineEdit>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "config/core/magicnames.h"
#include "config/magicedit.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "config/tests/runprogram.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a temporary root of its own, so a KZMAGIC.DAT left by one cannot be read by
// another; the tests that need records call WriteTwo themselves.
class MagicNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/";
    // The root is set before SystemDir() is asked for, as the folder made here and the path in
    // file both come from it. It ends in a slash because paths are made by plain appending.
    ASSERT_TRUE(SetRootDir(root));
    fs::create_directories(SystemDir());
    file = SystemDir() + "KZMAGIC.DAT";
  }
  // HELLO with a password and newest-only, and an open one without.
  void WriteTwo() {
    MagicListModel m(SystemDir());
    m.Load();
    MagicEditModel e;
    // Given in small letters: the row text below and the bytes in the file must read HELLO.
    e.MagicName = "hello";
    e.FileSpec = root + "PUB/hello.txt";
    e.GroupAddress = "WORLD";
    e.Password = "Secret1234";
    e.NewestOnly = true;
    TMagicRec r{};
    e.StoreInto(r);
    m.Rows().Add(r);
    // Clears the model, or the group, password and newest-only choice of HELLO would go into the
    // open record too.
    e = {};
    e.MagicName = "FILES";
    e.FileSpec = root + "PUB/*.txt";
    TMagicRec open{};
    e.StoreInto(open);
    m.Rows().Add(open);
    // Rows count from 1. The mask is eight stars for a password of ten characters, so it does not
    // tell the length.
    EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 3>{"HELLO", "********", root + "PUB/hello.txt"}));
    EXPECT_EQ(m.RowTexts(2)[1], "");
    ASSERT_TRUE(m.Save().Ok);
  }
  kztest::TempDir dir{"magicnames"};
  std::string root, file;
};

TEST_F(MagicNames, GoldenBytesAndMode) {
  WriteTwo();
  // Two records of 316 bytes, all zero at first, so each byte not set below must be zero in the
  // file as well.
  std::string want(2 * 316, '\0');
  // Lays a string down as a length byte and then its characters: HELLO at 44 is a 5 there and the
  // letters in 45 to 49. The length must fit in that one byte.
  auto put = [&want](size_t at, const std::string& s) {
    want[at] = char(s.size());
    want.replace(at + 1, s.size(), s);
  };
  put(7, "WORLD");
  // The newest-only mark; the second record leaves its own at zero.
  want[28] = 1;
  put(33, "Secret1234");
  put(44, "HELLO");
  put(60, root + "PUB/hello.txt");
  put(316 + 44, "FILES");
  put(316 + 60, root + "PUB/*.txt");
  EXPECT_EQ(kztest::ReadFile(file), want);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MagicNames, EditorChecksAndKeptBytes) {
  struct Case {
    const char *name, *spec;
    MagicEditModel::TField refused;
    const char* message;
  } cases[] = {
      {"", "x", MagicEditModel::TField::MagicName, "No Magic Name Defined"},
      {"HELLO", "", MagicEditModel::TField::FileSpec, "No File Specification Defined"},
      {"HELLO", "/pub/hello.txt", MagicEditModel::TField::None, ""},
  };
  for (const Case& c : cases) {
    MagicEditModel e;
    e.MagicName = c.name;
    e.FileSpec = c.spec;
    std::string error;
    EXPECT_EQ(e.Check(error), c.refused) << c.message;
    EXPECT_EQ(error, c.message);
  }
  // An edit keeps the status and skip mark another program set.
  TMagicRec r{};
  // Values other than zero, so a StoreInto that cleared the record first would be noticed.
  r.Status = 7;
  r.Skip = 1;
  MagicEditModel e = MagicEditModel::From(r);
  e.MagicName = "x";
  e.FileSpec = "y";
  e.StoreInto(r);
  EXPECT_EQ(r.Status, 7);
  EXPECT_EQ(r.Skip, 1);
}

// The request processor serves the magic name written here, with its password.
TEST_F(MagicNames, RequestProcessorAnswersFromIt) {
  fs::create_directories(root + "PUB");
  fs::create_directories(root + "WORK");
  kztest::WriteFile(root + "PUB/hello.txt", "hello from the magic name\r\n");
  TKZConfig cfg{};
  cfg.MainAddr = StrToFullAddr("2:240/1");
  cfg.SysopName.assign("Ola Sysop");
  cfg.SystemName.assign("Tarnhaven");
  cfg.WorkPath.assign(root + "WORK/");
  cfg.AllowFileRequests = 1;
  std::string why;
  ASSERT_TRUE(WriteConfigFile(SystemDir() + "KZCFG.STD", cfg, &why)) << why;
  WriteTwo();
  const std::string bin = std::string(KZ_BIN_DIR) + "/kzfreq";
  std::string out;
  EXPECT_EQ(cfgtest::RunProgram(root, {bin, "--node", "2", "--from", "2:240/5", "HELLO"}, &out), 1) << out;
  EXPECT_EQ(out.find("file: "), std::string::npos) << "served without its password: " << out;
  // The password follows the name after a blank and an exclamation mark. It is stored as
  // Secret1234 and given as secret1234, so the match must not depend on case.
  ASSERT_EQ(cfgtest::RunProgram(root, {bin, "--node", "2", "--from", "2:240/5", "HELLO !secret1234"}, &out), 0)
      << out;
  EXPECT_NE(out.find("file: " + root + "PUB/hello.txt\n"), std::string::npos) << out;
}

// The editor: the password never shows, an empty name or specification keeps
// it open with the field named.
TEST(MagicNameEditor, Form) {
  TestApp();
  TMagicEditForm form;
  TMagicRec r{};
  r.MagicName = "HELLO";
  r.FileSpec = "/pub/hello.txt";
  r.Password = "Secret1234";
  form.Show(MagicEditModel::From(r));
  EXPECT_EQ(form.ePassword->echoMode(), QLineEdit::Password);
  const std::string shots = kztest::ShotsDir("config");
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/New_Magic_Name_File_Request_Record.png"), "PNG"));
  form.eMagicName->setText("files");
  EXPECT_EQ(form.eMagicName->text(), "FILES");
  form.cbNewest->setChecked(true);
  ASSERT_TRUE(form.FormCloseQuery());
  form.Fields().StoreInto(r);
  EXPECT_EQ(r.MagicName.str(), "FILES");
  EXPECT_EQ(r.Password.str(), "Secret1234");
  EXPECT_EQ(r.NewestOnly, 1);
  // The refusal below puts up a message, so the seam that answers it with OK and logs its text has
  // to exist before the close is tried.
  kztest::GuiSeams s("config", "OK");
  form.eFileSpec->clear();
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_NE(s.Log().find("No File Specification Defined"), std::string::npos) << s.Log();
}

}  // namespace
