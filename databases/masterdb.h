// MasterDB: the master echo lists KZMNETDB (mail) and KZFNETDB (file echoes):
// every echo each network offers, carried here or not. An echo tag occurs once
// per list, whatever its network. Also the readers of the network definition
// files KZMNET.DAT and KZFNET.DAT.
//
// Indexes: 1 _NET_KEY_NET (network, dups), 2 _NET_KEY_ECHO (tag, unique),
// 3 _NET_KEY_NETECHO (network + tag, unique).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "databases/keyedbase.h"

#pragma pack(push, 1)
struct TMasterEchoRec {
  uint8_t Engine[4];          // 0: the ISAM engine's
  uint8_t OnlyInNoFile;       // 4: 1 = listed only in the network's NO file
  ShortStr<15> NetName;       // 5
  ShortStr<80> Tag;           // 21
  ShortStr<80> Description;   // 102
  uint8_t Keep183;            // 183: not interpreted
  ShortStr<10> FirstWord;     // 184: first word after the tag in the list line
  uint8_t Keep195[88];        // 195: not interpreted
};
static_assert(sizeof(TMasterEchoRec) == 283);
static_assert(offsetof(TMasterEchoRec, OnlyInNoFile) == 4);
static_assert(offsetof(TMasterEchoRec, NetName) == 5);
static_assert(offsetof(TMasterEchoRec, Tag) == 21);
static_assert(offsetof(TMasterEchoRec, Description) == 102);
static_assert(offsetof(TMasterEchoRec, FirstWord) == 184);
static_assert(offsetof(TMasterEchoRec, Keep195) == 195);
#pragma pack(pop)

class TMasterEchoBase : public TKeyedBase {
 public:
  static constexpr int32_t kPrimaryKey = 3;

  // Opens the list with this full file name (system directory + KZMNETDB.DAT or
  // KZFNETDB.DAT), made when missing.
  explicit TMasterEchoBase(const std::string& fileName);
  ~TMasterEchoBase() override;

  TMasterEchoRec Current{};

  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override;
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override;

  // RefNr of the echo with this tag (key match), or -1.
  int32_t FindEcho(std::string_view tag, TMasterEchoRec& rec);
  // The new RefNr; -2 when the tag was there (the stored record now holds rec,
  // re-keyed when rec names another network); 0 when nothing could be written,
  // also when the tag may not be stored (EchoTagProblem, said through
  // WriteConsole).
  int32_t AddEcho(TMasterEchoRec& rec);
  // 0 when done and when refused (rec names another network); otherwise the
  // engine's error number (10230: the new tag is another echo's), or
  // kTagRefused when a new tag may not be stored; nothing changed.
  static constexpr int32_t kTagRefused = 10140;
  int32_t ChangeEcho(int32_t refNr, TMasterEchoRec& rec);
  void DeleteEchoKeys(int32_t refNr, TMasterEchoRec& rec);
  // 0 when deleted; otherwise the engine's error number, record and keys kept.
  int32_t DeleteEcho(int32_t refNr, TMasterEchoRec& rec);
  bool DeleteNetEchos(std::string_view netName);
  // Moves echo tag of network net (given in upper case) to newNet.
  bool MoveEchoNet(std::string_view tag, std::string_view net, std::string_view newNet);
  int32_t CountEchoes();
  // Every echo in network + tag order; fn returns false to stop. False when the walk met a
  // database failure (said through WriteConsole; IsamError tells it).
  template <typename Fn>
  [[nodiscard]] bool ForEach(Fn fn) {
    return WalkIndex<TMasterEchoRec>(3, fn);
  }
};

// The first network record of the file whose name equals netName exactly.
bool FindNetworkInFile(const std::string& fileName, std::string_view netName, TNetworkRec& rec);
// The first whose zone is number, or whose zone is 0 and whose uplink is of zone number.
bool FindNetworkByNum(const std::string& fileName, uint16_t number, TNetworkRec& rec);
