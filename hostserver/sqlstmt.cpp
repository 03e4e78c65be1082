/*
 * Opens an existing host.db and applies the caller's schema, turning the first failure into a
 * message.
 */
#include "hostserver/sqlstmt.h"

namespace qohost {

bool OpenHostDbConnection(const std::string& dataDir, const char* schema, sqlite3*& db, std::string& error) {
  std::string path = dataDir + "/host.db";
  // Without SQLITE_OPEN_CREATE a missing file fails instead of being created empty.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    error = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  // Must precede the statements below, which can already meet another connection's lock.
  SetYieldingBusyHandler(db, 5000);
  char* msg = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &msg) != SQLITE_OK ||
      sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error = "cannot set up the database " + path + ": " + (msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    // db is still open here; closing it falls to the caller.
    return false;
  }
  return true;
}

}  // namespace qohost
