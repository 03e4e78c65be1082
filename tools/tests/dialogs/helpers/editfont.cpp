// The message editor under this process's font setup (fontconfig reads it once
// per process, so each setup is a run of its own). The editor is opened twice:
// with its own default font, and with the settings' default font. A font it names
// as not fixed-pitch goes through the dialog seams of the environment; for each
// round one line tells the face taken and whether a line of 82 characters fits
// the text area without scrolling.
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "gui/fontcells.h"
#include "tools/editglob.h"
#include "tools/editmail.h"

namespace {

void Round(const std::string& name) {
  TEditMailForm f;
  f.show();
  QApplication::processEvents();
  f.FitTextArea();
  // Letters, digits, blanks and punctuation, as quoted text has them.
  const QString sample = QStringLiteral(" > Quoted text, 1234567890: the quick brown fox jumps over the lazy dog!");
  QString line;
  while (line.size() < 82) line += sample;
  line.truncate(82);
  f.MemoEdit->setPlainText(line);
  QApplication::processEvents();
  const QFont font = f.MemoEdit->font();
  const int cell = CellWidth(font);
  std::printf("editfont: %s: font %s, %s, cell %d, %d columns, 82 columns %s\n", name.c_str(),
              QFontInfo(font).family().toStdString().c_str(), CellsMeasurable(font) ? "measurable" : "not measurable",
              cell, f.MemoEdit->viewport()->width() / cell,
              f.MemoEdit->horizontalScrollBar()->maximum() == 0 ? "fit" : "do not fit");
  std::fflush(stdout);
  f.hide();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (no arguments; FONTCONFIG_FILE and the dialog seams set the scene)\n", argv[0]);
    return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("editfont");
  Round("default");
  SetEditorDefaults(EditorOptions);
  Round("settings " + EditorOptions.EditorFont.Name);
  return 0;
}
