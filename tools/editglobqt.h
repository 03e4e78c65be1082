// The Qt side of EditGlob: font settings to and from QFont, colours to QColor, and
// the primary screen's height as the settings' screen source.
#pragma once
#include <QColor>
#include <QFont>

#include "tools/editglob.h"

// Sets name, size and style of FONT from DATA (its colour is COLOR's job in Qt:
// see ColorOf). Nothing when FONT is null.
void FontDataToFont(const TmyFontData& data, QFont* font);
// Clears DATA, then takes name, size and style from FONT and COLOR as its colour;
// the background stays 0.
void FontToFontData(const QFont& font, uint32_t color, TmyFontData& data);
// 0x00BBGGRR -> QColor and back.
QColor ColorOf(uint32_t bgr);
uint32_t BgrOf(const QColor& c);
// The height of the primary screen; 0 without a display.
int QtPrimaryScreenHeight();
// Installs QtPrimaryScreenHeight as the settings' screen source (the program does
// this once before LoadEditorOptions).
void UseQtScreenForSettings();
