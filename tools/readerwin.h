// readerwin: the mail reader's windows as the tool bar opens them. The tool
// bar knows the reader only through this factory, which the mail reader
// fills in; until a factory is given, the Editor command ends after the
// user's login.
#pragma once

class QWidget;
struct TLoginData;

class TReaderWindows {
 public:
  virtual ~TReaderWindows() = default;
  // A new reader window owned by Owner for the logged-in user; null when its
  // creation failed (the reader has shown its own message then).
  virtual QWidget* Create(QWidget* Owner, const TLoginData& Login) = 0;
  // Shows a reader window normally and brings it to the front.
  virtual void Show(QWidget* Reader) = 0;
  // Closes every reader window, the last made first.
  virtual void CloseAll() = 0;
};
