/*
 * Runs Qt's own file, colour and font dialogs modally over the active window and hands the choice
 * back through a reference argument. The public functions refuse to run without a QApplication,
 * and the shared modal runner either shows the dialog or takes a scripted test answer. Afterwards
 * the window that was active gets the focus back, and the caller's variable is written only after
 * an accepted answer. File filters go through QtFileFilter on the way, and colours are converted
 * between 0x00BBGGRR and QColor in both directions.
 */
#include "gui/stddlgs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QColorDialog>
#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QPointer>

#include "common/strlib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"

namespace {

const std::vector<TModalAnswer> kOkCancel{{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}};

// Widgets need a QApplication; with no application object, or only a QCoreApplication, the cast
// yields null.
bool HaveGui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// File names pass through Qt's file-name encoding both ways, whereas captions are converted as
// Windows-1252.
QString NativeName(const std::string& s) { return QFile::decodeName(QByteArray::fromStdString(s)); }
std::string NativeName(const QString& s) { return QFile::encodeName(s).toStdString(); }

// One pattern of a filter in both cases, so that "*.BBS" finds "areas.bbs" too;
// "*.*" is every name here, with or without a dot.
std::string PatternsOf(const std::string& list) {
  std::string out;
  for (const std::string& p : StrSplitAt(list, ';')) {
    const std::string t = StrTrimBoth(p);
    if (t.empty()) continue;
    std::vector<std::string> forms;
    // Duplicates are dropped within one pattern: "*.Bbs; *.txt" becomes "*.Bbs *.BBS *.bbs *.txt
    // *.TXT", since the lower-case form of "*.txt" is already there.
    auto add = [&forms](const std::string& f) {
      if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
    };
    if (t == "*.*") {
      add("*");
    } else {
      add(t);
      add(StrUpCase(t));
      add(StrLoCase(t));
    }
    for (const std::string& f : forms) out += (out.empty() ? "" : " ") + f;
  }
  return out;
}

// Writes fileName only if the dialog was accepted. A scripted path in typed takes precedence over
// the dialog's own selection.
int RunFileDialog(QFileDialog& dlg, const TFileDialogSpec& spec, const char* defaultCaption, std::string& fileName) {
  const std::string caption = spec.Caption.empty() ? defaultCaption : spec.Caption;
  dlg.setWindowTitle(Cp1252ToQString(caption));
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setWindowModality(Qt::ApplicationModal);
  const QStringList filters = QString::fromStdString(QtFileFilter(spec.Filter)).split(";;", Qt::SkipEmptyParts);
  if (!filters.isEmpty()) {
    dlg.setNameFilters(filters);
    // FilterIndex counts from 1: with three filters, 2 selects filters[1], while 0 or 4 falls back
    // to the first.
    const int at = spec.FilterIndex >= 1 && spec.FilterIndex <= filters.size() ? spec.FilterIndex - 1 : 0;
    dlg.selectNameFilter(filters[at]);
  }
  if (!spec.InitialDir.empty()) dlg.setDirectory(NativeName(spec.InitialDir));
  if (!spec.FileName.empty()) dlg.selectFile(NativeName(spec.FileName));
  std::optional<std::string> typed;
  const int r = ExecModalValue(dlg, caption, spec.FileName, kOkCancel, 0, &typed);
  if (r != QDialog::Accepted) return r;
  if (typed) {
    fileName = *typed;
  } else {
    const QStringList chosen = dlg.selectedFiles();
    fileName = chosen.isEmpty() ? spec.FileName : NativeName(chosen.front());
  }
  // An accepted dialog without a name counts as cancelled, so callers never get success with an
  // empty path.
  return fileName.empty() ? QDialog::Rejected : r;
}

bool AskFile(bool save, const TFileDialogSpec& spec, std::string& fileName) {
  if (!HaveGui()) {
    std::fprintf(stderr, "%s: no display to choose a file on\n", spec.Caption.c_str());
    return false;
  }
  // The dialog runs an event loop in which this window may be destroyed; QPointer then turns null
  // and the reactivation below is skipped.
  QPointer<QWidget> before = QApplication::activeWindow();
  QFileDialog dlg(before);
  if (save) {
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    if (!spec.DefaultExt.empty()) dlg.setDefaultSuffix(NativeName(spec.DefaultExt));
  } else {
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
  }
  // A local result keeps the caller's fileName untouched unless the dialog succeeds.
  std::string chosen;
  const bool ok = RunFileDialog(dlg, spec, save ? "Save As" : "Open", chosen) == QDialog::Accepted;
  if (before) before->activateWindow();
  if (ok) fileName = chosen;
  return ok;
}

// Red goes into the low byte: red 0x12, green 0x34, blue 0x56 give 0x00563412.
uint32_t ColorRefOf(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | static_cast<uint32_t>(c.green()) << 8 | static_cast<uint32_t>(c.blue()) << 16;
}

QColor QColorOf(uint32_t ref) { return QColor(int(ref & 0xFF), int((ref >> 8) & 0xFF), int((ref >> 16) & 0xFF)); }

// "123", "$7B" or "0x7B"; nullopt for anything else.
std::optional<uint32_t> ColorValue(const std::string& text) {
  std::string t = StrTrimBoth(text);
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    t.erase(0, 1);
    base = 16;
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.erase(0, 2);
    base = 16;
  }
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, base);
  // The whole text must be a number, so "12z" is refused. The top byte is masked off: "$FF0000FF"
  // gives 0x0000FF.
  if (*end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(v) & 0x00FFFFFF;
}

}  // namespace

std::string QtFileFilter(const std::string& filter) {
  const std::vector<std::string> parts = StrSplitAt(filter, '|');
  std::string out;
  // Texts and patterns are taken in pairs; a last text without a pattern is dropped, so "A|*.x|B"
  // yields only the entry for A.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (!out.empty()) out += ";;";
    out += parts[i] + " (" + PatternsOf(parts[i + 1]) + ")";
  }
  return out;
}

bool AskOpenFileName(const TFileDialogSpec& spec, std::string& fileName) { return AskFile(false, spec, fileName); }

bool AskSaveFileName(const TFileDialogSpec& spec, std::string& fileName) { return AskFile(true, spec, fileName); }

bool AskColor(const std::string& caption, uint32_t& color) {
  if (!HaveGui()) return false;
  QPointer<QWidget> before = QApplication::activeWindow();
  QColorDialog dlg(QColorOf(color), before);
  dlg.setOption(QColorDialog::DontUseNativeDialog, true);
  dlg.setWindowTitle(Cp1252ToQString(caption.empty() ? "Color" : caption));
  dlg.setWindowModality(Qt::ApplicationModal);
  char shown[16];
  // Written in the $hex form that ColorValue reads back, so a logged colour can serve as an
  // answer.
  std::snprintf(shown, sizeof shown, "$%06X", color & 0x00FFFFFF);
  std::optional<std::string> typed;
  const int r = ExecModalValue(dlg, caption.empty() ? "Color" : caption, shown, kOkCancel, 0, &typed);
  if (before) before->activateWindow();
  if (r != QDialog::Accepted) return false;
  if (typed) {
    const std::optional<uint32_t> v = ColorValue(*typed);
    if (!v) {
      std::fprintf(stderr, "KZ_TEST_ANSWERS: '%s' is no colour; the colour shown is kept\n", typed->c_str());
      // An unreadable answer still counts as confirmed, with color left as the caller passed it.
      return true;
    }
    color = *v;
  } else if (!TestAnswersActive()) {
    // Only a real user's choice is read from the dialog; a scripted plain "OK" leaves color as it
    // was.
    color = ColorRefOf(dlg.currentColor());
  }
  return true;
}

bool AskFont(const std::string& caption, QFont& font) {
  if (!HaveGui()) return false;
  QPointer<QWidget> before = QApplication::activeWindow();
  QFontDialog dlg(font, before);
  dlg.setOption(QFontDialog::DontUseNativeDialog, true);
  dlg.setWindowTitle(Cp1252ToQString(caption.empty() ? "Font" : caption));
  dlg.setWindowModality(Qt::ApplicationModal);
  const std::string shown = font.family().toStdString() + ", " + std::to_string(font.pointSize());
  const int r = ExecModal(dlg, caption.empty() ? "Font" : caption, shown, kOkCancel, 0);
  if (before) before->activateWindow();
  if (r != QDialog::Accepted) return false;
  // As with colours, a scripted "OK" returns true and leaves font unchanged.
  if (!TestAnswersActive()) font = dlg.currentFont();
  return true;
}
