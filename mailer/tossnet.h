// tossnet: the session tosser. A line tosses the packets it has just received
// (or the operator's Toss Packet) straight into the host, without waiting for
// the data processor: TossRcvdPackets runs the suite's tosser (TTossFix) over
// the line's work directory with the line's own configuration copy. Its log
// lines go to the line (window and KZW<n>.LOG); nodes are looked up in the node
// book of the system directory. Echomail of a session is not tossed here: it is
// held in *.EMP packets of the echo inbound, and the TOSSEMP semaphore asks the
// data processor to toss it. Areafix and filefix requests are answered into
// work files named after the remote (<remote hex name>.AF$ ...). Tossed packets
// are deleted; a packet whose toss broke off stays for the next toss, which
// resumes it behind its last handled message.
#pragma once
#include <memory>
#include <string>

#include "engine/tossfix.h"

struct TNodeRec;
class TNBBase;

class TTossRcvdPacket : public TTossFix {
 public:
  TTossRcvdPacket(const std::string& sysDir, const TKZConfig& cfg, TNodeRec& line);
  ~TTossRcvdPacket() override;

  // Slot 1: the line's log (level 50000).
  void WriteLog(const std::string& text) override;
  // Slot 13: the node book of the system directory.
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override;
  void ShowPacket(const std::string& fileName) override;

  TNodeRec& Line;

 private:
  std::unique_ptr<TNBBase> nodeBook_;
  bool nodeBookTried_ = false;
};

// Tosses every *.PKT of InDir (empty: the line's work directory). The answer
// is the tosser's "netmail forwarded" flag.
bool TossRcvdPackets(const std::string& InDir, TNodeRec& NodeRec);

// True when Dir holds an ARCmail bundle of any weekday (*.SU? *.MO? *.TU? *.WE?
// *.TH? *.FR? *.SA?, in that order, any case).
bool ArcMailExists(const std::string& Dir);

// Tests: called as each packet's toss begins (an exception it throws breaks the
// toss off as a failure inside the tosser would). nullptr: none.
using TTossNetPacketHook = void (*)(const std::string& packetFile);
void SetTossNetPacketHook(TTossNetPacketHook hook);
