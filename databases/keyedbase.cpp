#include "databases/keyedbase.h"

#include "common/isam/btferror.h"
#include "common/isam/filer.h"

namespace {

// Sets the engine's answer back to a failure after a take-back ran.
void Fail(int32_t err) {
  IsamOK = false;
  IsamError = err;
}

bool IsMissingKey(int32_t err) { return err == 10220 || err == 10270 || err == 10200; }

}  // namespace

TKeyedBase::TLockScope::TLockScope(TFileBlock& db) : db_(db) {
  const bool nested = db.LockCount > 0;
  db.Lock();
  held_ = nested || IsamOK;
}

TKeyedBase::TLockScope::~TLockScope() {
  const bool ok = IsamOK;
  const int32_t err = IsamError;
  db_.Unlock();
  // The operation's own outcome is what callers test afterwards.
  if (!ok) Fail(err);
}

TKeyedBase::Probe TKeyedBase::ProbeKey(int32_t keyNr, const std::string& key, int32_t& ref) {
  int32_t r = 0;
  if (FindKey(keyNr, r, key)) {
    ref = r;
    return Probe::Found;
  }
  return IsamErrorClassOf(IsamError) == 1 ? Probe::Absent : Probe::Failed;
}

std::string TKeyedBase::KeyOf(const void* rec, int32_t keyNr) {
  std::string key;
  BuildKey(rec, keyNr, key);
  if (key.size() > kIsamMaxKeyLen) key.resize(kIsamMaxKeyLen);
  return key;
}

bool TKeyedBase::IsUniqueIndex(int32_t keyNr) { return IsOpen && !IsamKeyAllowsDups(FileBlock, keyNr); }

int32_t TKeyedBase::NumberOfKeys() { return IsOpen ? IsamNumberOfKeys(FileBlock) : 0; }

void TKeyedBase::KeepError(int32_t& err) {
  if (err == 0) err = IsamError != 0 ? IsamError : 10140;
}

bool TKeyedBase::AddWithKeys(int32_t& ref, const void* rec, std::initializer_list<int32_t> order,
                             int32_t& failedKey) {
  failedKey = 0;
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  AddRec(ref, rec);
  if (!IsamOK) return false;
  std::vector<int32_t> added;
  for (int32_t k : order) {
    AddKey(k, ref, KeyOf(rec, k));
    if (IsamOK) {
      added.push_back(k);
      continue;
    }
    const int32_t err = IsamError;
    failedKey = k;
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      DeleteKey(*it, ref, KeyOf(rec, *it));
      if (!IsamOK) ReportError("Unable to take back key " + std::to_string(*it) + " of a failed add!");
    }
    DeleteRec(ref);
    if (!IsamOK) ReportError("Unable to take back the record of a failed add!");
    Fail(err);
    return false;
  }
  return true;
}

int32_t TKeyedBase::ChangeWithKeys(int32_t ref, const void* oldRec, const void* newRec) {
  TLockScope lock(*this);
  if (!lock.Held()) return -1;
  const int32_t n = NumberOfKeys();
  std::vector<std::string> oldKeys(static_cast<size_t>(n + 1)), newKeys(static_cast<size_t>(n + 1));
  for (int32_t k = 1; k <= n; ++k) {
    oldKeys[static_cast<size_t>(k)] = KeyOf(oldRec, k);
    newKeys[static_cast<size_t>(k)] = KeyOf(newRec, k);
  }
  // A new unique key another record holds refuses the change before anything moves.
  for (int32_t k = 1; k <= n; ++k) {
    const auto& nk = newKeys[static_cast<size_t>(k)];
    if (nk == oldKeys[static_cast<size_t>(k)] || !IsUniqueIndex(k)) continue;
    int32_t other = 0;
    switch (ProbeKey(k, nk, other)) {
      case Probe::Found:
        if (other == ref) continue;
        Fail(10230);
        return k;
      case Probe::Failed:
        return -1;
      case Probe::Absent:
        break;
    }
  }
  int32_t err = 0;
  std::vector<int32_t> deleted, added;
  bool written = false;
  for (int32_t k = 1; k <= n && err == 0; ++k) {
    const auto& ok = oldKeys[static_cast<size_t>(k)];
    if (ok == newKeys[static_cast<size_t>(k)]) continue;
    DeleteKey(k, ref, ok);
    if (IsamOK)
      deleted.push_back(k);
    else if (!IsMissingKey(IsamError))
      KeepError(err);
  }
  if (err == 0) {
    PutRec(ref, newRec);
    if (IsamOK)
      written = true;
    else
      KeepError(err);
  }
  for (int32_t k = 1; k <= n && err == 0; ++k) {
    const auto& nk = newKeys[static_cast<size_t>(k)];
    if (nk == oldKeys[static_cast<size_t>(k)]) continue;
    AddKey(k, ref, nk);
    if (IsamOK)
      added.push_back(k);
    else
      KeepError(err);
  }
  if (err == 0) return 0;
  // Put everything back as it was.
  for (int32_t k : added) {
    DeleteKey(k, ref, newKeys[static_cast<size_t>(k)]);
    if (!IsamOK) ReportError("Unable to take back key " + std::to_string(k) + " of a failed change!");
  }
  if (written) {
    PutRec(ref, oldRec);
    if (!IsamOK) ReportError("Unable to put back the record of a failed change!");
  }
  for (int32_t k : deleted) {
    AddKey(k, ref, oldKeys[static_cast<size_t>(k)]);
    if (!IsamOK) ReportError("Unable to put back key " + std::to_string(k) + " of a failed change!");
  }
  Fail(err);
  return -1;
}

bool TKeyedBase::DeleteWithKeys(int32_t ref, const void* rec, std::initializer_list<int32_t> order) {
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  int32_t err = 0;
  std::vector<int32_t> deleted;
  for (int32_t k : order) {
    DeleteKey(k, ref, KeyOf(rec, k));
    if (IsamOK) {
      deleted.push_back(k);
    } else if (!IsMissingKey(IsamError)) {
      KeepError(err);
      break;
    }
  }
  if (err == 0) {
    DeleteRec(ref);
    if (IsamOK) return true;
    KeepError(err);
  }
  for (int32_t k : deleted) {
    AddKey(k, ref, KeyOf(rec, k));
    if (!IsamOK) ReportError("Unable to put back key " + std::to_string(k) + " of a failed deletion!");
  }
  Fail(err);
  return false;
}

void TKeyedBase::ReportWalkFailure(const char* step, int32_t number) {
  const int32_t err = IsamError;
  WriteConsole("ISAM ERROR " + std::to_string(err) + " (" + step + " " + std::to_string(number) + ") " +
               IsamErrorText(err));
  Fail(err);
}
