/*
 * Carries the mailer settings from a configuration record into editable texts and switches and
 * back, and keeps the table of own addresses with their numbers. Load and Store mirror each other
 * through a shared switch table and shared bit constants; Store checks no address, so the validity
 * checks come first. LoadAliases has to run before the other alias calls, because it sets the
 * folder, the table and the two highest numbers NextAkaNumber builds on. Alias changes stay in
 * memory until SaveAliases.
 */
#include "config/core/fidosetup.h"

#include <algorithm>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "config/core/akarefs.h"
#include "config/core/setupfields.h"

namespace {

constexpr uint8_t kAutoDetect = 0x1;
// Indexed like Methods and kMethodCaptions, so the three orders must stay the same.
constexpr uint8_t kMethodBits[4] = {0x2, 0x4, 0x8, 0x10};
constexpr uint8_t kCheckHumanCallerId = 0x2;
constexpr uint8_t kCheckFtnCallerId = 0x4;

std::string LineText(int16_t v) { return std::to_string(v); }

// The bounds are those of int16_t, so the cast loses nothing.
int16_t LineOf(const std::string& text) { return static_cast<int16_t>(FieldIntOrDefault(text, -32768, 32767, 0)); }

}  // namespace

// Entry i belongs to Switches[i] and to the TSwitch enumerator of value i, so a new switch goes to
// the same place in both lists. A missing entry would still compile, but leave a null member
// pointer for Load and Store to follow.
const std::array<FidoSetupModel::TSwitchInfo, FidoSetupModel::kSwitchCount> FidoSetupModel::kSwitches = {{
    {"Enable Fidonet Mailer", &TKZConfig::EnableMailer},
    {"Allow Human Callers", &TKZConfig::AllowHumans},
    {"Secured System", &TKZConfig::SecuredSystem},
    {"Present all Alias Addresses", &TKZConfig::PresentAkas},
    {"Force Areafix Password", &TKZConfig::ForceAreafixPwd},
    {"Force FileFix Password", &TKZConfig::ForceFilefixPwd},
    {"Create Response Copies", &TKZConfig::CreateResponseCopies},
    {"Match AKA Addresses", &TKZConfig::MatchAkas},
    {"Use Zmodem 8K Block Transfer", &TKZConfig::Zmodem8K},
    {"Use Zmodem Recovery", &TKZConfig::ZmodemRecovery},
    {"Overwrite Existing File if Newer", &TKZConfig::OverwriteNewer},
    {"Overwrite Existing if Different", &TKZConfig::OverwriteDifferent},
    {"Create File Transfer Logs", &TKZConfig::TransferLogs},
    {"Use Unknown WAZOO Product Code", &TKZConfig::UseUnknownWazooCode},
    {"Force Session Passwords", &TKZConfig::ForceSessionPwd},
}};

uint8_t FidoSetupModel::ShownHandshake(uint8_t stored) {
  // 31 is 0x1 plus the four method bits (1+2+4+8+16). A stored 0x6 stays 0x6, while 0x3 has the
  // detection bit and becomes 31.
  return (stored == 0 || (stored & kAutoDetect) != 0) ? 31 : stored;
}

void FidoSetupModel::Load(const TKZConfig& cfg) {
  const TFullAddr main = cfg.MainAddr, boss = cfg.SecondAddr;
  PrimaryAddress = FullAddrToStr(main);
  BossAddress = FullAddrToStr(boss);
  SysopName = cfg.SysopName.str();
  SystemName = cfg.SystemName.str();
  Location = cfg.Location.str();
  Phone = cfg.Phone.str();
  EmsiFlags = cfg.NodelistFlags.str();
  for (size_t i = 0; i < kSwitchCount; ++i) Switches[i] = cfg.*kSwitches[i].Field != 0;
  // Because the shown byte is used, a stored 0 comes back from Store as 31 even when nobody
  // touched the boxes.
  const uint8_t hs = ShownHandshake(cfg.HandshakeMethods);
  AutoDetect = (hs & kAutoDetect) != 0;
  for (size_t i = 0; i < 4; ++i) Methods[i] = (hs & kMethodBits[i]) != 0;
  CheckHumanCallerId = (cfg.CallerIdChecks & kCheckHumanCallerId) != 0;
  CheckFtnCallerId = (cfg.CallerIdChecks & kCheckFtnCallerId) != 0;
  PollQueueSecs = std::to_string(cfg.PollQueueSecs);
  SemaphoreSecs = std::to_string(cfg.SemaphoreSecs);
  // The cast shows a stored 65535 as -1; Store casts -1 back to 65535.
  NetmailLine = LineText(static_cast<int16_t>(cfg.NetmailLine));
  EchomailLine = LineText(static_cast<int16_t>(cfg.EchomailLine));
  TicLine = LineText(cfg.TicLine);
  IsdnLine = LineText(static_cast<int16_t>(cfg.CapBit2Line));
}

// Switching off leaves the methods as they are, so after on and off all four are still checked.
void FidoSetupModel::SetAutoDetect(bool on) {
  AutoDetect = on;
  if (on) Methods = {true, true, true, true};
}

// Methods 0 and 2 without detection give 0x2 | 0x8 = 10. With no box checked the byte is 0, which
// ShownHandshake turns into 31 at the next Load.
uint8_t FidoSetupModel::HandshakeByte() const {
  uint8_t b = AutoDetect ? kAutoDetect : 0;
  for (size_t i = 0; i < 4; ++i)
    if (Methods[i]) b |= kMethodBits[i];
  return b;
}

uint8_t FidoSetupModel::CallerIdByte() const {
  return static_cast<uint8_t>((CheckHumanCallerId ? kCheckHumanCallerId : 0) |
                              (CheckFtnCallerId ? kCheckFtnCallerId : 0));
}

bool FidoSetupModel::PrimaryValid() const { return ValidFtnAddress(PrimaryAddress); }

// Blanks alone count as no boss address.
bool FidoSetupModel::BossValid() const { return StrTrimBoth(BossAddress).empty() || ValidFtnAddress(BossAddress); }

void FidoSetupModel::Store(TKZConfig& cfg) const {
  cfg.MainAddr = FieldFullAddress(PrimaryAddress);
  cfg.SecondAddr = FieldFullAddress(BossAddress);
  cfg.SysopName = SysopName;
  cfg.SystemName = SystemName;
  cfg.Location = Location;
  cfg.Phone = Phone;
  cfg.NodelistFlags = EmsiFlags;
  for (size_t i = 0; i < kSwitchCount; ++i) cfg.*kSwitches[i].Field = Switches[i] ? 1 : 0;
  cfg.HandshakeMethods = HandshakeByte();
  cfg.CallerIdChecks = CallerIdByte();
  // The lower bound is 0, so a typed 0 is within range and differs from text that is no number,
  // which gives 10.
  cfg.PollQueueSecs = static_cast<uint16_t>(FieldIntOrDefault(PollQueueSecs, 0, 0xFFFF, 10));
  cfg.SemaphoreSecs = static_cast<uint16_t>(FieldIntOrDefault(SemaphoreSecs, 0, 0xFFFF, 60));
  cfg.NetmailLine = static_cast<uint16_t>(LineOf(NetmailLine));
  cfg.EchomailLine = static_cast<uint16_t>(LineOf(EchomailLine));
  cfg.TicLine = LineOf(TicLine);
  cfg.CapBit2Line = static_cast<uint16_t>(LineOf(IsdnLine));
}

// ---- the own addresses ------------------------------------------------------------

TRecordLoadInfo FidoSetupModel::LoadAliases(const std::string& systemDir) {
  systemDir_ = AddBackSlash(systemDir);
  // The old table is destroyed here, so a reference taken from Aliases() before this call must not
  // be used after it.
  aliases_ = std::make_unique<TFlatTable<TAliasRec>>(systemDir_ + "KZALIAS.DAT");
  const TRecordLoadInfo info = aliases_->Load();
  // A missing file still counts as writable, so the first alias can create it.
  aliasesWritable_ = info.State != TRecordFileState::Unreadable;
  highestGiven_ = 0;
  for (const TAliasRec& r : aliases_->Records()) {
    const uint16_t n = r.AkaNumber;
    // 65535 is left out because it would make NextAkaNumber report that no number is left. Numbers
    // 1, 3 and 65535 give 3.
    if (n != 0xFFFF) highestGiven_ = std::max(highestGiven_, n);
  }
  AkaReferences refs(systemDir_);
  refs.Scan();
  highestNamed_ = refs.Highest();
  return info;
}

std::array<std::string, 3> FidoSetupModel::AliasRowTexts(const TAliasRec& rec) {
  const TFullAddr a = rec.Addr;
  // The stored flag is the reverse of the column: 0 shows YES.
  return {"[" + std::to_string(static_cast<uint16_t>(rec.AkaNumber)) + "]  " + FullAddrToStr(a),
          rec.NotPresented == 0 ? "YES" : "NO ", rec.Comment.str()};
}

std::array<std::string, 3> FidoSetupModel::AliasRow(int row) const {
  const TGridRec<TAliasRec>* g = aliases_->Row(row);
  return g ? AliasRowTexts(g->Data) : std::array<std::string, 3>{};
}

FidoSetupModel::TAliasFields FidoSetupModel::AliasFieldsOf(const TAliasRec& rec) {
  const TFullAddr a = rec.Addr;
  return {FullAddrToStr(a), rec.Comment.str(), rec.NotPresented == 0};
}

bool FidoSetupModel::AliasAddressValid(const std::string& text) { return ValidFtnAddress(text); }

// With 7 the highest in the table and 9 still named elsewhere, the result is 10; with neither it
// is 1.
uint16_t FidoSetupModel::NextAkaNumber() const {
  const uint16_t highest = std::max(highestGiven_, highestNamed_);
  // 65535 is -1, the main address: no number is left after 65534.
  return highest >= 0xFFFE ? 0 : static_cast<uint16_t>(highest + 1);
}

int FidoSetupModel::AddAlias(const TAliasFields& fields) {
  const uint16_t number = NextAkaNumber();
  if (number == 0) return 0;
  TAliasRec rec{};
  rec.AkaNumber = number;
  rec.Comment = fields.Comment;
  rec.NotPresented = fields.Present ? 0 : 1;
  // Neither this nor EditAlias checks the address, so AliasAddressValid has to pass first.
  rec.Addr = FieldFullAddress(fields.Address);
  // Deleting does not lower this, so a number given and then deleted is not given again until the
  // next LoadAliases.
  highestGiven_ = number;
  return aliases_->Add(rec);
}

bool FidoSetupModel::EditAlias(int row, const TAliasFields& fields) {
  const TGridRec<TAliasRec>* g = aliases_->Row(row);
  if (!g) return false;
  // Starting from a copy of the record keeps its number and whatever the editor does not show.
  TAliasRec rec = g->Data;
  rec.Comment = fields.Comment;
  rec.NotPresented = fields.Present ? 0 : 1;
  rec.Addr = FieldFullAddress(fields.Address);
  return aliases_->Replace(row, rec);
}

FidoSetupModel::TDeleteQuestion FidoSetupModel::DeleteQuestion(int row) {
  const TGridRec<TAliasRec>* g = aliases_->Row(row);
  if (!g) return {};
  const uint16_t number = g->Data.AkaNumber;
  const TFullAddr a = g->Data.Addr;
  // Read now: an echo or event may have been given this address since the dialog opened.
  AkaReferences refs(systemDir_);
  refs.Scan();
  const std::string used = refs.UseText(number);
  std::string notChecked;
  for (const std::string& f : refs.Unreadable()) notChecked += " AKA use not checked in " + f + ".";
  // The plain question brackets the row, the warning brackets the alias number: row 2 holding
  // number 7 shows [2] here and [7] below.
  if (used.empty() && notChecked.empty())
    return {"[" + std::to_string(row) + "]  Delete this Alias Record? " + FullAddrToStr(a), false};
  std::string text = "Alias Address [" + std::to_string(number) + "]";
  // With no known use but an unchecked file the text runs "Alias Address [7]: AKA use not checked
  // in ...".
  text += used.empty() ? ":" : " is still used by " + used + ".";
  return {text + notChecked + " Delete it anyway?", true};
}

bool FidoSetupModel::DeleteAlias(int row) { return aliases_->Delete(row); }

TRecordSaveResult FidoSetupModel::SaveAliases() const {
  // Ok is true although nothing is written, so a caller does not take this for a failed save.
  if (!aliasesWritable_) return {true, 0, "not read, left alone"};
  return aliases_->Save();
}
