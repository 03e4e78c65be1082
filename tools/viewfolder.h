// TViewFolderForm ("View Folder"): one folder's text in an editable box; the
// folder list writes the text back only when the window is closed with OK.
#pragma once
#include <QDialog>
#include <string>

class QPlainTextEdit;
class QPushButton;
class QWidget;

class TViewFolderForm : public QDialog {
  Q_OBJECT
 public:
  explicit TViewFolderForm(QWidget* parent = nullptr);
  void SetText(const std::string& text);
  std::string Text() const;

  QPlainTextEdit* RichEdit1;
  QWidget* Panel1;
  QPushButton* OKBtn;

  void FormResize();

 protected:
  void resizeEvent(QResizeEvent* e) override;
};
