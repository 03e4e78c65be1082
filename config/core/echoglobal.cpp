#include "config/core/echoglobal.h"

#include <optional>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "config/core/secflags.h"
#include "databases/echochange.h"

namespace echomgr {

namespace {

// A whole decimal number within a conference number (65535 is "none").
bool ParseStart(const std::string& text, uint16_t& out) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n >= kNoConference) return false;
  out = static_cast<uint16_t>(n);
  return true;
}

template <typename T>
void SetByte(TTri t, T& field, T on, T off) {
  if (t == TTri::On) field = on;
  if (t == TTri::Off) field = off;
}

template <typename T>
void SetBit(TTri t, T& field, T bit) {
  if (t == TTri::On) field = static_cast<T>(field | bit);
  if (t == TTri::Off) field = static_cast<T>(field & ~bit);
}

// What both kinds share: activity, passthru or the sequence, network,
// security, address and the fix flags.
template <typename Rec>
void ApplyCommon(const TGlobalChoices& c, Rec& rec, uint16_t& seq) {
  uint8_t inactive = rec.Inactive;
  SetByte<uint8_t>(c.Active, inactive, 0, 1);
  rec.Inactive = inactive;
  if (c.ForcePassthru) {
    rec.PassThru = 1;
    rec.Conference = kNoConference;
  } else if (c.ConfSeq) {
    const uint32_t n = static_cast<uint32_t>(ConfStartOf(c)) + seq;
    // Past the last number the echo keeps none rather than a wrapped one.
    rec.Conference = n < kNoConference ? static_cast<uint16_t>(n) : kNoConference;
    rec.PassThru = 0;
    ++seq;
  }
  if (c.ChangeNetwork && !c.Network.empty()) rec.NetName = c.Network.substr(0, 15);
  TSecurityRec sec = rec.Security;
  if (c.ChangeSecurity) sec.Level = c.Level;
  if (c.ChangeFlags) sec.Flags = ApplyFlagsChange(sec.Flags, c.Flags, c.FlagsMode == -1 ? kFlagsEqual : c.FlagsMode);
  rec.Security = sec;
  if (c.ChangeAka) rec.Aka = c.Aka;
  uint32_t fix = rec.FixFlags;
  SetBit<uint32_t>(c.FixExclude, fix, 1);
  SetBit<uint32_t>(c.ForceFix, fix, 2);
  // "Allow Mix Network Access": the stored bit forbids it.
  SetBit<uint32_t>(c.AllZones == TTri::On ? TTri::Off : c.AllZones == TTri::Off ? TTri::On : TTri::Unchanged, fix, 4);
  rec.FixFlags = fix;
}

TTri Inverted(TTri t) { return t == TTri::On ? TTri::Off : t == TTri::Off ? TTri::On : TTri::Unchanged; }

}  // namespace

std::string CheckGlobalChoices(const TGlobalChoices& c) {
  uint16_t n = 0;
  if (c.Numbering() && !ParseStart(c.ConfStart, n)) return "'" + c.ConfStart + "' is not a valid integer value";
  return {};
}

uint16_t ConfStartOf(const TGlobalChoices& c) {
  uint16_t n = 0;
  ParseStart(c.ConfStart, n);
  return n;
}

void ApplyGlobalChange(const TGlobalChoices& c, TMailEchoRec& rec, uint16_t& seq) {
  ApplyCommon(c, rec, seq);
  uint32_t fix = rec.FixFlags;
  SetBit<uint32_t>(c.AllowRescan, fix, 8);
  rec.FixFlags = fix;
  if (c.ChangePrivate) rec.PrivateMail = c.Private;
  if (c.ChangeAttach) rec.Attachments = c.Attach;
  // A checked box sets its check; an unchecked one clears it and the "all
  // three" bit, which would otherwise still switch it on.
  uint8_t dupes = rec.DupeChecks;
  for (auto [t, bit] : {std::pair{c.DupeMsgid, 4}, std::pair{c.DupePath, 8}, std::pair{c.DupeCrc, 2}}) {
    if (t == TTri::On) dupes = static_cast<uint8_t>(dupes | bit);
    if (t == TTri::Off) dupes = static_cast<uint8_t>(dupes & ~(bit | 1));
  }
  rec.DupeChecks = dupes;
  uint8_t v = rec.KeepPath;
  SetByte<uint8_t>(c.Path, v, 1, 0);
  rec.KeepPath = v;
  v = rec.KeepSeenBy;
  SetByte<uint8_t>(c.SeenBy, v, 1, 0);
  rec.KeepSeenBy = v;
  v = rec.ConvertColours;
  SetByte<uint8_t>(c.ConvertCodes, v, 1, 0);
  rec.ConvertColours = v;
  v = rec.CapitaliseExport;
  SetByte<uint8_t>(c.OutCap, v, 1, 0);
  rec.CapitaliseExport = v;
  uint16_t deny = rec.Deny;
  SetBit<uint16_t>(Inverted(c.AllowImport), deny, 1);
  SetBit<uint16_t>(Inverted(c.AllowExport), deny, 2);
  rec.Deny = deny;
  if (c.ChangeHeader) rec.ImportNames = c.HeaderCase;
  if (c.ChangeOrigin) rec.Origin = c.Origin.substr(0, 60);
}

void ApplyGlobalChange(const TGlobalChoices& c, TFileEchoRec& rec, uint16_t& seq) {
  ApplyCommon(c, rec, seq);
  if (c.ChangePassthruPath) rec.PassThruDir = c.PassthruPath.substr(0, 50);
}

template <typename Traits>
TGlobalRunResult RunGlobalChange(typename Traits::Db& db, int32_t sortIndex, int32_t stamp,
                                 const TGlobalChoices& choices, EchoLinkMaintenance<Traits>& links,
                                 const TGlobalRunHooks& hooks) {
  using Rec = typename Traits::Rec;
  TGlobalRunResult result;
  // The records written under the lock reach the files when it is released:
  // the marker may only go after that.
  std::optional<typename Traits::Db::TLockScope> lock(std::in_place, db);
  if (!lock->Held()) {
    result.Failures.push_back("Unable to lock the echo database: ISAM ERROR " + std::to_string(IsamError));
    return result;
  }
  links.ResetQuestion();
  if (hooks.ProgressMax) hooks.ProgressMax(db.UsedKeys(sortIndex));

  std::vector<int32_t> marked;
  int64_t pos = 0;
  const bool walked = db.ForEachByIndex(sortIndex, [&](int32_t ref, const Rec& r) {
    if (hooks.Progress) hooks.Progress(++pos);
    if (hooks.Idle) hooks.Idle();
    if (r.SelectMark == stamp) marked.push_back(ref);
    return true;
  });
  if (!walked) {
    // Nothing is changed when the marked set is not known whole.
    result.Failures.push_back("ISAM ERROR " + std::to_string(IsamError) + " " + IsamErrorText(IsamError));
    return result;
  }

  // The whole change, echo by echo as it is and as it is to become, in the
  // order shown (the conference numbers follow it).
  struct TPlanned {
    int32_t Ref;
    Rec Old, New;
  };
  std::vector<TPlanned> plan;
  uint16_t seq = 0;
  for (int32_t ref : marked) {
    if (hooks.Idle) hooks.Idle();
    TPlanned p{ref, {}, {}};
    db.GetRecRO(ref, &p.Old);
    if (!IsamOK) {
      result.Failures.push_back("Echo record " + std::to_string(ref) + ": ISAM ERROR " + std::to_string(IsamError));
      continue;
    }
    p.New = p.Old;
    ApplyGlobalChange(choices, p.New, seq);
    plan.push_back(p);
  }
  if (plan.empty()) return result;

  const typename EchoLinkMaintenance<Traits>::TRunScope held(links);
  // The security question, at most once and before anything changes; then
  // the change is written down with its answer, so that a run killed half way
  // is finished by the next start instead of leaving links under tags no echo
  // has.
  for (const TPlanned& p : plan)
    if (!links.Asked()) links.Prepare(p.Old, p.New);
  std::vector<TEchoChangeItem> items;
  for (const TPlanned& p : plan) items.push_back(EchoChangeItem(p.Ref, p.Old, p.New));
  TEchoChangeMarker marker(links.SystemDir(), Traits::kKind);
  std::string why;
  if (!marker.Begin(items, links.Answer(), why)) {
    result.Failures.push_back("Nothing was changed: " + why);
    return result;
  }
  links.Step();
  bool linksWhole = true;
  for (const TPlanned& p : plan) {
    if (hooks.Idle) hooks.Idle();
    Rec rec = p.New;
    if (db.ChangeEcho(p.Ref, rec) < 0) {
      result.Failures.push_back("Echo: " + p.Old.Tag.str() + ": ISAM ERROR " + std::to_string(IsamError));
      continue;
    }
    links.Step();
    ++result.Changed;
    const TIsamFailure f = links.Run(p.Old, rec);
    if (f.Failed) {
      result.Failures.push_back(f.Context + ": ISAM ERROR " + std::to_string(f.Code));
      linksWhole = false;
    }
  }
  // The release is judged on its own, not by the last link step.
  IsamOK = true;
  IsamError = 0;
  lock.reset();
  if (!IsamOK) {
    // What was changed may not be on disk: the marker keeps the change for
    // the next start.
    result.Failures.push_back("The echo changes could not be written: ISAM ERROR " + std::to_string(IsamError) + " " +
                              IsamErrorText(IsamError));
    return result;
  }
  // A caller's own lock still holds the records back: the marker stays and
  // the next start finds the change made.
  if (db.LockCount > 0) return result;
  // Links that could not be moved keep the marker: the next start tries again.
  if (linksWhole) {
    marker.Done();
    links.Step();
  }
  return result;
}

template TGlobalRunResult RunGlobalChange<MailEchoTraits>(TMailEchoBase&, int32_t, int32_t, const TGlobalChoices&,
                                                          EchoLinkMaintenance<MailEchoTraits>&,
                                                          const TGlobalRunHooks&);
template TGlobalRunResult RunGlobalChange<FileEchoTraits>(TFileEchoBase&, int32_t, int32_t, const TGlobalChoices&,
                                                          EchoLinkMaintenance<FileEchoTraits>&,
                                                          const TGlobalRunHooks&);

}  // namespace echomgr
