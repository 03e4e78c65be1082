// The Create Message dialog offscreen against the host stand-in.
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "tools/createmailform.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/toolgrid.h"

namespace {

using namespace dlgtest;

TEST_F(DialogTest, CreateMailKindsAndTaggedConferences) {
  TCreateMailForm f;
  f.Prepare(false, true, false, 4);
  f.LoadConferences();
  f.show();
  ASSERT_EQ(f.Model().Count(), 15);  // both groups
  EXPECT_EQ(f.Model().At(14).Conference, 14);
  EXPECT_EQ(f.SelectedConference(), 4);
  EXPECT_TRUE(f.rbReply->isChecked());
  EXPECT_TRUE(f.rbReplyQuote->isEnabled());
  EXPECT_EQ(f.ReplyMode(), 1);
  Shot(&f, "create_message_type");

  // New and Forward cannot quote.
  f.rbForward->setChecked(true);
  EXPECT_FALSE(f.rbReplyQuote->isEnabled());
  EXPECT_FALSE(f.rbReplyQuote->isChecked());
  EXPECT_EQ(f.ChosenKind(), TCreateMailForm::kForward);
  f.rbReplyOther->setChecked(true);
  EXPECT_TRUE(f.rbReplyQuote->isChecked());
  EXPECT_EQ(f.ChosenKind(), TCreateMailForm::kReplyRecipient);

  EXPECT_FALSE(f.bClearTags->isVisible());
  f.PageControl->setCurrentIndex(1);
  // The rows carry the conference numbers (0 to 14 here), as the join and
  // search dialogs show them, whole.
  for (int row : {0, 5, 14}) {
    const QString number = f.ForumGrid->model()->index(row, 0).data().toString();
    EXPECT_EQ(number, QString::number(f.Model().At(row).Conference)) << row;
    EXPECT_LE(CellTextWidth(f.ForumGrid, number), f.ForumGrid->columnWidth(0)) << row;
  }
  EXPECT_TRUE(f.bClearTags->isVisible());
  for (int row : {9, 2, 6}) f.ToggleRow(row);
  f.ToggleRow(6);
  f.ToggleRow(7);
  EXPECT_EQ(f.Model().Tagged(), (std::vector<int32_t>{2, 7, 9}));
  Shot(&f, "create_forums");

  TMultiPostFile file(work.path());
  TConfDesc conf{};
  std::vector<std::string> errors;
  auto hostError = [&](const std::string& c, uint32_t) { errors.push_back(c); };
  ASSERT_TRUE(f.WriteMultiPostFile(file, conf, hostError));
  EXPECT_STREQ(conf.Name, "Conference 2");
  int error = 0;
  const auto recs = file.ReadAll(error);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Conference, 9);

  // Clear Tags: the selected row is the target and no file remains.
  f.bClearTags->click();
  EXPECT_TRUE(f.Model().Tagged().empty());
  f.ForumGrid->SelectRow(5);
  ASSERT_TRUE(f.WriteMultiPostFile(file, conf, hostError));
  EXPECT_STREQ(conf.Name, "Conference 5 Backup");
  EXPECT_FALSE(file.Exists());
  EXPECT_TRUE(errors.empty());
}

}  // namespace
