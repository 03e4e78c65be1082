/*
 * Moves a node book record into plain editor values and back, and applies a bulk change to a
 * record. Load turns numbers and flag words into list indexes and check boxes, Check tests the
 * typed values, and Store reverses the path. Load has to run before Store, which compares against
 * the address text and archiver ids that Load kept. Both need the same lists in the same order,
 * because the indexes are positions in them. NodeGlobalEditModel has no load step; its Apply
 * writes the parts that were switched on.
 */
#include "config/core/nodeedit.h"

#include "common/archlib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "config/core/cfgfile.h"
#include "config/core/secflags.h"
#include "config/core/setupfields.h"
#include "databases/aliaslib.h"

namespace {

constexpr uint32_t kRescanOption = 8;       // areafix options: %RESCAN allowed
constexpr uint32_t kOwnNetworksOption = 4;  // areafix options: not all networks

// The operators work on int, so the result is cast back to 16 bits. Word 5 with bit 4 switched off
// gives 1.
uint16_t SetBit(uint16_t word, uint16_t bit, bool on) { return on ? uint16_t(word | bit) : uint16_t(word & ~bit); }

// Writes text into a field only when it differs from what the field holds, so
// an untouched field keeps its bytes as read.
template <size_t N>
void Put(ShortStr<N>& field, const std::string& text) {
  if (field.view() != text) field = text;
}

// The three-character id wins over the older number. The number is passed on as signed, so a
// stored 65535 arrives as -1.
std::string ArchiverIdOf(const ShortStr<3>& id, uint16_t number) {
  return id.empty() ? ArchiverTagOf(int16_t(number)) : id.str();
}

}  // namespace

// ---- the lists ------------------------------------------------------------------------

void TNodeEditLists::ReadSecValues(const std::string& systemDir) {
  SecValues = LoadRecordFile<TSecValueRec>(systemDir + kSecValueFile).Records;
}

int TNodeEditLists::AkaIndexOf(uint16_t akaNumber) const {
  if (akaNumber == 0 || akaNumber == kAkaNone) {
    // The primary entry is searched by its text, so its position in the list is not assumed.
    for (size_t i = 0; i < Akas.size(); ++i)
      if (Akas[i] == kPrimaryAddress) return int(i);
    return -1;
  }
  const std::string text = AliasAddrText(akaNumber);
  // The list holds address texts, so a number without a text cannot be matched and counts as not
  // listed.
  if (text.empty()) return -1;
  for (size_t i = 0; i < Akas.size(); ++i)
    if (Akas[i] == text) return int(i);
  return -1;
}

uint16_t TNodeEditLists::AkaNumberAt(int index) const {
  // An index out of range gives the same number as the primary address. A caller that has to tell
  // "nothing selected" apart tests the index first, as Store does.
  if (index < 0 || size_t(index) >= Akas.size() || Akas[size_t(index)] == kPrimaryAddress) return kAkaNone;
  return GetAkaNumber(Akas[size_t(index)]);
}

std::string TNodeEditLists::ArchiverTagAt(int index) const {
  if (index < 0 || size_t(index) >= Archivers.size()) return {};
  const std::string& entry = Archivers[size_t(index)];
  // The tag ends at the first blank or after three characters. "LH  text" gives "LH"; an entry
  // without a blank makes find return npos, which min cuts to 3.
  return entry.substr(0, std::min(entry.find(' '), size_t(3)));
}

int TNodeEditLists::ArchiverIndexOf(const std::string& tag) const {
  const std::string want = StrUpCase(tag);
  // Without this return an empty tag would match an entry that begins with a blank.
  if (want.empty()) return -1;
  for (size_t i = 0; i < Archivers.size(); ++i)
    if (StrUpCase(ArchiverTagAt(int(i))) == want) return int(i);
  return -1;
}

int TNodeEditLists::SecIndexOf(uint16_t level) const {
  for (size_t i = 0; i < SecValues.size(); ++i)
    if (SecValues[i].Level == level) return int(i);
  return -1;
}

// ---- flag boxes -------------------------------------------------------------------------

TOutboundBoxes TOutboundBoxes::Of(uint16_t f) {
  return {(f & kOutCrash) != 0, (f & kOutHold) != 0, (f & kOutImmed) != 0, (f & kOutKillFile) != 0,
          (f & kOutTruncate) != 0};
}

// Each step works on the result of the one before, so bits without a box pass through. A word of 5
// with just Crash checked becomes 1029, then 1028 once the hold bit is cleared; the direct bit, 4,
// survives.
uint16_t TOutboundBoxes::Into(uint16_t f) const {
  f = SetBit(f, kOutCrash, Crash);
  f = SetBit(f, kOutHold, Hold);
  f = SetBit(f, kOutImmed, Immed);
  f = SetBit(f, kOutKillFile, KillFile);
  return SetBit(f, kOutTruncate, Truncate);
}

TNotifyBoxes TNotifyBoxes::Of(uint16_t f) {
  return {(f & kOutCrash) != 0, (f & kOutHold) != 0, (f & kOutImmed) != 0, (f & kOutDirect) != 0,
          (f & kOutKillSent) != 0};
}

// This set has direct and kill-sent in place of the kill-file and truncate bits, so those two pass
// through unchanged here.
uint16_t TNotifyBoxes::Into(uint16_t f) const {
  f = SetBit(f, kOutCrash, Crash);
  f = SetBit(f, kOutHold, Hold);
  f = SetBit(f, kOutImmed, Immed);
  f = SetBit(f, kOutDirect, Direct);
  return SetBit(f, kOutKillSent, KillSent);
}

TMethodBoxes TMethodBoxes::Of(uint8_t m) {
  if (m == 0) m = 31;
  TMethodBoxes b;
  // Bit 1 overrides the others: a stored 1 checks all five boxes and comes back from Value as 31,
  // while 6 checks Emsi and Wazoo and comes back as 6.
  b.All = m & 1;
  b.Emsi = b.All || (m & 2);
  b.Wazoo = b.All || (m & 4);
  b.DietIfna = b.All || (m & 8);
  b.Fts1 = b.All || (m & 16);
  return b;
}

uint8_t TMethodBoxes::Value() const {
  if (All) return 31;
  // Bit 1 is not set on this path, so the four boxes checked without All give 30. No box at all
  // gives 0, which Of reads as every method.
  return uint8_t((Emsi ? 2 : 0) | (Wazoo ? 4 : 0) | (DietIfna ? 8 : 0) | (Fts1 ? 16 : 0));
}

// ---- the editor ---------------------------------------------------------------------------

std::string NodeEditModel::LinkDateText(uint32_t stamp) {
  return stamp == 0 ? std::string() : FormatStamp("MMM DD YYYY, HH:MM", stamp);
}

void NodeEditModel::Load(const TNodeBookRec& r, const TNodeEditLists& lists) {
  ActiveNode = r.Inactive == 0;
  ActiveML = r.MailInactive == 0;
  ActiveFL = r.FileInactive == 0;
  const TFtnAddr addr = r.Addr;
  // An address with zone 0 is shown as empty text. The text is remembered next so that Store can
  // tell whether it was edited.
  Address = addr.zone == 0 ? std::string() : AddrToStr(addr);
  loadedAddress_ = Address;
  SysopName = r.Sysop.str();
  Phone = r.Phone.str();
  SessPwd = r.SessionPwd.str();
  SpecialDir = r.SpecialDir.str();

  Methods = TMethodBoxes::Of(r.SessionMethods);
  PktAka = lists.AkaIndexOf(r.PacketAka);
  PktPwd = r.PacketPwd.str();
  // The id is kept beside the index, because an archiver missing from the list gives index -1 and
  // Store then needs the id itself.
  pktArchId_ = ArchiverIdOf(r.MailArchiver, r.MailArchiverNr);
  PktArch = lists.ArchiverIndexOf(pktArchId_);
  Outbound = TOutboundBoxes::Of(r.MailFlags);
  DateLinkedAF = LinkDateText(r.LastAreafixLink);

  const TSecurityRec af = r.AreafixSec, ff = r.FilefixSec;
  AfixPwd = af.Password.str();
  AfixSec = lists.SecIndexOf(af.Level);
  AfixFlags = af.Flags;
  // The second option bit is stored inverted: it is set when AllZones is off. Options of 12
  // therefore give AllowRescan true and AllZones false.
  const uint32_t options = r.AreafixOptions;
  AllowRescan = (options & kRescanOption) != 0;
  AllZones = (options & kOwnNetworksOption) == 0;
  AfNotify = r.AreafixNotify != 0;
  AfNotifyFlags = TNotifyBoxes::Of(r.AreafixNotifyFlags);

  DateLinkedFF = LinkDateText(r.LastFilefixLink);
  FfixPwd = ff.Password.str();
  FfixSec = lists.SecIndexOf(ff.Level);
  FfixFlags = ff.Flags;
  FfNotify = r.FilefixNotify != 0;
  FfNotifyFlags = TNotifyBoxes::Of(r.FilefixNotifyFlags);

  TicAka = lists.AkaIndexOf(r.TicAka);
  TicPwd = r.TicPwd.str();
  ticArchId_ = ArchiverIdOf(r.TicArchiver, r.TicArchiverNr);
  TicArch = lists.ArchiverIndexOf(ticArchId_);
  TicFlags = TOutboundBoxes::Of(r.TicFlags);

  ExportPath = r.ExportPath.str();
  ImportPath = r.ImportPath.str();
  // Lets the password fill-in happen once more for the record just loaded.
  passwordsFilled_ = false;
}

void NodeEditModel::Store(TNodeBookRec& r, const TNodeEditLists& lists) const {
  r.Inactive = ActiveNode ? 0 : 1;
  r.MailInactive = ActiveML ? 0 : 1;
  r.FileInactive = ActiveFL ? 0 : 1;
  // The address is parsed again only after an edit. An untouched empty text, shown for zone 0,
  // thus leaves the stored address as it was.
  if (Address != loadedAddress_) r.Addr = FieldAddress(Address);
  Put(r.Sysop, SysopName);
  Put(r.Phone, Phone);
  Put(r.SessionPwd, StrUpCase(SessPwd));
  Put(r.SpecialDir, StrUpCase(SpecialDir));

  // The five method bits; a stored 0 showed as every method and is saved as 31.
  r.SessionMethods = uint8_t((r.SessionMethods & ~31u) | Methods.Value());
  // Index -1 means the stored number was not in the list; it is then kept.
  if (PktAka >= 0) {
    // A stored 0 shows as the primary entry, which gives kAkaNone here, so the test below skips
    // the write. With a stored 3 and the primary entry chosen, kAkaNone is written.
    const uint16_t aka = lists.AkaNumberAt(PktAka);
    const uint16_t was = r.PacketAka;
    // Both 0 and 65535 mean the primary address: one is not turned into the other.
    if (!(aka == kAkaNone && (was == 0 || was == kAkaNone))) r.PacketAka = aka;
  }
  Put(r.PacketPwd, StrUpCase(PktPwd));
  // The id as shown: the selected archiver's, or the one the older number named.
  Put(r.MailArchiver, PktArch >= 0 ? lists.ArchiverTagAt(PktArch) : pktArchId_);
  r.MailFlags = Outbound.Into(r.MailFlags);

  // Both security records are edited as copies, so the assignments back to r further down are what
  // make the changes take effect.
  TSecurityRec af = r.AreafixSec, ff = r.FilefixSec;
  Put(af.Password, StrUpCase(AfixPwd));
  // A level without a label in the list has index -1 and keeps its stored value.
  if (AfixSec >= 0 && size_t(AfixSec) < lists.SecValues.size()) af.Level = lists.SecValues[size_t(AfixSec)].Level;
  af.Flags = AfixFlags;
  r.AreafixSec = af;
  uint32_t options = r.AreafixOptions;
  // Just the two bits that have boxes are changed; the remaining option bits stay as read.
  options = AllowRescan ? (options | kRescanOption) : (options & ~kRescanOption);
  options = AllZones ? (options & ~kOwnNetworksOption) : (options | kOwnNetworksOption);
  r.AreafixOptions = options;
  r.AreafixNotify = AfNotify ? 1 : 0;
  r.AreafixNotifyFlags = AfNotifyFlags.Into(r.AreafixNotifyFlags);

  Put(ff.Password, StrUpCase(FfixPwd));
  if (FfixSec >= 0 && size_t(FfixSec) < lists.SecValues.size()) ff.Level = lists.SecValues[size_t(FfixSec)].Level;
  ff.Flags = FfixFlags;
  r.FilefixSec = ff;
  r.FilefixNotify = FfNotify ? 1 : 0;
  r.FilefixNotifyFlags = FfNotifyFlags.Into(r.FilefixNotifyFlags);

  if (TicAka >= 0) {
    const uint16_t aka = lists.AkaNumberAt(TicAka);
    const uint16_t was = r.TicAka;
    if (!(aka == kAkaNone && (was == 0 || was == kAkaNone))) r.TicAka = aka;
  }
  Put(r.TicPwd, StrUpCase(TicPwd));
  Put(r.TicArchiver, TicArch >= 0 ? lists.ArchiverTagAt(TicArch) : ticArchId_);
  r.TicFlags = TicFlags.Into(r.TicFlags);

  Put(r.ExportPath, ExportPath);
  Put(r.ImportPath, ImportPath);
}

bool NodeEditModel::SessionPasswordExit() {
  // An empty session password returns before the flag is set, so leaving the field blank does not
  // use up the single fill-in.
  if (!NewNode || passwordsFilled_ || SessPwd.empty()) return false;
  passwordsFilled_ = true;
  // Passwords already typed are kept.
  for (std::string* p : {&FfixPwd, &AfixPwd, &TicPwd})
    if (p->empty()) *p = SessPwd;
  return true;
}

bool NodeEditModel::AddressValid() const { return ValidFtnAddress(Address); }

NodeEditModel::TField NodeEditModel::Check(std::string& error) const {
  if (!AddressValid()) {
    error = AddressRefusalText(kInvalidAddress, Address);
    return TField::Address;
  }
  struct TText {
    TField Field;
    const char* Caption;
    const std::string& Value;
    size_t Capacity;
    bool Secret;
  };
  using R = TNodeBookRec;
  // The order of this table is the order in which refusals are reported. The capacities come from
  // the record's own field types, so they follow a change of the record layout.
  const TText texts[] = {
      {TField::SysopName, "Sysop Name", SysopName, decltype(R::Sysop)::capacity(), false},
      {TField::Phone, "Voice Number", Phone, decltype(R::Phone)::capacity(), false},
      {TField::SessPwd, "Session Password", SessPwd, decltype(R::SessionPwd)::capacity(), true},
      {TField::SpecialDir, "Optional Inbound Path", SpecialDir, decltype(R::SpecialDir)::capacity(), false},
      {TField::PktPwd, "Mail Packet Password", PktPwd, decltype(R::PacketPwd)::capacity(), true},
      {TField::AfixPwd, "Areafix Password", AfixPwd, decltype(TSecurityRec::Password)::capacity(), true},
      {TField::FfixPwd, "Filefix Password", FfixPwd, decltype(TSecurityRec::Password)::capacity(), true},
      {TField::TicPwd, "TIC Password", TicPwd, decltype(R::TicPwd)::capacity(), true},
      {TField::ExportPath, "Internet/FTP Export Directory", ExportPath, decltype(R::ExportPath)::capacity(), false},
      {TField::ImportPath, "Internet/FTP Import Directory", ImportPath, decltype(R::ImportPath)::capacity(), false},
  };
  for (const TText& t : texts) {
    // A text of exactly the field's capacity passes.
    if (t.Value.size() <= t.Capacity) continue;
    error = std::string(t.Caption) + ": " + (t.Secret ? std::string("the text") : QuotedInput(t.Value)) + " is " +
            std::to_string(t.Value.size()) + " characters; the field holds " + std::to_string(t.Capacity);
    return t.Field;
  }
  // The directory is optional, so blank text skips the name test.
  if (!StrTrimBoth(SpecialDir).empty() && !IsSpecialDirName(SpecialDir)) {
    error = "Optional Inbound Path: " + QuotedInput(SpecialDir) +
            " is no plain directory name (a name in the inbound, without '/', '\\', ':' or '..')";
    return TField::SpecialDir;
  }
  return TField::None;
}

// ---- the global change ----------------------------------------------------------------------

void NodeGlobalEditModel::Apply(TNodeBookRec& r) const {
  // Grayed matches neither test and leaves the field alone. The two values are parameters because
  // some fields store the opposite of their box: checking ActiveNode writes 0 to Inactive, while
  // checking AfNotify writes 1.
  auto tri = [](TTriState t, uint8_t& field, uint8_t checked, uint8_t unchecked) {
    if (t == TTriState::Checked) field = checked;
    if (t == TTriState::Unchecked) field = unchecked;
  };
  tri(ActiveNode, r.Inactive, 0, 1);
  tri(ActiveML, r.MailInactive, 0, 1);
  tri(ActiveFL, r.FileInactive, 0, 1);
  // The whole byte is replaced, unlike in Store, which keeps the bits above 31.
  if (ChangeMethods) r.SessionMethods = Methods.Value();
  // Starting from 0 drops every bit without a box. A word of 37 with just Crash checked becomes
  // 1024, where Store would keep the direct bit and give 1028.
  if (ChangeOutbound) r.MailFlags = Outbound.Into(0);
  if (ChangePktAka) r.PacketAka = PktAka;
  // An empty tag is written as well; Load then falls back on the older archiver number.
  if (ChangePktArch) r.MailArchiver = PktArch;

  uint32_t options = r.AreafixOptions;
  if (AllowRescan != TTriState::Grayed)
    options = AllowRescan == TTriState::Checked ? (options | kRescanOption) : (options & ~kRescanOption);
  if (AllZones != TTriState::Grayed)
    options = AllZones == TTriState::Checked ? (options & ~kOwnNetworksOption) : (options | kOwnNetworksOption);
  r.AreafixOptions = options;
  tri(AfNotify, r.AreafixNotify, 1, 0);
  if (ChangeAfNotifyFlags) r.AreafixNotifyFlags = AfNotifyFlags.Into(0);
  TSecurityRec af = r.AreafixSec;
  // Level and flags have separate switches, so one can change while the other keeps each node's
  // own value.
  if (ChangeAfixLevel) af.Level = AfixLevel;
  if (ChangeAfixFlags) af.Flags = ApplyFlagsChange(af.Flags, AfixFlags, AfixFlagsMode);
  r.AreafixSec = af;

  tri(FfNotify, r.FilefixNotify, 1, 0);
  if (ChangeFfNotifyFlags) r.FilefixNotifyFlags = FfNotifyFlags.Into(0);
  TSecurityRec ff = r.FilefixSec;
  if (ChangeFfixLevel) ff.Level = FfixLevel;
  if (ChangeFfixFlags) ff.Flags = ApplyFlagsChange(ff.Flags, FfixFlags, FfixFlagsMode);
  r.FilefixSec = ff;

  if (ChangeTicFlags) r.TicFlags = TicFlags.Into(0);
  if (ChangeTicAka) r.TicAka = TicAka;
  if (ChangeTicArch) r.TicArchiver = TicArch;
}
