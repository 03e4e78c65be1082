// kzutils: the operator's echo maintenance for one FTN network at a time:
// AREAS.BBS (mail echoes) and FILEFWD.CFG (file echoes) imported into and
// exported from the echo, link and node databases of the system directory,
// link reports by node or by tag, and the network update.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"

constexpr const char* kUtilsVersion = "3.0pr";

// The five positional fields, upper-cased (ASCII letters only).
struct TUtilsCommand {
  std::string Command;     // IMPORT, EXPORT, UPDATE, REPORT
  std::string NetType;     // MNET, FNET
  uint8_t Kind = 0;        // 1 mail, 2 file
  std::string NetName;     // a network name, or "*"
  std::string Fourth;      // BYNODE, BYTAG, AREASBBS, FILEFWD, NANO
  std::string FileName;    // import/export file; the node or tag of a report
  std::string FileNameAsGiven;  // the fifth field before upper-casing (a path)
};

// -1 when the command line is whole; else the error code 0 to 6 (checked in
// that order). args are the program's arguments without its name.
int ParseUtilsCommandLine(const std::vector<std::string>& args, TUtilsCommand& cmd);
// The text of an error code ("" for 0).
std::string UtilsErrorText(int code);
// Banner, the code's text and the help file helpPath (lines starting with "%"
// left out) on out; every 23 lines waits for Enter on in when pause is set.
// False when the help file could not be opened (then "! Missing help file:
// KZUTILS.TXT" was written).
bool ShowUtilsError(int code, const std::string& helpPath, std::istream& in, std::ostream& out, bool pause);

// The network of the kind's network file whose name equals netName ignoring
// case; false when the file has none (or cannot be read).
bool FindUtilsNetwork(uint8_t kind, const std::string& netName, TNetworkRec& net);

// The imports and exports; their progress goes to the program log. The
// imports answer false when nothing could be imported (unknown network,
// missing file, databases that do not open).
bool ImportAreasBbs(const TKZConfig& cfg, const std::string& netName, const std::string& fileName);
bool ImportFileFwd(const TKZConfig& cfg, const std::string& netName, const std::string& fileName);
bool ExportAreasBbs(const std::string& netName, const std::string& fileName);
bool ExportAllAreasBbs(const std::string& netName, const std::string& fileName);
bool ExportFileFwd(const std::string& netName, const std::string& fileName);

// The node part of an AREAS.BBS line for links in key order: each address in
// its shortest form after the one before, each after one blank.
std::string ShortAddrList(const std::vector<TFtnAddr>& nodes);

// Link reports on out; false when the databases could not be opened.
bool ReportMailByNode(const std::string& netName, const std::string& key, std::ostream& out);
bool ReportMailByTag(const std::string& netName, const std::string& key, std::ostream& out);
bool ReportFileByNode(const std::string& netName, const std::string& key, std::ostream& out);
bool ReportFileByTag(const std::string& netName, const std::string& key, std::ostream& out);
