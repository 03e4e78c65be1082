// The log unit: every program's own log file, "hh:mm:ss" + blank + text, each run
// starting with an empty line and a separator of 70 "-", a blank and "mm/dd/yy".
#pragma once
#include <functional>
#include <string>
#include <string_view>

// The program-wide log file; empty writes no file.
void SetLogFileName(const std::string& path);
std::string LogFileName();
// Console programs also write each line to standard output.
void SetLogConsole(bool on);
// Tests: takes the lines in place of standard output (nullptr removes it).
void SetLogSink(std::function<void(const std::string&)> sink);

// Prepends "- " unless the text starts with a class character of "-=*$#|<>+^&!?",
// shows it on the console (console programs; a test's sink instead) and appends "hh:mm:ss text" to the log file,
// the first line of a run and of a new file preceded by the run separator. The
// thread's last error is preserved. False when the log file could not be written
// (also said once on standard error).
bool WriteLogLine(std::string_view text);
// WriteLogLine("? " + text).
bool WriteErrorLogLine(std::string_view text);

// The console programs' log: the program's path with the extension ".LOG".
void ConLogInit();
bool ConLogLine(std::string_view text);
bool ConLogQuery(std::string_view text);   // "? " + text
bool ConLogBanner(std::string_view text);  // "$ " + text

// The line as written: class character added when missing.
std::string LogLineText(std::string_view text);
