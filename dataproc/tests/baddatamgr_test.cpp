// The bad-mail manager window offscreen on a fixture installation.
#include "dataproc/baddatamgr.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ftn/pktlib.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

class TestBadMgr : public TBadDataMgrForm {
 public:
  using TBadDataMgrForm::TBadDataMgrForm;
  std::vector<std::string> shown;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
};

void Shot(QWidget* w, const char* name) {
  QApplication::processEvents();
  if (const char* dir = std::getenv("KZ_TEST_SHOTS")) w->grab().save(QString(dir) + "/" + name, "PNG");
}

class BadMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    for (const char* d : {"bad", "badtic", "unsec", "pretoss", "pass", "echoin", "ticin"})
      fs::create_directory(root / d);
    dirs = {root / "bad/", root / "badtic/", root / "unsec/", root / "pretoss/", root / "pass/", root / "echoin/",
            root / "ticin/"};
    TPktHeader h{};
    h.OrigZone = h.DestZone = 2;
    h.OrigNet = h.DestNet = 200;
    h.OrigNode = 1;
    h.DestNode = 2;
    const std::string pkt(reinterpret_cast<const char*>(&h), sizeof h);
    kztest::WriteFile(dirs.BadMail + "a.BDM", pkt);
    kztest::WriteFile(dirs.BadMail + "b.ORP", pkt);
    kztest::WriteFile(dirs.BadMail + "$ORPHAN.LOG", "MY.ECHO " + dirs.BadMail + "b.ORP\r\n");
    kztest::WriteFile(dirs.PreToss + "c.PKT", pkt);
    kztest::WriteFile(dirs.PreToss + "$PRETOSS.LOG", "HOLD " + dirs.PreToss + "c.PKT\r\n");
    kztest::WriteFile(dirs.BadTic + "t.BPM", "Area FILES\r\nFrom 2:200/1\r\nFile thing.zip\r\n");
  }
  kztest::TempDir root{"kzbadmgr"};
  TBadDirs dirs;
};

}  // namespace

TEST_F(BadMgrTest, PagesKillAndReprocess) {
  TestBadMgr form(dirs, {[](const std::string& tag) { return tag == "MY.ECHO"; }, nullptr});
  form.ShowPage(0);
  form.show();
  ASSERT_EQ(form.MailGrid()->rowCount(), 3);
  EXPECT_EQ(form.MailGrid()->item(1, 4)->text().toStdString(), "ORPHAN: MY.ECHO");
  EXPECT_EQ(form.MailGrid()->item(0, 2)->text().toStdString(), "2:200/1");
  Shot(&form, "baddata_mail.png");

  form.MailGrid()->selectRow(1);
  form.ReprocessClick();
  ASSERT_EQ(form.shown.size(), 1u);
  EXPECT_EQ(form.shown[0], "PKT FILE MOVE TO ECHO INBOUND.\nRun Toss Echo Mail option in the mail processor menu");
  EXPECT_TRUE(fs::exists(dirs.EchoIn + "b.PKT"));
  EXPECT_EQ(form.MailGrid()->rowCount(), 2);

  form.ShowPage(1);
  EXPECT_EQ(form.TicGrid()->item(0, 4)->text().toStdString(), "Password mismatch");
  Shot(&form, "baddata_tics.png");
  TBadDetailsForm details("Detail TIC Information: Password mismatch", form.TicDetails());
  details.show();
  EXPECT_EQ(details.Lines(), (std::vector<std::string>{"Area FILES", "From 2:200/1", "File thing.zip"}));
  Shot(&details, "baddata_details.png");
  std::string error;
  ASSERT_TRUE(details.SaveTo(root.path() + "/", false, error)) << error;
  ASSERT_TRUE(details.SaveTo(root.path() + "/", true, error)) << error;
  const std::string saved = kztest::ReadFile(root / "PKTINFO.TXT");
  const std::string one = "Detail TIC Information: Password mismatch\r\nArea FILES\r\nFrom 2:200/1\r\nFile thing.zip\r\n";
  EXPECT_EQ(saved, one + "\r\n-----------------\r\n\r\n" + one);

  // Back on MAIL: kill everything and close; the logs are gone.
  form.ShowPage(0);
  form.MailGrid()->selectAll();
  form.KillClick();
  form.accept();
  EXPECT_FALSE(fs::exists(dirs.BadMail + "$ORPHAN.LOG"));
  EXPECT_FALSE(fs::exists(dirs.PreToss + "$PRETOSS.LOG"));
  EXPECT_FALSE(fs::exists(dirs.BadMail + "a.BDM"));
  EXPECT_FALSE(fs::exists(dirs.PreToss + "c.PKT"));
}
