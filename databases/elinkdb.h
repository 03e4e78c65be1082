// elinkdb: the echo links KZMLINK (mail echoes) and KZFLINK (file echoes), one
// record per (node, echo) pair: which echoes a node receives.
//
// Indexes: 1 node + tag (unique), 2 tag + node (unique), 3 network (dups),
// 4 node + network (dups). A node is linked to a tag once, whatever the network.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ftnaddr.h"
#include "common/llistlib.h"
#include "common/strlib.h"
#include "databases/keyedbase.h"

#pragma pack(push, 1)
struct TEchoLinkRec {
  uint8_t Engine[4];      // 0: the ISAM engine's
  ShortStr<15> NetName;   // 4
  ShortStr<80> Tag;       // 20
  TFtnAddr Node;          // 101
  uint8_t Keep109[100];   // 109: not interpreted; zero in records made here
};
static_assert(sizeof(TEchoLinkRec) == 209);
static_assert(offsetof(TEchoLinkRec, NetName) == 4);
static_assert(offsetof(TEchoLinkRec, Tag) == 20);
static_assert(offsetof(TEchoLinkRec, Node) == 101);
static_assert(offsetof(TEchoLinkRec, Keep109) == 109);
#pragma pack(pop)

class TEchoLinkBase : public TKeyedBase {
 public:
  static constexpr int32_t kPrimaryKey = 2;

  // Opens the link database with this full file name (system directory +
  // KZMLINK.DAT or KZFLINK.DAT), made when missing.
  explicit TEchoLinkBase(const std::string& fileName);
  ~TEchoLinkBase() override;

  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override;
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override;

  // The new RefNr, or -1 (the link exists, or a write failed; nothing is left).
  int32_t AddLink(TEchoLinkRec& rec);
  void DeleteLinkKeys(int32_t refNr, TEchoLinkRec& rec);
  // The RefNr deleted; -1 no such link; -3 found but not deleted (kept whole).
  int32_t DeleteLink(TEchoLinkRec& rec);
  // The nodes linked to tag: key = address text, tag value = RefNr.
  void GetEchoNodes(std::string_view tag, TStrList*& addrList);
  // The echoes of a node: key = tag, data = network, tag value = RefNr; in tag
  // order, or in network order with byKey4.
  void GetNodeEchos(const TFtnAddr& addr, bool byKey4, TStrList*& echoList);
  // 0 when at least one link was deleted, -1 otherwise.
  int32_t DeleteEchoLinks(std::string_view tag);
  int32_t DeleteNodeLinks(const TFtnAddr& addr);
  int32_t DeleteNetLinks(std::string_view netName);
  void LinkNodesToEcho(TStrList* addrList, std::string_view tag, std::string_view netName);
  void LinkEchosToNode(TStrList* echoList, const TFtnAddr& addr);
  // The links of oldTag after the echo became newTag in network newNet: the
  // nodes of keep (address texts, as GetEchoNodes gives them) keep their link,
  // now under newTag and newNet; every other link of oldTag goes. Every kept
  // link is written in its new form before any link is deleted, so a kill or
  // a failed write between the steps leaves each kept node linked under the
  // old or the new tag, never under neither. False at the first kept link
  // that could not be written; no link is deleted then.
  bool RelinkEcho(std::string_view oldTag, std::string_view newTag, std::string_view newNet, TStrList* keep);
  // False at the first link that could not be moved (that link stays whole).
  bool MoveEchoLinksNet(std::string_view tag, std::string_view oldNet, std::string_view newNet);
  int32_t CountEchoLinks(std::string_view tag, TEchoLinkRec& rec);
  int32_t FindLink(TEchoLinkRec& rec);
  int32_t CountLinks();
  // Every link in node + tag order; fn returns false to stop. False when the walk met a
  // database failure (said through WriteConsole; IsamError tells it).
  template <typename Fn>
  [[nodiscard]] bool ForEach(Fn fn) {
    return WalkIndex<TEchoLinkRec>(1, fn);
  }

 private:
  // Every link whose tag is tag (exactly), with its RefNr; false when the
  // index or a record could not be read. The caller holds the lock.
  bool ReadTagLinks(std::string_view tag, std::vector<std::pair<int32_t, TEchoLinkRec>>& out);
  template <typename Match>
  int32_t DeleteWhere(int32_t keyNr, Match match, const std::string& prefix = {});
};
