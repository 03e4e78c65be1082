// TNodelistSetupForm, "Nodelist Setup": the compiler options and the nodelist
// definitions of KZNLDEF.DAT; TNlDefEditForm edits one definition (decisions
// in config/core/nlsetup.h).
#pragma once
#include <QDialog>
#include <string>

#include "config/core/nlsetup.h"

class KZConfigDoc;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;

class TNlDefEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 33000;

  TNlDefEditForm(const std::string& systemDir, QWidget* parent = nullptr);
  void Show(const NlDefEditModel& m);
  NlDefEditModel Fields() const;
  // The archiver entry chosen ("" when none).
  std::string ArchiverEntry() const;
  // The OK's checks; a refusal is shown and its field focused.
  bool FormCloseQuery();

  QLineEdit *eDomain, *eRawList, *eRawDiff, *eLocation;
  QRadioButton *rbMailer, *rbTic;
  QCheckBox *cbDeleteDiff, *cbDeleteList, *cbCompress;
  QComboBox* eArchiver;

 private:
  std::string systemDir_;
};

class TNodelistSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 33000;
  static constexpr int kOptionsHelp = 33100;
  static constexpr int kDefinitionsHelp = 33200;

  TNodelistSetupForm(KZConfigDoc& doc, const std::string& systemDir, QWidget* parent = nullptr);
  // The OK: the options fit, KZNLDEF.DAT is rewritten, then the options are
  // stored; false (message shown, window kept) otherwise.
  bool FormClose();
  NodelistSetupModel& Model() { return model_; }

  QTabWidget* PageControl1;
  QWidget *CompilerOptions, *NodelistDefinitions;
  QLineEdit *ePath, *eExclude, *eIntl, *eCountry;
  QCheckBox *cbAutoCompile, *cbSysopIndex;
  QTableWidget* StringGrid1;
  QPushButton *EditButton, *DeleteButton, *NewButton, *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void EditButtonClick();
  void StringGrid1DblClick();
  void DeleteButtonClick();
  void NewButtonClick();
  void HelpButtonClick();
  void OKBtnClick();

 private:
  void ShowRows();
  bool EditDefinition(TNlDefRec& rec);
  KZConfigDoc& doc_;
  std::string systemDir_;
  NodelistSetupModel model_;
};
