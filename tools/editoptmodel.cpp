/*
 * Carries the editor settings between a TEditorOptions record and a plain struct of control
 * values, without touching a widget. ShowOptions fills the struct and ReadBackOptions writes it
 * back, with the netmail bits going through NetmailRadioOf and FidoFlagsFrom and the autosave
 * number through NumberOrMinusOne. The record passed to ReadBackOptions must already hold the
 * earlier settings, because FidoFlags is changed in place rather than rebuilt.
 */
#include "tools/editoptmodel.h"

#include <cerrno>
#include <cstdlib>

#include "common/strlib.h"

const std::vector<std::string>& DateFormatChoices() {
  static const std::vector<std::string> choices = {
      "mmm dd yyyy,  hh:mma/p", "dd mmm yyyy,  hh:mma/p", "MM/DD/YY  HH:MMa/p",
      "MM-DD-YY  HH:MMa/p",     "DD/MM/YY  HH:MMa/p",     "DD-MM-YY  HH:MMa/p"};
  return choices;
}

TNetmailRadio NetmailRadioOf(int32_t f) {
  TNetmailRadio r = TNetmailRadio::None;
  if (f & kFidoCrash) r = TNetmailRadio::Crash;
  if (f & kFidoImmediate) r = TNetmailRadio::Immediate;
  if (f & kFidoHold) r = TNetmailRadio::Hold;
  return r;
}

// Clears the bits of the buttons not chosen, so at most one of the three survives: 1030 (1024+4+2)
// with Immediate and direct off becomes 2.
int32_t FidoFlagsFrom(int32_t f, TNetmailRadio radio, bool direct) {
  auto set = [&f](int bit, bool on) { f = on ? (f | bit) : (f & ~bit); };
  set(kFidoCrash, radio == TNetmailRadio::Crash);
  set(kFidoImmediate, radio == TNetmailRadio::Immediate);
  set(kFidoHold, radio == TNetmailRadio::Hold);
  set(kFidoDirect, direct);
  return f;
}

int32_t NumberOrMinusOne(const std::string& text) {
  std::string t = StrTrimBoth(text);
  if (t.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  // Text without digits, or with a tail as in "12a", leaves end short of the terminator. The range
  // test matters where long has 64 bits: "3000000000" parses there without setting errno but does
  // not fit the result.
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return -1;
  return int32_t(v);
}

void ShowOptions(const TEditorOptions& o, TEditOptionsControls& c) {
  c.ShowKludges = o.ShowKludges;
  c.SnoopMode = o.SnoopMode;
  c.Selected = o.ReadSelected;
  c.AutoJumpConf = o.AutoJumpConf;
  c.Smiley = o.Emoticons;
  c.FollowLast = o.FollowLast;
  c.BeepDirect = o.BeepDirect;
  c.Quote = o.QuoteMail;
  c.AutoSpell = o.AutoSpell;
  c.FilterOn = o.InetFilterOn;
  c.FolderPath = o.FolderLocation;
  c.FolderExt = o.FolderExtension.substr(0, 3);
  c.DownloadPath = o.DownloadPath;
  c.ExtEditor = o.ExternalEditor;
  c.ReplyHdr = o.ReplyHeader;
  c.Signature = o.Signature;
  c.TagLine = o.TagLine;
  c.NewsAddress = o.NewsAddress;
  c.DateFormat = o.DateFormat;
  c.SaveConf = std::to_string(o.AutoSaveConf).substr(0, 5);
  // Conference 0 counts as on; a negative number means autosave is off.
  c.AutoSave = o.AutoSaveConf >= 0;
  c.Netmail = NetmailRadioOf(o.FidoFlags);
  c.DirectMail = (o.FidoFlags & kFidoDirect) != 0;
}

void ReadBackOptions(const TEditOptionsControls& c, TEditorOptions& o) {
  auto cut = [](const std::string& s, size_t cap) { return s.size() > cap ? s.substr(0, cap) : s; };
  o.ShowKludges = c.ShowKludges;
  o.SnoopMode = c.SnoopMode;
  o.ReadSelected = c.Selected;
  o.AutoJumpConf = c.AutoJumpConf;
  o.Emoticons = c.Smiley;
  o.FollowLast = c.FollowLast;
  o.BeepDirect = c.BeepDirect;
  o.QuoteMail = c.Quote;
  o.AutoSpell = c.AutoSpell;
  o.InetFilterOn = c.FilterOn;
  o.FolderLocation = cut(c.FolderPath, kShortTextCap);
  o.FolderExtension = cut(c.FolderExt, 3);
  o.DownloadPath = cut(c.DownloadPath, kShortTextCap);
  o.ExternalEditor = cut(c.ExtEditor, kShortTextCap);
  o.ReplyHeader = cut(c.ReplyHdr, kShortTextCap);
  o.Signature = cut(c.Signature, kShortTextCap);
  o.TagLine = cut(c.TagLine, kShortTextCap);
  o.NewsAddress = cut(c.NewsAddress, kShortTextCap);
  o.DateFormat = cut(c.DateFormat, kDateFormatCap);
  o.AutoSaveConf = c.AutoSave ? NumberOrMinusOne(c.SaveConf) : -1;
  // Must read the old o.FidoFlags, since bits outside the netmail group exist only there.
  o.FidoFlags = FidoFlagsFrom(o.FidoFlags, c.Netmail, c.DirectMail);
}
