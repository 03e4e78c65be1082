/*
 * Carries out the mail reader's commands that take the current message outside the window, to a
 * file, folder, printer, clipboard or address book, along with the attachment, user record and Web
 * menu commands. Each handler reads the message and options from the form's model when it is
 * called, so little is kept between calls. Folder, attachment and user record work goes through
 * files_, while dialogs and messages are shown here. Handlers ask the user first and stop quietly
 * on a cancel. UpdateCommands brings the menu items and buttons in line with the model.
 */
#include "tools/readmailfilecmds.h"
#include "tools/readmailfields.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QPrinter>
#include <QPushButton>

#include <fstream>
#include <optional>
#include <vector>

#include "common/strlib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/print/printdlg.h"
#include "gui/stddlgs.h"
#include "gui/testseams.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "tools/abooklib.h"
#include "tools/editglob.h"
#include "tools/editglobqt.h"
#include "tools/extbrowse/extbrowse.h"
#include "tools/msgtext/msgtext.h"
#include "tools/rasdialer.h"
#include "tools/readmail.h"
#include "tools/selectfolders.h"
#include "tools/wavlib.h"

namespace {

using readmail::Field;

// Both entries are needed because AddToAddressBook clears a record with the one before storing it
// with the other.
bool CanAddToAddressBook() {
  return AddressBookAvailable(TAbEntry::ClearAbRec) && AddressBookAvailable(TAbEntry::AddAddressBook);
}

}  // namespace

TReaderFileCommands::TReaderFileCommands(TReadMailForm& form) : form_(form), files_(form.Model(), form) {}

void TReaderFileCommands::UpdateCommands() {
  // The dial items as they stand before the Web menu is first opened.
  if (!dialItemsSet_) {
    // Done once only; after that the dial items change when Web1Click runs again, not on every
    // update.
    dialItemsSet_ = true;
    Web1Click();
  }
  const TReaderMenus& mn = form_.Model().Menus();
  form_.miSaveAttachment->setEnabled(mn.SaveAttachment);
  // Shares the flag of the save item, since opening an attachment saves it first.
  form_.miOpenAttachment->setEnabled(mn.SaveAttachment);
  form_.bAttach->setEnabled(mn.Attach);
  form_.UserInformation1->setEnabled(mn.UserInformation);
  const bool add = CanAddToAddressBook();
  form_.AddFromName1->setEnabled(add);
  form_.AddToName1->setEnabled(add);
  // The submenu holding the two add items is greyed with them; the cast gives null, and nothing is
  // done, when the parent is not a menu.
  if (auto* m = qobject_cast<QMenu*>(form_.AddFromName1->parent())) m->setEnabled(add);
  // The labels keep their look; a click on them only adds when the book is there.
  for (QLabel* l : {form_.lFrom, form_.lTo}) l->setCursor(add ? Qt::PointingHandCursor : Qt::ArrowCursor);
  form_.AddressBook1->setEnabled(AddressBookAvailable(TAbEntry::SetupAddressBook));
}

// ---- text file, folders, printer, clipboard ----

void TReaderFileCommands::SaveAs1Click() {
  TFileDialogSpec spec;
  spec.Caption = "Save As";
  spec.Filter = "Text files (*.txt)|*.txt;*.TXT|All files|*.*";
  spec.DefaultExt = "TXT";
  std::string file;
  if (!AskSaveFileName(spec, file)) return;
  form_.Model().WriteMessageText(file, true, true);
}

void TReaderFileCommands::SaveinFolder1Click() {
  const TEditorOptions& o = form_.Model().Options();
  if (!files_.MakeFolderDir(o.FolderLocation)) return;
  TSelectFolderForm list(&form_);
  list.SetSelectionMode(true);
  list.FillFolderList(o.FolderLocation, o.FolderExtension);
  // Under the seams "Save=NAME" chooses the folder listed as NAME.
  std::optional<std::string> name;
  // name is filled only when the answer comes from the seams; otherwise it stays unset and the
  // form's own choice counts.
  const int rc = ExecModalValue(list, "Folders", "", {{"Save", QDialog::Accepted}, {"Close", QDialog::Rejected}}, 1,
                                &name);
  if (rc != QDialog::Accepted) return;
  std::string file = list.ChosenFileName();
  if (name) {
    // Cleared first so that a name matching no listed folder saves nothing, instead of falling
    // back on the form's selection. If two folders share the name, the later one in the list wins.
    file.clear();
    for (const TFolderItem& f : list.Folders())
      if (f.Name == *name) file = f.FileName;
  }
  if (!file.empty()) files_.SaveInFolder(file);
}

void TReaderFileCommands::Folders1Click() {
  const TEditorOptions& o = form_.Model().Options();
  if (!files_.MakeFolderDir(o.FolderLocation)) return;
  TSelectFolderForm list(&form_);
  list.SetSelectionMode(false);
  list.FillFolderList(o.FolderLocation, o.FolderExtension);
  // Close is the only answer offered and the result is ignored: this command shows the folders
  // without saving the message.
  ExecModal(list, "Folders", "", {{"Close", QDialog::Rejected}}, 0);
}

// The printer is asked for first, so a cancel leaves the work file unwritten.
void TReaderFileCommands::PrintMessage() {
  QPrinter printer;
  if (!AskPrinter(printer)) return;
  const std::string work = files_.WorkFile();
  // A refused export writes nothing, so an older MAIL.TXT must not be printed.
  if (work.empty() || !form_.Model().WriteMessageText(work, true, false)) return;
  PrintTextFile(work, printer);
}

// Reads the whole file into lines before printing. A file that cannot be opened ends the command
// without a message; only a failing PrintLines reports one.
void TReaderFileCommands::PrintTextFile(const std::string& file, QPrinter& printer) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::vector<QString> lines;
  std::string line;
  while (std::getline(in, line)) {
    // The stream is binary, so the carriage return of a CR LF ending is still on the line and is
    // removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cut is made on CP1252 bytes, one per character, so it cannot split a character: a line
    // of 300 prints its first 255.
    if (line.size() > 255) line.resize(255);
    // The Ctrl-A that starts a control line has no printable form; "\x01MSGID: 1" prints as
    // "@MSGID: 1". One further along the line is left as it is.
    if (!line.empty() && line[0] == '\x01') line[0] = '@';
    lines.push_back(Cp1252ToQString(line));
  }
  QFont font;
  FontDataToFont(form_.Model().Options().PrintFont, &font);
  if (!PrintLines(printer, font, lines)) form_.Message("The printer cannot be opened");
}

// Built from the model's lines in memory, without a work file. Every line gets a CR LF, the last
// included, and a message without lines replaces the clipboard with empty text.
void TReaderFileCommands::CopyMessageToClipboard() {
  std::string text;
  for (const std::string& line : form_.Model().Text().Lines) text += DisplayLineText(line) + "\r\n";
  QApplication::clipboard()->setText(Cp1252ToQString(text));
}

// ---- the attachment ----

void TReaderFileCommands::bAttachClick() {
  // Without a voice name the button acts as a plain save, and the chosen file name is dropped.
  if (form_.Model().Text().Voice.empty()) {
    std::string file;
    SaveAttachment(file);
    return;
  }
  // A voice message: played from the download directory, fetched once.
  const std::string file = files_.FetchVoiceFile();
  if (!file.empty()) PlayWaveFile(file);
}

// fileName doubles as the result: it is emptied at the start and set only after the copy
// succeeded, so a cancel or a failed copy leaves it empty. miOpenAttachmentClick relies on this.
void TReaderFileCommands::SaveAttachment(std::string& fileName) {
  fileName.clear();
  TFileDialogSpec spec;
  spec.Caption = "Save Attachment";
  spec.Filter = "All files|*.*";
  spec.FileName = LocalAttachmentName(Field(form_.Model().Current().Attachment));
  const std::string& dir = form_.Model().Options().DownloadPath;
  // The dialog starts in the download directory only if one is set and could be made; otherwise
  // InitialDir keeps its default.
  if (!dir.empty() && files_.MakeDownloadDir(dir)) spec.InitialDir = dir;
  std::string chosen;
  if (!AskSaveFileName(spec, chosen)) return;
  if (files_.CopyAttachment(chosen, kAttachLogName)) fileName = chosen;
}

void TReaderFileCommands::miOpenAttachmentClick() {
  std::string file;
  SaveAttachment(file);
  // Only a file just saved goes to the desktop.
  if (!file.empty()) ExternalBrowserFile(file);
}

// ---- address book, user record ----

void TReaderFileCommands::AddToAddressBook(bool author) {
  // Tested again here because the From and To labels are not disabled as the menu items are.
  if (!CanAddToAddressBook()) return;
  TAbRec rec{};
  ClearAbRec(rec);
  FillAddressBookEntry(form_.Model(), author, rec);
  AddAddressBook(static_cast<void*>(&form_), rec);
}

void TReaderFileCommands::AddressBook1Click() { SetupAddressBook(static_cast<void*>(&form_)); }

// The callback edits the record in place and returns true when the editor accepted it. On false, a
// message appears only if the library has an error text, so a refusal without one stays silent.
void TReaderFileCommands::UserInformation1Click() {
  files_.UserInformation([this](TUserRecord& rec) {
    if (CallUserDatabaseEditor(rec)) return true;
    if (const std::string m = AcctDlgsErrorText(GetAcctDlgsError()); !m.empty()) form_.Message(m);
    return false;
  });
}

// ---- the Web menu ----

void TReaderFileCommands::Web1Click() {
  const TDialMenuItems items = DialMenuItems();
  form_.miDialInternet1->setEnabled(items.DialInternet);
  form_.miHangup1->setEnabled(items.Hangup);
}

// A cancelled dialog and an empty address both end here without opening the browser.
void TReaderFileCommands::AskAndOpen(const std::string& caption) {
  std::string url;
  if (!AskInputText(caption, "URL: ", url) || url.empty()) return;
  ExternalBrowserURL(url);
}

void TReaderFileCommands::miDialInternet1Click() { ShowRasDialer(&form_); }

void TReaderFileCommands::miHangup1Click() { HangUpActiveConnection(); }

void TReaderFileCommands::QuillbrookWebSite1Click() {
  std::string site;
  // An address that cannot be read and one that is empty lead to the same message.
  if (ReadWebSiteAddress(site) && !site.empty())
    ExternalBrowserURL(site);
  else
    form_.Message("Quillbrook Web Site URL not defined");
}
