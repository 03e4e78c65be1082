// nbdb: the node book KZNODE (system directory): one record per partner node,
// with its sysop, passwords, areafix and filefix security, packing and flags.
// Indexes: 1 node address (unique), 2 sysop name (dups).
//
// The files hold passwords as typed (sessions and packets need them): they are
// kept at mode 0600 and no password goes into any text this unit reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ftnaddr.h"
#include "common/llistlib.h"
#include "common/strlib.h"
#include "databases/keyedbase.h"
#include "databases/seclib.h"

#pragma pack(push, 1)
struct TNodeBookRec {
  uint8_t Engine[4];            // 0: the ISAM engine's
  uint8_t Inactive;             // 4: 1 = switched off (no sessions)
  uint8_t MailInactive;         // 5: 1 = no echomail
  uint8_t FileInactive;         // 6: 1 = no file echoes
  TFtnAddr Addr;                // 7
  ShortStr<35> Sysop;           // 15
  ShortStr<20> Phone;           // 51
  TSecurityRec AreafixSec;      // 72: areafix password, level, flags
  TSecurityRec FilefixSec;      // 89
  ShortStr<8> SessionPwd;       // 106
  uint32_t LastFilefixLink;     // 115: TMsgStamp, 0 = never
  uint16_t TicArchiverNr;       // 119: KZARCH.DAT record, used while TicArchiver is empty
  uint16_t TicFlags;            // 121: outbound flags of TIC files
  ShortStr<8> TicPwd;           // 123
  uint16_t TicAka;              // 132
  uint8_t FilefixNotify;        // 134
  uint16_t FilefixNotifyFlags;  // 135
  uint8_t Keep137[9];           // 137
  ShortStr<3> TicArchiver;      // 146
  uint32_t FilefixOptions;      // 150: 4 = own networks only
  uint8_t Keep154[41];          // 154
  uint32_t LastAreafixLink;     // 195: TMsgStamp, 0 = never
  uint16_t MailArchiverNr;      // 199: used while MailArchiver is empty
  uint16_t MailFlags;           // 201: outbound flags of echomail bundles
  ShortStr<8> PacketPwd;        // 203
  uint16_t PacketAka;           // 212
  uint8_t AreafixNotify;        // 214
  uint16_t AreafixNotifyFlags;  // 215
  uint8_t Keep217[9];           // 217
  ShortStr<3> MailArchiver;     // 226
  uint32_t AreafixOptions;      // 230: 8 = %RESCAN allowed, 4 = own networks only
  uint8_t Keep234[398];         // 234
  uint8_t SessionMethods;       // 632: 1 all, 2 EMSI, 4 WaZOO, 8 DietIFNA, 16 FTS-0001
  ShortStr<8> SpecialDir;       // 633
  uint8_t Keep642[8];           // 642
  ShortStr<40> ExportPath;      // 650
  ShortStr<40> ImportPath;      // 691
};
static_assert(sizeof(TNodeBookRec) == 732);
static_assert(offsetof(TNodeBookRec, Inactive) == 4);
static_assert(offsetof(TNodeBookRec, MailInactive) == 5);
static_assert(offsetof(TNodeBookRec, FileInactive) == 6);
static_assert(offsetof(TNodeBookRec, Addr) == 7);
static_assert(offsetof(TNodeBookRec, Sysop) == 15);
static_assert(offsetof(TNodeBookRec, Phone) == 51);
static_assert(offsetof(TNodeBookRec, AreafixSec) == 72);
static_assert(offsetof(TNodeBookRec, FilefixSec) == 89);
static_assert(offsetof(TNodeBookRec, SessionPwd) == 106);
static_assert(offsetof(TNodeBookRec, LastFilefixLink) == 115);
static_assert(offsetof(TNodeBookRec, TicArchiverNr) == 119);
static_assert(offsetof(TNodeBookRec, TicFlags) == 121);
static_assert(offsetof(TNodeBookRec, TicPwd) == 123);
static_assert(offsetof(TNodeBookRec, TicAka) == 132);
static_assert(offsetof(TNodeBookRec, FilefixNotify) == 134);
static_assert(offsetof(TNodeBookRec, FilefixNotifyFlags) == 135);
static_assert(offsetof(TNodeBookRec, Keep137) == 137);
static_assert(offsetof(TNodeBookRec, TicArchiver) == 146);
static_assert(offsetof(TNodeBookRec, FilefixOptions) == 150);
static_assert(offsetof(TNodeBookRec, Keep154) == 154);
static_assert(offsetof(TNodeBookRec, LastAreafixLink) == 195);
static_assert(offsetof(TNodeBookRec, MailArchiverNr) == 199);
static_assert(offsetof(TNodeBookRec, MailFlags) == 201);
static_assert(offsetof(TNodeBookRec, PacketPwd) == 203);
static_assert(offsetof(TNodeBookRec, PacketAka) == 212);
static_assert(offsetof(TNodeBookRec, AreafixNotify) == 214);
static_assert(offsetof(TNodeBookRec, AreafixNotifyFlags) == 215);
static_assert(offsetof(TNodeBookRec, Keep217) == 217);
static_assert(offsetof(TNodeBookRec, MailArchiver) == 226);
static_assert(offsetof(TNodeBookRec, AreafixOptions) == 230);
static_assert(offsetof(TNodeBookRec, Keep234) == 234);
static_assert(offsetof(TNodeBookRec, SessionMethods) == 632);
static_assert(offsetof(TNodeBookRec, SpecialDir) == 633);
static_assert(offsetof(TNodeBookRec, Keep642) == 642);
static_assert(offsetof(TNodeBookRec, ExportPath) == 650);
static_assert(offsetof(TNodeBookRec, ImportPath) == 691);
#pragma pack(pop)

class TNBBase : public TKeyedBase {
 public:
  static constexpr int32_t kPrimaryKey = 1;

  // Opens path + "KZNODE.DAT" (path: the system directory with its trailing
  // separator), made when missing with mode 0600; files of an older make (its
  // journal too) are brought to mode 0600.
  explicit TNBBase(const std::string& path);
  ~TNBBase() override;

  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override;
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override;

  // -1 when a node with rec's address exists (refNr then holds it); otherwise
  // the RefNr added. A failed add leaves nothing behind (-3).
  int32_t AddNode(int32_t& refNr, TNodeBookRec& rec);
  // RefNr; -1 refNr unreadable or the change failed (nothing changed); -2 rec's
  // address belongs to another node.
  int32_t ChangeNode(int32_t refNr, TNodeBookRec& rec);
  // RefNr deleted; -1 no node with rec's address; -3 found but not deleted.
  int32_t DeleteNode(TNodeBookRec& rec);
  // The node of an address (a domain part is ignored), read strictly: RefNr,
  // or -1 when no node has it or the text is no whole address.
  int32_t FindNode(std::string_view addrStr, TNodeBookRec& rec);
  // Kind 1 areafix (mail), 2 filefix (files).
  void RemoveDeniedNodes(TStrList*& addrList, uint8_t kind, const TSecurityRec& need);
  void GrantNodesSecurity(TStrList*& addrList, uint8_t kind, const TSecurityRec& sec);
  int32_t CountNodes();
  // Every node in address order; fn returns false to stop. False when the walk met a
  // database failure (said through WriteConsole; IsamError tells it).
  template <typename Fn>
  [[nodiscard]] bool ForEach(Fn fn) {
    return WalkIndex<TNodeBookRec>(1, fn);
  }
  // The same in sysop order (index 2).
  template <typename Fn>
  [[nodiscard]] bool ForEachBySysop(Fn fn) {
    return WalkIndex<TNodeBookRec>(2, fn);
  }

 private:
  void RestrictModes(const std::string& fileName);
};

// A node's special inbound directory (SpecialDir) names a directory inside
// the inbound: a plain name, not "." or "..", without '/', '\', ':' or a
// control character. Blanks around it are not part of it.
bool IsSpecialDirName(std::string_view name);

class TEchoLinkBase;
struct TEchoLinkRec;
// AddLink for a node the node book of the system directory PATH holds; the
// book is asked under the link database's lock. A node change moves a node
// in the book before it moves the node's links: a link to an address the book
// does not hold would stay behind, and the node would never get that echo.
// kLinkNodeNotBooked with Why when the book does not hold the node (or cannot
// be read); otherwise what AddLink answers.
inline constexpr int32_t kLinkNodeNotBooked = -4;
int32_t AddLinkOfBookedNode(const std::string& path, TEchoLinkBase& links, TEchoLinkRec& link, std::string& why);

// The first active node among the blank-separated addresses of addrList.
bool LookupNodeBook(const std::string& path, std::string_view addrList, TNodeBookRec& rec);
// Replaces an areafix or filefix level oldLevel by newLevel in every node.
bool ReplaceNodeLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel,
                      const TLevelWalkHooks& hooks = {});
