// echoedit: what the echo editors ("Edit Mail Echo", "Edit File Echo")
// decide, without Qt: the record's fields to the values of the controls and
// back, the passthru and conference rules, and the OK check.
//
// Save writes into the record it is given and touches nothing else, so the
// bytes no control shows (the security password among them, never shown)
// stay as read.
//
// The security label, the own-address text and the host names come from the
// system directory's files and the host (SecLabelAtLevel, AliasAddrText,
// HostConfName ...); the form reads them and hands them in.
#pragma once
#include <cstdint>
#include <string>

#include "databases/echorecs.h"

namespace echomgr {

// The dupe-check byte of an echo and of the configuration's default: bit 0
// stands for all three checks, so a byte with it reads as 15.
struct TDupeBoxes {
  bool Crc = false, Msgid = false, Path = false;
};
TDupeBoxes DupeBoxesOf(uint8_t value);
// 15, less the bit of each unchecked box and then bit 0.
uint8_t DupeByteOf(const TDupeBoxes& boxes);

inline constexpr const char* kNoConferenceSelected = "NO CONFERENCE SELECTED";
inline constexpr const char* kPrimaryAddress = "Use Primary Address";

// Which field the OK check sends the operator to.
enum class TEditField { None, Network, Tag, Conference, PassthruPath };
struct TEditCheck {
  TEditField Field = TEditField::None;
  std::string Message;
};

// What the General page of both editors shares.
struct TEchoGeneral {
  bool Active = true;
  bool Passthru = false;
  std::string Network;
  std::string Tag;
  std::string LoadedTag;     // the tag as stored: kept even when no tag could be stored so today
  std::string ConfText;      // eConf: the number, empty for none
  uint16_t Conference = kNoConference;
  std::string ConfLabel;     // lConf
  std::string SecLabel;      // the security list's text
  uint32_t SecFlags = 0;
  std::string Address;       // the echo / TIC address list's text
  bool FixExclude = false;   // fix flags bit 1
  bool ForceFix = false;     // bit 2
  bool AllZones = true;      // bit 4 clear

  // Checking "Passthru": no conference, eConf emptied. (eConf is enabled
  // only while Passthru is off.)
  void SetPassthru(bool on);
  // A non-empty eConf sets the conference to its number, 0 when not a number.
  void ConfTextChanged(const std::string& text);
  // The conference pick: number and name taken, "Passthru" off.
  void ConferencePicked(uint16_t number, const std::string& name);
  // The checks of OK in their order; noConfMessage differs by kind. A tag
  // other than the stored one must be one that may be stored (EchoTagProblem).
  TEditCheck Check(const char* noConfMessage) const;
};

class MailEchoEditModel : public TEchoGeneral {
 public:
  static constexpr const char* kNoConfMessage = "No Brakken Conference Selected for NON-PASSTHRU";

  int PrivateMail = 0, Attachments = 0;  // 0 follow the host, 1 yes, 2 no
  bool AllowRescan = false;              // fix flags bit 8
  TDupeBoxes Dupes;
  bool ImportPath = false, ImportSeenby = false;
  bool InCap = false, InUpper = false;
  bool ConvertPcb = false;
  bool AllowImport = true;               // deny bit 1 clear
  std::string Origin;
  bool AllowExport = true;               // deny bit 2 clear
  bool OutCap = false;

  // secLabel: SecLabelAtLevel of the level; address: AliasAddrText of the
  // AKA ("" for the primary address); confName: the host's name.
  void Load(const TMailEchoRec& rec, const std::string& secLabel, const std::string& address,
            const std::string& confName);
  // secLevel: SecLevelOfLabel of the label; aka: GetAkaNumber of the address
  // text (65535 when it is no AKA).
  void Save(TMailEchoRec& rec, uint16_t secLevel, uint16_t aka) const;
  TEditCheck Check() const { return TEchoGeneral::Check(kNoConfMessage); }
};

class FileEchoEditModel : public TEchoGeneral {
 public:
  static constexpr const char* kNoConfMessage = "No Brakken File Conference Selected for NON-PASSTHRU";

  std::string PassthruPath;
  std::string LoadedPassthruPath;

  void Load(const TFileEchoRec& rec, const std::string& secLabel, const std::string& address,
            const std::string& areaName);
  void Save(TFileEchoRec& rec, uint16_t secLevel, uint16_t aka) const;
  // As the mail echo's, then a passthru path other than the stored one must
  // fit and stay in its directory (EchoPathProblem).
  TEditCheck Check() const;
  // Picking a file area also empties the passthru path.
  void AreaPicked(uint16_t number, const std::string& name);
};

}  // namespace echomgr
