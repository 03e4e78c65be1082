// EditMailRules: what the message editor decides without its window: the lines an
// address-book pick gives, whether a node from the nodelist browser may be
// written to, the address text of a node, and the width of the text panel.
#pragma once
#include <string>
#include <vector>

#include "databases/nldb.h"
#include "tools/abooklib.h"

// The fields an address-book pick changes.
struct TRecipientFields {
  std::string ToWhom;
  std::string ToNet;
  std::vector<std::string> Lines;  // the message text
};

// Each picked entry in order: the recipient (kind 0) fills To (and in netmail mode
// the destination), each copy (1 cc, 2 bc, 3 ml) becomes a "cc: ", "bc: " or "ml: "
// line: appended when the text was empty, else inserted at the entry's position.
// In internet mode a non-empty e-mail address stands for the name.
void ApplyRecipients(const TrcplistList& List, bool InternetMode, bool NetmailMode, TRecipientFields& Fields);

// "zone:net/node", with ".point" when the point is not 0.
std::string NodeAddrText(const TNodelistRec& Entry);
// Why a node cannot be written to ("" when it can): down (or held), private or
// unpublished.
std::string NodeRefusal(const TNodelistRec& Entry);

// The text panel of 82 columns: 82 average widths plus the widest character's
// excess over the average (the overhang of a fixed-pitch font).
int TextPanelWidth(int AverageCharWidth, int MaxCharWidth, int Overhang = 0);
