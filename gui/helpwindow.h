// THelpWindow: the program's help window. It shows one help page at a time in a
// QTextBrowser; links between pages are followed inside it, and only pages below
// the help directory are opened. Contents, Back, Forward and Close are buttons
// with mnemonics (Alt+Left and Alt+Right go back and forward, Escape closes).
// Closing it never ends the program.
#pragma once
#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QTextBrowser;

class THelpWindow : public QWidget {
 public:
  THelpWindow();

  // Shows Page (a local file) of the help file Name ("KZECHO"), with Contents the
  // page of the contents button and Root the directory links may reach.
  void ShowPage(const QString& Page, const QString& Contents, const QString& Root, const QString& Name);
  // Shows a note in place of a page that is not installed.
  void ShowMissing(const QString& Request, const QString& Where, const QString& Name);
  // Follows a link as a click does; false when it leads outside the help.
  bool Follow(const QUrl& Link);
  // The page shown (empty for a note).
  QString Page() const;

  QTextBrowser* Browser;
  QPushButton *ContentsButton, *BackButton, *ForwardButton, *CloseButton;
  QLabel* Status;

 private:
  void UpdateTitle();
  QString contents_, root_, name_;
};
