// The four queue record editors as dialogs over the control states of queedit.
// Each returns true when the dialog ended with OK and the record was replaced
// from its controls; a field that does not convert keeps the dialog open.
#pragma once
#include <functional>
#include <string>

#include "common/cfglib.h"
#include "dataproc/queedit.h"

class QWidget;
class TQueMgrForm;

bool EditPollQueRec(TPollQueRec& rec, bool addMode, QWidget* parent = nullptr);
bool EditEchoQueRec(TMailQueRec& rec, QWidget* parent = nullptr);
bool EditTicQueRec(TFatQueRec& rec, QWidget* parent = nullptr);
bool EditNetQueRec(TNetQueRec& rec, const TNetMsgAccess& access, QWidget* parent = nullptr);

// Gives the queue manager these four editors and its host message killer;
// the netmail editor reaches the host through the thread's login while
// HostReady answers true (kzecho logs in again when a run dropped it). Log
// receives a line for each host change the host did not make.
void InstallQueueEditors(TQueMgrForm& form, const TKZConfig& cfg, std::function<bool()> hostReady,
                         std::function<void(const std::string& line)> log);

// Test hook: called with each editor dialog once it is built, before it runs; a
// test sets controls (found by object name) and accepts or rejects it.
void SetQueEditScript(void (*script)(class QDialog& dialog));
// Under a script: the error the last refused OK gave (the dialog stayed open),
// or the refused netmail folder of a stored message (the entry was stored).
std::string QueEditLastError();
