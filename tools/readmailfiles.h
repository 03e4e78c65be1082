// ReadMailFiles: what the mail reader hands to the world outside the host, without
// its window: the message into a mail folder, the attached file saved, fetched for
// playing and logged, the address-book entry of the author or addressee, and the
// author's user record edited by the sysop.
//
// Names that come from a message never become paths of their own: an attachment
// name is reduced to its bare file name before it names a local file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "hostclient/qorecords.h"
#include "tools/abooklib.h"
#include "tools/readmailmodel.h"

inline constexpr const char* kAttachLogName = "KZMSGFAT.LOG";
inline constexpr const char* kMailWorkName = "MAIL.TXT";
inline constexpr const char* kFolderEndLine = "-- END OF MESSAGE--";

// The local name of a host attachment name: its part after the last "/" or "\",
// without control characters; "" when nothing usable is left ("", ".", "..", or a
// name starting with "-").
std::string LocalAttachmentName(const std::string& hostName);

// "Conf# %d Msg# %d  AttachFile: %s".
std::string AttachmentLogLine(int32_t conference, int32_t number, const std::string& file);

// Fills REC (already emptied by the address book's ClearAbRec) with the author's
// (AUTHOR) or the addressee's name, mail address and FTN address; every other byte
// stays as it was.
void FillAddressBookEntry(const TReadMailModel& model, bool author, TAbRec& rec);

class TReaderFiles {
 public:
  TReaderFiles(TReadMailModel& model, TReaderUi& ui) : model_(model), ui_(ui) {}

  // MAIL.TXT in the program's private temporary directory (made now when the
  // program has none yet); "" with the message shown when it cannot be made.
  std::string WorkFile();

  // Makes the folder directory; false with "Error (n) Creating Folder Directory".
  bool MakeFolderDir(const std::string& dir);
  // The message on display, with header and control lines, appended to FOLDERFILE
  // and closed by the end line. False when nothing was appended (no right to
  // export, or the work file or folder cannot be written; each shown).
  bool SaveInFolder(const std::string& folderFile);

  // Makes the download directory; false with the message of a failing MakeDir.
  bool MakeDownloadDir(const std::string& dir);
  // The local file of a voice attachment: the download directory (when set and
  // made) + the bare attachment name; fetched from the host when it is not there
  // yet. "" when there is nothing to play.
  std::string FetchVoiceFile();
  // Copies the attachment of the message on display to FILE (never executable)
  // and appends its line to LOGFILE. False with "ERROR %d: KYCopyFile Save File
  // Attachment" when the copy fails; a log that cannot be written is not reported.
  bool CopyAttachment(const std::string& file, const std::string& logFile);

  // Looks NAME up in the host and hands the record to EDITOR; a record EDITOR
  // reports changed is written back with UpdateUser. False (after a beep) when
  // the host knows no such user.
  bool EditUserByName(const std::string& name, const std::function<bool(TUserRecord&)>& editor);
  // "&User Information": the sysop's only (else a beep); the author's record.
  void UserInformation(const std::function<bool(TUserRecord&)>& editor);

 private:
  TReadMailModel& model_;
  TReaderUi& ui_;
};
