/*
 * Supplies default hooks: headers, errors, notes and questions all end in WriteLog, which discards
 * them, so a subclass that overrides WriteLog alone receives all four.
 */
#include "common/basclass.h"

namespace {
constexpr size_t kHeaderWidth = 50;
constexpr size_t kMaxText = 255;
}  // namespace

TBasicProcessClass::TBasicProcessClass() = default;

TBasicProcessClass::~TBasicProcessClass() {
  // The override of ClearErrorFlag is out of reach here; Destroy() runs it.
  ErrorFlag = false;
}

// The mark is set before the hook runs, so an override that calls Destroy() again does not loop.
void TBasicProcessClass::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  ClearErrorFlag();
}

bool TBasicProcessClass::CanContinue() { return true; }

void TBasicProcessClass::WriteLog(const std::string&) {}

// A title of 10 characters becomes 11 with the blank and gets 39 dashes; the line is cut at 255
// characters first.
std::string TBasicProcessClass::HeaderLine(const std::string& title) {
  std::string line = title + " ";
  if (line.size() > kMaxText) line.resize(kMaxText);
  if (line.size() < kHeaderWidth) line.append(kHeaderWidth - line.size(), '-');
  return line;
}

void TBasicProcessClass::WriteHeader(const std::string& title) { WriteLog(HeaderLine(title)); }

void TBasicProcessClass::SetErrorFlag() { ErrorFlag = true; }

void TBasicProcessClass::ClearErrorFlag() { ErrorFlag = false; }

void TBasicProcessClass::WriteError(const std::string& text) { WriteLog(text); }

void TBasicProcessClass::WriteNote(const std::string& text) { WriteLog(text); }

void TBasicProcessClass::ProgressStart(int32_t, int32_t) {}

void TBasicProcessClass::ProgressStep(int32_t) {}

void TBasicProcessClass::ProgressDone(int32_t) {}

bool TBasicProcessClass::AskContinue(const std::string& text) {
  WriteLog(text);
  return false;
}
