/*
 * Turns tags, networks, numbers, addresses and sysop names into index keys, and reads address keys
 * back. The overloads that fill a caller's string do the work; those that return a string only
 * wrap them. Sysop names are normalized before packing, so a change to that step changes the keys
 * and no longer matches indexes already written.
 */
#include "databases/dblib.h"

#include <vector>

#include "common/isam/numkey32.h"
#include "common/strlib.h"

void TagKeyText(std::string_view tag, std::string& key) { PackKeyUpper6(std::string(tag), kTagKeyLen, key); }

void NetKeyText(std::string_view net, std::string& key) { PackKeyUpper6(std::string(net), kNetKeyLen, key); }

void WordKeyText(uint16_t number, std::string& key) { WordToKey(number, key); }

void AddrKeyText(const TFtnAddr& addr, std::string& key) {
  key.clear();
  key.reserve(kAddrKeyLen);
  std::string part;
  // The order zone, net, node, point with high bytes first makes plain byte comparison sort by
  // number. 2:280/5.0 gives 00 02 01 18 00 05 00 00, as 280 is hex 118.
  for (uint16_t v : {addr.zone, addr.net, addr.node, addr.point}) {
    WordToKey(v, part);
    key += part;
  }
}

void SysopKeyText(std::string_view name, std::string& key) {
  PackKeyUpper6(NormalizeSysopName(name), kSysopKeyLen, key);
}

void NetTagKeyText(std::string_view net, std::string_view tag, std::string& key) {
  std::string t;
  NetKeyText(net, key);
  TagKeyText(tag, t);
  // The network part has a fixed width of 12, so the tag starts at the same offset in every key.
  key += t;
}

std::string TagKeyText(std::string_view tag) {
  std::string k;
  TagKeyText(tag, k);
  return k;
}
std::string NetKeyText(std::string_view net) {
  std::string k;
  NetKeyText(net, k);
  return k;
}
std::string WordKeyText(uint16_t number) {
  std::string k;
  WordKeyText(number, k);
  return k;
}
std::string AddrKeyText(const TFtnAddr& addr) {
  std::string k;
  AddrKeyText(addr, k);
  return k;
}
std::string SysopKeyText(std::string_view name) {
  std::string k;
  SysopKeyText(name, k);
  return k;
}
std::string NetTagKeyText(std::string_view net, std::string_view tag) {
  std::string k;
  NetTagKeyText(net, tag, k);
  return k;
}

void NormalizeSysopName(std::string_view name, std::string& text) {
  // The upper-case copy is made before text is cleared, so name may be a view of text itself.
  std::string up = StrUpCase(name);
  text.clear();
  if (up.empty()) return;
  size_t comma = up.find(',');
  if (comma != std::string::npos) {
    if (comma + 1 < up.size() && up[comma + 1] == ' ') up.erase(comma + 1, 1);
    text = up;
    return;
  }
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of blanks count as one separator, so extra blanks between words do not change the result.
  // A name of blanks alone yields no words and leaves text empty.
  while (i < up.size()) {
    while (i < up.size() && up[i] == ' ') ++i;
    size_t start = i;
    while (i < up.size() && up[i] != ' ') ++i;
    if (i > start) words.emplace_back(up.substr(start, i - start));
  }
  if (words.empty()) return;
  text = words.back();
  for (size_t w = 0; w + 1 < words.size(); ++w) text += ' ' + words[w];
}

std::string NormalizeSysopName(std::string_view name) {
  std::string t;
  NormalizeSysopName(name, t);
  return t;
}

TFtnAddr AddrFromKeyText(std::string_view key) {
  TFtnAddr a{};
  if (key.size() < kAddrKeyLen) return a;
  uint16_t* parts[4] = {&a.zone, &a.net, &a.node, &a.point};
  // Part i sits at byte 2 * i, so the net (i = 1) comes from bytes 2 and 3. Bytes after the eighth
  // are ignored.
  for (int i = 0; i < 4; ++i) *parts[i] = KeyToWord(std::string(key.substr(static_cast<size_t>(i) * 2, 2)));
  return a;
}
