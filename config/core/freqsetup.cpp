/*
 * Holds what the file request setup edits: the limits in the configuration record, a table of
 * search paths, a second table of magic names and a text template. Open loads them all and
 * remembers how each table's load went; Save relies on those states to refuse a table that could
 * not be read. The options go back separately through StoreInto. FreqEditModel edits one path
 * record: From fills it, Check judges it, and StoreInto writes it back.
 */
#include "config/core/freqsetup.h"

#include <climits>
#include <filesystem>
#include <vector>

#include "common/cfgio.h"
#include "config/core/setupfields.h"
#include "mailer/freqlib.h"

namespace {

std::string WithSlash(const std::string& dir) {
  // An empty folder stays empty; adding a slash would turn it into the root folder.
  return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

int32_t NumberOrZero(const std::string& text) {
  return static_cast<int32_t>(FieldIntOrDefault(text, INT32_MIN, INT32_MAX, 0));
}

}  // namespace

TFreqOptions TFreqOptions::From(const TKZConfig& cfg) {
  TFreqOptions o;
  o.AllowRequests = cfg.AllowFileRequests != 0;
  o.SessionFiles = std::to_string(cfg.FreqSessionFiles);
  o.SessionBytes = std::to_string(cfg.FreqSessionBytes);
  o.DailyFiles = std::to_string(cfg.FreqDailyFiles);
  o.DailyBytes = std::to_string(cfg.FreqDailyBytes);
  o.MinSpeed = std::to_string(cfg.FreqMinSpeed);
  o.SendReports = cfg.SendRequestReports != 0;
  o.MultiplePaths = cfg.SearchMultiplePaths != 0;
  o.Wildcards = cfg.AllowWildcardRequests != 0;
  return o;
}

void TFreqOptions::StoreInto(TKZConfig& cfg) const {
  cfg.AllowFileRequests = AllowRequests ? 1 : 0;
  cfg.FreqSessionFiles = NumberOrZero(SessionFiles);
  cfg.FreqSessionBytes = NumberOrZero(SessionBytes);
  cfg.FreqDailyFiles = NumberOrZero(DailyFiles);
  cfg.FreqDailyBytes = NumberOrZero(DailyBytes);
  cfg.FreqMinSpeed = NumberOrZero(MinSpeed);
  cfg.SendRequestReports = SendReports ? 1 : 0;
  cfg.SearchMultiplePaths = MultiplePaths ? 1 : 0;
  cfg.AllowWildcardRequests = Wildcards ? 1 : 0;
}

// Both tables are built from dir_, so dir_ has to be declared before them in the class: members
// are initialized in declaration order.
FileRequestSetupModel::FileRequestSetupModel(const std::string& systemDir)
    : dir_(WithSlash(systemDir)), paths_(dir_ + kFreqDirFile), magic_(dir_) {}

std::string FileRequestSetupModel::TemplatePath() const { return dir_ + kFreqTemplateFile; }

TFreqOpenInfo FileRequestSetupModel::Open(const TKZConfig& cfg) {
  TFreqOpenInfo p;
  pathsLoad_ = p.Paths = paths_.Load();
  magicLoad_ = p.Magic = magic_.Load();
  // With an error code exists does not throw; a failed check counts as no template.
  std::error_code ec;
  if (std::filesystem::exists(TemplatePath(), ec)) {
    std::vector<unsigned char> bytes;
    std::string why;
    if (cfgio::ReadWholeFile(TemplatePath(), bytes, why))
      template_.assign(bytes.begin(), bytes.end());
    else
      p.TemplateError = "Error Reading " + TemplatePath() + ": " + why;
  }
  // Reading is no change, so Save leaves the template file alone until SetTemplateMemoText is
  // called.
  templateChanged_ = false;
  Options = TFreqOptions::From(cfg);
  return p;
}

TFreqDirRec FileRequestSetupModel::NewPathRecord() {
  TFreqDirRec r{};
  r.FileArea = kFreqUseFileSpec;
  r.GroupAddr = "WORLD";
  return r;
}

std::array<std::string, 3> FileRequestSetupModel::PathRowTexts(int row, const TFileAreaNamer& areaName) const {
  const TGridRec<TFreqDirRec>* g = paths_.Row(row);
  if (!g) return {};
  const TFreqDirRec& r = g->Data;
  const std::string secured = r.SecuredOnly ? "YES" : "NO ";
  // An area number equal to the marker means the record names files directly, so the specification
  // takes the place of the area name.
  if (r.FileArea == kFreqUseFileSpec) return {"---", secured, r.FileSpec.str()};
  return {std::to_string(r.FileArea), secured, areaName ? areaName(r.FileArea) : std::string()};
}

std::string FileRequestSetupModel::TemplateMemoText() const {
  std::string lines;
  for (char c : template_)
    if (c != '\r') lines.push_back(c);
  // Only one final line end is dropped, the one SetTemplateMemoText adds again: "A\r\nB\r\n"
  // becomes "A\nB", and blank lines at the end survive.
  if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  return lines;
}

// Expects lines parted by a bare \n, since a \r in the text would be kept beside the added one.
// "A\nB" becomes "A\r\nB\r\n"; an empty memo gives an empty template, not a single line end.
void FileRequestSetupModel::SetTemplateMemoText(const std::string& memo) {
  template_.clear();
  if (!memo.empty()) {
    size_t from = 0;
    for (size_t nl; (nl = memo.find('\n', from)) != std::string::npos; from = nl + 1)
      template_ += memo.substr(from, nl - from) + "\r\n";
    template_ += memo.substr(from) + "\r\n";
  }
  templateChanged_ = true;
}

TFreqSaveResult FileRequestSetupModel::Save() const {
  TFreqSaveResult out;
  auto failed = [&out](const TRecordSaveResult& r, const std::string& path) {
    out.Ok = false;
    out.Message = SaveErrorText(r, path) + (r.Why.empty() ? "" : "\n" + r.Why);
    return out;
  };
  // Refused before anything is written, so that OK never leaves one table new
  // and the other old.
  if (magicLoad_.State == TRecordFileState::Unreadable)
    return failed(UnreadFileSaveRefusal(magicLoad_), magic_.Rows().Path());
  if (pathsLoad_.State == TRecordFileState::Unreadable)
    return failed(UnreadFileSaveRefusal(pathsLoad_), paths_.Path());
  // The writes run one after another and the first failure returns, so whatever was written before
  // it stays written.
  const TRecordSaveResult m = magic_.Save();
  if (!m.Ok) return failed(m, magic_.Rows().Path());
  const TRecordSaveResult p = paths_.Save();
  if (!p.Ok) return failed(p, paths_.Path());
  // Save is const and does not reset this flag, so a second Save writes the template again.
  if (templateChanged_) {
    const cfgio::ReplaceResult t = cfgio::ReplaceFileLocked(TemplatePath(), template_, false);
    if (!t.ok) {
      out.Ok = false;
      out.Message = "Error (" + std::to_string(t.error) + ") Writing " + TemplatePath() + "\n" + t.why;
    }
  }
  return out;
}

FreqEditModel FreqEditModel::From(const TFreqDirRec& rec) {
  FreqEditModel m;
  m.SearchArea = rec.FileArea != kFreqUseFileSpec;
  m.AreaText = m.SearchArea ? std::to_string(rec.FileArea) : std::string();
  m.FileSpec = rec.FileSpec.str();
  m.Password = rec.Password.str();
  m.GroupAddress = rec.GroupAddr.str();
  m.SecuredOnly = rec.SecuredOnly != 0;
  m.MemberOnly = rec.MemberOnly != 0;
  return m;
}

// Returns the marker both when no area is searched and when the text is no usable number; callers
// that must tell these apart look at SearchArea. The upper bound of one below the marker keeps a
// typed number from being taken for it.
uint16_t FreqEditModel::Area() const {
  if (!SearchArea) return kFreqUseFileSpec;
  int64_t n = 0;
  // Digits only: the field's key filter keeps signs and blanks out.
  if (AreaText.empty() || AreaText.find_first_not_of("0123456789") != std::string::npos ||
      !ParseFieldInt(AreaText, 0, kFreqUseFileSpec - 1, n))
    return kFreqUseFileSpec;
  return static_cast<uint16_t>(n);
}

std::string FreqEditModel::TitleLine(const TFileAreaNamer& areaName) const {
  if (!SearchArea) return "Use File Specification";
  const uint16_t area = Area();
  const std::string name = area == kFreqUseFileSpec || !areaName ? std::string() : areaName(area);
  // An unusable number, an absent namer and an unnamed area all end here.
  if (name.empty()) return "Undefined File Conference";
  return "(" + std::to_string(area) + ") " + name;
}

void FreqEditModel::SetSearchArea(bool on) {
  SearchArea = on;
  // Clearing means that switching the area search on again starts with an empty number.
  if (!on) AreaText.clear();
}

std::string FreqEditModel::GroupFromDialog(const std::string& answer) {
  // Only these two exact spellings of "everyone" are replaced, by the same word NewPathRecord
  // starts with.
  return answer == "*:*/*" || answer == "*:*/*.*" ? "WORLD" : answer;
}

FreqEditModel::TField FreqEditModel::Check(const TFileAreaNamer& areaName, std::string& error) const {
  if (SearchArea) {
    const uint16_t area = Area();
    // The order matters for the focus: a bad area is reported before a bad group address.
    if (area == kFreqUseFileSpec || !areaName || areaName(area).empty()) {
      error = "Invalid File Conference Number";
      return TField::Area;
    }
  }
  if (!StrTrimBoth(GroupAddress).empty()) {
    // The assignment also clears error when the mask is accepted, but a blank group skips it and
    // leaves error as it was. Go by the returned field, not by the text.
    if (error = MaskRefusalText(kBadAddressMask, GroupAddress, true); !error.empty()) return TField::GroupAddress;
  }
  return TField::None;
}

void FreqEditModel::StoreInto(TFreqDirRec& rec) const {
  // Area() also gives the marker for a mistyped number, so without a passed Check the record would
  // silently switch to its file specification.
  rec.FileArea = Area();
  rec.FileSpec = FileSpec;
  rec.Password = Password;
  rec.GroupAddr = GroupAddress;
  rec.SecuredOnly = SecuredOnly ? 1 : 0;
  rec.MemberOnly = MemberOnly ? 1 : 0;
}
