// The host's file records: one TFullFileRecord per file offered in a file
// area, kept whole in the host database with the columns its lookups need.
// The record id is the server's; the position value of the lookups and
// walks is the record id too, so a walk survives records added meanwhile.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hostclient/qorecords.h"

namespace qohost {

class SqlStmt;

// The keys of the walks (GetFirstFileRec ... GetPrevFileRec).
enum FileKey : int32_t {
  kFileKeyId = 0,          // record id
  kFileKeyAreaName = 1,    // area, then file name (case-insensitive)
  kFileKeyAreaDate = 2,    // area, then upload time
  kFileKeyNameArea = 3,    // file name, then area
  kFileKeyUploader = 4,    // uploader id, then record id
};

class FileBase {
 public:
  ~FileBase();
  bool Open(const std::string& dataDir, std::string& error);

  enum class Status { Ok, NotFound, Duplicate, BadKey, Invalid };

  // Adds a record: the server sets the record id and the counters it keeps
  // (zero), and the upload time when the record has none. Duplicate when the
  // area holds the name already; Invalid without a file name.
  Status Add(TFullFileRecord& rec, int64_t nowFiletime);
  // Replaces a stored record (found by id, else by area and name). The
  // fields the server keeps (record id, download counters) stay as stored;
  // an update of the short record keeps the long description.
  Status Update(TFullFileRecord& rec, bool full);
  // Deletes by record id, else by area and name.
  Status Delete(const TFileRecord& rec);
  std::optional<TFullFileRecord> ById(int32_t id);
  std::optional<TFullFileRecord> ByAreaName(int32_t area, const std::string& name, bool atOrAfter);
  std::optional<TFullFileRecord> ByAreaDate(int32_t area, int64_t filetime, bool atOrAfter);
  std::optional<TFullFileRecord> ByUploader(int32_t uploader);
  // The first or last record in a key's order; the next or previous after
  // the record with id `position`.
  Status Edge(int32_t key, bool last, TFullFileRecord& out);
  Status Step(int32_t key, int32_t position, bool forward, TFullFileRecord& out);
  // Counts the download and answers the record as it is now.
  std::optional<TFullFileRecord> CountDownload(int32_t area, const std::string& name, int64_t nowFiletime);
  int32_t Total();
  int32_t TotalInArea(int32_t area);

 private:
  std::optional<TFullFileRecord> One(const char* sql, const std::function<void(SqlStmt&)>& bind);
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// The name field of a file record as text (at most 15 characters).
std::string FileNameOf(const TFileRecord& rec);

}  // namespace qohost
