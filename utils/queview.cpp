/*
 * Holds what the queue viewers have in common. A viewer starts with StartQueueViewer, which
 * prepares the command line and the system directory that queue paths are built from, and carries
 * on only when the answer is kViewGoOn. SpecOfParams then joins the typed words into one
 * blank-separated mask list, which SpecMatches holds against the address of a record.
 * OpenViewerQueue turns the outcomes of OpenQueueFile into exit codes, and ReadQueueRecords walks
 * the opened file in fixed steps. The other functions turn stamps, numbers and flag bits into
 * columns of text.
 */
#include "utils/queview.h"

#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <vector>

#include "common/attrlib.h"
#include "common/cmdlib.h"
#include "common/fiolib.h"
#include "common/strlib.h"
#include "platform/errors.h"

void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

bool LoadViewerConfig(TKZConfig& cfg, std::string* configPath, std::string* why) {
  InitSystemDir();
  const std::string path = SystemDir() + "KZCFG.STD";
  // Filled in before the load, so the caller can name the file even when loading fails.
  if (configPath) *configPath = path;
  return LoadConfig(path, cfg, why);
}

std::string ShortStampText(TMsgStamp stamp) { return FormatStamp("MMDDYYHHMM", stamp); }
std::string LongStampText(TMsgStamp stamp) { return FormatStamp("mm/dd/yy HH:MMampm", stamp); }

std::string RightIn(std::string_view s, int width) { return StrPadLeftCh(s, ' ', width); }
std::string LeftIn(std::string_view s, int width) { return StrPadCh(s, ' ', width); }
std::string NumIn(int64_t value, int width) { return RightIn(std::to_string(value), width); }

std::string HexText(uint32_t value, int digits) {
  char buf[16];
  // Digits is a minimum: HexText(0x2A, 8) gives 0000002A, while a larger value keeps its digits
  // beyond the width.
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

bool SpecMatches(std::string_view spec, const TFtnAddr& addr) {
  return spec.empty() || AddrInMaskList(AddrToStr(addr), spec);
}

bool SpecTaken(const std::string& spec, bool list) {
  // Blank passes as "every entry". SpecOfParams has refused words typed blank before it calls
  // this, so an empty spec from there means that no word was given.
  if (StrTrimBoth(spec).empty()) return true;
  const std::string why = list ? FtnAddrListProblem(spec, TAddrForm::Mask) : FtnAddrProblem(spec, TAddrForm::Mask);
  if (why.empty()) return true;
  Say("! " + why + "; nothing done");
  return false;
}

std::vector<std::string> WordParams(int from, std::initializer_list<TKnownSwitch> valueSwitches) {
  std::vector<std::string> words;
  for (int i = from; i <= CmdParamCount(); ++i) {
    const std::string p = CmdParamStr(i);
    if (!IsSwitchParam(p)) {
      words.push_back(p);
      continue;
    }
    std::string sw = StrUpCase(p);
    sw[0] = '/';
    // A listed switch also skips its values: with {"/T", 1}, the words /T 3 2:5020/1 leave only
    // 2:5020/1. The value of a switch that is not listed would be taken for an address word.
    for (const TKnownSwitch& k : valueSwitches)
      if (k.Text == sw) i += k.Values;
  }
  return words;
}

bool SpecOfParams(int from, std::initializer_list<TKnownSwitch> valueSwitches, std::string& spec) {
  spec.clear();
  for (const std::string& word : WordParams(from, valueSwitches)) {
    const std::string w = StrTrimBoth(word);
    if (w.empty()) {
      Say("! An empty address spec would stand for every entry; give a mask (\"*\" for all) or none; "
          "nothing done");
      return false;
    }
    spec += (spec.empty() ? "" : " ") + w;
  }
  return SpecTaken(spec, true);
}

std::string FatFlagText(uint32_t flags) {
  // The words print in table order and carry their own leading blank: Crash with Hold gives "Crash
  // Hold", Hold alone gives " Hold".
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kWords[] = {{kMailCrash, "Crash"},       {kMailImmed, " Immed"},     {kMailHold, " Hold"},
                {kMailDirect, " Direct"},    {kMailKillFile, " KillFile"}, {kMailKillMsg, " KillMsg"},
                {kMailTrunc, " Trunc"}};
  std::string s;
  for (const auto& w : kWords)
    if (flags & w.bit) s += w.text;
  return s;
}

uint32_t FatFlagsOfLetters(std::string_view letters) {
  uint32_t flags = 0;
  for (char c : letters) {
    switch (CharUpCase(c)) {
      case 'H': flags |= kMailHold; break;
      case 'I': flags |= kMailImmed; break;
      case 'C': flags |= kMailCrash; break;
      case 'D': flags |= kMailDirect; break;
      case 'K': flags |= kMailKillFile; break;
      case 'T': flags |= kMailTrunc; break;
      default: break;
    }
  }
  return flags;
}

std::string NetFlagMask(uint32_t flags) {
  const uint32_t low = flags & 0xFFFF;
  // Compares with the whole constant, so one with several bits needs all of them set, and one with
  // a bit above the low 16 never matches.
  auto has = [low](uint32_t bit) { return (low & bit) == bit; };
  std::string m = "-------";
  if (has(kMailLocked)) m[0] = 'L';
  if (has(kMailSent)) m[1] = 'S';
  // Where flags compete for a position the stronger one shows.
  if (has(kMailHold)) m[2] = 'H';
  // Each later line overwrites the same position, so the order of the tests is the ranking: Hold
  // with Crash shows C, and Immed on top of both shows I.
  if (has(kMailCrash)) m[2] = 'C';
  if (has(kMailImmed)) m[2] = 'I';
  if (has(kMailDirect)) m[3] = 'D';
  if (has(kMailTrunc)) m[4] = 'T';
  if (has(kMailKillFile)) m[4] = 'K';
  if (has(kMailFileReq)) m[5] = 'R';
  if (has(kMailFileAttach)) m[5] = 'F';
  if (has(kMailUpdateReq)) m[5] = 'U';
  if (has(kMailKillMsg)) m[6] = 'K';
  return m;
}

std::string PollFlagMask(int32_t flags) {
  std::string m = "------";
  if (flags & kPollLocked) m[0] = 'L';
  if (flags & kPollSent) m[1] = 'S';
  if (flags & kPollBadNode) m[2] = 'B';
  if (flags & kPollMaxDials) m[3] = 'M';
  if (flags & kPollPriority)
    m[4] = 'P';
  else if (flags & kPollImmed)
    m[4] = 'I';
  if (flags & kPollServeFirst) m[5] = '!';
  return m;
}

TQueOpen OpenQueueFile(plat::File& f, const std::string& path, bool create, std::string& why) {
  struct stat st;
  if (!create && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return TQueOpen::Missing;
  const uint16_t rc = OpenLockedFile(f, path, true, create);
  if (rc == 0) return TQueOpen::Opened;
  // Catches a file that went away between the lstat and the open.
  if (!create && rc == plat::ERROR_FILE_NOT_FOUND) return TQueOpen::Missing;
  why = "Cannot open " + path + ": " + plat::WinErrorText(rc) + " (" + std::to_string(rc) + ")";
  return TQueOpen::Failed;
}

bool OpenViewerQueue(plat::File& f, const std::string& path, int& rc) {
  std::string why;
  switch (OpenQueueFile(f, path, false, why)) {
    // Rc keeps the caller's value here; it is set only when the answer is false.
    case TQueOpen::Opened: return true;
    case TQueOpen::Missing: rc = kViewDone; return false;
    case TQueOpen::Failed: break;
  }
  Say(why);
  rc = kViewNoFile;
  return false;
}

bool ReadQueueRecords(plat::File& f, size_t size, const std::function<bool(uint64_t, const void*)>& fn,
                      const std::function<bool(uint64_t, uint32_t)>& onError) {
  // One buffer serves every record, so Fn must copy what it wants to keep.
  std::vector<uint8_t> buf(size);
  for (uint64_t i = 0;; ++i) {
    size_t got = 0;
    uint32_t rc = f.ReadAt(i * size, buf.data(), size, &got);
    if (rc == 0 && got == 0) return true;
    // With records of 100 bytes and a file of 204, record 2 reads 4 bytes and is reported as an
    // end-of-file error instead of being passed to Fn half filled.
    if (rc == 0 && got < size) rc = plat::ERROR_HANDLE_EOF;
    if (rc != 0) {
      if (onError && onError(i, rc)) continue;
      return false;
    }
    // Stopping at the wish of Fn is no error, so the answer is still true.
    if (!fn(i, buf.data())) return true;
  }
}

int StartQueueViewer(int argc, char** argv, const char* Banner, void (*Usage)(),
                     std::initializer_list<const char*> Where, std::initializer_list<TKnownSwitch> Switches,
                     TKZConfig& cfg) {
  CmdLineInit(argc, argv);
  Say(std::string(Banner) + " v" + kViewVersion);
  Say();
  // Help comes before the switch check and the configuration, so it works in a directory that has
  // no KZCFG.STD.
  if (HasParam("/?") || HelpRequested(false)) {
    Usage();
    Say();
    for (const char* line : Where) Say(line);
    Say("Exit codes: 0 done, 1 no configuration, 2 usage or a spec that is blank or no");
    Say("address mask, 3 the queue cannot be opened, 4 a read, write or pack error.");
    return kViewDone;
  }
  std::vector<TKnownSwitch> known(Switches);
  known.push_back({"--HELP"});
  if (const std::string problem = UnknownSwitchProblem(known); !problem.empty()) {
    Say("! " + problem + "; nothing done");
    Say();
    Usage();
    return kViewUsage;
  }
  if (!LoadViewerConfig(cfg)) {
    Say(kMissingConfigText);
    return kViewNoConfig;
  }
  return kViewGoOn;
}
