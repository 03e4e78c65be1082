#include "databases/postlib.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/dosextra.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

constexpr uint32_t kContextNotInitialized = 0x20000002;

// Copies a NUL-ended parameter into a header field, cut to the field (which keeps
// its closing 0).
template <size_t N>
void Put(char (&field)[N], const char* text, size_t textCap) {
  std::memset(field, 0, N);
  const size_t n = strnlen(text, textCap);
  std::memcpy(field, text, n < N - 1 ? n : N - 1);
}

std::string Text(const char* field, size_t cap) { return std::string(field, strnlen(field, cap)); }

// When the message was written (UTC). The host refuses a message whose
// conference, From, To, subject and time equal a stored one's, so reports with
// one subject posted in a row get times that differ at least by one unit.
TFileTime PostTime() {
  static std::atomic<TFileTime> last{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(plat::Now().time_since_epoch()).count();
  TFileTime t = plat::FileTimeFromUnixNs(int64_t(ns));
  TFileTime prev = last.load();
  do {
    if (t <= prev) t = prev + 1;
  } while (!last.compare_exchange_weak(prev, t));
  return t;
}

std::string Fmt(const char* format, long long value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Logs the thread in again: a new context on the existing connection, connecting
// only when the process is not connected.
bool Relogin() {
  char server[64] = {0};
  if (GetConnectedServer(server, sizeof server) && server[0] != 0) {
    if (BrakkenServerCreateContext()) {
      if (LoginSystem()) return true;
      BrakkenServerDeleteContext();
    }
  }
  return HostLogin("");
}

}  // namespace

TPostMessage::TPostMessage() {
  std::memset(static_cast<void*>(&MsgHeader), 0, sizeof MsgHeader);
  ClearParams();
}

void TPostMessage::ClearParams() { std::memset(static_cast<void*>(&Params), 0, sizeof Params); }

void TPostMessage::BuildHeader() {
  std::memset(static_cast<void*>(&MsgHeader), 0, sizeof MsgHeader);
  MsgHeader.Conference = Params.PostConf;
  Put(MsgHeader.From.Name, Params.PostFrom, sizeof Params.PostFrom);
  ToFound = false;
  if (Params.PostTo[0] != 0) {
    TUserNameRec found;
    std::memset(static_cast<void*>(&found), 0, sizeof found);
    const std::string to = Text(Params.PostTo, sizeof Params.PostTo);
    ToFound = LookupName(to.c_str(), &found) != 0;
    if (ToFound) {
      MsgHeader.To.UserId = found.UserId;
      Put(MsgHeader.To.Title, found.Title, sizeof found.Title);
    }
  }
  Put(MsgHeader.To.Name, Params.PostTo, sizeof Params.PostTo);
  Put(MsgHeader.Subject, Params.PostSubject, sizeof Params.PostSubject);
  Put(MsgHeader.Network, Params.PostNetwork, sizeof Params.PostNetwork);
  Put(MsgHeader.Attachment, Params.PostAttach, sizeof Params.PostAttach);
  MsgHeader.Private = Params.PostPrivate ? -1 : 0;
  MsgHeader.Reference = Params.PostReplyTo;
  const TFtnAddr orig = Params.PostOrigAddr, dest = Params.PostDestAddr;
  MsgHeader.FtnOrig = THostFtnAddr{int16_t(orig.zone), int16_t(orig.net), int16_t(orig.node), int16_t(orig.point)};
  MsgHeader.FtnDest = THostFtnAddr{int16_t(dest.zone), int16_t(dest.net), int16_t(dest.node), int16_t(dest.point)};
  MsgHeader.FidoFlags = static_cast<int32_t>(uint32_t(Params.PostFtnFlags));
  MsgHeader.MessageTime = PostTime();
}

int32_t TPostMessage::PostFile() {
  try {
    // The addressee is looked up on the host: a thread whose context an earlier
    // post ended logs in first, so a known addressee is never posted to as user 0.
    if (!Params.PostSkip && Params.PostTo[0] != 0 && GetBrakkenThreadContext() == nullptr) Relogin();
    BuildHeader();
    if (Params.PostSkip) return 0;
    std::vector<char> buf;
    size_t bufSize = 0, count = 0;
    const std::string fileName = Text(Params.PostFileName, sizeof Params.PostFileName);
    if (!LoadFileBuf(fileName, buf, bufSize, count)) {
      WriteLog("! ERROR (" + std::to_string(plat::GetLastError()) + ") Reading Post File)");
      return 0;
    }
    std::string text(buf.data(), count);
    if (Params.PostPrepareText) PrepareMsgText(text, 79, true);
    MsgHeader.MsgSize = static_cast<int32_t>(text.size());

    int32_t result = 0;
    for (int round = 1;; ++round) {
      if (AddMessage(&MsgHeader, text.c_str())) {
        const int32_t number = MsgHeader.MessageNumber;
        WriteLog("- Message Posted in Conf# " + std::to_string(MsgHeader.Conference) + " Msg# " +
                 std::to_string(number));
        result = number;
        break;
      }
      const uint32_t status = plat::GetLastError();
      // No context on this thread: log in (connecting only when not connected)
      // and add again, a bounded number of times.
      if (status == kContextNotInitialized && round < kMaxPostRounds) {
        Relogin();
        continue;
      }
      char line[64];
      std::snprintf(line, sizeof line, "! BRAKKEN! ERROR (%8X) Posting Message : ", status);
      WriteLog(line + HostErrorText(status) + " ");
      WriteLog(Fmt("! Conference : %lld ", MsgHeader.Conference));
      WriteLog("! Post File  : " + fileName + " ");
      WriteLog("! From Whom  : " + Text(Params.PostFrom, sizeof Params.PostFrom) + " ");
      WriteLog("! To Whom    : " + Text(Params.PostTo, sizeof Params.PostTo) + " ");
      WriteLog("! Subject    : " + Text(Params.PostSubject, sizeof Params.PostSubject) + " ");
      break;
    }
    HostLogout("");
    return result;
  } catch (...) {
    WriteLog("! Exception Error Post Message ");
    throw;
  }
}
