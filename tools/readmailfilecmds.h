// The mail reader's commands that hand the message on display to the world
// outside the host: the text file, the mail folders, the printer, the clipboard,
// the attachment, the address book, the author's user record, and the Web menu
// (web addresses, the maker's site and dial-up). What decides lives in
// TReaderFiles; this class asks the operator and shows the answers.
#pragma once
#include <string>

#include "tools/readmailfiles.h"

class QPrinter;
class TReadMailForm;

class TReaderFileCommands {
 public:
  explicit TReaderFileCommands(TReadMailForm& form);

  // The commands' enabled states after each display (and at creation).
  void UpdateCommands();

  void SaveAs1Click();
  void SaveinFolder1Click();
  void Folders1Click();
  void PrintMessage1Click() { PrintMessage(); }
  void PrintMessage();
  // Prints FILE, one printed line per line (at most 255 characters, a leading
  // Ctrl-A printed as "@") in the print font; nothing when it cannot be read.
  void PrintTextFile(const std::string& file, QPrinter& printer);
  void CopytoClipboard1Click() { CopyMessageToClipboard(); }
  void CopyMessageToClipboard();
  void bAttachClick();
  void miSaveAttachmentClick() { bAttachClick(); }
  void miOpenAttachmentClick();
  // FILENAME := the file the attachment was saved to; "" when nothing was saved.
  void SaveAttachment(std::string& fileName);
  void lFromClick() { AddToAddressBook(true); }
  void lToClick() { AddToAddressBook(false); }
  void AddFromName1Click() { lFromClick(); }
  void AddToName1Click() { lToClick(); }
  void AddressBook1Click();
  void UserInformation1Click();
  void Web1Click();
  void miGotoAddressURL1Click() { AskAndOpen("Enter Internet Address"); }
  void miDownloadFile1Click() { AskAndOpen("Enter Internet File Download"); }
  void miDialInternet1Click();
  void miHangup1Click();
  void QuillbrookWebSite1Click();

  TReaderFiles& Files() { return files_; }

 private:
  void AddToAddressBook(bool author);
  void AskAndOpen(const std::string& caption);

  TReadMailForm& form_;
  TReaderFiles files_;
  bool dialItemsSet_ = false;
};
