// The names of forwarded TICs: never the same again within the hold time,
// across runs and processes, two at once and one killed between its writes;
// a book that cannot be read or has no name left hands out none.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/tic/ticnames.h"
#include "tests/support/kztest.h"

using tic::TicNameOfSerial;
using tic::TTicNameBook;

namespace {

// 2026-03-01 12:00:16 UTC: a moment 16 seconds into its 100-second slot.
constexpr int64_t kT0 = 1772366416;
constexpr int64_t kDay = 24 * 3600;

bool EightThreeForm(const std::string& name) {
  static const std::regex form("KZ[0-9]{4}[0-9A-Z]{2}\\.TIC");
  return std::regex_match(name, form);
}

class TicNameBook : public ::testing::Test {
 protected:
  // One run's name, from a book read afresh as a new process reads it.
  std::string Take(int64_t now, const std::function<bool(const std::string&)>& taken = nullptr) {
    TTicNameBook book(path);
    std::string name, why;
    EXPECT_TRUE(book.Next(now, taken, name, why)) << why;
    EXPECT_TRUE(EightThreeForm(name)) << name;
    return name;
  }
  kztest::TempDir dir{"ticnames"};
  const std::string path = dir / tic::kTicNameBook;
};

TEST(TicNameForm, DigitsOfTheTimeAndABase36CounterThatNeverShowsZeroZero) {
  const int64_t slot = kT0 / 100;  // ...3664
  const struct {
    int64_t serial;
    const char* name;
  } cases[] = {
      {slot * tic::kTicNamesPerSlot, "KZ366401.TIC"},
      {slot * tic::kTicNamesPerSlot + 9, "KZ36640A.TIC"},
      {slot * tic::kTicNamesPerSlot + 1294, "KZ3664ZZ.TIC"},
      {(slot + 1) * tic::kTicNamesPerSlot, "KZ366501.TIC"},
      {(slot - slot % 10000 + 9999) * tic::kTicNamesPerSlot + 1294, "KZ9999ZZ.TIC"},
      {(slot - slot % 10000 + 10000) * tic::kTicNamesPerSlot, "KZ000001.TIC"},
  };
  for (const auto& c : cases) EXPECT_EQ(TicNameOfSerial(c.serial), c.name) << c.serial;
}

// The fault as seen: two hatches 71 seconds apart, each by a run of its own,
// the first TIC already sent away; then the clock set back, and a burst.
TEST_F(TicNameBook, SeparateRunsInOneSlotAndAClockSetBackGetNewNames) {
  EXPECT_EQ(Take(kT0), "KZ366401.TIC");  // the first name of a slot is the one it always was
  EXPECT_EQ(Take(kT0 + 71), "KZ366402.TIC");
  EXPECT_EQ(Take(kT0 + 100), "KZ366501.TIC");  // a later slot starts at its own digits
  EXPECT_EQ(Take(kT0 - 3600), "KZ366502.TIC");  // the clock set back an hour
  std::set<std::string> seen{"KZ366401.TIC", "KZ366402.TIC", "KZ366501.TIC", "KZ366502.TIC"};
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(seen.insert(Take(kT0 + 101)).second);
}

// Runs all day long, one to three names each, a run every 97 seconds; then
// every hour for three weeks: a name comes again only after the hold time.
TEST_F(TicNameBook, ManyRunsNeverRepeatANameWithinTheHoldTime) {
  std::set<std::string> day;
  for (int64_t t = kT0; t < kT0 + kDay; t += 97)
    for (int n = 0; n < 1 + (t / 97) % 3; ++n) {
      const std::string name = Take(t);
      EXPECT_TRUE(day.insert(name).second) << name << " again at " << t - kT0;
    }
  std::map<std::string, int64_t> when;
  for (int64_t t = kT0 + kDay; t < kT0 + 22 * kDay; t += 3600) {
    const std::string name = Take(t);
    if (auto it = when.find(name); it != when.end()) {
      EXPECT_GE(t - it->second, tic::kTicNameHoldSecs) << name << " again after " << t - it->second << " s";
    }
    when[name] = t;
  }
}

// Names found where the TIC is to go are passed over, and the one taken after
// them is still the book's.
TEST_F(TicNameBook, NamesTakenAlreadyArePassedOver) {
  const std::set<std::string> there{"KZ366401.TIC", "KZ366402.TIC", "KZ366404.TIC"};
  const auto taken = [&](const std::string& n) { return there.count(n) != 0; };
  EXPECT_EQ(Take(kT0, taken), "KZ366403.TIC");
  EXPECT_EQ(Take(kT0, taken), "KZ366405.TIC");
}

// Processes taking names at the same moment, eight at a time.
TEST_F(TicNameBook, ProcessesAtOnceNeverShareAName) {
  constexpr int kChildren = 8, kEach = 40;
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < kChildren; ++c) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0; i < kEach; ++i) {
        TTicNameBook book(path);
        std::string name, why;
        if (!book.Next(kT0, nullptr, name, why)) name = "FAILED " + why;
        name += "\n";
        if (::write(fds[1], name.data(), name.size()) != ssize_t(name.size())) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> all;
  for (auto [pid, fd] : children) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
      const std::string name = out.substr(at, nl - at);
      EXPECT_TRUE(EightThreeForm(name)) << name;
      EXPECT_TRUE(all.insert(name).second) << name << " handed out twice";
    }
    EXPECT_EQ(lines, size_t(kEach));
  }
}

// A run killed at any point: every name it was handed stays its own.
TEST_F(TicNameBook, ARunKilledWhileTakingNamesNeverHasOneHandedOutAgain) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (;;) {
        TTicNameBook book(path);
        std::string name, why;
        if (!book.Next(kT0, nullptr, name, why)) ::_exit(3);
        name += "\n";
        if (::write(fds[1], name.data(), name.size()) != ssize_t(name.size())) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Killed once it has told some names, at whatever step it then is.
    std::string out;
    char buf[4096];
    while (std::count(out.begin(), out.end(), '\n') < 3 + round * 7) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the child ended";
      out.append(buf, size_t(n));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::set<std::string> handed;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      handed.insert(out.substr(at, nl - at));
    for (int i = 0; i < 20; ++i) {
      const std::string name = Take(kT0);
      EXPECT_EQ(handed.count(name), 0u) << name << " handed out again";
    }
  }
}

// With every name of the form handed out within the hold time the book says
// so and hands out none; a week on, names are free again.
TEST_F(TicNameBook, NoNameLeftIsRefusedAndSaidNotReused) {
  const int64_t first = (kT0 / 100) * tic::kTicNamesPerSlot;
  const int64_t hour = kT0 / 3600;
  kztest::WriteFile(path, "KZ TIC NAMES 1\nLAST " + std::to_string(first + tic::kTicNameSpace - 2) + "\nHOUR " +
                              std::to_string(hour) + " " + std::to_string(first) + "\n");
  // The last free one: the name just before the first of the hold time.
  EXPECT_EQ(Take(kT0 + 1), TicNameOfSerial(first - 1));
  const std::string before = kztest::ReadFile(path);
  TTicNameBook book(path);
  std::string name, why;
  EXPECT_FALSE(book.Next(kT0 + 2, nullptr, name, why));
  EXPECT_EQ(name, "");
  EXPECT_NE(why.find("No TIC name is free: all 12950000 names were handed out or found taken within the last 7 days"),
            std::string::npos)
      << why;
  EXPECT_EQ(kztest::ReadFile(path), before);
  // Names found taken count the same: none of them is a way round.
  kztest::WriteFile(path, "KZ TIC NAMES 1\nLAST " + std::to_string(first + tic::kTicNameSpace - 4) + "\nHOUR " +
                              std::to_string(hour) + " " + std::to_string(first) + "\n");
  EXPECT_FALSE(book.Next(kT0 + 2, [](const std::string&) { return true; }, name, why));
  // A week and an hour later the hold has passed: names go on after the last.
  EXPECT_EQ(Take(kT0 + tic::kTicNameHoldSecs + 3600), TicNameOfSerial(first + tic::kTicNameSpace - 3));
}

// A book that cannot be read as it was written hands out nothing and stays
// as it is: what it held can no longer be told.
TEST_F(TicNameBook, ADamagedBookHandsOutNoNameAndIsLeftAsItIs) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"another header", "KZ TIC NAMES 2\nLAST 5\n"},
      {"a line of noise", "KZ TIC NAMES 1\nLAST 5\nxyzzy\n"},
      {"cut in a line", "KZ TIC NAMES 1\nLAST 5\nHOUR 49232"},
      {"hours without the last name", "KZ TIC NAMES 1\nHOUR 492324 5\n"},
      {"an hour after the last name", "KZ TIC NAMES 1\nLAST 5\nHOUR 492324 9\n"},
      {"a number with more", "KZ TIC NAMES 1\nLAST 5x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kztest::WriteFile(path, c.text);
    TTicNameBook book(path);
    std::string name, why;
    EXPECT_FALSE(book.Next(kT0, nullptr, name, why));
    EXPECT_EQ(name, "");
    EXPECT_NE(why.find(path + " is damaged ("), std::string::npos) << why;
    EXPECT_EQ(kztest::ReadFile(path), c.text);
    why.clear();
    EXPECT_FALSE(book.Readable(why));
    EXPECT_NE(why.find(path + " is damaged ("), std::string::npos) << why;
  }
  // Not there yet, or as Next writes it: readable.
  std::remove(path.c_str());
  TTicNameBook book(path);
  std::string why;
  EXPECT_TRUE(book.Readable(why)) << why;
  Take(kT0);
  EXPECT_TRUE(book.Readable(why)) << why;
}

}  // namespace
