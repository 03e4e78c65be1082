// TPathSetupForm, "Directory Setup": the fifteen working directories in one
// two-column grid, edited in place (decisions in config/core/basicsetup.h).
#pragma once
#include <QDialog>

class KZConfigDoc;
class QPushButton;
class QTableWidget;

class TPathSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 22000;

  explicit TPathSetupForm(KZConfigDoc& doc, QWidget* parent = nullptr);
  // The OK: every path fits and is stored, else the row's path is refused
  // (message, its cell current) and nothing is stored.
  bool FormClose();

  QTableWidget* PathGrid;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void HelpBtnClick();
  void PathGridDblClick();
  void OKBtnClick();

 private:
  KZConfigDoc& doc_;
};
