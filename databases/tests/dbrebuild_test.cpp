// Rebuilding the suite's databases through their classes: every record is
// found again by each of its keys, modes stay, duplicates go to the side file,
// and a database in use or of another kind is left alone.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>

#include "databases/dbrebuild.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "db_fixture.h"

namespace {

// One database kind: how to open its class and how to make its i-th record.
struct Kind {
  TDbKind kind;
  int32_t numKeys;
  // Opens the database in dir, which ends in a slash; the caller owns the object, and destroying
  // it closes the files.
  std::function<std::unique_ptr<TKeyedBase>(const std::string& dir)> open;
  // Gives the raw bytes of record i, the same for the same i, so they can be compared with what is
  // read back.
  std::function<std::vector<uint8_t>(int i)> record;
};

// Copies the record as plain memory, so Rec must be trivially copyable. The makers start from a
// zeroed record, which leaves the fields they don't set the same each time.
template <typename Rec>
std::vector<uint8_t> Bytes(const Rec& r) {
  std::vector<uint8_t> b(sizeof(Rec));
  std::memcpy(b.data(), &r, sizeof(Rec));
  return b;
}

// The order matters: tests take the node book as element 0 and the mail echoes as element 3.
std::vector<Kind> Kinds() {
  // Takes the empty record by value, so one lambda fills both the mail and the file echo type.
  auto echo = [](auto rec, int i) {
    rec.Conference = static_cast<uint16_t>(100 + i);
    rec.NetName = i % 2 ? "FIDONET" : "OTHERNET";
    rec.Tag = "ECHO.NUMBER." + std::to_string(i);
    return Bytes(rec);
  };
  // Tags repeat every three records while the address changes with i: records 1 and 4 share
  // LINKED.1 but differ in Node.
  auto link = [](int i) {
    TEchoLinkRec r{};
    r.NetName = "FIDONET";
    r.Tag = "LINKED." + std::to_string(i % 3);
    r.Node = TFtnAddr{2, 250, static_cast<uint16_t>(i), 0};
    return Bytes(r);
  };
  auto master = [](int i) {
    TMasterEchoRec r{};
    r.NetName = i % 2 ? "FIDONET" : "OTHERNET";
    r.Tag = "MASTER.TAG." + std::to_string(i);
    return Bytes(r);
  };
  return {
      {TDbKind::NodeBook, 2, [](const std::string& d) { return std::make_unique<TNBBase>(d); },
       [](int i) {
         TNodeBookRec r{};
         // Words the address key holds high byte first, stored low byte first.
         r.Addr = TFtnAddr{2, 250, static_cast<uint16_t>(0x101 * i), static_cast<uint16_t>(i % 2)};
         r.Sysop = "Sysop " + std::to_string(i % 3);
         r.SessionPwd = "SECRET";
         return Bytes(r);
       }},
      {TDbKind::MasterMail, 3, [](const std::string& d) { return std::make_unique<TMasterEchoBase>(d + "KZMNETDB.DAT"); },
       master},
      {TDbKind::MasterFile, 3, [](const std::string& d) { return std::make_unique<TMasterEchoBase>(d + "KZFNETDB.DAT"); },
       master},
      {TDbKind::MailEchoes, 5, [](const std::string& d) { return std::make_unique<TMailEchoBase>(d); },
       [=](int i) { return echo(TMailEchoRec{}, i); }},
      {TDbKind::FileEchoes, 5, [](const std::string& d) { return std::make_unique<TFileEchoBase>(d); },
       [=](int i) { return echo(TFileEchoRec{}, i); }},
      {TDbKind::MailLinks, 4, [](const std::string& d) { return std::make_unique<TEchoLinkBase>(d + "KZMLINK.DAT"); },
       link},
      {TDbKind::FileLinks, 4, [](const std::string& d) { return std::make_unique<TEchoLinkBase>(d + "KZFLINK.DAT"); },
       link},
  };
}

// Cuts the four characters of the extension, so that .DAT and .IX can be added in turn.
std::string Base(TDbKind kind) {
  std::string f = DbKindFileName(kind);
  return f.substr(0, f.size() - 4);
}

// Keeps the permission bits and drops the file type. A file that can't be examined gives 0, which
// fails a comparison with 0640 or 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A unique key leads to one record, whereas a lookup in a duplicate index could land on another
// record with an equal key. The database must have a unique index, as the loop has no other end.
int32_t FirstUnique(TKeyedBase& db) {
  int32_t k = 1;
  while (!db.IsUniqueIndex(k)) ++k;
  return k;
}

// Each test fills a database, closes it, rebuilds it from its files and opens it again to compare.
class Rebuild : public DbTest {
 protected:
  // Fills kind with n records (and returns them) and closes it.
  std::vector<std::vector<uint8_t>> Fill(const Kind& k, int n) {
    std::vector<std::vector<uint8_t>> recs;
    auto db = k.open(dir_);
    // EXPECT rather than ASSERT, because a function that returns a value can't use the fatal form.
    EXPECT_TRUE(db->IsOpen);
    for (int i = 1; i <= n; ++i) {
      recs.push_back(k.record(i));
      int32_t ref = 0;
      db->Lock();
      db->AddRec(ref, recs.back().data());
      // AddRec has set ref, and each index stores its key with that number. The loop ends at the
      // first failure, so IsamError still tells of that key when it is checked below.
      for (int32_t key = 1; key <= k.numKeys && IsamOK; ++key) db->AddKey(key, ref, db->KeyOf(recs.back().data(), key));
      db->Unlock();
      EXPECT_TRUE(IsamOK) << IsamError;
    }
    // Some deleted slots, so the rebuild skips free records.
    for (int i = 2; i <= n; i += 4) {
      int32_t ref = 0;
      const int32_t pk = FirstUnique(*db);
      // Records count from 1 but the vector from 0, hence i - 1. The record number isn't kept from
      // the adding loop, so it is looked up by key.
      EXPECT_TRUE(db->FindKey(pk, ref, db->KeyOf(recs[static_cast<size_t>(i - 1)].data(), pk)));
      db->DeleteRecord(ref, recs[static_cast<size_t>(i - 1)].data());
      EXPECT_TRUE(IsamOK) << IsamError;
    }
    std::vector<std::vector<uint8_t>> live;
    // Leaves out the records deleted above: with n = 9 those are 2 and 6, so seven are returned.
    // For i = 1 the remainder is -1, not 0, and the record is kept.
    for (int i = 1; i <= n; ++i)
      if ((i - 2) % 4 != 0) live.push_back(recs[static_cast<size_t>(i - 1)]);
    return live;
  }
  // Expects recs to be exactly the live records. The count shows that none is extra, and the loop
  // that each is there, unchanged and reachable through every index.
  void ExpectEveryRecord(const Kind& k, const std::vector<std::vector<uint8_t>>& recs) {
    auto db = k.open(dir_);
    // A failed ASSERT here leaves this helper only; the calling test goes on.
    ASSERT_TRUE(db->IsOpen) << IsamError;
    EXPECT_EQ(IsamUsedRecs(db->FileBlock), static_cast<int32_t>(recs.size()));
    for (const auto& r : recs) {
      int32_t ref = 0;
      const int32_t pk = FirstUnique(*db);
      ASSERT_TRUE(db->FindKey(pk, ref, db->KeyOf(r.data(), pk))) << "index " << pk;
      std::vector<uint8_t> back(r.size());
      db->GetRec(ref, back.data());
      EXPECT_EQ(back, r);
      ExpectAllKeys(*db, r.data(), ref, k.numKeys);
    }
  }
  bool Run(TDbKind kind, TIsamRebuildResult& r, std::vector<std::string>* lines = nullptr) {
    TDbRebuildOptions o;
    // The callback holds the caller's pointer, so lines must outlive the rebuild. Without lines no
    // log is set.
    if (lines) o.log = [lines](const std::string& l) { lines->push_back(l); };
    return RebuildSuiteDatabase(kind, dir_, o, r);
  }
};

TEST_F(Rebuild, EveryDatabaseFindsEveryRecordByEachKeyAndKeepsItsModes) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(DbKindFileName(k.kind));
    const auto recs = Fill(k, 23);
    const std::string base = dir_ + Base(k.kind);
    // Two different modes show whether each file gets its own back, rather than one mode being
    // used for both.
    ASSERT_EQ(::chmod((base + ".DAT").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((base + ".IX").c_str(), 0600), 0);
    TIsamRebuildResult r;
    std::vector<std::string> lines;
    ASSERT_TRUE(Run(k.kind, r, &lines)) << (r.messages.empty() ? "" : r.messages.back());
    // Of 23 records, numbers 2, 6, 10, 14, 18 and 22 are deleted, so 17 are read.
    EXPECT_EQ(r.recordsRead, static_cast<int32_t>(recs.size()));
    EXPECT_EQ(r.recordsAdded, r.recordsRead);
    EXPECT_EQ(r.recordsDropped, 0);
    EXPECT_TRUE(r.droppedFile.empty());
    ASSERT_FALSE(lines.empty());
    // The old count takes in deleted slots too: 23 records added plus the status record make 24.
    EXPECT_EQ(lines.front(), "OLD UsedRecs      : 24 (includes Status Record)");
    EXPECT_EQ(ModeOf(base + ".DAT"), 0640u);
    EXPECT_EQ(ModeOf(base + ".IX"), 0600u);
    ExpectEveryRecord(k, recs);
  }
  // Nothing of the work is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("$RB"), std::string::npos) << e.path();
}

TEST_F(Rebuild, LostIndexFileIsMadeAgain) {
  const Kind k = Kinds()[0];
  const auto recs = Fill(k, 9);
  ASSERT_EQ(::chmod((dir_ + "KZNODE.DAT").c_str(), 0600), 0);
  std::filesystem::remove(dir_ + "KZNODE.IX");
  {
    auto db = k.open(dir_);
    // Data without its index does not open, so only a rebuild can bring the records back.
    EXPECT_FALSE(db->IsOpen);
    EXPECT_EQ(IsamError, 10010) << "can be corrected by reindexing";
  }
  TIsamRebuildResult r;
  ASSERT_TRUE(Run(k.kind, r)) << r.messages.back();
  EXPECT_EQ(ModeOf(dir_ + "KZNODE.IX"), 0600u) << "takes the data file's mode";
  ExpectEveryRecord(k, recs);
}

TEST_F(Rebuild, DuplicateKeysAndACutRecordGoToTheSideFile) {
  const Kind k = Kinds()[3];  // mail echoes
  const auto recs = Fill(k, 5);
  // A second copy of the first record appended as a live slot, then half a record.
  const std::string dat = dir_ + "KZMECHO.DAT";
  std::string bytes = ReadWhole(dat);
  const size_t len = recs[0].size();
  // The status record fills the first record length. Five records added make six lengths, so
  // allocated is 6 - 1 = 5; the deleted slot still counts.
  const int32_t allocated = static_cast<int32_t>(bytes.size() / len) - 1;
  bytes.append(reinterpret_cast<const char*>(recs[0].data()), len);
  const int32_t grown = allocated + 1;
  // Raises the slot count kept at offset 8 of the status record from 5 to 6, so the appended copy
  // counts as a record of the file. The half record added next is left out of that count.
  std::memcpy(&bytes[8], &grown, 4);
  bytes.append(std::string(len / 2, 'z'));
  { std::ofstream(dat, std::ios::binary | std::ios::trunc) << bytes; }
  TIsamRebuildResult r;
  ASSERT_TRUE(Run(k.kind, r)) << testing::PrintToString(r.messages);
  // Four live records and the copy make five read, of which four are added. Dropped is 2 because
  // the cut record counts there, though not as read.
  EXPECT_EQ(r.recordsRead, static_cast<int32_t>(recs.size()) + 1);
  EXPECT_EQ(r.recordsAdded, static_cast<int32_t>(recs.size()));
  EXPECT_EQ(r.recordsDropped, 2);
  ASSERT_EQ(r.droppedFile, dir_ + "KZMECHO.DRP");
  EXPECT_EQ(ModeOf(r.droppedFile), 0600u);
  const std::string side = ReadWhole(r.droppedFile);
  // The side file is raw record bytes without a header, in the order they were met: the whole
  // copy, then the half.
  EXPECT_EQ(side, std::string(reinterpret_cast<const char*>(recs[0].data()), len) + std::string(len / 2, 'z'));
  ASSERT_GE(r.messages.size(), 2u);
  // The original lies earlier in the file and takes its keys first; the copy then fails at index
  // 1.
  EXPECT_NE(r.messages[0].find("its key 1 is held by another record"), std::string::npos) << r.messages[0];
  EXPECT_NE(r.messages[1].find("cut short"), std::string::npos) << r.messages[1];
  ExpectEveryRecord(k, recs);
}

TEST_F(Rebuild, DatabaseInUseOrOfAnotherKindIsLeftAlone) {
  const Kind nodes = Kinds()[0];
  Fill(nodes, 4);
  const auto before = Snapshot("KZNODE");
  {
    // A second open object in this same process is enough for the rebuild to refuse. It closes
    // with the block, before the files are compared.
    auto holder = nodes.open(dir_);
    ASSERT_TRUE(holder->IsOpen);
    TIsamRebuildResult r;
    EXPECT_FALSE(Run(TDbKind::NodeBook, r));
    ASSERT_FALSE(r.messages.empty());
    EXPECT_NE(r.messages.back().find("is open in another program"), std::string::npos) << r.messages.back();
  }
  EXPECT_EQ(Snapshot("KZNODE"), before);
  // The node book's files under the link database's name.
  std::filesystem::copy_file(dir_ + "KZNODE.DAT", dir_ + "KZMLINK.DAT");
  std::filesystem::copy_file(dir_ + "KZNODE.IX", dir_ + "KZMLINK.IX");
  TIsamRebuildResult r;
  EXPECT_FALSE(Run(TDbKind::MailLinks, r));
  // The record length stated in the data file gives the wrong kind away, whatever the file is
  // called.
  EXPECT_NE(r.messages.back().find("states records of 732 bytes"), std::string::npos) << r.messages.back();
  // Snapshot labels its entries DAT and IX, not by file name, so the copies can be compared with
  // the node book's earlier state.
  EXPECT_EQ(Snapshot("KZMLINK"), before);
  // A refused rebuild must not leave work files either.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("$RB"), std::string::npos) << e.path();
}

}  // namespace
