// TBasicProcessClass: the root of every processor (packet file, tosser, scanners,
// router, queue scanner, areafix manager, poster, network update, process runner).
// Processors report through these hooks only; the program-side subclass decides
// where the lines go (console, window, log file). The base writes nowhere, lets
// every run go on and answers no to every question.
#pragma once
#include <cstdint>
#include <string>

class TBasicProcessClass {
 public:
  TBasicProcessClass();
  virtual ~TBasicProcessClass();

  TBasicProcessClass(const TBasicProcessClass&) = delete;
  TBasicProcessClass& operator=(const TBasicProcessClass&) = delete;

  // Finishing work that goes through the hooks: a C++ destructor cannot reach a
  // subclass's override, so the owner calls Destroy() before deleting the object.
  // It calls the (possibly overridden) ClearErrorFlag once; later calls do nothing.
  void Destroy();

  virtual bool CanContinue();
  virtual void WriteLog(const std::string& text);
  // Title, one blank, then "-" up to 50 characters (longer titles stay as they are).
  virtual void WriteHeader(const std::string& title);
  virtual void SetErrorFlag();
  virtual void ClearErrorFlag();
  virtual void WriteError(const std::string& text);
  virtual void WriteNote(const std::string& text);
  virtual void ProgressStart(int32_t min, int32_t max);
  virtual void ProgressStep(int32_t position);
  virtual void ProgressDone(int32_t position);
  virtual bool AskContinue(const std::string& text);

  bool ErrorFlag = false;

  // The header line WriteHeader passes on, for callers that build one themselves.
  static std::string HeaderLine(const std::string& title);

 private:
  bool destroyed_ = false;
};
