// The input box, the file, colour and font dialogs and the beep, answered and
// logged through the test seams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <QFont>

#include "gui/asklib.h"
#include "gui/entrylib.h"
#include "gui/stddlgs.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace {

// A dialog log and the answers for one test; the variables are put back after.
class ValueSeams : public ::testing::Test {
 protected:
  // Saves each variable with a flag for whether it was set at all, then clears it, so settings of
  // the surrounding run cannot answer or log a test's dialogs. The log is set after the loop,
  // which would otherwise clear it again.
  void SetUp() override {
    TestApp();
    for (const char* k : {"KZ_TEST_DIALOGS", "KZ_TEST_ANSWERS", "KZ_TEST_SHOTS", "KZ_TEST_FIELDS"}) {
      const char* v = getenv(k);
      saved_[k] = {v ? v : "", v != nullptr};
      unsetenv(k);
    }
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      // The flag tells a variable that was set but empty from one that was not set; only the
      // latter is removed.
      if (v.second)
        setenv(k.c_str(), v.first.c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  // The list is parted by commas and used up in order, one answer for each dialog.
  void Answers(const std::string& list) { setenv("KZ_TEST_ANSWERS", list.c_str(), 1); }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  kztest::TempDir dir{"kzgui-values"};

 private:
  std::map<std::string, std::pair<std::string, bool>> saved_;
};

TEST_F(ValueSeams, InputBox) {
  // The windows are photographed before they are answered (KZ_GUI_SHOTS=DIR keeps them).
  const char* keep = getenv("KZ_GUI_SHOTS");
  const std::string shots = keep ? keep : dir / "shots";
  std::filesystem::create_directories(shots);
  setenv("KZ_TEST_SHOTS", shots.c_str(), 1);
  // One answer for each call below: a typed 42, a cancel, OK with the text left alone, and OK with
  // the text emptied.
  Answers("OK=42,Cancel,OK,OK=");
  std::string text = "7";
  EXPECT_TRUE(AskInputText("Goto Conference Message", "Message Number: ", text));
  EXPECT_EQ(text, "42");
  EXPECT_FALSE(AskInputText("Goto Conference Message", "Message Number: ", text));
  // Cancel must leave the caller's text as it was, here the 42 from the call before.
  EXPECT_EQ(text, "42");
  text = "shown";
  EXPECT_TRUE(AskInputText("Enter Internet Address", "URL: ", text));  // OK alone keeps it
  EXPECT_EQ(text, "shown");
  EXPECT_TRUE(AskInputText("Enter Internet Address", "URL: ", text));
  EXPECT_EQ(text, "");
  // One line for each box: caption, prompt, answer. The prompts end in a blank, hence the two
  // spaces before the bar.
  EXPECT_EQ(Log(),
            "Goto Conference Message | Message Number:  | OK=42\n"
            "Goto Conference Message | Message Number:  | Cancel\n"
            "Enter Internet Address | URL:  | OK\n"
            "Enter Internet Address | URL:  | OK=\n");
  EXPECT_TRUE(std::filesystem::exists(shots + "/Goto_Conference_Message.png"));
}

TEST_F(ValueSeams, InputBoxTakesTypedFields) {
  // Fills the field by its name, so a plain OK returns the typed text instead of the empty start
  // value.
  setenv("KZ_TEST_FIELDS", "InputText=typed here", 1);
  Answers("OK");
  std::string text;
  EXPECT_TRUE(AskInputText("Launch Internet Site", "URL: ", text));
  EXPECT_EQ(text, "typed here");
}

TEST_F(ValueSeams, FileDialogs) {
  if (const char* keep = getenv("KZ_GUI_SHOTS")) setenv("KZ_TEST_SHOTS", keep, 1);
  // AREAS.BBS is never created; the answer is handed back as the chosen name as it stands.
  Answers("OK=" + dir.path() + "/AREAS.BBS,Cancel,OK");
  TFileDialogSpec spec;
  spec.Caption = "Select File to Attach to Message";
  spec.Filter = "AREAS BBS FILES|*.BBS|All files|*.*";
  std::string name = "old";
  EXPECT_TRUE(AskOpenFileName(spec, name));
  EXPECT_EQ(name, dir.path() + "/AREAS.BBS");
  EXPECT_FALSE(AskSaveFileName(spec, name));
  EXPECT_EQ(name, dir.path() + "/AREAS.BBS");
  // An OK without a value accepts what the dialog proposes: InitialDir and FileName joined by a
  // slash.
  spec.InitialDir = dir.path();
  spec.FileName = "report.txt";
  EXPECT_TRUE(AskSaveFileName(spec, name));
  EXPECT_EQ(name, dir.path() + "/report.txt");
  // The middle field is empty because the spec had no FileName yet; the "old" in name does not
  // appear there.
  EXPECT_NE(Log().find("Select File to Attach to Message |  | OK=" + dir.path() + "/AREAS.BBS\n"), std::string::npos)
      << Log();
}

TEST(FileFilters, QtForm) {
  // Each pattern is given again in lower case, since file names on Linux are case-sensitive. *.*
  // turns into * so that names without a dot match as well.
  EXPECT_EQ(QtFileFilter("AREAS BBS FILES|*.BBS|All files|*.*"), "AREAS BBS FILES (*.BBS *.bbs);;All files (*)");
  EXPECT_EQ(QtFileFilter("TIC CFG FILES|FILEFWD.CFG;TIC.CFG|All files|*.*"),
            "TIC CFG FILES (FILEFWD.CFG filefwd.cfg TIC.CFG tic.cfg);;All files (*)");
  EXPECT_EQ(QtFileFilter(""), "");
  // Text without a bar has no pattern to go with it, so no filter results.
  EXPECT_EQ(QtFileFilter("odd"), "");
}

TEST_F(ValueSeams, ColourAndFontDialogs) {
  // The first three answers go to the colour dialog and the last two to the font dialog.
  Answers("OK,OK=$0000FF,Cancel,OK,Cancel");
  uint32_t colour = 0x00123456;
  EXPECT_TRUE(AskColor("Quote Colour", colour));
  EXPECT_EQ(colour, 0x00123456u);
  EXPECT_TRUE(AskColor("Quote Colour", colour));
  // The value after OK= is read as hexadecimal, so $0000FF gives 0x000000FF.
  EXPECT_EQ(colour, 0x000000FFu);
  EXPECT_FALSE(AskColor("Quote Colour", colour));
  EXPECT_EQ(colour, 0x000000FFu);
  QFont font("Monospace", 11);
  EXPECT_TRUE(AskFont("Read Font", font));
  EXPECT_EQ(font.pointSize(), 11);
  EXPECT_FALSE(AskFont("Read Font", font));
  // The middle field shows the colour held before the answer, as six hexadecimal digits.
  EXPECT_NE(Log().find("Quote Colour | $123456 | OK\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Read Font | Monospace, 11 | Cancel\n"), std::string::npos) << Log();
}

TEST_F(ValueSeams, BeepsAreLogged) {
  DefaultBeep();
  char key = '#';
  // '#' is not a digit, so the filter refuses it and beeps, which makes the second line of the
  // log.
  EXPECT_FALSE(DigitKeyFilter(key));
  EXPECT_EQ(Log(), "(beep)\n(beep)\n");
}

}  // namespace
