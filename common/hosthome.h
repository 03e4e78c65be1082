// The host's home directory, kept by the suite in the registry value "Home" of
// HKEY_LOCAL_MACHINE "SOFTWARE\Quillbrook\Vantorim Ravelo\BrakkenInfo". The mailer's
// start-up, the GUI's host location question and the configuration program read and
// write it only through these two routines.
#pragma once

#include <string>

// Sets Dir to the stored directory, or to Default when nothing is stored, with a trailing
// "/" unless it is empty or already ends in a separator. Answers false, with Dir set from
// Default, when the registry could not be read (a missing key or value is no failure).
bool ReadHostHomeDir(const std::string& Default, std::string& Dir);

// Stores Dir as the "Home" value, creating the key when missing; false when that failed.
bool WriteHostHomeDir(const std::string& Dir);
