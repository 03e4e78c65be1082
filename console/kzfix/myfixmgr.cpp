/*
 * Finds the node the operator works for and prints it, with the key menu, on standard output.
 * FindNodeRecord fills NodeRec from the node book and sets NodeKnown; ShowNodeInfo and ShowMenu
 * print whatever NodeRec holds, so the record has to be in place before either is called. ShowMenu
 * takes its heading from Kind.
 */
#include "console/kzfix/myfixmgr.h"

#include <iostream>

#include "common/ftnaddr.h"
#include "console/kzfix/crt32.h"
#include "databases/nbdb.h"

namespace {

void Line(const std::string& text) { std::cout << text << '\n'; }

constexpr const char* kDashes = "---------------------------------------------------";

}  // namespace

std::string SecFlagsText(uint32_t flags) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456";
  std::string s(32, '-');
  // The shifted one is unsigned, so bit 31 is well defined and gives "6"; flags 0b101 set indexes
  // 0 and 2, giving "A-C" and 29 dashes.
  for (int i = 0; i < 32; ++i)
    if (flags & (uint32_t{1} << i)) s[static_cast<size_t>(i)] = kLetters[i];
  return s;
}

void TmyFixManager::WriteLog(const std::string& text) { Line(text); }

bool TmyFixManager::FindNodeRecord(const std::string& address) {
  WriteLog("Searching for " + address);
  NodeRec = TNodeBookRec{};
  NodeKnown = false;
  if (!NodeBase || NodeBase->FindNode(address, NodeRec) < 0) {
    // Cleared again, because the lookup was handed this record to fill and a failure must leave
    // none of it behind.
    NodeRec = TNodeBookRec{};
    WriteLog(" ! ERROR Node Record not Found " + address);
    return false;
  }
  Line("Found : " + AddrToStr(NodeRec.Addr));
  // A switched-off node has already been printed as found, yet the result is false and NodeKnown
  // stays false, so callers treat it as absent.
  if (NodeRec.Inactive != 0) {
    NodeRec = TNodeBookRec{};
    return false;
  }
  NodeKnown = true;
  return true;
}

void TmyFixManager::ShowNodeInfo() {
  ConSetColor(15);
  Line("----------------[  NODE INFORMATION ]--------------");
  ConSetColor(3);
  Line("Node Address      : " + AddrToStr(NodeRec.Addr));
  Line("Sysop Node        : " + NodeRec.Sysop.str());
  Line("AreaFix Sec/Flags : " + std::to_string(NodeRec.AreafixSec.Level) + " " +
       SecFlagsText(NodeRec.AreafixSec.Flags));
  Line("FileFix Sec/Flags : " + std::to_string(NodeRec.FilefixSec.Level) + " " +
       SecFlagsText(NodeRec.FilefixSec.Flags));
  if (NodeRec.Inactive) Line("NOTE: ACCOUNT IS GLOBALLY SET AS INACTIVE.");
  if (NodeRec.MailInactive) Line("NOTE: AREAFIX ACCOUNT ESTABLISHED CURRENTLY INACTIVE (PASSIVE).");
  if (NodeRec.FileInactive) Line("NOTE: FILEFIX ACCOUNT ESTABLISHED CURRENTLY INACTIVE (PASSIVE).");
}

void TmyFixManager::ShowMenu(const std::string& responseFile) {
  // Colour and clear sequences go out through stdio, the text through std::cout; flushing first
  // keeps earlier text ahead of the clear.
  std::cout.flush();
  ConClearScreen();
  ShowNodeInfo();
  ConSetColor(13);
  Line(Kind == kFile ? "----------------[  FILEFIX MANAGER ]---------------"
                     : "----------------[  AREAFIX MANAGER ]---------------");
  ConSetColor(3);
  Line(" M - Mail (AreaFix)   F - File (FileFix) ");
  Line(" Q - Query            N - Select New Node Address   ");
  Line(" S - Show Links       T - Toggle links   ");
  Line(" D - Delete links     I - Set Link Inactive");
  std::cout << " A - Set Link Active  ";
  Line(responseFile.empty() ? std::string("O - Send response to SCREEN")
                            : "O - Send response to \"" + responseFile + "\"");
  Line(" P - Create PKT file from current response file");
  ConSetColor(14);
  Line(kDashes);
  ConSetColor(3);
  Line("  ? - Help            0 - Exit        ");
  ConSetColor(14);
  Line(kDashes);
}
