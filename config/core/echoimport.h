// echoimport: what the echo managers' import window ("Network Echo Database
// Import") does, without Qt. Two imports over one network:
//   - the network's whole master echo list as passthru echoes, linked to the
//     uplink when the uplink is another system;
//   - a text list: AREAS.BBS for mail echoes, FILEFWD.CFG / TIC.CFG for file
//     echoes, whose nodes go into the node book and are linked to their echoes.
// Every step is a line for the window's console; a mail run also appends the
// lines to IMPORT.LOG (after a separator of 51 "-").
//
// The list's words are data, never paths, except the area directory of a
// FILEFWD.CFG "AREA" line, which becomes the echo's passthru path. A node's
// filefix password goes into the node book only, never into a line.
//
// Both lists are read by the one list reader (databases/echolist.h), which
// checks a line whole before anything of it is stored; a line that cannot be
// stored as written, or that is not understood, is refused with its line
// number ("! Line 7 refused: ...") and the import goes on. As this window
// reads them: a FILEFWD.CFG has no title line, its node lines are taken as
// they stand (only a line of length 0 ends an area) and a node's password is
// the filefix password (10 characters); a shortened first node address takes
// the thread's default zone and net.
#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "common/kzfuncs.h"
#include "config/core/echomgr.h"
#include "databases/echolist.h"

namespace echomgr {

inline constexpr const char* kImportLogFile = "IMPORT.LOG";
inline constexpr const char* kNoLinkRequired = "No Link required for this import";

// What the import window does for the run: console lines, message boxes, the
// status label and the progress bar.
struct TImportHooks {
  std::function<void(const std::string&)> Line;
  std::function<void(const std::string&)> Message;
  std::function<void(const std::string&)> Status;
  std::function<void(int64_t max)> ProgressMax;
  std::function<void(int64_t pos)> Progress;
};

enum class TImportChoice { None, Network, List };

// The caption of the list choice and the file filter of its "Select File".
template <typename Traits>
struct TImportTexts;
template <>
struct TImportTexts<MailEchoTraits> {
  static constexpr const char* kListCaption = "Import from Standard AREAS.BBS File (see help for format)";
  static constexpr const char* kFilter = "AREAS BBS FILES (*.BBS);;All files (*)";
  static constexpr const char* kNotDefined = "AREAS.BBS file not defined";
};
template <>
struct TImportTexts<FileEchoTraits> {
  static constexpr const char* kListCaption = "Import from Standard FILEFWD.CFG File (see help for format)";
  static constexpr const char* kFilter = "TIC CFG FILES (FILEFWD.CFG TIC.CFG);;All files (*)";
  static constexpr const char* kNotDefined = "FILEFWD.CFG file not defined";
};

template <typename Traits>
class EchoImport {
 public:
  using Rec = typename Traits::Rec;
  using Base = typename Traits::Db;

  // echoes: the manager's open echo database. importLog: the file mail runs
  // append to (empty: none; file runs never log).
  EchoImport(std::string systemDir, const TKZConfig& cfg, Base& echoes, std::string network, bool replace,
             TImportHooks hooks, std::string importLog = {});

  // "Start": false when the run stopped before the import (network unknown,
  // uplink not in the node book, or neither choice).
  bool Start(TImportChoice choice, const std::string& listFile);

  // What Start computed (tests and the window's status).
  bool LinkNeeded() const { return linkNeeded_; }
  uint16_t EchoAka() const { return aka_; }

 private:
  void Log(const std::string& line);
  void WholeNetwork();
  // The list file opened; false (its message shown) when unnamed or unreadable.
  bool OpenList(const std::string& file, std::ifstream& in);
  void AreasBbs(const std::string& file);
  void FileFwd(const std::string& file);
  void FileFwdList(const std::string& file);
  // Adds the node (kept when it exists) and links it to the echo; the link line.
  void AddNodeAndLink(const TFtnAddr& addr, const std::string& net, const std::string& tag,
                      const TSecurityRec& sec, const std::string& password, TEchoLinkBase& links,
                      TNBBase& nodes, bool passthruLine);
  Rec NewEcho(const std::string& tag, const std::string& net, const TNetworkRec& netRec) const;
  echolist::TListOptions ListOptions() const;

  std::string dir_;
  const TKZConfig& cfg_;
  Base& echoes_;
  std::string network_;
  bool replace_;
  TImportHooks hooks_;
  std::string importLog_;
  bool logging_ = false;
  TNetworkRec netRec_{};
  bool linkNeeded_ = false;
  uint16_t aka_ = 0xFFFF;
};

extern template class EchoImport<MailEchoTraits>;
extern template class EchoImport<FileEchoTraits>;

}  // namespace echomgr
