/*
 * Walks the host's user base and turns each user the filter passes into a row of name and
 * securities. Fill drives the walk and uses UserListed, SecuritiesText and ProgressPercent on the
 * way; the last error, read right after a failed step, tells a finished walk from a broken one.
 * SearchesLastName stands apart and only judges a search text.
 */
#include "libs/acctdlgs/userfill.h"

#include "platform/lasterror.h"

namespace {

// The statuses with which a walk ends: no further user.
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kRecordNotFound = 0x20000014;

}  // namespace

bool UserListed(const TUserRecord& User, const TUserListFilter& Filter) {
  if (!Filter.Security.empty() && FieldText(User.Security[0], sizeof User.Security[0]) != Filter.Security)
    return false;
  if (Filter.ExpiredOnly) {
    const TFileTime expiry = User.Expiry;
    // An expiry equal to Now already counts as expired.
    if (expiry == 0 || expiry > Filter.Now) return false;
  }
  return true;
}

std::string SecuritiesText(const TUserRecord& User) {
  std::string out;
  for (const auto& field : User.Security) {
    std::string s = FieldText(field, sizeof field);
    if (s.empty()) continue;
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

int ProgressPercent(int Listed, int Total) {
  if (Total <= 0 || Listed <= 0) return 0;
  // Widened to 64 bits because Listed * 100 overflows an int above 21474836; 1 of 3 gives 33.
  const int64_t p = int64_t(Listed) * 100 / Total;
  return p > 100 ? 100 : int(p);
}

bool SearchesLastName(const std::string& Text) {
  const size_t b = Text.find_first_not_of(' ');
  // An empty or blank text counts as a last name search.
  if (b == std::string::npos) return true;
  const size_t e = Text.find_last_not_of(' ');
  return Text.substr(b, e - b + 1).find(' ') == std::string::npos;
}

TUserListFiller::TResult TUserListFiller::Fill(int32_t Key, const TUserListFilter& Filter,
                                               std::vector<TUserListRow>& Rows,
                                               const std::function<void(int)>& Progress) {
  TResult r;
  Rows.clear();
  r.Total = host_.GetTotalUsers();
  TUserRecord rec{};
  int32_t position = 0;
  if (!host_.GetFirstUser(Key, rec, position)) {
    r.FirstFailed = true;
    r.Error = plat::GetLastError();
    return r;
  }
  do {
    if (UserListed(rec, Filter)) {
      Rows.push_back({FieldText(rec.User.Name, sizeof rec.User.Name), SecuritiesText(rec)});
      if (Progress) Progress(ProgressPercent(int(Rows.size()), r.Total));
    }
  } while (host_.GetNextUser(Key, rec, position));
  // Must directly follow the failed GetNextUser, before another call can replace the status. Rows
  // gathered so far stay in Rows even when NextFailed is set.
  const uint32_t end = plat::GetLastError();
  if (end != kUserNotFound && end != kRecordNotFound) {
    r.NextFailed = true;
    r.Error = end;
  }
  return r;
}
