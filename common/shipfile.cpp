/*
 * Tests two places in turn for a readable text at every call, so a copy put into the root
 * directory later wins at the next call.
 */
#include "common/shipfile.h"

#include <unistd.h>

#include "common/cfglib.h"
#include "platform/names.h"

std::string ShippedTextFile(std::string_view name) {
  const std::string inRoot = RootDir() + std::string(name);
  if (::access(inRoot.c_str(), R_OK) == 0) return inRoot;
  const std::string share = plat::InstalledShareDir();
  const std::string shipped = (share.empty() ? plat::ProgramDir() : share) + std::string(name);
  return ::access(shipped.c_str(), R_OK) == 0 ? shipped : inRoot;
}
