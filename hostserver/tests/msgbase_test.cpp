// The message base under posters on many threads: adds that are committed
// together still number their conference without gaps or repeats, a refused
// add (a duplicate, an unknown conference) leaves the others of its batch
// stored, and what was answered is in the database file for a new connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

}  // namespace
