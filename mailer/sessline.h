// The session part of a line: the fields of the line record that the
// handshakes (EMSI, YooHoo) and the Bark requests read and write, and the
// services they call outside the mailer (line window, node book, nodelist,
// AKA list, file request lookup) as small interfaces. The line record embeds
// this part; tests fill it directly and give test doubles for the services.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "mailer/apport.h"
#include "mailer/emsifunc.h"
#include "mailer/linecore.h"

// Where a line's log and status lines go (the line window; a test collects them).
class ILineSink {
 public:
  virtual ~ILineSink() = default;
  // A status line of the session log (detail level 50000) in a colour.
  virtual void Status(const std::string& text, int32_t colour) = 0;
  // An error line (red).
  virtual void Error(const std::string& text) = 0;
};

// What the node book holds for a remote.
struct TNodeBookInfo {
  std::string Address;          // the address the entry was found under
  std::string SessionPassword;  // at most 20 characters
  std::string SpecialInbound;   // at most 80 characters
  uint8_t SessionTypes = 0;
  std::string PacketPassword{};  // at most 8 characters ({}: initialisers without it stay warning-free)
};

// What the nodelist holds for a remote (fields of the nodelist entry read here).
struct TNodelistIdent {
  uint16_t Zone = 0;
  std::string SystemName;
  std::string Location;
  std::string Sysop;
  std::string Phone;
  uint16_t NodeFlags = 0;       // 32 unpublished, 64 down or hold, 256 secured
  uint16_t Cost = 0;            // cents per minute of a call
  bool LocalNumber = false;     // the dial translation made the number local
};

// The lookups of a session outside the mailer: the node book, the compiled
// nodelist and this system's AKA list.
class ISessionDirectory {
 public:
  virtual ~ISessionDirectory() = default;
  // The first address of the blank-separated list that has a node book entry.
  virtual bool LookupNodeBook(const std::string& addressList, TNodeBookInfo& info) = 0;
  // The nodelist entry of an address (text without domain).
  virtual bool FindNodelistEntry(const std::string& address, TNodelistIdent& entry) = 0;
  // Every AKA as text, blank-separated (without the main address).
  virtual std::string AkaAddressList() = 0;
  // The AKAs ordered for a remote: the one matching it first; at most limit characters.
  virtual std::string BuildAkaList(const std::string& remoteAddress, size_t limit) = 0;
  // An AKA of a zone (and domain, when not empty).
  virtual bool FindAkaForZone(uint16_t zone, const std::string& domain, TFullAddr& aka) = 0;
};

// The file request lookup that serves Bark requests: the files one request
// line names, and the response text for it.
class IRequestLookup {
 public:
  virtual ~IRequestLookup() = default;
  // Adds the files found for the request line (full paths) to files and the
  // report lines to response; false when nothing matched.
  virtual bool FindRequest(const std::string& requestLine, std::vector<std::string>& files,
                           std::vector<std::string>& response) = 0;
};

// Session-types bits.
enum : uint8_t { kStAll = 1, kStEmsi = 2, kStWazoo = 4, kStDietIfna = 8, kStFts = 16 };

// Port, HostNode, ConnectRate, ConnectText, VerboseLog, SpecialInbound,
// RemoteZedZap, RemoteAddrText and ReceivedPkt are the line's shared fields.
struct TSessionLine : virtual TLineCore {
  // ---- the line ----
  TKZConfig Cfg{};              // the line's copy of the configuration record
  std::atomic<bool> AbortRequest{false};
  bool Dialing = false;
  bool FreqAllowed = true;      // event switches
  bool PresentAkas = true;
  std::string PollAddress;
  int16_t State = 0;

  // ---- the session ----
  uint8_t RemoteKind = 0;
  uint8_t CallSessionTypes = 0;
  uint8_t HelloOut[128] = {};
  uint8_t HelloIn[128] = {};
  TFtnAddr RemoteAddr{};
  TNodeBookInfo RemoteNodeBook;
  TNodelistIdent NodelistEntry;
  TEmsiData RemoteEmsi{};
  std::string RemotePassword;   // the remote's password whole (the EMSI field holds 10)
  TFullAddr RemoteHelloAddr{};
  std::string RemoteHexName;
  bool RemoteAcceptsFreq = true;
  bool DietIfnaAnswer = false;
  bool RemoteSameProduct = false;
  bool PasswordFailed = false;
  bool RemoteListed = false;
  bool LimitedSession = false;
  // The remote proved the addresses now in RemoteEmsi.AddressList, and there
  // is at least one (KeepProvenAddresses): the handshake's (or its mail
  // packet's) password check passed, and each is in the node book or the
  // nodelist, or is the address this line dialled. Cleared whenever the
  // remote's identity is taken anew; only a proven remote's polls end.
  bool RemoteProven = false;
  std::string SessionPassword;  // at most 20
  TEmsiData LocalEmsi{};
  TFullAddr OwnAddress{};
  std::string OwnAddressText;   // at most 60
  TFtnAddr OwnFtnAddr{};
  bool HadOutbound = false;
  bool SessionSentRequest = false;  // our file request went to the remote in this session
  bool EmsiAllowed = true;
  bool WazooAllowed = true;
  bool FtsAllowed = true;
  bool DietIfnaAllowed = true;
  bool BatchMode3 = false;
  bool XferOption2 = false;
  bool XferOption3 = false;
  bool XferZedZap = false;
  bool GenericHello = false;
  bool HelloDropLogged = false;
  int32_t SessionCounter = 0;

  // ---- services ----
  ILineSink* Sink = nullptr;
  ISessionDirectory* Directory = nullptr;
  IRequestLookup* Requests = nullptr;

  // Configuration switches by the names the sessions use.
  bool AnswerMailer() const { return Cfg.EnableMailer != 0; }
  bool AllowHumans() const { return Cfg.AllowHumans != 0; }
  bool SecureNodelist() const { return Cfg.SecuredSystem != 0; }
  bool AkasForRemote() const { return Cfg.MatchAkas != 0; }
  bool ZedZapEnabled() const { return Cfg.Zmodem8K != 0; }
  bool XferLogFlag() const { return Cfg.TransferLogs != 0; }
  uint8_t AnswerSessionTypes() const { return Cfg.HandshakeMethods; }
  bool GenericHelloCfg() const { return Cfg.UseUnknownWazooCode != 0; }
  bool EndOnBadPassword() const { return Cfg.ForceSessionPwd != 0; }
  bool FreqEnabled() const { return Cfg.AllowFileRequests != 0; }     // 3425
  int32_t FreqMinRate() const { return Cfg.FreqMinSpeed; }            // 3442
  std::string WorkPath() const { return Cfg.WorkPath.str(); }         // 590

  // Output to the sink (nothing when none is set).
  void Status(const std::string& text, int32_t colour = kClWhite);
  void Error(const std::string& text);
  // The abort request of the line or of its port.
  bool Aborted() const;
  // The carrier of the port (false without a port).
  bool Carrier() const;
};

// Reading one byte within a time while watching carrier and abort: the byte,
// or one of the answers below.
enum : int { kReadTimeout = -1, kReadNoCarrier = -2, kReadAborted = -3 };
int SessReadByte(TSessionLine& line, int32_t ticks);
// Looks at the next byte without taking it (same answers).
int SessPeekByte(TSessionLine& line, int32_t ticks);
// Sends bytes with an output time-out; false on a port error.
bool SessSend(TSessionLine& line, std::string_view bytes, int32_t ticks = 182);
