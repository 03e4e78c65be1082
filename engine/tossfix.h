// TossFix: TTossFix, the tosser every program actually tosses with. It turns
// netmail addressed to "AREAFIX" or "FILEFIX" into changes of the requesting
// node's echo links (through TFixManager) and a reply, bounces netmail for
// addresses missing from the nodelist through the message-return library
// kzretmsg, and answers the nodelist lookup of the forwarding step.
//
// Each request is answered into a work file of its own in WorkPath (the 583-byte
// request record, then the reply text; mode 0600: the record holds the packet
// password). After the toss CreateRequestReports posts the work files as reply
// netmail into the host and sends the uplink requests the manager wrote.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "databases/nbdb.h"
#include "databases/postlib.h"
#include "engine/tosspkt.h"

class TFixManager;

class TTossFix : public TTossPacket {
 public:
  TTossFix(const std::string& sysDir, const TKZConfig& cfg);
  ~TTossFix() override;

  TNodeBookRec RequestNode{};   // node book record of the requesting node (the message's origin)
  std::string DelayedXmpFile;   // set by BounceNewMail
  std::string SemaphorePath;    // set by the caller
  std::string RequestName;      // 8: base name of the request work file
  std::string HostAddrText;     // 60: own address of this run's replies (empty until the first request)
  uint8_t NewEchoDupeChecks = 0;
  bool InSession = false;       // set by the mailer's session tosser

  // The request of one message, as ProcessFixRequest takes it from the packet.
  struct TFixMessage {
    std::string ToName;
    std::string FromName;
    std::string Subject;
    std::string Text;
    TFtnAddr Orig{};
  };

  // Called for every netmail message of a packet; handles it when it is
  // addressed to AREAFIX or FILEFIX. Always 0.
  int32_t ProcessFixRequest() override;
  // The same for a message given apart from a packet (the packet's origin node
  // is NodeRec).
  int32_t HandleFixRequest(const TFixMessage& msg);
  // True when the bounce library took the current message.
  bool BounceNewMail() override;
  // True when addrText is in the compiled nodelist of NodeListPath.
  bool NodelistLookup(const std::string& addrText) override;

  // Posts every request work file as a reply and sends the uplink requests.
  // True when at least one reply was posted.
  bool CreateRequestReports();
  bool BuildReport(const std::string& workFile, const std::string& defaultSubject);
  // Posts every uplink request file WorkPath + mask; each is deleted afterwards
  // but one whose post failed, which goes again with the next run's replies.
  bool SendUplinkRequests(const std::string& mask);
  bool PostUplinkRequest(const std::string& fileName);
  // True when a delayed bounce message is waiting (it stays for a later run).
  bool ProcessDelayedXmp();

 protected:
  // Posts one prepared message; the host message number or 0. Tests replace it.
  virtual int32_t PostMessage(TPostMessage& post);

 private:
  std::string NewRequestName(const std::string& ext);
  void WriteReplyHead(std::ostream& f, const std::string& processor, const std::string& commandLine);
};
