/*
 * Splits the text of a mail address into person, address, user and domain by looking for "@", then
 * "<", then a blank, in that order.
 */
#include "tools/abtype.h"

void ParseInternetAddress(std::string_view text, TInetAddressRec& rec) {
  rec = TInetAddressRec{};
  const std::string work = StrTrimBoth(text.substr(0, kMaxShortStr));
  const size_t at = work.find('@');
  if (at == std::string::npos) {
    rec.Name = work;
    return;
  }
  std::string address, name;
  if (const size_t lt = work.find('<'); lt != std::string::npos) {
    name = StrTrimBoth(std::string_view(work).substr(0, lt));
    const size_t gt = work.find('>', lt + 1);
    address = work.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  } else if (const size_t blank = work.find(' '); blank != std::string::npos) {
    address = StrTrimBoth(std::string_view(work).substr(0, blank));
    name = StrTrimBoth(std::string_view(work).substr(blank + 1));
  } else {
    address = work;
  }
  name = name.substr(0, 80);
  // Parentheses go before quotes, so a name written ("Ann") loses both pairs.
  if (!name.empty() && name.front() == '(') {
    name.erase(0, 1);
    if (!name.empty() && name.back() == ')') name.pop_back();
  }
  if (!name.empty() && name.front() == '"') {
    name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
  }
  rec.Name = name;
  rec.Address = address;
  // Looked for again, since the "@" may have stood outside the brackets; User and Domain then stay
  // empty.
  if (const size_t a = address.find('@'); a != std::string::npos) {
    rec.User = address.substr(0, a);
    rec.Domain = address.substr(a + 1);
  }
}

TInetAddressRec ParseInternetAddress(std::string_view text) {
  TInetAddressRec rec;
  ParseInternetAddress(text, rec);
  return rec;
}

std::string LettersOnly(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  return out;
}
