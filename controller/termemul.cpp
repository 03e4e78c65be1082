/*
 * Turns the characters received from a line into console actions. TermProcess writes plain runs in
 * one go and passes the rest to TermProcessChar, which collects a sequence's text in param_ until
 * a final letter arrives; Final then acts on the console or answers through the port, and Sgr sets
 * the colours. This state lives in members, so a sequence cut between two calls goes on in the
 * next one. TermMapByte is a separate step for raw bytes, which the emulator does not apply
 * itself.
 */
#include "controller/termemul.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "gui/bconsolemodel.h"

// ---- the console model ----

void TModelTermConsole::Write(const std::string& Text) { m_.WriteStr(Text); }
void TModelTermConsole::GotoXY(int Col, int Row) { m_.GotoXY(Col - 1, Row - 1); }
int TModelTermConsole::WhereX() const { return m_.WhereX() + 1; }
int TModelTermConsole::WhereY() const { return m_.WhereY() + 1; }
int TModelTermConsole::Cols() const { return m_.Cols(); }
int TModelTermConsole::Rows() const { return m_.Rows(); }
void TModelTermConsole::ClearScreen() { m_.ClearScreen(); }
void TModelTermConsole::ClrEol() { m_.ClrEol(); }
void TModelTermConsole::SetColors(uint32_t Text, uint32_t Back) {
  TFontSpec f = m_.Font();
  f.Color = Text;
  f.BkColor = Back;
  m_.SetFont(f);
}
void TModelTermConsole::Beep() {}

// ---- byte mapping ----

char TermMapByte(uint8_t b) {
  // The ranges below leave out the values tested singly: 196 gives '-', while its neighbours 195
  // and 197 give '+'.
  if (b < 127) return static_cast<char>(b);
  if (b == 127) return 0;
  if (b == 179 || b == 186) return '|';
  if (b == 196) return '-';
  if (b == 205 || b == 240) return '=';
  if (b == 255) return '_';
  if ((b >= 180 && b <= 185) || (b >= 187 && b <= 195) || (b >= 197 && b <= 204) || (b >= 206 && b <= 218))
    return '+';
  return '#';  // 128-178, 219-239, 241-254
}

// ---- the emulator ----

namespace {

constexpr char kEsc = 27;

struct SgrColour {
  uint32_t text, bold, back;
};
// Indexed by the SGR number less 30 for text or less 40 for back; red is the low byte, so entry 1
// is 0x0000FF.
constexpr SgrColour kSgr[8] = {
    {0x000000, 0x808080, 0x000000}, {0x0000FF, 0x0000FF, 0x0000FF}, {0x008000, 0x008080, 0x008000},
    {0x00FFFF, 0x00FFFF, 0x00FFFF}, {0x800000, 0xFF0000, 0x800000}, {0x800080, 0x800080, 0x800080},
    {0x808000, 0xFFFF00, 0x808000}, {0x808080, 0xFFFFFF, 0x808080},
};

// A number, or Default when the text is empty or not a number.
int Number(const std::string& s, int Default) {
  // The whole text must be a number that fits an int: "12" gives 12, while "12a" and an overflow
  // give Default. A minus sign is accepted, so Count and the H case clamp the result.
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Default;
  return v;
}

// Empty text still yields one empty part, so parts[0] exists for a bare ESC[H; "5;" yields "5" and
// an empty part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t semi = s.find(';', start);
    out.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

}  // namespace

void TermEmulator::TermWriteText(const std::string& Text) {
  if (wholeString_) {
    con_.Write(Text);
    return;
  }
  for (char c : Text) con_.Write(std::string(1, c));
}

void TermEmulator::TermSetTextColor(uint32_t Colour) {
  text_ = Colour;
  con_.SetColors(text_, back_);
}

void TermEmulator::TermSetBackColor(uint32_t Colour) {
  back_ = Colour;
  con_.SetColors(text_, back_);
}

void TermEmulator::TermProcess(const char* Chars, size_t Count) {
  // Plain runs go to the console as one write.
  size_t i = 0;
  while (i < Count) {
    if (!escape_ && param_.empty()) {
      size_t j = i;
      while (j < Count && Chars[j] != kEsc && Chars[j] != 7 && Chars[j] != 12) ++j;
      if (j > i) {
        TermWriteText(std::string(Chars + i, j - i));
        i = j;
        continue;
      }
    }
    TermProcessChar(Chars[i++]);
  }
}

int TermEmulator::Count() const {
  const int n = Number(param_, 1);
  return n < 1 ? 1 : n;
}

void TermEmulator::TermProcessChar(char Ch) {
  if (Ch == kEsc) {
    // An unfinished sequence's text is shown as it was.
    if (!param_.empty()) {
      // ESC [ 1 2 followed by a new ESC shows "12"; the first ESC and the '[' were not kept.
      TermWriteText(param_);
      param_.clear();
    }
    escape_ = true;
    bracket_ = false;
    return;
  }
  if (!escape_) {
    if (Ch == 7)
      con_.Beep();
    else if (Ch == 12)
      con_.ClearScreen();
    else
      TermWriteText(std::string(1, Ch));
    return;
  }
  if (Ch == '[') {
    bracket_ = true;
    return;
  }
  switch (Ch) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'f': case 'J': case 'K':
    case 'm': case 'n': case 's': case 'u': case 'h': case 'l': case '!':
      Final(Ch);
      param_.clear();
      escape_ = false;
      bracket_ = false;
      return;
    default:
      param_ += Ch;
  }
}

void TermEmulator::Final(char Ch) {
  // Read before any move: the J case walks over other rows and needs x and y to return.
  const int x = con_.WhereX(), y = con_.WhereY();
  switch (Ch) {
    // From row 3, ESC[5A gives max(1, -2), the top row.
    case 'A': con_.GotoXY(x, std::max(1, y - Count())); break;
    case 'B': con_.GotoXY(x, std::min(con_.Rows(), y + Count())); break;
    case 'C': con_.GotoXY(std::min(con_.Cols(), x + Count()), y); break;
    case 'D': con_.GotoXY(std::max(1, x - Count()), y); break;
    case 'H':
    case 'f': {
      // The row comes first: "12;40" is row 12, column 40, and ";5" is row 1, column 5.
      const auto parts = Split(param_);
      int row = Number(parts[0], 1);
      int col = parts.size() > 1 ? Number(parts[1], 1) : 1;
      if (row < 1) row = 1;
      if (col < 1) col = 1;
      con_.GotoXY(std::min(col, con_.Cols()), std::min(row, con_.Rows()));
      break;
    }
    case 'J':
      if (param_.empty() || param_ == "2") {
        con_.ClearScreen();
      } else if (param_ == "1") {
        for (int r = 1; r < y; ++r) {
          con_.GotoXY(1, r);
          con_.ClrEol();
        }
        con_.GotoXY(x, y);
      }
      if (param_ == "0" || param_ == "1") {
        savedCol_ = x;
        savedRow_ = y;
      }
      break;
    case 'K':
      if (param_.empty() || param_ == "0" || param_ == "1" || param_ == "2") con_.ClrEol();
      break;
    case 'm': Sgr(); break;
    case 'n':
      // A cursor at row 5, column 10 is reported to the port as ESC[5;10R.
      if (param_ == "6") port_("\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "R");
      break;
    case 's':
      savedCol_ = x;
      savedRow_ = y;
      break;
    case 'u': con_.GotoXY(savedCol_, savedRow_); break;
    case 'h':
    case 'l':
      if (param_ == "?7" || param_ == "=7") wholeString_ = Ch == 'h';
      break;
    default: break;  // '!': nothing
  }
}

void TermEmulator::Sgr() {
  for (const std::string& p : Split(param_)) {
    // An empty part counts as 0, so a bare ESC[m resets; a part that is no number gives -1, which
    // matches no branch.
    const int n = Number(p, p.empty() ? 0 : -1);
    if (n == 0) {
      bold_ = blink_ = reverse_ = concealed_ = false;
      text_ = 0x808000;
      back_ = 0;
    } else if (n == 1) {
      bold_ = true;
    } else if (n == 5) {
      blink_ = true;
    } else if (n == 7) {
      reverse_ = true;
    } else if (n == 8) {
      concealed_ = true;
    } else if (n >= 30 && n <= 37) {
      // Parts apply in order, so bold affects the colours chosen after it: "1;34" gives 0xFF0000,
      // while "34;1" stays at 0x800000.
      text_ = bold_ ? kSgr[n - 30].bold : kSgr[n - 30].text;
    } else if (n >= 40 && n <= 47) {
      back_ = kSgr[n - 40].back;
    }
  }
  if (blink_ && text_ < 16) text_ += 16;
  con_.SetColors(text_, back_);
}
