/*
 * Turns an attribute word into checked and enabled item states, applies the operator's clicks to
 * them, and builds the word again from the table's bits. Loading and clicking both keep the same
 * exclusions, so the word read back holds at most one delivery choice and never both a file
 * request and an attachment. The two file options depend on the attachment, and one shared helper
 * switches them.
 */
#include "tools/netflags.h"

// Rows must stay in enum order, because the lookup below uses the flag's value as the index.
const std::array<TNetFlagItem, 9> kNetFlagItems = {{
    {TNetFlag::Crash, "cbCrash", "&Crash Mail", 1024},
    {TNetFlag::Immed, "cbImmed", "&Immediate mail", 2},
    {TNetFlag::Hold, "cbHold", "&Hold for pick up", 1},
    {TNetFlag::Direct, "cbDirect", "&Direct to address", 4},
    {TNetFlag::FileReq, "cbFilereq", "&File request", 128},
    {TNetFlag::FidoAttach, "cbFidoAttach", "&File Attach", 256},
    {TNetFlag::KillMail, "cbKillMail", "&Kill mail when sent", 16},
    {TNetFlag::KillFile, "cbKillFile", "Kill &File when sent", 32},
    {TNetFlag::Truncate, "cbTruncate", "&Truncate file when sent", 16384},
}};

const TNetFlagItem& NetFlagItem(TNetFlag Flag) { return kNetFlagItems[static_cast<size_t>(Flag)]; }

void TNetFlagState::Clear() {
  checked_.fill(false);
  enabled_.fill(true);
  FileOptions(false);
}

void TNetFlagState::FileOptions(bool enabled) {
  Enable(TNetFlag::KillFile, enabled);
  Enable(TNetFlag::Truncate, enabled);
  // A disabled item must not add its bit to the attribute: a file request or a
  // plain message has no local file to kill or truncate.
  if (!enabled) {
    Set(TNetFlag::KillFile, false);
    Set(TNetFlag::Truncate, false);
  }
}

// For example, 16800 (256 + 128 + 32 + 16384) loads as attach plus kill file, so Attr() gives 288.
void TNetFlagState::SetFromAttr(uint16_t Attr) {
  Clear();
  auto has = [&](TNetFlag f) { return (Attr & NetFlagItem(f).Bit) != 0; };
  for (TNetFlag f : {TNetFlag::Crash, TNetFlag::Immed, TNetFlag::Hold})
    if (has(f)) {
      Set(f, true);
      break;
    }
  Set(TNetFlag::Direct, has(TNetFlag::Direct));
  Set(TNetFlag::KillMail, has(TNetFlag::KillMail));
  if (has(TNetFlag::FidoAttach)) {
    Set(TNetFlag::FidoAttach, true);
    // Without this the two options could be loaded as checked, yet Click would refuse to change
    // them.
    FileOptions(true);
    Set(TNetFlag::KillFile, has(TNetFlag::KillFile));
    Set(TNetFlag::Truncate, !has(TNetFlag::KillFile) && has(TNetFlag::Truncate));
  } else {
    Set(TNetFlag::FileReq, has(TNetFlag::FileReq));
  }
}

bool TNetFlagState::Click(TNetFlag Flag) {
  if (!Enabled(Flag)) return false;
  const bool now = !Checked(Flag);
  switch (Flag) {
    case TNetFlag::Crash:
    case TNetFlag::Immed:
    case TNetFlag::Hold:
      // Radio items: the checked one stays as it is.
      if (now) {
        Set(TNetFlag::Crash, false);
        Set(TNetFlag::Immed, false);
        Set(TNetFlag::Hold, false);
        Set(Flag, true);
      }
      // Clicking the checked item changes nothing but still returns true; false means disabled
      // only.
      break;
    case TNetFlag::Direct:
    case TNetFlag::KillMail:
      Set(Flag, now);
      break;
    case TNetFlag::FileReq:
      Set(Flag, now);
      if (now) Set(TNetFlag::FidoAttach, false);
      FileOptions(false);
      break;
    case TNetFlag::FidoAttach:
      Set(Flag, now);
      if (now) Set(TNetFlag::FileReq, false);
      // Unchecking the attachment also clears both file options, so their bits leave the word with
      // it.
      FileOptions(now);
      break;
    case TNetFlag::KillFile:
    case TNetFlag::Truncate:
      Set(Flag, now);
      // Both may be off, so unchecking one leaves the other alone.
      if (now) Set(Flag == TNetFlag::KillFile ? TNetFlag::Truncate : TNetFlag::KillFile, false);
      break;
  }
  return true;
}

uint16_t TNetFlagState::Attr() const {
  uint16_t a = 0;
  for (const TNetFlagItem& i : kNetFlagItems)
    if (Checked(i.Flag)) a |= i.Bit;
  return a;
}

std::string TNetFlagState::SubjectLabel() const {
  if (Checked(TNetFlag::FileReq)) return "File:";
  if (Checked(TNetFlag::FidoAttach)) return "File(s):";
  return "Subject:";
}
