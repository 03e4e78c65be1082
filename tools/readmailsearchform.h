// The reader window's side of the search and the marks: the progress window of
// a search or marking run over gui/'s TProgressForm.
#pragma once
#include <QPointer>

#include "gui/progressform.h"
#include "tools/eventpump.h"
#include "tools/readmailsearch.h"

class QTreeWidgetItem;
class QWidget;

// ListView1Compare: two result rows compare by their date text, without regard
// to case. The list is never sorted, so its rows stay in result order.
int ListView1Compare(const QTreeWidgetItem& a, const QTreeWidgetItem& b);

// While a run lasts, the reader's menus and controls are disabled (only the
// progress window's Cancel stays live) and the message loop runs at most once
// per 50 ms of work. The reader's command handlers bracket each command with
// BeginCommand and EndCommand: the reader stays disabled until the command that
// ran has returned (filling the result list also lets the loop run), and when
// the reader is closed meanwhile (the end of the session) the run is cancelled
// and the reader is freed only after the command returned, since the command
// works on its state.
class TReaderProgressWindow final : public TReaderProgress {
 public:
  // OWNER is the reader window; its menu bar and central widget are disabled
  // while a run lasts.
  explicit TReaderProgressWindow(QWidget* owner);
  ~TReaderProgressWindow() override;

  void BeginCommand() { ++depth_; }
  void EndCommand();

  void Open(const std::string& title, const std::string& info) override;
  void SetInfo(const std::string& info) override;
  void SetPosition(int position) override;
  void Pump() override;
  bool Cancelled() override;
  void Close() override;
  // The window of the run that lasts, else null.
  TProgressForm* Form() const { return form_; }

 private:
  friend class TOwnerGuard;
  // Disables the owner and watches it, once per command.
  void Hold();
  void Release();

  QWidget* owner_;
  QObject* guard_ = nullptr;
  QPointer<TProgressForm> form_;
  QPointer<QWidget> focus_;  // where the focus was before the owner was disabled
  TEventPump pump_;
  int depth_ = 0;
  bool held_ = false;
  bool cancelled_ = false;   // the owner was closed during the run
  bool freeLater_ = false;   // the owner was to be freed during the run
};
