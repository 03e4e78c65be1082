/*
 * Moves settings between the configuration record and the plain values two dialogs show. Each Load
 * copies the fields out; each Store checks all texts first and writes only when none is refused,
 * so a refusal leaves the configuration untouched. Tables of member pointers tie a position in the
 * dialog to its field.
 */
#include "config/core/basicsetup.h"

#include <charconv>

namespace {

// The four display files of TKZConfig in the dialog's order.
constexpr ShortStr<50> TKZConfig::*kDisplayFields[4] = {&TKZConfig::LogoFile, &TKZConfig::WelcomeFile,
                                                        &TKZConfig::DownFile, &TKZConfig::MailerFile};

// An empty path stays empty, since adding a slash would turn it into the root directory. A closing
// backslash also counts as an end.
std::string WithSlash(const std::string& s) {
  if (s.empty() || s.back() == '/' || s.back() == '\\') return s;
  return s + '/';
}

}  // namespace

void TGenSetupModel::Load(const TKZConfig& cfg, const std::string& hostHome) {
  HostPath = hostHome;
  AutoDropTime = std::to_string(cfg.AutoDropSecs);
  DetectNavigator = cfg.DetectNavigator != 0;
  DetectAnsi = cfg.DetectAnsi != 0;
  DetectRip = cfg.DetectRip != 0;
  Iemsi = cfg.Iemsi != 0;
  for (size_t i = 0; i < 4; ++i) DisplayFiles[i] = (cfg.*kDisplayFields[i]).str();
}

TGenSetupModel::TField TGenSetupModel::Store(TKZConfig& cfg, std::string& hostHome, std::string& error) const {
  const std::string host = WithSlash(HostPath);
  // The length is taken with the slash added: 90 characters without one become 91 and are refused,
  // while 90 that already end in one fit. The message still quotes the text as typed.
  if (host.size() > kHostPathCapacity) {
    error = PathTooLongText(kHostPathCapacity, HostPath);
    return TField::HostPath;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (DisplayFiles[i].size() > 50) {
      error = PathTooLongText(50, DisplayFiles[i]);
      // Relies on Display0 to Display3 being consecutive and in the order of kDisplayFields: i = 2
      // gives Display2.
      return static_cast<TField>(static_cast<int>(TField::Display0) + static_cast<int>(i));
    }
  }
  // Digits only can be typed; an empty field is 0. A number the word cannot
  // hold is refused rather than stored wrapped.
  uint32_t drop = 0;
  if (!AutoDropTime.empty()) {
    const char* b = AutoDropTime.data();
    const char* e = b + AutoDropTime.size();
    auto [end, ec] = std::from_chars(b, e, drop);
    // Three refusals: no number or one beyond 32 bits (ec), characters left over as in "12a" (end
    // != e), and a value above 65535.
    if (ec != std::errc() || end != e || drop > 0xFFFF) {
      error = "'" + AutoDropTime + "' is not a valid integer value";
      return TField::AutoDropTime;
    }
  }
  // Nothing from here on can be refused; a new check belongs above this line, or a failed Store
  // would leave half the settings changed.
  hostHome = host;
  cfg.AutoDropSecs = static_cast<uint16_t>(drop);
  cfg.DetectNavigator = DetectNavigator ? 1 : 0;
  cfg.DetectAnsi = DetectAnsi ? 1 : 0;
  cfg.DetectRip = DetectRip ? 1 : 0;
  cfg.Iemsi = Iemsi ? 1 : 0;
  for (size_t i = 0; i < 4; ++i) cfg.*kDisplayFields[i] = DisplayFiles[i];
  error.clear();
  return TField::None;
}

// The position in this table is also the index into Paths and the row number Store answers. The
// size 15 is repeated in the header for this table and for Paths, and must change in both when a
// row is added.
const std::array<TPathRow, 15> kPathRows = {{
    {"Mailer Inbound Path", &TKZConfig::InboundPath},
    {"Echo Import Path ", &TKZConfig::EchoInPath},
    {"Echo Export Path", &TKZConfig::EchoOutPath},
    {"TIC Import Path", &TKZConfig::TicsInPath},
    {"TIC Export Path", &TKZConfig::TicsOutPath},
    {"Bad Mail Path", &TKZConfig::BadMailPath},
    {"Bad TICS Path", &TKZConfig::BadTicsPath},
    {"Passthru Path", &TKZConfig::PassThruPath},
    {"Pretoss Path", &TKZConfig::PreTossPath},
    {"TIC Passthru Base Path", &TKZConfig::FilesPath},
    {"*.MSG Netmail Path", &TKZConfig::NetmailPath},
    {"Semaphore Path", &TKZConfig::SemaphorePath},
    {"Unsecured Files", &TKZConfig::UnSecurePath},
    {"Work Path", &TKZConfig::WorkPath},
    {"NANO Path", &TKZConfig::NaNoPath},
}};

void TPathSetupModel::Load(const TKZConfig& cfg) {
  for (size_t i = 0; i < kPathRows.size(); ++i) Paths[i] = (cfg.*kPathRows[i].Field).str();
}

int TPathSetupModel::Store(TKZConfig& cfg, std::string& error) const {
  // Checked in a loop of its own: if row 3 is too long, rows 0 to 2 must not have been stored
  // already.
  for (size_t i = 0; i < kPathRows.size(); ++i) {
    if (!ShortStr<50>::fits(Paths[i])) {
      error = PathTooLongText(50, Paths[i]);
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < kPathRows.size(); ++i) cfg.*kPathRows[i].Field = Paths[i];
  error.clear();
  return -1;
}
