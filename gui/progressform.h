// TProgressForm: the small window of a running job in the GUI programs: a panel with
// a bold title, an information line and a progress bar.
#pragma once
#include <string>

#include <QWidget>

class QFrame;
class QLabel;
class QProgressBar;

class TProgressForm : public QWidget {
  Q_OBJECT
 public:
  explicit TProgressForm(QWidget* Parent = nullptr);
  void SetTitle(const std::string& Text);
  void SetInfo(const std::string& Text);
  void SetRange(int Min, int Max);
  void SetPosition(int Position);

  QFrame* Panel1;
  QLabel* lTitle;
  QLabel* lInfo;
  QProgressBar* ProgressBar1;
};
