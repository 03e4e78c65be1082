// FTN addresses: the two stored address records, parsing, printing and mask matching.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strlib.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

#pragma pack(push, 1)
// zone:net/node.point as stored in every record and file (8 bytes).
struct TFtnAddr {
  uint16_t zone;
  uint16_t net;
  uint16_t node;
  uint16_t point;  // 0 for the node itself
};
static_assert(sizeof(TFtnAddr) == 8);
static_assert(offsetof(TFtnAddr, zone) == 0);
static_assert(offsetof(TFtnAddr, net) == 2);
static_assert(offsetof(TFtnAddr, node) == 4);
static_assert(offsetof(TFtnAddr, point) == 6);

// An address with its FTN domain (34 bytes): the domain is a short string of at
// most 25 characters without the "@" (length byte at 8, characters from 9).
struct TFullAddr {
  TFtnAddr address;
  ShortStr<25> domain;
};
static_assert(sizeof(TFullAddr) == 34);
static_assert(offsetof(TFullAddr, address) == 0);
static_assert(offsetof(TFullAddr, domain) == 8);
#pragma pack(pop)

constexpr size_t kFtnDomainMax = 25;
constexpr size_t kFtnAddrTextMax = 40;

// Zone and net that address texts without them (net/node, node) take. They belong to
// the calling thread: the mailer's line threads each parse their own packets.
extern thread_local uint16_t DefaultZone;
extern thread_local uint16_t DefaultNet;

// Sets the thread's default zone and net for a scope and puts back what was
// there, so no parse depends on what earlier work on the thread left.
class TDefaultAddrScope {
 public:
  TDefaultAddrScope(uint16_t zone, uint16_t net) : zone_(DefaultZone), net_(DefaultNet) {
    DefaultZone = zone;
    DefaultNet = net;
  }
  ~TDefaultAddrScope() {
    DefaultZone = zone_;
    DefaultNet = net_;
  }
  TDefaultAddrScope(const TDefaultAddrScope&) = delete;
  TDefaultAddrScope& operator=(const TDefaultAddrScope&) = delete;

 private:
  uint16_t zone_, net_;
};

// Domain of a full address (the short string at offset 8).
std::string FullAddrDomain(const TFullAddr& a);
// Sets the domain, cut to 25 characters; the unused bytes of the field are zeroed.
void SetFullAddrDomain(TFullAddr& a, std::string_view domain);

// The lenient parser of addresses met in packets, kludges, lists and
// configuration texts: parts that are no number read as 0, numbers keep their
// low 16 bits, nothing is refused.
void ParseAddr(std::string_view text, uint16_t& zone, uint16_t& net, uint16_t& node, uint16_t& point,
               std::string& domain);
void StrToAddr(std::string_view text, TFtnAddr& addr);
TFtnAddr StrToAddr(std::string_view text);
void StrToFullAddr(std::string_view text, TFullAddr& addr);
TFullAddr StrToFullAddr(std::string_view text);

// The strict parser, for addresses that are typed or listed to be stored
// (setup windows, command lines, imported lists) and for every lookup asked
// for an address: the same splitting as ParseAddr, but nothing is guessed.
// Each number is decimal digits only, zone and net 1..65535, node and point
// 0..65535; a domain is 1 to 25 letters, digits, '.', '-' or '_'; blanks around
// the text are ignored. Anything else (a number out of range, a negative one, a
// second point, a part missing) is refused, and the refusal says which part is
// wrong:
//   '99999:1/1' is no FTN address: zone 99999 is outside 1..65535
// The form names what a field takes beyond ZONE:NET/NODE[.POINT][@DOMAIN]:
//   Full     nothing more.
//   Partial  also NET/NODE[.POINT] and NODE[.POINT], completed from DefaultZone
//            and DefaultNet (the node words of echo lists); a part that neither
//            the text nor a default gives is missing.
//   Search   Partial, and ZONE:NET, a net with its node left out (a place in the
//            nodelist to look from).
//   Mask     a wildcard mask as AddrMaskMatch reads it: "*", "WORLD" or "ALL" in
//            any case, or ZONE:NET[/NODE[.POINT]][@DOMAIN] with any number given
//            as "*"; without "/NODE" it stands for every node of the net.
enum class TAddrForm { Full, Partial, Search, Mask };
// The part a refusal is about (Text: the whole, as an empty text).
enum class TAddrPart : uint8_t { None, Text, Zone, Net, Node, Point, Domain };

// One reading of an address text.
struct TAddrReading {
  TFullAddr Addr{};         // a "*" part, and a node left out, read as 0
  bool NodeGiven = false;   // false for ZONE:NET (Search, Mask) and a whole-world mask
  bool World = false;       // "*", "WORLD" or "ALL" (Mask)
  TAddrPart Bad = TAddrPart::None;
  std::string Why;          // the refusal; empty for a good text
};
bool ReadFtnAddr(std::string_view text, TAddrForm form, TAddrReading& out);

// ReadFtnAddr for the address alone; a refused text leaves out untouched.
bool ParseFtnAddr(std::string_view text, TFullAddr& out, std::string* why = nullptr,
                  TAddrForm form = TAddrForm::Full);
// The same with the domain checked and dropped.
bool ParseFtnAddr(std::string_view text, TFtnAddr& out, std::string* why = nullptr,
                  TAddrForm form = TAddrForm::Full);
// ParseFtnAddr's refusal; empty for a good address.
std::string FtnAddrProblem(std::string_view text, TAddrForm form = TAddrForm::Full);
// The refusal of the first word of a blank-separated list (the lists
// AddrInMaskList and AddrInList read) that is no address of the form; empty
// when every word is one. An empty list is refused.
std::string FtnAddrListProblem(std::string_view list, TAddrForm form);

// The node words of one echo list line (AREAS.BBS, FILEFWD.CFG), words[from]
// on, read in turn as the lists write them: a whole address, or one of the
// Partial forms completed from the address before it, or ".POINT", a point of
// the address before it (prev; zone 0 when there is none). All or nothing:
// true with every address in out, prev the last one and DefaultZone and
// DefaultNet its zone and net; false with why at the first word that is no
// address, prev and the defaults then as they were.
bool ParseAddrWords(const std::vector<std::string>& words, size_t from, TFtnAddr& prev, std::vector<TFtnAddr>& out,
                    std::string* why = nullptr);

std::string FormatAddr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, std::string_view domain);
std::string AddrToStr(const TFtnAddr& addr);
std::string AddrToStrAll(const TFtnAddr& addr);
std::string FullAddrToStr(const TFullAddr& addr);
// The INTL control line's text, without a line end: ^A "INTL " + AddrToStr(first) +
// " " + AddrToStr(second). Without KeepPoints both addresses count as points 0
// (the INTL line names nodes; points travel in FMPT and TOPT). Writers pass the
// destination first and the origin second.
std::string IntlKludgeText(const TFtnAddr& first, const TFtnAddr& second, bool keepPoints);

void MakeFullAddr(const TFtnAddr& addr, std::string_view domain, TFullAddr& full);
void CopyFtnAddr(const TFtnAddr& src, TFtnAddr& dst);
bool SameAddr(const TFtnAddr& a, const TFtnAddr& b);
bool operator==(const TFtnAddr& a, const TFtnAddr& b);
bool ZoneMatch(uint16_t zoneA, uint16_t zoneB);

std::string StripDomain(std::string_view text);
bool HasZoneNet(std::string_view text);
bool IsValidAddr(std::string_view text);
bool AddrMaskMatch(std::string_view addrText, std::string_view maskText);
bool AddrInMaskList(std::string_view addrText, std::string_view maskList);
bool AddrInList(const TFtnAddr& addr, std::string_view list, bool anyPoint);
std::string AddrToBase36(const TFtnAddr& addr);
