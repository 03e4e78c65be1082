// The user list's filler over a fake host: filters, row texts, progress, and the
// failures of the walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/acctdlgs/tests/fakehost.h"
#include "libs/acctdlgs/userfill.h"

using accttest::FakeHost;
using accttest::MakeUser;

namespace {

// Times count units of 100 ns. The moment is fixed, so that "expired" does not depend on the clock
// the tests run by.
constexpr TFileTime kNow = 133500000000000000ULL;
// 24 * 60 * 60 seconds times 10,000,000 units.
constexpr TFileTime kDay = 864000000000ULL;

FakeHost Users() {
  FakeHost h;
  h.users = {MakeUser(1, "Sys Op", "Sysop"), MakeUser(2, "Mary Major", "User"), MakeUser(3, "John Smith", "User"),
             MakeUser(4, "Old Timer", "Guest")};
  // Slot 0 holds the primary security set by MakeUser; the slots after it are the secondary ones.
  SetFieldText(h.users[1].Security[1], 24, "Uploader");
  SetFieldText(h.users[1].Security[3], 24, "Moderator");  // a gap in the list is skipped
  h.users[2].Expiry = kNow - kDay;                        // expired yesterday
  h.users[3].Expiry = kNow + kDay;                        // expires tomorrow
  return h;
}

std::vector<std::string> Names(const std::vector<TUserListRow>& rows) {
  std::vector<std::string> v;
  for (const auto& r : rows) v.push_back(r.Name);
  return v;
}

struct FilterCase {
  const char* what;
  TUserListFilter filter;
  std::vector<std::string> names;
};

TEST(UserListFiller, Filters) {
  // John runs out at kNow - kDay and Old Timer at kNow + kDay; the other two have no date. With
  // the clock put at kNow + 2 * kDay both are expired, so it is the "Guest" filter that leaves Old
  // Timer alone.
  const std::vector<FilterCase> cases = {
      {"no filter", {"", false, kNow}, {"Sys Op", "Mary Major", "John Smith", "Old Timer"}},
      {"primary security", {"User", false, kNow}, {"Mary Major", "John Smith"}},
      {"a security nobody has", {"Nobody", false, kNow}, {}},
      {"expired: yesterday's only, none without expiry", {"", true, kNow}, {"John Smith"}},
      {"expired at this very moment counts", {"", true, kNow - kDay}, {"John Smith"}},
      {"both", {"Guest", true, kNow + 2 * kDay}, {"Old Timer"}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h = Users();
    std::vector<TUserListRow> rows;
    const auto r = TUserListFiller(h).Fill(kSortUserId, c.filter, rows);
    EXPECT_FALSE(r.FirstFailed || r.NextFailed);
    // The total counts the host's users, not the rows, so it is 4 even where the filter lets
    // nobody through.
    EXPECT_EQ(r.Total, 4);
    EXPECT_EQ(Names(rows), c.names);
  }
}

TEST(UserListFiller, RowTextsAndProgress) {
  FakeHost h = Users();
  std::vector<TUserListRow> rows;
  std::vector<int> progress;
  // The callback runs for a listed row, not for a user passed over: rows 1 and 2 of 4 users give
  // 25 and 50, so this filtered walk ends short of 100.
  TUserListFiller(h).Fill(kSortUserId, {"User", false, kNow}, rows, [&](int p) { progress.push_back(p); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Securities, "User, Uploader, Moderator");
  EXPECT_EQ(rows[1].Securities, "User");
  EXPECT_EQ(progress, (std::vector<int>{25, 50}));  // listed / total, truncated
  EXPECT_EQ(ProgressPercent(1, 3), 33);
  // A total of 0 gives 0 rather than a division by zero, and the next line caps 225 at 100.
  EXPECT_EQ(ProgressPercent(5, 0), 0);
  EXPECT_EQ(ProgressPercent(9, 4), 100);
  // One host call per user and two for the walk's ends.
  EXPECT_EQ(h.calls.size(), 1u + 1u + 4u);
}

TEST(UserListFiller, WalkFailures) {
  FakeHost h = Users();
  h.firstFails = 0x20000006;
  std::vector<TUserListRow> rows;
  auto r = TUserListFiller(h).Fill(kSortLastName, {}, rows);
  EXPECT_TRUE(r.FirstFailed);
  EXPECT_EQ(r.Error, 0x20000006u);
  EXPECT_TRUE(rows.empty());

  FakeHost g = Users();
  g.nextFailsAt = 2;  // the connection breaks after two users
  r = TUserListFiller(g).Fill(kSortUserId, {}, rows);
  EXPECT_FALSE(r.FirstFailed);
  EXPECT_TRUE(r.NextFailed) << "a walk cut short is not taken for the whole list";
  EXPECT_EQ(r.Error, 0x6BAu);
  // The rows read before the break stay in the list, so a caller has to look at NextFailed to tell
  // a part from the whole.
  EXPECT_EQ(rows.size(), 2u);
}

TEST(UserListSearch, OneWordIsALastName) {
  EXPECT_TRUE(SearchesLastName("Smith"));
  EXPECT_TRUE(SearchesLastName("  Smith "));
  EXPECT_FALSE(SearchesLastName("John Smith"));
  EXPECT_FALSE(SearchesLastName("Smith, John Q"));
}

}  // namespace
