// Texts and classes of the ISAM engine's error numbers.
#pragma once
#include <cstdint>
#include <string>

// Message text of an engine error number; an unknown number gives "".
std::string IsamErrorText(int32_t code);
void IsamErrorText(int32_t code, std::string& text);

// Class of an error number: 0 none, 1 soft (nothing found), 2 lock or access
// conflict (worth retrying), 3 I/O error in save mode, 4 any other.
int IsamErrorClassOf(int32_t code);
