/*
 * Puts bad input into the port properties form, then clicks its defaults button and checks the
 * fields as text and as parsed numbers: Tuning refuses "x" in a buffer field and accepts the page
 * once the defaults have overwritten it.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "controller/portprop.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"

TEST(PortProp, DefaultsFillTheTuningPage) {
  TestApp();
  TPortPropForm form;
  EXPECT_EQ(form.windowTitle(), "Comm Properties");
  EXPECT_EQ(form.Pages->tabText(0), "CPU/CPS Tuning ");
  EXPECT_EQ(form.Pages->tabText(1), "Comm Driver");
  form.eCharReadySleep->setText("5");
  form.eTBuf->setText("x");
  TPortTuning t;
  EXPECT_FALSE(form.Tuning(t));  // not a number
  form.bDefaults->click();
  EXPECT_EQ(form.eCharReadySleep->text(), "30");
  EXPECT_EQ(form.eNoAbortSleep->text(), "-1");
  EXPECT_EQ(form.eRXFERSleep->text(), "30");
  EXPECT_EQ(form.eTXFERSleep->text(), "30");
  EXPECT_EQ(form.eRBuf->text(), "4096");
  EXPECT_EQ(form.eTBuf->text(), "2048");
  ASSERT_TRUE(form.Tuning(t));
  EXPECT_EQ(t.NoAbortSleep, -1);
  EXPECT_EQ(t.TBuf, 2048);
  // KZ_TEST_SHOTS is set only around the save, so later tests do not inherit it.
  if (const char* dir = std::getenv("KZ_CONTROLLER_SHOTS")) {
    form.show();
    setenv("KZ_TEST_SHOTS", dir, 1);
    SaveTestShot(&form, "portprop");
    unsetenv("KZ_TEST_SHOTS");
  }
}
