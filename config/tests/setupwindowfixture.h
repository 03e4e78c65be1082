// A fixture for the setup windows offscreen: an installation root of its own
// (ROOT/SYSTEM/ holds the data files), a configuration with the defaults and no
// host, and the text of a grid cell.
#pragma once
#include <gtest/gtest.h>

#include <QTableWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

class SetupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    old_ = RootDir();
    std::filesystem::create_directories(dir_.path() + "/SYSTEM");
    ASSERT_TRUE(SetRootDir(dir_.path()));
    TConfigDocHost none;
    doc = std::make_unique<KZConfigDoc>(ui_, none);
    ASSERT_TRUE(FillConfigDefaults(doc->Config(), RootDir()));  // dial strings "1-" and "011-"
  }
  void TearDown() override { SetRootDir(old_); }
  static std::string Cell(const QTableWidget* g, int row, int col) {
    const QTableWidgetItem* i = g->item(row, col);
    return i ? i->text().toStdString() : "";
  }

  std::unique_ptr<KZConfigDoc> doc;

 private:
  class NoUi : public TConfigDocUi {
   public:
    void Message(const std::string&) override {}
    void Error(const std::string&) override {}
    bool WarningIgnored(const std::string&) override { return true; }
    bool AskYesNo(const std::string&) override { return false; }
    int AskYesNoCancel(const std::string&) override { return 2; }
  } ui_;
  kztest::TempDir dir_{"setupwindow"};
  std::string old_;
};
