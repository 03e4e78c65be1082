// install: how an update reaches the installation so that a run killed at any
// point leaves every file whole, old or new, and the next run finishes it.
//
// The patch engine never works on the installation itself: it gets a staging
// copy of the installation's files (the directory .kzpatch-stage inside it),
// and the libraries are written there too. Only when the engine succeeded and
// every new file was written and checked does the journal .kzpatch-apply list
// the files to put in place (each with the SHA-256 of its new bytes) and the
// files the engine removed; then each new file is renamed over the old one.
// A run that finds the journal finishes it (or says exactly which files it
// could not put in place); one that finds a stage without journal removes it
// and starts again, as nothing in the installation has changed yet.
//
// One run at a time: the installation directory is locked (flock) for the
// run, and the engine holds the lock with it, so a run killed while its
// engine works leaves the directory locked until the engine ended.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/patch/payload.h"

namespace kzpatch {

constexpr const char* kStageName = ".kzpatch-stage";
constexpr const char* kJournalName = ".kzpatch-apply";

class TInstallation {
 public:
  // Dir: the installation (the current directory of the run).
  explicit TInstallation(std::string Dir);
  ~TInstallation();
  TInstallation(const TInstallation&) = delete;
  TInstallation& operator=(const TInstallation&) = delete;

  // Called before every step that changes a file (the kill tests end the run there).
  std::function<void()> Step;

  // Takes the installation's lock; false with Why when another run (or the
  // engine of a killed one) holds it, or the directory cannot be opened.
  bool Lock(std::string& Why);
  // The locked descriptor, for the engine to hold with the run.
  int LockFd() const { return lockFd_; }

  const std::string& Dir() const { return dir_; }
  std::string StageDir() const { return dir_ + kStageName + "/"; }
  bool JournalPending() const;

  // Removes a stage (a run that ended before its journal, or a refused
  // update); false with Why when it could not be removed whole.
  bool DropStage(std::string& Why);
  // A new stage holding a copy of every plain file of the installation (mode
  // and time kept); false with Why.
  bool MakeStage(std::string& Why);
  // The files that differ in the stage from what was copied (changed or new)
  // and those the engine removed, written as the journal of the update named
  // Update (the SHA-256 of its patch data, in hex). False with Why when a file
  // cannot be put in place (its name is held by a directory ...) or the
  // journal cannot be written: nothing has changed then.
  bool WriteJournal(const std::string& Update, std::string& Why);
  // The update a pending journal belongs to; empty when it names none (a
  // journal of an earlier installer) or cannot be read.
  std::string JournalUpdate() const;
  // Puts the journal's files in place. Left: one line per file that could not
  // be (the journal then stays for the next run); true when nothing is left
  // and the journal and the stage are gone.
  bool Apply(std::vector<std::string>& Left);
  // What the last WriteJournal or Apply put in place and removed.
  int Puts() const { return puts_; }
  int Deletes() const { return deletes_; }

 private:
  struct TCopied {
    uint64_t Size = 0;
    int64_t MTimeNs = 0;
    TSha256 Sha{};
  };
  void DoStep() {
    if (Step) Step();
  }

  std::string dir_;
  int lockFd_ = -1;
  std::map<std::string, TCopied> copied_;
  int puts_ = 0, deletes_ = 0;
};

// Whether a name of the installation is one of the run's own work files.
bool IsWorkName(const std::string& Name);

}  // namespace kzpatch
