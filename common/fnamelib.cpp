/*
 * Joins paths purely as text. Both parts are turned to '/' first, so the separator test while
 * joining has one form to look for.
 */
#include "common/fnamelib.h"

std::string ReplaceCharL(std::string_view s, char from, char to) {
  std::string r(s);
  for (char& c : r)
    if (c == from) c = to;
  return r;
}

std::string AddBackSlashL(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() == '/' || p.back() == '\\' || p.back() == '\0') return p;
  return p + '/';
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string d = ReplaceCharL(dir, '\\', '/');
  std::string n = ReplaceCharL(name, '\\', '/');
  if (d.empty() || n.empty()) return d + n;
  d = AddBackSlashL(d);
  // Drops one leading '/' at most: "a/" and "//b" give "a//b".
  if (d.back() == '/' && n.front() == '/') n.erase(0, 1);
  return d + n;
}
