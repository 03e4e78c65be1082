/*
 * Keeps the file records of the file areas in SQLite, each as one whole blob beside the few
 * columns that lookups and walks sort and search by. Public methods take the shared mutex, build
 * or choose a statement, and mostly read through One, which turns the first matching row back into
 * a record. Each write must keep the columns and the blob in step, because searches use the
 * columns while callers are given only the blob. A walk starts with Edge and goes on with Step,
 * handing over the id of the last record as the position. Open must have succeeded before any
 * other call.
 */
#include "hostserver/filebase.h"

#include <cstring>

#include "hostserver/sqlstmt.h"

namespace qohost {
namespace {

// The name column compares without regard to ASCII case, so README.TXT and readme.txt cannot both
// stand in one area. AUTOINCREMENT never hands out a deleted record's id again, so an old walk
// position cannot come to mean a newer record.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS file_records(id INTEGER PRIMARY KEY AUTOINCREMENT, area INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, upload INTEGER NOT NULL, uploader INTEGER NOT NULL,"
    " record BLOB NOT NULL, UNIQUE(area, name));"
    "CREATE INDEX IF NOT EXISTS file_records_area_date ON file_records(area, upload, id);"
    "CREATE INDEX IF NOT EXISTS file_records_name_area ON file_records(name, area, id);"
    "CREATE INDEX IF NOT EXISTS file_records_uploader ON file_records(uploader, id);";

// The columns of each walk key, in order; the record id ends each so the
// order is total.
const char* KeyColumns(int32_t key) {
  // The texts go into ORDER BY and into row comparisons, and Edge and Step split them at the
  // commas to turn the order round. A new key must therefore be a plain comma-separated column
  // list that ends in id.
  switch (key) {
    case kFileKeyId: return "id";
    case kFileKeyAreaName: return "area, name, id";
    case kFileKeyAreaDate: return "area, upload, id";
    case kFileKeyNameArea: return "name, area, id";
    case kFileKeyUploader: return "uploader, id";
    default: return nullptr;
  }
}

// Server-kept counters: downloads at 156, the last download time at 160.
void KeepServerFields(TFileRecord& to, const TFileRecord& stored) {
  // Copying the id matters beyond keeping it: when Update found the record by area and name, this
  // is what gives its final UPDATE the row to write.
  to.RecordId = stored.RecordId;
  to.Server156 = stored.Server156;
  to.Server160 = stored.Server160;
  to.Server164 = stored.Server164;
  to.Server180 = stored.Server180;
  to.Server184 = stored.Server184;
  to.Server188 = stored.Server188;
}

// A blob shorter than the record leaves the rest zero, and a longer one is cut, so the copy never
// runs past the record.
TFullFileRecord FromBlob(const std::vector<uint8_t>& b) {
  TFullFileRecord r{};
  std::memcpy(&r, b.data(), std::min(b.size(), sizeof r));
  return r;
}

}  // namespace

// The field need not end in a zero byte when the name fills it, so the length is bounded by the
// field size.
std::string FileNameOf(const TFileRecord& rec) { return std::string(rec.FileName, strnlen(rec.FileName, sizeof rec.FileName)); }

FileBase::~FileBase() {
  if (db_) sqlite3_close(db_);
}

bool FileBase::Open(const std::string& dataDir, std::string& error) {
  return OpenHostDbConnection(dataDir, kSchema, db_, error);
}

// The caller must hold the mutex, and the statement must select the record as its first column.
// Only the first row is read, so a query that can match several rows needs its own ORDER BY to
// give a settled answer.
std::optional<TFullFileRecord> FileBase::One(const char* sql, const std::function<void(SqlStmt&)>& bind) {
  SqlStmt s(db_, sql);
  bind(s);
  if (!s.Row()) return std::nullopt;
  return FromBlob(s.ColBlob(0));
}

// The id is part of the blob but is known only after the insert. So the row goes in with an empty
// blob, takes its id, and is then written again with the full record, both in one transaction so
// that no row with an empty blob stays behind. REC is changed in place and carries the new id back
// to the caller.
FileBase::Status FileBase::Add(TFullFileRecord& rec, int64_t nowFiletime) {
  std::string name = FileNameOf(rec.File);
  if (name.empty()) return Status::Invalid;
  std::lock_guard lk(mu_);
  TFileRecord& f = rec.File;
  f.RecordId = 0;
  f.Server156 = f.Server160 = f.Server164 = f.Server180 = f.Server184 = f.Server188 = 0;
  TFileTime upload = f.UploadTime;
  // The time goes into both the record and the column, so that date lookups agree with what the
  // record says.
  if (upload == 0) f.UploadTime = upload = TFileTime(nowFiletime);
  sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  SqlStmt ins(db_, "INSERT INTO file_records(area, name, upload, uploader, record) VALUES(?1, ?2, ?3, ?4, x'')");
  ins.Int(1, f.Area).Text(2, name).Int(3, int64_t(upload)).Int(4, f.Uploader.UserId);
  if (!ins.Done()) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return Status::Duplicate;
  }
  // Read under the mutex, before another insert on this connection could change it.
  f.RecordId = int32_t(sqlite3_last_insert_rowid(db_));
  SqlStmt put(db_, "UPDATE file_records SET record = ?2 WHERE id = ?1");
  put.Int(1, f.RecordId).Blob(2, &rec, sizeof rec);
  bool ok = put.Done();
  sqlite3_exec(db_, ok ? "COMMIT;" : "ROLLBACK;", nullptr, nullptr, nullptr);
  return ok ? Status::Ok : Status::Invalid;
}

// REC is filled in place with the stored server fields and, for a short update, with the stored
// tail. After Ok it therefore holds exactly what was written.
FileBase::Status FileBase::Update(TFullFileRecord& rec, bool full) {
  std::lock_guard lk(mu_);
  TFileRecord& f = rec.File;
  std::string name = FileNameOf(f);
  std::optional<TFullFileRecord> stored =
      f.RecordId != 0 ? One("SELECT record FROM file_records WHERE id = ?1", [&](SqlStmt& s) { s.Int(1, f.RecordId); })
                      : One("SELECT record FROM file_records WHERE area = ?1 AND name = ?2",
                            [&](SqlStmt& s) { s.Int(1, f.Area).Text(2, name); });
  if (!stored) return Status::NotFound;
  // Tested after the lookup: an unknown id answers NotFound even when the name is empty too.
  if (name.empty()) return Status::Invalid;
  KeepServerFields(f, stored->File);
  // Copies everything behind the short record, which relies on TFileRecord lying at the very start
  // of TFullFileRecord.
  if (!full) std::memcpy(reinterpret_cast<uint8_t*>(&rec) + sizeof(TFileRecord),
                         reinterpret_cast<const uint8_t*>(&*stored) + sizeof(TFileRecord),
                         sizeof(TFullFileRecord) - sizeof(TFileRecord));
  SqlStmt s(db_, "UPDATE file_records SET area = ?2, name = ?3, upload = ?4, uploader = ?5, record = ?6 WHERE id = ?1");
  s.Int(1, f.RecordId).Int(2, f.Area).Text(3, name).Int(4, int64_t(TFileTime(f.UploadTime))).Int(5, f.Uploader.UserId);
  s.Blob(6, &rec, sizeof rec);
  return s.Done() ? Status::Ok : Status::Duplicate;  // the new area and name belong to another record
}

FileBase::Status FileBase::Delete(const TFileRecord& rec) {
  std::lock_guard lk(mu_);
  const int32_t id = rec.RecordId;
  std::string name = FileNameOf(rec);
  SqlStmt s(db_, id != 0 ? "DELETE FROM file_records WHERE id = ?1" : "DELETE FROM file_records WHERE area = ?2 AND name = ?3");
  s.Int(1, id).Int(2, rec.Area).Text(3, name);
  if (!s.Done()) return Status::Invalid;
  // A DELETE that matches no row still succeeds, so the change count is what tells a missing
  // record from a deleted one.
  return sqlite3_changes(db_) > 0 ? Status::Ok : Status::NotFound;
}

std::optional<TFullFileRecord> FileBase::ById(int32_t id) {
  std::lock_guard lk(mu_);
  return One("SELECT record FROM file_records WHERE id = ?1", [&](SqlStmt& s) { s.Int(1, id); });
}

std::optional<TFullFileRecord> FileBase::ByAreaName(int32_t area, const std::string& name, bool atOrAfter) {
  std::lock_guard lk(mu_);
  // The search for the next name stays inside the area: past its last name the answer is nothing,
  // not the first file of another area.
  return One(atOrAfter ? "SELECT record FROM file_records WHERE area = ?1 AND name >= ?2 ORDER BY name, id LIMIT 1"
                       : "SELECT record FROM file_records WHERE area = ?1 AND name = ?2",
             [&](SqlStmt& s) { s.Int(1, area).Text(2, name); });
}

std::optional<TFullFileRecord> FileBase::ByAreaDate(int32_t area, int64_t filetime, bool atOrAfter) {
  std::lock_guard lk(mu_);
  // Several files can share one upload time; ordering by id makes the lowest id the answer each
  // time.
  return One(atOrAfter ? "SELECT record FROM file_records WHERE area = ?1 AND upload >= ?2 ORDER BY upload, id LIMIT 1"
                       : "SELECT record FROM file_records WHERE area = ?1 AND upload = ?2 ORDER BY id LIMIT 1",
             [&](SqlStmt& s) { s.Int(1, area).Int(2, filetime); });
}

std::optional<TFullFileRecord> FileBase::ByUploader(int32_t uploader) {
  std::lock_guard lk(mu_);
  return One("SELECT record FROM file_records WHERE uploader = ?1 ORDER BY id LIMIT 1",
             [&](SqlStmt& s) { s.Int(1, uploader); });
}

FileBase::Status FileBase::Edge(int32_t key, bool last, TFullFileRecord& out) {
  const char* cols = KeyColumns(key);
  if (!cols) return Status::BadKey;
  std::string order = cols;
  if (last) {
    // Every column descending.
    std::string d;
    // Puts DESC behind each column: "area, name, id" becomes "area DESC, name DESC, id DESC". A
    // single DESC at the end would turn round only the id.
    size_t start = 0;
    for (;;) {
      size_t comma = order.find(',', start);
      d += order.substr(start, comma - start) + " DESC";
      if (comma == std::string::npos) break;
      d += ",";
      start = comma + 1;
    }
    order = d;
  }
  std::string sql = "SELECT record FROM file_records ORDER BY " + order + " LIMIT 1";
  std::lock_guard lk(mu_);
  auto r = One(sql.c_str(), [](SqlStmt&) {});
  if (!r) return Status::NotFound;
  out = *r;
  return Status::Ok;
}

// Compares whole rows, column by column from the left. From a record with area 2, name B.ZIP and
// id 7, a forward step by area and name takes the smallest row above (2, B.ZIP, 7), which may be
// the first file of area 3. The position's columns are read afresh, so a record moved since then
// continues from its new place.
FileBase::Status FileBase::Step(int32_t key, int32_t position, bool forward, TFullFileRecord& out) {
  const char* cols = KeyColumns(key);
  if (!cols) return Status::BadKey;
  std::string c = cols;
  std::string order = c;
  if (!forward) {
    std::string d;
    size_t start = 0;
    for (;;) {
      size_t comma = c.find(',', start);
      d += c.substr(start, comma - start) + " DESC";
      if (comma == std::string::npos) break;
      d += ",";
      start = comma + 1;
    }
    order = d;
  }
  // The key columns are fixed texts chosen above, never the caller's.
  std::string sql = "SELECT record FROM file_records WHERE (" + c + ") " + (forward ? ">" : "<") + " (SELECT " + c +
                    " FROM file_records WHERE id = ?1) ORDER BY " + order + " LIMIT 1";
  std::lock_guard lk(mu_);
  {
    SqlStmt exists(db_, "SELECT 1 FROM file_records WHERE id = ?1");
    exists.Int(1, position);
    // Without this test the comparison with a missing row would match nothing, and a deleted
    // position would look like the end of the walk.
    if (!exists.Row()) return Status::Invalid;  // the walk's record is gone
  }
  auto r = One(sql.c_str(), [&](SqlStmt& s) { s.Int(1, position); });
  if (!r) return Status::NotFound;
  out = *r;
  return Status::Ok;
}

std::optional<TFullFileRecord> FileBase::CountDownload(int32_t area, const std::string& name, int64_t nowFiletime) {
  std::lock_guard lk(mu_);
  auto r = One("SELECT record FROM file_records WHERE area = ?1 AND name = ?2",
               [&](SqlStmt& s) { s.Int(1, area).Text(2, name); });
  if (!r) return std::nullopt;
  r->File.Server156 += 1;
  // The 64-bit time is kept as two halves, low one first: 0x01DA000012345678 gives 0x12345678 here
  // and 0x01DA0000 in the next field.
  r->File.Server160 = int32_t(uint32_t(uint64_t(nowFiletime)));
  r->File.Server164 = int32_t(uint32_t(uint64_t(nowFiletime) >> 32));
  // Only the blob changes, since no column holds a counter. Reading and writing under one lock
  // keeps two downloads through this object from counting as one.
  SqlStmt s(db_, "UPDATE file_records SET record = ?2 WHERE id = ?1");
  s.Int(1, r->File.RecordId).Blob(2, &*r, sizeof *r);
  if (!s.Done()) return std::nullopt;
  return r;
}

int32_t FileBase::Total() {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT COUNT(*) FROM file_records");
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

int32_t FileBase::TotalInArea(int32_t area) {
  std::lock_guard lk(mu_);
  SqlStmt s(db_, "SELECT COUNT(*) FROM file_records WHERE area = ?1");
  s.Int(1, area);
  return s.Row() ? int32_t(s.ColInt(0)) : 0;
}

}  // namespace qohost
