// Files of the host stand-in as clients reach them with "qo:\" paths:
//   qo:\conf(c)\message(id)          the text of a message (read only)
//   qo:\conf(c)\message(id)\attach   its attached file (written with CREATE_ALWAYS
//                                    where the conference allows attachments)
//   qo:\file\area(N)\...             file area N's directory
//   qo:\anything\else                a plain tree under the file root
// The drive word matches in any case; "\" and "/" both separate. Every path
// resolves beneath the file root one component at a time, never through a
// symbolic link and never through "..", so nothing outside the root is read
// or written. Handles belong to the context that opened them: another
// context gets 6 (ERROR_INVALID_HANDLE); they close with their context.
//
// Open handles are capped per context and per user, and those that hold a
// descriptor (files, and find handles, which keep their directory open) by a
// budget that leaves the server descriptors for its connections and its
// database; a refusal answers 4 (too many open files) and is logged. A find
// handle gives the entries in the directory's own order. Share modes among
// the handles are kept in the server's own table (the files below the root
// are the server's alone), so an open costs the same however many handles
// are open.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"
#include "hostserver/msgbase.h"
#include "hostserver/refusals.h"

namespace qohost {

class RemoteFiles {
 public:
  struct Limits {
    size_t perContext = 128;  // handles of one context
    size_t perUser = 256;     // of one user's contexts together (the system login has no such cap)
    size_t descriptors = 0;   // handles that hold a descriptor, all together; 0: no cap
  };

  RemoteFiles(MsgBase& msgs) : msgs_(msgs) {}
  ~RemoteFiles();
  RemoteFiles(const RemoteFiles&) = delete;
  RemoteFiles& operator=(const RemoteFiles&) = delete;

  // The file root (created when missing) and the directory of attachments
  // (kept apart from the root). False with a message.
  bool Open(const std::string& root, const std::string& attachDir, std::string& error);
  void SetLimits(const Limits& limits);
  // Where refusals of opens are said, held back (set before the first call).
  void SetRefusals(RefusalLog* refusals) { refusals_ = refusals; }

  // Every call answers 0 or a Windows error (the handle calls 6 for a handle
  // this owner does not hold). `owner` is the context's connection id,
  // `user` its user's id (0 for the system login).
  // Paths are checked against the caller's rights: message texts and
  // attachments are read where the message is seen; an attachment is
  // created, written, emptied or deleted by whoever may change its message
  // (CallerRights::MayDo); creating, writing, moving and deleting in the file
  // tree need full rights or, inside qo:\file\area(N), that area's upload
  // right. A refusal answers 5 and is logged.
  uint32_t CreateFile(uint32_t owner, int32_t user, const std::string& path, uint32_t access, uint32_t share,
                      uint32_t disposition, const CallerRights& who, int32_t& handle);
  uint32_t Close(uint32_t owner, int32_t handle);
  uint32_t Read(uint32_t owner, int32_t handle, uint8_t* buf, uint32_t count, uint32_t& got);
  // A whole file as a read-only open, the reads and the close would give it:
  // its size, and its bytes when the size is not above `max` (else `out` is
  // left empty).
  uint32_t ReadWhole(uint32_t owner, int32_t user, const std::string& path, const CallerRights& who, uint32_t max,
                     std::string& out, uint32_t& size);
  uint32_t ReadLine(uint32_t owner, int32_t handle, char* buf, uint32_t size);
  uint32_t Write(uint32_t owner, int32_t handle, const uint8_t* buf, uint32_t count, uint32_t& written);
  // Moves to DISTANCE from the start, the position or the end (METHOD 0, 1,
  // 2). A new position above LIMIT (what the caller's answer holds) is
  // refused with 87, one before the start with 131; either way the position
  // stays where it was.
  uint32_t Seek(uint32_t owner, int32_t handle, int64_t distance, int32_t method, int64_t limit, int64_t& position);
  uint32_t SetEnd(uint32_t owner, int32_t handle);
  uint32_t Size(uint32_t owner, int32_t handle, uint64_t& size);
  uint32_t GetTime(uint32_t owner, int32_t handle, TFileTime& time);
  uint32_t SetTime(uint32_t owner, int32_t handle, TFileTime time);

  uint32_t CreateDirectory(const std::string& path, const CallerRights& who);
  uint32_t DeleteFile(const std::string& path, const CallerRights& who);
  uint32_t Exists(const std::string& path, const CallerRights& who);
  uint32_t GetTimeByName(const std::string& path, const CallerRights& who, TFileTime& time);
  uint32_t Move(const std::string& from, const std::string& to, const CallerRights& who);

  uint32_t FindFirst(uint32_t owner, int32_t user, const std::string& pattern, TQoFindData& entry, int32_t& find);
  uint32_t FindNext(uint32_t owner, int32_t find, TQoFindData& entry);
  uint32_t FindClose(uint32_t owner, int32_t find);

  // Removes the attachment of a message that was deleted (none: 0); a
  // failure is logged and answered.
  uint32_t RemoveAttachment(int32_t conf, int32_t id);
  // At the start: removes the attachments whose message `exists` says is
  // gone (a delete cut between the message and its file); how many. A
  // directory that cannot be read sets `error`.
  size_t RemoveOrphanAttachments(const std::function<bool(int32_t conf, int32_t id)>& exists, std::string& error);

  // Closes every handle of an owner (its context closed).
  void CloseAll(uint32_t owner);
  size_t OpenHandles();

  struct Handle;
  struct Target;

 private:
  uint32_t Resolve(const std::string& path, Target& t);
  // 0 or 5 (logged): may this caller read, or change, what the target names?
  // The attachment of a message that is gone answers 3 to all but full rights.
  uint32_t MayRead(const Target& t, const CallerRights& who, const std::string& path);
  uint32_t MayChange(const Target& t, const CallerRights& who, const std::string& path);
  uint32_t OpenParent(const Target& t, int& dirFd, std::string& name, bool create);
  // The directory of COMPS below the root, walked without links and opened
  // for reading (0, or the error of reaching it).
  uint32_t OpenDirectory(const std::vector<std::string>& comps, int& fd);
  // The next entry of a find handle's directory that its mask matches: 0,
  // 18 at the end, or the error of reading the directory.
  uint32_t NextEntry(Handle& h, TQoFindData& entry);
  std::shared_ptr<Handle> Get(uint32_t owner, int32_t handle, uint32_t& st);
  // 0 when the owner may open one handle more (of a descriptor: `fd`), else 4
  // (logged); under mu_.
  uint32_t Room(const Handle& h, bool fd, const std::string& path);
  // Takes the handle into the table: 0 with its number, or 4 (no room) or 32
  // (its share mode conflicts with an open handle of the file).
  uint32_t Insert(std::shared_ptr<Handle> h, const std::string& path, int32_t& number);
  void Erase(std::map<int32_t, std::shared_ptr<Handle>>::iterator it);  // under mu_

  struct Share {
    uint32_t readers = 0, writers = 0, denyRead = 0, denyWrite = 0;
  };

  MsgBase& msgs_;
  std::string root_, attachDir_;
  int rootFd_ = -1;
  int attachFd_ = -1;
  std::mutex mu_;
  Limits limits_;
  int32_t next_ = 1;
  std::map<int32_t, std::shared_ptr<Handle>> handles_;
  std::map<uint32_t, std::set<int32_t>> byOwner_;  // context -> its handles
  std::map<int32_t, size_t> perUser_;              // user -> open handles
  size_t descriptors_ = 0;                         // handles that hold one
  std::map<std::pair<uint64_t, uint64_t>, Share> shares_;  // (device, inode) -> what its handles ask
  RefusalLog* refusals_ = nullptr;  // where refusals are held back; null: said at once
};

}  // namespace qohost
