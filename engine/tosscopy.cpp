// The copies of a message beside the host and the journal's notes: bad-mail
// packets of a toss under names no earlier file carries, every output file
// noted in the packet's journal before a message is written into it (so that
// a rerun takes back what an unfinished message wrote), a message that cannot
// be written stopping its packet, and each handled message noted in the
// journal (with the batch when posts are waiting).
#include "engine/tosspkt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "platform/clock.h"

using namespace tossparts;

void TTossPacket::NextPktBase() { pktBase_.clear(); }

// Taken when the packet first sets a message aside, not for every packet.
const std::string& TTossPacket::PktBase() {
  if (!pktBase_.empty()) return pktBase_;
  // A base no earlier bad-mail file of this directory carries, so that set-aside
  // messages of two packets never share a file.
  static uint32_t last = 0;
  uint32_t v = plat::GetTickCount();
  if (v <= last) v = last + 1;
  for (;; ++v) {
    const std::string base = Hex8(v);
    bool used = false;
    for (const char* ext : {".BMD", ".BOM", ".BDM", ".BDP", ".BDC", ".BEM", ".BNM"})
      used = used || (!BadMailPath.empty() && access((BadMailPath + base + ext).c_str(), F_OK) == 0);
    used = used || (!EchoInPath.empty() && access((EchoInPath + base + ".EMP").c_str(), F_OK) == 0);
    if (!used) break;
  }
  last = v;
  pktBase_ = Hex8(v);
  return pktBase_;
}

std::string TTossPacket::BadMailName(TBadMailReason reason) {
  const TBadMailPlace p = BadMailPlaceOf(reason);
  const std::string& dir = p.Where == TBadMailPlace::BadMail    ? BadMailPath
                           : p.Where == TBadMailPlace::UnSecure ? UnSecurePath
                                                                : EchoInPath;
  if (reason == TBadMailReason::NoImport || reason == TBadMailReason::AreafixSecurity)
    return dir + EchoBadMailBase(Pkt->EchoTag, plat::GetTickCount()) + "." + std::string(p.Ext);
  return dir + PktBase() + "." + std::string(p.Ext);
}

bool TTossPacket::SaveBadMsg(const std::string& fileName) {
  if (FilePathOf(fileName).empty()) {
    WriteError("! No directory configured for " + FileNameOf(fileName) + ": message not saved");
    return false;
  }
  if (!NoteOutput(fileName, true)) return false;
  if (!Pkt->AppendMsg(fileName)) {
    WriteError("! ERROR (" + std::to_string(Pkt->OutError) + ") saving message in " + fileName);
    placeFailed_ = true;
    return false;
  }
  return true;
}

// Notes in the journal that Path is about to take the current message, so a
// rerun after a kill can take it back; false (logged, the message not placed)
// when the note could not be written.
bool TTossPacket::NoteOutput(const std::string& path, bool packet) {
  // A file noted since the journal's last finished message goes back to that
  // first note on a rerun, which takes every later write with it.
  if (notedOutputs_.count(path)) return true;
  if (blockedOutputs_.count(path)) {
    // A killed toss's rerun will cut it back: what went in now would go with it.
    WriteError("! Toss journal: " + path + " waits for an interrupted toss to be run again; message not written");
    placeFailed_ = true;
    return false;
  }
  std::string err;
  // A packet this run already holds open is noted through its open file.
  uint64_t inode = 0, size = 0;
  uint8_t tail[2] = {0, 0};
  const bool held = packet && Pkt && Pkt->HeldOutState(path, inode, size, tail);
  TOutputNote note;
  const auto sentNoted = sent_.Active ? sent_.Noted.find(serial_) : sent_.Noted.end();
  if (held && sentNoted != sent_.Noted.end() && sentNoted->second.count(path)) {
    // The batch on its way noted this file before its own writes: until that
    // batch's entries are written its note takes these writes back too, and
    // this one is written behind them then (FinishSent).
    note.Size = size;
    note.Out.Kind = kOutExisting;
    note.Out.Inode = inode;
    if (size >= 2) std::memcpy(note.Out.Tail, tail, 2);
    note.Path = path;
    notedOutputs_.emplace(path, std::move(note));
    return true;
  }
  if (journal_ && (held ? journal_->AppendOutputHeld(path, inode, size, tail, err, &note)
                        : journal_->AppendOutput(path, packet, err, &note))) {
    notedOutputs_.emplace(path, std::move(note));
    return true;
  }
  WriteError("! Toss journal: " + (journal_ ? err : std::string("not open")) + "; message not written to " + path);
  placeFailed_ = true;
  return false;
}

// A message that could not be written where it belongs (a full disk, an
// unwritable directory) would be lost once the packet is deleted as tossed:
// the packet stops there and stays, and the next run takes that message again.
bool TTossPacket::WriteFailed(const std::string& what) {
  if (Pkt->OutError == 0) return false;
  WriteError("! ERROR (" + std::to_string(Pkt->OutError) + ") writing " + what);
  placeFailed_ = true;
  return true;
}

// Notes a handled message in the journal. False when the packet must stop:
// the message could not be placed, or the note could not be written (a kill
// after further posts would post them twice).
bool TTossPacket::MessageDone(uint64_t endPos) {
  if (!queued_.empty()) {
    if (!placeFailed_) {
      // Behind a message still waiting for the host: noted with the batch.
      pendingDone_.push_back({endPos, addedKey_ ? addedKeyValue_ : TDupeKey{}, addedKey_ ? kJrnKey : 0,
                              queuedThis_ ? int32_t(queued_.size() - 1) : -1, serial_, Pkt->MsgCount});
      ++curOpen_;
      // A full batch goes out while the next is read. Sending part batches
      // early cost more CPU in calls and hand-overs than it saved in waiting.
      if (queued_.size() < size_t(std::max(PostBatchSize, 1)) && queuedBytes_ < kQueuedBytesMax) return true;
      return SendAhead();
    }
    // The batch before this message is finished first.
    if (!FlushPosts(true)) return false;
  }
  // So is one still on its way: the journal's entries keep the packet's order.
  if (sent_.Active && !FinishSent(false)) return false;
  if (!placeFailed_ &&
      journal_->AppendDone(endPos, addedKeyValue_, addedKey_ ? kJrnKey : 0)) {
    notedOutputs_.clear();
    return true;
  }
  if (!placeFailed_) WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
  WriteError("! Packet stopped at message #" + std::to_string(Pkt->MsgCount) + "; it stays for a later run: " +
             CurrentPacket);
  // A key added for the message that was not placed would make it a dupe next time.
  if (placeFailed_ && addedKey_) keepDupeBase_ = true;
  Interrupted = true;
  return false;
}

// Kill the message or append it to its bad-mail file. True when the caller goes
// on with the next message (always, today).
bool TTossPacket::SetAside(TBadMailReason reason, bool kill) {
  if (!kill) SaveBadMsg(BadMailName(reason));
  return true;
}
