// nodeedit: what the node editor ("Edit Node", TNodeMgrEditForm) and the global
// node change ("Global Edit", TNodeMgrEditGlobalForm) decide, without Qt.
//
// NodeEditModel holds the values of the editor's controls: Load takes them
// from a 732-byte node book record, Store writes them back and touches nothing
// else (every byte of the record that no control shows stays as read; a text
// that was not changed keeps its bytes). NodeGlobalEditModel holds the global
// change's switches, three-state boxes and flag modes, and Apply changes one
// record by them.
//
// The drop-down lists (own addresses, archivers, security labels) are handed
// in as TNodeEditLists, filled by the form with the shared list fillers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "databases/nbdb.h"
#include "databases/seclib.h"

// The drop-down lists of both dialogs.
struct TNodeEditLists {
  static constexpr const char* kPrimaryAddress = "Use Primary Address";
  std::vector<std::string> Akas;        // kPrimaryAddress, then every active own address
  std::vector<std::string> Archivers;   // "TAG  description" of every active archiver
  std::vector<TSecValueRec> SecValues;  // KZDSECV.DAT in file order (their labels are shown)

  // KZDSECV.DAT of systemDir (with its closing "/").
  void ReadSecValues(const std::string& systemDir);

  // The entry showing an own address number (0 and 65535: the primary
  // address); -1 when it is not listed.
  int AkaIndexOf(uint16_t akaNumber) const;
  // The number stored for an entry: 65535 for the primary address.
  uint16_t AkaNumberAt(int index) const;
  // The archiver tag of an entry ("" for none); the entry whose tag is tag
  // (any case), -1 when none.
  std::string ArchiverTagAt(int index) const;
  int ArchiverIndexOf(const std::string& tag) const;
  // The label whose level is level (the first in file order); -1 when none.
  int SecIndexOf(uint16_t level) const;
};

// The shared outbound flag bits the dialogs show.
enum : uint16_t {
  kOutHold = 1,
  kOutImmed = 2,
  kOutDirect = 4,
  kOutKillSent = 16,
  kOutKillFile = 32,
  kOutCrash = 1024,
  kOutTruncate = 0x4000,
};

// "Crash", "Hold", "Immediate"; "Kill File When Sent", "Truncate File When
// Sent" (echomail bundles and TIC files).
struct TOutboundBoxes {
  bool Crash = false, Hold = false, Immed = false, KillFile = false, Truncate = false;
  static TOutboundBoxes Of(uint16_t flags);
  // The word with these five bits set or cleared, the others as they were.
  uint16_t Into(uint16_t flags) const;
};

// The notification flags: "Crash", "Hold", "Immediate", "Direct Mail", "Kill
// when sent".
struct TNotifyBoxes {
  bool Crash = false, Hold = false, Immed = false, Direct = false, KillSent = false;
  static TNotifyBoxes Of(uint16_t flags);
  uint16_t Into(uint16_t flags) const;
};

// "Poll Handshake Method" (connect methods byte: 1 all, 2 EMSI, 4 WaZOO, 8
// DietIFNA, 16 FTS-0001; 0 is read as 31). While "Try All Methods" is checked
// the four others are checked (and disabled).
struct TMethodBoxes {
  bool All = true, Emsi = true, Wazoo = true, DietIfna = true, Fts1 = true;
  static TMethodBoxes Of(uint8_t methods);
  uint8_t Value() const;
};

class NodeEditModel {
 public:
  static constexpr const char* kInvalidAddress = "Invalid Node FTN address. Format is ZONE:NET/ADDRESS";
  // "MMM DD YYYY, HH:MM" (English months); empty for 0.
  static std::string LinkDateText(uint32_t stamp);

  bool NewNode = false;  // set by the caller: the password fill-in below

  // "General"
  bool ActiveNode = true, ActiveML = true, ActiveFL = true;
  std::string Address, SysopName, Phone, SessPwd, SpecialDir;
  // "Outbound Mail Options"
  TMethodBoxes Methods;
  int PktAka = -1;  // index in the lists' Akas
  std::string PktPwd;
  int PktArch = -1;  // index in the lists' Archivers
  TOutboundBoxes Outbound;
  std::string DateLinkedAF;
  // "Areafix Options"
  std::string AfixPwd;
  int AfixSec = -1;  // index in the lists' SecValues
  uint32_t AfixFlags = 0;
  bool AllowRescan = false, AllZones = true, AfNotify = false;
  TNotifyBoxes AfNotifyFlags;
  // "FileFix Options"
  std::string DateLinkedFF;
  std::string FfixPwd;
  int FfixSec = -1;
  uint32_t FfixFlags = 0;
  bool FfNotify = false;
  TNotifyBoxes FfNotifyFlags;
  // "Tic Options"
  int TicAka = -1;
  std::string TicPwd;
  int TicArch = -1;
  TOutboundBoxes TicFlags;
  // "Internet Options"
  std::string ExportPath, ImportPath;

  // The record's values into the controls. An empty archiver id is shown (and
  // will be written) as the tag of the older archiver number (ArchiverTagOf).
  void Load(const TNodeBookRec& rec, const TNodeEditLists& lists);
  // The controls into rec (the record Load was given, or a copy of it).
  void Store(TNodeBookRec& rec, const TNodeEditLists& lists) const;

  // Leaving "Session Password": for a new node, the first time a session
  // password is there, each empty areafix, filefix and TIC password takes it.
  // True when that happened now.
  bool SessionPasswordExit();

  // The OK check: the address text must be an address of the one parser's
  // strict form.
  bool AddressValid() const;

  // Every OK check in the order of the sheets: the address, then each text
  // that must fit its field (refused, never cut) and the inbound directory,
  // which must be a plain directory name. The first refused control, with
  // its message in error (a password's value is never repeated); None when
  // all are good.
  enum class TField {
    None, Address, SysopName, Phone, SessPwd, SpecialDir, PktPwd, AfixPwd, FfixPwd, TicPwd, ExportPath, ImportPath
  };
  TField Check(std::string& error) const;

 private:
  std::string loadedAddress_;
  std::string pktArchId_, ticArchId_;  // the ids as shown (derived when empty)
  bool passwordsFilled_ = false;
};

// A three-state box of the global change: grayed leaves the field alone.
enum class TTriState { Grayed, Checked, Unchecked };

class NodeGlobalEditModel {
 public:
  TTriState ActiveNode = TTriState::Grayed, ActiveML = TTriState::Grayed, ActiveFL = TTriState::Grayed;
  // "Change Poll Handshake Method"
  bool ChangeMethods = false;
  TMethodBoxes Methods;
  // "Outbound Options": the bundle flag word replaced by the five boxes.
  bool ChangeOutbound = false;
  TOutboundBoxes Outbound;
  // "Mail Packet AKA Address", "Mail Compression Mehtod"
  bool ChangePktAka = false;
  uint16_t PktAka = 0xFFFF;
  bool ChangePktArch = false;
  std::string PktArch;  // empty when none is selected
  // Areafix
  TTriState AllowRescan = TTriState::Grayed, AllZones = TTriState::Grayed, AfNotify = TTriState::Grayed;
  bool ChangeAfNotifyFlags = false;
  TNotifyBoxes AfNotifyFlags;
  bool ChangeAfixLevel = false;
  uint16_t AfixLevel = 0;
  bool ChangeAfixFlags = false;
  uint32_t AfixFlags = 0;
  int AfixFlagsMode = 0;  // TFlagsChangeMode
  // Filefix
  TTriState FfNotify = TTriState::Grayed;
  bool ChangeFfNotifyFlags = false;
  TNotifyBoxes FfNotifyFlags;
  bool ChangeFfixLevel = false;
  uint16_t FfixLevel = 0;
  bool ChangeFfixFlags = false;
  uint32_t FfixFlags = 0;
  int FfixFlagsMode = 0;
  // TIC
  bool ChangeTicFlags = false;
  TOutboundBoxes TicFlags;
  bool ChangeTicAka = false;
  uint16_t TicAka = 0xFFFF;
  bool ChangeTicArch = false;
  std::string TicArch;

  // The switched-on changes applied to one node.
  void Apply(TNodeBookRec& rec) const;
};
