// TArchiverSetupForm, "Archiver Setup": the archivers of KZARCH.DAT in a grid,
// and TArchEditForm, the editor of one (decisions in config/core/archsetup.h).
#pragma once
#include <QDialog>
#include <string>

#include "config/core/archsetup.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

class TArchEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 27000;

  explicit TArchEditForm(QWidget* parent = nullptr);
  void Show(const ArchEditModel& m);
  ArchEditModel Fields() const;

  QCheckBox *CbActive, *cbInternal, *cbUseDOS;
  QLineEdit *eDescrib, *eIdent, *eCompress, *eExpand, *eArchTag;
};

class TArchiverSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 27000;

  TArchiverSetupForm(const std::string& systemDir, QWidget* parent = nullptr);
  // The OK: KZARCH.DAT rewritten from the rows; false (message shown) when it
  // could not be.
  bool FormClose();
  ArchiverSetupModel& Model() { return model_; }

  QTableWidget* ArchGrid;
  QPushButton *EditButton, *DeleteButton, *NewButton, *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void EditButtonClick();
  void ArchGridDblClick();
  void DeleteButtonClick();
  void NewButtonClick();
  void HelpBtnClick();
  void OKBtnClick();

 private:
  void ShowRows();
  // Runs the editor on rec; true when it was closed with OK.
  bool EditRecord(TArchiverRec& rec, const char* title);
  ArchiverSetupModel model_;
};
