/*
 * Turns the kernel's memory report into two display texts. ReadMemInfo fetches the text and
 * ParseMemInfo picks two figures out of it. The text functions test Ok first, so a file that
 * cannot be read ends as "?".
 */
#include "config/core/aboutinfo.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// "Name:   1234 kB" lines; false when the name is missing.
bool Field(const std::string& text, const std::string& name, uint64_t& value) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    unsigned long long v = 0;
    if (std::sscanf(line.c_str() + name.size() + 1, "%llu", &v) != 1) return false;
    value = v;
    return true;
  }
  return false;
}

}  // namespace

TMemoryInfo ParseMemInfo(const std::string& text) {
  TMemoryInfo m;
  // The total above 0 protects the division in MemoryLoadText; available not above total keeps the
  // load within 0 to 100.
  m.Ok = Field(text, "MemTotal", m.TotalKb) && Field(text, "MemAvailable", m.AvailableKb) && m.TotalKb > 0 &&
         m.AvailableKb <= m.TotalKb;
  return m;
}

TMemoryInfo ReadMemInfo(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMemInfo(ss.str());
}

std::string ThousandsSeparated(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string MemoryTotalText(const TMemoryInfo& info) {
  return info.Ok ? ThousandsSeparated(info.TotalKb) + " KB" : "?";
}

std::string MemoryLoadText(const TMemoryInfo& info) {
  if (!info.Ok) return "?";
  // The quotient is cut, so the load rounds up: 333 of 1000 KB available gives 100 - 33 = 67.
  const int load = int(100 - info.AvailableKb * 100 / info.TotalKb);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d %%", load);
  return buf;
}
