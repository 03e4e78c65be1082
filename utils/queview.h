// queview: what the queue viewers (fatshow, outshow, pollshow, netshow) and
// kzmagic share: the start of a program run in the installation root, console
// lines, stamp columns, flag texts and masks, address list matching, and opening
// and reading a queue record by record.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/querecs.h"
#include "platform/files.h"

// Exit codes of the viewers.
enum : int {
  kViewDone = 0,
  kViewNoConfig = 1,   // no KZCFG.STD in ROOT/SYSTEM
  kViewUsage = 2,      // a command line the program cannot carry out (usage printed)
  kViewNoFile = 3,     // a queue or table that exists cannot be opened (or must exist)
  kViewFailed = 4,     // a command stopped on an I/O or pack error
};

// One console line on standard output.
void Say(std::string_view line = {});

inline constexpr const char* kViewVersion = "3.0pr";
inline constexpr const char* kMissingConfigText = "Missing KZCFG.STD configuration File. Run KZSETUP";

// System directory := ROOT/SYSTEM/ of the current directory; loads KZCFG.STD from
// it. False when it cannot be read (the caller prints its own text; Why says
// what was wrong).
bool LoadViewerConfig(TKZConfig& cfg, std::string* configPath = nullptr, std::string* why = nullptr);

// The start of fatshow, outshow and pollshow: the command line, the banner ("<Banner> v"
// and the version), the help (the usage, then Where, one line each, and the exit codes)
// and the configuration. Answers kViewGoOn when the program goes on with its command,
// otherwise the exit code to end with; a switch that is none of Switches (the
// help's are added) is refused with kViewUsage.
inline constexpr int kViewGoOn = -1;
int StartQueueViewer(int argc, char** argv, const char* Banner, void (*Usage)(),
                     std::initializer_list<const char*> Where, std::initializer_list<TKnownSwitch> Switches,
                     TKZConfig& cfg);

// Stamp columns: "MMDDYYHHMM" and "mm/dd/yy HH:MMampm"; an invalid stamp shows
// "DFE " and its 8 hexadecimal digits (FormatStamp).
std::string ShortStampText(TMsgStamp stamp);
std::string LongStampText(TMsgStamp stamp);
// The date half of a stamp (the low word); 0 = never.
constexpr uint16_t StampDateHalf(TMsgStamp stamp) { return static_cast<uint16_t>(stamp & 0xFFFF); }

// Right-aligned and left-aligned fields; a longer text is never cut.
std::string RightIn(std::string_view s, int width);
std::string LeftIn(std::string_view s, int width);
std::string NumIn(int64_t value, int width);
// Upper-case hexadecimal digits, at least Digits of them.
std::string HexText(uint32_t value, int digits);

// An empty address list, "*", "WORLD" or "ALL" match every address; otherwise the masks of
// AddrMaskMatch against the address text (any of a blank-separated list).
bool SpecMatches(std::string_view spec, const TFtnAddr& addr);
// A spec typed on the command line, read strictly before it is used: empty (every
// entry), or an address mask (List: blank-separated masks); false after saying
// why it is refused, since a bad spec would select nothing or what was not meant.
bool SpecTaken(const std::string& spec, bool list = false);
// The address spec of a command: every parameter from From on that is neither a switch
// nor the value of one of ValueSwitches (as StartQueueViewer takes them), joined
// by one blank, so that each word typed counts; empty when none is given (every
// entry). False after saying why when a word is empty or blank (typed as "", it
// would stand for every entry) or the words are no address masks.
bool SpecOfParams(int from, std::initializer_list<TKnownSwitch> valueSwitches, std::string& spec);
// The parameters from From on, as typed, that are neither a switch nor the value
// of one of ValueSwitches.
std::vector<std::string> WordParams(int from, std::initializer_list<TKnownSwitch> valueSwitches);

// The attach listing's flag text: "Crash", " Immed", " Hold", " Direct",
// " KillFile", " KillMsg", " Trunc", each set flag adding its word.
std::string FatFlagText(uint32_t flags);
// The flag word of FATSHOW's letters (H I C D K T); other letters add nothing.
uint32_t FatFlagsOfLetters(std::string_view letters);
// NETSHOW's seven-character mask of the low 16 bits of a flag word.
std::string NetFlagMask(uint32_t flags);
// POLLSHOW's six-character mask of the poll flags.
std::string PollFlagMask(int32_t flags);

// Opening a queue or table in the system directory under its lock.
enum class TQueOpen { Opened, Missing, Failed };
// Missing: no file and Create not set. Failed: the file is there but cannot be
// opened or locked; Why tells the path and the cause.
TQueOpen OpenQueueFile(plat::File& f, const std::string& path, bool create, std::string& why);

// Opens an existing queue for a command: true when it is open. False ends the
// command: Rc is kViewDone when there is no queue (nothing to do), kViewNoFile
// after saying why a queue that is there cannot be opened.
bool OpenViewerQueue(plat::File& f, const std::string& path, int& rc);

// Reads fixed records of Size bytes from the start of F, calling Fn(index, rec)
// for each whole one; Fn returns false to stop. A read error or a short record at
// the end calls OnError(index, code) (38 for the short tail) and stops unless it
// returns true (go on with the next record). False when reading stopped on an error.
bool ReadQueueRecords(plat::File& f, size_t size, const std::function<bool(uint64_t, const void*)>& fn,
                      const std::function<bool(uint64_t, uint32_t)>& onError);

template <class T>
bool ForEachQueEntry(plat::File& f, const std::function<bool(uint64_t, T&)>& fn,
                     const std::function<bool(uint64_t, uint32_t)>& onError) {
  return ReadQueueRecords(
      f, sizeof(T),
      [&](uint64_t i, const void* p) {
        T rec;
        std::memcpy(&rec, p, sizeof rec);
        return fn(i, rec);
      },
      onError);
}
