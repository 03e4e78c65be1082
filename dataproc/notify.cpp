/*
 * Sends a netmail listing the linked mail echoes to each active node that asked for it and has
 * any, and gives the file echo run the same frame. MailEchoNotifyRun picks the nodes, gathers
 * their echoes, has BuildMailNotifyReport make the text and hands it to PostNotifyReport.
 * ActiveProcess is the shared state: a run starts only when it is empty, sets it, and must clear
 * it on the way out or no later run here would start.
 */
#include "dataproc/notify.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/llistlib.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/elinkdb.h"
#include "dataproc/dataproc.h"
#include "dataproc/dprocs.h"
#include "engine/tic/ticlib.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrvdata.h"
#include "kzversion.h"
#include "platform/lasterror.h"

namespace {

// Pads but never cuts: a text of 20 characters in a 15-wide column stays whole and pushes the rest
// of its line to the right.
std::string Pad(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  // At most N - 1 characters are copied and the rest is zeroed, so the field always ends in a
  // zero. In a field of 8, "KZ AreaFix" becomes "KZ Area".
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// Serials of this process: never two alike in a run, whatever the clock does.
uint32_t NextNotifySerial() {
  // Seeded once, at the first call. A clock of 0x65A00000 and process 0x1234 give 0x77940000, so
  // the first serial returned is 0x77940001.
  static uint32_t serial = static_cast<uint32_t>(::time(nullptr)) ^ (static_cast<uint32_t>(::getpid()) << 16);
  return ++serial;
}

}  // namespace

std::string NotifyPidText() { return std::string("KZECHO ") + KZ_VERSION_TEXT; }

TFtnAddr NotifyOwnAddress(const TNodeBookRec& node, const TFtnAddr& primary) {
  TFtnAddr own{};
  if (node.PacketAka != 0 && node.PacketAka != kAkaNone && AliasAddr(node.PacketAka, own)) return own;
  // Also reached when the packet AKA's lookup failed; setting own afresh drops whatever that call
  // may have left in it.
  own = primary;
  if (node.Addr.zone != primary.zone) {
    TAliasRec rec{};
    if (FindAkaForZone(node.Addr.zone, "", rec)) own = rec.Addr.address;
  }
  return own;
}

std::string BuildMailNotifyReport(const TNodeBookRec& node, const TFtnAddr& own, const std::vector<TNotifyEcho>& echoes,
                                  const std::vector<std::string>& tpl, uint32_t serial) {
  std::string t;
  auto put = [&t](const std::string& s) {
    t += s;
    t.push_back('\n');
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", serial);
  put("\x01PID: KZ/Win v3.0pr " + NotifyPidText());
  put(IntlKludgeText(node.Addr, own, false));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the F of FMPT is one. FLAGS below needs the same split; PID, TOPT and MSGID start with
  // letters that are not hex digits.
  if (own.point)
    put("\x01"
        "FMPT " +
        std::to_string(own.point));
  if (node.Addr.point) put("\x01TOPT " + std::to_string(node.Addr.point));
  put("\x01MSGID " + AddrToStr(own) + " " + hex);
  put((node.AreafixNotifyFlags & 4) ? "\x01"
                                      "FLAGS DIR"
                                    : "");
  for (const std::string& l : tpl) put(l);
  put(std::string(57, '='));
  put(" Mail echos currently linked for node " + AddrToStr(node.Addr));
  put(std::string(57, '='));
  put("");
  // 1 + 15 + 1 + 40 columns make 57, the width of the "=" bars above; change them together.
  const std::string heading = " " + Pad("NETWORK", 15) + " " + Pad("ECHO TAG", 40);
  put(heading);
  put(std::string(heading.size(), '-'));
  for (const TNotifyEcho& e : echoes) put(" " + Pad(e.first, 15) + " " + e.second);
  put("");
  put("--- Vantorim Ravelo/Win/Brakken5! v3.0pr");
  return t;
}

int32_t TDataProcessor::PostNotifyReport(const std::string& text, const TNotifyPost& post) {
  TMsgHeader h{};
  h.Conference = post.Conference;
  SetText(h.From.Name, "KZ AreaFix Manager");
  SetText(h.To.Name, "Sysop");
  SetText(h.Subject, "Mail Echo Notification Report");
  h.Private = -1;
  h.FtnOrig =
      THostFtnAddr{int16_t(post.From.zone), int16_t(post.From.net), int16_t(post.From.node), int16_t(post.From.point)};
  h.FtnDest = THostFtnAddr{int16_t(post.To.zone), int16_t(post.To.net), int16_t(post.To.node), int16_t(post.To.point)};
  h.FidoFlags = post.Flags;
  h.MsgSize = static_cast<int32_t>(text.size());
  if (!AddMessage(&h, text.c_str())) return -1;
  // Read back from the header that AddMessage was given by pointer. The caller takes 0 and up as
  // posted, which is why failure is -1.
  return h.MessageNumber;
}

bool TDataProcessor::MailEchoNotifyRun() {
  if (!ActiveProcess.empty()) return false;
  SetActiveProcess("Mail Echo Notification");
  LogAndPump("Processing KZ Mail Echo Notification System....");
  bool posted = false;
  try {
    // Checked before the databases are opened, so this way out has only the active process to
    // clear.
    if (Cfg.NetmailConference < 0) {
      LogLine("! No netmail conference in the configuration: no notification reports");
      SetActiveProcess("");
      return false;
    }
    DatabasesOpen = OpenRunDatabases();
    if (DatabasesOpen && NodeBook() && MailLinks()) {
      std::vector<TNodeBookRec> nodes;
      // The nodes are copied out first, so the link lookups and the posting begin only after the
      // walk has ended. If the walk breaks off, the nodes gathered so far are still served.
      const bool walked = NodeBook()->ForEach([&](int32_t, const TNodeBookRec& r) {
        if (!r.Inactive && !r.MailInactive && r.AreafixNotify) nodes.push_back(r);
        return true;
      });
      if (!walked) LogLine("! Node book walk stopped at a record it could not read");
      std::vector<std::string> tpl;
      ReadTextLines(SysDir + "mnotify.tpl", tpl, 255);
      for (const TNodeBookRec& node : nodes) {
        TStrList* list = nullptr;
        MailLinks()->GetNodeEchos(node.Addr, true, list);
        std::vector<TNotifyEcho> echoes;
        // The list keeps the network name as data and the tag as key. Both are copied into echoes,
        // so the list can be disposed of before the report is built.
        for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next) echoes.emplace_back(n->DataStr(), n->KeyStr());
        DisposeStrList(list);
        if (echoes.empty()) continue;
        char line[128];
        std::snprintf(line, sizeof line, " - Node: %s   Total Echos: %d", AddrToStr(node.Addr).c_str(),
                      int(echoes.size()));
        LogAndPump(line);
        TNotifyPost post;
        post.Conference = Cfg.NetmailConference;
        post.From = NotifyOwnAddress(node, Cfg.MainAddr.address);
        post.To = node.Addr;
        post.Flags = node.AreafixNotifyFlags;
        const std::string text = BuildMailNotifyReport(node, post.From, echoes, tpl, NextNotifySerial());
        // The report's work file, as other programs expect to find it while it is posted.
        const std::string work = WorkPath + "$notify.rpt";
        {
          // The stream closes at the end of this block, so the text is flushed before the post
          // begins.
          std::ofstream f(work, std::ios::binary | std::ios::trunc);
          f << text;
        }
        // Cleared so that the code in the error line below comes from this post and not from an
        // earlier call.
        plat::SetLastError(0);
        const int32_t num = PostNotifyReport(text, post);
        if (num >= 0) {
          LogAndPump(" # Netmail Message Posted Msg# " + std::to_string(num));
          posted = true;
        } else {
          char err[64];
          std::snprintf(err, sizeof err, " ! Error (%8X) Posting Notify Message)", plat::GetLastError());
          LogAndPump(err);
        }
        ::unlink(work.c_str());
      }
    }
  } catch (const std::exception& e) {
    LogLine(std::string("! Mail Echo Notification Exception Error: ") + e.what());
  }
  // Reached after an exception too, so the databases are closed and the process name is cleared
  // either way.
  CloseRunDatabases();
  AfterRun();
  SetActiveProcess("");
  return posted;
}

bool TDataProcessor::FileEchoNotifyRun() {
  if (!ActiveProcess.empty()) return false;
  SetActiveProcess("File Echo Notification");
  LogAndPump("Processing KZ File Echo Notification System....");
  bool result = false;
  try {
    // FileNotifyBody does the work. An exception leaves result false, which a caller cannot tell
    // from a refused start.
    result = FileNotifyBody();
  } catch (const std::exception& e) {
    LogLine(std::string("! File Echo Notification Exception Error: ") + e.what());
  }
  AfterRun();
  SetActiveProcess("");
  return result;
}
