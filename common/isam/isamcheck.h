// Offline checks of a database's files, for isamtool, rebuilds and tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/isam/isamrebuild.h"

struct TIsamCheckResult {
  std::vector<std::string> problems;  // empty: the database is clean
  bool inUseFlag = false;             // the data file's in-use flag is set
  int journalBatches = 0;             // committed batches written back from the journal first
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
// it holds the database's write lock range, so no station changes it; batches
// its journal still holds are written into the files first, as an open does. False
// when the files could not be read at all (the reason in problems).
bool IsamCheckDatabase(const std::string& name, TIsamCheckResult& result);

// Record length and index definitions as the data header and the index file
// state them; false (why says it) when they cannot be read or make no sense.
bool IsamReadShape(const std::string& name, TIsamShape& shape, std::string& why);
