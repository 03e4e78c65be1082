// mainmenu: the configuration program's main menu as a table: each item's
// menu, caption, handler name (the published method of TKZConfigMainForm that
// the setup dialogs register under, setupreg.h), the dialog it opens, and what
// the main window does after that dialog closed with OK.
#pragma once
#include <cstddef>

struct TMainMenuItem {
  const char* Menu;
  const char* Caption;   // "" for a menu that is an item itself ("&Node Manager")
  const char* Handler;
  const char* FormClass;  // the dialog it opens ("" for the window's own commands)
  const char* FormCaption;
  bool Setup;            // opens a registered setup dialog
  bool MarksChanged;     // OK marks the configuration changed
};

extern const TMainMenuItem kMainMenu[];
extern const size_t kMainMenuCount;

// The item of a handler name; null when none.
const TMainMenuItem* MainMenuItem(const char* handler);
