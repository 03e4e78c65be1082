// Shared set-up of the database tests: a temporary system directory, a started
// engine, file snapshots and a probe of every index key of a record.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/isam/filer.h"
#include "databases/keyedbase.h"

inline std::string MakeDbTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kzdb.XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return std::string(buf.data()) + "/";
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeDbTempDir();
    ASSERT_FALSE(dir_.empty());
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The data and index files of a database, by name.
  std::map<std::string, std::string> Snapshot(const std::string& base) const {
    return {{"DAT", ReadWhole(dir_ + base + ".DAT")}, {"IX", ReadWhole(dir_ + base + ".IX")}};
  }
  std::string dir_;
};

// Every index of db finds ref under the key built from rec.
inline void ExpectAllKeys(TKeyedBase& db, const void* rec, int32_t ref, int32_t numKeys) {
  for (int32_t k = 1; k <= numKeys; ++k) {
    const std::string key = db.KeyOf(rec, k);
    if (db.IsUniqueIndex(k)) {
      int32_t found = 0;
      EXPECT_EQ(db.ProbeKey(k, key, found), TKeyedBase::Probe::Found) << "index " << k;
      EXPECT_EQ(found, ref) << "index " << k;
    } else {
      // A duplicate index: walk the equal keys for ref.
      bool seen = false;
      db.ClearKey(k);
      int32_t r = 0;
      std::string cur = key;
      db.SearchKey(k, r, cur);
      while (IsamOK && cur == key) {
        if (r == ref) seen = true;
        db.NextKey(k, r, cur);
      }
      EXPECT_TRUE(seen) << "index " << k;
    }
  }
}

// No index holds a key of rec pointing at ref.
inline void ExpectNoKeys(TKeyedBase& db, const void* rec, int32_t ref, int32_t numKeys, int32_t firstKey = 1) {
  for (int32_t k = firstKey; k <= numKeys; ++k) {
    const std::string key = db.KeyOf(rec, k);
    db.ClearKey(k);
    int32_t r = 0;
    std::string cur = key;
    db.SearchKey(k, r, cur);
    while (IsamOK && cur == key) {
      EXPECT_NE(r, ref) << "index " << k << " still holds the key";
      db.NextKey(k, r, cur);
    }
  }
}
