/*
 * Decides from user ids and the caller's rights whether a message may be posted, changed or
 * deleted, and words the log line when it may not. MayDo is the single test. OwnAuthorName then
 * puts the caller's own name on a post, and LogMessageRefusal asks MayDo again to learn which of
 * the two post refusals it is describing. Refusals end in LogRefusal, which passes them to the
 * caller's RefusalLog or, without one, straight to the log.
 */
#include "hostserver/msgrights.h"

#include "hostserver/hostserver.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qohost {

const CallerRights& CallerRights::Full() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const CallerRights full = [] {
    CallerRights r;
    r.full = true;
    return r;
  }();
  return full;
}

bool CallerRights::MayDo(MsgAct act, const TMsgHeader& h) const {
  // User id 0 is nobody: a caller without a user is never an author or an addressee.
  const bool author = userId != 0 && h.From.UserId == userId;
  const bool addressee = userId != 0 && h.To.UserId == userId;
  // Called last in each test below, so anyMessage runs only when authorship, address and full
  // rights have not already decided.
  auto overAll = [this] { return full || (anyMessage && anyMessage()); };
  switch (act) {
    // The object over every message does not count here: its holder still cannot post under
    // another user's id.
    case MsgAct::Post: return full || h.From.UserId == 0 || author;
    case MsgAct::Reply: return true;
    case MsgAct::Receive: return addressee || overAll();
    case MsgAct::Change: return author || overAll();
    case MsgAct::Delete: return author || addressee || overAll();
  }
  return false;
}

bool CallerRights::OwnAuthorName(TMsgHeader& h) const {
  if (full) return false;
  // The name field may be filled to its last byte with no terminator, hence the bounded length.
  const size_t given = strnlen(h.From.Name, sizeof h.From.Name);
  if (std::string_view(h.From.Name, given) == name) return false;
  std::memset(h.From.Name, 0, sizeof h.From.Name);
  std::memcpy(h.From.Name, name.data(), std::min(name.size(), sizeof h.From.Name - 1));
  return true;
}

void LogRefusal(const CallerRights& who, const std::string& kind, const std::string& line) {
  if (who.refusals)
    who.refusals->Say(kind + " " + who.caller, who.source, line, RefusalLog::kBurst);
  else
    Log(line);
}

void LogMessageRefusal(const CallerRights& who, MsgAct act, const std::string& what, const TMsgHeader* h) {
  const char* verb = "change";
  switch (act) {
    case MsgAct::Post: verb = "post"; break;
    case MsgAct::Reply: verb = "count a reply to"; break;
    case MsgAct::Receive: verb = "mark received"; break;
    case MsgAct::Change: verb = "change"; break;
    case MsgAct::Delete: verb = "delete"; break;
  }
  std::string line = "messages: " + who.name;
  if (who.userId != 0) line += " (user " + std::to_string(who.userId) + ")";
  line += std::string(" may not ") + verb + " " + what;
  if (!h) {
    LogRefusal(who, "messages", line + ", a private message of others");
    return;
  }
  auto user = [](int32_t id) { return id != 0 ? " (user " + std::to_string(id) + ")" : std::string(); };
  const char* rest = ", a holder of the right over every message and the system may";
  switch (act) {
    case MsgAct::Post:
      // With caller 7, a header from user 9 fails MayDo and is refused for its id; one from 7 or 0
      // passes, so only the name was at fault.
      if (who.MayDo(MsgAct::Post, *h)) {
        line += " in the name \"" + std::string(h->From.Name, strnlen(h->From.Name, sizeof h->From.Name)) +
                "\": only in its own, under which it is stored";
      } else {
        line += " as user " + std::to_string(h->From.UserId) + ": only as itself or as nobody (user 0)";
      }
      break;
    case MsgAct::Receive: line += ": only its addressee" + user(h->To.UserId) + rest; break;
    case MsgAct::Delete:
      line += ": only its author" + user(h->From.UserId) + ", its addressee" + user(h->To.UserId) + rest;
      break;
    default: line += ": only its author" + user(h->From.UserId) + rest; break;
  }
  LogRefusal(who, "messages", line);
}

}  // namespace qohost
