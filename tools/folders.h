// Mail folders: a folder named N is the text file N + "." + extension in the folder
// directory. These are the folder list's file operations without its window; each
// answers the message to show on failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TFolderItem {
  std::string Name;      // as listed: the file name without "." + extension
  std::string FileName;  // the file's full name, as it is spelled on disk
};

// The folders of DIR: every regular file matching "*." + EXT (without regard to
// case), named without "." + EXT, sorted by name.
std::vector<TFolderItem> ListFolders(const std::string& dir, const std::string& ext);
// DIR + NAME + "." + EXT (DIR gets a trailing "/").
std::string FolderFileName(const std::string& dir, const std::string& name, const std::string& ext);

// Whether NAME can name a file in the folder directory: no "/" or "\", no control
// character, not "." or "..". Such names would leave the directory.
bool FolderNameAllowed(const std::string& name);
// The "creating folder" message (error 123) for a name that is not allowed; empty
// for one that is.
std::string FolderNameError(const std::string& name);

// True when the file exists. When it does not it is created empty and, unless
// KEEP, deleted again; true. ERROR (empty on success) holds the message otherwise:
// "Error (n) creating folder. Check Special Characters in folder Name" or
// "Error (n) reading folder. Check Special Characters in folder Name".
bool OpenOrCreateFolder(const std::string& fileName, bool keep, std::string& error);

// Renames folder OLD to NEWNAME in DIR, never over an existing folder. Empty on
// success, else the message ("Folder already Exist!" ... or "Error (n) renaming
// folder!" ..., or the creating-folder message for a name not allowed).
std::string RenameFolder(const std::string& dir, const std::string& ext, const TFolderItem& old,
                         const std::string& newName);
// Deletes the folder; empty on success, else "Error (n) deleting folder!" ...
std::string DeleteFolder(const TFolderItem& folder);

// A folder's text, and writing it back (through a work file and a rename, so the
// folder is the old or the new text whole). Write answers the message on failure.
bool ReadFolderText(const std::string& fileName, std::string& text, std::string& error);
std::string WriteFolderText(const std::string& fileName, const std::string& text);
