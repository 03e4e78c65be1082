/*
 * Moves TIC settings between their stored records and plain editable fields, and checks them on
 * the way back. TicSetupModel loads the uploader and announcement tables, copies the options out
 * of the configuration, and later saves the two tables; the options go back separately through
 * TicOptions::StoreInto. AnnEditModel carries one announcement record through From, Check and
 * StoreInto, in that order, since StoreInto itself refuses nothing. The template functions read a
 * file into LF-separated text and write it back with CR LF ends.
 */
#include "config/core/ticsetup.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "common/cfgio.h"
#include "common/ftnaddr.h"
#include "config/core/setupfields.h"

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // signed char gives above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An empty directory stays empty, so the file name is then relative to the current directory
// instead of the root.
std::string WithSlash(const std::string& d) { return d.empty() || d.back() == '/' ? d : d + "/"; }

// The flag bits the editor owns, 1024+2+1+4+16 = 1047. StoreInto clears exactly these before
// setting the chosen ones, so a new send option must be added here too or it could not be switched
// off.
constexpr uint16_t kSendBits =
    AnnEditModel::kCrash | AnnEditModel::kImmediate | AnnEditModel::kHold | AnnEditModel::kDirect | AnnEditModel::kKillSent;

}  // namespace

// ---- options -------------------------------------------------------------------------

TicOptions TicOptions::From(const TKZConfig& cfg) {
  TicOptions o;
  o.KillBadTics = cfg.TicKillBadTics != 0;
  o.KillBadPasswords = cfg.TicKillBadPasswords != 0;
  o.KillOrphans = cfg.TicKillOrphans != 0;
  o.AutoAdd = cfg.TicAutoAdd != 0;
  o.KillDupes = cfg.TicKillDupeFiles != 0;
  o.CheckDupes = cfg.TicCheckDupes != 0;
  // Numbers are held as text so the field can keep whatever is typed until StoreInto parses it.
  o.MaxDupes = std::to_string(int32_t(cfg.TicMaxDupes));
  o.ProcessNew = cfg.TicAfterSessions != 0;
  o.PassthruPath = cfg.AutoAddPath.str();
  o.DefaultSecurity = std::to_string(unsigned(cfg.TicDefaultLevel));
  o.SystemDate = cfg.TicSystemDate != 0;
  o.CheckAllTics = cfg.TicCheckAllTics != 0;
  o.CreateKztsLst = cfg.TicCreateKztsLst != 0;
  o.UseUploaderName = cfg.TicUploaderName != 0;
  o.UseMsgAnnounce = cfg.TicMsgAnnounce != 0;
  o.KillPassthruNoLinks = cfg.TicKillPassthruNoLinks != 0;
  return o;
}

namespace {

// Blank or no number at all is 0; digits beyond the field are refused rather
// than stored wrapped.
bool NumberOrZero(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
  // The second parse tells two refusals apart: for a level, "70000" is a number outside 0..65535
  // and is refused, while "abc" is no number and becomes 0.
  if (ParseFieldInt(text, lo, hi, value)) return true;
  int64_t wide = 0;
  if (ParseFieldInt(text, INT64_MIN / 2, INT64_MAX / 2, wide)) return false;
  value = 0;
  return true;
}

}  // namespace

TicOptions::TField TicOptions::StoreInto(TKZConfig& cfg, std::string& error) const {
  // All three checks come before the first write to cfg, so a refusal leaves the configuration as
  // it was. Keep new checks above the assignments.
  int64_t maxDupes = 0, level = 0;
  if (!NumberOrZero(MaxDupes, INT32_MIN, INT32_MAX, maxDupes)) {
    error = NotValidIntegerText(MaxDupes);
    return TField::MaxDupes;
  }
  if (!NumberOrZero(DefaultSecurity, 0, 65535, level)) {
    error = NotValidIntegerText(DefaultSecurity);
    return TField::DefaultSecurity;
  }
  if (!decltype(cfg.AutoAddPath)::fits(PassthruPath)) {
    error = PathTooLongText(decltype(cfg.AutoAddPath)::capacity(), PassthruPath);
    return TField::PassthruPath;
  }
  cfg.TicKillBadTics = KillBadTics;
  cfg.TicKillBadPasswords = KillBadPasswords;
  cfg.TicKillOrphans = KillOrphans;
  cfg.TicAutoAdd = AutoAdd;
  cfg.TicKillDupeFiles = KillDupes;
  cfg.TicCheckDupes = CheckDupes;
  cfg.TicMaxDupes = int32_t(maxDupes);
  cfg.TicAfterSessions = ProcessNew;
  cfg.AutoAddPath = PassthruPath;
  cfg.TicDefaultLevel = uint16_t(level);
  cfg.TicSystemDate = SystemDate;
  cfg.TicCheckAllTics = CheckAllTics;
  cfg.TicCreateKztsLst = CreateKztsLst;
  cfg.TicUploaderName = UseUploaderName;
  cfg.TicMsgAnnounce = UseMsgAnnounce;
  cfg.TicKillPassthruNoLinks = KillPassthruNoLinks;
  return TField::None;
}

// ---- the window's tables ---------------------------------------------------------------

std::string AnnConferenceText(uint16_t conference, const std::function<std::string(int32_t)>& confName) {
  if (conference == 0xFFFF) return "(NO CONFERENCE SELECTED)";
  char num[16];
  // Conference 7 gives "(00007) ". A 16-bit number has at most five digits, so the text with its
  // terminator takes 9 of the 16 bytes. An empty confName leaves the number alone.
  std::snprintf(num, sizeof num, "(%05u) ", unsigned(conference));
  return num + (confName ? confName(conference) : std::string());
}

std::string TicReadErrorText(const TRecordLoadInfo& info, const std::string& fileName) {
  return "I/O ERROR : " + std::to_string(info.Error) + "  Reading " + fileName + (info.Why.empty() ? "" : "\n" + info.Why);
}

TicSetupModel::TicSetupModel(const std::string& systemDir)
    : uploaders_(systemDir), anns_(WithSlash(systemDir) + "KZTICANN.DAT") {}

TRecordLoadInfo TicSetupModel::Open(const TKZConfig& cfg, TRecordLoadInfo* uploaderInfo) {
  const TRecordLoadInfo up = uploaders_.Load();
  if (uploaderInfo) *uploaderInfo = up;
  // Kept beyond the return value because Save looks at this state to decide whether the
  // announcement file may be replaced.
  load_ = anns_.Load();
  Options = TicOptions::From(cfg);
  return load_;
}

std::array<std::string, 4> TicSetupModel::AnnRowTexts(int row,
                                                      const std::function<std::string(int32_t)>& confName) const {
  const TGridRec<TTicAnnounceRec>* g = anns_.Row(row);
  if (!g) return {};
  return {AnnConferenceText(g->Data.Conference, confName), g->Data.Group.str(), g->Data.AutoPost ? "YES" : "NO ",
          g->Data.EchoTag.str()};
}

TRecordSaveResult TicSetupModel::Save(std::string* failedPath) const {
  // The two files are not one transaction: if the announcements fail, the uploader file has
  // already been written. failedPath is set on failure only.
  TRecordSaveResult r = uploaders_.Save();
  if (!r.Ok) {
    if (failedPath) *failedPath = uploaders_.Rows().Path();
    return r;
  }
  // After an unreadable load the table does not hold the file's records, so saving it would
  // overwrite them; the refusal is answered instead.
  r = load_.State == TRecordFileState::Unreadable ? UnreadFileSaveRefusal(load_) : anns_.Save();
  if (!r.Ok && failedPath) *failedPath = anns_.Path();
  return r;
}

// ---- the announcement editor -------------------------------------------------------------

bool ValidTemplateName(const std::string& name) {
  // Twelve characters is the width of the template fields. An empty name passes, so callers that
  // need a file must test for that themselves, as AnnTemplateOpen::Open does.
  if (name.size() > 12) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // Refuses two dots in a row anywhere, so "A..B" fails as well as "..".
  return name.find("..") == std::string::npos;
}

TTicAnnounceRec AnnEditModel::NewRecord() {
  TTicAnnounceRec r{};
  // The zeroed record would mean conference 0, which is a real number to AnnConferenceText; 0xFFFF
  // is the value for none selected.
  r.Conference = 0xFFFF;
  r.AutoPost = 1;
  r.HeaderTpl = "TANN.TPL";
  r.FooterTpl = "FANN.TPL";
  r.FileTpl = "ANN.TPL";
  return r;
}

void AnnEditModel::Shown(TTicAnnounceRec& rec, uint32_t nowDos) {
  // Changes the caller's record, not a copy. StoreInto leaves Created alone, so a stamp set here
  // stays in the record.
  if (rec.Created == 0) rec.Created = nowDos;
  if (rec.FileTpl.empty()) rec.FileTpl = "ANN.TPL";
}

AnnEditModel AnnEditModel::From(const TTicAnnounceRec& rec) {
  AnnEditModel m;
  m.EchoTag = rec.EchoTag.str();
  m.Network = rec.Network.str();
  m.Conference = rec.Conference;
  m.Group = rec.Group.str();
  m.AutoPost = rec.AutoPost != 0;
  m.IgnoreMsgAnnounce = rec.IgnoreMsgAnnounce != 0;
  m.Private = rec.Private != 0;
  m.ToName = rec.ToName.str();
  m.FromName = rec.FromName.str();
  m.Subject = rec.Subject.str();
  m.HeaderTpl = rec.HeaderTpl.str();
  m.FileTpl = rec.FileTpl.empty() ? std::string("ANN.TPL") : rec.FileTpl.str();
  m.FooterTpl = rec.FooterTpl.str();
  const TFtnAddr a = rec.NetmailAddr;
  // An all-zero address means no netmail and is shown as an empty field, which Check lets through.
  m.NetAddress = a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0 ? std::string() : AddrToStr(a);
  const uint16_t f = rec.NetmailFlags;
  // Crash wins over Immediate, and Immediate over Hold. A record with 1024+1 set is shown as
  // Crash, and storing it again clears the Hold bit.
  m.Send = (f & kCrash) ? TSend::Crash : (f & kImmediate) ? TSend::Immediate : (f & kHold) ? TSend::Hold : TSend::None;
  m.Direct = (f & kDirect) != 0;
  m.KillSent = (f & kKillSent) != 0;
  return m;
}

void AnnEditModel::PickedEcho(const std::string& tag, const std::string& network) {
  EchoTag = tag;
  if (Network != "*") Network = network;
}

AnnEditModel::TField AnnEditModel::Check(std::string& error) const {
  // Stops at the first problem and names its field; error is left untouched when everything
  // passes.
  if (EchoTag.empty()) {
    error = kNoEchoTag;
    return TField::EchoTag;
  }
  if (!NetAddress.empty() && !ValidFtnAddress(NetAddress)) {
    error = AddressRefusalText(kBadNetAddress, NetAddress);
    return TField::NetAddress;
  }
  const std::pair<const std::string*, TField> tpls[] = {
      {&HeaderTpl, TField::HeaderTpl}, {&FileTpl, TField::FileTpl}, {&FooterTpl, TField::FooterTpl}};
  for (const auto& [name, field] : tpls)
    if (!ValidTemplateName(*name)) {
      error = kBadTemplate;
      return field;
    }
  return TField::None;
}

void AnnEditModel::StoreInto(TTicAnnounceRec& rec, int16_t aka) const {
  rec.EchoTag = Upper(EchoTag);
  rec.Network = Upper(Network);
  rec.Conference = Conference;
  rec.AutoPost = AutoPost;
  rec.IgnoreMsgAnnounce = IgnoreMsgAnnounce;
  rec.Private = Private;
  rec.ToName = ToName;
  rec.FromName = FromName;
  rec.Subject = Subject;
  rec.HeaderTpl = HeaderTpl;
  rec.FileTpl = FileTpl.empty() ? std::string("ANN.TPL") : FileTpl;
  rec.FooterTpl = FooterTpl;
  rec.Group = Upper(Group);
  rec.Aka = aka;
  // An address that does not parse becomes all zeros, which From reads as no netmail. Run Check
  // first so a mistyped address is reported rather than lost.
  rec.NetmailAddr = FieldAddress(NetAddress);
  // Foreign bits survive: flags 256+1 stored with Crash and Direct lose the 1 and become
  // 256+1024+4 = 1284.
  uint16_t f = uint16_t(rec.NetmailFlags & ~kSendBits);
  if (Send == TSend::Crash) f |= kCrash;
  if (Send == TSend::Immediate) f |= kImmediate;
  if (Send == TSend::Hold) f |= kHold;
  if (Direct) f |= kDirect;
  if (KillSent) f |= kKillSent;
  rec.NetmailFlags = f;
}

bool AnnEditModel::TextsDiffer(const AnnEditModel& o) const {
  // Conference, the check boxes and the send mode are not compared, so changing only those answers
  // false.
  return EchoTag != o.EchoTag || Network != o.Network || Group != o.Group || ToName != o.ToName || FromName != o.FromName ||
         Subject != o.Subject || HeaderTpl != o.HeaderTpl || FileTpl != o.FileTpl || FooterTpl != o.FooterTpl ||
         NetAddress != o.NetAddress;
}

// ---- template mode -------------------------------------------------------------------------

namespace {

// The file's lines joined with "\n" (CR LF or LF ends); false when it cannot
// be read.
bool ReadTemplate(const std::string& path, std::string& text) {
  std::vector<unsigned char> bytes;
  std::string why;
  if (!cfgio::ReadWholeFile(path, bytes, why)) return false;
  text.clear();
  for (unsigned char c : bytes)
    if (c != '\r') text += char(c);
  // Removes one final line end, which SaveTemplateText puts back: "a\r\nb\r\n" is read as "a\nb"
  // and written as it was. Further blank lines at the end are kept.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return true;
}

}  // namespace

AnnTemplateOpen AnnTemplateOpen::Open(const std::string& systemDir, const std::string& name, TKind kind) {
  AnnTemplateOpen t;
  // Must precede the name check, which accepts an empty name and would let the directory itself be
  // opened as the file.
  if (name.empty()) return t;
  if (!ValidTemplateName(name)) {
    t.State = TState::BadName;
    return t;
  }
  // Set before reading, so a template that is not there yet still has the path to save it under.
  t.Path = WithSlash(systemDir) + name;
  if (ReadTemplate(t.Path, t.Text)) {
    t.State = TState::Loaded;
    return t;
  }
  t.State = kind == TKind::Footer ? TState::Empty : TState::AskDefault;
  return t;
}

std::string AnnTemplateOpen::DefaultText(const std::string& systemDir, TKind kind) {
  if (kind == TKind::Footer) return "";
  std::string text;
  if (!ReadTemplate(WithSlash(systemDir) + (kind == TKind::Header ? "TANN.TPL" : "ANN.TPL"), text)) return "";
  return text;
}

bool SaveTemplateText(const std::string& path, const std::string& text, std::string& error) {
  std::string bytes;
  size_t at = 0;
  // The "<=" lets a text ending in LF yield its last, empty line: "a\n" is written as "a\r\n\r\n".
  // An empty text skips the loop and writes an empty file.
  while (!text.empty() && at <= text.size()) {
    const size_t nl = text.find('\n', at);
    bytes += text.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\r\n";
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(path, bytes, false);
  if (r.ok) return true;
  error = "Error (" + std::to_string(r.error) + ") Writing " + path + (r.why.empty() ? "" : "\n" + r.why);
  return false;
}
