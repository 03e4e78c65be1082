// kzspelllib: the optional spell checker (libkzspell.so, "kzspell.dll" to the
// suite), bound for one check at a time. Its one export is
//   uint8_t PerformSpellCheck(char** text, uint8_t flag);
// called with a variable that points to the zero-terminated message text; it
// answers non-zero when the variable now points to the checked text, which stays
// the library's and is copied before the library goes.
#pragma once
#include <string>

extern "C" typedef unsigned char TPerformSpellCheckFn(char** text, unsigned char flag);

// Binds the library (the process's copy when it has one, else loaded by name from
// the program's directory, then the library directory) and its export. True when
// the library is held. The last error afterwards: 0, 1157 no such file, 193 not
// loadable, 127 no export.
bool LoadSpellLibrary();
// Frees the library when held.
void UnloadSpellLibrary();
// True while the library is held (for tests and the about text).
bool SpellLibraryLoaded();
// Loads, checks Text, unloads. Without the library or its export: true and Text
// unchanged, so that a missing checker never stops a save. Otherwise the export's
// answer; when true Text holds the checked text.
bool CallPerformSpellCheck(std::string& Text, bool Flag);
