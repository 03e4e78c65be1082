// fidosetup: what "General Fidonet Mailer Setup" (TFidoSetupForm) and its alias
// editor (TAkaEditForm) decide, without Qt.
//
// The mailer fields of the configuration record go to texts and switches and
// back: addresses as text with their domain; the handshake byte is shown as all
// methods with automatic detection when it is 0 or has bit 0x1, and rebuilt
// from the five boxes; the caller-id byte from its two boxes; the numbers fall
// back to the dialog's defaults (10, 60 and 0) when they are no number.
//
// The own addresses of KZALIAS.DAT are a flat table of TAliasRec. A new alias
// gets 1 + the highest number found in the file, given while the dialog is
// open, or still named by any record AkaReferences reads, so that a number an
// event, announcement, network, echo or node still holds never goes to another
// address. Deleting an alias that is still named asks first, naming the files;
// a file that could not be checked is named too, and the operator decides.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "config/core/flattable.h"
#include "databases/aliaslib.h"

class FidoSetupModel {
 public:
  // ---- the configuration fields ---------------------------------------------------
  std::string PrimaryAddress, BossAddress;
  std::string SysopName, SystemName, Location, Phone, EmsiFlags;

  // The switches, each a byte of the record; the form makes one check box each.
  enum TSwitch {
    swEnableMailer, swAllowHumans, swSecured, swPresentAkas, swForceAreafixPwd, swForceFilefixPwd,
    swResponseCopies, swMatchAkas, swZmodem8K, swZmodemRecovery, swOverwriteNewer, swOverwriteDifferent,
    swTransferLogs, swUnknownWazooCode, swForceSessionPwd, kSwitchCount
  };
  struct TSwitchInfo {
    const char* Caption;
    uint8_t TKZConfig::*Field;
  };
  static const std::array<TSwitchInfo, kSwitchCount> kSwitches;
  std::array<bool, kSwitchCount> Switches{};

  // Handshake methods: automatic detection, then EMSI, WAZOO, DietIFNA, FTS-0001.
  static constexpr const char* kMethodCaptions[4] = {"Allow EMSI", "Allow WAZOO", "Allow DietIFNA",
                                                     "Allow FTS-0001"};
  bool AutoDetect = true;
  std::array<bool, 4> Methods{true, true, true, true};
  bool CheckHumanCallerId = false, CheckFtnCallerId = false;

  std::string PollQueueSecs, SemaphoreSecs;
  std::string NetmailLine, EchomailLine, TicLine, IsdnLine;

  static constexpr const char* kInvalidPrimary = "Invalid Primary FTN address. Format is ZONE:NET/ADDRESS";
  static constexpr const char* kInvalidAlias = "Error with FTN address. Format is ZONE:NET/ADDRESS";
  static constexpr const char* kInvalidBoss = "Invalid Boss FTN address. Format is ZONE:NET/ADDRESS";

  void Load(const TKZConfig& cfg);
  // "Automatic Detection" checked: the four methods are checked (and the form
  // disables them).
  void SetAutoDetect(bool on);
  // The byte as the dialog shows it: 31 for 0 or bit 0x1, else as stored.
  static uint8_t ShownHandshake(uint8_t stored);
  uint8_t HandshakeByte() const;
  uint8_t CallerIdByte() const;
  // The addresses as the one parser reads them (FtnAddrProblem says why not);
  // the boss address may be empty (none).
  bool PrimaryValid() const;
  bool BossValid() const;
  // Writes every field into cfg (the caller checked PrimaryValid and BossValid).
  void Store(TKZConfig& cfg) const;

  // ---- the own addresses (KZALIAS.DAT) ----------------------------------------------
  // Reads the file and the numbers other records hold. A file that cannot be read
  // leaves the table empty and read-only (AliasesWritable false): the dialog then
  // never writes it.
  TRecordLoadInfo LoadAliases(const std::string& systemDir);
  bool AliasesWritable() const { return aliasesWritable_; }
  TFlatTable<TAliasRec>& Aliases() { return *aliases_; }
  const TFlatTable<TAliasRec>& Aliases() const { return *aliases_; }
  // "Address", "EMSI", "Comment" of a row; three empty texts for a row without a record.
  std::array<std::string, 3> AliasRow(int row) const;
  static std::array<std::string, 3> AliasRowTexts(const TAliasRec& rec);

  // What the alias editor shows and gives back.
  struct TAliasFields {
    std::string Address, Comment;
    bool Present = true;
  };
  static TAliasFields AliasFieldsOf(const TAliasRec& rec);
  // The editor's OK check.
  static bool AliasAddressValid(const std::string& text);
  // The number a new alias gets now; 0 when none is left.
  uint16_t NextAkaNumber() const;
  // New: a zeroed record with the next number; the row it went to, or 0 when no
  // number is left.
  int AddAlias(const TAliasFields& fields);
  // Edit: address, comment and flag; the number never changes.
  bool EditAlias(int row, const TAliasFields& fields);

  // The question before deleting a row: the plain question when nothing names
  // its number; else a warning, "Alias Address [n] is still used by ...", with
  // the files that could not be checked. Empty for a row without a record.
  struct TDeleteQuestion {
    std::string Text;
    bool Warning = false;
  };
  TDeleteQuestion DeleteQuestion(int row);
  bool DeleteAlias(int row);
  // Rewrites KZALIAS.DAT from the rows (nothing when the file could not be read).
  TRecordSaveResult SaveAliases() const;

 private:
  std::string systemDir_;
  std::unique_ptr<TFlatTable<TAliasRec>> aliases_ = std::make_unique<TFlatTable<TAliasRec>>("KZALIAS.DAT");
  bool aliasesWritable_ = true;
  uint16_t highestGiven_ = 0;  // in the file or given while open
  uint16_t highestNamed_ = 0;  // still named elsewhere, when the dialog opened
};
