// consoledemo: a colour console of 80 x 25 with coloured log lines, Windows-1252 bytes
// and text that scrolled, saved as a PNG. One copy runs at a time: a second one asks
// the first to restore itself and ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMainWindow>
#include <QTimer>

#include "gui/bconsole.h"
#include "gui/qtformpos.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kClass = "TKZConsoleDemoForm";
// Used for both saving and restoring the window's place, so the two must stay the same key.
constexpr const char* kPlaceKey = "ConsoleDemo";

void Usage() {
  std::printf(
      "usage: consoledemo [--png FILE] [--hold MS]\n"
      "Writes coloured log lines, Windows-1252 bytes and a scroll-back into an 80 x 25\n"
      "colour console and saves the window as a PNG (FILE, else the KZ_TEST_SHOTS\n"
      "directory). --hold keeps the window open for MS milliseconds; a second copy\n"
      "started meanwhile restores the first and ends. It prints the font the console took\n"
      "and whether the system's fixed font is fixed-pitch.\n");
}

// The main window of the demo, filled by one console that it owns as its central widget.
class TDemoForm : public QMainWindow {
 public:
  TDemoForm() {
    setWindowTitle("KZ console demo");
    Console = new TBColorConsole(this);
    setCentralWidget(Console);
    const TCellMetrics& c = Console->Model().Cell();
    // Room for the full 80 x 25 cells plus the overhang of the last column; with cells of 8 x 16
    // that is 640 plus the overhang by 400 pixels.
    Console->setMinimumSize(c.Width * 80 + c.Overhang, c.Height * 25);
  }
  TBColorConsole* Console;

 protected:
  // Runs for the timed close and for the direct one at the end of main, so the position is saved
  // on both ways out.
  void closeEvent(QCloseEvent* e) override {
    SaveFormPosition(this, kPlaceKey);
    SaveTestShot(this, "consoledemo closed");
    e->accept();
  }
};

// Writes one log line in two fonts: the time in plain grey, then the class character and text in
// the given colour, bold for '!'. Colours are 0x00BBGGRR, so 0x4040FF is a red. Starting from the
// console's current font keeps the background that Fill chose.
void Line(TBColorConsole* con, const char* time, char cls, uint32_t colour, const std::string& text) {
  TBFixedFont f = con->Font();
  f.Color = 0x808080;
  f.Style = 0;
  con->SetFont(f);
  con->WriteStr(std::string(time) + " ");
  f.Color = colour;
  f.Style = cls == '!' ? fsBold : 0;
  con->SetFont(f);
  con->WriteStr(std::string(1, cls) + text + "\r\n");
}

void Fill(TBColorConsole* con) {
  TBFixedFont f = con->Font();
  f.BkColor = 0x201010;  // a dark blue background
  f.Color = 0xE0E0E0;
  con->SetFont(f);
  con->ClearScreen();
  // Lines that scroll out of the top: the screen keeps its last 25 rows.
  for (int i = 1; i <= 12; ++i) Line(con, "02:14:00", '%', 0xA0A0A0, " trace line " + std::to_string(i) + " scrolled away");
  Line(con, "02:15:01", '+', 0x80FF80, " KZMAIL started (TOSS)");
  Line(con, "02:15:01", '#', 0xFFC080, " Tossing BUNDLE 00A1B2C3.MO0 from 2:250/1");
  Line(con, "02:15:02", '-', 0xE0E0E0, " 3 echomail, 1 netmail; dupes 0");
  Line(con, "02:15:02", '*', 0x40FFFF, " Area FIDO.TEST: 17 new messages");
  Line(con, "02:15:03", '!', 0x4040FF, " Bad packet 5F2A11C0.PKT: password mismatch (set aside)");
  // The literal is split after \x93 because a hex escape takes every hex digit that follows, and
  // the "d" of "double" is one.
  Line(con, "02:15:03", '-', 0xE0E0E0, " Windows-1252: \x80 \x84 \x85 \x8a \x91quoted\x92 \x93" "double\x94 \x99 \xe9\xe8\xfc\xdf \x81\x8d (undefined)");
  Line(con, "02:15:04", '-', 0xE0E0E0, " Box drawing is CP437, shown as bytes: \xb3\xc4\xda\xbf");
  Line(con, "02:15:04", '%', 0xFF80FF, " Scanning 12 areas, 4 queued for 2:250/0");
  for (int i = 1; i <= 12; ++i)
    Line(con, "02:15:05", '-', 0xC0C0C0,
         " Exported " + std::to_string(i * 3) + " messages from area " + std::to_string(100 + i));
  Line(con, "02:15:06", '+', 0x80FF80, " KZMAIL done, exit code 0");
  f = con->Font();
  f.Color = 0xFFFFFF;
  f.Style = fsBold;
  con->SetFont(f);
  con->WriteStr("Press a key");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in a pass of its own, so it wins over a wrong argument elsewhere on the
  // line.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    }
  }
  std::string png;
  int holdMs = 0;
  // An option without its value falls through to the unknown-argument branch and ends with code 2.
  // A --hold value that is not a number becomes 0, which means no hold.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
      png = argv[++i];
    } else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      holdMs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "consoledemo: unknown argument %s\n", argv[i]);
      Usage();
      return 2;
    }
  }
  // Created only after the arguments are parsed, so help and usage errors need no display.
  QApplication app(argc, argv);
  QApplication::setApplicationName("consoledemo");
  TSingleInstance instance(kClass);
  // Decided before the form exists, so a second copy ends with code 0 without showing a window.
  if (!instance.Check()) {
    std::printf("consoledemo: another copy runs; it was asked to restore itself\n");
    return 0;
  }
  if (!instance.Problem().empty()) std::fprintf(stderr, "consoledemo: %s\n", instance.Problem().c_str());
  TDemoForm form;
  form.adjustSize();
  // The restored position comes after adjustSize, which would otherwise override a saved size.
  RestoreFormPosition(&form, kPlaceKey);
  form.show();
  // Set before Register, so the handler is in place once the form is registered.
  instance.OnRestore = [] {
    std::printf("consoledemo: restored by a second copy\n");
    std::fflush(stdout);
  };
  // A failed registration is only reported; the demo carries on.
  if (!instance.Register(&form)) std::fprintf(stderr, "consoledemo: %s\n", instance.Problem().c_str());
  Fill(form.Console);
  QApplication::processEvents();
  // Which font the console took, and what the system offers as its fixed font.
  {
    // QFontInfo describes the font Qt actually matched, which may differ from the one asked for.
    const QFontInfo console(QFontOf(form.Console->Font()));
    const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const TCellMetrics& c = form.Console->Model().Cell();
    std::printf("consoledemo: console font %s, cells %dx%d; the system fixed font %s is %s\n",
                console.family().toStdString().c_str(), c.Width, c.Height, system.family().toStdString().c_str(),
                system.fixedPitch() ? "fixed-pitch" : "not fixed-pitch");
  }
  QApplication::processEvents();
  if (!png.empty()) {
    if (!form.grab().save(QString::fromStdString(png), "PNG")) {
      std::fprintf(stderr, "consoledemo: cannot write %s\n", png.c_str());
      return 1;
    }
    std::printf("consoledemo: saved %s\n", png.c_str());
  }
  SaveTestShot(&form, "consoledemo ready");
  std::printf("consoledemo: ready\n");
  // Output to a pipe is buffered, so without the flush a waiting parent process would not see
  // "ready" until the hold ended.
  std::fflush(stdout);
  if (holdMs > 0) {
    // Closing the last window ends the event loop, so exec returns once the hold time is over or
    // the user closes the form earlier.
    QTimer::singleShot(holdMs, &form, &QWidget::close);
    return app.exec();
  }
  form.close();
  return 0;
}
