// "Modem Setup": every field at its offset of a saved KZCFG.STD, the cut
// texts, the refused numbers, and the four sheets offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include "config/core/modemsetup.h"
#include "config/modemsetup.h"
#include "config/tests/setupfixture.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

using setuptest::Image;
using setuptest::SetupDir;

namespace {

// The record offsets of the texts and numbers, in the model's order.
constexpr size_t kTextAt[14] = {1281, 1292, 1353, 1414, 1552, 1583, 1614, 1645, 1676, 1707, 1475, 1751, 1782, 4117};
constexpr size_t kNumberAt[9] = {1536, 1538, 1540, 1824, 1813, 1542, 1826, 1828, 1830};

TEST_F(SetupDir, ModemFieldsOfASavedConfiguration) {
  const std::string path = Sys() + "KZCFG.STD";
  TKZConfig& cfg = doc->Config();
  ASSERT_TRUE(WriteConfigFile(path, cfg));
  const std::string before = kztest::ReadFile(path);

  TModemSetupForm form(*doc);
  Image want(before);
  for (size_t i = 0; i < 14; ++i) {
    const auto& t = ModemSetupModel::kTexts[i];
    // Distinct, and as long as the field holds.
    std::string text = std::string(1, char('A' + i)) + "T" + std::to_string(i);
    text += std::string(t.Capacity - text.size(), char('a' + i));
    form.eText[i]->setText(QString::fromStdString(text));
    want.Str(kTextAt[i], t.Capacity, text);
  }
  for (size_t i = 0; i < 9; ++i) {
    const uint16_t v = uint16_t(1000 + 111 * i);
    form.eNumber[i]->setText(QString::number(v));
    want.U16(kNumberAt[i], v);
  }
  form.cbUseProfile->setChecked(true);
  form.cbResetPort->setChecked(false);
  form.cbCID->setChecked(true);
  want.U8(1262, 1).U8(1822, 0).U8(1823, 1);
  ASSERT_TRUE(form.FormCloseQuery());
  ASSERT_TRUE(WriteConfigFile(path, cfg));
  const std::string got = kztest::ReadFile(path);
  EXPECT_EQ(got, want.Bytes()) << setuptest::FirstDifference(got, want.Bytes());

  // The switches one at a time.
  for (int which = 0; which < 3; ++which) {
    ModemSetupModel m;
    m.Load(cfg);
    m.UseProfile = which == 0;
    m.ResetPort = which == 1;
    m.DetectCallerId = which == 2;
    std::string error;
    ASSERT_EQ(m.Store(cfg, error), -1) << error;
    EXPECT_EQ(cfg.ModemFromHostProfile, which == 0);
    EXPECT_EQ(cfg.AlwaysReopenPort, which == 1);
    EXPECT_EQ(cfg.CallerIdOn, which == 2);
  }
}

TEST(ModemSetupModel, CutTextsAndRefusedNumbers) {
  TKZConfig cfg{};
  ModemSetupModel m;
  m.Load(cfg);
  m.Texts[0] = "ATZ&F1E0V1Q0";  // 12 characters for a field of 10
  std::string error;
  ASSERT_EQ(m.Store(cfg, error), -1) << error;
  EXPECT_EQ(cfg.ModemReset.str(), "ATZ&F1E0V1");

  struct Case {
    size_t field;
    const char* text;
    int refused;  // -1 stored
    uint16_t stored;
  } cases[] = {
      {0, "", 0, 0},             // "Answer Wait Time (secs)" empty: refused
      {0, "abc", 0, 0},          // no number
      {0, "65536", 0, 0},        // more than the word holds
      {0, "65535", -1, 65535},
      {3, "", -1, 0},            // "Auto Modem Reset (secs)" empty: 0
      {3, "x", -1, 0},
      {3, "99999", 3, 0},        // a number, but not one the word holds
      {5, "", 5, 0},             // a redial default
      {8, " 12 ", -1, 12},
  };
  for (const Case& c : cases) {
    ModemSetupModel n;
    n.Load(cfg);
    TKZConfig edited = cfg;
    edited.ReinitSecs = 7;
    n.Numbers[c.field] = c.text;
    n.Texts[1] = "ATchanged";
    EXPECT_EQ(n.Store(edited, error), c.refused) << c.field << " \"" << c.text << "\"";
    if (c.refused >= 0) {
      EXPECT_EQ(error, std::string("'") + c.text + "' is not a valid integer value");
      EXPECT_EQ(edited.ModemInit.str(), cfg.ModemInit.str());  // nothing stored
    } else {
      EXPECT_EQ(edited.*ModemSetupModel::kNumbers[c.field].Field, c.stored) << c.text;
      EXPECT_EQ(edited.ModemInit.str(), "ATchanged");
    }
  }
}

TEST_F(SetupDir, ModemSetupDialog) {
  TModemSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Modem Setup");
  ASSERT_EQ(form.PageControl1->count(), 4);
  EXPECT_EQ(form.PageControl1->currentIndex(), 0);  // "General" first
  const char* sheets[4] = {"General", "Commands", "Response", "Redial Options"};
  form.show();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(form.PageControl1->tabText(i), sheets[i]);
    form.PageControl1->setCurrentIndex(i);
    EXPECT_EQ(HelpContextOf(form.PageControl1->currentWidget()), TModemSetupForm::kSheetHelp[i]);
    EXPECT_FALSE(setuptest::Shot(&form, std::string("Modem Setup ") + sheets[i]).empty());
  }
  EXPECT_EQ(form.gbCommands->title(), "Vantorim Ravelo Modem Commands");
  EXPECT_EQ(form.cbUseProfile->toolTip(), "If Checked, the KZ Commands will not be used.");

  // The four commands are edited only while the host's are not used.
  form.cbUseProfile->setChecked(true);
  form.cbUseProfileClick();
  for (size_t i = 0; i < ModemSetupModel::kCommandCount; ++i) EXPECT_FALSE(form.eText[i]->isEnabled());
  EXPECT_TRUE(form.eText[4]->isEnabled());
  QTest::mouseClick(form.cbUseProfile, Qt::LeftButton);
  EXPECT_FALSE(form.cbUseProfile->isChecked());
  for (size_t i = 0; i < ModemSetupModel::kCommandCount; ++i) EXPECT_TRUE(form.eText[i]->isEnabled());

  // Numbers take digits only.
  const int beeps = KeyFilterBeeps();
  form.eNumber[1]->clear();
  QTest::keyClicks(form.eNumber[1], "4a5-");
  EXPECT_EQ(form.eNumber[1]->text(), "45");
  EXPECT_EQ(KeyFilterBeeps() - beeps, 2);

  // An empty "Answer Wait Time (secs)": refused on its sheet, focused; "Auto
  // Modem Reset (secs)" empty is 0.
  kztest::GuiSeams seams("config", "OK");
  form.PageControl1->setCurrentIndex(2);
  form.eNumber[0]->clear();
  form.eNumber[3]->clear();
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_EQ(form.PageControl1->currentIndex(), 0);
  EXPECT_EQ(form.focusWidget(), form.eNumber[0]);
  EXPECT_NE(seams.Log().find("'' is not a valid integer value"), std::string::npos) << seams.Log();
  form.eNumber[0]->setText("30");
  doc->Config().ReinitSecs = 99;
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(doc->Config().ReinitSecs, 0);
  EXPECT_EQ(doc->Config().ModemWaitSecs, 45);
}

}  // namespace
