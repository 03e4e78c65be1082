// The reader's commands that hand the message on display to the outside, over a
// host server in this process: the text file, the mail folder, the printed page
// (read back from its PDF), the clipboard, the attachment saved, opened and played,
// the address book through its stand-in library, the author's user record through
// the account dialogs library, the Web menu and its dial items.
#include <dlfcn.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPrinter>
#include <QPushButton>
#include <cstdio>

#include "common/progstart.h"
#include "common/qofileio.h"
#include "common/xmplib.h"
#include "gui/print/printdlg.h"
#include "libs/acctdlgs/logintyp.h"
#include "platform/registry.h"
#include "tools/abooklib.h"
#include "tools/extbrowse/tests/browserstub.h"
#include "tools/kyras.h"
#include "tools/msgtext/msggrid.h"
#include "tools/msgtext/msgtext.h"
#include "tools/readmail.h"
#include "tools/readmailfilecmds.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/tests/dialup/rasfake.h"

namespace dlgtest {
namespace {

class ReaderFiles : public DialogTest {
 protected:
  std::string SeedJson(const std::string& dir) override {
    std::string s = Seed(dir);
    auto set = [&s](int n, const std::string& extra) {
      const std::string key = "{\"number\": " + std::to_string(n) + ", ";
      // The search starts at "conferences", so an equal key earlier in the seed is left alone.
      s.replace(s.find(key, s.find("\"conferences\"")), key.size(), key + extra);
    };
    set(2, "\"mail_type\": 3, ");
    set(4, "\"mail_type\": 4, ");
    // Conferences 2 and 4 are changed a second time; the new text goes in right after the number,
    // before mail_type, and the order of members means nothing in JSON.
    for (int n : {1, 2, 4}) set(n, "\"attachments\": true, ");
    return s;
  }
  void SetUp() override {
    DialogTest::SetUp();
    WorkInTestDir();
    // The program's temporary directory lasts for the whole process, so it is made only if no
    // earlier test has done so.
    ASSERT_TRUE(!ProgramTempDir().empty() || InitProgramTemp("toolsdlg"));
    // A work file left by an earlier test could be taken for this test's message.
    std::filesystem::remove(ProgramTempDir() + "MAIL.TXT");
  }
  // Writes CONTENT as the host's attachment of message ID.
  void Attach(int32_t conf, int32_t id, const std::string& content) {
    // The name contains the message's ID, so several attachments can be prepared in one test.
    const std::string local = work / ("attach-" + std::to_string(id));
    kztest::WriteFile(local, content);
    // The host's path is built from conference and ID, so the message must be posted before. The
    // copy runs with the system's rights.
    AsSystem([&] { ASSERT_TRUE(HostFileCopy(local, HostAttachPath(uint32_t(conf), uint32_t(id)))); });
  }
  TLoginData Login(bool sysop = false) {
    TLoginData l{};
    l.UserNameRec = EditorOptions.UserName;
    l.UserRec = EditorOptions.UserRecord;
    // This field alone separates the sysop's window from a plain user's; the user and the record
    // are the same.
    l.MayEditUsers = sysop ? 1 : 0;
    return l;
  }
  // A reader window opened at conference CONF.
  std::unique_ptr<TReadMailForm> Open(int32_t conf, bool sysop = false) {
    // Held by pointer so that the helper can return the window after it has been shown.
    auto form = std::make_unique<TReadMailForm>(Login(sysop), nullptr);
    EXPECT_FALSE(form->CreationFailed());
    // Set before show(), which opens the conference named here.
    EditorOptions.LastConference = conf;
    EditorOptions.MsgPanel = EditorOptions.ToolPanel = EditorOptions.StatusPanel = true;
    // The slash at the end matters: the folder's name and extension are appended to this text as
    // they are.
    EditorOptions.FolderLocation = work / "folders/";
    EditorOptions.FolderExtension = "CAB";
    form->show();
    QApplication::processEvents();
    return form;
  }
  static std::string PdfText(const std::string& pdf) {
    std::string out;
    // The lone - sends the text to standard output. Error output is joined to it, so a failed
    // conversion shows up in the message of the check that misses its text.
    FILE* p = popen(("pdftotext -layout '" + pdf + "' - 2>&1").c_str(), "r");
    // If the command cannot be started the result is empty, and the searches for expected text
    // then fail.
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }
};

// ---- text file, folder, printer, clipboard ----

TEST_F(ReaderFiles, TextFileFolderPrintAndClipboardShowTheSameMessage) {
  PostText(1, kReaderName, "Al Other", "Budget",
           "\x01MSGID: 1:2/3 abcd\rThe budget is ready.\rSee you.\r\x01PATH: 2/3\r",
           [](TMsgHeader& h) { h.From.UserId = kReader; });
  // An empty folder made beforehand; whatever it holds at the end was put there by the command.
  kztest::WriteFile(work / "folders/Letters.CAB", "");
  EditorOptions.ShowKludges = true;
  auto form = Open(1);
  form->Model().Options().ShowKludges = true;
  // The window is already open, so the lines are built again with the control lines in them before
  // ShowState puts them on the form.
  form->Model().DisplayMessage();
  form->ShowState();
  TReaderFileCommands& cmd = form->FileCommands();

  // Three answers for three commands: the file name for saving, the folder to save in, and OK to
  // the printer dialog.
  kztest::GuiSeams seams("toolsdlg", "OK=" + (work / "msg.txt") + ",Save=Letters,OK");
  cmd.SaveAs1Click();
  cmd.SaveinFolder1Click();
  cmd.PrintMessage1Click();

  const std::string text = kztest::ReadFile(work / "msg.txt");
  EXPECT_EQ(text.rfind("FORUM:   (1) Conference 1", 0), 0u) << text;
  // The control character \x01 is written to the file as @.
  EXPECT_NE(text.find("\r\n@MSGID: 1:2/3 abcd\r\n"), std::string::npos) << "control lines with @";
  EXPECT_NE(text.find("The budget is ready.\r\n"), std::string::npos);
  // The folder gets the same text as the file, followed by an end line that separates one message
  // from the next.
  EXPECT_EQ(kztest::ReadFile(work / "folders/Letters.CAB"), text + "-- END OF MESSAGE--\r\n");

  const std::string pdf = LastTestPrintFile();
  ASSERT_FALSE(pdf.empty()) << seams.Log();
  ASSERT_TRUE(std::filesystem::exists(pdf)) << pdf;
  const std::string printed = PdfText(pdf);
  for (const char* line : {"FORUM:   (1) Conference 1", "FROM:    Jo Reader", "TO:      Al Other", "SUBJECT: Budget",
                           "The budget is ready.", "See you."})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
  // ShowKludges is on and the text file has these lines, yet the printed page leaves them out.
  EXPECT_EQ(printed.find("MSGID"), std::string::npos) << "no control lines on paper";
  EXPECT_EQ(printed.find("PATH"), std::string::npos);

  cmd.CopytoClipboard1Click();
  std::string expected;
  // The expected text comes from the grid's own lines, passed through DisplayLineText and each
  // ended with \r\n.
  for (const std::string& l : form->mgrid->Model()->Lines()) expected += DisplayLineText(l) + "\r\n";
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
  // Checks the expectation itself, so that two texts that are equal but lack the control line
  // would not pass.
  EXPECT_NE(expected.find("@MSGID: 1:2/3 abcd\r\nThe budget is ready.\r\n"), std::string::npos) << expected;
}

TEST_F(ReaderFiles, PrintingATextFile) {
  PostText(1, "Al Other", "All", "x", "y\r");
  auto form = Open(1);
  const std::string file = work / "print.txt";
  kztest::WriteFile(file, std::string("\x01PID: kz 1\r\nplain line\r\n"));
  // One OK for each of the two AskPrinter calls.
  kztest::GuiSeams seams("toolsdlg", "OK,OK");
  {
    // This printer is gone before its PDF is read back; the second case below uses one of its own.
    QPrinter printer;
    ASSERT_TRUE(AskPrinter(printer));
    form->FileCommands().PrintTextFile(file, printer);
  }
  const std::string printed = PdfText(LastTestPrintFile());
  // A text file keeps its control lines on paper, with @ for \x01, while a printed message drops
  // them.
  EXPECT_NE(printed.find("@PID: kz 1"), std::string::npos) << printed;
  EXPECT_NE(printed.find("plain line"), std::string::npos) << printed;
  // A file that cannot be read prints nothing.
  QPrinter printer;
  ASSERT_TRUE(AskPrinter(printer));
  form->FileCommands().PrintTextFile(work / "missing.txt", printer);
  // The name now belongs to the second printer's output, which must not have been written.
  EXPECT_FALSE(std::filesystem::exists(LastTestPrintFile()));
}

TEST_F(ReaderFiles, SomeoneElsesMessageIsNeitherPrintedNorFiled) {
  PostText(1, "Al Other", "All", "Private matters", "Not yours to keep.\r");
  kztest::WriteFile(work / "folders/Letters.CAB", "");
  // An earlier work file must not stand in for the refused message.
  kztest::WriteFile(ProgramTempDir() + "MAIL.TXT", "OLD TEXT\r\n");
  auto form = Open(1);
  kztest::GuiSeams seams("toolsdlg", "Save=Letters,OK,OK,OK");
  form->FileCommands().SaveinFolder1Click();
  form->FileCommands().PrintMessage1Click();
  // Still empty: neither the refused message nor the old work file's text got in.
  EXPECT_EQ(kztest::ReadFile(work / "folders/Letters.CAB"), "");
  const std::string pdf = LastTestPrintFile();
  // Either no output was named or the named file was never written; both count as nothing printed.
  EXPECT_FALSE(!pdf.empty() && std::filesystem::exists(pdf)) << "nothing printed";
  const std::string log = seams.Log();
  size_t n = 0;
  // Stepping one character past each hit lets find go on to the next one.
  for (size_t at = 0; (at = log.find("No Access to Edit Mail", at)) != std::string::npos; ++at) ++n;
  // One refusal from the folder command and one from the print command.
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(ReaderFiles, FolderDirectoryThatCannotBeMade) {
  PostText(1, kReaderName, "All", "x", "y\r", [](TMsgHeader& h) { h.From.UserId = kReader; });
  // A plain file where a directory is needed, so blocker/folders/ cannot be made beneath it.
  kztest::WriteFile(work / "blocker", "");
  auto form = Open(1);
  form->Model().Options().FolderLocation = work / "blocker/folders/";
  // One OK for the error message of each command.
  kztest::GuiSeams seams("toolsdlg", "OK,OK");
  form->FileCommands().SaveinFolder1Click();
  form->FileCommands().Folders1Click();
  const std::string log = seams.Log();
  EXPECT_NE(log.find(") Creating Folder Directory"), std::string::npos) << log;
  // The list's title would stand in the log if the dialog had been opened in spite of the failure.
  EXPECT_EQ(log.find("Folders |"), std::string::npos) << "no folder list";
}

// ---- the attachment ----

class ReaderAttachments : public ReaderFiles {
 protected:
  void SetUp() override {
    ReaderFiles::SetUp();
    const char* p = std::getenv("PATH");
    // getenv gives null for a variable that is not set, and a std::string must not be built from
    // that.
    oldPath_ = p ? p : "";
    const std::string script = players / "aplay";
    // The script adds each of its arguments as a line to played.txt. It appends, so a second
    // playing can be told from the first.
    kztest::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"" + players / "played.txt" +
                                  "\"\n");
    ::chmod(script.c_str(), 0755);
    // The script's directory goes in front, so it is found before an aplay installed on the
    // machine; the rest of PATH stays usable.
    setenv("PATH", (players.path() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the old value must be back before other
    // tests run.
    setenv("PATH", oldPath_.c_str(), 1);
    ReaderFiles::TearDown();
  }
  kztest::TempDir players{"aplay"};
  std::string oldPath_;
};

TEST_F(ReaderAttachments, SavedLoggedOpenedAndVoicePlayedOnce) {
  // Four messages in front make the one with the file number 5, which the log lines below contain.
  std::vector<int32_t> ids = Post(1, 4);
  const int32_t withFile = PostText(1, "Al Other", kReaderName, "Report", "Here it is.\r",
                                    [](TMsgHeader& h) { std::strcpy(h.Attachment, "report.txt"); });
  // Text with line ends, and 5014 bytes long, so a copy that is cut short or converts line ends
  // would not compare equal.
  const std::string content = "line 1\nline 2\n" + std::string(5000, 'x');
  Attach(1, withFile, content);
  // The control line and the .wav attachment make this a voice message. The name carries
  // directories on purpose: only its last part may be used for the local file.
  const int32_t voice = PostText(1, "Al Other", kReaderName, "Voice", "\x01MMEWAV\rListen.\r",
                                 [](TMsgHeader& h) { std::strcpy(h.Attachment, "../../hello.wav"); });
  Attach(1, voice, "RIFF-voice");
  // The window then opens at the next message, the one with report.txt.
  ASSERT_EQ(SetUserLastRead(kReader, 1, ids[3]), 1);
  auto form = Open(1);
  form->Model().Options().DownloadPath = work / "dl";
  ASSERT_EQ(form->Model().Current().MessageId, withFile);
  ASSERT_EQ(form->Model().Current().MessageNumber, 5);
  EXPECT_TRUE(form->miSaveAttachment->isEnabled());
  EXPECT_TRUE(form->miOpenAttachment->isEnabled());
  Shot(form.get(), "reader_attachment");
  TReaderFileCommands& cmd = form->FileCommands();
  BrowserStub browser;

  const std::string saved = work / "saved.txt", opened = work / "opened.txt";
  {
    // The first name answers the save command, the second the open command, which saves a copy
    // before it opens it.
    kztest::GuiSeams seams("toolsdlg", "OK=" + saved + ",OK=" + opened);
    cmd.miSaveAttachmentClick();
    cmd.miOpenAttachmentClick();
    EXPECT_NE(seams.Log().find("report.txt"), std::string::npos) << "the dialog offers the attachment's name";
  }
  EXPECT_EQ(kztest::ReadFile(saved), content);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // None of the three execute bits, for user, group and others, may be set.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "never executable";
  // Opening is logged as saving is, so there are two lines, in the order of the commands.
  EXPECT_EQ(kztest::ReadFile(work / "KZMSGFAT.LOG"), "Conf# 1 Msg# 5  AttachFile: " + saved +
                                                          "\r\nConf# 1 Msg# 5  AttachFile: " + opened + "\r\n");
  EXPECT_EQ(browser.WaitForRecord(), "1\n" + opened + "\n");

  // The voice message: fetched into the download directory under its bare name.
  form->bNextMsgClick();
  ASSERT_EQ(form->Model().Current().MessageId, voice);
  EXPECT_EQ(form->bAttach->text().toStdString(), "&Voice");
  Shot(form.get(), "reader_voice");
  cmd.bAttachClick();
  const std::string local = work / "dl/hello.wav";
  EXPECT_EQ(kztest::ReadFile(local), "RIFF-voice");
  EXPECT_FALSE(std::filesystem::exists(work / "hello.wav"));
  // Two arguments from one playing: -q and the path of the file.
  EXPECT_EQ(kztest::ReadFile(players / "played.txt"), "-q\n" + local + "\n");
  // Adds up the host calls of all kinds counted from 0 to 1023, so that any further request would
  // show and not just a file copy.
  auto calls = [] {
    uint64_t n = 0;
    for (int op = 0; op < 1024; ++op) n += QosrvCallCount(op);
    return n;
  };
  const uint64_t before = calls();
  cmd.bAttachClick();
  EXPECT_EQ(calls(), before) << "played from the download directory, not fetched again";
  // The same two lines once more: the file was played again although the host was not asked.
  EXPECT_EQ(kztest::ReadFile(players / "played.txt"), "-q\n" + local + "\n-q\n" + local + "\n");
}

TEST_F(ReaderAttachments, AFailedCopyIsReportedLoggedNowhereAndOpensNothing) {
  PostText(1, "Al Other", kReaderName, "Lost", "The file is gone.\r",
           [](TMsgHeader& h) { std::strcpy(h.Attachment, "gone.zip"); });
  auto form = Open(1);
  BrowserStub browser;
  // The first answer gives the target name, the second closes the error message.
  kztest::GuiSeams seams("toolsdlg", "OK=" + (work / "gone.zip") + ",OK");
  form->FileCommands().miOpenAttachmentClick();
  EXPECT_NE(seams.Log().find("KYCopyFile Save File Attachment"), std::string::npos) << seams.Log();
  // The log is written only for a copy that worked, and no partial file is left under the target
  // name.
  EXPECT_FALSE(std::filesystem::exists(work / "KZMSGFAT.LOG"));
  EXPECT_FALSE(std::filesystem::exists(work / "gone.zip"));
  EXPECT_EQ(browser.Records(), "");
}

// ---- address book ----

class ReaderAddressBook : public ReaderFiles {
 protected:
  void TearDown() override {
    // The library is released before the directory setting goes back, so the next test binds anew.
    ReleaseAddressBook();
    SetLibraryDir("");
    ReaderFiles::TearDown();
  }
  // The last entry the stand-in library was offered, as its 256 bytes.
  static std::string LastAdded() {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so this reads the very
    // instance the reader called and never loads a fresh one.
    void* h = dlopen(AddressBookPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return {};
    auto f = reinterpret_cast<const uint8_t* (*)()>(dlsym(h, "StubLastAdded"));
    // Built with a length because the record has zero bytes in it, and copied before dlclose gives
    // the handle back.
    std::string rec = f ? std::string(reinterpret_cast<const char*>(f()), 256) : std::string();
    dlclose(h);
    return rec;
  }
  // The short string at OFFSET of an entry.
  static std::string At(const std::string& rec, size_t offset) {
    // The first byte is the length and the characters follow: 3, A, l, l gives "All". The cast
    // keeps lengths above 127 positive. A record that is too short gives "?", which no test
    // expects, and not an empty text.
    return rec.size() > offset ? rec.substr(offset + 1, uint8_t(rec[offset])) : std::string("?");
  }
};

TEST_F(ReaderAddressBook, EntriesOfAuthorAndAddressee) {
  // Whatever an earlier test bound is dropped first; then the directory is set and the library
  // bound, all before the window opens.
  ReleaseAddressBook();
  SetLibraryDir(std::string(KZ_ABOOK_DIR) + "/full");
  ASSERT_TRUE(BindAddressBook());
  PostText(1, "Al Other", "All", "Echo", "\x01MSGID: 1:2/3 abcd\rHello echo.\r");
  PostText(2, "Al Other", "Bo Net", "Netmail", "Hello net.\r", [](TMsgHeader& h) {
    h.FtnOrig = {1, 2, 3, 0};
    h.FtnDest = {2, 5, 6, 0};
  });
  PostText(4, "Mail Gate", "All", "Internet", "From: \"Jane Doe\" <jane@example.org>\rTo: bo@example.net\r\rHi.\r");
  // Where the data comes from depends on the conference. In the echo the author's address is taken
  // from MSGID and the addressee has none. In netmail both come from the header's address fields.
  // For Internet mail the From: and To: lines count and not the stored name "Mail Gate".
  struct Case {
    int32_t conf;
    bool author;
    std::string name, mail, ftn;
  } cases[] = {
      {1, true, "Al Other", "", "1:2/3"},
      {1, false, "All", "", ""},
      {2, true, "Al Other", "", "1:2/3"},
      {2, false, "Bo Net", "", "2:5/6"},
      {4, true, "Jane Doe", "jane@example.org", ""},
      {4, false, "", "bo@example.net", ""},
  };
  auto form = Open(1);
  EXPECT_TRUE(form->AddFromName1->isEnabled());
  EXPECT_TRUE(form->AddressBook1->isEnabled());
  EXPECT_EQ(form->lFrom->cursor().shape(), Qt::PointingHandCursor);
  for (const Case& c : cases) {
    // One window goes through all the conferences: the option names the next one, OpenConference
    // changes to it, and ShowState updates the labels that are clicked.
    EditorOptions.LastConference = c.conf;
    form->Model().OpenConference();
    form->ShowState();
    if (c.author)
      form->FileCommands().lFromClick();
    else
      form->FileCommands().lToClick();
    const std::string rec = LastAdded();
    // Stops the test if the library was not loaded, since the fields could not be read then.
    ASSERT_EQ(rec.size(), 256u);
    // Name, mail address and Fido address are short strings at offsets 4, 56 and 137 of the
    // record.
    EXPECT_EQ(At(rec, 4), c.name) << c.conf << " " << c.author;
    EXPECT_EQ(At(rec, 56), c.mail) << c.conf << " " << c.author;
    EXPECT_EQ(At(rec, 137), c.ftn) << c.conf << " " << c.author;
  }
}

TEST_F(ReaderAddressBook, WithoutTheLibraryItsCommandsAreDisabled) {
  ReleaseAddressBook();
  // A directory that was never made, so binding has to fail.
  SetLibraryDir((work / "nolib").c_str());
  EXPECT_FALSE(BindAddressBook());
  PostText(1, "Al Other", "All", "Echo", "Hello.\r");
  auto form = Open(1);
  for (QAction* a : {form->AddFromName1, form->AddToName1, form->AddressBook1}) EXPECT_FALSE(a->isEnabled());
  EXPECT_EQ(form->lFrom->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(form->lTo->cursor().shape(), Qt::ArrowCursor);
  kztest::GuiSeams seams("toolsdlg", "OK");
  form->FileCommands().lFromClick();  // calls nothing unbound
  // The handler is called past the disabled menu item and must return without showing anything.
  EXPECT_EQ(seams.Log(), "");
}

// ---- the author's user record ----

// The reader is a sysop of the host, who may use the account dialogs' user editor.
class ReaderUserInfo : public ReaderFiles {
 protected:
  // The account dialogs library of the build (in lib/ beside bin/).
  void SetUp() override {
    ReaderFiles::SetUp();
    // The user editor is loaded from this directory, so it is set before any window is opened.
    SetLibraryDir(std::string(KZ_BIN_DIR) + "/../lib");
  }
  void TearDown() override {
    SetLibraryDir("");
    ReaderFiles::TearDown();
  }
  std::string SeedJson(const std::string& dir) override {
    std::string s = ReaderFiles::SeedJson(dir);
    auto swap = [&s](const std::string& from, const std::string& to) {
      const size_t at = s.find(from);
      // Stops a swap whose text is no longer in the seed, where replace would throw. It leaves
      // only the lambda; the failure is still recorded.
      ASSERT_NE(at, std::string::npos) << from;
      s.replace(at, from.size(), to);
    };
    swap("\"password\": \"reader\", \"security\": \"Users\"", "\"password\": \"reader\", \"security\": \"Sysop\"");
    // Grants object 300, which the next swap defines; the two numbers must agree.
    swap("{\"id\": 16777243, \"flags\": 7}", "{\"id\": 16777243, \"flags\": 7}, {\"id\": 300, \"flags\": 1}");
    swap("\"conference_groups\"",
         "\"security_objects\": [{\"id\": 300, \"kind\": 134217728, \"name\": \"Sysop user editor\"}],\n  "
         "\"conference_groups\"");
    return s;
  }
};

TEST_F(ReaderUserInfo, UserInformationEditsTheAuthorsRecordForTheSysopOnly) {
  PostText(1, "Al Other", "All", "About me", "Hi.\r");
  PostText(1, "NOBODY", "All", "Ghost", "Boo.\r");
  ASSERT_EQ(SetUserLastRead(kReader, 1, 0), 1);
  {
    // The seed has made the reader a sysop in the host, so only the missing MayEditUsers in the
    // login data holds this window back.
    auto plain = Open(1);
    ASSERT_EQ(std::string(plain->Model().Current().From.Name), "Al Other");
    EXPECT_FALSE(plain->UserInformation1->isEnabled());
    kztest::GuiSeams seams("toolsdlg", "OK");
    plain->FileCommands().UserInformation1Click();
    // The whole log is compared: a beep and no dialog at all.
    EXPECT_EQ(seams.Log(), "(beep)\n");
  }
  // The first window has moved the pointer on by showing the message; without this the second one
  // would not open at Al Other's.
  ASSERT_EQ(SetUserLastRead(kReader, 1, 0), 1);
  auto form = Open(1, true);
  ASSERT_EQ(std::string(form->Model().Current().From.Name), "Al Other");
  EXPECT_TRUE(form->UserInformation1->isEnabled());
  {
    kztest::GuiSeams seams("toolsdlg", "OK", "eCity=Springfield");
    form->FileCommands().UserInformation1Click();
    EXPECT_EQ(seams.Log().find("Not Found"), std::string::npos) << seams.Log();
  }
  TUserRecord rec{};
  int32_t pos = 0;
  // The record is asked from the host again, so the city must have been stored and not merely
  // shown.
  ASSERT_EQ(GetUserByName("Al Other", &rec, &pos), 1) << std::hex << plat::GetLastError();
  EXPECT_STREQ(rec.City, "Springfield");

  form->bNextMsgClick();
  // No user has this name, so the command reports it and does not open the editor.
  ASSERT_EQ(std::string(form->Model().Current().From.Name), "NOBODY");
  kztest::GuiSeams seams("toolsdlg", "OK");
  form->FileCommands().UserInformation1Click();
  EXPECT_NE(seams.Log().find("User \"NOBODY\" Not Found"), std::string::npos) << seams.Log();
  EXPECT_NE(seams.Log().find("(beep)"), std::string::npos);
}

// ---- the Web menu ----

TEST_F(ReaderFiles, WebAddressesOpenOnlyThroughTheDesktop) {
  PostText(1, "Al Other", "All", "x", "y\r");
  auto form = Open(1);
  TReaderFileCommands& cmd = form->FileCommands();
  BrowserStub browser;
  {
    // The first command gets OK with an empty address, the second is cancelled.
    kztest::GuiSeams seams("toolsdlg", "OK=,Cancel");
    cmd.miGotoAddressURL1Click();
    cmd.miDownloadFile1Click();
    EXPECT_NE(seams.Log().find("Enter Internet File Download"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(browser.Records(), "") << "an empty or cancelled address opens nothing";
  {
    // A well-formed address whose scheme is neither web nor ftp.
    kztest::GuiSeams seams("toolsdlg", "OK=file:///etc/passwd");
    cmd.miDownloadFile1Click();
    EXPECT_NE(seams.Log().find("Only web and ftp addresses can be opened"), std::string::npos) << seams.Log();
  }
  {
    kztest::GuiSeams seams("toolsdlg", "OK=https://example.org");
    cmd.miGotoAddressURL1Click();
  }
  // WaitForRecord is for the case where something is opened; where nothing may be, Records() is
  // compared with an empty text.
  EXPECT_EQ(browser.WaitForRecord(), "1\nhttps://example.org\n");

  // The maker's site has no built-in address.
  plat::RegKey k;
  // The value is deleted only if the key opens, which 0 means; without the key there is no address
  // to remove.
  if (k.Open(plat::HKEY_LOCAL_MACHINE, std::string(editglob::kCompanyKey) + "\\Profile") == 0)
    plat::RegDeleteValue(k.Handle(), "WebSite");
  kztest::GuiSeams seams("toolsdlg", "OK");
  cmd.QuillbrookWebSite1Click();
  EXPECT_NE(seams.Log().find("Quillbrook Web Site URL not defined"), std::string::npos) << seams.Log();
}

TEST_F(ReaderFiles, DialItemsFollowTheBackendAndTheConnection) {
  PostText(1, "Al Other", "All", "x", "y\r");
  // Without a backend there is nothing to dial with, so both items must stay disabled even after
  // the menu is opened.
  UseRasBackend(nullptr);
  ASSERT_FALSE(RasApiAvailable());
  auto form = Open(1);
  TReaderFileCommands& cmd = form->FileCommands();
  EXPECT_FALSE(form->miDialInternet1->isEnabled()) << "disabled before the menu is first opened";
  EXPECT_FALSE(form->miHangup1->isEnabled());
  cmd.Web1Click();
  EXPECT_FALSE(form->miDialInternet1->isEnabled());
  EXPECT_FALSE(form->miHangup1->isEnabled());

  // Shared, so the test can go on changing the connections after the backend has been handed over.
  auto fake = std::make_shared<rasfake::TFakeRas>();
  fake->Entries = {"Provider"};
  UseRasBackend(fake);
  // Not connected, connected, and not connected again: the last case shows that the items also
  // change back.
  struct Case {
    bool connected, dial, hangup;
  } cases[] = {{false, true, false}, {true, false, true}, {false, true, false}};
  for (const Case& c : cases) {
    fake->Active.clear();
    if (c.connected) fake->Active[0x51] = "Provider";
    // The items are set when the menu opens, so it is opened again after each change of the
    // connection.
    cmd.Web1Click();
    EXPECT_EQ(form->miDialInternet1->isEnabled(), c.dial) << c.connected;
    EXPECT_EQ(form->miHangup1->isEnabled(), c.hangup) << c.connected;
    EXPECT_FALSE(form->miDialInternet1->isEnabled() && form->miHangup1->isEnabled());
  }
  // The loop ended without a connection, so one is put back for hanging up; its handle must be the
  // one passed on.
  fake->Active[0x51] = "Provider";
  cmd.miHangup1Click();
  EXPECT_EQ(fake->HungUp, std::vector<uint32_t>{0x51});
  UseRasBackend(nullptr);
}

}  // namespace
}  // namespace dlgtest
