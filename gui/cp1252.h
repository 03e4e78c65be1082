// Windows-1252 for display: the console and the windows keep texts as the bytes they
// were given and show bytes 128-255 as this code page does. The five bytes it leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) show as U+FFFD.
#pragma once
#include <cstddef>
#include <string>

#include <QString>

char16_t Cp1252ToUnicode(unsigned char b);
QString Cp1252ToQString(const char* s, size_t n);
inline QString Cp1252ToQString(const std::string& s) { return Cp1252ToQString(s.data(), s.size()); }
// The way back for texts typed into windows: characters outside the code page become '?'.
std::string QStringToCp1252(const QString& s);
