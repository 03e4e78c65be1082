// TGenSetupForm, "General Setup": where the host lives, the idle caller's drop
// time, the caller detection switches and the display files (their decisions
// in config/core/basicsetup.h).
#pragma once
#include <QDialog>

#include "config/core/basicsetup.h"

class KZConfigDoc;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

class TGenSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 21000;
  static constexpr int kOptionsHelp = 21200;
  static constexpr int kPresentationHelp = 21300;

  explicit TGenSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: checks and stores into the configuration; false (message shown,
  // field focused) when a text is refused.
  bool FormCloseQuery();

  QTabWidget* PageControl1;
  QWidget *BrakkenOptions, *Presentation;
  QLineEdit *eBrakkenPath, *eAutoDropTime;
  QCheckBox *cbNavigator, *cbAnsi, *cbRip, *cbIemsi;
  QLineEdit* eDisplay[4];
  QPushButton* EditBtn[4];
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void HelpBtnClick();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void OKBtnClick();

 private:
  TGenSetupModel Model() const;
  void EditDisplayFile(int i);
  KZConfigDoc& doc_;
};
