/*
 * Judges by measured advances whether a font fits a grid of cells, and finds a face that does.
 * ResolveFace lists candidates in order of preference and takes the first that CellsMeasurable
 * accepts; MeasurableFixedFont puts that family on the system fixed font.
 */
#include "gui/fontcells.h"

#include <algorithm>
#include <vector>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

int UniformAdvance(const QFont& Font) {
  const QFontMetrics fm(Font);
  static const QString chars =
      QStringLiteral(" 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const int adv = fm.horizontalAdvance(chars.at(0));
  for (QChar c : chars)
    if (fm.horizontalAdvance(c) != adv) return 0;
  return adv;
}

bool CellsMeasurable(const QFont& Font) { return QFontInfo(Font).fixedPitch() || UniformAdvance(Font) > 0; }

int CellWidth(const QFont& Font) {
  const int uniform = UniformAdvance(Font);
  return std::max(1, uniform > 0 ? uniform : QFontMetrics(Font).averageCharWidth());
}

bool IsSystemFixedName(const std::string& Name) { return Name == "Courier" || Name == "Courier New"; }

QFont ResolveFace(const std::string& Name) {
  const QFont face(QString::fromStdString(Name));
  // QFontInfo tells the family really used, so a different name means the face was substituted.
  const bool installed = QFontInfo(face).family().compare(face.family(), Qt::CaseInsensitive) == 0;
  if (installed && !IsSystemFixedName(Name)) return face;
  QFont hint(QStringLiteral("monospace"));
  hint.setStyleHint(QFont::Monospace);
  const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  std::vector<QFont> tries;
  if (IsSystemFixedName(Name))
    tries = {system, face, QFont(QStringLiteral("DejaVu Sans Mono")), hint};
  else
    tries = {face, system, QFont(QStringLiteral("DejaVu Sans Mono")), hint};
  // The result is built from the family QFontInfo reports, so an alias such as "monospace" becomes
  // a real family name; the candidate's size is not carried over.
  for (const QFont& q : tries)
    if (CellsMeasurable(q)) return QFont(QFontInfo(q).family());
  return system;
}

QFont MeasurableFixedFont() {
  const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QFont f = system;
  f.setFamily(QFontInfo(ResolveFace("Courier New")).family());
  return f;
}
