/*
 * Turns echo records into editor values and back, and applies the rules that tie the fields
 * together. Both Load methods start with LoadGeneral and both Save methods with SaveGeneral,
 * templates that serve either record type, before handling the fields of their own kind. Load also
 * keeps the tag and the passthru path as stored, and Check examines those two more strictly once
 * they differ from the kept copies. Save checks nothing and cuts long texts, so Check has to pass
 * first.
 */
#include "config/core/echoedit.h"

#include "common/strlib.h"
#include "databases/echotag.h"

namespace echomgr {

namespace {

constexpr uint32_t kFixHidden = 1, kFixForced = 2, kFixNoMix = 4, kFixRescan = 8;
// Both bits are prohibitions, so the Allow boxes are their inverse; kFixNoMix and AllZones relate
// the same way.
constexpr uint16_t kDenyImport = 1, kDenyExport = 2;

void SetBit(uint32_t& word, uint32_t bit, bool on) {
  word = on ? (word | bit) : (word & ~bit);
}

template <typename Rec>
void LoadGeneral(TEchoGeneral& g, const Rec& rec, const std::string& secLabel, const std::string& address,
                 const std::string& confName) {
  g.Active = rec.Inactive == 0;
  g.Passthru = rec.PassThru != 0;
  g.Network = rec.NetName.str();
  g.Tag = rec.Tag.str();
  g.LoadedTag = g.Tag;
  // Passthru wins over a stored number: a record with both shows no conference, and the next save
  // writes kNoConference.
  g.Conference = g.Passthru ? kNoConference : rec.Conference;
  if (g.Conference == kNoConference) {
    g.ConfText.clear();
    g.ConfLabel = kNoConferenceSelected;
  } else {
    g.ConfText = std::to_string(g.Conference);
    g.ConfLabel = confName;
  }
  g.SecLabel = secLabel;
  g.SecFlags = rec.Security.Flags;
  g.Address = address;
  g.FixExclude = (rec.FixFlags & kFixHidden) != 0;
  g.ForceFix = (rec.FixFlags & kFixForced) != 0;
  g.AllZones = (rec.FixFlags & kFixNoMix) == 0;
}

template <typename Rec>
void SaveGeneral(const TEchoGeneral& g, Rec& rec, uint16_t secLevel, uint16_t aka) {
  rec.Inactive = g.Active ? 0 : 1;
  rec.PassThru = g.Passthru ? 1 : 0;
  rec.NetName = g.Network.substr(0, 15);
  rec.Tag = StrUpCase(g.Tag).substr(0, 80);
  rec.Conference = g.Passthru ? kNoConference : g.Conference;
  rec.Security.Level = secLevel;
  rec.Security.Flags = g.SecFlags;
  rec.Aka = aka;
  // Starts from the stored word, so bits other than these three are written back as they were.
  uint32_t fix = rec.FixFlags;
  SetBit(fix, kFixHidden, g.FixExclude);
  SetBit(fix, kFixForced, g.ForceFix);
  SetBit(fix, kFixNoMix, !g.AllZones);
  rec.FixFlags = fix;
}

}  // namespace

// A byte of 1 becomes 15 and ticks all three boxes; 6 ticks Crc and Msgid.
TDupeBoxes DupeBoxesOf(uint8_t value) {
  if (value & 1) value = 15;
  return {(value & 2) != 0, (value & 4) != 0, (value & 8) != 0};
}

// Bit 0 must go with any unchecked box, or DupeBoxesOf would read the byte as all three again.
// With only Msgid ticked, 15 loses 8 and 1 to become 6, then 2 to become 4.
uint8_t DupeByteOf(const TDupeBoxes& boxes) {
  uint8_t v = 15;
  if (!boxes.Msgid) v &= static_cast<uint8_t>(~(4 | 1));
  if (!boxes.Path) v &= static_cast<uint8_t>(~(8 | 1));
  if (!boxes.Crc) v &= static_cast<uint8_t>(~(2 | 1));
  return v;
}

void TEchoGeneral::SetPassthru(bool on) {
  Passthru = on;
  // Switching off restores no earlier conference: Check refuses the echo until a number is typed
  // or picked.
  if (!on) return;
  Conference = kNoConference;
  ConfLabel = kNoConferenceSelected;
  ConfText.clear();
}

void TEchoGeneral::ConfTextChanged(const std::string& text) {
  ConfText = text;
  if (text.empty()) return;
  const std::string t = StrTrimBoth(text);
  // Five digits at most keep std::stol from overflowing. "65534" is the highest number taken;
  // "65535", "12a" and blanks all give 0.
  bool digits = !t.empty() && t.size() <= 5;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  const long n = digits ? std::stol(t) : 0;
  Conference = n >= 0 && n < 65535 ? static_cast<uint16_t>(n) : 0;
}

void TEchoGeneral::ConferencePicked(uint16_t number, const std::string& name) {
  Conference = number;
  ConfText = std::to_string(number);
  ConfLabel = name;
  Passthru = false;
}

TEditCheck TEchoGeneral::Check(const char* noConfMessage) const {
  if (StrTrimBoth(Network).empty()) return {TEditField::Network, "No Network Selected"};
  if (StrTrimBoth(Tag).empty()) return {TEditField::Tag, "No Echo Tag Defined"};
  // Compared without regard to case, so retyping the stored tag in lower case does not count as a
  // change.
  if (const std::string tag = StrUpCase(Tag); tag != StrUpCase(LoadedTag))
    if (std::string why = EchoTagProblem(tag); !why.empty()) return {TEditField::Tag, why};
  if (!Passthru && Conference == kNoConference) return {TEditField::Conference, noConfMessage};
  return {};
}

void MailEchoEditModel::Load(const TMailEchoRec& rec, const std::string& secLabel, const std::string& address,
                             const std::string& confName) {
  LoadGeneral(*this, rec, secLabel, address, confName);
  // A stored value above 2 is shown as 0, and the next save writes that 0 back.
  PrivateMail = rec.PrivateMail <= 2 ? rec.PrivateMail : 0;
  Attachments = rec.Attachments <= 2 ? rec.Attachments : 0;
  AllowRescan = (rec.FixFlags & kFixRescan) != 0;
  Dupes = DupeBoxesOf(rec.DupeChecks);
  ImportPath = rec.KeepPath != 0;
  ImportSeenby = rec.KeepSeenBy != 0;
  InCap = rec.ImportNames == 1;
  InUpper = rec.ImportNames == 2;
  ConvertPcb = rec.ConvertColours != 0;
  AllowImport = (rec.Deny & kDenyImport) == 0;
  Origin = rec.Origin.str();
  AllowExport = (rec.Deny & kDenyExport) == 0;
  OutCap = rec.CapitaliseExport != 0;
}

void MailEchoEditModel::Save(TMailEchoRec& rec, uint16_t secLevel, uint16_t aka) const {
  SaveGeneral(*this, rec, secLevel, aka);
  rec.PrivateMail = static_cast<uint8_t>(PrivateMail);
  rec.Attachments = static_cast<uint8_t>(Attachments);
  // Read again after SaveGeneral has written its bits, so the rescan bit joins them instead of
  // undoing them.
  uint32_t fix = rec.FixFlags;
  SetBit(fix, kFixRescan, AllowRescan);
  rec.FixFlags = fix;
  rec.DupeChecks = DupeByteOf(Dupes);
  rec.KeepPath = ImportPath ? 1 : 0;
  rec.KeepSeenBy = ImportSeenby ? 1 : 0;
  // One byte holds both boxes; if both are ticked, InCap wins and 1 is stored.
  rec.ImportNames = InCap ? 1 : InUpper ? 2 : 0;
  rec.ConvertColours = ConvertPcb ? 1 : 0;
  uint16_t deny = rec.Deny;
  deny = AllowImport ? (deny & ~kDenyImport) : (deny | kDenyImport);
  deny = AllowExport ? (deny & ~kDenyExport) : (deny | kDenyExport);
  rec.Deny = deny;
  rec.Origin = Origin.substr(0, 60);
  rec.CapitaliseExport = OutCap ? 1 : 0;
}

void FileEchoEditModel::Load(const TFileEchoRec& rec, const std::string& secLabel, const std::string& address,
                             const std::string& areaName) {
  LoadGeneral(*this, rec, secLabel, address, areaName);
  PassthruPath = rec.PassThruDir.str();
  LoadedPassthruPath = PassthruPath;
}

TEditCheck FileEchoEditModel::Check() const {
  TEditCheck c = TEchoGeneral::Check(kNoConfMessage);
  // The path is looked at once the general checks have passed, so their message comes first. A
  // path left as loaded is accepted even if it would be refused as a new one.
  if (c.Field == TEditField::None && PassthruPath != LoadedPassthruPath) {
    const std::string why = EchoPathProblem(PassthruPath, decltype(TFileEchoRec::PassThruDir)::capacity());
    if (!why.empty()) c = {TEditField::PassthruPath, why};
  }
  return c;
}

void FileEchoEditModel::Save(TFileEchoRec& rec, uint16_t secLevel, uint16_t aka) const {
  SaveGeneral(*this, rec, secLevel, aka);
  rec.PassThruDir = PassthruPath;
}

void FileEchoEditModel::AreaPicked(uint16_t number, const std::string& name) {
  ConferencePicked(number, name);
  PassthruPath.clear();
}

}  // namespace echomgr
