// The queue record editor dialogs offscreen, driven by a script.
#include "dataproc/queeditform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cstdlib>
#include <cstring>

#include "common/attrlib.h"
#include "engine/fidomsg.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

namespace {

// Matches the visible caption exactly and gives nullptr when no button carries it. The scripts
// click the result unchecked, so a changed caption has to be changed here too.
QPushButton* Button(QDialog& d, const char* text) {
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Shows the dialog and drains pending events first, so that a script's later mouse events meet a
// window that is laid out. A picture named after the dialog's object name is saved when
// KZ_TEST_SHOTS names a folder.
void Shot(QDialog& d) {
  d.show();
  QApplication::processEvents();
  if (const char* dir = std::getenv("KZ_TEST_SHOTS"))
    d.grab().save(QString(dir) + "/" + d.objectName() + ".png", "PNG");
}

// What each script saw.
bool g_open = false;
// SetQueEditScript takes a plain function pointer, so the script lambdas cannot capture. What they
// see inside the dialog reaches the test through these globals.
bool g_checked[2];

// The destructor takes the script out even when an ASSERT leaves the test early. A script left
// behind would drive the next test's dialog.
struct ScriptGuard {
  explicit ScriptGuard(void (*s)(QDialog&)) { SetQueEditScript(s); }
  ~ScriptGuard() { SetQueEditScript(nullptr); }
};

}  // namespace

TEST(QueEditForm, BundleOpensWithHoldAndStoresHoldOnly) {
  TestApp();
  TMailQueRec r{};
  r.Flags = kMailCrash | kMailHold | kMailKillFile;
  ScriptGuard g([](QDialog& d) {
    Shot(d);
    g_checked[0] = d.findChild<QRadioButton*>("rbHold")->isChecked();
    g_checked[1] = d.findChild<QRadioButton*>("rbCrash")->isChecked();
    // A double click on the checked "Kill when sent" takes it out.
    auto* kill = d.findChild<QRadioButton*>("rbKill");
    // A real mouse event is sent instead of setChecked(false), so the dialog's own double click
    // handling is what empties the group. Crash drops out by another way: its radio group stores
    // one choice, Hold, which leaves Hold as the whole flag word.
    QTest::mouseDClick(kill, Qt::LeftButton);
    Button(d, "OK")->click();
  });
  ASSERT_TRUE(EditEchoQueRec(r));
  EXPECT_TRUE(g_checked[0]);
  EXPECT_FALSE(g_checked[1]);
  EXPECT_EQ(r.Flags, uint32_t{kMailHold});
}

TEST(QueEditForm, PollAddModeAndABadNumber) {
  TestApp();
  TPollQueRec r{};
  r.Flags = kPollPriority | kPollImmed;
  const TPollQueRec before = r;
  ScriptGuard g([](QDialog& d) {
    Shot(d);
    g_checked[0] = d.findChild<QCheckBox*>("cbPriority")->isChecked() &&
                   d.findChild<QCheckBox*>("cbImmed")->isChecked();
    d.findChild<QLineEdit*>("eAttempts")->setText("abc");
    Button(d, "OK")->click();
    // A refused OK must not accept the dialog. The state is noted before the Cancel click, which
    // ends the dialog and makes EditPollQueRec return false.
    g_open = d.result() != QDialog::Accepted;
    Button(d, "Cancel")->click();
  });
  EXPECT_FALSE(EditPollQueRec(r, true));
  EXPECT_TRUE(g_checked[0]);
  EXPECT_TRUE(g_open);
  EXPECT_EQ(QueEditLastError(), "'abc' is not a valid integer value");
  // Compares the whole record, so a field stored before the bad number was noticed would show up
  // as well.
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST(QueEditForm, LongFilesFieldSurvivesOk) {
  TestApp();
  TFatQueRec r{};
  const std::string files(200, 'f');
  r.Files = files;
  r.AppTag = "TIC";
  ScriptGuard g([](QDialog& d) {
    Shot(d);
    Button(d, "OK")->click();
  });
  ASSERT_TRUE(EditTicQueRec(r));
  EXPECT_EQ(r.Files.str(), files);
}

TEST(QueEditForm, NetmailEditor) {
  TestApp();
  TNetQueRec r{};
  r.Orig = TFtnAddr{2, 200, 1, 0};
  r.Dest = TFtnAddr{2, 200, 2, 0};
  r.Flags = kMailImmed;
  ScriptGuard g([](QDialog& d) {
    Shot(d);
    d.findChild<QLineEdit*>("eToAddress")->setText("2:200/3");
    d.findChild<QCheckBox*>("cbDirect")->setChecked(true);
    d.findChild<QRadioButton*>("rbKillFile")->setChecked(true);
    Button(d, "OK")->click();
  });
  ASSERT_TRUE(EditNetQueRec(r, TNetMsgAccess{}));
  EXPECT_EQ(r.Dest, (TFtnAddr{2, 200, 3, 0}));
  // Immediate was loaded from the record and not touched by the script, so it stays beside the two
  // flags the script adds.
  EXPECT_EQ(r.Flags, uint32_t{kMailImmed | kMailDirect | kMailKillFile});
}

// The stored message of an entry in a netmail folder not ours alone is not
// rewritten: the entry is stored and the window says why the message was not.
TEST(QueEditForm, AStoredMessageInAFolderNotOursAloneIsSaid) {
  TestApp();
  kztest::TempDir dir{"kzqueeditform"};
  TFidoMsgHeader h;
  std::memset(&h, 0, sizeof h);
  SetFidoMsgField(h.Subject, 72, "hello");
  const std::string message = std::string(reinterpret_cast<char*>(&h), sizeof h) + "body\r" + std::string(1, '\0');
  int round = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    const std::string net = dir / ("NET" + std::to_string(++round));
    std::filesystem::create_directories(net);
    kztest::WriteFile(net + "/7.MSG", message);
    const std::string in = k.make(net, dir / ("ELSE" + std::to_string(round)));
    // Taken after k.make has spoilt the folder and before the editor runs, so the comparison at
    // the end shows what the editor did and not what the setup did.
    const std::vector<std::string> before = kztest::TreeOf(in);
    TNetQueRec r{};
    r.MsgNum = 7;
    r.Orig = TFtnAddr{2, 200, 1, 0};
    r.Dest = TFtnAddr{2, 200, 2, 0};
    r.Flags = kMailImmed;
    TNetMsgAccess access;
    access.NetmailPath = net + "/";
    ScriptGuard g([](QDialog& d) {
      d.findChild<QLineEdit*>("eSubject")->setText("new subject");
      d.findChild<QCheckBox*>("cbDirect")->setChecked(true);
      Button(d, "OK")->click();
    });
    // The edit succeeds although the message is not rewritten: the Direct flag reaches the entry,
    // while the reason is left in QueEditLastError.
    ASSERT_TRUE(EditNetQueRec(r, access));
    EXPECT_EQ(r.Flags, uint32_t{kMailImmed | kMailDirect});
    EXPECT_EQ(QueEditLastError().rfind(net + " " + k.line, 0), 0u) << QueEditLastError();
    EXPECT_EQ(kztest::TreeOf(in), before);
  }
}
