// bundlib: how the processors hand bundles and attaches to the mailer: the bundle
// queue writer, the in-session test, the bundle sequence alphabet, the bundle
// history per node, and the attach queue writer with its attach groups.
// Files live in the system directory (SystemDir()).
#pragma once
#include <cstdint>
#include <string>

#include "common/querecs.h"
#include "common/tpdate.h"

struct stat;

// The sequence alphabet: "6" and "7" stand at each other's place, as existing
// bundle names were made with it.
inline constexpr const char kBundleSeqAlphabet[] = "0123457689ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Enters (or replaces, by bare name and address) the bundle in KZOBMAIL.DAT. An
// entry without a directory means the echo outbound (DefaultDir, where every
// reader looks for such a bundle): a bundle there whose directory does not fit
// the entry's 40 characters is entered without it, and one of 40 characters
// without its closing separator. False when the queue cannot be opened, or when
// the name (12) or another directory (40) does not fit its field (said in the
// log).
bool QueueEchoBundle(const std::string& addrText, const std::string& bundlePath, int32_t flags, int16_t node,
                     const std::string& defaultDir = std::string());
// True when a live entry with that bundle name is Locked (a session sends it now).
bool IsBundleQueued(const std::string& bundlePath);

// Two letters of the weekday of Day ((day + 1) mod 7, 0 = Sunday).
std::string BundleDayCode(TDayNum day);
// Whether the echo scan of Today may still add packets to the bundle file NAME
// (bare name, any case) whose lstat/stat is ST, the queue aside: the scan looks
// only at names with Today's day code, and steps over a bundle last written
// before Today and deletes an empty one. The scanner's pick and the bundle queue
// pack (which must remember, while this holds, that such a bundle went) both ask
// here, so they never disagree.
bool BundleMayTakePackets(const std::string& name, const struct stat& st, TDayNum today);

// Index above 35 gives "Z", a negative one "0".
char BundleSeqChar(int16_t index);
// Alphabet index of a character, -1 when it is none (lower case counts as none).
int16_t BundleSeqIndex(char c);
// The highest index found as the third extension character of the files matching
// Mask; -1 when none.
int16_t HighestBundleSeq(const std::string& mask);

bool SaveBundleHistory(const TFtnAddr& addr, int16_t day, int16_t seq);
// The stored index when the node's record holds Day, else -1.
int16_t GetBundleHistory(const TFtnAddr& addr, int16_t day);

// The attach group of one run: Number 0 until the run's first entry is written,
// then a group that no entry of KZOBFAT.DAT had when it was chosen.
struct TAttachGroup {
  int32_t Number = 0;
};
// Appends REC to KZOBFAT.DAT under the queue lock. With Group, the entry carries the
// run's group (chosen under the same lock at the run's first entry, so two runs
// never share one); without, its group is 0 (none). False, with the error as the
// thread's last error, when the queue cannot be opened or written (nothing of the
// entry stays then).
bool AddFatQueEntry(TFatQueRec rec, TAttachGroup* group);
