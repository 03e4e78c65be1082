// The search options dialog against the host: the conferences tagged, the options
// in and out, the page that is not offered; the search's progress window.
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "gui/progressform.h"
#include "tools/searchoptions.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/toolgrid.h"

namespace {

using namespace dlgtest;

class Search : public DialogTest {};

TEST_F(Search, EveryOpeningTagsTheCurrentConferenceOnly) {
  TSearchOptionsForm f;
  f.SetCurrentConference(4);
  f.show();
  EXPECT_EQ(f.Tagged(), (std::vector<int32_t>{4}));
  EXPECT_EQ(f.ForumGrid->model()->index(4, 1).data().toString(), " X ");
  EXPECT_EQ(f.ForumGrid->model()->index(3, 1).data().toString(), "  ");
  EXPECT_EQ(f.ForumGrid->model()->index(4, 2).data().toString(), "Conference 4");
  EXPECT_EQ(f.ForumGrid->CurrentRow(), 4);
  // Space and a double click toggle; Select All and UnSelect All.
  f.ForumGrid->SelectRow(7);
  QTest::keyClick(f.ForumGrid, Qt::Key_Space);
  EXPECT_EQ(f.Tagged(), (std::vector<int32_t>{4, 7}));
  f.bSelAllClick();
  EXPECT_EQ(f.Tagged().size(), 13u);
  PageShot(f, 1, "search-conferences");
  f.bUnSelAllClick();
  EXPECT_TRUE(f.Tagged().empty());
  // Taking the options with none tagged tags the current conference.
  TSearchOpts o;
  FormToSearchOpts(f, o);
  EXPECT_EQ(f.Tagged(), (std::vector<int32_t>{4}));
  f.bSelAllClick();
  f.accept();
  // The next opening starts again from the current conference alone.
  f.SetCurrentConference(9);
  f.show();
  EXPECT_EQ(f.Tagged(), (std::vector<int32_t>{9}));
  f.reject();
}

TEST_F(Search, OptionsInAndOut) {
  TSearchOpts in;
  in.First = 77;
  in.EasyText = "easy";
  in.FromText = "Al";
  in.ToText = "Jo";
  in.SubjectText = "subj";
  in.BodyText = "body";
  in.AlsoBody = true;
  in.Spare = 9;
  in.Action = 3;
  in.SaveName = "found.txt";
  in.Direction = 2;
  in.SkipRead = true;
  in.SkipYourMail = true;
  in.AllMessages = true;
  TSearchOptionsForm f;
  f.SetCurrentConference(1);
  SearchOptsToForm(f, in);
  f.show();
  EXPECT_FALSE(f.PageControl->isTabVisible(2));
  EXPECT_EQ(f.PageControl->currentIndex(), 0);
  EXPECT_TRUE(f.eSrch->hasFocus() || !f.isActiveWindow());
  PageShot(f, 0, "search-options");
  TSearchOpts out;
  FormToSearchOpts(f, out);
  EXPECT_EQ(out.EasyText, "easy");
  EXPECT_EQ(out.Action, 3);
  EXPECT_EQ(out.SaveName, "found.txt");
  EXPECT_EQ(out.Direction, 2);
  EXPECT_TRUE(out.AlsoBody && out.SkipRead && out.SkipYourMail);
  // The fields the dialog does not show are the caller's.
  out.First = in.First;
  out.Spare = in.Spare;
  out.AllMessages = in.AllMessages;
  EXPECT_EQ(out, in);
  // Changed controls come back.
  f.eFrom->setText("Someone");
  f.rgDirection->button(1)->setChecked(true);
  f.cbSkipRead->setChecked(false);
  FormToSearchOpts(f, out);
  EXPECT_EQ(out.FromText, "Someone");
  EXPECT_EQ(out.Direction, 1);
  EXPECT_FALSE(out.SkipRead);
  EXPECT_EQ(out.Action, 3);
  f.reject();
}

// The search's progress window as the search shows it: red, "..Searching..", with
// Cancel. The operator cannot close it (a beep), and Cancel is taken once.
TEST_F(Search, TheProgressWindowCancelsOnceAndCannotBeClosed) {
  TProgressForm p(nullptr, true);
  p.Panel1->setStyleSheet("QFrame { background-color: #ff0000; }");
  p.SetTitle("..Searching..");
  p.SetInfo("Conference #4");
  p.show();
  QApplication::processEvents();
  ASSERT_NE(p.bCancel, nullptr);
  {
    kztest::GuiSeams s("toolsdlg", "");
    EXPECT_FALSE(p.close());
    EXPECT_TRUE(p.isVisible());
    EXPECT_NE(s.Log().find("(beep)"), std::string::npos) << s.Log();
  }
  Shot(&p, "search-progress");
  QTest::mouseClick(p.bCancel, Qt::LeftButton);
  EXPECT_TRUE(p.Cancelled);
  EXPECT_FALSE(p.bCancel->isEnabled());
  p.Cancelled = false;  // the search took it; a second click does nothing
  QTest::mouseClick(p.bCancel, Qt::LeftButton);
  EXPECT_FALSE(p.Cancelled);
  p.hide();
}

}  // namespace
