// setupreg: the setup dialogs that the configuration program's main menu opens.
//
// Each dialog's file registers it once, by the handler name of its menu item
// (the names of TKZConfigMainForm's menu table), with a static registration:
//
//   // config/mailersetup.cpp
//   static const TSetupDialogRegistration kMailer("MailerSetup1Click", [](TSetupContext& c) {
//     TFidoSetupForm form(c.Doc, c.Owner);
//     return RunSetupDialog(form, "General Fidonet Mailer Setup") == QDialog::Accepted;
//   });
//
// Every config/*.cpp is built into the program (an object library), so nothing
// else names the file. The main window runs the dialog modally with itself as
// the owner; an answer of true (closed with OK) marks the configuration
// changed where the menu table says so, and the window's panel is refreshed.
// A menu item whose dialog nobody registered is disabled.
#pragma once
#include <functional>
#include <string>
#include <vector>

class QDialog;
class QWidget;
class KZConfigDoc;

struct TSetupContext {
  QWidget* Owner;
  KZConfigDoc& Doc;  // the current configuration; its system directory is SystemDir()
};
// Runs the dialog; true when it closed with OK.
using TSetupDialog = std::function<bool(TSetupContext&)>;

// False (and the dialog kept as it was) when the name is registered already.
bool RegisterSetupDialog(const std::string& handler, TSetupDialog dialog);
// Null when no dialog is registered for the handler.
const TSetupDialog* FindSetupDialog(const std::string& handler);
std::vector<std::string> RegisteredSetupDialogs();

struct TSetupDialogRegistration {
  TSetupDialogRegistration(const char* handler, TSetupDialog dialog);
};

// A setup dialog through the modal runner of gui/ (the test seams answer it):
// "OK" accepts, "Cancel" rejects. The dialog's own OK check decides through
// its accept(); under the seams Accept is called for "OK" (it answers whether
// the dialog took the values).
int RunSetupDialog(QDialog& dialog, const std::string& caption, const std::function<bool()>& Accept = nullptr);
