// The user list's filler without windows: walks the host's user base in the
// order of a key, keeps the users the filters let through, and makes their row
// texts and the progress figure.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/acctdlgs/accthost.h"

// The keys of the walk, as the sort radio buttons give them.
enum TUserSortKey : int32_t { kSortUserId = 0, kSortUserName = 1, kSortLastName = 2, kSortSecurity = 3 };

struct TUserListFilter {
  // Only users whose primary security is this (empty: every security).
  std::string Security;
  // Only users whose expiry is set and not later than Now (UTC FILETIME).
  bool ExpiredOnly = false;
  TFileTime Now = 0;
};

struct TUserListRow {
  std::string Name;
  std::string Securities;
};

// Whether the filters let the user through.
bool UserListed(const TUserRecord& User, const TUserListFilter& Filter);
// The user's non-empty securities, primary first, joined with ", ".
std::string SecuritiesText(const TUserRecord& User);
// Listed / total x 100, truncated, within 0..100.
int ProgressPercent(int Listed, int Total);
// A search text of one word looks for a last name, of more words for a user name.
bool SearchesLastName(const std::string& Text);

class TUserListFiller {
 public:
  explicit TUserListFiller(TAcctHost& Host) : host_(Host) {}

  struct TResult {
    int32_t Total = 0;       // the host's user count
    bool FirstFailed = false;  // GetFirstUser failed: Error holds its status
    bool NextFailed = false;   // the walk broke off on a failure other than its end
    uint32_t Error = 0;
  };
  // Fills ROWS (cleared first). PROGRESS, when given, is told the percentage after
  // each listed user.
  TResult Fill(int32_t Key, const TUserListFilter& Filter, std::vector<TUserListRow>& Rows,
               const std::function<void(int Percent)>& Progress = {});

 private:
  TAcctHost& host_;
};
