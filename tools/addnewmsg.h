// addnewmsg: storing one composed message. AddNewMessage turns the record the
// editor collected into a host message header and its text (FTN control lines,
// note lines of a copy, body, signature and tag line), then adds it to the host
// (with the autosave copy and the attachment upload) or puts it into the user's
// held-mail list.
//
// The host and the held-mail list are reached through two small interfaces, so
// the reader passes the client library and libholdsvc.so (TQoMsgStoreHost,
// THoldSvcList) and tests pass fakes.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "hostclient/qorecords.h"
#include "libs/holdsvc/holdtype.h"

// The store modes.
enum TStoreMode : int { kStoreNew = 0, kStoreReply = 1, kStoreEdit = 2, kStoreForward = 3 };

// What the editor collected (zeroed at each collection).
struct TNewMsgRec {
  std::string ToName, FromName, Subject;
  TFtnAddr Dest{}, Orig{};
  int32_t Attribute = 0;      // FidoFlags bits of the flag items
  std::string Attachment;     // local path of the file to attach; empty for none
  bool Private = false, Receipt = false;
  std::vector<std::string> Text;
  int32_t StoreCount = 0;     // messages stored from this collection
  int32_t SourceConf = 0, SourceId = 0, SourceReplyTo = 0;
  std::string SourceMsgId, SourceReply;  // with their Ctrl-A
  std::string SourceTo, SourceFrom;
  bool Hold = false;
};

// The host as the store needs it. Failing calls answer false with the host's
// status (or the system error of a copy) in Error.
class IMsgStoreHost {
 public:
  virtual ~IMsgStoreHost() = default;
  // False when the name is not a user (Rec is then left zero).
  virtual bool LookupName(const std::string& name, TUserNameRec& rec) = 0;
  // Adds the message; the host fills id and number into Header.
  virtual bool AddMessage(TMsgHeader& header, const std::string& text, uint32_t& error) = 0;
  // Copies a local file to the host attachment of (conference, id).
  virtual bool UploadAttachment(const std::string& localPath, int32_t conference, int32_t id, uint32_t& error) = 0;
  // The echo tossed into Conference: its tag and its own address (zone 0 when it
  // names none). False when there is no such echo or no echo database.
  virtual bool EchoOfConference(int32_t conference, std::string& tag, TFtnAddr& ownAddr) = 0;
};

// The user's held-mail list (the calls of libholdsvc.so).
class IHeldMailList {
 public:
  virtual ~IHeldMailList() = default;
  virtual void Prepare(HoldMailRecord& rec) = 0;
  virtual int32_t SaveMail(HoldMailRecord& rec, const std::vector<std::string>& lines) = 0;
  virtual int32_t SaveList() = 0;
  virtual int32_t LastError() = 0;
  virtual int32_t Count() = 0;
};

// Everything else the store reads: the target conference, the user, the settings.
struct TStoreContext {
  int32_t Conference = 0;
  std::string ConfName;
  int32_t ConfType = 0;        // TConfDesc 320: 3 netmail, 4 to 7 Internet
  int32_t UserId = 0;
  std::string UserName, UserTitle;
  TFtnAddr MainAddr{};
  bool ForceIntl = false;
  std::string ConfSignature, ConfTagLine;  // per conference; empty: the settings'
  std::string Signature, TagLine;
  int32_t AutoSaveConf = -1;   // -1: no autosave copy
};

// The MSGID serials written in this run: a serial written before is raised by one
// until it is new. Thread-safe; the process has one (Process()), tests their own.
class TMsgIdSerials {
 public:
  uint32_t Unique(uint32_t serial);
  static TMsgIdSerials& Process();

 private:
  std::mutex mutex_;
  std::set<uint32_t> written_;
};

class TAddNewMessage {
 public:
  // ShowError gets each report; HostError(context, status) the host's refusals.
  TAddNewMessage(IMsgStoreHost& host, IHeldMailList& hold, std::function<void(const std::string&)> showError,
                 std::function<void(const std::string&, uint32_t)> hostError,
                 TMsgIdSerials& serials = TMsgIdSerials::Process());

  // Stores Rec once into Ctx's conference: true when it is in the host or held.
  bool AddNewMessage(TNewMsgRec& rec, const TStoreContext& ctx, int mode, const std::string& note1 = {},
                     const std::string& note2 = {});

  // Appends a line (trailing blanks removed) / inserts one after the control lines.
  void AddTextLine(const std::string& line);
  void InsertTextLine(const std::string& line);

  const std::vector<std::string>& Text() const { return text_; }
  const TMsgHeader& Header() const { return header_; }
  // The last held record (the one a hold filled; zero after a failed hold).
  HoldMailRecord LastHeld{};

  // The text as the host stores it: lines joined by CR LF.
  static std::string JoinText(const std::vector<std::string>& lines);
  // The CRC the MSGID serial starts from: upper-cased from, to, subject, date text
  // and echo tag, taken as a short string.
  static uint32_t MsgIdCrc(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& date, const std::string& echoTag);

 private:
  void AddControlLines(const TNewMsgRec& rec, const TStoreContext& ctx, int mode, const std::string& echoTag);
  void AddSignature(const TNewMsgRec& rec, const TStoreContext& ctx);

  IMsgStoreHost& host_;
  IHeldMailList& hold_;
  TMsgIdSerials& serials_;
  std::function<void(const std::string&)> showError_;
  std::function<void(const std::string&, uint32_t)> hostError_;
  TMsgHeader header_{};
  std::vector<std::string> text_;
  size_t controlEnd_ = 0;  // lines of the control block
};

// The client library and the system's databases.
class TQoMsgStoreHost : public IMsgStoreHost {
 public:
  explicit TQoMsgStoreHost(std::string systemDir) : systemDir_(std::move(systemDir)) {}
  bool LookupName(const std::string& name, TUserNameRec& rec) override;
  bool AddMessage(TMsgHeader& header, const std::string& text, uint32_t& error) override;
  bool UploadAttachment(const std::string& localPath, int32_t conference, int32_t id, uint32_t& error) override;
  bool EchoOfConference(int32_t conference, std::string& tag, TFtnAddr& ownAddr) override;

 private:
  std::string systemDir_;
};

// libholdsvc.so's list (HoldInitList already called for the user's directory).
class THoldSvcList : public IHeldMailList {
 public:
  void Prepare(HoldMailRecord& rec) override;
  int32_t SaveMail(HoldMailRecord& rec, const std::vector<std::string>& lines) override;
  int32_t SaveList() override;
  int32_t LastError() override;
  int32_t Count() override;
};
