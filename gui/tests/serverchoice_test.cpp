// The choice of a host server: the plain class's rules, and its dialog offscreen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>

#include "gui/serverchoice.h"
#include "gui/tests/guiapp.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"

namespace {

const std::vector<TServerEntry> kServers = {
    {"MAIN", "Main system"}, {"backup", "Backup system"}, {"Other", "Elsewhere"}};

TEST(ServerChoice, Rules) {
  struct Case {
    const char* name;
    std::string preferred;
    std::vector<std::string> events;  // "tick", "select N", "ok", "cancel", "untick"
    int done;                         // 0 open, 1 accepted, 2 cancelled
    int chosen;                       // index in kServers
    bool save;
    // The seconds left, or -1 when no countdown runs.
    int countdown;
  };
  const Case cases[] = {
      {"preferred preselected, ticked, countdown 10", "main", {}, 0, -1, true, 10},
      {"ticks count down", "MAIN", {"tick", "tick", "tick"}, 0, -1, true, 7},
      {"accepted when it reaches 0", "MAIN", std::vector<std::string>(11, "tick"), 1, 0, true, -1},
      {"no preferred: nothing selected, no countdown", "", {"tick"}, 0, -1, false, -1},
      {"preferred not listed: no countdown", "gone", {}, 0, -1, false, -1},
      {"another line unticks and stops", "MAIN", {"select 2", "tick", "tick"}, 0, -1, false, -1},
      {"the preferred line again keeps the box", "MAIN", {"select 1"}, 0, -1, true, -1},
      {"OK without a selection does nothing", "", {"ok"}, 0, -1, false, -1},
      {"OK takes the selected line", "", {"select 0", "ok"}, 1, 1, false, -1},
      {"cancel", "MAIN", {"cancel"}, 2, -1, true, 10},
  };
  // Each case starts from a new choice and plays its events in order. With MAIN preferred, three
  // ticks take the countdown from 10 to 7; eleven ticks end with the choice accepted and the
  // countdown at -1.
  for (const Case& c : cases) {
    TServerChoice ch(kServers, c.preferred);
    for (const std::string& e : c.events) {
      if (e == "tick") ch.Tick();
      // The number after the seven characters of "select " is a line of the sorted list, not an
      // index into kServers. "select 0" followed by "ok" therefore gives the chosen index 1,
      // backup.
      if (e.rfind("select ", 0) == 0) ch.SelectionChanged(std::stoi(e.substr(7)));
      if (e == "ok") ch.Accept();
      if (e == "cancel") ch.Cancel();
    }
    EXPECT_EQ(ch.Done(), c.done) << c.name;
    EXPECT_EQ(ch.ChosenIndex(), c.chosen) << c.name;
    EXPECT_EQ(ch.SaveChecked(), c.save) << c.name;
    EXPECT_EQ(ch.Countdown(), c.countdown) << c.name;
    // The label goes with the countdown alone. A cancelled choice keeps its 10 and so keeps the
    // label too.
    EXPECT_EQ(ch.AutoStartLabel(), c.countdown >= 0 ? "Auto start:" : "") << c.name;
  }
  // Lines sorted without regard to case: backup, MAIN, Other.
  TServerChoice ch(kServers, "");
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"backup\tBackup system", "MAIN\tMain system", "Other\tElsewhere"}));
  EXPECT_EQ(TServerChoice::kCancelled, 0x20000002u);
}

TEST(ServerChoice, NameLookedUpFromTheLastEntry) {
  // Two adverts whose names differ only in case: the later one is taken.
  TServerChoice ch({{"Beta", "one"}, {"BETA", "two"}, {"alpha", "a"}}, "");
  ch.SelectionChanged(1);  // sorted: alpha, Beta/BETA ...
  ASSERT_TRUE(ch.Accept());
  EXPECT_EQ(ch.ChosenIndex(), 1);
}

class ServerChoiceRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A std::string must not be built from a null pointer, hence the test first. An empty old_
    // stands for an unset variable in TearDown.
    old_ = getenv("KZ_REGISTRY_DIR") ? getenv("KZ_REGISTRY_DIR") : "";
    setenv("KZ_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty())
      unsetenv("KZ_REGISTRY_DIR");
    else
      setenv("KZ_REGISTRY_DIR", old_.c_str(), 1);
  }
  kztest::TempDir dir{"kzchoice"};
  std::string old_;
};

// Reads the remembered server straight from the registry, independent of TServerChoice. A key that
// cannot be opened gives "<no key>", which differs from a key without the value.
std::string Preferred() {
  plat::HKEY k;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &k) != 0) return "<no key>";
  std::string v;
  plat::RegGetString(k, "PreferredServer", &v);
  plat::RegCloseKey(k);
  return v;
}

TEST_F(ServerChoiceRegistry, RememberedOnlyWhenTicked) {
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& c, const std::string& t) { warnings.push_back(c + ": " + t); };
  TServerChoice a(kServers, "");
  a.SelectionChanged(2);  // Other
  // Without a preferred server the box starts unticked, so it has to be ticked before Remember
  // will write.
  a.SetSaveChecked(true);
  ASSERT_TRUE(a.Accept());
  EXPECT_TRUE(a.Remember(true, warn));
  EXPECT_EQ(Preferred(), "Other");

  TServerChoice b(kServers, "");
  b.SelectionChanged(0);
  ASSERT_TRUE(b.Accept());
  EXPECT_FALSE(b.Remember(true, warn)) << "not ticked";
  // The second choice was backup. Finding "Other" still there shows that an unticked box leaves
  // the earlier value alone instead of clearing it.
  EXPECT_EQ(Preferred(), "Other");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ServerChoiceRegistry, FailedWriteWarnsAndTheChoiceStands) {
  if (geteuid() == 0) {
    // root ignores directory modes: make the registry directory a file instead.
    kztest::WriteFile(dir / "reg", "not a directory");
  } else {
    // Mode 0500 lets the owner read and enter the directory but create nothing in it, so the key
    // cannot be written.
    ASSERT_EQ(mkdir((dir / "reg").c_str(), 0500), 0);
  }
  std::vector<std::string> warnings;
  TServerChoice a(kServers, "MAIN");
  // No line has to be selected first: the preferred server is preselected and its box is ticked.
  ASSERT_TRUE(a.Accept());
  EXPECT_FALSE(a.Remember(true, [&](const std::string& c, const std::string& t) { warnings.push_back(c + ": " + t); }));
  EXPECT_EQ(a.ChosenIndex(), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: Could not create registry key for preferred server");
  // With the error mode off nothing is shown.
  warnings.clear();
  // The first argument switches the warning on or off; the write is attempted under the same
  // conditions as before.
  a.Remember(false, [&](const std::string& c, const std::string& t) { warnings.push_back(c + ": " + t); });
  EXPECT_TRUE(warnings.empty());
}

TEST(ServerSelectForm, ShowsTheChoice) {
  TestApp();
  TServerChoice ch(kServers, "MAIN");
  TServerSelectForm form(ch);
  EXPECT_EQ(form.windowTitle().toStdString(), "Select Brakken Server");
  EXPECT_EQ(form.List->count(), 3);
  // Row 1, because the list shows the sorted lines and MAIN comes after backup.
  EXPECT_EQ(form.List->currentRow(), 1);
  EXPECT_TRUE(form.SaveBox->isChecked());
  EXPECT_EQ(form.SaveBox->text().toStdString(), "&Save as preferred server");
  EXPECT_EQ(form.AutoLabel->text().toStdString(), "Auto start:");
  EXPECT_EQ(form.Seconds->text().toStdString(), "10");
  // The list's change signal is handled within this call, so the box, the label and the seconds
  // can be checked without running the event loop.
  form.List->setCurrentRow(0);
  EXPECT_FALSE(form.SaveBox->isChecked());
  EXPECT_EQ(form.AutoLabel->text().toStdString(), "");
  EXPECT_EQ(form.Seconds->text().toStdString(), "");
  // The form works on the choice it was given, not on a copy, so the selection made in the list
  // has stopped the countdown here as well.
  EXPECT_EQ(ch.Countdown(), -1);
}

}  // namespace
