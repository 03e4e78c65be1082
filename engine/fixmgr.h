// FixLib: the areafix manager. TFixManager carries out the areafix (mail
// echoes, kind 1) and filefix (file echoes, kind 2) requests of one node
// against the suite's databases: it links and unlinks echoes, opens the node's
// account on its first link, asks the network's uplink for echoes the system
// does not carry (creating and dropping pass-through echoes on the way) and
// answers the account commands and reports. It neither parses request messages
// nor sends replies: the caller sets the manager up for the requesting node,
// calls one operation per request line or command and mails the reply text the
// operations wrote (lines end in CR LF).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/basclass.h"
#include "common/ftnaddr.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

class TFixManager : public TBasicProcessClass {
 public:
  static constexpr uint8_t kMail = 1;
  static constexpr uint8_t kFile = 2;

  TFixManager();
  ~TFixManager() override;

  uint8_t Kind = 0;             // set by OpenDatabases
  bool ShowPasswords = false;   // ReportNodeLinks says whether each node has a password
  std::string NetFilter;        // limits %QUERY to one network; empty or "*" for all
  TNodeBookRec NodeRec{};       // the requesting node (at least its address); a new account is written from it
  bool NodeKnown = false;       // the requesting node has a node book record

  bool LinkOpen = false;
  bool MailEchoOpen = false;
  bool FileEchoOpen = false;
  bool NodeOpen = false;
  bool MasterOpen = false;
  std::unique_ptr<TEchoLinkBase> LinkBase;
  std::unique_ptr<TMailEchoBase> MailEchoBase;
  std::unique_ptr<TFileEchoBase> FileEchoBase;
  std::unique_ptr<TNBBase> NodeBase;
  std::unique_ptr<TMasterEchoBase> MasterBase;

  std::string RequestDir;        // where the uplink request files go (the work directory)
  TFullAddr OwnAddr{};           // the system's main address
  std::string SysopName;         // written into uplink requests
  uint8_t DefaultDupeCheck = 0;  // dupe checks of a new pass-through mail echo

  // Opens the node book and, for kind 1, KZMLINK, the mail echoes and KZMNETDB
  // (kind 2: KZFLINK, the file echoes, KZFNETDB), all in the system directory.
  // True when all four opened; any other kind opens the node book only.
  bool OpenDatabases(uint8_t kind);
  void CloseDatabases();

  // One request line (+TAG, -TAG or TAG) of a mail or file echo; the reply
  // line goes to f.
  void MailEchoRequest(std::ostream& f, std::string_view line);
  void FileEchoRequest(std::ostream& f, std::string_view line);

  // %NODELINKS: line is the request line; its first word %NODELINKS is dropped.
  void ReportNodeLinks(std::ostream& f, std::string_view line);
  // %QUERY for the node with this address text.
  void ReportMailLinks(std::ostream& f, std::string_view addrText);
  void ReportFileLinks(std::ostream& f, std::string_view addrText);
  // %LIST for the requesting node.
  void ListMailEchoes(std::ostream& f);
  void ListFileEchoes(std::ostream& f);
  // Deletes every link of the node of the open kind (the account stays).
  void DeleteAccount(std::ostream& f, std::string_view addrText);
  // %ACTIVE (inactive false) and %INACTIVE (true).
  void SetAccountActive(std::ostream& f, std::string_view addrText, bool inactive);
  // 0 done; -1 the requesting node is not in the node book; -2 the node book is
  // not open; -3 no such archiver (SetArchiver) or the record was not written.
  int32_t SetArchiver(std::string_view archiver);
  // value 1 switches notifications on, 2 off.
  int32_t SetNotify(uint8_t value);
  // The master list's description of tag when the list holds it for network.
  void EchoDescription(std::string_view network, std::string_view tag, std::string& desc);

  // An empty line, 75 "-", the title, 75 "-", an empty line.
  static void WriteTitleBlock(std::ostream& f, std::string_view title);

 private:
  // Reads, changes and writes back the node account of addrText under the node
  // book's lock, so that a change another program made meanwhile is kept.
  // `change` answers false to leave the record alone. 0 written (node holds
  // the stored record), -1 no account, -3 not locked, refused or not written.
  int32_t ChangeNodeAccount(std::string_view addrText, const std::function<bool(TNodeBookRec&)>& change,
                            TNodeBookRec& node);

  template <typename Rec, typename Base>
  void EchoRequest(std::ostream& f, std::string_view line, Base* echoBase, uint8_t kind);
  template <typename Rec, typename Base>
  void ReportLinks(std::ostream& f, std::string_view addrText, Base* echoBase, uint8_t kind);
  template <typename Rec, typename Base>
  void ListEchoes(std::ostream& f, Base* echoBase, uint8_t kind);
  template <typename Rec>
  void NewPassThruEcho(std::ostream& f, const std::string& tag, const TNetworkRec& net, uint8_t kind);
  template <typename Rec>
  void UplinkRelease(const Rec& echo, uint8_t kind);

  bool Connect(std::ostream& f, const TSecurityRec& echoSec, std::string_view netName, std::string_view tag,
               bool indent, uint8_t kind);
  bool UplinkCheck(uint8_t kind, std::string_view tag, TNetworkRec& net);
  bool WriteUplinkRequest(const TNetworkRec& net, uint8_t kind, char sign, std::string_view tag);
  const TSecurityRec& NodeSecurity(uint8_t kind) const;
  uint32_t NodeOptions(uint8_t kind) const;
  std::string NetworkFile(uint8_t kind) const;
  void WriteEchoLine(std::ostream& f, char mark, std::string_view tag, const std::string& desc);
};
