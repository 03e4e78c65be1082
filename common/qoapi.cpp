#include "common/qoapi.h"

#include <cstdio>

#include "platform/clock.h"

std::string HostMessagePath(uint32_t conference, uint32_t id) {
  return "qo:\\conf(" + std::to_string(conference) + ")\\message(" + std::to_string(id) + ")";
}

std::string HostAttachPath(uint32_t conference, uint32_t id) {
  return HostMessagePath(conference, id) + "\\attach";
}

std::string HostFileAreaPath(uint32_t area) { return "qo:\\file\\area(" + std::to_string(area) + ")\\"; }

std::string HostFileAreaFile(uint32_t area, std::string_view fileName) {
  return HostFileAreaPath(area) + std::string(fileName);
}

std::string HostLogLineText(std::string_view text) {
  const auto now = plat::LocalNow();
  char date[48];
  char time[48];
  std::snprintf(date, sizeof date, "%02d/%02d/%02d", now.tm_mon + 1, now.tm_mday, now.tm_year % 100);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
  char header[112];
  std::snprintf(header, sizeof header, "%-8s   %s", date, time);
  std::string line = std::string(header) + " " + std::string(text);
  if (line.size() > 254) line.resize(254);
  return line;
}
