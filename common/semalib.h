// semalib: semaphore files (how the programs ask each other for work), list files
// without repeated lines, and trimming a log by the age of its runs.
#pragma once
#include <cstdint>
#include <string>

// Dir + "/" + "$" + Name, then "." + Task unless the name part already holds a "."
// ("$EXIT.ALL" whatever the task). An empty Dir gives a name in the current directory.
std::string SemaphoreFileName(const std::string& dir, uint16_t task, const std::string& name);
// Appends the line "-Empty-" (CR LF) to the semaphore file, creating it. False when the
// file could not be written; a semaphore this call created is then removed again.
bool WriteSemaphore(const std::string& dir, uint16_t task, const std::string& name);
// The same with Text as the line (a parameter such as the days of TRIMLOG).
bool WriteSemaphoreText(const std::string& dir, uint16_t task, const std::string& name, const std::string& text);
// True when the semaphore exists; with Delete it is removed (the result still says
// that it existed).
bool TestSemaphore(const std::string& dir, uint16_t task, const std::string& name, bool del);
// True when the semaphore is a regular file of Dir itself (links are not
// followed). Anything else under its name (a directory, a link) is no
// semaphore: Ignored then gets its path, else it is cleared.
bool TestRegularSemaphore(const std::string& dir, uint16_t task, const std::string& name, std::string& ignored);

// Appends Line to a list file unless a line equal to it without regard to ASCII
// case is there already; a missing file is created. Runs under OpenLockedFile, so
// processes appending at once neither lose nor tear lines. False (with the last
// error) when the file could not be opened, read or written.
bool AppendLineToFile(const std::string& fileName, const std::string& line);

// Drops every run older than Days days from a log whose runs start with a separator
// line ("-" ... blank, "mm/dd/yy"). Does nothing when MinSize > 0 and the log is
// smaller (or missing). The trimmed copy is written to the work file (extension TMP),
// flushed, and only then renamed over the log. 0, or the I/O error of opening the log
// or of writing and installing the copy (the log is then left as it was).
int32_t TrimLogFile(const std::string& fileName, int32_t days, int32_t minSize);
