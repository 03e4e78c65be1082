// fechodb: the file echo database KZFECHO (system directory): which host file
// area each file echo (TIC area) goes into, its network and filefix security.
#pragma once
#include <cstdint>
#include <string>

#include "databases/echobase.h"

class TFileEchoBase : public TEchoBaseT<TFileEchoRec> {
 public:
  // Opens path + "KZFECHO.DAT", made when missing.
  explicit TFileEchoBase(const std::string& path);
  ~TFileEchoBase() override;
};

bool ReplaceFileEchoLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel,
                          const TLevelWalkHooks& hooks = {});
