// nlfiles: finding the raw nodelists and nodediffs of a nodelist definition.
// Raw lists are named base + "." + day of the year (NODELIST.319); archived ones
// carry a letter as the extension's first character (NODELIST.A19). The date
// that decides which file is newest is the file's local last-write time as a
// packed DOS date-time; names are matched without regard to case, since raw
// files come from outside.
#pragma once
#include <cstdint>
#include <string>

// The day number of the matching file whose extension starts with a digit and
// whose date is the latest (of equal dates the first found); -1 when none. The
// extension is read as a 16-bit number, so "1A2" gives 0.
int32_t NewestNodelistDay(const std::string& mask);

// Name (without directory) of the newest matching file whose extension starts
// with a letter and whose contents match an archiver signature of KZARCH.DAT;
// empty when none.
void NewestArchive(const std::string& mask, std::string& name);

// True when second's date is later than first's (a missing file counts 0).
bool IsNewerFile(const std::string& first, const std::string& second);

// True and path = the mask's directory + the first matching file's name; false
// and an empty path when nothing matches. Paths are never cut: a cut path would
// name another file.
bool FindFirstPath(const std::string& mask, std::string& path);

// Archivers marked built-in have no unpacker here: always -2.
int32_t UnpackBuiltIn(const std::string& mask, const std::string& targetDir);

// The stamp a nodelist definition keeps of a raw list: its packed DOS date-time
// with the 16-bit halves exchanged (date in the low half); 0 for a missing file.
uint32_t RawListStamp(const std::string& path);

// path itself when it exists; otherwise the file of that name in its directory
// in another case, when there is one; otherwise path unchanged.
std::string ResolveNoCase(const std::string& path);

// dir + base + "." + day as three digits, resolved without regard to case.
std::string DayFileName(const std::string& dir, const std::string& base, int32_t day);

// Removes what a killed run left in dir: entries named prefix + a process id
// + "." whose process no longer runs (files, or directories with their contents).
void RemoveStaleWork(const std::string& dir, const std::string& prefix);

// The local date and time as the compiler's logs show it: "mm/dd/yy hh:mm:ss".
std::string LogDateTime();
