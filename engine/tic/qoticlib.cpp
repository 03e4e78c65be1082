/*
 * Takes a received or hatched file into storage and posts messages, both through the host client.
 * ImportTicFile settles the storage directory, gathers a long description, checks time and size,
 * writes the host file record, and only then has CopyToStorage copy the file, so a failed record
 * write leaves the received file where it was. Its steps pass their results along in Tic, and
 * CopyToStorage leaves its error in storeError_, which decides between busy and failed.
 * DoPostMessage stands apart from that path and works from PostRequest. Failing calls set the
 * platform's last error, which has to be read before another call can change it.
 */
#include "engine/tic/qoticlib.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/archlib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

// Runs the archivers with the processor's log.
class TTicRun : public TRunProcess {
 public:
  explicit TTicRun(TTicProcessor& owner) : owner_(owner) {}
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  bool CanContinue() override { return owner_.CanContinue(); }

 private:
  // Held by reference, so the processor must outlive the run; DecompressFile keeps its TTicRun on
  // the stack for one call.
  TTicProcessor& owner_;
};

// Output beyond 1023 characters is cut. The arguments go through C varargs, so a std::string has
// to be passed as c_str().
std::string Fmt(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Taking the array by reference keeps its size in the type, so a plain char pointer does not
// compile here.
template <size_t N>
void SetField(char (&field)[N], std::string_view text) {
  SetRequestText(field, text);
}

// Each part is narrowed to a signed 16-bit value, so one above 32767 turns negative: 40000 becomes
// -25536.
THostFtnAddr HostAddr(const TFtnAddr& a) {
  return THostFtnAddr{int16_t(a.zone), int16_t(a.net), int16_t(a.node), int16_t(a.point)};
}

// True when both local paths name one file (the hatch already in storage).
bool SameLocalFile(const std::string& a, const std::string& b) {
  // A host path has no local inode to compare, so the answer is false and the caller has to
  // compare the names as well.
  if (IsHostPath(a) || IsHostPath(b)) return false;
  struct stat sa, sb;
  // The device is compared too, because inode numbers repeat between file systems. stat follows
  // links, so a link and its target count as one file; a missing file gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Last-write time (local) and size of a local or host file.
// A local name is taken as it stands (no wildcard search).
bool TimeAndSizeOf(const std::string& path, TFileTime& ft, uint64_t& size) {
  if (!IsHostPath(path)) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      plat::SetLastErrorFromErrno(errno);
      return false;
    }
    // stat succeeded here and set no error, so a directory or device needs one set by hand for the
    // caller's log line.
    if (!S_ISREG(st.st_mode)) {
      plat::SetLastError(5);
      return false;
    }
    // Seconds and the nanosecond remainder are joined in 64 bits: 1 s and 500 ns give 1000000500.
    const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    ft = FileTimeToLocalFileTime(plat::FileTimeFromUnixNs(ns));
    size = uint64_t(st.st_size);
    return true;
  }
  THostFile f{};
  if (!HostFileOpen(path, kGenericRead, kFileShareRead | kFileShareWrite, f, kOpenExisting)) return false;
  const int64_t n = HostFileSize(f);
  const bool ok = n >= 0 && HostFileGetTime(f, ft);
  // Read before HostFileClose, so that closing cannot replace the error of the size or time call;
  // it is handed on as the platform error below.
  const uint32_t err = HostFileLastError();
  HostFileClose(f);
  if (!ok) plat::SetLastError(err);
  // A failed size call returns a negative number, which would become a huge value if cast to
  // unsigned.
  size = n < 0 ? 0 : uint64_t(n);
  return ok;
}

// The regular file named FILE_ID.DIZ in any case directly in Dir; "" when none.
std::string FindDiz(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (StrUpCase(e->d_name) != "FILE_ID.DIZ") continue;
    struct stat st;
    // The directory is joined to the name as it is, so dir must already end in a separator.
    const std::string path = dir + e->d_name;
    // lstat looks at the entry itself, so a symbolic link is not a regular file here and the
    // search goes on to the next entry.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = path;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// The archiver's log lines, and its question whether to go on, come back to this processor through
// TTicRun.
int32_t TQOTicProcessor::DecompressFile(const std::string& fileName, const std::string& fileSpec,
                                        const std::string& outPath) {
  TTicRun run(*this);
  return DecompressArchive(run, fileName, fileSpec, false, outPath);
}

int32_t TQOTicProcessor::ExtractFileIdDiz(const std::string& archive, const std::string& outPath) {
  return DecompressFile(archive, "FILE_ID.DIZ", outPath);
}

// True means a file was opened, even an empty one that leaves no lines. The old long description
// is cleared only at that point, so every failure before it leaves Tic.LDesc as it was.
bool TQOTicProcessor::ReadFileIdDiz() {
  const std::string file = Tic.File.str();
  if (!IsArchive(file)) return false;
  // A private directory of our own: what the archive holds cannot reach anything else.
  std::string tmpl = WorkPath + "fileid.XXXXXX";
  // mkdtemp replaces the XXXXXX in place and makes the directory for this user alone; from here on
  // tmpl is the real name, which the cleanup below needs.
  if (!::mkdtemp(tmpl.data())) {
    WriteLog("! ERROR (" + std::to_string(errno) + ") Creating Directory for FILE_ID.DIZ: " + WorkPath);
    return false;
  }
  const std::string dir = AddBackSlash(tmpl);
  bool read = false;
  if (ExtractFileIdDiz(file, dir) == 0) {
    const std::string diz = FindDiz(dir);
    // O_NOFOLLOW makes open fail if the name has become a link since FindDiz looked at it;
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = diz.empty() ? -1 : ::open(diz.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    // fdopen takes over the descriptor only when it succeeds, after which fclose closes it.
    if (fd >= 0 && !f) ::close(fd);
    if (f) {
      // Lines of any length, of which the first 79 characters count; reading
      // stops at the 16th line, so a huge file is never read whole.
      read = true;
      Tic.LDescCount = 0;
      for (auto& l : Tic.LDesc) l.clear();
      std::string line;
      bool inLine = false;
      for (int c; (c = std::getc(f)) != EOF;) {
        // Tested at the first byte of a further line, so a file of exactly the allowed number of
        // lines, final newline included, gives no warning.
        if (!inLine && Tic.LDescCount == kTicMaxLDesc) {
          WriteLog("! Too many lines in DIZ. Limit is " + std::to_string(kTicMaxLDesc));
          break;
        }
        inLine = true;
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          Tic.LDesc[Tic.LDescCount++] = line.substr(0, 79);
          line.clear();
          inLine = false;
        } else if (line.size() < 80) {
          // The buffer holds one character more than is kept, leaving room for a carriage return:
          // 79 characters and CR make 80, and dropping the CR leaves all 79. The rest of a longer
          // line is read and dropped.
          line.push_back(char(c));
        }
      }
      // The last line may end at the end of the file without a newline, and then has not been
      // stored yet.
      if (inLine && Tic.LDescCount < kTicMaxLDesc) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Tic.LDesc[Tic.LDescCount++] = line.substr(0, 79);
      }
      std::fclose(f);
    }
  }
  std::error_code ec;
  // Runs whether or not the extraction worked. The error_code form reports a failure instead of
  // throwing, so a leftover directory does not change the result.
  std::filesystem::remove_all(tmpl, ec);
  if (ec) WriteLog("! ERROR (" + std::to_string(ec.value()) + ") Deleting DIZ directory " + tmpl);
  return read;
}

int32_t TQOTicProcessor::ImportTicFile(const std::string& /*ticPath*/) {
  const bool passthru = FileEchoRec.PassThru != 0;
  const int32_t area = FileEchoRec.Conference;
  const std::string fileName = FileNameOf(Tic.File.view());
  std::string store;
  if (passthru) {
    std::string base = FileEchoRec.PassThruDir.str();
    // KZTIC puts every pass-through echo in a directory named after its tag,
    // KZECHO only those without a path of their own.
    bool tagDir = Build == TTicBuild::KzTic;
    // The base is the echo's own directory, else the network's, else FilesPath. The two fallbacks
    // can serve several echoes, so they always get a directory per tag, in either build.
    if (base.empty()) {
      tagDir = true;
      TNetworkRec net{};
      if (FindNetworkRec(2, FileEchoRec.NetName.view(), net)) base = net.PassThruPath.str();
      if (base.empty()) base = FilesPath;
      if (base.empty()) {
        WriteLog("! ERROR. No Default Passthru path defined. Check TIC setup");
        return -1;
      }
    }
    store = AddBackSlash(base);
    if (tagDir) {
      const std::string dirName = TagDirName(Tic.Area.view(), Options.LongDirNames != 0);
      // The tag becomes one path component below the base, so a name that fails this test ends the
      // import before any directory is made.
      if (!IsBareName(dirName)) {
        WriteLog("! ERROR. Area tag is no safe directory name: \"" + Tic.Area.str() + "\"");
        return -1;
      }
      store += dirName;
    }
    store = AddBackSlash(store);
    WriteLog("- PASSTHRU -> " + store);
    const uint32_t rc = ForceDirs(store);
    if (rc != 0) {
      WriteLog(Fmt("! I/O ERROR (%d) Creating Path: %s ", int(rc), store.c_str()));
      return -1;
    }
  } else {
    TFileArea fa{};
    if (!GetFileArea(area, &fa)) {
      WriteLog(Fmt("! ERROR (%d) RETRIEVING FILE CONF AREA %d ", int(plat::GetLastError()), int(area)));
      return -1;
    }
    WriteLog("- BRAKKEN! FILEBASE (" + IntToStrZero(area, 5) + ") " +
             std::string(fa.Name, strnlen(fa.Name, sizeof fa.Name)));
    store = HostFileAreaPath(uint32_t(area));
    WriteLog("- STORAGE PATH " + store);
  }
  // The target is made by adding the file name straight to StorePath, so it must end in a
  // separator of the path's own kind.
  if (!IsPathSep(store.back())) store += IsHostPath(store) ? "\\" : "/";
  // A path that does not fit ends the import; a shortened one would name another directory.
  if (!Tic.StorePath.try_assign(store)) {
    WriteLog("! ERROR. Storage path longer than 79 characters: " + store);
    return -1;
  }

  // Only the host record needs a long description, so pass-through files skip this. Lines from the
  // TIC win, and the archive is opened only when there are none.
  if (!passthru) {
    if (Tic.LDescCount > 0)
      WriteLog(Fmt("- Using LDESC for long description (lines: %d)", int(Tic.LDescCount)));
    else if (ReadFileIdDiz())
      WriteLog(Fmt("- %s file extracted (lines: %d)", "FILE_ID.DIZ", int(Tic.LDescCount)));
    else
      WriteLog("- No FILE_ID.DIZ available");
  }

  // The stored file's time and size, which the announcements show, whatever the echo.
  TFileTime fileTime = 0;
  uint64_t fileSize = 0;
  if (!TimeAndSizeOf(Tic.File.str(), fileTime, fileSize)) {
    WriteLog(Fmt("! ERROR (%d) Obtaining File Info: %s", int(plat::GetLastError()), Tic.File.str().c_str()));
    return -3;
  }
  // The TIC's size and the host file base's record hold a signed 32-bit size.
  if (fileSize > uint64_t(INT32_MAX)) {
    WriteLog("! ERROR. File of " + std::to_string(fileSize) +
             " bytes is larger than a file record holds (2 GiB less one byte): " + Tic.File.str());
    return -3;
  }
  // Taken once, so that with SystemDate the file time and the upload time are exactly equal.
  const TFileTime uploadTime = NowFileTime();
  if (Options.SystemDate) fileTime = uploadTime;
  Tic.FileTime = fileTime;
  Tic.FileSize = int32_t(fileSize);

  if (Tic.Update && !passthru) {
    const std::string upName = StrUpCase(fileName);
    if (upName.size() > 15) {
      WriteLog("! ERROR. File name longer than 15 characters for the host file base: " + fileName);
      return -3;
    }
    // The replaced file's record is looked up in the same area. Failing to find or delete it is
    // only logged, and the import goes on.
    if (!Tic.Replaces.empty()) {
      WriteLog(Fmt("- Replace %s with %s", Tic.Replaces.str().c_str(), fileName.c_str()));
      TFileRecord old{};
      int32_t pos = 0;
      const std::string oldName = StrUpCase(FileNameOf(Tic.Replaces.view()));
      if (GetFileRecByAreaName(area, oldName.c_str(), &old, &pos)) {
        if (!DeleteFileRec(&old, -1))
          WriteLog(Fmt("! ERROR (%8X) Deleting Old File Record %s", plat::GetLastError(), Tic.Replaces.str().c_str()));
      } else {
        WriteLog("! Old Replace File Not Found");
      }
    }
    TFullFileRecord full{};
    TFileRecord existing{};
    int32_t pos = 0;
    const bool update = GetFileRecByAreaName(area, upName.c_str(), &existing, &pos) != 0;
    // Starting from the existing record keeps the fields that are not set below. The long
    // description is not carried over and is filled anew.
    if (update) full.File = existing;
    full.File.Area = area;
    SetField(full.File.FileName, upName);
    full.File.UploadTime = uploadTime;
    full.File.FileTime = fileTime;
    full.File.Size = int32_t(fileSize);

    // The later source wins: the uploader named in the TIC, if the option allows it, gives way to
    // the one configured for the origin, and the default fills in when both are empty.
    std::string uploader;
    if (Options.UseUploaderName && !Tic.UploaderName.empty()) uploader = Tic.UploaderName.str();
    const std::string configured = UploaderNameOf(Tic.Origin);
    if (!configured.empty()) uploader = configured;
    if (uploader.empty()) uploader = kDefaultUploader;
    TUserNameRec user{};
    full.File.Uploader = TUserNameRec{};
    full.File.Uploader.UserId = LookupName(uploader.c_str(), &user) ? user.UserId : 0;
    SetField(full.File.Uploader.Name, uploader.substr(0, 71));

    std::memset(full.File.Description, 0, sizeof full.File.Description);
    SetField(full.File.Description, Tic.Desc.view().substr(0, 74));
    for (int i = 0; i < Tic.LDescCount && i < kTicMaxLDesc; ++i)
      SetField(full.LongDescription[i], Tic.LDesc[i].view().substr(0, 79));
    // The short field takes the first 74 characters, so a longer text is also wrapped whole into
    // the long lines: 200 characters need at least three lines of 79. Tic.LDesc gets the same
    // lines, and DescWrapped records that they came from Desc.
    if (Tic.LDescCount == 0 && Tic.Desc.size() > 74) {
      Tic.DescWrapped = true;
      std::string rest = Tic.Desc.str();
      while (!rest.empty() && Tic.LDescCount < kTicMaxLDesc) {
        std::string piece;
        StrSplitAtWord(rest, 79, piece, rest);
        piece = StrTrimTrail(piece);
        if (piece.empty()) continue;
        Tic.LDesc[Tic.LDescCount] = piece;
        SetField(full.LongDescription[Tic.LDescCount], piece);
        ++Tic.LDescCount;
      }
    }
    full.File.HasLongDescription = Tic.LDescCount > 0 ? -1 : 0;

    if (!update) {
      if (!AddFileRec(&full)) {
        const uint32_t e = plat::GetLastError();
        WriteLog(Fmt("! ERROR (%8X %s) ADDING FILE RECORD : %s", e, HostErrorText(e).c_str(), upName.c_str()));
        return -3;
      }
      WriteLog("- New File Record Added");
    } else {
      if (!UpdateFullFileRec(&full)) {
        const uint32_t e = plat::GetLastError();
        WriteLog(Fmt("! ERROR (%8X %s) UPDATING FILE RECORD : %s", e, HostErrorText(e).c_str(), upName.c_str()));
        return -3;
      }
      WriteLog("- Previous Record Replaced/Updated.");
    }
  }

  const std::string target = Tic.StorePath.str() + fileName;
  const std::string source = Tic.File.str();
  // The name comparison also covers host paths, for which SameLocalFile answers false; the inode
  // comparison covers one local file spelled in two ways.
  if (Tic.Hatch && (StrUpCase(source) == StrUpCase(target) || SameLocalFile(source, target))) {
    // Hatched in place: the file already is where it is stored.
    if (!JournalStored(false)) return kTicImportKept;
  } else if (CopyToStorage(source, target)) {
    // Stored: a run killed from here on is finished from the journal, which
    // also deletes the received file if this run did not get to it. A journal
    // that cannot say so keeps the received file: the next run stores it again.
    if (!JournalStored(true)) return kTicImportKept;
    WriteLog(Fmt("- %s moved to %s", fileName.c_str(), target.c_str()));
    // The file is stored by now, so a failed deletion is logged but the import still counts as
    // done.
    const bool deleted = IsHostPath(source) ? QoDeleteFile(source.c_str()) != 0 : DelFile(source);
    if (!deleted)
      WriteLog(Fmt("! ERROR (%d) Deleting Received File %s",
                   int(plat::GetLastError()), source.c_str()));
  } else {
    const uint32_t e = storeError_;
    if (e == 32) {
      // Someone holds the stored copy open: the received file stays for the next run.
      WriteLog(Fmt("! File %s already in storage", target.c_str()));
      WriteLog("! Storage busy, file kept for the next run: " + source);
      return kStorageBusy;
    }
    WriteLog(Fmt("! ERROR (%d) MOVING FILE TO STORAGE ", int(e)));
    WriteLog("! ERROR Source \"" + source + "\"");
    WriteLog("! ERROR Target \"" + target + "\"");
    return -4;
  }
  if (!Tic.Hatch && Options.CreateKztsLst && !AppendLine("KZTS.LST", target))
    WriteLog("! ERROR Appending to KZTS.LST: " + target);
  // The TIC itself stays until its forwarding is done (ProcessTic deletes it).
  return 0;
}

// The intent is journaled before the first byte is written, so that a later run can tell its own
// interrupted copy from a file somebody else holds.
bool TQOTicProcessor::CopyToStorage(const std::string& source, const std::string& target) {
  JournalStoring(target);
  bool copied = HostFileCopy(source, target);
  storeError_ = copied ? 0 : HostFileLastError();
  if (copied || storeError_ != 32 || !StoreInterrupted(target)) return copied;
  // A run killed while it wrote this very copy: the host holds its handle
  // until it notices the dead connection, which takes a moment. Leaving the
  // TIC now would leave it until some later run.
  WriteLog("# " + target + " is held by an interrupted run: waiting for the host to release it");
  // A negative setting would turn into a very long unsigned wait, so it counts as 0, which means
  // no retry. A setting of 2 gives 2000 ticks.
  const uint32_t waitTicks = uint32_t(std::max(StoreReleaseWaitSecs, 0)) * 1000;
  const uint32_t start = plat::GetTickCount();
  // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 is
  // 512. The loop also ends on success, on a different error, or when the processor is told to
  // stop.
  while (storeError_ == 32 && plat::GetTickCount() - start < waitTicks && CanContinue()) {
    plat::SleepMs(100);
    copied = HostFileCopy(source, target);
    storeError_ = copied ? 0 : HostFileLastError();
  }
  return copied;
}

int32_t TQOTicProcessor::DoPostMessage() {
  try {
    return PostRequestToHost();
  } catch (...) {
    WriteLog("! Exception Error Post Message ");
    // The exception is logged and passed on, so callers still have to deal with it.
    throw;
  }
}

// Returns the number of the new message, or -1 when the body cannot be read or the host refuses
// it. Both names are upper-cased in PostRequest itself, so the caller sees them changed.
int32_t TQOTicProcessor::PostRequestToHost() {
  TTicPostRequest& r = PostRequest;
  const std::string to = StrUpCase(std::string_view(r.ToName, strnlen(r.ToName, sizeof r.ToName)));
  const std::string from = StrUpCase(std::string_view(r.FromName, strnlen(r.FromName, sizeof r.FromName)));
  SetRequestText(r.ToName, to);
  SetRequestText(r.FromName, from);

  TMsgHeader h{};
  h.Conference = r.Conference;
  SetField(h.From.Name, from);
  // The lookup only adds the user's id and title. An empty or unknown recipient is posted all the
  // same, with user id 0.
  if (!to.empty()) {
    TUserNameRec user{};
    if (LookupName(to.c_str(), &user)) {
      h.To.UserId = user.UserId;
      std::memcpy(h.To.Title, user.Title, sizeof h.To.Title);
    }
  }
  SetField(h.To.Name, to);
  SetField(h.Subject, std::string_view(r.Subject, strnlen(r.Subject, sizeof r.Subject)));
  h.Private = r.Private ? -1 : 0;
  h.FtnOrig = HostAddr(r.FromAddr);
  h.FtnDest = HostAddr(r.ToAddr);
  h.FidoFlags = r.Attributes;
  SetField(h.Network, std::string_view(r.Network, strnlen(r.Network, sizeof r.Network)));

  std::vector<char> buf;
  size_t bufSize = 0, count = 0;
  if (!LoadFileBuf(r.PostFile.str(), buf, bufSize, count)) {
    WriteLog(Fmt("! ERROR (%d) Reading Post File)", int(plat::GetLastError())));
    return -1;
  }
  std::string text(buf.data(), count);
  if (r.ConvertText) PrepareMsgText(text, 79, false);
  // Taken after PrepareMsgText, which may change the length of the text.
  h.MsgSize = int32_t(text.size());
  if (!AddMessage(&h, text.c_str())) {
    WriteLog(Fmt("! BRAKKEN! ERROR (%8X) Posting Message", plat::GetLastError()));
    WriteLog(Fmt("! Conference : %d ", int(r.Conference)));
    WriteLog("! Post File  : " + r.PostFile.str() + " ");
    WriteLog("! From Whom  : " + from + " ");
    WriteLog("! To Whom    : " + to + " ");
    WriteLog("! Subject    : " + std::string(r.Subject, strnlen(r.Subject, sizeof r.Subject)) + " ");
    return -1;
  }
  // Set on success and not cleared on failure here, so it tells that some message went out, not
  // that the latest one did.
  MessagePosted = true;
  WriteLog(Fmt("- Message Posted in Conf# %d Msg# %d", int(r.Conference), int(h.MessageNumber)));
  return h.MessageNumber;
}
