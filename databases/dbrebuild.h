// dbrebuild: rebuilds one of the suite's record databases from the records in
// use of its data file, through the database's own class, so the new indexes
// hold every key exactly as the suite makes it. The repair program and
// kzdbtool call it; the programs that use the database must be stopped (a
// database that is open elsewhere is refused and left as it is).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/isam/isamrebuild.h"

enum class TDbKind {
  NodeBook,    // KZNODE
  MasterMail,  // KZMNETDB
  MasterFile,  // KZFNETDB
  MailEchoes,  // KZMECHO
  FileEchoes,  // KZFECHO
  MailLinks,   // KZMLINK
  FileLinks,   // KZFLINK
};

// The data file name of a database kind ("KZNODE.DAT" ...).
const char* DbKindFileName(TDbKind kind);
// The kind a name stands for: "nodes", "master", "echoes", "links" with file
// (the file echo databases); false for any other name.
bool DbKindFromName(const std::string& name, bool file, TDbKind& kind);

struct TDbRebuildOptions {
  // Where every line of the run goes as it is made (the repair log); may be empty.
  TIsamRebuildLog log;
  // Asked for every live record before it is added: false leaves it out
  // (why says it; it goes to the side file). The repair program's checks of
  // echo links go here; empty keeps every record.
  std::function<bool(const void* rec, std::string& why)> keep;
  // Told of every record added (the repair program's verbose lines); may be empty.
  std::function<void(const void* rec)> added;
};

// Rebuilds database kind in sysDir (the system directory with its trailing
// separator). Records that cannot be added (a key another record holds, or
// left out by options.keep) are written to the side file named in
// result.droppedFile (the data file's name with the extension DRP, mode
// 0600). False on failure, with the reason in result.messages; the old files
// are then as they were.
bool RebuildSuiteDatabase(TDbKind kind, const std::string& sysDir, const TDbRebuildOptions& options,
                          TIsamRebuildResult& result);
