// What the Editor Options dialog shows of a settings record and how it reads its
// controls back, without the window.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/editglob.h"

// The netmail group's radio buttons.
enum class TNetmailRadio { None, Crash, Immediate, Hold };

// The values of the dialog's controls.
struct TEditOptionsControls {
  bool ShowKludges = false, SnoopMode = false, Selected = false, AutoJumpConf = false, Smiley = false,
       FollowLast = false, BeepDirect = false, Quote = false, AutoSpell = false, FilterOn = false;
  std::string FolderPath, FolderExt, DownloadPath, ExtEditor, ReplyHdr, Signature, TagLine, NewsAddress;
  std::string DateFormat;
  std::string SaveConf;  // eSaveConf
  bool AutoSave = false;  // cbAutoSave
  TNetmailRadio Netmail = TNetmailRadio::None;
  bool DirectMail = false;
};

// The date formats the combo box offers (it takes free text too).
const std::vector<std::string>& DateFormatChoices();

inline constexpr int kFidoHold = 1, kFidoImmediate = 2, kFidoDirect = 4, kFidoCrash = 1024;

// The radio button FidoFlags checks: of crash (1024), immediate (2) and hold (1),
// the last one whose bit is set, as the buttons are set in that order.
TNetmailRadio NetmailRadioOf(int32_t fidoFlags);
// FidoFlags with bits 1024, 2, 1 and 4 taken from the group; other bits kept.
int32_t FidoFlagsFrom(int32_t fidoFlags, TNetmailRadio radio, bool direct);

// A number typed into an edit; -1 when it is not one.
int32_t NumberOrMinusOne(const std::string& text);

void ShowOptions(const TEditorOptions& opts, TEditOptionsControls& c);
// The controls back into OPTS: the date format cut to 50 characters and the texts
// to 255; AutoSaveConf -1 unless AutoSave, then SaveConf as a number (-1 when it is
// not one); the netmail bits; the values the dialog does not show are kept.
void ReadBackOptions(const TEditOptionsControls& c, TEditorOptions& opts);
