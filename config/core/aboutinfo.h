// aboutinfo: the memory lines of the configuration program's about box, from
// /proc/meminfo: the physical memory (MemTotal, in kilobytes with thousands
// separators and " KB") and the memory in use (100 - MemAvailable x 100 /
// MemTotal, as "%d %").
#pragma once
#include <cstdint>
#include <string>

struct TMemoryInfo {
  bool Ok = false;
  uint64_t TotalKb = 0, AvailableKb = 0;
};

TMemoryInfo ParseMemInfo(const std::string& text);
TMemoryInfo ReadMemInfo(const std::string& path = "/proc/meminfo");
// "1,234,567"
std::string ThousandsSeparated(uint64_t n);
// "16,318,464 KB"; "?" when the figures could not be read.
std::string MemoryTotalText(const TMemoryInfo& info);
// "42 %"; "?" when the figures could not be read.
std::string MemoryLoadText(const TMemoryInfo& info);
