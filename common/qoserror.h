// qoserror: texts for the status a failed host or system call left in the
// thread's last error. 0x20000001..0x20000024 are the host server's own codes;
// every other value is a Windows error code.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t kHostErrorBase = 0x20000000;
constexpr uint32_t kHostErrorFirst = 0x20000001;
constexpr uint32_t kHostErrorLast = 0x20000024;

// The system's text for Code, or "Unknown Win32 Error (N)" (N in decimal).
// Afterwards the thread's last error is Code, so passing the current last
// error keeps it.
std::string Win32ErrorText(uint32_t code);
void Win32ErrorText(uint32_t code, std::string& text);

// The host's name of its own codes, else Win32ErrorText; at most 255 characters.
std::string HostErrorText(uint32_t code);
void HostErrorText(uint32_t code, std::string& text);
