// TTicSetupForm, "Tic Processor Setup": the TIC processor's options, the
// uploader names of KZUPLDNM.DAT and the file announcement rules of
// KZTICANN.DAT; TAnnEditNewForm edits one rule and its template files
// (decisions in config/core/ticsetup.h).
#pragma once
#include <QDialog>
#include <QString>
#include <string>

#include "config/core/ticsetup.h"

class KZConfigDoc;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;
class QWidget;

class TAnnEditNewForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 55301;
  static constexpr int kTemplateHelp = 55310;

  TAnnEditNewForm(const std::string& systemDir, bool isNew, QWidget* parent = nullptr);
  // Shows the record (its created stamp set and its file template filled in
  // as the editor shows it); Result() starts from it.
  void Show(const TTicAnnounceRec& rec);
  AnnEditModel Fields() const;
  // The record to write back: the shown one with the fields.
  TTicAnnounceRec Result() const;
  // The OK's checks; a refusal is shown and its field focused.
  bool FormCloseQuery();
  // Cancel: true when the editor may close ("Cancel?" asked when a text was
  // changed). In template mode it leaves template mode instead.
  bool CancelQuery();
  bool InTemplateMode() const { return tplKind_ >= 0; }

  QTabWidget* PageControl1;
  QWidget *OptionsPage, *TemplatesPage, *TemplatePanel;
  QLineEdit *eEchoTag, *eNetTag, *eConference, *eGroup, *eTo, *eFrom, *eSubject, *eNetAddress;
  QCheckBox *cbShowPassthru, *cbAutoPost, *cbIgnore, *cbPrivate, *cbDirect, *cbKillSent;
  QRadioButton *rbCrash, *rbImmediate, *rbHold;
  QComboBox* eAKA;
  QLineEdit *ehdrTem, *eFileTem, *eFootTem;
  QPushButton *EchoBrowseButton, *NetworkBrowseButton, *ConfBrowseButton;
  QPushButton *HdrEditButton, *FileEditButton, *FootEditButton;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  QLabel* TplTitle;
  QPlainTextEdit* TplMemo;
  QPushButton *bTplSave, *bTPLCancel, *bTplHelp;

 public slots:
  void EchoBrowseButtonClick();
  void NetworkBrowseButtonClick();
  void ConfBrowseButtonClick();
  void NetAddressDblClick();
  // "Edit" beside a template name: template mode for that file.
  void EditTemplate(AnnTemplateOpen::TKind kind);
  void bTplSaveClick();
  void bTPLCancelClick();
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowConference();
  void LeaveTemplateMode();
  QLineEdit* TemplateEdit(AnnTemplateOpen::TKind kind) const;
  std::string systemDir_;
  TTicAnnounceRec rec_{};
  AnnEditModel shown_;
  uint16_t conference_ = 0xFFFF;
  int tplKind_ = -1;
  std::string tplPath_;
  QString tplShown_;  // what the memo showed, for "Save Changes?"
  QWidget* buttonRow_ = nullptr;
};

class TTicSetupForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 55000;
  static constexpr int kOptionsHelp = 55100;
  static constexpr int kUploadersHelp = 55200;
  static constexpr int kAnnouncementsHelp = 55300;

  TTicSetupForm(KZConfigDoc& doc, const std::string& systemDir, QWidget* parent = nullptr);
  // The OK: the options fit, KZUPLDNM.DAT and KZTICANN.DAT are rewritten,
  // then the options are stored; false (message shown, window kept) otherwise.
  bool FormClose();
  TicSetupModel& Model() { return model_; }

  QTabWidget* PageControl1;
  QWidget *OptionsPage, *UploadersPage, *AnnouncementsPage;
  QCheckBox *cbKillBadTics, *cbKillBadPw, *cbKillDupes, *cbCheckDupes, *cbProcessNew, *cbSystemDate, *cbAllTics,
      *cbKztsLst, *cbUploaderName, *cbMsgAnnounce, *cbKillPassthru;
  QRadioButton *rbKillOrphans, *rbAutoAdd;
  QLineEdit *eMaxDupes, *ePassthruPath, *eDefaultSecurity;
  QPushButton* FileBrowseButton;
  QTableWidget *UpNameGrid, *AnnGrid;
  QPushButton *UpNameNewButton, *UpNameEditButton, *UpNameDeleteButton;
  QPushButton *AnnEditButton, *AnnNewButton, *AnnDeleteButton;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void FormCreate();
  void FileBrowseButtonClick();
  void UpNameNewButtonClick();
  void UpNameEditButtonClick();
  void UpNameGridDblClick();
  void UpNameDeleteButtonClick();
  void AnnEditButtonClick();
  void AnnGridDblClick();
  void AnnNewButtonClick();
  void AnnDeleteButtonClick();
  void HelpBtnClick();
  void OKBtnClick();

 private:
  void ShowUploaders();
  void ShowAnnouncements();
  bool EditUploader(TUploaderRec& rec, bool isNew);
  bool EditAnnouncement(TTicAnnounceRec& rec, bool isNew);
  KZConfigDoc& doc_;
  std::string systemDir_;
  TicSetupModel model_;
};
