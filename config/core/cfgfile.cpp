/*
 * Reads a file of fixed-size records into memory, words the messages for refused or failed saves,
 * and answers questions that depend on a data file's name. A load ends as Missing, Unreadable or
 * Loaded, and on the first two the caller's bytes stay empty. The error and reason kept from an
 * unreadable load are what UnreadFileSaveRefusal later turns into a save result.
 */
#include "config/core/cfgfile.h"

#include <cerrno>
#include <cstdio>

#include "common/fiolib.h"
#include "config/core/flattable.h"
#include "platform/errors.h"

namespace {

std::string Upper(std::string s) {
  // Changes ASCII letters only, whatever the locale; other bytes stay as they are.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TRecordLoadInfo LoadRecordBytes(const std::string& path, size_t recSize, std::string& bytes) {
  TRecordLoadInfo info;
  bytes.clear();
  std::string content, why;
  plat::File f;
  const uint16_t rc = OpenLockedFile(f, path, true, false);
  // Kept apart from Unreadable, because a file that is not there holds no records a later save
  // could lose.
  if (rc == plat::ERROR_FILE_NOT_FOUND || rc == plat::ERROR_PATH_NOT_FOUND) {
    info.State = TRecordFileState::Missing;
    return info;
  }
  if (rc == 0) {
    const long long size = cfgio::FileSize(f.Fd(), why, path);
    // Stays -1 when the size cannot be had, so that failure and a failed read share the handling
    // below.
    long got = -1;
    uint32_t err = 0;
    if (size >= 0) {
      content.resize(static_cast<size_t>(size));
      got = cfgio::ReadAt(f.Fd(), content.data(), content.size(), 0, why, path);
    }
    // errno is taken before the file is closed, since closing may overwrite it.
    if (got < 0) err = plat::WinErrorFromErrno(errno);
    CloseLockedFile(f, true);
    if (got < 0) {
      info.State = TRecordFileState::Unreadable;
      info.Error = err == 0 ? plat::ERROR_READ_FAULT : err;
      info.Why = why;
      return info;
    }
    // The read may return fewer bytes than the size asked for; the unfilled tail must not pass as
    // records.
    content.resize(static_cast<size_t>(got));
  } else if (rc == plat::ERROR_ACCESS_DENIED) {
    // A file this user may read but not write: read it without the lock (a
    // writer replaces it whole, so the content is the old or the new file).
    std::vector<unsigned char> raw;
    if (!cfgio::ReadWholeFile(path, raw, why)) {
      info.State = TRecordFileState::Unreadable;
      info.Error = rc;
      info.Why = why;
      return info;
    }
    content.assign(raw.begin(), raw.end());
  } else {
    info.State = TRecordFileState::Unreadable;
    info.Error = rc;
    info.Why = "cannot open " + path + ": " + plat::WinErrorText(rc);
    return info;
  }
  info.State = TRecordFileState::Loaded;
  // An incomplete record at the end is cut off and its length reported: 250 bytes with records of
  // 100 give 50 partial bytes and 200 kept. A record size of 0 keeps everything and avoids
  // dividing by zero.
  info.PartialBytes = recSize == 0 ? 0 : content.size() % recSize;
  content.resize(content.size() - info.PartialBytes);
  bytes = std::move(content);
  return info;
}

bool RecordFileHoldsPasswords(const std::string& fileName) {
  // Directory and letter case do not count, so "data/kzfreq.dat" matches as well.
  const std::string base = Upper(BaseName(fileName));
  return base == "KZFREQ.DAT" || base == "KZMAGIC.DAT" || base == "KZMNET.DAT" || base == "KZFNET.DAT";
}

TRecordSaveResult UnreadFileSaveRefusal(const TRecordLoadInfo& load) {
  TRecordSaveResult r;
  // A refusal needs a nonzero error, so 5 stands in when the load recorded none.
  r.Error = load.Error != 0 ? load.Error : 5;  // ERROR_ACCESS_DENIED
  r.Why = "not replaced: it could not be read (" + load.Why + ")";
  return r;
}

std::string SaveErrorText(const TRecordSaveResult& result, const std::string& path) {
  char buf[32];
  // The longest 32-bit number makes 27 characters, which fits the buffer; the path is added
  // outside it, so its length does not matter.
  std::snprintf(buf, sizeof buf, "Error (%u) Writing ", unsigned(result.Error));
  return buf + path;
}

bool FlatFileRowsMovable(const std::string& fileName) {
  // The router applies the rules in file order and the cost lookup lets the last
  // match decide: there the operator orders the rows by dragging.
  const std::string base = Upper(BaseName(fileName));
  return base == "KZROUTE.DAT" || base == "KZCOST.DAT";
}
