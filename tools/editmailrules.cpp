/*
 * Holds decisions of the message editor that need no window, working on plain values. An address
 * pick changes the recipient fields and message lines in place, while the node functions turn a
 * nodelist record into an address or a reason for refusal. The width rule gives the text panel its
 * size.
 */
#include "tools/editmailrules.h"

#include <algorithm>

#include "common/strlib.h"

void ApplyRecipients(const TrcplistList& List, bool InternetMode, bool NetmailMode, TRecipientFields& Fields) {
  const bool wasEmpty = Fields.Lines.empty();
  for (size_t i = 0; i < List.size(); ++i) {
    const TRcplistEntry& e = List[i];
    std::string line = e.Rec.Name.str();
    line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
    const std::string mail = e.Rec.Mail.str();
    const std::string ftn = e.Rec.FtnAddr.str();
    if (e.Kind == rkTo) {
      if (InternetMode && !mail.empty())
        line = mail;
      else if (NetmailMode)
        Fields.ToNet = ftn;
      Fields.ToWhom = line;
      continue;
    }
    if (e.Kind != rkCarbonCopy && e.Kind != rkBlindCopy && e.Kind != rkMailingList) continue;
    if (InternetMode && !mail.empty())
      line = mail;
    else if (NetmailMode && !ftn.empty())
      line += "@" + ftn;
    static const char* const kPrefix[] = {"", "cc: ", "bc: ", "ml: "};
    line = kPrefix[e.Kind] + line;
    // With the text {"Hi"} and two cc entries, the first goes in at 0 and the second at 1, so both
    // stand above "Hi" in the order picked.
    if (wasEmpty || i >= Fields.Lines.size())
      Fields.Lines.push_back(line);
    else
      Fields.Lines.insert(Fields.Lines.begin() + static_cast<long>(i), line);
  }
}

std::string NodeAddrText(const TNodelistRec& e) {
  std::string s = std::to_string(e.Zone) + ":" + std::to_string(e.Net) + "/" + std::to_string(e.Node);
  if (e.Point != 0) s += "." + std::to_string(e.Point);
  return s;
}

std::string NodeRefusal(const TNodelistRec& e) {
  if (e.NodeFlags & kNlHold) return "Node marked as down. Cannot Poll";
  std::string phone = e.Phone.str();
  // Upper case first, so "-Unpublished-" is found too.
  for (char& c : phone) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if ((e.NodeFlags & kNlPvt) || phone.find("UNPUB") != std::string::npos)
    return "Private or Unpublished Node. Cannot Poll";
  return "";
}

int TextPanelWidth(int AverageCharWidth, int MaxCharWidth, int Overhang) {
  // Widths of 8 and 10 give 82 * 8 + 2 = 658. A maximum below the average adds nothing.
  return 82 * AverageCharWidth + std::max(Overhang, MaxCharWidth - AverageCharWidth);
}
