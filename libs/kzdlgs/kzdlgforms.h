// The three windows of kzdlgs: the start-up splash (TSplashForm), the about box
// (TAboutForm) and the shutdown question (TShutDownWin).
#pragma once
#include <cstdint>
#include <string>

#include <QDialog>

#include "common/kzdlglib.h"

class QFrame;
class QLabel;
class QPushButton;

// The picture of the splash and the about box, drawn (the suite ships no bitmaps).
QPixmap KzPicture(int Width, int Height);

class TSplashForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSplashForm(QWidget* Parent = nullptr);
  QLabel* Image1;
  QLabel* lAction;
  QPushButton* OK;
};

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* Parent = nullptr);
  // The record shown (filled with the library's own values on creation).
  TAboutData Data;
  // Sets the help context and the lines from Data and the system's memory.
  void FillLines();
  int HelpContext = 0;
  QLabel* lProduct;
  QLabel* lVersion;
  QLabel* lBuild;
  QLabel* lMemory;
  QLabel* lMemoryLoad;
  QPushButton* OKButton;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class TShutDownWin : public QDialog {
  Q_OBJECT
 public:
  // Texts as given (empty: the standard lines); Colour a Windows colour value.
  TShutDownWin(const std::string& Text, const std::string& Caption, int32_t Colour, QWidget* Parent = nullptr);
  QFrame* Panel1;
  QLabel* lActive;
  QLabel* Label1;
  QPushButton* OKBtn;
  QPushButton* AbortBtn;
};

// The library's own about record: help context 60400, the product, "3.0pr" and the
// library's file version as the build.
void FillOwnAboutData(TAboutData& Data);
// "Physical Memory Available in Windows:" and "Memory Load Percent:" values from
// /proc/meminfo ("1,234,567 KB", "42 %"); empty when it cannot be read.
bool MemoryLines(const std::string& MemInfo, std::string& Available, std::string& Load);
