// The echo scanner's batch steps: the packets of a batch written out in one
// write each, a batch opened in the scan journal with the packets it is about
// to write into, a batch taken back (its packets cut back, the conference's
// position where it was) when it could not be finished, its messages marked
// Sent in host batches once their packets are whole, and what a killed scan
// left in the journal settled at the start of the next one. The walk over the
// host's messages and the journal file itself are scanbatch's; the scanner is
// declared in engine/echoscan.h.
#include "engine/echoscan.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/qoserror.h"
#include "engine/scanbatch.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"

namespace {

constexpr int32_t kFlagSent = 2048;

std::string ErrorText(uint32_t st) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8X", st);
  return std::string("! Error (") + buf + ") " + HostErrorText(st);
}

}  // namespace

uint32_t TEchoScanner::FlushPacket(TOpenPacket& p) {
  if (p.Pending.empty()) return 0;
  p.Pending.append(2, '\0');
  const uint32_t err = p.File.WriteAt(p.DiskEnd, p.Pending.data(), p.Pending.size());
  p.Pending.clear();
  if (err != 0) {
    WriteError("! I/O ERROR " + std::to_string(err) + " WRITING PKT " + PacketDir + p.Name);
    if (batchWriteError_ == 0) batchWriteError_ = err;
    return err;
  }
  p.DiskEnd = p.End;
  return 0;
}

uint32_t TEchoScanner::BeginBatch(int32_t conf, int32_t prevNum, int32_t prevId) {
  if (journalStuck_ != 0) return journalStuck_;
  if (const uint32_t err = journal_.Begin(conf)) return err;
  batchDownlinks_ = downlinks_;
  batchPackets_.clear();
  batchPrevNum_ = prevNum;
  batchPrevId_ = prevId;
  batchPacked_ = 0;
  batchWriteError_ = 0;
  return 0;
}

void TEchoScanner::TakeBackBatch() {
  WriteError("! Critical Error (" + std::to_string(batchWriteError_) + ") writing the packets: the last " +
             std::to_string(batchPacked_) + " message(s) are taken back out of them for the next scan");
  for (const TBatchPacket& b : batchPackets_) {
    if (b.Index < packets_.size() && packets_[b.Index].File.IsOpen() && packets_[b.Index].Name == b.Name) {
      TOpenPacket& p = packets_[b.Index];
      p.Pending.clear();
      p.File.Close();
      --packetsOpen_;
    }
    if (const uint32_t err = CutPacketBack(PacketDir + b.Name, b.Before)) {
      WriteError("! I/O Error (" + std::to_string(err) + ") cutting back " + PacketDir + b.Name +
                 "; the scan journal " + journal_.Path() + " stays for the next scan");
      if (journalStuck_ == 0) journalStuck_ = err;
    }
  }
  if (batchDownlinks_.size() == downlinks_.size()) {
    downlinks_ = batchDownlinks_;
    for (size_t i = 0; i < downlinks_.size(); ++i) WriteDownlink(i);
  }
  MsgsPacked -= batchPacked_;
  sentPending_.clear();
  batchPackets_.clear();
  batchPacked_ = 0;
  batchWriteError_ = 0;
  // The pointer stays before the batch's first message (or an earlier stop).
  if (!RescanMode && (!StopFlag || batchPrevNum_ < StopNum)) {
    StopFlag = true;
    StopNum = batchPrevNum_;
    StopId = batchPrevId_;
  }
  // A packet that could not be cut back keeps the journal, and this run
  // writes no further batch: the next scan cuts it (the marks never went out).
  if (journalStuck_ != 0)
    journal_.Abandon();
  else if (const uint32_t err = journal_.End())
    WriteError("! I/O Error (" + std::to_string(err) + ") emptying the scan journal " + journal_.Path());
}

bool TEchoScanner::MarkPendingSent() {
  // The batch's bytes reach the packets before the marks go out.
  for (TOpenPacket& p : packets_)
    if (p.File.IsOpen()) FlushPacket(p);
  if (batchWriteError_ != 0) {
    TakeBackBatch();
    return false;
  }
  batchPackets_.clear();
  batchPacked_ = 0;
  if (sentPending_.empty()) {
    if (const uint32_t err = journal_.End())
      WriteError("! I/O Error (" + std::to_string(err) + ") emptying the scan journal " + journal_.Path());
    return true;
  }
  const int32_t conf = sentPending_.front().Conference;
  std::vector<int32_t> ids;
  ids.reserve(sentPending_.size());
  for (const TMsgHeader& h : sentPending_) ids.push_back(h.MessageId);
  if (const uint32_t err = journal_.NoteIds(ids)) {
    // Without the ids the next run would cut marked messages out of their
    // packets: the batch stays written and the journal is emptied instead.
    WriteError("! I/O Error (" + std::to_string(err) + ") writing the scan journal " + journal_.Path());
    if (const uint32_t e2 = journal_.End())
      WriteError("! I/O Error (" + std::to_string(e2) + ") emptying the scan journal " + journal_.Path());
  }
  if (Verbosity >= 2) WriteLog("- Marking " + std::to_string(ids.size()) + " message(s) of Conf# " + std::to_string(conf) + " sent");
  std::vector<uint32_t> statuses(ids.size(), 0);
  int32_t r = -1;
  if (markBatches_) {
    r = MarkMessagesSent(conf, int32_t(ids.size()), ids.data(), statuses.data());
    if (r < 0) markBatches_ = false;
  }
  if (r == 0) {
    const uint32_t st = plat::GetLastError();
    std::fill(statuses.begin(), statuses.end(), st);
  } else if (r < 0) {
    // A host without the batch call: one call a message.
    for (size_t i = 0; i < sentPending_.size(); ++i) {
      TMsgHeader& h = sentPending_[i];
      h.FidoFlags |= kFlagSent;
      statuses[i] = UpdateMessageFidoInfo(&h) ? 0 : plat::GetLastError();
    }
  }
  for (size_t i = 0; i < sentPending_.size(); ++i)
    if (statuses[i] != 0)
      WriteError(ErrorText(statuses[i]) + " : Marking Msg# " + std::to_string(sentPending_[i].MessageNumber) + " Sent");
  sentPending_.clear();
  if (const uint32_t err = journal_.End())
    WriteError("! I/O Error (" + std::to_string(err) + ") emptying the scan journal " + journal_.Path());
  return true;
}

bool TEchoScanner::SettleJournal() {
  TScanJournal::TLeftOver left;
  std::string error;
  if (!journal_.ReadLeftOver(left, error)) {
    if (error.empty()) return true;
    WriteError("! Scan journal: " + error);
    return false;
  }
  if (!left.Ids.empty()) {
    // The batch was written whole: only its marks may be missing.
    for (size_t at = 0; at < left.Ids.size(); at += qoproc::kMarkBatchMessages) {
      const size_t n = std::min<size_t>(qoproc::kMarkBatchMessages, left.Ids.size() - at);
      std::vector<uint32_t> statuses(n, 0);
      int32_t r = markBatches_ ? MarkMessagesSent(left.Conf, int32_t(n), left.Ids.data() + at, statuses.data()) : -1;
      if (r < 0) {
        markBatches_ = false;
        r = 1;
        for (size_t i = 0; i < n && r == 1; ++i) {
          TMsgHeader h{};
          if (!GetMessageById(left.Conf, left.Ids[at + i], &h)) continue;  // gone meanwhile
          h.FidoFlags |= kFlagSent;
          if (!UpdateMessageFidoInfo(&h)) r = 0;
        }
      }
      if (r != 1) {
        const uint32_t st = plat::GetLastError();
        WriteError(ErrorText(st) + " : the Sent marks of " + std::to_string(left.Ids.size()) + " exported message(s) of Conf# " +
                   std::to_string(left.Conf) + " left by an earlier scan could not be sent; they wait in " + journal_.Path());
        return false;
      }
    }
    WriteLog("- Scan journal: " + std::to_string(left.Ids.size()) + " message(s) of Conf# " + std::to_string(left.Conf) +
             " exported by an earlier scan marked sent");
  } else {
    // The batch's marks never went out: its copies come out of the packets
    // and the next walk exports those messages once.
    for (const TScanJournal::TLeftOver::TPacket& p : left.Packets) {
      if (const uint32_t err = CutPacketBack(PacketDir + p.Name, p.Before)) {
        WriteError("! I/O Error (" + std::to_string(err) + ") cutting back " + PacketDir + p.Name +
                   " after an unfinished scan; the scan journal " + journal_.Path() + " stays");
        return false;
      }
    }
    WriteLog("- Scan journal: an unfinished batch taken back out of " + std::to_string(left.Packets.size()) +
             " packet(s)");
  }
  if (const uint32_t err = journal_.Clear()) {
    WriteError("! I/O Error (" + std::to_string(err) + ") removing the scan journal " + journal_.Path());
    return false;
  }
  return true;
}
