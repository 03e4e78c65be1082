/*
 * Translates the outbound flag word, bit by bit, into attribute bits or a line of words; flags
 * that are not tested are dropped.
 */
#include "common/attrlib.h"

// kMailCrash with kMailFileAttach gives 2 + 16 = 18; a zero word gives kAttrHold, 512.
uint16_t MailFlagsToFtnAttr(uint32_t flags) {
  static const struct {
    uint32_t flag;
    uint16_t attr;
  } kTable[] = {
      {kMailKillMsg, kAttrKillSent},       {kMailSent, kAttrSent},
      {kMailInTransit, kAttrInTransit},    {kMailOrphan, kAttrOrphan},
      {kMailFileAttach, kAttrFileAttached}, {kMailFileReq, kAttrFileRequest},
      {kMailUpdateReq, kAttrFileUpdateReq},
  };
  // Crash or hold for pickup: mail that is not crash waits for the node to call.
  uint16_t attr = (flags & kMailCrash) ? kAttrCrash : kAttrHold;
  for (const auto& row : kTable)
    if (flags & row.flag) attr |= row.attr;
  return attr;
}

std::string MailFlagsToFlagsKludge(uint32_t flags) {
  std::string words;
  if (flags & kMailDirect) words += " DIR";
  if (flags & kMailImmed) words += " IMMED";
  if (flags & kMailKillFile) words += " KFS";
  if (words.empty()) return {};
  // The literal is split because F is a hex digit and would otherwise join the \x01 escape.
  return "\x01" "FLAGS" + words;
}
