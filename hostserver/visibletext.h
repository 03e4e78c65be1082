// Texts that came from a client or a user (the program and computer names a
// client gives, user names, message headers, paths) as the operator sees
// them, on a terminal or in a log. A control character of such a text would
// end the line and forge the next, move the cursor back over what was shown,
// or start an escape sequence (a new window title, text hidden by colour).
// One rule for every front end: the server's log, the host's log files and
// qohost.
//
// Texts are 8-bit (CP437, Latin-1): bytes 128 to 255 stay as they are, since
// in CP437 and in the Windows code page the bytes 0x80 to 0x9F are letters
// and punctuation (u and o with umlaut, quotes), and a terminal in UTF-8 takes
// a lone one for a damaged character, not for a control. The C1 controls written in UTF-8
// (0xC2 followed by 0x80 to 0x9F) are controls, though: a UTF-8 terminal obeys
// them as it obeys ESC (0x9B opens a control sequence, 0x9D a title).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qohost {

// The length of the control character at TEXT[I]: 0 for none, 1 for a C0
// control (below 32, TAB and line ends among them) or DEL, 2 for a C1
// control in UTF-8.
inline size_t ControlAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 32 || c == 127) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// TEXT on one line with each byte of its control characters shown as \xNN
// (an ESC as \x1B, a line end as \x0A); everything else as it is.
inline std::string VisibleText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = ControlAt(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    for (size_t end = i + n; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qohost
