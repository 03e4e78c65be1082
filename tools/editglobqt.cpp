/*
 * Converts between the stored font and colour values and Qt's, and gives the settings code the
 * screen height. UseQtScreenForSettings has to run before the defaults are set, or their font size
 * is picked without the screen.
 */
#include "tools/editglobqt.h"

#include <QGuiApplication>
#include <QScreen>

#include "gui/cp1252.h"

void FontDataToFont(const TmyFontData& d, QFont* font) {
  if (!font) return;
  // The system's fixed-pitch family stands for the Windows fixed faces.
  if (d.Name == "Courier New" || d.Name == "Courier") {
    font->setFamily("monospace");
    font->setStyleHint(QFont::TypeWriter);
  } else {
    font->setFamily(Cp1252ToQString(d.Name));
  }
  if (d.Size > 0) font->setPointSize(d.Size);
  font->setBold(d.Style & kFontBold);
  font->setItalic(d.Style & kFontItalic);
  font->setUnderline(d.Style & kFontUnderline);
  font->setStrikeOut(d.Style & kFontStrikeOut);
}

void FontToFontData(const QFont& font, uint32_t color, TmyFontData& d) {
  // The reset also sets BkColor to 0, so a caller that needs the background must restore it
  // afterwards.
  d = TmyFontData{};
  QString family = font.family();
  d.Name = family == "monospace" ? std::string("Courier New") : QStringToCp1252(family);
  // pointSize is -1 for a font sized in pixels; such a font is stored as 10 points.
  d.Size = font.pointSize() > 0 ? font.pointSize() : 10;
  d.Style = uint8_t((font.bold() ? kFontBold : 0) | (font.italic() ? kFontItalic : 0) |
                    (font.underline() ? kFontUnderline : 0) | (font.strikeOut() ? kFontStrikeOut : 0));
  d.Color = color;
}

QColor ColorOf(uint32_t bgr) { return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF)); }

uint32_t BgrOf(const QColor& c) { return uint32_t(c.red()) | uint32_t(c.green()) << 8 | uint32_t(c.blue()) << 16; }

int QtPrimaryScreenHeight() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().height() : 0;
}

void UseQtScreenForSettings() { SetScreenHeightSource(QtPrimaryScreenHeight); }
