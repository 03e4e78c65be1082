// Offline checks and rebuilds of a database's files, for isamtool and tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TIsamCheckResult {
  std::vector<std::string> problems;  // empty: the database is clean
  bool inUseFlag = false;             // the data file's in-use flag is set
  int32_t recordLength = 0;
  int32_t recordsAllocated = 0;
  int32_t recordsInUse = 0;
  int32_t recordsFree = 0;
  std::vector<int32_t> keysPerIndex;  // keys found by walking each tree
  std::vector<int> depthPerIndex;
};

// Reads the files of a database directly (the engine need not be able to
// open it) and verifies the data header, the free chain of records, and for
// every index the B-tree: page numbers, item counts and fill, key order
// (pairs on a duplicates index), equal leaf depth, references to records in
// use, the key count of the header and the free chain of pages. While it reads
// it holds the database's write lock range, so no station changes it. False
// when the files could not be read at all (the reason in problems).
bool IsamCheckDatabase(const std::string& name, TIsamCheckResult& result);

// Key of index `index` (1-based) for a record; false when the record has no
// key in that index (it is then not added to it).
using TIsamKeyFunc = std::function<bool(const uint8_t* rec, int index, std::string& key)>;

struct TIsamRebuildResult {
  int32_t recordsRead = 0;    // slots in use found in the old data file
  int32_t recordsAdded = 0;   // records in the new database
  std::vector<std::string> messages;  // records dropped and why, or the failure
};

// Rebuilds a database from the slots in use of its data file: a fresh
// database "$DBTEMP" beside it (same record length and index definitions)
// gets every live record with its keys built anew, then replaces the old
// files. Refused while any station has the database open. Needs the engine
// started. False on failure (the old files are then left as they were).
bool IsamRebuildDatabase(const std::string& name, const TIsamKeyFunc& keyFunc, TIsamRebuildResult& result);
