// TSearchOptionsForm ("Mail Search Options"): what to search for, how, and in which
// conferences. The reader copies its TSearchOpts in with SearchOptsToForm, sets the
// current conference, shows the window and after OK takes the options back with
// FormToSearchOpts and the conferences with Tagged(). The search's progress is
// shown in gui/'s TProgressForm.
#pragma once
#include <QDialog>
#include <cstdint>
#include <vector>

#include "tools/searchopts.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;
class TToolGrid;
class TToolGridModel;

class TSearchOptionsForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpForm = 10000, kHelpOptions = 10001, kHelpConferences = 10002;
  explicit TSearchOptionsForm(QWidget* parent = nullptr);

  void SetCurrentConference(int32_t conference) { current_ = conference; }
  int32_t CurrentConference() const { return current_; }
  TSearchConfList& Conferences() { return list_; }
  // The tagged conferences in list order.
  std::vector<int32_t> Tagged() const { return list_.Tagged(); }

  QTabWidget* PageControl;
  QWidget *OptionsPage, *ConferencesPage, *ActionPage;
  QLineEdit *eSrch, *eFrom, *eTo, *eSubj, *eBody, *eSaveName;
  QCheckBox *cbBody, *cbSkipRead, *cbSkipYourMail;
  QButtonGroup *ActionGroup, *rgDirection;
  TToolGrid* ForumGrid;
  QPushButton *bSelAll, *bUnSelAll, *bOK, *bClose, *bHelp;

  void FormShow();
  void FormResize();
  void HelpClick();
  void ForumGridDblClick();
  void bSelAllClick();
  void bUnSelAllClick();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void ToggleCurrent();
  QVariant Cell(int row, int column, int role);

  int32_t current_ = 0;
  TSearchConfList list_;
  TToolGridModel* gridModel_;
};

void SearchOptsToForm(TSearchOptionsForm& form, const TSearchOpts& opts);
// The controls into OPTS; then the current conference is tagged when none is.
void FormToSearchOpts(TSearchOptionsForm& form, TSearchOpts& opts);
