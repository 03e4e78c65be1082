// "Define Security Values and Flags" (TDefineSecurityForm, from "&Security
// Setup..." of the main window) and its value editor TEditSecurityValueForm.
// What they decide is SecuritySetupModel (config/core/secsetup.h).
#pragma once
#include <string>

#include <QDialog>

#include "config/core/secsetup.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

class TEditSecurityValueForm : public QDialog {
  Q_OBJECT
 public:
  explicit TEditSecurityValueForm(QWidget* parent = nullptr);
  // The OK check: the value must be empty or 0 to 65535.
  bool FormCloseQuery();

  QLineEdit *eSecLabel, *eSecValue;
  QPushButton *OKBtn, *CancelBtn;

 public slots:
  void OKBtnClick();
};

class TDefineSecurityForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 23000;
  static constexpr int kValuesHelp = 23100;
  static constexpr int kFlagsHelp = 23200;
  static constexpr const char* kCaption = "Define Security Values and Flags";
  static constexpr const char* kProgressTitle = "Updating Database Securities...";

  explicit TDefineSecurityForm(const std::string& systemDir, QWidget* parent = nullptr);
  // The OK: both files written; false (the error shown, the window kept) when one cannot be.
  bool OKButtonCheck();

  SecuritySetupModel Model;
  QTabWidget* PageControl1;
  QWidget *ValuesPage, *FlagsPage;
  QTableWidget *ValuesGrid, *FlagsGrid;
  QPushButton *EditSecButton, *AddSecButton, *DeleteSecButton, *SortSecButton;
  QPushButton *OKButton, *CancelButton, *HelpButton;

 public slots:
  void FormCreate();
  void EditSecButtonClick();
  void ValuesGridDblClick();
  void AddSecButtonClick();
  void DeleteSecButtonClick();
  void SortSecButtonClick();
  void OKButtonClick();
  void HelpButtonClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;  // ValuesGridKeyPress

 private:
  void ShowValues();
  void ReadFlagRows();
  // Runs the value editor on the model's selected row; true on OK.
  bool RunEditor(const char* caption, std::string& label, std::string& level);
  void Reapply(uint16_t oldLevel, uint16_t newLevel);
};
