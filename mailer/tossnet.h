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
  // The packet that authenticated an FTS-0001 session of the line (below).
  bool PktPasswordProved(const std::string& fileName, const TPktHeader& hdr) override;

  TNodeRec& Line;

 private:
  std::unique_ptr<TNBBase> nodeBook_;
  bool nodeBookTried_ = false;
};

// Tosses every *.PKT of InDir (empty: the line's work directory). The answer
// is the tosser's "netmail forwarded" flag.
bool TossRcvdPackets(const std::string& InDir, TNodeRec& NodeRec);

// The packet that authenticated an FTS-0001 session carries the node's
// session password, which the tosser would hold against its packet password.
// The session notes that packet in a directory beside the one it came into
// (SessionProofDir), where no remote can write: the address it proved and
// the file's identity (device, inode, size, time of its last change). A
// session tosser takes the packet's password when the note fits that very
// file, the node is the one noted and the header holds the node's session
// password; another packet with the session password (one sent in a batch,
// or by a later session without a password) is held to the packet password
// as always. Notes whose packet is gone or changed go after each toss.
//
// The directory beside PacketDir, named after it ("/x/WORK/" gives
// "/x/WORK.AUTH/"): the lines that share a work directory share it too.
std::string SessionProofDir(const std::string& packetDir);
// Notes Packet as proved for Address; false when the note could not be
// written (said in the line's log: the packet is then set aside as one with
// a wrong password, nothing lost).
bool NoteSessionProvedPacket(TNodeRec& line, const std::string& packet, const std::string& address);

// True when Dir holds an ARCmail bundle of any weekday (*.SU? *.MO? *.TU? *.WE?
// *.TH? *.FR? *.SA?, in that order, any case).
bool ArcMailExists(const std::string& Dir);

// Tests: called as each packet's toss begins (an exception it throws breaks the
// toss off as a failure inside the tosser would). nullptr: none.
using TTossNetPacketHook = void (*)(const std::string& packetFile);
void SetTossNetPacketHook(TTossNetPacketHook hook);
