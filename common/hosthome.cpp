/*
 * Reads and writes one registry value that holds a directory, falling back to the caller's default
 * when it cannot be read.
 */
#include "common/hosthome.h"

#include "platform/errors.h"
#include "platform/registry.h"

namespace {

constexpr const char* kInfoKey = "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\BrakkenInfo";
constexpr const char* kHomeValue = "Home";

std::string WithTrailingSeparator(std::string dir) {
  // An empty directory stays empty; adding "/" would turn it into the root.
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

}  // namespace

bool ReadHostHomeDir(const std::string& Default, std::string& Dir) {
  std::string stored;
  plat::RegKey key;
  uint32_t rc = key.Open(plat::HKEY_LOCAL_MACHINE, kInfoKey);
  if (rc == 0) rc = plat::RegGetString(key.Handle(), kHomeValue, &stored);
  if (rc != 0) stored = Default;
  Dir = WithTrailingSeparator(stored);
  // A missing key or value has already been replaced by Default and counts as success.
  return rc == 0 || rc == plat::ERROR_FILE_NOT_FOUND;
}

bool WriteHostHomeDir(const std::string& Dir) {
  plat::RegKey key;
  if (key.Create(plat::HKEY_LOCAL_MACHINE, kInfoKey) != 0) return false;
  return plat::RegSetString(key.Handle(), kHomeValue, Dir) == 0;
}
