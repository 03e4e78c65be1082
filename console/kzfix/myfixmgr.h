// The fix manager of the interactive areafix console: log lines go to the
// screen, and it finds, shows and names the node the operator works for.
#pragma once
#include <cstdint>
#include <string>

#include "engine/fixmgr.h"

// 32 characters: the I-th of "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456" where bit I is
// set, else "-".
std::string SecFlagsText(uint32_t flags);

class TmyFixManager : public TFixManager {
 public:
  void WriteLog(const std::string& text) override;
  // Looks the node up in the node book into NodeRec; false (NodeRec cleared)
  // when it is not there or is switched off.
  bool FindNodeRecord(const std::string& address);
  void ShowNodeInfo();
  // Clears the screen and shows the node and the keys; ToFile names where the
  // responses go (empty: the screen).
  void ShowMenu(const std::string& responseFile);
};
