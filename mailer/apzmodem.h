// ApZmodem: ZModem and ZedZap (8 KB subpackets) sender and receiver.
//
// Wire layout (the published ZModem framing):
//   hex header     ZPAD ZPAD ZDLE 'B' type d0 d1 d2 d3 crc16hi crc16lo (as lower-case hex) CR LF|0x80 [XON]
//   binary header  ZPAD ZDLE 'A' type d0..d3 crc16 (hi, lo)      -- all escaped
//                  ZPAD ZDLE 'C' type d0..d3 crc32 (low first)   -- all escaped
//   data           escaped bytes ... ZDLE frameend crc (16: hi, lo; 32: low first), escaped
// d0..d3 is the position (low byte first) or the flags ZF3 ZF2 ZF1 ZF0.
// File dates on the wire are UTC Unix seconds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mailer/apabspcl.h"

// Frame types.
constexpr uint8_t ZRQINIT = 0;
constexpr uint8_t ZRINIT = 1;
constexpr uint8_t ZSINIT = 2;
constexpr uint8_t ZACK = 3;
constexpr uint8_t ZFILE = 4;
constexpr uint8_t ZSKIP = 5;
constexpr uint8_t ZNAK = 6;
constexpr uint8_t ZABORT = 7;
constexpr uint8_t ZFIN = 8;
constexpr uint8_t ZRPOS = 9;
constexpr uint8_t ZDATA = 10;
constexpr uint8_t ZEOF = 11;
constexpr uint8_t ZFERR = 12;
constexpr uint8_t ZCRC = 13;
constexpr uint8_t ZCHALLENGE = 14;
constexpr uint8_t ZCOMPL = 15;
constexpr uint8_t ZCAN = 16;
constexpr uint8_t ZFREECNT = 17;
constexpr uint8_t ZCOMMAND = 18;
constexpr uint8_t ZSTDERR = 19;
// Special characters and frame ends.
constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZDLEE = 0x58;
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t ZRUB0 = 'l';
constexpr uint8_t ZRUB1 = 'm';
// ZRINIT capability flags (ZF0).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint8_t ESC8 = 0x80;
// ZSINIT flag.
constexpr uint8_t TESCCTL = 0x40;
// ZFILE: conversion (ZF0) and management (ZF1).
constexpr uint8_t ZCBIN = 1;
constexpr uint8_t ZCNL = 2;
constexpr uint8_t ZCRESUM = 3;
constexpr uint8_t ZMNEWL = 1;
constexpr uint8_t ZMCRC = 2;
constexpr uint8_t ZMAPND = 3;
constexpr uint8_t ZMCLOB = 4;
constexpr uint8_t ZMNEW = 5;
constexpr uint8_t ZMDIFF = 6;
constexpr uint8_t ZMPROT = 7;
constexpr uint8_t ZMSKNOLOC = 0x80;
// Header data indexes.
enum { ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3, ZF3 = 0, ZF2 = 1, ZF1 = 2, ZF0 = 3 };

struct TZmodemRec : TProtocolRec {
  uint8_t UseCrc32 = 0;
  uint32_t LastPosition = 0;
  std::string Attention;
  uint8_t Conversion = 0;
  uint8_t Management = ZMNEW;
  uint8_t Transport = 0;
  uint8_t OwnManagement = 0;
  uint8_t ForceResume = 0;
  int32_t FinishTicks = 364;
  uint8_t FinishTries = 3;
  uint8_t EscapeAll = 0;
  uint16_t ReceiverBuffer = 0;
  uint8_t HeaderType = 0;
  uint8_t HeaderData[4] = {0, 0, 0, 0};
  uint8_t BigBlocks = 0;
  uint8_t BlockClass = 0;
  std::vector<uint8_t> DataBuffer;
  std::vector<uint8_t> WorkBuffer;
  uint8_t CanCount = 0;
  uint16_t Errors = 0;
  uint8_t SlowStart = 0;
  uint16_t GoodBlocks = 0;
  uint32_t BytesSinceW = 0;
  uint8_t SessionEnded = 0;
  // Which escapes apply to each byte value (rebuilt when EscapeAll changes).
  uint8_t EscTable[256] = {};
  uint8_t EscTableFor = 0xFF;
};

uint16_t CreateZmodem(TZmodemRec& z, TPortRec* port, uint16_t options);
void FreeZmodem(TZmodemRec& z);
void SetFileManagement(TZmodemRec& z, bool own, bool skipMissing, uint8_t rule);
void SetForceResume(TZmodemRec& z, bool on);
void UseBigBlocks(TZmodemRec& z, bool on);
void SetFinishWait(TZmodemRec& z, int32_t ticks, uint8_t tries);
void ZmodemReceive(TZmodemRec& z);
void ZmodemTransmit(TZmodemRec& z);

// Framing helpers (used by the engine and its tests).
// Appends a hex header.
void ZBuildHexHeader(std::vector<uint8_t>& out, uint8_t type, const uint8_t data[4]);
// Appends a binary header (CRC-16 or CRC-32) with the escaping of EscapeAll.
void ZBuildBinHeader(std::vector<uint8_t>& out, uint8_t type, const uint8_t data[4], bool crc32, bool escapeAll);
// Appends a data subpacket.
void ZBuildData(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint8_t frameEnd, bool crc32,
                bool escapeAll);
// The room a subpacket of Len data bytes may take: every byte escaped, the
// frame end, an escaped CRC-32 and the XON after ZCRCW (and a byte the data
// writer stores past what it keeps).
constexpr size_t ZDataRoom(size_t len) { return len * 2 + 16; }
// Writes a data subpacket to Dst, which has ZDataRoom(len) bytes; its length.
size_t ZPutData(uint8_t* dst, const uint8_t* data, size_t len, uint8_t frameEnd, bool crc32, bool escapeAll);
// Parses the file information subpacket: name, size, date (UTC seconds; -1
// when the date is missing, 0 when it does not read as an octal number).
bool ZParseFileInfo(const uint8_t* data, size_t len, std::string& name, uint64_t& size, int64_t& mtime);
// The path a received file named Name (from the sender's ZFILE) is written to
// under ReceiveDir: its bare name (with KeepPath its path, made safe part by
// part), upper case. Refused is set when nothing safe is left.
std::string ZReceivePath(const std::string& receiveDir, std::string name, bool keepPath, bool& refused);
// Whether a receiver with the rule takes a file (the management table).
bool ZRuleAccepts(uint8_t rule, bool exists, uint64_t localSize, int64_t localDate, uint64_t remoteSize,
                  int64_t remoteDate);
