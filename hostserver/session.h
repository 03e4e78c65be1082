// A context of the host server stand-in: who created it, its login, the node
// it holds and what it tells of that node.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostserver/hostserver.h"

namespace qohost {

struct HostServer::Session {
  uint32_t connectionId = 0;
  uint32_t group = 0;  // the association group that made it
  int32_t handleNumber = 0;
  bool local = false;
  uint32_t peerIPv4 = 0;
  std::string peer;      // for the log
  std::string source;    // who made it, as failed logins and anonymous contexts are counted
  bool thisMachine = false;  // made from this machine (the local endpoint, TCP over loopback)
  uint64_t createdOn = 0;    // the connection that made it
  std::string user, computer, program;  // as given at creation
  // Guarded by the server's mu_:
  std::string challenge;
  int login = 0;  // 0 nobody, 1 the system, 2 a user (set by HostServer::SetLogin)
  bool counted = false;  // counted among the anonymous contexts of its connection and source
  int32_t userId = 0;
  std::vector<uint8_t> userRecord;
  int32_t freeRetryUser = 0;  // a refused user whose next attempt here is the client's retry
  int32_t node = 0;
  bool nodeAsked = false;  // asked for any node before a login: the login that follows takes one
  uint32_t nodeSince = 0;  // tick of taking the node, or of the logout that left it on probation
  int32_t nodeStatus = 0;
  std::string activity;           // SetNodeActivity's text
  std::vector<uint8_t> nodeInfo;  // the last SetNodeInfo record; empty before one
  std::array<uint8_t, 16> guid{};
  bool hasGuid = false;
  bool closed = false;
  // What its user login may do, worked out from the user record once and
  // kept while the record stays the one it was worked out from.
  std::shared_ptr<const CallerRights> rights;
  std::vector<uint8_t> rightsOf;
};

}  // namespace qohost
