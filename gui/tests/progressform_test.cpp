// TProgressForm: borderless and on top, its optional Cancel button, and the close
// request the operator cannot give.
#include <gtest/gtest.h>

#include <filesystem>

#include <QPushButton>
#include <QTest>

#include "gui/progressform.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace {

TEST(ProgressForm, CancelAndTheRefusedClose) {
  TestApp();
  kztest::TempDir dir("progress");
  // The beep of a refused close is written to this log, which lets the test check it without
  // sound.
  setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);

  TProgressForm plain;
  EXPECT_EQ(plain.bCancel, nullptr) << "without Cancel it is the plain progress window";
  EXPECT_TRUE(plain.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(plain.windowFlags() & Qt::WindowStaysOnTopHint);

  TProgressForm f(nullptr, true);
  f.SetTitle("..Searching..");
  f.SetInfo("Conference #3");
  f.SetPosition(40);
  f.show();
  // Lets the window system events of show() be handled before the button is clicked.
  QApplication::processEvents();
  EXPECT_FALSE(f.Cancelled);
  ASSERT_NE(f.bCancel, nullptr);
  QTest::mouseClick(f.bCancel, Qt::LeftButton);
  EXPECT_TRUE(f.Cancelled);
  EXPECT_FALSE(f.bCancel->isEnabled()) << "one click is enough";

  // close() returns false when the form ignores the close event. The window then stays visible,
  // and the beep is the only entry in the log.
  EXPECT_FALSE(f.close()) << "the operator cannot close it";
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(kztest::ReadFile(dir / "dialogs.log"), "(beep)\n");
  if (const char* keep = getenv("KZ_GUI_SHOTS_DIR")) f.grab().save(QString(keep) + "/progress-cancel.png");
  // hide() sends no close event, so the refusal above does not stand in the owner's way.
  f.hide();  // its owner ends it
  EXPECT_FALSE(f.isVisible());
  unsetenv("KZ_TEST_DIALOGS");
}

}  // namespace
