#include "mailer/linemark.h"

#include <map>
#include <optional>

#include "ftn/kzquelib.h"
#include "ftn/polllib.h"

namespace {

std::string MarkPath(const std::string& sysDir) {
  std::string dir = sysDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kLineMarkFile;
}

}  // namespace

bool TLineRunMark::Take(const std::string& sysDir, int32_t node, std::string& why) {
  Drop();
  if (node < 1) {
    why = "no line number";
    return false;
  }
  const std::string path = MarkPath(sysDir);
  const std::string mend = "; the line runs once this program may open and lock that file";
  if (const uint32_t rc = file_.Open(path, plat::kAccessReadWrite, plat::kShareReadWrite,
                                     plat::FileCreate::OpenAlways, 0644)) {
    why = "cannot open " + path + " (error " + std::to_string(rc) + ")" + mend;
    return false;
  }
  if (const uint32_t rc = file_.Lock(static_cast<uint64_t>(node), 1)) {
    why = rc == 33 ? "line " + std::to_string(node) + " runs in another process (" + path +
                         "); end that process, then start the line again"
                   : "cannot lock line " + std::to_string(node) + " in " + path + " (error " + std::to_string(rc) +
                         ")" + mend;
    file_.Close();
    return false;
  }
  node_ = node;
  return true;
}

void TLineRunMark::Drop() {
  if (node_ > 0) file_.Unlock(static_cast<uint64_t>(node_), 1);
  file_.Close();
  node_ = 0;
}

namespace {

// Some process holds a byte of LENGTH bytes at FIRST of SysDir's mark file.
// Only asked, never taken: a look that took the byte for a moment would
// refuse the mark to a line starting meanwhile. A file that cannot be opened
// or asked answers true: nothing is released on a guess.
bool MarkHeld(const std::string& sysDir, uint64_t first, uint64_t length) {
  plat::File f;
  const uint32_t rc = f.Open(MarkPath(sysDir), plat::kAccessRead, plat::kShareReadWrite, plat::FileCreate::OpenExisting);
  if (rc == 2) return false;  // no line ever ran
  if (rc != 0) return true;
  bool held = true;
  if (f.LockedByOther(first, length, &held) != 0) return true;
  return held;
}

}  // namespace

bool LineRunning(const std::string& sysDir, int32_t node) {
  if (node < 1) return true;
  return MarkHeld(sysDir, static_cast<uint64_t>(node), 1);
}

bool AnyLineRunning(const std::string& sysDir) {
  // Every byte a line number can take.
  constexpr uint64_t kAllLines = uint64_t{1} << 31;
  return MarkHeld(sysDir, 1, kAllLines);
}

int32_t ReleaseAbandonedPollLocks(const std::string& sysDir) {
  std::map<int32_t, bool> running;  // one look per line and call
  std::optional<bool> anyRunning;
  return PollReleaseStaleLocks([&](const TPollQueRec& e) {
    const int32_t holder = PollHolder(e);
    if (holder < 1) {
      // Locked before holders were recorded, for any line: abandoned only
      // when no line runs at all.
      if (!anyRunning) anyRunning = AnyLineRunning(sysDir);
      return !*anyRunning;
    }
    auto it = running.find(holder);
    if (it == running.end()) it = running.emplace(holder, LineRunning(sysDir, holder)).first;
    return !it->second;
  });
}

int32_t ReleaseOwnPollLocks(int32_t node) {
  return PollReleaseStaleLocks([&](const TPollQueRec& e) { return PollHolder(e) == node; });
}
