// TProgressForm: the small window of a running job in the GUI programs: a panel with
// a bold italic title, an information line (both centred) and a progress bar;
// borderless and on top of the program's windows. With a "Cancel" button
// (searches and marking runs) a click sets Cancelled and disables the button; the
// job reads Cancelled between steps. The operator cannot close the window (a close
// request beeps and is refused); its owner, the job, hides or deletes it.
#pragma once
#include <string>

#include <QWidget>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

class TProgressForm : public QWidget {
  Q_OBJECT
 public:
  explicit TProgressForm(QWidget* Parent = nullptr, bool WithCancel = false);
  void SetTitle(const std::string& Text);
  void SetInfo(const std::string& Text);
  void SetRange(int Min, int Max);
  void SetPosition(int Position);

  void bCancelClick();

  QFrame* Panel1;
  QLabel* lTitle;
  QLabel* lInfo;
  QProgressBar* ProgressBar1;
  QPushButton* bCancel = nullptr;  // only with WithCancel
  bool Cancelled = false;

 protected:
  void closeEvent(QCloseEvent* e) override;
};
