// The message base under posters on many threads: adds that are committed
// together still number their conference without gaps or repeats, a refused
// add (a duplicate, an unknown conference) leaves the others of its batch
// stored, and what was answered is in the database file for a new connection.
// The redo log: messages answered and not committed are stored again at the
// next start with the id and number they were answered; a record cut short
// is left out; a log that cannot be written refuses the post; another
// connection to the file still gets its turn to write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostserver/msgbase.h"
#include "hostserver/tests/hosttest.h"

namespace {

TMsgHeader Header(int32_t conf, const std::string& subject, uint64_t time) {
  TMsgHeader h{};
  h.Conference = conf;
  std::strcpy(h.From.Name, "Poster");
  std::strcpy(h.To.Name, "All");
  std::snprintf(h.Subject, sizeof h.Subject, "%s", subject.c_str());
  h.MessageTime = time;
  return h;
}

TEST(MessageBase, ConcurrentAddsNumberWithoutGapsAndRefuseOnlyTheirOwn) {
  const std::string dir = hosttest::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string db = dir + "/host.db";
  constexpr int kThreads = 8, kEach = 60;
  std::set<int32_t> numbers, ids;
  {
    qohost::MsgBase base;
    std::string error;
    qohost::ConferenceRow c;
    c.number = 3;
    c.name = "Busy";
    ASSERT_TRUE(base.Open(db, error)) << error;
    ASSERT_TRUE(base.AddConference(c, error)) << error;

    std::vector<std::vector<TMsgHeader>> stored(kThreads);
    std::atomic<int> duplicates{0}, unknown{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const uint64_t time = 133000000000000000ull + uint64_t(t * 1000 + k);
          TMsgHeader h = Header(3, "thread " + std::to_string(t) + " message " + std::to_string(k), time);
          const uint32_t st = base.Add(h, "text of " + std::to_string(k));
          if (st != 0) {
            ++failures;
            continue;
          }
          stored[size_t(t)].push_back(h);
          // The same message again, and one for a conference that is not there.
          TMsgHeader again = Header(3, "thread " + std::to_string(t) + " message " + std::to_string(k), time);
          if (base.Add(again, "again") == qohost::kStDuplicateRecord) ++duplicates;
          TMsgHeader lost = Header(99, "nowhere", time);
          if (base.Add(lost, "lost") == qohost::kStInvalidConference) ++unknown;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(duplicates.load(), kThreads * kEach);
    EXPECT_EQ(unknown.load(), kThreads * kEach);
    for (const auto& v : stored)
      for (const TMsgHeader& h : v) {
        EXPECT_EQ(h.Conference, 3);
        numbers.insert(h.MessageNumber);
        ids.insert(h.MessageId);
      }
  }
  // Every answered number once, 1 to N; and all of them in the file.
  ASSERT_EQ(numbers.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
  qohost::MsgBase reopened;
  std::string error;
  ASSERT_TRUE(reopened.Open(db, error)) << error;
  int32_t count = 0;
  ASSERT_EQ(reopened.TotalInConference(3, count), 0u);
  EXPECT_EQ(count, kThreads * kEach);
  for (int32_t id : ids) {
    std::string text;
    EXPECT_EQ(reopened.Text(3, id, qohost::CallerRights::Full(), text), 0u) << id;
  }
  std::filesystem::remove_all(dir);
}


// A base with conference 3 in a fresh directory; its file is DIR/host.db.
struct Fresh {
  std::string dir = hosttest::MakeTempDir();
  std::string db = dir + "/host.db";
  uint64_t owner = 0;  // the base's mark on its redo records
  Fresh() {
    qohost::MsgBase base;
    std::string error;
    qohost::ConferenceRow c;
    c.number = 3;
    c.name = "Busy";
    EXPECT_TRUE(base.Open(db, error)) << error;
    EXPECT_TRUE(base.AddConference(c, error)) << error;
    owner = base.RedoOwner();
    EXPECT_NE(owner, 0u);
  }
  ~Fresh() { std::filesystem::remove_all(dir); }
};

// The record a poster was answered for message `id` of conference 3.
TMsgHeader Answered(int32_t id, const std::string& subject) {
  TMsgHeader h = Header(3, subject, 133000000000000000ull + uint64_t(id));
  h.Key = h.MessageId = h.MessageNumber = id;
  return h;
}

std::vector<std::string> Subjects(qohost::MsgBase& base) {
  std::vector<std::string> out;
  TMsgHeader h{};
  int32_t key = 0;
  while (base.Next(3, key, qohost::CallerRights::Full(), h) == 0) {
    out.push_back(h.Subject);
    key = h.Key;
  }
  return out;
}

TEST(RedoLog, AnsweredRecordsAreStoredAgainAndACutOrDamagedLastOneIsLeftOut) {
  struct Case {
    const char* name;
    size_t keepOfLast;  // bytes of the last record kept; 0: all of it, damaged
  };
  const Case cases[] = {{"cut in its head", 11}, {"cut in its header", 300}, {"cut in its text", 540},
                        {"a changed byte", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh f;
    std::string bytes;
    for (int32_t id = 1; id <= 3; ++id)
      qohost::RedoLog::Encode(bytes, f.owner, uint64_t(id), Answered(id, "answered " + std::to_string(id)),
                              "text " + std::to_string(id) + std::string(100, 'x'));
    std::string last;
    qohost::RedoLog::Encode(last, f.owner, 4, Answered(4, "never whole"), std::string(100, 'y'));
    if (c.keepOfLast > 0) {
      last.resize(c.keepOfLast);
    } else {
      last[last.size() - 7] ^= 0x20;
    }
    {
      std::ofstream out(f.db + "-redo", std::ios::binary);
      out << bytes << last;
    }
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    EXPECT_EQ(Subjects(base), (std::vector<std::string>{"answered 1", "answered 2", "answered 3"}));
    std::string text;
    ASSERT_EQ(base.Text(3, 2, qohost::CallerRights::Full(), text), 0u);
    EXPECT_EQ(text, "text 2" + std::string(100, 'x'));
    EXPECT_EQ(std::filesystem::file_size(f.db + "-redo"), 0u);
    // Numbering goes on after the stored ones.
    TMsgHeader next = Header(3, "after", 133000000000000099ull);
    ASSERT_EQ(base.Add(next, "after"), 0u);
    EXPECT_EQ(next.MessageId, 4);
    EXPECT_EQ(next.MessageNumber, 4);
  }
}

// Records that name their text in the texts file (as the server writes them)
// are stored with that text; one whose text the file does not hold (its end
// lost with the power) is left out, and so is a damaged one; old records that
// carry their text are read beside them.
TEST(RedoLog, RecordsNamingTheirTextInTheTextsFileAreStoredWithIt) {
  Fresh f;
  std::string texts, redo;
  auto put = [&](const std::string& text) {
    const uint32_t n = uint32_t(text.size());
    texts += "KZTX" + std::string(reinterpret_cast<const char*>(&n), 4) + text;
    return int64_t(texts.size() - text.size());
  };
  const int64_t at1 = put("first text"), at2 = put("second text");
  qohost::RedoLog::EncodeRef(redo, f.owner, 1, Answered(1, "in the file"), at1, 10);
  qohost::RedoLog::Encode(redo, f.owner, 2, Answered(2, "carried"), "carried text");
  qohost::RedoLog::EncodeRef(redo, f.owner, 3, Answered(3, "also in the file"), at2, 11);
  qohost::RedoLog::EncodeRef(redo, f.owner, 4, Answered(4, "lost end"), int64_t(texts.size()) + 8, 50);
  qohost::RedoLog::EncodeRef(redo, f.owner, 5, Answered(5, "wrong length"), at1, 11);
  std::string damaged;
  qohost::RedoLog::EncodeRef(damaged, f.owner, 6, Answered(6, "damaged"), at2, 11);
  damaged[damaged.size() - 3] ^= 1;  // its text's place
  {
    std::ofstream(f.db + "-texts", std::ios::binary | std::ios::app) << texts;
    std::ofstream(f.db + "-redo", std::ios::binary) << redo << damaged;
  }
  qohost::MsgBase base;
  std::string error;
  ASSERT_TRUE(base.Open(f.db, error)) << error;
  EXPECT_EQ(Subjects(base), (std::vector<std::string>{"in the file", "carried", "also in the file"}));
  const std::pair<int32_t, std::string> want[] = {{1, "first text"}, {2, "carried text"}, {3, "second text"}};
  for (const auto& [id, text] : want) {
    std::string got;
    ASSERT_EQ(base.Text(3, id, qohost::CallerRights::Full(), got), 0u) << id;
    EXPECT_EQ(got, text);
  }
  // New texts follow the ones already there.
  TMsgHeader next = Header(3, "after", 133000000000000099ull);
  ASSERT_EQ(base.Add(next, "after"), 0u);
  std::string got;
  ASSERT_EQ(base.Text(3, next.MessageId, qohost::CallerRights::Full(), got), 0u);
  EXPECT_EQ(got, "after");
  ASSERT_EQ(base.Text(3, 3, qohost::CallerRights::Full(), got), 0u);
  EXPECT_EQ(got, "second text");
}

TEST(RedoLog, RecordsTheDatabaseHoldsAlreadyAreNotStoredTwice) {
  Fresh f;
  std::string bytes;
  for (int32_t id = 1; id <= 2; ++id)
    qohost::RedoLog::Encode(bytes, f.owner, uint64_t(id), Answered(id, "once " + std::to_string(id)), "t");
  for (int round = 0; round < 2; ++round) {
    // The second round: the same records again, as after an end of the
    // process between a commit and the emptying of the log.
    {
      std::ofstream out(f.db + "-redo", std::ios::binary);
      out << bytes;
    }
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    EXPECT_EQ(Subjects(base), (std::vector<std::string>{"once 1", "once 2"}));
  }
}

TEST(RedoLog, ALogLeftByAnotherDatabaseIsSetAsideNotStored) {
  // A database deleted or replaced beside its log: the old records must not
  // reappear in the new database nor take its ids and numbers.
  Fresh old;
  std::string bytes;
  for (int32_t id = 1; id <= 2; ++id)
    qohost::RedoLog::Encode(bytes, old.owner, uint64_t(id), Answered(id, "old " + std::to_string(id)), "t");
  Fresh f;
  ASSERT_NE(f.owner, old.owner);
  for (int round = 0; round < 2; ++round) {  // the second name set aside does not replace the first
    {
      std::ofstream out(f.db + "-redo", std::ios::binary);
      out << bytes;
    }
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    EXPECT_EQ(Subjects(base), std::vector<std::string>(size_t(round), "new"));
    EXPECT_EQ(std::filesystem::file_size(f.db + "-redo"), 0u);
    TMsgHeader next = Header(3, "new", 133000000000000099ull + uint64_t(round));
    ASSERT_EQ(base.Add(next, "new"), 0u);
    EXPECT_EQ(next.MessageNumber, round + 1);
  }
  std::string kept;
  std::ifstream in(f.db + "-redo.foreign", std::ios::binary);
  kept.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(kept, bytes);
  EXPECT_TRUE(std::filesystem::exists(f.db + "-redo.foreign.2"));
}

// A disk that is full under the redo log or the texts file: the post is
// refused and stored neither now nor at the next start.
TEST(RedoLog, APostWhoseRecordOrTextCannotBeWrittenIsRefusedAndNotStored) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  for (const char* file : {"-redo", "-texts"}) {
    SCOPED_TRACE(file);
    Fresh f;
    std::filesystem::remove(f.db + file);
    ASSERT_EQ(symlink("/dev/full", (f.db + file).c_str()), 0);
    int32_t count = -1;
    {
      qohost::MsgBase base;
      std::string error;
      ASSERT_TRUE(base.Open(f.db, error)) << error;
      TMsgHeader h = Header(3, "no room", 133000000000000001ull);
      EXPECT_EQ(base.Add(h, "text"), 5u);
      EXPECT_EQ(h.MessageId, 0);
      ASSERT_EQ(base.TotalInConference(3, count), 0u);
      EXPECT_EQ(count, 0);
      ASSERT_TRUE(base.Commit());
      ASSERT_EQ(base.TotalInConference(3, count), 0u);
      EXPECT_EQ(count, 0);
    }
    std::filesystem::remove(f.db + file);
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    ASSERT_EQ(base.TotalInConference(3, count), 0u);
    EXPECT_EQ(count, 0);
  }
}

TEST(RedoLog, AnsweredPostsAreReadAtOnceAndCommittedForOtherConnections) {
  Fresh f;
  qohost::MsgBase base;
  std::string error;
  ASSERT_TRUE(base.Open(f.db, error)) << error;
  for (int i = 1; i <= 20; ++i) {
    TMsgHeader h = Header(3, "read me " + std::to_string(i), 133000000000000000ull + uint64_t(i));
    ASSERT_EQ(base.Add(h, "text"), 0u);
    TMsgHeader back{};
    ASSERT_EQ(base.ById(3, h.MessageId, qohost::CallerRights::Full(), back), 0u) << i;
    EXPECT_EQ(std::string(back.Subject), "read me " + std::to_string(i));
  }
  // Another connection sees them once the open transaction commits, within
  // a tenth of a second without anything asking for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(f.db.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int64_t seen = 0;
  for (int wait = 0; wait < 200 && seen != 20; ++wait) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM messages", -1, &s, nullptr), SQLITE_OK);
    if (sqlite3_step(s) == SQLITE_ROW) seen = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (seen != 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_close(other);
  EXPECT_EQ(seen, 20);
}

// A writer that held its transaction open all the time would run out the
// other connection's busy time-out (a second here).
TEST(RedoLog, AnotherConnectionWritesWhilePostsStream) {
  Fresh f;
  qohost::MsgBase base;
  std::string error;
  ASSERT_TRUE(base.Open(f.db, error)) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0}, failed{0};
  std::thread poster([&] {
    for (int i = 0; !stop; ++i) {
      TMsgHeader h = Header(3, "stream " + std::to_string(i), 133000000000000000ull + uint64_t(i));
      (base.Add(h, std::string(1000, 'z')) == 0 ? posted : failed)++;
    }
  });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(f.db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  qohost::SetYieldingBusyHandler(other, 1000);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE IF NOT EXISTS side(n INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  int written = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (sqlite3_exec(other, "INSERT INTO side(n) VALUES(1)", nullptr, nullptr, nullptr) == SQLITE_OK) ++written;
    else ADD_FAILURE() << sqlite3_errmsg(other);
  }
  stop = true;
  poster.join();
  sqlite3_close(other);
  EXPECT_EQ(written, 30);
  EXPECT_GT(posted.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A host stored before texts had a file of their own: its tables as that
// server made them, one message in them with its text in the row.
void MakeOldHost(const std::string& db, const TMsgHeader& h, const std::string& text) {
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &old), SQLITE_OK);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE conf_groups(number INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE conferences(number INTEGER PRIMARY KEY, name TEXT NOT NULL,"
      " mail_type INTEGER NOT NULL, attachments INTEGER NOT NULL, grp INTEGER NOT NULL,"
      " next_number INTEGER NOT NULL DEFAULT 0, object INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE file_groups(number INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE file_areas(number INTEGER PRIMARY KEY, name TEXT NOT NULL, dir TEXT NOT NULL,"
      " grp INTEGER NOT NULL, object INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, conf INTEGER NOT NULL,"
      " number INTEGER NOT NULL, from_name BLOB NOT NULL, to_name BLOB NOT NULL, subject BLOB NOT NULL,"
      " created INTEGER NOT NULL, header BLOB NOT NULL, text BLOB NOT NULL,"
      " UNIQUE(conf, from_name, to_name, subject, created));"
      "CREATE INDEX messages_conf_id ON messages(conf, id);"
      "CREATE INDEX messages_conf_to ON messages(conf, lower(CAST(to_name AS TEXT)), id);"
      "CREATE UNIQUE INDEX messages_conf_number ON messages(conf, number);"
      "CREATE TABLE lastread(user INTEGER NOT NULL, conf INTEGER NOT NULL,"
      " pointer INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(user, conf));"
      "CREATE TABLE redo_state(one INTEGER PRIMARY KEY CHECK(one = 1), applied INTEGER NOT NULL,"
      " owner INTEGER NOT NULL);"
      "INSERT INTO redo_state(one, applied, owner) VALUES(1, 0, 12345);"
      "INSERT INTO conferences(number, name, mail_type, attachments, grp, next_number) VALUES(3, 'Old', 0, 0, 0, 1);";
  ASSERT_EQ(sqlite3_exec(old, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(old);
  TMsgHeader blob = h;
  blob.MsgSize = int32_t(text.size());
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(old,
                               "INSERT INTO messages(conf, number, from_name, to_name, subject, created, header, text)"
                               " VALUES(3, 1, ?, ?, ?, ?, ?, ?)",
                               -1, &ins, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(ins, 1, h.From.Name, int(strlen(h.From.Name)), SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins, 2, h.To.Name, int(strlen(h.To.Name)), SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins, 3, h.Subject, int(strlen(h.Subject)), SQLITE_TRANSIENT);
  sqlite3_bind_int64(ins, 4, int64_t(h.MessageTime));
  sqlite3_bind_blob(ins, 5, &blob, sizeof blob, SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins, 6, text.data(), int(text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(old);
  sqlite3_finalize(ins);
  sqlite3_close(old);
}

// The old host opens with its message as it was (header, size, text, search,
// the duplicate key), takes new posts whose texts go to the texts file, and
// both kinds read the same after another start.
TEST(MessageBase, AHostStoredBeforeTheTextsFileReadsAsBeforeAndTakesNewPosts) {
  const std::string dir = hosttest::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string oldText = "Stored the old way, with a needle in it.\r";
  const TMsgHeader oldHeader = Header(3, "old one", 133000000000000001ull);
  const std::string newText = "Stored in the texts file, with a thimble in it.\r";
  // Also as a start stopped between the columns it adds left it.
  for (const bool halfDone : {false, true})
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(halfDone ? "half migrated" : "old");
    const std::string db = dir + (halfDone ? "/half.db" : "/host.db");
    if (start == 0) {
      MakeOldHost(db, oldHeader, oldText);
      sqlite3* half = nullptr;
      if (halfDone) {
        ASSERT_EQ(sqlite3_open(db.c_str(), &half), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(half, "ALTER TABLE messages ADD COLUMN text_at INTEGER", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(half);
      }
    }
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(db, error)) << error;
    const auto& full = qohost::CallerRights::Full();
    if (start == 0) {
      TMsgHeader again = oldHeader;
      EXPECT_EQ(base.Add(again, "again"), qohost::kStDuplicateRecord);
      TMsgHeader h = Header(3, "new one", 133000000000000002ull);
      ASSERT_EQ(base.Add(h, newText), 0u);
      EXPECT_EQ(h.MessageId, 2);
      EXPECT_EQ(h.MessageNumber, 2);
    }
    const std::pair<int32_t, const std::string*> cases[] = {{1, &oldText}, {2, &newText}};
    for (const auto& [id, text] : cases) {
      SCOPED_TRACE("start " + std::to_string(start) + ", message " + std::to_string(id));
      TMsgHeader h{};
      ASSERT_EQ(base.ById(3, id, full, h), 0u);
      EXPECT_EQ(h.MsgSize, int32_t(text->size()));
      EXPECT_EQ(h.MessageNumber, id);
      std::string got;
      ASSERT_EQ(base.Text(3, id, full, got), 0u);
      EXPECT_EQ(got, *text);
    }
    TMsgHeader found{};
    ASSERT_EQ(base.Search(3, 0, "NEEDLE", full, found), 0u);
    EXPECT_EQ(found.MessageId, 1);
    ASSERT_EQ(base.Search(3, 0, "Thimble", full, found), 0u);
    EXPECT_EQ(found.MessageId, 2);
    EXPECT_EQ(base.Search(3, 0, "haystack", full, found), qohost::kStRecordNotFound);
  }
  std::filesystem::remove_all(dir);
}

// A texts file cut short (a disk that lost its end) is reported, never read
// as another message's bytes or as an empty text.
TEST(MessageBase, ATextTheTextsFileLostIsAFailureNotAnotherText) {
  Fresh f;
  int32_t first = 0, second = 0;
  {
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    TMsgHeader a = Header(3, "first", 133000000000000001ull), b = Header(3, "second", 133000000000000002ull);
    ASSERT_EQ(base.Add(a, std::string(400, 'a')), 0u);
    ASSERT_EQ(base.Add(b, std::string(400, 'b')), 0u);
    first = a.MessageId;
    second = b.MessageId;
  }
  const std::string texts = f.db + "-texts";
  std::filesystem::resize_file(texts, std::filesystem::file_size(texts) - 100);
  int32_t third = 0;
  // Also at the start after texts were stored behind the cut.
  for (int start = 0; start < 2; ++start) {
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    std::string text;
    ASSERT_EQ(base.Text(3, first, qohost::CallerRights::Full(), text), 0u);
    EXPECT_EQ(text, std::string(400, 'a'));
    EXPECT_EQ(base.Text(3, second, qohost::CallerRights::Full(), text), 5u);
    EXPECT_TRUE(text.empty());
    if (start == 0) {
      TMsgHeader c = Header(3, "third", 133000000000000003ull);
      ASSERT_EQ(base.Add(c, std::string(400, 'c')), 0u);
      third = c.MessageId;
    }
    EXPECT_EQ(base.Text(3, second, qohost::CallerRights::Full(), text), 5u);
    ASSERT_EQ(base.Text(3, third, qohost::CallerRights::Full(), text), 0u);
    EXPECT_EQ(text, std::string(400, 'c'));
  }
}

// Deleted texts do not keep their room for ever: a start after many deletes
// gives their blocks back, and every text still named reads as it did.
TEST(MessageBase, AStartAfterManyDeletesGivesTheirTextsRoomBack) {
  Fresh f;
  constexpr int kMessages = 300, kKept = 10;
  auto textOf = [](int k) { return std::string(64 * 1024 - 100, char('a' + k % 26)) + "tail " + std::to_string(k); };
  std::vector<int32_t> ids;
  {
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    for (int k = 0; k < kMessages; ++k) {
      TMsgHeader h = Header(3, "big " + std::to_string(k), 133000000000000000ull + uint64_t(k));
      ASSERT_EQ(base.Add(h, textOf(k)), 0u);
      ids.push_back(h.MessageId);
    }
    // Kept: every 30th, so the room given back lies between texts still named.
    for (int k = 0; k < kMessages; ++k) {
      if (k % (kMessages / kKept) == 0) continue;
      TMsgHeader gone{};
      ASSERT_EQ(base.Delete(3, ids[size_t(k)], qohost::CallerRights::Full(), gone), 0u);
    }
  }
  const std::string texts = f.db + "-texts";
  struct stat before{};
  ASSERT_EQ(stat(texts.c_str(), &before), 0);
  for (int start = 0; start < 2; ++start) {
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    for (int k = 0; k < kMessages; k += kMessages / kKept) {
      std::string text;
      ASSERT_EQ(base.Text(3, ids[size_t(k)], qohost::CallerRights::Full(), text), 0u);
      EXPECT_EQ(text, textOf(k)) << k;
    }
    TMsgHeader found{};
    ASSERT_EQ(base.Search(3, 0, "tail 270", qohost::CallerRights::Full(), found), 0u);
    EXPECT_EQ(found.MessageId, ids[270]);
    TMsgHeader h = Header(3, "after " + std::to_string(start), 133000000000000999ull + uint64_t(start));
    ASSERT_EQ(base.Add(h, "after"), 0u);
  }
  struct stat after{};
  ASSERT_EQ(stat(texts.c_str(), &after), 0);
  EXPECT_GE(after.st_size, before.st_size);
  EXPECT_LT(after.st_blocks * 512, before.st_blocks * 512 / 10) << "the deleted texts still take their room";
}

// The checkpoint thread copies the WAL into the database file while the base
// is open; without it the WAL would grow with every message ever posted.
TEST(MessageBase, TheWalReachesTheDatabaseFileWhileTheBaseIsOpen) {
  Fresh f;
  qohost::MsgBase base;
  std::string error;
  ASSERT_TRUE(base.Open(f.db, error)) << error;
  // About 7 MB of rows and indexes (the texts have a file of their own): past
  // the size that asks for a checkpoint.
  constexpr int kBatch = 100, kBatches = 100;
  const std::string text(300, 't');
  for (int b = 0; b < kBatches; ++b) {
    std::vector<TMsgHeader> headers;
    for (int i = 0; i < kBatch; ++i)
      headers.push_back(Header(3, "wal " + std::to_string(b * kBatch + i), 133000000000000000ull + uint64_t(b * kBatch + i)));
    const std::vector<std::string_view> texts(kBatch, text);
    std::vector<uint32_t> statuses;
    base.AddMany(headers, texts, statuses);
    ASSERT_EQ(statuses, std::vector<uint32_t>(kBatch, 0u));
  }
  ASSERT_TRUE(base.Commit());
  uintmax_t size = 0;
  for (int wait = 0; wait < 3000 && size < 3000000; ++wait) {
    size = std::filesystem::file_size(f.db);
    if (size < 3000000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(size, 3000000u) << "the database file holds only what was there before the posts";
}

}  // namespace

// The link at 340 is the caller's chain: for a user, the next message of the
// conference addressed to that user (the name in any case); for a system program,
// the next message of the conference.
TEST(MessageBase, TheLinkNamesTheNextMessageOnTheCallersChain) {
  Fresh f;
  std::vector<int32_t> ids;
  {
    qohost::MsgBase base;
    std::string error;
    ASSERT_TRUE(base.Open(f.db, error)) << error;
    for (int n = 1; n <= 6; ++n) {
      TMsgHeader h = Header(3, "Message " + std::to_string(n), 133000000000000000ull + uint64_t(n));
      if (n == 2 || n == 5) std::strcpy(h.To.Name, n == 2 ? "Jo Reader" : "JO READER");
      ASSERT_EQ(base.Add(h, "text"), 0u) << n;
      ids.push_back(h.MessageId);
    }
    qohost::CallerRights jo;
    jo.name = "jo reader";
    struct Case {
      int from;  // the message read (1-based)
      const qohost::CallerRights* who;
      int link;  // the message its link names; 0 for none
    };
    const Case cases[] = {{1, &jo, 2}, {2, &jo, 5}, {3, &jo, 5}, {5, &jo, 0}, {6, &jo, 0},
                          {1, &qohost::CallerRights::Full(), 2}, {5, &qohost::CallerRights::Full(), 6},
                          {6, &qohost::CallerRights::Full(), 0}};
    for (const Case& c : cases) {
      TMsgHeader h{};
      ASSERT_EQ(base.ById(3, ids[size_t(c.from - 1)], *c.who, h), 0u) << c.from;
      EXPECT_EQ(h.LinkedId, c.link ? ids[size_t(c.link - 1)] : 0) << c.from << " read by " << c.who->name;
    }
  }
}
