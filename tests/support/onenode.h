// A compiled nodelist that lists one node, for the tests of the programs that
// read the nodelist while they queue polls or route netmail.
#pragma once
#include <cstdint>
#include <string>

#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "databases/nlwrite.h"

namespace kztest {

// Installs in DIR (the configuration's nodelist directory) a nodelist whose
// only node is ADDR with the node flag word FLAGS. "" when installed, else why not.
inline std::string ListOneNode(const std::string& dir, const std::string& addr, uint16_t flags) {
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  TNodelistWriter w(dir);
  TNlWriterNode n;
  n.Addr = StrToAddr(addr);
  n.NodeFlags = flags;
  n.Sysop = "Uplink_Sysop";
  n.SystemName = "Uplink";
  n.Location = "Somewhere";
  n.Phone = "5550100";
  if (w.Begin() && w.Add(n) && w.Install()) return "";
  return w.Error().empty() ? "the nodelist of " + addr + " could not be installed in " + dir : w.Error();
}

}  // namespace kztest
