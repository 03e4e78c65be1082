// xmplib: binding of message processor plug-ins (XMP). A plug-in is a shared
// library (C linkage) named in the plug-in's section of XMP.INI that exports
// XMPInit and XMPProcess; the tosser hands it a netmail message through the
// packed records below. The bounce library uses the same exports and records.
//
// The text pointer of the parameter record (offset 470) is 32 bits wide: this
// system writes 0 there and keeps the 64-bit address in the record's zero area at
// offset 560 (XmpParamTextPtr); plug-ins built for this system read it there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dynlib.h"

#include "common/ftnaddr.h"

constexpr uint16_t kXmpVersion = 0x0100;

// Statuses of XMPInit.
constexpr int32_t kXmpInitFailure = 0x05500065;     // failure: logged, plug-in unloaded, message tossed
constexpr int32_t kXmpInitTakeBefore = 0x05500066;  // takes the message before tossing: not tossed
constexpr int32_t kXmpInitSeeBefore = 0x05500067;   // sees it before tossing: XMPProcess decides
constexpr int32_t kXmpInitSeeAfter = 0x05500068;    // sees it after it was tossed (so does 0)
// Statuses of XMPProcess.
constexpr int32_t kXmpLogNoToss = 0x055000C9;  // answer logged, not tossed
constexpr int32_t kXmpLogToss = 0x055000CA;    // answer logged, tossed
constexpr int32_t kXmpNoToss = 0x055000CB;     // not tossed

#pragma pack(push, 1)
// First argument of XMPProcess (644 bytes), filled by the caller per message.
struct XmpParamRec {
  uint16_t Size;          // 0: 644
  uint16_t Version;       // 2: 256
  char RegKey[81];        // 4
  char Data[81];          // 85
  TFtnAddr PktOrig;        // 166
  TFtnAddr PktDest;        // 174
  char ToName[81];        // 182
  char FromName[81];      // 263
  char Subject[81];       // 344
  char DateTime[21];      // 425
  TFtnAddr MsgOrig;        // 446
  TFtnAddr MsgDest;        // 454
  uint32_t HostFlags;     // 462
  uint32_t TextLen;       // 466
  uint32_t TextPtr32;     // 470: always 0 here (see TextPtr64)
  char WorkDir[81];       // 474
  uint16_t Task;          // 555
  uint8_t Zero557[3];     // 557
  uint64_t TextPtr64;     // 560: address of the message text (not zero-terminated)
  uint8_t Zero568[74];    // 568
  uint16_t Trailer;       // 642: 0
};

// Second argument of XMPProcess (370 bytes): the plug-in's answer.
struct XmpMsgRec {
  uint16_t Size;       // 0: 370
  uint16_t Version;    // 2: 256
  uint8_t Reserved[8];  // 4
  char Answer[356];    // 12: zero-terminated; empty = no answer
  uint16_t Trailer;    // 368: 0
};

// The suite's own binding record (385 bytes, stays in the suite's memory). Its
// 32-bit handle and entry fields cannot hold this system's pointers: they are
// written 0 and the 64-bit values live in the reserved area (from offset 271).
struct XmpPluginRec {
  uint16_t Size;             // 0: 385
  uint16_t Version;          // 2: 256
  char RegKey[81];           // 4
  char Data[81];             // 85
  char Library[81];          // 166
  uint32_t ModuleHandle32;   // 247: 0
  uint32_t ThreadHandle;     // 251: id of the thread that bound the plug-in
  uint32_t LastError;        // 255: the error at the end of the binding
  uint32_t XMPInit32;        // 259: 0
  uint32_t XMPProcess32;     // 263: 0
  uint32_t Callback32;       // 267: 0
  uint64_t ModuleHandle;     // 271: the loaded library (an opaque handle), 0 none
  uint64_t XMPInitEntry;     // 279
  uint64_t XMPProcessEntry;  // 287
  uint64_t CallbackEntry;    // 295: the do-nothing routine
  uint8_t Reserved[80];      // 303: zero
  uint16_t Trailer;          // 383: 0
};
#pragma pack(pop)

static_assert(sizeof(XmpParamRec) == 644);
static_assert(offsetof(XmpParamRec, RegKey) == 4);
static_assert(offsetof(XmpParamRec, Data) == 85);
static_assert(offsetof(XmpParamRec, PktOrig) == 166);
static_assert(offsetof(XmpParamRec, PktDest) == 174);
static_assert(offsetof(XmpParamRec, ToName) == 182);
static_assert(offsetof(XmpParamRec, FromName) == 263);
static_assert(offsetof(XmpParamRec, Subject) == 344);
static_assert(offsetof(XmpParamRec, DateTime) == 425);
static_assert(offsetof(XmpParamRec, MsgOrig) == 446);
static_assert(offsetof(XmpParamRec, MsgDest) == 454);
static_assert(offsetof(XmpParamRec, HostFlags) == 462);
static_assert(offsetof(XmpParamRec, TextLen) == 466);
static_assert(offsetof(XmpParamRec, TextPtr32) == 470);
static_assert(offsetof(XmpParamRec, WorkDir) == 474);
static_assert(offsetof(XmpParamRec, Task) == 555);
static_assert(offsetof(XmpParamRec, Zero557) == 557);
static_assert(offsetof(XmpParamRec, TextPtr64) == 560);
static_assert(offsetof(XmpParamRec, Trailer) == 642);
static_assert(sizeof(XmpMsgRec) == 370);
static_assert(offsetof(XmpMsgRec, Answer) == 12);
static_assert(offsetof(XmpMsgRec, Trailer) == 368);
static_assert(sizeof(XmpPluginRec) == 385);
static_assert(offsetof(XmpPluginRec, Library) == 166);
static_assert(offsetof(XmpPluginRec, ModuleHandle32) == 247);
static_assert(offsetof(XmpPluginRec, LastError) == 255);
static_assert(offsetof(XmpPluginRec, XMPInit32) == 259);
static_assert(offsetof(XmpPluginRec, XMPProcess32) == 263);
static_assert(offsetof(XmpPluginRec, Callback32) == 267);
static_assert(offsetof(XmpPluginRec, ModuleHandle) == 271);
static_assert(offsetof(XmpPluginRec, Trailer) == 383);

// The exports, C linkage.
extern "C" {
typedef int32_t (*TXmpInitProc)(void);
typedef int32_t (*TXmpProcessProc)(XmpParamRec* param, XmpMsgRec* msg);
typedef void (*TXmpCallbackProc)(uint32_t value);
}

void InitXmpParams(XmpParamRec& Rec);
void InitXmpMsgRec(XmpMsgRec& Rec);
void InitXmpPlugin(XmpPluginRec& Rec);

// Binds the plug-in of section Name of Dir + "XMP.INI" (the two joined as they
// are). 0 bound; -1 Name empty, XMP.INI missing or no Library value; -2 the
// library could not be loaded; -3 an export is missing (the library stays loaded,
// its handle in the record). Library is a file name ("xmpecho", "XMPECHO.DLL":
// libxmpecho.so beside the program, then in the configured library directory)
// or an absolute path; never a path relative to the current directory.
int32_t LoadXmpPlugin(const std::string& Dir, const std::string& Name, XmpPluginRec& Plugin);
// True when section Name of Dir + "XMP.INI" names a library (nothing is loaded).
bool XmpPluginNamed(const std::string& Dir, const std::string& Name);
// Steps 3 and 5 of the binding for a library named directly (the bounce library).
int32_t LoadXmpLibrary(const std::string& Library, XmpPluginRec& Plugin);

// Unloads the library whose handle the variable holds and sets it to 0; true when
// it was unloaded (false for 0).
bool FreeLibraryHandle(uint64_t& Handle);

// Origin net and node of the record, 4 upper-case hex digits each: "00FA0001".
std::string XmpNetNodeHex(const XmpParamRec& Rec);

// The configured library directory of plug-ins and optional libraries ("" for
// none); defaults to $KZ_LIB_DIR when that is an absolute path, else to the lib/
// beside the program's folder (PREFIX/lib installed, lib/ of the build tree).
std::string LibraryDir();
void SetLibraryDir(const std::string& dir);
// The one search of every library bound by name, installed or in the build
// tree: beside the program, then LibraryDir().
plat::LibrarySearch SuiteLibrarySearch();

// Helpers for filling and reading records.
void XmpSetText(char* field, size_t fieldSize, const std::string& text);  // cut, zero-terminated
std::string XmpGetText(const char* field, size_t fieldSize);
void XmpSetTextPtr(XmpParamRec& Rec, const void* text, uint32_t len);
const void* XmpTextPtr(const XmpParamRec& Rec);

// Calls of a bound plug-in (no check beyond a null entry: -1).
int32_t CallXmpInit(const XmpPluginRec& Plugin);
int32_t CallXmpProcess(const XmpPluginRec& Plugin, XmpParamRec& Param, XmpMsgRec& Msg);

// What the tosser does with the statuses.
enum class TXmpInitAction { Failure, TakeBefore, SeeBefore, SeeAfter, NotCalled };
enum class TXmpProcessAction { LogNoToss, LogToss, NoToss, Toss };
TXmpInitAction XmpInitAction(int32_t status);
TXmpProcessAction XmpProcessAction(int32_t status);
