/*
 * Carries the message on display out of the host into local files, the address book and the user
 * record. TReaderFiles reads the message from the model and reports failures through ui_, while
 * the free functions build names, texts and entries and show nothing. A folder export goes through
 * two files: the model writes the message to a work file, which is then appended to the folder.
 * Attachments are copied from a host path made of conference and message id, so the attachment
 * name in the header plays no part in finding the source.
 */
#include "tools/readmailfiles.h"
#include "tools/readmailfields.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/progstart.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/strlib.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"
#include "tools/abtype.h"

namespace {

using readmail::Field;
using readmail::Cut;
using readmail::FtnOf;

// snprintf cuts the text at 599 characters, so a very long path loses the closing hint instead of
// overrunning the buffer.
std::string DownloadPathError(uint32_t rc, const std::string& dir) {
  char text[600];
  std::snprintf(text, sizeof text, "Error (%u) creating download path: %s\r\rCheck Download File Attach Path",
                unsigned(rc), dir.c_str());
  return text;
}

}  // namespace

// The cut comes first and the tests last, so the name is judged in the form it will be used:
// "C:\DIR\A.ZIP" gives "A.ZIP", "DIR/" leaves nothing, and control characters around ".." are gone
// before the comparison. Bytes above 127 are kept.
std::string LocalAttachmentName(const std::string& hostName) {
  const size_t cut = hostName.find_last_of("/\\");
  std::string name;
  for (char c : cut == std::string::npos ? hostName : hostName.substr(cut + 1))
    if (static_cast<unsigned char>(c) >= 32 && c != 127) name += c;
  if (name.empty() || name == "." || name == ".." || name[0] == '-') return {};
  return name;
}

std::string AttachmentLogLine(int32_t conference, int32_t number, const std::string& file) {
  return "Conf# " + std::to_string(conference) + " Msg# " + std::to_string(number) + "  AttachFile: " + file;
}

// Starts from the header name, lets an Internet address found in the message replace it, and
// splits the result into name and mail address.
void FillAddressBookEntry(const TReadMailModel& model, bool author, TAbRec& rec) {
  const TMsgHeader& h = model.Current();
  const TReaderText& t = model.Text();
  std::string text = Cut(StrTrimBoth(Field(author ? h.From.Name : h.To.Name)), 80);
  const std::string& inet = author ? t.InetFrom : t.InetTo;
  if (!inet.empty()) text = Cut(inet, 80);
  const TInetAddressRec parsed = ParseInternetAddress(text);
  rec.Name = parsed.Name.view();
  rec.Mail = parsed.Address.view();
  if (t.Netmail) rec.FtnAddr = AddrToStr(FtnOf(author ? h.FtnOrig : h.FtnDest));
  // Placed after the netmail case, so for an author the address in MsgId replaces the one taken
  // from the header.
  if (author && !t.MsgId.empty()) {
    // "^AMSGID: 1:2/3 abcd": the second word is the author's address.
    rec.FtnAddr = Cut(StrWordNo(t.MsgId, 2), 30);
  }
}

std::string TReaderFiles::WorkFile() {
  if (ProgramTempDir().empty()) {
    std::string why;
    if (!InitProgramTemp("kztools", &why)) {
      ui_.Message("Cannot make the temporary directory: " + why);
      return {};
    }
  }
  // Joined without a separator, so ProgramTempDir() has to end in one.
  return ProgramTempDir() + kMailWorkName;
}

bool TReaderFiles::MakeFolderDir(const std::string& dir) {
  if (const uint32_t rc = MakeDir(dir)) {
    ui_.Message("Error (" + std::to_string(rc) + ") Creating Folder Directory");
    return false;
  }
  return true;
}

bool TReaderFiles::SaveInFolder(const std::string& folderFile) {
  const std::string work = WorkFile();
  if (work.empty()) return false;
  // A refused export writes nothing, so an older MAIL.TXT must not be appended.
  if (!model_.WriteMessageText(work, true, true)) return false;
  if (const uint32_t rc = AppendTextFile(work, folderFile)) {
    ui_.Message("I/O Error (" + std::to_string(rc) + ") Saving " + folderFile);
    return false;
  }
  // Written last, so the end line follows a message that was appended without an error.
  if (!AppendLine(folderFile, kFolderEndLine)) {
    ui_.Message("I/O Error (" + std::to_string(plat::GetLastError()) + ") Saving " + folderFile);
    return false;
  }
  return true;
}

bool TReaderFiles::MakeDownloadDir(const std::string& dir) {
  if (const uint32_t rc = MakeDir(dir)) {
    ui_.Message(DownloadPathError(rc, dir));
    return false;
  }
  return true;
}

std::string TReaderFiles::FetchVoiceFile() {
  const TMsgHeader& h = model_.Current();
  const std::string name = LocalAttachmentName(Field(h.Attachment));
  if (name.empty()) return {};
  std::string file = name;
  const std::string& dir = model_.Options().DownloadPath;
  // Without a download path, or when it cannot be made, the bare name stays and the file is looked
  // for and stored in the current directory.
  if (!dir.empty() && MakeDownloadDir(dir)) file = AddBackSlash(dir) + name;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
  if (!HostFileCopy(HostAttachPath(uint32_t(h.Conference), uint32_t(h.MessageId)), file)) return {};
  ::chmod(file.c_str(), 0644);
  return file;
}

bool TReaderFiles::CopyAttachment(const std::string& file, const std::string& logFile) {
  const TMsgHeader& h = model_.Current();
  if (!HostFileCopy(HostAttachPath(uint32_t(h.Conference), uint32_t(h.MessageId)), file)) {
    char text[80];
    std::snprintf(text, sizeof text, "ERROR %u: KYCopyFile Save File Attachment", unsigned(plat::GetLastError()));
    ui_.Message(text);
    return false;
  }
  // A saved attachment is data, never a program.
  struct stat st;
  // Masking with 0666 drops the execute bits and keeps the read and write bits: 0755 becomes 0644.
  if (::stat(file.c_str(), &st) == 0) ::chmod(file.c_str(), st.st_mode & 0666);
  AppendLine(logFile, AttachmentLogLine(model_.ConferenceNumber(), h.MessageNumber, file));
  return true;
}

// The result tells whether the user was found, not whether the record was saved: a failing
// UpdateUser is shown and still gives true. The editor changes rec in place.
bool TReaderFiles::EditUserByName(const std::string& name, const std::function<bool(TUserRecord&)>& editor) {
  TUserRecord rec{};
  int32_t position = 0;
  ui_.WaitCursor(true);
  const bool found = GetUserByName(name.c_str(), &rec, &position) == 1;
  ui_.WaitCursor(false);
  if (!found) {
    ui_.Beep();
    return false;
  }
  if (editor(rec) && UpdateUser(&rec) != 1) ui_.HostApiError("UpdateUser");
  return true;
}

void TReaderFiles::UserInformation(const std::function<bool(TUserRecord&)>& editor) {
  if (!model_.Options().Sysop) {
    ui_.Beep();
    return;
  }
  const std::string name = Cut(StrTrimBoth(Field(model_.Current().From.Name)), 80);
  // EditUserByName has already beeped by now; the message adds the name that was looked up.
  if (!EditUserByName(name, editor)) ui_.Message("User \"" + Cut(name, 86) + "\" Not Found");
}
