/*
 * Opens the mail echo file, finds echoes by conference number and passes level changes to the
 * shared echo template.
 */
#include "databases/mechodb.h"


TMailEchoBase::TMailEchoBase(const std::string& path) { Open(path + "KZMECHO.DAT", sizeof(TMailEchoRec)); }

TMailEchoBase::~TMailEchoBase() { Destroy(); }

int32_t TMailEchoBase::FindByNumber(uint16_t number, TMailEchoRec& rec) {
  const std::string want = WordKeyText(number);
  ClearKey(2);
  int32_t ref = 0;
  std::string key = want;
  SearchKey(2, ref, key);
  // The search key holds only the number, so just that prefix of the key found is compared.
  if (!IsamOK || key.compare(0, kWordKeyLen, want) != 0) return -1;
  GetRecRO(ref, &rec);
  return IsamOK ? ref : -1;
}

bool ReplaceMailEchoLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel, const TLevelWalkHooks& hooks) {
  return ReplaceEchoLevel<TMailEchoBase, TMailEchoRec>(path, oldLevel, newLevel, hooks);
}
