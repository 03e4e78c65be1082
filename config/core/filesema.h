// filesema: the file semaphores (KZEFSEMA.DAT) as "File Semaphore Setup" shows
// and edits them: while a named file exists, the mailer runs a process on one of
// its lines. The window is config/filesemasetup.cpp.
#pragma once
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "config/core/flattable.h"

inline const std::vector<const char*> kFileSemaColumns = {"#", "Task", "File Semaphore", "Process Name"};

// While there is no definition "#" and "Task" are blank too.
std::vector<std::string> FileSemaRowTexts(const TFlatTable<TEventSemaRec>& table, int row);

// A new definition: task 0; modem busy, minimize, wait and non-active sessions on.
TEventSemaRec NewFileSemaRec();

// What closing without OK does: the question is asked only after New or Edit.
enum class TSemaCloseAnswer { Yes, No, Cancel };
enum class TSemaCloseAction { Close, Save, StayOpen };
inline constexpr const char* kSemaCloseQuestion = "Save Semaphore Setup?";
TSemaCloseAction FileSemaCloseAction(bool modified, TSemaCloseAnswer answer);

// The editor's fields as typed. The semaphore file and the process are stored as
// typed (cut to 79 and 50): the mailer runs the process itself, without a shell.
struct TFileSemaEditModel {
  bool Inactive = false;
  std::string Task, SemaFile, Process, Comment;
  bool FreePort = false, ModemBusy = false, MiniWin = false, Wait = false, DeleteSema = false, AfterFido = false;

  void Load(const TEventSemaRec& rec);
  // The task is read as a number; 0 when it is not one.
  void Store(TEventSemaRec& rec) const;
};
