// freqwin: TFileRequestForm, the line window's test request ("Simulate a
// Remote File Request to your System"): the remote's address, its connect
// speed and two switches, the requested names, and the response the remote
// would get. The request runs through the plain class of mailer/freqform on
// the copy the line published, so the live line is neither read nor changed.
#pragma once
#include <string>

#include <QDialog>

#include "mailer/freqform.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
struct TNodeRec;

class TFileRequestForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 40000;
  TFileRequestForm(TNodeRec* Line, QWidget* Parent = nullptr);
  // Shown modally (the test seams answer it with Close).
  int Run();
  void FormShow();
  // Start: runs the request text; false when the box is empty.
  bool Button1Click();
  void HelpButtonClick();
  const TFreqTestResult& LastResult() const { return last_; }

  QLineEdit* eAddress;
  QLineEdit* eSpeed;
  QCheckBox* cbKzOnly;
  QCheckBox* cbSecured;
  QPlainTextEdit* meRequest;
  QLabel* lResponse;
  QListWidget* lbResponse;
  QPushButton* Button1;
  QPushButton* HelpButton;
  QPushButton* CloseButton;

 private:
  TNodeRec* line_;
  TFreqTestResult last_;
};
