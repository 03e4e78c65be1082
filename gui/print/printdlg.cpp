/*
 * Lets the operator choose a printer and prints lines of text on it. AskPrinter runs the dialog
 * and sets up the printer object, which PrintLines then paints on. Under test answers a confirmed
 * dialog is turned into a PDF file whose name is kept in lastTestPrint until the next AskPrinter.
 */
#include "gui/print/printdlg.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "gui/cp1252.h"
#include "gui/testseams.h"

namespace {

std::string lastTestPrint;

// The first free "print-<pid>-<n>.pdf" of DIR. The process number keeps two test
// programs printing at once into one directory apart: between the look and the
// print another process could take the same free name.
std::string NextPrintFile(const std::string& dir) {
  const std::string stem = dir + "/print-" + std::to_string(getpid()) + "-";
  for (int n = 1;; ++n) {
    const std::string name = stem + std::to_string(n) + ".pdf";
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return name;
  }
}

}  // namespace

bool AskPrinter(QPrinter& printer, const std::string& caption) {
  lastTestPrint.clear();
  // QPointer becomes null if the window is destroyed while the dialog is up, which the check after
  // the dialog relies on.
  QPointer<QWidget> before = QApplication::activeWindow();
  QPrintDialog dlg(&printer, before);
  dlg.setWindowTitle(Cp1252ToQString(caption));
  dlg.setWindowModality(Qt::ApplicationModal);
  const int r = ExecModal(dlg, caption, printer.printerName().toStdString(),
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (before) before->activateWindow();
  if (r != QDialog::Accepted) return false;
  if (TestAnswersActive()) {
    const char* dir = std::getenv("KZ_TEST_SHOTS");
    // Returning false keeps a test without a directory from printing on the real printer.
    if (!dir || !*dir) {
      std::fprintf(stderr, "KZ_TEST_SHOTS is not set: nothing is printed\n");
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    lastTestPrint = NextPrintFile(dir);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(lastTestPrint));
  }
  return true;
}

std::string LastTestPrintFile() { return lastTestPrint; }

bool PrintLines(QPrinter& printer, const QFont& font, const std::vector<QString>& lines) {
  QPainter p;
  if (!p.begin(&printer)) return false;
  p.setFont(font);
  // Measured for the printer, so that line heights are in the same pixels as the page height.
  const QFontMetrics fm(p.font(), &printer);
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  const int step = std::max(1, fm.lineSpacing());
  int y = 0;
  for (const QString& line : lines) {
    // With a page of 100 and a step of 30, lines start at 0, 30 and 60; the fourth would end at
    // 120 and opens a new page. The test y > 0 keeps a line taller than the page from being
    // preceded by an empty one.
    if (y + step > page.height() && y > 0) {
      printer.newPage();
      y = 0;
    }
    // drawText takes the baseline, so the ascent is added to the line's top.
    p.drawText(0, y + fm.ascent(), line);
    y += step;
  }
  return p.end();
}
