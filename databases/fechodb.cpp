#include "databases/fechodb.h"

TFileEchoBase::TFileEchoBase(const std::string& path) {
  confirmSingleDelete_ = true;
  Open(path + "KZFECHO.DAT", sizeof(TFileEchoRec));
}

TFileEchoBase::~TFileEchoBase() { Destroy(); }

bool ReplaceFileEchoLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel, const TLevelWalkHooks& hooks) {
  return ReplaceEchoLevel<TFileEchoBase, TFileEchoRec>(path, oldLevel, newLevel, hooks);
}
