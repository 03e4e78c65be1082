// scanbatch: the scan journal (see scanbatch.h). It knows nothing of the scanner: echobatch.cpp
// holds the scanner's steps that use it.
#include "engine/scanbatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "common/execlib.h"
#include "platform/errors.h"

// ---------------------------------------------------------------------------
// TScanJournal

TScanJournal::~TScanJournal() {
  if (file_.IsOpen()) file_.Close();
}

// Setting the same path again keeps an open journal going. A new path closes the old file without
// emptying it, so its records stay on disk.
void TScanJournal::SetPath(const std::string& path) {
  if (path == path_) return;
  if (file_.IsOpen()) file_.Close();
  open_ = false;
  noted_.clear();
  end_ = 0;
  path_ = path;
}

// False with an empty error means that there is nothing to undo; false with a text means that the
// journal could not be read.
bool TScanJournal::ReadLeftOver(TLeftOver& out, std::string& error) {
  out = TLeftOver{};
  error.clear();
  plat::File f;
  if (uint32_t err = f.Open(path_, plat::kAccessRead, plat::kShareReadWrite)) {
    if (err != plat::ERROR_FILE_NOT_FOUND && err != plat::ERROR_PATH_NOT_FOUND)
      error = "error " + std::to_string(err) + " opening " + path_;
    return false;
  }
  std::string all;
  char buf[65536];
  for (uint64_t at = 0;;) {
    size_t got = 0;
    if (uint32_t err = f.ReadAt(at, buf, sizeof buf, &got)) {
      error = "error " + std::to_string(err) + " reading " + path_;
      return false;
    }
    if (got == 0) break;
    all.append(buf, got);
    at += got;
  }
  // Only whole lines count: a line cut by the kill was never acted on.
  const size_t whole = all.rfind('\n');
  // From "P 120 a.pkt", a newline and a cut "P 0 b.p", only the first record is used.
  if (whole == std::string::npos) return false;
  std::istringstream lines(all.substr(0, whole + 1));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "P") {
      TLeftOver::TPacket p{};
      if (words >> p.Before >> p.Name && IsBareName(p.Name)) out.Packets.push_back(p);
    } else if (kind == "M") {
      int32_t id = 0;
      // Each M line replaces the ids of the one before, so the last one counts.
      out.Ids.clear();
      if (!(words >> out.Conf)) continue;
      while (words >> id) out.Ids.push_back(id);
    }
  }
  return !out.Packets.empty() || !out.Ids.empty();
}

// Empties the journal, so records left by an earlier run must be read before this call. The file
// stays open after End, and later batches reuse it.
uint32_t TScanJournal::Begin(int32_t conf) {
  if (!file_.IsOpen()) {
    if (uint32_t err = file_.Open(path_, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::OpenAlways, 0600))
      return err;
  }
  if (uint32_t err = file_.Truncate(0)) return err;
  end_ = 0;
  conf_ = conf;
  noted_.clear();
  open_ = true;
  return 0;
}

// end_ moves on only after a successful write, so the next line overwrites whatever a failed one
// left.
uint32_t TScanJournal::Append(const std::string& line) {
  if (uint32_t err = file_.WriteAt(end_, line.data(), line.size())) return err;
  end_ += line.size();
  return 0;
}

// Only the first size noted for a packet counts, as that is the point to go back to: after 500, a
// later call with 900 writes nothing. The name is remembered once its record is written, so a
// failed call can be repeated.
uint32_t TScanJournal::NotePacket(const std::string& name, int64_t before, bool* first) {
  if (first) *first = false;
  if (!open_ || noted_.count(name)) return 0;
  if (const uint32_t err = Append("P " + std::to_string(before) + " " + name + "\n")) return err;
  noted_.insert(name);
  if (first) *first = true;
  return 0;
}

// Conference 7 with ids 3 and 4 gives "M 7 3 4". The newline goes out in the same write and marks
// the line as whole for ReadLeftOver.
uint32_t TScanJournal::NoteIds(const std::vector<int32_t>& ids) {
  std::string line = "M " + std::to_string(conf_);
  for (int32_t id : ids) line += " " + std::to_string(id);
  return Append(line + "\n");
}

// Leaves the records on disk, where ReadLeftOver can still find them.
void TScanJournal::Abandon() {
  open_ = false;
  noted_.clear();
  end_ = 0;
  if (file_.IsOpen()) file_.Close();
}

// Emptying the file is what marks the batch as finished; if that fails, the error is returned.
uint32_t TScanJournal::End() {
  if (!open_) return 0;
  open_ = false;
  noted_.clear();
  end_ = 0;
  return file_.Truncate(0);
}

uint32_t TScanJournal::Clear() {
  open_ = false;
  noted_.clear();
  end_ = 0;
  if (!file_.IsOpen()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return plat::WinErrorFromErrno(errno);
    return 0;
  }
  // Emptied before it is removed, so no records remain even if the unlink fails.
  uint32_t err = file_.Truncate(0);
  if (uint32_t c = file_.Close(); err == 0) err = c;
  if (err == 0 && unlink(path_.c_str()) != 0 && errno != ENOENT) err = plat::WinErrorFromErrno(errno);
  return err;
}

// A negative offset removes the packet altogether. A packet that is already gone counts as success
// in both cases.
uint32_t CutPacketBack(const std::string& path, int64_t offset) {
  if (offset < 0) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return plat::WinErrorFromErrno(errno);
    return 0;
  }
  plat::File f;
  if (uint32_t err = f.Open(path, plat::kAccessReadWrite, plat::kShareRead)) {
    return err == plat::ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  uint64_t size = 0;
  uint32_t err = f.Size(&size);
  static const uint8_t kZero[2] = {0, 0};
  // The two zero bytes end the packet again after the cut. With offset 500, a file of 900 bytes
  // becomes 502 long; one of 502 is left as it is, so a second call changes nothing.
  if (err == 0 && size > uint64_t(offset) + 2) {
    err = f.Truncate(uint64_t(offset));
    if (err == 0) err = f.WriteAt(uint64_t(offset), kZero, 2);
  }
  if (uint32_t c = f.Close(); err == 0) err = c;
  return err;
}

