/*
 * Keeps one process-wide set of application values and carries it into Qt. Loaded and Set both go
 * through Apply, which overwrites the shared set, passes on the help file and tooltip colour, and
 * hooks the application object. The event filter and the state connection read the shared set at
 * each event, so a later Set takes effect without new hooks.
 */
#include "gui/dsgnapp.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QHelpEvent>
#include <QPalette>
#include <QStatusTipEvent>
#include <QToolTip>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include "gui/helpservice.h"

namespace {

TAppProperties& AppValues() {
  static TAppProperties values;
  return values;
}

// Carries the values into the application's events: tooltips, status tips,
// window state changes.
class TAppFilter : public QObject {
 public:
  explicit TAppFilter(QObject* parent) : QObject(parent) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    const TAppProperties& app = AppValues();
    switch (ev->type()) {
      case QEvent::ToolTip: {
        auto* w = qobject_cast<QWidget*>(obj);
        if (w == nullptr) break;
        // True ends the event here, so the widget shows no tooltip either.
        if (!app.ShowHint) return true;
        QString text = w->toolTip();
        // Without a text of its own the widget gets the event, as item views need for their items'
        // tooltips; OnShowHint is not asked then.
        if (text.isEmpty()) break;
        if (app.OnShowHint && !app.OnShowHint(text)) return true;
        QToolTip::showText(static_cast<QHelpEvent*>(ev)->globalPos(), text, w, {}, app.HintHidePause);
        return true;
      }
      case QEvent::StatusTip:
        if (app.OnHint) app.OnHint(static_cast<QStatusTipEvent*>(ev)->tip());
        break;
      case QEvent::WindowStateChange: {
        auto* w = qobject_cast<QWidget*>(obj);
        if (w == nullptr || !w->isWindow()) break;
        // Only a change of the minimized bit counts: going from maximized to normal raises neither
        // event.
        const bool was = (static_cast<QWindowStateChangeEvent*>(ev)->oldState() & Qt::WindowMinimized) != 0;
        const bool is = w->isMinimized();
        if (!was && is && app.OnMinimize) app.OnMinimize();
        if (was && !is && app.OnRestore) app.OnRestore();
        break;
      }
      default:
        break;
    }
    return QObject::eventFilter(obj, ev);
  }
};

void Apply(const TAppProperties& values) {
  // Stored even when there is no QApplication yet; the Qt side then waits for a later Apply.
  AppValues() = values;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  if (!values.HelpFile.isEmpty()) SetProgramHelpFile(values.HelpFile.toStdString());
  // The title is not made Qt's display name: the window system would append it to
  // every window's caption, and captions are the windows' own.
  if ((values.HintColor & 0xFF000000u) == 0) {
    // 0x00BBGGRR
    const uint32_t c = values.HintColor;
    QPalette pal = QToolTip::palette();
    // The low byte is red: 0x00E1FFFF gives red 255, green 255, blue 225.
    pal.setColor(QPalette::ToolTipBase, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    QToolTip::setPalette(pal);
  }
  // One filter and one state connection per application.
  static QObject* installedOn = nullptr;
  // A second filter would raise OnHint, OnMinimize and OnRestore twice for one event.
  if (installedOn != app) {
    installedOn = app;
    app->installEventFilter(new TAppFilter(app));
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app, [](Qt::ApplicationState s) {
      const TAppProperties& v = AppValues();
      // Any state but active counts as a loss of focus, so going from inactive to hidden raises
      // OnDeactivate again.
      if (s == Qt::ApplicationActive && v.OnActivate) v.OnActivate();
      if (s != Qt::ApplicationActive && v.OnDeactivate) v.OnDeactivate();
    });
  }
}

}  // namespace

const TAppProperties& Application() { return AppValues(); }

bool AppHelp(int context) {
  const TAppProperties& app = AppValues();
  if (app.OnHelp && app.OnHelp(context)) return true;
  return ShowHelp(app.HelpFile.toStdString(), context);
}

TDesignApp::TDesignApp(QObject* owner) : QObject(owner) {}

void TDesignApp::Loaded() { Apply(Values); }

void TDesignApp::Set(const TAppProperties& values) {
  Values = values;
  Apply(Values);
}
