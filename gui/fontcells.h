// Fonts in which every character a text window shows takes one cell: the one
// judgement the console control and the message editor share. Some monospaced
// fonts carry a few wide glyphs, so the font system clears their fixed-pitch flag
// although the letters, digits and the blank all have one advance; such a font
// can be measured in cells, a truly proportional one cannot.
#pragma once
#include <string>

#include <QFont>

// The advance shared by the blank, the digits and the letters; 0 when they differ.
int UniformAdvance(const QFont& Font);

// True when FONT's cells can be measured: flagged fixed-pitch, or of one advance.
bool CellsMeasurable(const QFont& Font);

// The width of one cell of a measurable font (its uniform advance), else its
// average character width; at least 1.
int CellWidth(const QFont& Font);

// "Courier" and "Courier New": the names that mean the system's fixed-pitch family.
bool IsSystemFixedName(const std::string& Name);

// The face a text window draws NAME in. A face that is installed is used as it is,
// so that a proportional one is refused. For the system's fixed names, and for a
// face that is not installed (the font system substitutes another), the first
// family whose cells can be measured is taken: the system fixed font, the face
// itself, DejaVu Sans Mono, then what the monospace hint gives (the face itself
// first when it is not a system fixed name). With none of them, the system fixed
// font.
QFont ResolveFace(const std::string& Name);

// The system's fixed-pitch face as a text window shows it: the family ResolveFace
// gives for "Courier New", at the system fixed font's size.
QFont MeasurableFixedFont();
