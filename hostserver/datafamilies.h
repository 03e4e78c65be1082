// The host stand-in's data families behind the host interface: conferences
// and groups, messages, users and user variables, last-read pointers and
// conference flags, remote files and the host log. The server hands each
// call over with what it knows of the calling context.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "hostclient/proctable.h"
#include "hostserver/hostlog.h"
#include "hostserver/msgbase.h"
#include "hostserver/remotefiles.h"
#include "hostserver/userbase.h"

namespace qojson {
struct Value;
}

namespace qohost {

// The calling context as the data families see it.
struct DataCaller {
  uint32_t connectionId = 0;  // owner of remote file handles
  int32_t userId = 0;         // the logged-in user; 0 for the system
  bool system = false;        // logged in as the system
  CallerRights rights;        // what it may do with messages and files
  // Checks a system-login response against the context's challenge (used
  // once), counted as system logins are: 0, or the status to answer.
  std::function<uint32_t(const std::string& response)> checkSystemResponse;
};

class DataFamilies {
 public:
  DataFamilies() : files_(msgs_) {}

  // Opens the data below DIR: the host database DIR/host.db, the file root
  // DIR/files, attachments in DIR/attach, logs in DIR/logs. False with a message.
  bool Open(const std::string& dataDir, std::string& error);
  // Seeds conference groups, conferences, file groups and file areas from the
  // seed document's "conference_groups", "conferences", "file_groups" and
  // "file_areas". False with a message.
  bool Seed(const qojson::Value& seed, std::string& error);
  // The same checks without storing anything, so a bad seed is refused
  // before the server's own part of it is stored.
  bool CheckSeed(const qojson::Value& seed, std::string& error);

  using Fn = std::function<qoproc::HandlerResult(const DataCaller&, qoproc::ServerCall&)>;
  // Hands every procedure of the families to `add`.
  void Register(const std::function<void(uint16_t, Fn)>& add);
  // A context closed: its file handles close with it.
  void ContextClosed(uint32_t connectionId) { files_.CloseAll(connectionId); }

  MsgBase& Messages() { return msgs_; }
  RemoteFiles& Files() { return files_; }
  UserBase& Users() { return users_; }
  HostLog& Log() { return log_; }

 private:
  bool SeedInto(const qojson::Value& seed, bool apply, std::string& error);
  MsgBase msgs_;
  RemoteFiles files_;
  UserBase users_;
  HostLog log_;
};

}  // namespace qohost
