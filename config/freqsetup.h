// TFileRequestSetupForm, "File Request Setup": the request limits, the request
// paths of KZFREQ.DAT, the magic names of KZMAGIC.DAT and the response
// template; TFreqEditForm edits one request path (decisions in
// config/core/freqsetup.h).
#pragma once
#include <QDialog>
#include <string>

#include "config/core/freqsetup.h"
#include "gui/setup/setuplists.h"

class KZConfigDoc;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;

class TFreqEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 34000;

  // areaName names a host file area ("" when none); host gives the areas
  // "&Browse" lists.
  TFreqEditForm(TFileAreaNamer areaName, THostLists& host, QWidget* parent = nullptr);
  void Show(const FreqEditModel& m);
  FreqEditModel Fields() const;
  // The OK's check; a refusal beeps, is shown and its field focused.
  bool FormCloseQuery();

  QCheckBox* cbSearchArea;
  QLineEdit *eArea, *eFileSpec, *ePassword, *eGroupAddress;
  QPushButton* BrowseButton;
  QLabel* lTitle;
  QCheckBox *cbSecured, *cbMember;

 public slots:
  void cbSearchAreaClick();
  void eAreaChange();
  void BrowseButtonClick();
  // The double click on "Group Address" (also F4 there).
  void eGroupAddressDblClick();

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void ShowMode();
  TFileAreaNamer areaName_;
  THostLists& host_;
};

class TFileRequestSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 34000;
  static constexpr int kOptionsHelp = 34100;
  static constexpr int kPathsHelp = 34200;
  static constexpr int kMagicHelp = 34300;
  static constexpr int kTemplateHelp = 34400;

  TFileRequestSetupForm(KZConfigDoc& doc, const std::string& systemDir, TFileAreaNamer areaName,
                        QWidget* parent = nullptr);
  // The OK: the tables and the template are written, then the options are
  // stored; false (message shown, window kept) when a file cannot be written.
  bool FormClose();
  FileRequestSetupModel& Model() { return model_; }

  QTabWidget* PageControl1;
  QWidget *OptionsPage, *PathsPage, *MagicPage, *TemplatePage;
  QCheckBox *cbAllow, *cbReports, *cbMultiple, *cbWildcards;
  QLineEdit *eSessionFiles, *eSessionBytes, *eDailyFiles, *eDailyBytes;
  QComboBox* eMinSpeed;
  QTableWidget *FreqGrid, *MagicGrid;
  QPushButton *PathEditButton, *PathNewButton, *PathDeleteButton;
  QPushButton *MagicEditButton, *MagicNewButton, *MagicDeleteButton;
  QPlainTextEdit* TemplateMemo;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void PathEditButtonClick();
  void FreqGridDblClick();
  void PathNewButtonClick();
  void PathDeleteButtonClick();
  void MagicEditButtonClick();
  void MagicGridDblClick();
  void MagicNewButtonClick();
  void MagicDeleteButtonClick();
  void HelpBtnClick();
  void OKBtnClick();

 protected:
  // Enter on a grid edits its row, as a double click does.
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void ShowPaths();
  void ShowMagic();
  bool EditPath(TFreqDirRec& rec, bool isNew);
  bool EditMagic(TMagicRec& rec, bool isNew);
  KZConfigDoc& doc_;
  TFileAreaNamer areaName_;
  THostLists host_;
  FileRequestSetupModel model_;
};
