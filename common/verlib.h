// Version numbers of a program or library file of the suite. Each of them carries its
// version record from the build (an ELF note made from the project version); the
// running program's own version is the record compiled into it.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

struct TFileVersionRec {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Release = 0;
  uint32_t Build = 0;
};

// The error class of verlib ("Win32 VerQueryValue API Failed",
// "VerQueryFileVersion Resource Error").
class EVerLibException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills Rec from the file's version record; FileName empty: this program's own
// version. False when the file cannot be read or carries no version record.
bool VerQueryFileVersion(const std::string& FileName, TFileVersionRec& Rec);

// "%d.%d.%d.%d" of the version; empty when it cannot be read.
std::string FileVersionText(const std::string& FileName);
