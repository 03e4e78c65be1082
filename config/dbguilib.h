// dbguilib: how the configuration program reports a failed database operation.
// ShowIsamError builds "Isam Error (%d) %s" from the engine's error number and
// its text. Without a display hook (a console program) the line goes to
// standard output, followed by the context text as a second line when one is
// given; a GUI program registers a hook that shows the message line, a carriage
// return and the context text (or the line alone) in its error box.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

using TIsamErrorDisplay = std::function<void(const std::string& text)>;
// The hook of a GUI program (nullptr: back to standard output).
void SetIsamErrorDisplay(TIsamErrorDisplay display);

// "Isam Error (%d) %s" of an error number.
std::string IsamErrorLine(int32_t error);
// The text the GUI shows: the line, then "\r" and the context when one is given.
std::string IsamErrorBoxText(const std::string& context, int32_t error);

// Always true.
bool ShowIsamError(const std::string& context, int32_t error);
