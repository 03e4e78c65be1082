// GetFileAttach: the picker of the host file attachment of a message.
#pragma once
#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class TGetFileAttachForm : public QDialog {
  Q_OBJECT
 public:
  // HadAttachment: the message being edited already carries one (the question
  // asks whether to keep it). Current: the name shown first.
  TGetFileAttachForm(bool HadAttachment, const std::string& Current, QWidget* Parent = nullptr);
  // Modal (test seams honoured): the name chosen on OK (empty for none), the
  // previous name on Cancel.
  std::string Run();

  QLabel* lQuestion;
  QLineEdit* eFileName;
  QPushButton *bBrowse, *bRemove, *bOK, *bCancel;
  void bBrowseClick();
  void bRemoveClick();
  // OK is refused while the name is not empty and names no existing file.
  void bOKClick();

 private:
  std::string previous_;
};
