// The standard dialogs of the GUI programs: open and save file dialogs, the colour
// dialog and the font dialog, each modal over the active window and answered by
// the test seams (testseams.h) like every modal window of gui/:
//   file dialog    "OK=path" returns that path, "OK" the file name it shows, "Cancel";
//   colour dialog  "OK" keeps the colour it shows, "OK=value" (decimal, $hex or 0xhex)
//                  sets one, "Cancel";
//   font dialog    "OK" keeps the font it shows, "Cancel".
// The log shows the caption, what the window is about and the answer.
#pragma once
#include <cstdint>
#include <string>

class QFont;

// A file dialog's settings, as its callers give them.
struct TFileDialogSpec {
  std::string Caption;
  // Filters written "Text|pattern;pattern|Text|pattern" ("All files|*.*"); a
  // pattern matches without regard to case and "*.*" matches every name.
  std::string Filter;
  int FilterIndex = 1;     // 1-based, the filter selected first
  std::string InitialDir;  // "" for the current directory
  std::string FileName;    // the name shown first
  std::string DefaultExt;  // added to a typed name without extension (save dialogs)
};

// The "Filter" text in Qt's form: "AREAS BBS FILES (*.BBS *.bbs);;All files (*)".
std::string QtFileFilter(const std::string& filter);

// An existing file to open. True with FileName set when confirmed.
bool AskOpenFileName(const TFileDialogSpec& spec, std::string& fileName);
// A file to save to (a file that exists is confirmed first). True with FileName
// set when confirmed.
bool AskSaveFileName(const TFileDialogSpec& spec, std::string& fileName);

// Colours as the settings store them: 0x00BBGGRR. True with Color set when confirmed.
bool AskColor(const std::string& caption, uint32_t& color);
// True with Font set when confirmed.
bool AskFont(const std::string& caption, QFont& font);
