// kzdlglib: binding of the dialogs library kzdlgs (libkzdlgs.so: splash window,
// about box, shut-down question), loaded on first use and released after the
// shut-down question, the about box and the end of the splash. A missing library
// or export never stops a program: each wrapper gives its neutral answer (nothing
// shown; go ahead for the shut-down question).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/strlib.h"

#pragma pack(push, 1)
// The about box's record (1,033 bytes).
struct TAboutData {
  int32_t HelpContext;     // 0
  ShortStr<255> Product;   // 4
  ShortStr<255> Version;   // 260
  ShortStr<255> Build;     // 516
  uint8_t Reserved[261];   // 772
};
#pragma pack(pop)
static_assert(sizeof(TAboutData) == 1033);
static_assert(offsetof(TAboutData, Product) == 4);
static_assert(offsetof(TAboutData, Version) == 260);
static_assert(offsetof(TAboutData, Build) == 516);
static_assert(offsetof(TAboutData, Reserved) == 772);

// The exports of kzdlgs, C linkage; texts are short strings passed by address.
extern "C" {
typedef int32_t (*TActionKZOnlineSplash)(const ShortStr<255>* text);
typedef int32_t (*TCreateKZOnlineSplash)(void);
typedef int32_t (*TDisplayKZOnlineSplash)(uint8_t modal, const ShortStr<255>* text);
typedef int32_t (*TRemoveKZOnlineSplash)(void);
typedef uint8_t (*TShutDownAppQuery)(const ShortStr<255>* text, const ShortStr<255>* caption, int32_t colour);
typedef void (*TShowAboutMe)(void);
typedef void (*TInitABoutMeData)(TAboutData* data);
typedef void (*TShowAboutMeData)(TAboutData* data);
}

// Loads kzdlgs when not loaded (taking the process's copy when it has one) and
// looks up the exports; true when loaded. Clears, then sets, the binding's last error.
bool LoadDlgLib();
void UnloadDlgLib();
// UnloadDlgLib; true when the library is no longer loaded.
bool ReleaseDlgLib();
bool DlgLibLoaded();
// The binding's last error: the error of the last load or unload, 0 after success.
uint32_t DlgLibLastError();
// "kzdlgs.dll", the name the library is bound by (its file: libkzdlgs.so).
std::string DlgLibFileName();

// LoadDlgLib; releases it again when CreateKZOnlineSplash is missing; true when present.
bool SplashAvailable();
// LoadDlgLib, then the export: true when it was called, false (0) when the library
// or export is missing.
bool CreateSplash();
bool ActionSplash(const std::string& Text);
bool DisplaySplash(bool Modal, const std::string& Text);
bool RemoveSplash();
// RemoveSplash, then ReleaseDlgLib.
void EndSplash();
// The operator's answer, then the library is released; true (go ahead) when the
// library or the export is missing.
bool QueryShutDown(const std::string& Text, const std::string& Caption, int32_t Colour);
// InitABoutMeData when present (the record stays as it is otherwise); true when called.
bool InitAboutData(TAboutData& Data);
// ShowAboutMeData when present, then the library is released; true when shown.
bool ShowAboutData(TAboutData& Data);
