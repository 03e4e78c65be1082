// fatlist: the file lists of the work directory (<remote>.FAT, written by the
// manual poll): one file specification a line, wildcards allowed in its name
// part, "#" before it when the files are to be deleted once sent.
//
// A list is a queue: a session puts the files it names on its send list
// (LoadFatList) and leaves the list where it is. After the transfer, or, when
// the session was killed, when the line's next run settles it from its record
// of what the remote confirmed, SettleFatList takes out what went: a file
// that did not go stays queued, one that went is not sent again. It runs
// before the files that went are deleted, and running it twice changes
// nothing more, so a kill between any two steps leaves a list that is right.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/llistlib.h"

// Puts the files a file list names on List (created when nullptr): every file
// matching each line's spec (a spec without wildcards that names a file by its
// exact name: that file only), tagged OK2KILL when the line starts with "#".
// The number of files added, -1 when the list file cannot be opened. Specs
// that name no file now are added to Unmatched, when given.
int32_t LoadFatList(const std::string& listFile, TStrList*& list, std::vector<std::string>* unmatched = nullptr);

// Takes out of the list what went (Went answers for a path as the send list
// holds it). A line none of whose files went stays as it was written (a spec
// that names no file now stays too: a missing file is still queued); a line
// some of whose files went is replaced by one line per file of it still to
// go, with its "#". (A file still to go whose own name holds a wildcard could
// not be named alone: its line then stays as written.) A list left empty is
// deleted. The list is replaced whole, never half written. False with Error
// when it cannot be read or written; a list that is gone is no error.
bool SettleFatList(const std::string& listFile, const std::function<bool(const std::string& path)>& went,
                   std::string& error);
