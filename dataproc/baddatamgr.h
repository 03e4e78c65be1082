// TBadDataMgrForm: the bad-mail manager window over the lists and commands of
// baddata, and TBadDetailsForm, its details window. Modal boxes go through virtual
// members so that tests answer them.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "dataproc/baddata.h"

class QListWidget;
class QTabWidget;
class QTableWidget;
class TFormPlaceKeeper;

// Where the manager keeps its place and column widths.
inline constexpr const char* kBadDataMgrPlace = "KZEcho\\BadDataMgr";

class TBadDetailsForm : public QDialog {
  Q_OBJECT
 public:
  TBadDetailsForm(const std::string& caption, const std::vector<std::string>& lines, QWidget* parent = nullptr);
  // "Save to text file": PKTINFO.TXT in DIR, appended after a separator when
  // Append is set and the file exists. False with Error when it cannot be written.
  bool SaveTo(const std::string& dir, bool append, std::string& error) const;
  const std::vector<std::string>& Lines() const { return lines_; }
  // The Save button: PKTINFO.TXT in the save directory (the current one unless
  // set), asking before it appends to an existing file.
  void SaveClick();
  void SetSaveDir(const std::string& dir) { saveDir_ = dir; }

 protected:
  virtual bool AskYesNo(const std::string& text);
  virtual void ShowMessage(const std::string& text);

 private:
  std::string caption_;
  std::vector<std::string> lines_;
  std::string saveDir_;
};

class TBadDataMgrForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 11000;
  TBadDataMgrForm(TBadDirs dirs, TReprocessHooks hooks, QWidget* parent = nullptr);
  ~TBadDataMgrForm() override;

  // 0 MAIL, 1 TICS: the page is made active and filled.
  void ShowPage(int page);
  QTableWidget* MailGrid() const { return mailGrid_; }
  QTableWidget* TicGrid() const { return ticGrid_; }
  const std::vector<BadMailItem>& MailRows() const { return mail_; }

  void FillMail();
  void FillTics();
  void KillClick();
  void ReprocessClick();
  // The lines of the selected TICS row's file (empty when none).
  std::vector<std::string> TicDetails() const;
  // Details of the current row of the page shown (a double click on MAIL too).
  void DetailsClick();
  void HelpClick();
  // Writes the logs again from the MAIL rows (leaving MAIL and closing).
  void RewriteLogs();

 protected:
  virtual void ShowMessage(const std::string& text);
  // Opens the details window modally.
  virtual void ShowDetails(const std::string& caption, const std::vector<std::string>& lines);
  virtual void ShowHelpContext(int context);
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  std::vector<int> SelectedRows(QTableWidget* grid) const;

  TBadDirs dirs_;
  TReprocessHooks hooks_;
  QTabWidget* pages_ = nullptr;
  QTableWidget* mailGrid_ = nullptr;
  QTableWidget* ticGrid_ = nullptr;
  std::vector<BadMailItem> mail_;
  std::vector<BadTicItem> tics_;
  TBadLogMarks marks_;
  bool mailFilled_ = false;
  int page_ = -1;
  TFormPlaceKeeper* place_ = nullptr;
  bool widened_ = false;
};
