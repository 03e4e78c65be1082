/*
 * Builds the contents of three dialogs and the texts they show, while running them is left to the
 * callers. The constructors create the widgets and their layouts and tie the buttons to accept or
 * reject, whose result a modal run hands back. The about box works in two steps: the constructor
 * fills Data with the library's own values, a caller may then replace that record, and FillLines
 * turns it into label texts. Until FillLines has run, those labels are blank and F1 has context 0.
 */
#include "libs/kzdlgs/kzdlgforms.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/verlib.h"
#include "gui/bconsole.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"

namespace {

// Builds the text from the last digit backwards and puts a comma in front of each full group of
// three. 1234567 grows as 567, then 234,567, then 1,234,567.
std::string Thousands(unsigned long long v) {
  std::string d = std::to_string(v), out;
  int n = 0;
  for (size_t i = d.size(); i-- > 0;) {
    out.insert(out.begin(), d[i]);
    // The test on i keeps a comma from leading the number: 123456 ends its second group at i = 0
    // and stays 123,456.
    if (++n % 3 == 0 && i > 0) out.insert(out.begin(), ',');
  }
  return out;
}

// The path of this library (the file whose version is the build text).
std::string OwnPath() {
  // dladdr finds the loaded object that contains the given address, so the address must be that of
  // a function in this library.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FillOwnAboutData), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

}  // namespace

// Needs a running QApplication, as a QPixmap cannot be made without one. The font grows with the
// height but not below 10 points: 160 gives 32, 96 gives 19.
QPixmap KzPicture(int Width, int Height) {
  QPixmap pm(Width, Height);
  QPainter p(&pm);
  QLinearGradient g(0, 0, Width, Height);
  g.setColorAt(0, QColor(16, 40, 96));
  g.setColorAt(1, QColor(40, 120, 180));
  p.fillRect(pm.rect(), g);
  p.setPen(QColor(255, 255, 255, 60));
  // Each stripe rises to the right by the full height, so the first starts at -Height, left of the
  // picture; starting at 0 would leave the upper left corner without stripes.
  for (int x = -Height; x < Width; x += 14) p.drawLine(x, Height, x + Height, 0);
  QFont f("DejaVu Sans", std::max(10, Height / 5), QFont::Bold);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(pm.rect(), Qt::AlignCenter, "KZ");
  return pm;
}

// On false both output strings stay as they were. With a total of 16000000 and 4000000 available
// the results are "4,000,000 KB" and "75 %".
bool MemoryLines(const std::string& MemInfo, std::string& Available, std::string& Load) {
  unsigned long long total = 0, avail = 0;
  bool haveTotal = false, haveAvail = false;
  std::istringstream in(MemInfo);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long v = 0;
    // A blank in the sscanf format matches a run of spaces, which covers the column padding of
    // /proc/meminfo.
    if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &v) == 1) total = v, haveTotal = true;
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &v) == 1) avail = v, haveAvail = true;
  }
  // A zero total would divide by zero below, and more available than total would wrap the unsigned
  // subtraction.
  if (!haveTotal || !haveAvail || total == 0 || avail > total) return false;
  Available = Thousands(avail) + " KB";
  char buf[16];
  // Multiplying before dividing keeps the percentage; the division first would give 0 for any load
  // under 100. The fraction is cut off.
  std::snprintf(buf, sizeof buf, "%d %%", int((total - avail) * 100 / total));
  Load = buf;
  return true;
}

void FillOwnAboutData(TAboutData& Data) {
  // Must come before the assignments, which it would otherwise wipe out.
  std::memset(static_cast<void*>(&Data), 0, sizeof Data);
  Data.HelpContext = 60400;
  Data.Product = "Vantorim Ravelo/Win/Brakken5!";
  Data.Version = "3.0pr";
  Data.Build = FileVersionText(OwnPath());
}

// ---- TSplashForm ------------------------------------------------------------------

TSplashForm::TSplashForm(QWidget* Parent) : QDialog(Parent, Qt::FramelessWindowHint | Qt::Dialog) {
  setWindowTitle("KZ");
  Image1 = new QLabel(this);
  Image1->setPixmap(KzPicture(360, 160));
  lAction = new QLabel(this);
  QPalette pal = lAction->palette();
  pal.setColor(QPalette::WindowText, QColorOf(0x0000FF));  // clRed
  lAction->setPalette(pal);
  lAction->setAlignment(Qt::AlignCenter);
  // Reserves one text line while the label is still empty, so the first action text does not need
  // more height.
  lAction->setMinimumHeight(QFontMetrics(lAction->font()).height() + 4);
  OK = new QPushButton("OK", this);
  // Stays hidden and disabled for the plain splash; DisplayKZOnlineSplash turns both on for a
  // modal display.
  OK->setVisible(false);
  OK->setEnabled(false);
  connect(OK, &QPushButton::clicked, this, &QDialog::accept);
  auto* l = new QVBoxLayout(this);
  l->addWidget(Image1);
  l->addWidget(lAction);
  l->addWidget(OK, 0, Qt::AlignHCenter);
  setAutoFillBackground(true);
}

// ---- TAboutForm ------------------------------------------------------------------

TAboutForm::TAboutForm(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("About ");
  FillOwnAboutData(Data);
  auto* picture = new QLabel(this);
  picture->setPixmap(KzPicture(96, 96));
  lProduct = new QLabel(this);
  QFont bold = lProduct->font();
  bold.setBold(true);
  lProduct->setFont(bold);
  lVersion = new QLabel(this);
  lBuild = new QLabel(this);
  lMemory = new QLabel(this);
  lMemoryLoad = new QLabel(this);
  OKButton = new QPushButton("OK", this);
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  auto* g = new QGridLayout;
  g->addWidget(lProduct, 0, 0, 1, 2);
  g->addWidget(lVersion, 1, 0, 1, 2);
  g->addWidget(lBuild, 2, 0, 1, 2);
  g->addWidget(new QLabel("Physical Memory Available in Windows:", this), 3, 0);
  g->addWidget(lMemory, 3, 1, Qt::AlignRight);
  g->addWidget(new QLabel("Memory Load Percent:", this), 4, 0);
  g->addWidget(lMemoryLoad, 4, 1, Qt::AlignRight);
  auto* top = new QHBoxLayout;
  top->addWidget(picture, 0, Qt::AlignTop);
  top->addLayout(g);
  // Installing the outer layout on the dialog also gives it the nested ones, so they need no
  // deletion of their own.
  auto* l = new QVBoxLayout(this);
  l->addLayout(top);
  l->addWidget(OKButton, 0, Qt::AlignHCenter);
}

void TAboutForm::FillLines() {
  HelpContext = Data.HelpContext;
  lProduct->setText(Cp1252ToQString(Data.Product.str()));
  lVersion->setText(Cp1252ToQString("Version " + Data.Version.str()));
  // Without a build text the line is blanked instead of showing the bare word.
  lBuild->setText(Data.Build.size() ? Cp1252ToQString("Build " + Data.Build.str()) : QString());
  std::ifstream f("/proc/meminfo");
  std::stringstream ss;
  // Copies the stream to its end, since files under /proc report a size of 0. If nothing can be
  // read the text is empty, MemoryLines answers false and the memory labels keep their contents.
  ss << f.rdbuf();
  std::string avail, load;
  if (MemoryLines(ss.str(), avail, load)) {
    lMemory->setText(QString::fromStdString(avail));
    lMemoryLoad->setText(QString::fromStdString(load));
  }
}

void TAboutForm::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_F1) {
    // The help of the program that shows the box.
    ShowHelp(ProgramHelpFile(), HelpContext);
    return;
  }
  // Passes other keys on, so that Enter still presses the default button and Escape still closes
  // the box.
  QDialog::keyPressEvent(e);
}

// ---- TShutDownWin ------------------------------------------------------------------

TShutDownWin::TShutDownWin(const std::string& Text, const std::string& Caption, int32_t Colour, QWidget* Parent)
    : QDialog(Parent) {
  const QString title = QApplication::applicationDisplayName();
  setWindowTitle(title);
  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Raised);
  // Without this the panel would not paint the Window colour set in its palette below.
  Panel1->setAutoFillBackground(true);
  QPalette pal = Panel1->palette();
  pal.setColor(QPalette::Window, QColorOf(uint32_t(Colour)));
  Panel1->setPalette(pal);
  lActive = new QLabel(Text.empty() ? QString("Ok to Shutdown") : Cp1252ToQString(Text), Panel1);
  Label1 = new QLabel("Shutdown " + (Caption.empty() ? title : Cp1252ToQString(Caption)) + "?", Panel1);
  QFont bold = lActive->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  lActive->setFont(bold);
  for (QLabel* l : {lActive, Label1}) l->setAlignment(Qt::AlignCenter);
  auto* pl = new QVBoxLayout(Panel1);
  pl->addWidget(lActive);
  pl->addWidget(Label1);
  OKBtn = new QPushButton("OK", this);
  OKBtn->setDefault(true);
  AbortBtn = new QPushButton("Abort", this);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  // Escape and closing the window end in reject as well, so ShutDownAppQuery answers 0 for them
  // just as for Abort.
  connect(AbortBtn, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(AbortBtn);
  buttons->addStretch();
  auto* l = new QVBoxLayout(this);
  l->addWidget(Panel1);
  l->addLayout(buttons);
  setMinimumWidth(300);
}
