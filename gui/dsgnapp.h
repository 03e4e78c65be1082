// dsgnapp: TDesignApp, the application's properties and events placed on a
// form: the values set on the component are applied to the application when
// the form is loaded (Loaded), and read back from the application after.
//
// What each value does under Qt:
//   Title          the application's title, kept for the program (window
//                  captions stay exactly as the windows set them)
//   HelpFile       the file the program's help requests name (AppHelp)
//   HintColor      the tooltip background; a system colour (0x80xxxxxx) keeps
//                  the palette's own tooltip colour
//   ShowHint       false: no tooltips in the application
//   HintHidePause  how long a tooltip stays, in milliseconds
//   HintPause, HintShortPause, ShowMainForm, UpdateFormatSettings,
//   UpdateMetricSettings   kept for the program, which reads them
// Events raised: OnActivate, OnDeactivate (the application gains or loses the
// focus), OnMinimize, OnRestore (a top-level window is minimised or restored),
// OnHint (a status tip changes), OnShowHint (before a tooltip shows; it may
// change the text or refuse it), OnHelp (AppHelp asks it first). OnException,
// OnIdle and OnMessage are kept for the program: Qt has no such hooks.
#pragma once
#include <cstdint>
#include <functional>

#include <QObject>
#include <QString>

struct TAppProperties {
  QString HelpFile;
  uint32_t HintColor = 0x80000018;  // the system's info-tip background
  int HintHidePause = 2500;
  int HintPause = 500;
  int HintShortPause = 50;
  bool ShowHint = true;
  bool ShowMainForm = true;
  QString Title;
  bool UpdateFormatSettings = true;
  bool UpdateMetricSettings = true;

  std::function<void()> OnActivate, OnDeactivate, OnIdle, OnMinimize, OnRestore;
  std::function<void(const QString& message)> OnException;
  // True when it handled the request.
  std::function<bool(int context)> OnHelp;
  std::function<void(const QString& hint)> OnHint;
  // May change the text; false suppresses the tooltip.
  std::function<bool(QString& hint)> OnShowHint;
  std::function<bool(int message, intptr_t wParam, intptr_t lParam)> OnMessage;
};

// The application object's values (as TDesignApp last applied them).
const TAppProperties& Application();
// A help request at the application's help file: OnHelp first, then the help
// service. True when it was handled or a page was opened.
bool AppHelp(int context);

class TDesignApp : public QObject {
  Q_OBJECT
 public:
  explicit TDesignApp(QObject* owner);

  // The stored values, set before Loaded.
  TAppProperties Values;
  // Applies every stored value to the application (the form is loaded).
  void Loaded();
  // Run time: stores the values and applies them at once.
  void Set(const TAppProperties& values);
  // The application's current values.
  const TAppProperties& Current() const { return Application(); }
};
