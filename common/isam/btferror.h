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

// True when the system error behind a failure (IsamOsError) is one that
// waiting cannot cure: the file or its directory is missing, the name is a
// directory, the file's mode or a read-only medium denies the access, or the
// name is not valid. Lock and sharing conflicts are not among them.
bool IsamOsErrorIsLasting(uint32_t osError);
