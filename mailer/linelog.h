// linelog: the file side of a line's log, KZW<n>.LOG in the current directory
// (the installation's root). Every line is "hh:mm:ss", a blank and the text; a
// run begins with a separator (an empty line, 65 "-", a blank and "mm/dd/yy").
//
// Each log file has one lock in the process. The writers take it for each
// line, and a trim of the log (the line event engine trims the line logs) takes
// it for the whole trim: a line written meanwhile waits and lands after the
// trim, and no two writers tear each other's lines.
//
// The level table of a line's log records (NodeLogRoute): 0 goes to the window
// only, 50000 to the window and the file in its colour, 70000 the same in
// yellow, 80000 and 90000 as errors (red, window and file); any other level
// goes nowhere.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

constexpr int32_t kLogWindowOnly = 0;
constexpr int32_t kLogWindowAndFile = 50000;
constexpr int32_t kLogYellow = 70000;
constexpr int32_t kLogError = 80000;
constexpr int32_t kLogError2 = 90000;

constexpr uint32_t kColRed = 0x0000FF;
constexpr uint32_t kColYellow = 0x00FFFF;
constexpr uint32_t kColWhite = 0xFFFFFF;
constexpr uint32_t kColAqua = 0xFFFF00;
constexpr uint32_t kColLime = 0x00FF00;
constexpr uint32_t kColPurple = 0x800080;

struct TLogRoute {
  bool Window = false;
  bool File = false;
  bool Error = false;
  uint32_t Colour = 0;
};
// Where a record of this level goes; false when nowhere.
bool NodeLogRoute(int32_t level, uint32_t colour, TLogRoute& route);

// "KZW" + n + ".LOG".
std::string LineLogName(int32_t hostNode);

// The one lock of a log file in this process (by the name as given).
std::mutex& LineLogLock(const std::string& fileName);

// Appends "hh:mm:ss Text" (CR LF) to FileName, creating it; nothing for an
// empty name. False when the file could not be written.
bool WriteNodeLog(const std::string& FileName, const std::string& Text);
// Appends the separator: an empty line, 65 "-", a blank and "mm/dd/yy".
bool WrtLogSeparator(const std::string& FileName);
// TrimLogFile (semalib) of a line log under its lock; the same result.
int32_t TrimLineLog(const std::string& FileName, int32_t days, int32_t minSize);
