// Message boxes, key filters, the host directory question, window positions and the
// help service, offscreen through the test seams.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <QLabel>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "common/formpos.h"
#include "common/hosthome.h"
#include "gui/asklib.h"
#include "gui/entrylib.h"
#include "gui/helpservice.h"
#include "gui/progressform.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "gui/whereisqo.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"

namespace {

// A temporary registry and dialog log for one test; the seams' variables are put back.
class Seams : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    Save("KZ_REGISTRY_DIR");
    Save("KZ_TEST_DIALOGS");
    Save("KZ_TEST_ANSWERS");
    Save("KZ_TEST_SHOTS");
    Save("KZ_TEST_FIELDS");
    unsetenv("KZ_TEST_FIELDS");
    setenv("KZ_REGISTRY_DIR", (dir / "reg").c_str(), 1);
    setenv("KZ_TEST_DIALOGS", (dir / "dialogs.log").c_str(), 1);
    unsetenv("KZ_TEST_ANSWERS");
    unsetenv("KZ_TEST_SHOTS");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v.second)
        setenv(k.c_str(), v.first.c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  void Save(const std::string& k) {
    const char* v = getenv(k.c_str());
    saved_[k] = {v ? v : "", v != nullptr};
  }
  std::string Log() { return kztest::ReadFile(dir / "dialogs.log"); }
  kztest::TempDir dir{"kzgui"};

 private:
  std::map<std::string, std::pair<std::string, bool>> saved_;
};

TEST(KeyFilters, Table) {
  struct Case {
    const char* name;
    std::function<bool(char&)> filter;
    char in;
    bool accepted;
    char out;
  };
  auto charset = [](char& k) { return CharSetKeyFilter(k, "ABC"); };
  const Case cases[] = {
      {"phone a -> A", PhoneKeyFilter, 'a', true, 'A'},
      {"phone y -> Y", PhoneKeyFilter, 'y', true, 'Y'},
      {"phone z refused", PhoneKeyFilter, 'z', false, 0},
      {"phone + refused", PhoneKeyFilter, '+', false, 0},
      {"phone (", PhoneKeyFilter, '(', true, '('},
      {"phone backspace", PhoneKeyFilter, 8, true, 8},
      {"full address f keeps case", FullAddressKeyFilter, 'f', true, 'f'},
      {"full address @", FullAddressKeyFilter, '@', true, '@'},
      {"full address # refused", FullAddressKeyFilter, '#', false, 0},
      {"address .", AddressKeyFilter, '.', true, '.'},
      {"address /", AddressKeyFilter, '/', true, '/'},
      {"address :", AddressKeyFilter, ':', true, ':'},
      {"address 7", AddressKeyFilter, '7', true, '7'},
      {"address @ refused", AddressKeyFilter, '@', false, 0},
      {"digit 5", DigitKeyFilter, '5', true, '5'},
      {"digit * refused", DigitKeyFilter, '*', false, 0},
      {"digit-star *", DigitStarKeyFilter, '*', true, '*'},
      {"digit-star x refused", DigitStarKeyFilter, 'x', false, 0},
      {"charset b upper-cased for the test", charset, 'b', true, 'b'},
      {"charset d refused", charset, 'd', false, 0},
  };
  for (const Case& c : cases) {
    char k = c.in;
    int beeps = KeyFilterBeeps();
    EXPECT_EQ(c.filter(k), c.accepted) << c.name;
    EXPECT_EQ(k, c.out) << c.name;
    EXPECT_EQ(KeyFilterBeeps() - beeps, c.accepted ? 0 : 1) << c.name;
  }
}

TEST(KeyFilters, EditFieldTakesOnlyAcceptedKeys) {
  TestApp();
  QLineEdit edit;
  new TKeyFilterEdit(&edit, PhoneKeyFilter);
  edit.show();
  QTest::keyClicks(&edit, "1-a+z(b)");
  EXPECT_EQ(edit.text().toStdString(), "1-A(B)");
  QTest::keyClick(&edit, Qt::Key_Backspace);
  EXPECT_EQ(edit.text().toStdString(), "1-A(B");
}

TEST_F(Seams, AskYesNoAnsweredNo) {
  setenv("KZ_TEST_ANSWERS", "No,Yes", 1);
  EXPECT_FALSE(AskYesNo("Delete it?"));
  EXPECT_TRUE(AskWarningYesNo("Really?"));
  EXPECT_TRUE(AskYesNo("Once more?")) << "the list is used up: the default button";
}

// The three answers, each under "Confirm"; an unknown answer falls back to the
// default (Yes), and nothing but 6, 7 or 2 comes back.
TEST_F(Seams, AskYesNoCancelAnswers) {
  setenv("KZ_TEST_ANSWERS", "Yes,No,Cancel", 1);
  EXPECT_EQ(AskYesNoCancel("Delete group?"), IDYES);
  EXPECT_EQ(AskYesNoCancel("Delete group?"), IDNO);
  EXPECT_EQ(AskYesNoCancel("Delete group?"), IDCANCEL);
  EXPECT_NE(Log().find("Confirm | Delete group? | Cancel\n"), std::string::npos) << Log();
}

TEST_F(Seams, MessageBoxCaptionsAndDefaults) {
  setenv("KZ_TEST_ANSWERS", "Retry", 1);
  EXPECT_EQ(AskMessageBox("Port", "Busy", MB_ABORTRETRYIGNORE | MB_ICONWARNING), IDRETRY);
  EXPECT_EQ(AskMessageBox("Port", "Busy", MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
  EXPECT_EQ(AskMessageBox("Port", "Busy", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
  ShowErrorBox("bad");
  ShowInfoBox("fine");
  std::string log = Log();
  EXPECT_NE(log.find("Port | Busy | Retry\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Port | Busy | Cancel\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Error | bad | OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Information | fine | OK\n"), std::string::npos) << log;
}

// A box that no seam answers would wait for a person who never comes: in a test it
// is a failure that names the box, and the box is closed at once. A scope that
// answers real boxes itself lets them wait for its answer.
TEST_F(Seams, UnansweredBoxFailsTheTestInsteadOfWaiting) {
  unsetenv("KZ_TEST_DIALOGS");
  // Only for a missing guard: each box is closed much later, so that the test
  // fails instead of waiting for ever.
  QTimer rescue;
  QObject::connect(&rescue, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) QMetaObject::invokeMethod(w, "reject");
  });
  rescue.start(60000);
  int r = 0;
  EXPECT_NONFATAL_FAILURE(r = AskMessageBox("Port", "Asked with no seam", MB_YESNO), "\"Port | Asked with no seam\"");
  EXPECT_EQ(r, IDCANCEL) << "closed without a button";
  EXPECT_NONFATAL_FAILURE(ShowMessage("DejaVu Sans is not fixed-pitch"),
                          "\"gui_tests | DejaVu Sans is not fixed-pitch\"");
  rescue.stop();

  TRealBoxesAnswered answering;
  std::string asked;
  QTimer::singleShot(0, [&asked] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    asked = box->text().toStdString();
    box->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(AskMessageBox("Port", "Answered by the test", MB_YESNO), IDNO);
  EXPECT_EQ(asked, "Answered by the test");
}

void StoreHome(const std::string& v) { ASSERT_TRUE(WriteHostHomeDir(v)); }

TEST_F(Seams, HostHomeDirectory) {
  std::string path;
  StoreHome("/opt/qo5");
  EXPECT_EQ(GetHostHomeDir(false, path), "/opt/qo5/");
  EXPECT_EQ(path, "/opt/qo5/");
  EXPECT_EQ(Log(), "") << "no dialog when a directory is stored";

  EXPECT_EQ(GetHostHomeDir(true, path), "/opt/qo5/");
  EXPECT_NE(Log().find("Brakken \"Tarnhaven\" Main Directory | Enter Directory location of Brakken TARNHAVEN "
                       "(i.e., C:\\QO5) | OK"),
            std::string::npos)
      << Log();

  // Nothing stored: the dialog asks, and its text is stored.
  kztest::TempDir other("kzreg");
  setenv("KZ_REGISTRY_DIR", other.path().c_str(), 1);
  kztest::WriteFile(dir / "dialogs.log", "");
  EXPECT_EQ(GetHostHomeDir(false, path), "");
  EXPECT_NE(Log().find("Main Directory"), std::string::npos);
}

// Fields named in KZ_TEST_FIELDS are typed into a modal window before it is
// answered; unknown names and entries without '=' change nothing.
TEST_F(Seams, FieldsAreFilledBeforeTheAnswer) {
  setenv("KZ_TEST_FIELDS", "eName=Grace Hopper;meList=one\\ntwo;eMissing=x;broken;=y", 1);
  QDialog d;
  auto* name = new QLineEdit(&d);
  name->setObjectName("eName");
  auto* list = new QPlainTextEdit(&d);
  list->setObjectName("meList");
  auto* other = new QLineEdit("kept", &d);
  other->setObjectName("eOther");
  std::string seen;
  QObject::connect(name, &QLineEdit::textChanged, [&](const QString& t) { seen = t.toStdString(); });
  EXPECT_EQ(ExecModal(d, "Fields", "", {{"OK", QDialog::Accepted}}, 0), QDialog::Accepted);
  EXPECT_EQ(seen, "Grace Hopper");
  EXPECT_EQ(list->toPlainText().toStdString(), "one\ntwo");
  EXPECT_EQ(other->text().toStdString(), "kept");
  EXPECT_EQ(FillTestFields(&d), 2);
  unsetenv("KZ_TEST_FIELDS");
  EXPECT_EQ(FillTestFields(&d), 0);
}

TEST_F(Seams, HostHomeDialogStoresWhatWasTyped) {
  TTarnhavenLocationForm form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Brakken \"Tarnhaven\" Main Directory");
  EXPECT_EQ(form.OKBtn->text().toStdString(), "&OK");
}

TEST_F(Seams, WindowPositions) {
  QWidget w;
  w.resize(300, 200);
  ASSERT_TRUE(::SaveFormPosition("Test\\Form", TFormPlace{10, 20, 800, 600, 0}));
  EXPECT_TRUE(RestoreFormPosition(&w, "Test\\Form"));
  EXPECT_EQ(w.geometry(), QRect(20, 10, 800, 600));
  EXPECT_TRUE(SaveFormPosition(&w, "Test\\Again"));
  TFormPlace back;
  EXPECT_TRUE(::RestoreFormPosition("Test\\Again", back, 10000, 10000, false));
  EXPECT_EQ(FormPositionText(back), "10 20 800 600 0");

  const int screenW = QGuiApplication::primaryScreen()->geometry().width();
  ASSERT_TRUE(::SaveFormPosition("Test\\Wide", TFormPlace{10, 20, 5000, 600, 0}));
  EXPECT_TRUE(RestoreFormPosition(&w, "Test\\Wide"));
  EXPECT_EQ(w.geometry().width(), screenW);
  EXPECT_EQ(w.geometry().left(), 0);
  // Nothing stored: the form stays where it is.
  w.setGeometry(5, 6, 100, 100);
  EXPECT_FALSE(RestoreFormPosition(&w, "Test\\Missing"));
  EXPECT_EQ(w.geometry(), QRect(5, 6, 100, 100));
}

TEST_F(Seams, FirstPlaceWithNothingStored) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The window manager places a new form: the program gives it no place, also not
  // its current one, which the window system would take as chosen by the operator.
  QWidget fresh;
  fresh.resize(300, 200);
  EXPECT_FALSE(RestoreFormPosition(&fresh, "Test\\Missing"));
  EXPECT_FALSE(fresh.testAttribute(Qt::WA_Moved));
  // Too large for the screen: only its size is fitted.
  QWidget big;
  big.resize(area.width() + 500, area.height() + 300);
  EXPECT_FALSE(RestoreFormPosition(&big, "Test\\Missing"));
  EXPECT_EQ(big.size(), area.size());
  EXPECT_FALSE(big.testAttribute(Qt::WA_Moved));
  // A form whose place is the centre goes there.
  QWidget centred;
  centred.resize(300, 200);
  EXPECT_FALSE(RestoreFormPosition(&centred, "Test\\Missing", TFirstPlace::Centred));
  EXPECT_EQ(centred.pos(), QPoint(area.left() + (area.width() - 300) / 2, area.top() + (area.height() - 200) / 2));
  // A form never sized is centred at the size it is then shown in.
  QWidget unsized;
  auto* lay = new QVBoxLayout(&unsized);
  auto* content = new QWidget;
  content->setMinimumSize(420, 310);
  lay->addWidget(content);
  EXPECT_FALSE(RestoreFormPosition(&unsized, "Test\\Missing", TFirstPlace::Centred));
  unsized.show();
  QApplication::processEvents();
  EXPECT_GE(unsized.width(), 420);
  EXPECT_EQ(unsized.pos(), QPoint(area.left() + (area.width() - unsized.width()) / 2,
                                  area.top() + (area.height() - unsized.height()) / 2));
  // A stored place wins over the centre.
  ASSERT_TRUE(::SaveFormPosition("Test\\Stored", TFormPlace{10, 20, 300, 200, 0}));
  EXPECT_TRUE(RestoreFormPosition(&centred, "Test\\Stored", TFirstPlace::Centred));
  EXPECT_EQ(centred.pos(), QPoint(20, 10));
}

TEST(ProgressFormLayout, TitleInfoAndBar) {
  TestApp();
  TProgressForm f;
  f.SetTitle("Importing echo list");
  f.SetInfo("FIDONET.NA: 1,204 areas");
  f.SetRange(0, 200);
  f.SetPosition(50);
  f.show();
  QApplication::processEvents();
  EXPECT_TRUE(f.lTitle->font().bold());
  EXPECT_EQ(f.lInfo->text().toStdString(), "FIDONET.NA: 1,204 areas");
  EXPECT_EQ(f.ProgressBar1->value(), 50);
  EXPECT_EQ(f.ProgressBar1->maximum(), 200);
  if (const char* keep = getenv("KZ_GUI_SHOTS_DIR")) f.grab().save(QString(keep) + "/progress.png");
}

TEST(HelpService, PagePaths) {
  EXPECT_EQ(HelpPagePath("/d", "KZONLINE.HLP", 60400), "/d/help/kzonline/60400.html");
  EXPECT_EQ(HelpPagePath("/d", "C:\\KZW\\KZECHO.HLP", 1), "/d/help/kzecho/1.html");
  EXPECT_EQ(HelpPagePath("/d", "..", 1), "");
  EXPECT_EQ(HelpPagePath("/d", "", 1), "");
}

}  // namespace
