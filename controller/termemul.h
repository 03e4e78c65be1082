// termemul: the terminal window's ANSI emulator (the escape sequences of the DOS
// ANSI driver: positions count from 1, row 1 column 1 the top left cell) over a
// console and a port writer, and the mapping of received bytes 127-255 to what the
// console can show. Each terminal window owns one emulator.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class ConsoleModel;

// What the emulator draws on; positions from 1.
class TTermConsole {
 public:
  virtual ~TTermConsole() = default;
  virtual void Write(const std::string& Text) = 0;
  virtual void GotoXY(int Col, int Row) = 0;
  virtual int WhereX() const = 0;
  virtual int WhereY() const = 0;
  virtual int Cols() const = 0;
  virtual int Rows() const = 0;
  virtual void ClearScreen() = 0;
  virtual void ClrEol() = 0;
  virtual void SetColors(uint32_t Text, uint32_t Back) = 0;
  virtual void Beep() = 0;
};

// The console model as a terminal console.
class TModelTermConsole : public TTermConsole {
 public:
  explicit TModelTermConsole(ConsoleModel& Model) : m_(Model) {}
  void Write(const std::string& Text) override;
  void GotoXY(int Col, int Row) override;
  int WhereX() const override;
  int WhereY() const override;
  int Cols() const override;
  int Rows() const override;
  void ClearScreen() override;
  void ClrEol() override;
  void SetColors(uint32_t Text, uint32_t Back) override;
  void Beep() override;

 private:
  ConsoleModel& m_;
};

// Received byte as shown: 127 becomes 0, line drawing becomes "-", "|", "+", "=",
// shades and blocks "#", 255 "_"; bytes below 127 stay.
char TermMapByte(uint8_t Byte);

class TermEmulator {
 public:
  using PortWriter = std::function<void(const std::string&)>;
  TermEmulator(TTermConsole& Console, PortWriter Port) : con_(Console), port_(std::move(Port)) {}

  void TermProcessChar(char Ch);
  void TermProcess(const char* Chars, size_t Count);
  void TermWriteText(const std::string& Text);
  void TermSendText(const std::string& Text) { port_(Text); }
  void TermSetTextColor(uint32_t Colour);
  void TermSetBackColor(uint32_t Colour);

  uint32_t TextColor() const { return text_; }
  uint32_t BackColor() const { return back_; }
  bool Bold() const { return bold_; }
  bool Blink() const { return blink_; }
  bool Reverse() const { return reverse_; }
  bool Concealed() const { return concealed_; }
  bool WholeString() const { return wholeString_; }
  bool InEscape() const { return escape_; }

 private:
  void Final(char Ch);
  int Count() const;
  void Sgr();

  TTermConsole& con_;
  PortWriter port_;
  bool escape_ = false;
  bool bracket_ = false;
  std::string param_;
  int savedCol_ = 1, savedRow_ = 1;
  bool bold_ = false, blink_ = false, reverse_ = false, concealed_ = false;
  uint32_t text_ = 7;
  uint32_t back_ = 0;
  bool wholeString_ = true;
};
