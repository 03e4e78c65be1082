// mechodb: the mail echo database KZMECHO (system directory): which host
// conference each echomail area is tossed into, its network, import and export
// rules and the security a node needs to link it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "databases/echobase.h"

class TMailEchoBase : public TEchoBaseT<TMailEchoRec> {
 public:
  // Opens path + "KZMECHO.DAT" (path is the system directory with its trailing
  // separator), made when missing. Callers test IsOpen / CreateFailed.
  explicit TMailEchoBase(const std::string& path);
  ~TMailEchoBase() override;
  // The echo with the lowest tag key whose conference is number; -1 when none.
  int32_t FindByNumber(uint16_t number, TMailEchoRec& rec);
};

// Sets the security level oldLevel to newLevel in every echo of KZMECHO under
// path; true when any record was written.
bool ReplaceMailEchoLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel,
                          const TLevelWalkHooks& hooks = {});
