// TTrayIcon over a recording backend, the Qt backend without a system tray, and
// TDesignApp applying its values to the application.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolTip>

#include "gui/cmptrayicon.h"
#include "gui/dsgnapp.h"
#include "gui/tests/guiapp.h"

namespace {

// Kept outside the backend, which belongs to the tray, so the log can still be read after the tray
// is destroyed.
struct Calls {
  std::vector<std::string> Log;
  int Popups = 0;
  // The result FakeTray::Add returns; false plays a desktop without a notification area.
  bool Available = true;
};

// Records each request as a line of text instead of showing an icon, so a test can compare the
// calls and their order.
class FakeTray : public ITrayBackend {
 public:
  explicit FakeTray(Calls& c) : c_(c) {}
  bool Add(const QIcon&, const QString& tip) override {
    c_.Log.push_back("add " + tip.toStdString());
    return c_.Available;
  }
  void Modify(int flags, const QIcon&, const QString& tip) override {
    c_.Log.push_back("modify " + std::to_string(flags) + " " + tip.toStdString());
  }
  void Delete() override { c_.Log.push_back("delete"); }
  // Only counted: a real popup menu would wait for an operator.
  void Popup(QMenu*) override { ++c_.Popups; }

 private:
  // A reference, so the Calls object must outlive the tray. The tests declare it before the tray
  // for that reason.
  Calls& c_;
};

std::unique_ptr<TTrayIcon> MakeTray(Calls& c) {
  // The application must exist before the tray is built, because the tray already has an icon when
  // it is created.
  TestApp();
  return std::make_unique<TTrayIcon>(nullptr, std::make_unique<FakeTray>(c));
}

TEST(TrayIcon, SameValueTwiceSendsOneUpdate) {
  Calls c;
  auto tray = MakeTray(c);
  ASSERT_FALSE(tray->Icon().isNull());  // the start icon
  tray->SetEnabled(true);
  tray->SetEnabled(true);
  tray->SetHint("Vantorim Ravelo");
  tray->SetHint("Vantorim Ravelo");
  // The first entry is the add with a still empty tip. The repeated SetEnabled and SetHint calls
  // leave no entry, because the value did not change.
  EXPECT_EQ(c.Log, (std::vector<std::string>{"add ", "modify 4 Vantorim Ravelo"}));
  EXPECT_TRUE(tray->Shown());
}

TEST(TrayIcon, DisabledIconIsNeverAddedAndEnabledFalseRemovesIt) {
  Calls c;
  auto tray = MakeTray(c);
  tray->SetHint("tip");
  tray->SetIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
  // rfind with position 0 tests for a prefix. Other requests are allowed while the icon is
  // disabled, only an add is not.
  for (const std::string& call : c.Log) EXPECT_NE(call.rfind("add", 0), 0u) << call;
  EXPECT_FALSE(tray->Shown());

  tray->SetEnabled(true);
  // The hint set while the icon was hidden was kept and goes out with the add, with no separate
  // update after it.
  EXPECT_EQ(c.Log.back(), "add tip");
  tray->SetEnabled(false);
  EXPECT_EQ(c.Log.back(), "delete");
  EXPECT_FALSE(tray->Shown());
  // Destroying a hidden icon sends nothing more.
  const size_t before = c.Log.size();
  tray.reset();
  EXPECT_EQ(c.Log.size(), before);
}

TEST(TrayIcon, ShownIconIsRemovedOnDestruction) {
  Calls c;
  auto tray = MakeTray(c);
  tray->SetEnabled(true);
  tray.reset();
  EXPECT_EQ(c.Log.back(), "delete");
}

TEST(TrayIcon, NoNotificationAreaShowsNothingAndFailsNothing) {
  Calls c;
  c.Available = false;
  auto tray = MakeTray(c);
  tray->SetEnabled(true);
  EXPECT_FALSE(tray->Shown());
  // A failed add leaves the icon not shown, so the next change is sent as another add and not as a
  // modify. The icon can thus still appear once a notification area exists.
  tray->SetHint("again");  // tries to add again; still nothing shown
  EXPECT_FALSE(tray->Shown());
  EXPECT_EQ(c.Log, (std::vector<std::string>{"add ", "add again"}));
}

TEST(TrayIcon, MouseActions) {
  struct Case {
    const char* what;
    TTrayMouse action;
    bool menu, autoShow;
    std::string event;  // the event raised
    int firstItemRuns, popups;
    // Whether the first menu item is the menu's default item after the action.
    bool defaultSet;
  };
  const std::vector<Case> cases = {
      {"right click without a menu only raises the event", TTrayMouse::RightDown, false, true, "right", 0, 0, false},
      {"right click with a menu pops it up, first item default", TTrayMouse::RightDown, true, true, "right", 0, 1,
       true},
      {"right click without AutoShow: no default item", TTrayMouse::RightDown, true, false, "right", 0, 1, false},
      {"double click runs the first item with AutoShow", TTrayMouse::LeftDoubleClick, true, true, "double", 1, 0,
       false},
      {"double click without AutoShow: the event alone", TTrayMouse::LeftDoubleClick, true, false, "double", 0, 0,
       false},
      {"double click without a menu", TTrayMouse::LeftDoubleClick, false, true, "double", 0, 0, false},
      {"left click", TTrayMouse::LeftDown, true, true, "left", 0, 0, false},
      {"mouse move", TTrayMouse::Move, true, true, "move", 0, 0, false},
  };
  // A new tray and menu for each case, so that a default item or a count from one case cannot
  // reach the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Calls c;
    auto tray = MakeTray(c);
    std::vector<std::string> events;
    tray->OnLeftBtnClick = [&](TTrayIcon* s) {
      EXPECT_EQ(s, tray.get());
      events.push_back("left");
    };
    tray->OnLeftBtnDblClick = [&](TTrayIcon*) { events.push_back("double"); };
    tray->OnRightBtnClick = [&](TTrayIcon*) { events.push_back("right"); };
    tray->OnMouseMove = [&](TTrayIcon*) { events.push_back("move"); };
    QMenu menu;
    int firstRuns = 0, secondRuns = 0;
    QObject::connect(menu.addAction("Show"), &QAction::triggered, [&] { ++firstRuns; });
    QObject::connect(menu.addAction("Exit"), &QAction::triggered, [&] { ++secondRuns; });
    // In the cases without a menu PopupMenu keeps its initial value; the menu still exists, so its
    // counters and default item can be checked alike.
    if (k.menu) tray->PopupMenu = &menu;
    tray->AutoShow = k.autoShow;
    // Called directly, in the place of a backend that reports a mouse event.
    tray->Mouse(k.action);
    EXPECT_EQ(events, std::vector<std::string>{k.event});
    EXPECT_EQ(firstRuns, k.firstItemRuns);
    // AutoShow runs the first item and no other.
    EXPECT_EQ(secondRuns, 0);
    EXPECT_EQ(c.Popups, k.popups);
    // defaultAction() is null when none was set, so the comparison is then false.
    EXPECT_EQ(menu.defaultAction() == menu.actions().first(), k.defaultSet);
  }
}

TEST(TrayIcon, QtBackendWithoutSystemTray) {
  TestApp();
  // The checks below hold only without a tray; on a desktop that has one the icon would be shown.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  TTrayIcon tray(nullptr);
  tray.SetHint("Vantorim Ravelo");
  tray.SetEnabled(true);
  EXPECT_FALSE(tray.Shown());
  tray.SetEnabled(false);
  EXPECT_FALSE(tray.Shown());
}

TEST(DesignApp, LoadedAppliesTheStoredValues) {
  TestApp();
  // The properties and the tooltip palette belong to the whole application and outlive this test.
  // Both are saved here and put back at the end.
  const TAppProperties before = Application();
  const QPalette tipPalette = QToolTip::palette();
  TDesignApp app(nullptr);
  // The defaults of a fresh component.
  EXPECT_EQ(app.Values.HintColor, 0x80000018u);
  EXPECT_EQ(app.Values.HintHidePause, 2500);
  EXPECT_EQ(app.Values.HintPause, 500);
  EXPECT_EQ(app.Values.HintShortPause, 50);
  EXPECT_TRUE(app.Values.ShowHint);
  EXPECT_TRUE(app.Values.ShowMainForm);
  EXPECT_TRUE(app.Values.Title.isEmpty());

  app.Values.Title = "KZONLINE";
  app.Values.HelpFile = "KZONLINE.HLP";
  // Red is the lowest byte: 0x00FFFF has blue 00, green FF and red FF, which is QColor(255, 255,
  // 0) below.
  app.Values.HintColor = 0x00FFFF;  // yellow, 0x00BBGGRR
  std::vector<std::string> events;
  app.Values.OnHint = [&](const QString& h) { events.push_back("hint " + h.toStdString()); };
  app.Values.OnShowHint = [&](QString& h) {
    events.push_back("show " + h.toStdString());
    // The handler is still called and recorded, but its false keeps the tooltip from being shown.
    return false;  // refused
  };
  app.Values.OnHelp = [&](int ctx) {
    events.push_back("help " + std::to_string(ctx));
    return true;
  };
  app.Values.OnMinimize = [&] { events.push_back("minimize"); };
  app.Values.OnRestore = [&] { events.push_back("restore"); };
  // Nothing reaches the application before the form is loaded.
  EXPECT_NE(Application().Title, "KZONLINE");
  // A marker value: if Loaded wrote the display name, the comparison below would show it.
  QGuiApplication::setApplicationDisplayName("left alone");
  app.Loaded();
  EXPECT_EQ(app.Current().Title, "KZONLINE");
  // The title never becomes the display name: the window system would append it to
  // every caption.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "left alone");
  EXPECT_EQ(Application().HelpFile, "KZONLINE.HLP");
  EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), QColor(255, 255, 0));

  QPushButton w("x");
  w.setToolTip("a tip");
  w.show();
  // The status tip and tooltip events are sent by hand, so the test needs no mouse movement and no
  // hover delay.
  QStatusTipEvent st("on the status line");
  QApplication::sendEvent(&w, &st);
  QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), w.mapToGlobal(QPoint(1, 1)));
  QApplication::sendEvent(&w, &tip);
  EXPECT_TRUE(AppHelp(60100));
  w.showMinimized();
  // The events are processed after each change of state, so minimizing and restoring are reported
  // separately and in this order.
  QApplication::processEvents();
  w.showNormal();
  QApplication::processEvents();
  EXPECT_EQ(events, (std::vector<std::string>{"hint on the status line", "show a tip", "help 60100", "minimize",
                                              "restore"}));

  // Without hints no tooltip is asked for at all.
  TAppProperties off = app.Values;
  off.ShowHint = false;
  app.Set(off);
  events.clear();
  QApplication::sendEvent(&w, &tip);
  EXPECT_TRUE(events.empty());
  app.Set(before);
  QToolTip::setPalette(tipPalette);
}

}  // namespace
