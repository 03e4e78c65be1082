// echoglobal: the global change of the echo managers ("Global Edit Mail
// Echos", the file echo dialog), without Qt. The dialog's choices are one
// value; Apply changes one record by them; Run changes every marked echo of
// the database.
//
// The run first collects the references of the marked echoes in the order of
// the manager's sort index and then changes each once: an echo whose new
// network or conference moves its key further along the index is neither
// changed twice nor numbered twice, and the numbers follow the order shown.
// Before the first echo changes, the whole change (each echo as it was and as
// it is to become) and the answer to the security question are written down
// (databases/echochange.h): a run killed half way is finished by the next
// start of the program, by the data processor or by kzrepair.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/core/echomgr.h"

namespace echomgr {

// A three-state box: grayed leaves the option, checked or unchecked sets it.
enum class TTri : uint8_t { Unchanged, On, Off };

struct TGlobalChoices {
  TTri Active = TTri::Unchanged;
  bool ForcePassthru = false;
  bool ConfSeq = false;
  std::string ConfStart;  // eConfSeq as typed
  bool ChangeNetwork = false;
  std::string Network;  // empty: unchanged
  bool ChangeSecurity = false;
  uint16_t Level = 0;
  bool ChangeFlags = false;
  uint32_t Flags = 0;
  int FlagsMode = 0;  // Equal, Add, Subtract; -1 counts as Equal
  bool ChangeAka = false;
  uint16_t Aka = 0xFFFF;
  TTri FixExclude = TTri::Unchanged, ForceFix = TTri::Unchanged, AllZones = TTri::Unchanged;

  // Mail echoes only.
  bool ChangePrivate = false;
  uint8_t Private = 0;  // 0 as the conference, 1 yes, 2 no
  bool ChangeAttach = false;
  uint8_t Attach = 0;
  TTri AllowRescan = TTri::Unchanged;
  TTri DupeMsgid = TTri::Unchanged, DupePath = TTri::Unchanged, DupeCrc = TTri::Unchanged;
  TTri Path = TTri::Unchanged, SeenBy = TTri::Unchanged, ConvertCodes = TTri::Unchanged;
  TTri AllowImport = TTri::Unchanged, AllowExport = TTri::Unchanged, OutCap = TTri::Unchanged;
  bool ChangeHeader = false;
  uint8_t HeaderCase = 0;  // 0 unchanged, 1 capitalised, 2 upper case
  bool ChangeOrigin = false;
  std::string Origin;

  // File echoes only.
  bool ChangePassthruPath = false;
  std::string PassthruPath;

  // Whether the sequence applies (it does not while passthru is forced).
  bool Numbering() const { return ConfSeq && !ForcePassthru; }
};

// OK's check: "" or the message for the starting number ("'%s' is not a valid
// integer value"), shown on "General" with the dialog kept open.
std::string CheckGlobalChoices(const TGlobalChoices& c);
// The starting number; valid after CheckGlobalChoices passed.
uint16_t ConfStartOf(const TGlobalChoices& c);

// Changes rec by the choices; seq is the sequence number of the next echo
// that receives a conference number (raised when this one got one).
void ApplyGlobalChange(const TGlobalChoices& c, TMailEchoRec& rec, uint16_t& seq);
void ApplyGlobalChange(const TGlobalChoices& c, TFileEchoRec& rec, uint16_t& seq);

struct TGlobalRunHooks {
  std::function<void(int64_t max)> ProgressMax;
  std::function<void(int64_t pos)> Progress;
  // The window's paced event pass.
  std::function<void()> Idle;
};

struct TGlobalRunResult {
  int Changed = 0;
  // One line per echo that could not be read or written.
  std::vector<std::string> Failures;
};

// Every echo of db whose mark is stamp, in the order of index sortIndex (all
// networks), changed once and its links kept right (links' question reset
// first, so it is asked at most once). The database stays locked for the run;
// the marker goes only once that lock is released and the changed records
// are written (a caller that holds a lock of its own keeps the marker, and
// the next start finds the change made).
template <typename Traits>
TGlobalRunResult RunGlobalChange(typename Traits::Db& db, int32_t sortIndex, int32_t stamp,
                                 const TGlobalChoices& choices, EchoLinkMaintenance<Traits>& links,
                                 const TGlobalRunHooks& hooks = {});

}  // namespace echomgr
