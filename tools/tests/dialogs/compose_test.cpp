// Composing from the reader's window over a host server in this process: new
// netmail with its control lines and the NET semaphore, quoted replies, replies
// signed from the zone they answer, forwards, edits of the message on display
// and of held mail, tagged conferences and copy lines, the autosave copy and an
// attached file.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <sys/stat.h>

#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "databases/aliaslib.h"
#include "databases/mechodb.h"
#include "libs/acctdlgs/logintyp.h"
#include "libs/holdsvc/holdsvc.h"
#include "platform/clock.h"
#include "tools/createmailform.h"
#include "tools/editmail.h"
#include "tools/readmail.h"
#include "tools/readmailcompose.h"
#include "tools/readmailfiles.h"
#include "tools/tests/dialogs/harness.h"

namespace dlgtest {
namespace {

// Kept apart from the text after it because a hex escape takes in as many hex digits as follow:
// "\x01FLAGS" would read "\x01F" as the escape. A + "FLAGS" ends the escape in time.
const std::string A = "\x01";

// The fixture runs in a fixed order. SeedJson() shapes the host's conferences, SetUp() lays out
// the system directory and the configuration, and Reader() opens the window. ComposeWith() and
// EditWith() then replace its two modal steps with callbacks, a click on the form drives the whole
// path, and Messages(), Exists() and HostText() read the result back from the host. The callbacks
// are stored in form_->Compose(), so Reader() must come before them, and a new window needs them
// set again.
class Compose : public DialogTest {
 protected:
  // In January this zone is one hour ahead of UTC, which gives the "TZUTC: 0100" the tests expect.
  // Another zone would change that line.
  kztest::TzGuard tz_{"Europe/Berlin"};

  // 0 the autosave conference, 1 TEST.ECHO (attachments), 2 netmail, 4 Internet.
  std::string SeedJson(const std::string& dir) override {
    // The seed is edited as text, so the keys, spaces and order in it must match what is searched
    // for here.
    std::string s = Seed(dir);
    auto set = [&s](int n, const std::string& extra) {
      // The search goes on into the name so that another object with the same number is not hit,
      // but only the key itself is replaced. For 2, {"number": 2, "name": ... becomes {"number":
      // 2, "mail_type": 3, "name": ... A key that is not found makes replace() throw
      // std::out_of_range.
      const std::string key = "{\"number\": " + std::to_string(n) + ", ";
      s.replace(s.find(key + "\"name\": \"Conference"), key.size(), key + extra);
    };
    set(2, "\"mail_type\": 3, ");
    set(4, "\"mail_type\": 4, ");
    set(1, "\"attachments\": true, ");
    // The 14 characters are Conference 1 with both its quotes, and the closing quote keeps a name
    // such as Conference 10 from matching. The rename has to follow set(1, ...), which looks for a
    // name that still begins with Conference.
    s.replace(s.find("\"Conference 1\""), 14, "\"TEST.ECHO\"");
    return s;
  }
  // Later steps rest on earlier ones: the root before SystemDir(), the directory before the files
  // written into it, and BtInitStart() before the echo base is opened.
  void SetUp() override {
    DialogTest::SetUp();
    WorkInTestDir();
    // The clock stands still because the MSGID serial is computed from the date among other
    // things. With a running clock the literal serials in the tests would not match.
    plat::SetFakeTime(plat::ParseIsoTime("2026-01-15T10:00:00Z"));
    // MAIL.TXT and "$MPOST.DAT" in a directory of this test's own.
    if (const char* t = getenv("TEMP")) oldTemp_ = t;
    std::filesystem::create_directories(work / "tmp");
    // The old value was copied into oldTemp_ beforehand, since setenv() may invalidate the pointer
    // getenv() returned. TearDown() puts it back.
    setenv("TEMP", (work / "tmp").c_str(), 1);
    ASSERT_TRUE(SetRootDir(work.path()));
    sys_ = SystemDir();
    std::filesystem::create_directories(sys_);
    ASSERT_TRUE(BtInitStart());
    // The system's own addresses: 1:2/3 (main), 2:20/2 and the echo's 2:200/1.
    std::vector<TAliasRec> akas(2);
    // Only the two additional addresses go into this table; the main address 1:2/3 is set in cfg_
    // below. AkaNumber is what other records use to point at an entry.
    akas[0].Addr = StrToFullAddr("2:20/2");
    akas[0].AkaNumber = 1;
    akas[1].Addr = StrToFullAddr("2:200/1");
    akas[1].AkaNumber = 2;
    // The records are written as their raw bytes, so the file follows the memory layout of
    // TAliasRec with nothing before or between the entries.
    hosttest::WriteFile(sys_ + "KZALIAS.DAT",
                        std::string(reinterpret_cast<const char*>(akas.data()), akas.size() * sizeof(TAliasRec)));
    {
      // The inner block ends the life of this object before a test opens the reader on the same
      // system directory.
      TMailEchoBase echoes(sys_);
      ASSERT_TRUE(echoes.IsOpen);
      TMailEchoRec e{};
      e.NetName = "FIDONET";
      e.Tag = "TEST.ECHO";
      e.Conference = 1;
      // Points at the entry with AkaNumber 2, so mail written in conference 1 is signed 2:200/1
      // instead of the main address.
      e.Aka = 2;
      int32_t ref = 0;
      ASSERT_GT(echoes.AddEcho(ref, e), 0);
    }
    cfg_ = TKZConfig{};
    cfg_.MainAddr = StrToFullAddr("1:2/3");
    cfg_.ForceIntl = 1;
    // The trailing slash stays in the string because the tests append "$NET.0" to it directly.
    sema_ = work / "sema/";
    std::filesystem::create_directories(sema_);
    cfg_.SemaphorePath = sema_;
  }
  // The settings of these tests, over what the window read at its creation.
  virtual void Settings() {
    // 6 is the bits 2 and 4. The netmail tests see it again as "FLAGS DIR IMMED" and as the stored
    // FidoFlags.
    EditorOptions.FidoFlags = 6;
    // Taken from the member at this moment, so a test that wants an autosave copy must set
    // autoSave_ before it calls Reader().
    EditorOptions.AutoSaveConf = autoSave_;
    EditorOptions.Signature = "Jo";
    EditorOptions.TagLine = "Read the tag";
    EditorOptions.ReplyHeader = "On #D#, #AN# wrote:";
  }
  void TearDown() override {
    // The window goes first, while the host, the held list and the system files it works with are
    // still there. The base class, which was set up first, is taken down last.
    form_.reset();
    HoldFreeList();
    BtInitStop();
    plat::SetFakeTime(std::nullopt);
    if (oldTemp_)
      setenv("TEMP", oldTemp_->c_str(), 1);
    else
      unsetenv("TEMP");
    DialogTest::TearDown();
  }

  // The reader opened on CONF (at message NUMBER when given).
  TReadMailForm& Reader(int32_t conf, int32_t number = 0) {
    // The login repeats the user already in EditorOptions, so this must be read before the
    // constructor and Settings() touch those options.
    TLoginData l{};
    l.UserNameRec = EditorOptions.UserName;
    l.UserRec = EditorOptions.UserRecord;
    form_ = std::make_unique<TReadMailForm>(l, &cfg_);
    EXPECT_FALSE(form_->CreationFailed());
    // This has to stand between the constructor, which loads its own options, and show(). Earlier,
    // the values would be overwritten.
    Settings();
    EditorOptions.LastConference = conf;
    form_->show();
    QApplication::processEvents();
    // With 0 the window stays on the message it chose by itself, or on none if the conference is
    // empty.
    if (number) {
      EXPECT_TRUE(form_->Model().ShowNumber(number));
    }
    // The serials belong to the fixture and not to the window, so a second window opened in the
    // same test goes on with the same object.
    form_->Compose().Serials = &serials_;
    return *form_;
  }
  // The messages of CONF in order.
  std::vector<TMsgHeader> Messages(int32_t conf) {
    std::vector<TMsgHeader> out;
    AsSystem([&] {
      const int32_t high = GetHighMessageNumber(conf);
      // Walks message numbers and turns each into an id, because the host reads by id. Numbers
      // without an id are skipped, so gaps left by deleted mail do no harm, and a lowest number of
      // 0 ends the loop at once.
      for (int32_t n = GetLowMessageNumber(conf); n >= 1 && n <= high; ++n) {
        TMsgHeader h{};
        const int32_t id = GetMsgIdFromNumber(conf, n);
        if (id > 0 && GetMessageById(conf, id, &h) == 1) out.push_back(h);
      }
    });
    return out;
  }
  bool Exists(int32_t conf, int32_t id) {
    bool found = false;
    AsSystem([&] {
      TMsgHeader h{};
      // A message counts as gone both when the host no longer returns it and when it returns it
      // with the deleted mark set.
      found = GetMessageById(conf, id, &h) == 1 && h.Deleted == 0;
    });
    return found;
  }
  // The compose dialog answered with OK after TWEAK.
  void ComposeWith(const std::function<void(TCreateMailForm&)>& tweak = {}) {
    // TWEAK is captured by value because the callback runs after this method has returned. It
    // stays in place for later clicks until it is replaced, and without a TWEAK the dialog is
    // accepted with its defaults.
    form_->Compose().RunCompose = [tweak](TCreateMailForm& d) {
      if (tweak) tweak(d);
      return int(QDialog::Accepted);
    };
  }
  // The editor filled by FILL; SAVE "" answers OK at once, else the editor's
  // own Save (netmail: the save prompt answers) or Hold runs.
  void EditWith(const std::function<void(TEditMailForm&)>& fill, const std::string& how = "") {
    // As with the compose step, the copies of FILL and HOW stay in force for each later editor run
    // until the next EditWith().
    form_->Compose().RunEditor = [fill, how](TEditMailForm& f) {
      if (fill) fill(f);
      if (how.empty()) return int(QDialog::Accepted);
      // FILL has already run here, so a cancelled edit really has changes to throw away.
      if (how == "Cancel") return int(QDialog::Rejected);
      if (how == "Hold")
        f.HoldMessage1Click();
      else
        f.bSaveClick();
      // The click handlers decide the outcome. A QDialog starts with result 0, which is Rejected,
      // so a save that is refused before it closes the form counts as not accepted.
      return f.result();
    };
  }
  // A netmail to Jim Smith at 2:3/4.5 with these lines.
  static std::function<void(TEditMailForm&)> Netmail(const std::string& subject, std::vector<std::string> lines) {
    // SUBJECT and LINES are copied into the callback, which outlives the caller's temporaries.
    return [subject, lines](TEditMailForm& f) {
      f.eToWhom->setEditText("Jim Smith");
      f.eSubject->setText(QString::fromStdString(subject));
      f.eToNet->setText("2:3/4.5");
      f.SetLines(lines);
    };
  }
  static std::function<void(TEditMailForm&)> ToAll(const std::string& subject, std::vector<std::string> lines) {
    return [subject, lines](TEditMailForm& f) {
      f.eToWhom->setEditText("All");
      f.eSubject->setText(QString::fromStdString(subject));
      f.SetLines(lines);
    };
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static void Lines(TEditMailForm& f, const std::vector<std::string>& lines) { f.SetLines(lines); }
  static std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // Splits at CR LF and keeps empty lines in between: "a\r\n\r\nb" gives a, an empty line and b.
    // A last line without CR LF is still taken, while a closing CR LF adds no empty line at the
    // end.
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }

  // Empty when TEMP was not set at all, in which case TearDown() removes the variable instead of
  // setting it.
  std::optional<std::string> oldTemp_;
  std::string sys_, sema_;
  TKZConfig cfg_{};
  TMsgIdSerials serials_;
  int32_t autoSave_ = -1;
  // Declared last, so it is destroyed before cfg_ and serials_, to which the window holds
  // pointers.
  std::unique_ptr<TReadMailForm> form_;
};

// A new netmail: control lines in their order, the MSGID serial, the header's
// fields, and the NET semaphore only after Save/Export.
TEST_F(Compose, NewNetmailCarriesItsControlLinesAndWakesTheProcessor) {
  // The answers are used up in order, one for each prompt: the first netmail gets Save/Export, the
  // second Save.
  kztest::GuiSeams seams("compose", "Save/Export,Save");
  Reader(2);
  ComposeWith();
  auto fill = [](const std::string& subject) {
    return [subject](TEditMailForm& f) {
      // A new netmail without an original to answer starts from the main address.
      EXPECT_EQ(f.eFromNet->currentText(), "1:2/3");
      f.eToWhom->setEditText("Jim Smith");
      f.eSubject->setText(QString::fromStdString(subject));
      f.eToNet->setText("2:3/4.5");
      Lines(f, {"Hello Jim"});
    };
  };
  EditWith(fill("netmail test"), "Save");
  form_->bNewMailClick();
  std::vector<TMsgHeader> stored = Messages(2);
  ASSERT_EQ(stored.size(), 1u) << seams.Log();
  const TMsgHeader& h = stored[0];
  // The point does not fit into INTL, so 2:3/4.5 is split into "INTL 2:3/4" and "TOPT 5". The
  // signature and the tag line each follow an empty line.
  EXPECT_EQ(TextLines(HostText(2, h.MessageId)),
            (std::vector<std::string>{A + "INTL 2:3/4 1:2/3", A + "FLAGS DIR IMMED", A + "MSGID: 1:2/3 E691CE15",
                                      A + "TOPT 5", A + "TZUTC: 0100", "Hello Jim", "", "Jo", "", "... Read the tag"}))
      << "the serial is zlib.crc32 of the upper-cased from, to, subject and date, inverted";
  EXPECT_EQ((std::vector<int>{h.FtnOrig.Zone, h.FtnOrig.Net, h.FtnOrig.Node, h.FtnDest.Zone, h.FtnDest.Net,
                              h.FtnDest.Node, h.FtnDest.Point}),
            (std::vector<int>{1, 2, 3, 2, 3, 4, 5}));
  EXPECT_EQ(h.FidoFlags, 6);
  EXPECT_EQ(h.Private, -1);
  EXPECT_EQ(h.To.UserId, 0) << "Jim Smith is no user of the host";
  EXPECT_EQ(kztest::ReadFile(sema_ + "$NET.0"), "-Empty-\r\n");

  // Removed so that the check after the second netmail can tell a new semaphore from the one left
  // by the first.
  std::filesystem::remove(sema_ + "$NET.0");
  EditWith(fill("second"), "Save");
  form_->bNewMailClick();
  EXPECT_EQ(Messages(2).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(sema_ + "$NET.0")) << "Save alone wakes nothing";
  EXPECT_NE(seams.Log().find("Save Netmail Message Options"), std::string::npos);
}

// An invalid destination never reaches the save prompt or the host.
TEST_F(Compose, InvalidNetmailAddressIsRefusedBeforeThePrompt) {
  // The single answer is for the error box. The save prompt must not come up, so no answer is
  // listed for it.
  kztest::GuiSeams seams("compose", "OK");
  Reader(2);
  ComposeWith();
  EditWith([](TEditMailForm& f) { f.eToNet->setText("abc"); }, "Save");
  form_->bNewMailClick();
  EXPECT_TRUE(Messages(2).empty());
  EXPECT_NE(seams.Log().find("Invalid Netmail Address"), std::string::npos);
  EXPECT_EQ(seams.Log().find("Save Netmail Message Options"), std::string::npos);
}

// A quoted reply to a tossed echomail message: its control lines, the reply
// header, the quoted lines, signature and tag line; the reply-to id and the
// original's reply count; stored in another conference, no reply-to id.
TEST_F(Compose, QuotedReplyInTheEchoAnswersTheOriginal) {
  kztest::GuiSeams seams("compose", "OK");
  // Posted with CR line ends and with control lines, a tear line, an origin line and SEEN-BY, so
  // that the quoting has each of these to deal with.
  const int32_t orig = PostText(1, "Jane Doe", "All", "cw test",
                                "\x01MSGID: 2:200/2.0 1a2b3c4d\r\x01PID: crashwrite\rHello from Jane\r"
                                "Second line of hers\r--- \r * Origin: Jane's place (2:200/2)\rSEEN-BY: 200/2\r");
  Reader(1, 1);
  ASSERT_EQ(form_->Model().Current().MessageId, orig);
  ComposeWith();
  EditWith([](TEditMailForm& f) {
    EXPECT_EQ(f.windowTitle(), "Reply Message");
    EXPECT_EQ(f.eToWhom->currentText(), "Jane Doe");
    EXPECT_EQ(f.eSubject->text(), "RE: cw test");
    // The text is appended and not set, because the editor already holds the reply header and the
    // quoted lines, which SetLines() would replace.
    f.MemoEdit->appendPlainText("My answer");
  });
  form_->bReplyMailClick();
  std::vector<TMsgHeader> stored = Messages(1);
  ASSERT_EQ(stored.size(), 2u) << seams.Log();
  const TMsgHeader& h = stored[1];
  EXPECT_STREQ(h.Subject, "RE: cw test");
  EXPECT_EQ(h.Reference, orig);
  const std::vector<std::string> lines = TextLines(HostText(1, h.MessageId));
  // MSGID carries the echo's own address and REPLY the original's id. PID and SEEN-BY are not
  // quoted, but the tear and origin lines are, and "--- " loses its trailing space. The date in
  // the reply header is that of the original, not the fixed clock's.
  const std::vector<std::string> expected = {A + "MSGID: 2:200/1 7135A197",
                                             A + "REPLY: 2:200/2.0 1a2b3c4d",
                                             A + "TZUTC: 0100",
                                             "On Oct 16, 2023, Jane Doe wrote:",
                                             " JD> Hello from Jane",
                                             " JD> Second line of hers",
                                             " JD> ---",
                                             " JD>  * Origin: Jane's place (2:200/2)",
                                             "My answer",
                                             "",
                                             "Jo",
                                             "",
                                             "... Read the tag"};
  EXPECT_EQ(lines, expected);
  TMsgHeader original{};
  AsSystem([&] { ASSERT_EQ(GetMessageById(1, orig, &original), 1); });
  EXPECT_EQ(original.Server312, 1) << "the reply count rose";

  // The same reply posted in conference 3 (its row tagged): no reply-to id.
  form_->Model().ShowNumber(1);
  // Reference is a message id within one conference, as GetMessageById() takes both. In conference
  // 3 the id from conference 1 would point at something else or at nothing, hence the 0 expected
  // below.
  ComposeWith([](TCreateMailForm& d) { d.Model().Toggle(d.Model().RowOf(3)); });
  // An empty FILL accepts the editor just as the window prepared it.
  EditWith({});
  form_->bReplyMailClick();
  std::vector<TMsgHeader> elsewhere = Messages(3);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].Reference, 0);
}

// A netmail reply to zone 2 is signed with the system's zone-2 address; the
// Internet conference gets no control line at all.
TEST_F(Compose, ZoneOfTheReplyAndInternetWithoutControlLines) {
  kztest::GuiSeams seams("compose", "Save");
  // The sender's address is put into the header itself, since the reply takes its destination from
  // there: 2:5/6.
  PostText(2, "Hans Muster", kReaderName, "from zone 2", "\x01MSGID: 2:5/6 00000001\rHallo\r", [](TMsgHeader& h) {
    h.FtnOrig = THostFtnAddr{2, 5, 6, 0};
    h.FtnDest = THostFtnAddr{1, 2, 3, 0};
  });
  Reader(2, 1);
  ComposeWith([](TCreateMailForm& d) { d.rbNoReplyText->setChecked(true); });
  EditWith(
      [](TEditMailForm& f) {
        EXPECT_EQ(f.windowTitle(), "FidoNet Netmail Reply");
        EXPECT_EQ(f.eToNet->text(), "2:5/6");
        // The main address is in zone 1. Both additional ones are in zone 2, and 2:20/2, the first
        // in the table, is the one used.
        EXPECT_EQ(f.eFromNet->currentText(), "2:20/2");
        Lines(f, {"Danke"});
      },
      "Save");
  form_->bReplyMailClick();
  std::vector<TMsgHeader> stored = Messages(2);
  ASSERT_EQ(stored.size(), 2u) << seams.Log();
  const std::string text = HostText(2, stored[1].MessageId);
  EXPECT_EQ(text.find(A + "MSGID: 2:20/2 "), 0u + std::string(A + "INTL 2:5/6 2:20/2\r\n" + A + "FLAGS DIR IMMED\r\n").size())
      << text;
  EXPECT_EQ(stored[1].FtnOrig.Zone, 2);

  // The old window is closed before Reader() builds the next one, since the assignment in Reader()
  // would otherwise keep both alive for a while. Its callbacks go with it, so both are set again
  // below.
  form_.reset();
  Reader(4);
  ComposeWith();
  EditWith([](TEditMailForm& f) {
    f.eToWhom->setEditText("someone@example.org");
    f.eSubject->setText("inet");
    Lines(f, {"Plain text"});
  });
  form_->bNewMailClick();
  std::vector<TMsgHeader> inet = Messages(4);
  ASSERT_EQ(inet.size(), 1u);
  EXPECT_EQ(HostText(4, inet[0].MessageId).find('\x01'), std::string::npos);
}

// A forward of echomail: the two header blocks, the tear and origin lines made
// harmless, the closing line.
TEST_F(Compose, ForwardOfEchomailEqualsTheGoldenText) {
  kztest::GuiSeams seams("compose", "OK");
  PostText(1, "Jane Doe", "All", "cw test",
           "\x01MSGID: 2:200/2.0 1a2b3c4d\rHello from Jane\r--- crashwrite\r * Origin: Jane's place (2:200/2)\r");
  Reader(1, 1);
  // Tagging conference 3 sends the forward there instead of into the conference on display.
  ComposeWith([](TCreateMailForm& d) { d.Model().Toggle(d.Model().RowOf(3)); });
  EditWith([](TEditMailForm& f) {
    EXPECT_EQ(f.windowTitle(), "Forward Message, Forum: Conference 3");
    EXPECT_FALSE(f.cbAttach->isVisible());
    f.eToWhom->setEditText("Al Other");
  });
  form_->ForwardMessage1Click();
  std::vector<TMsgHeader> stored = Messages(3);
  ASSERT_EQ(stored.size(), 1u) << seams.Log();
  // The original's "---" becomes "-!-" and " * Origin" becomes " # Origin", so the quoted ends
  // cannot be taken for the tear and origin lines of the new message. The date comes from the
  // original's header.
  const std::string golden =
      "                     -------- Forwarded Message ---------\r\n"
      "Original: DATE..... 16 Oct 2023,  07:11a\r\n"
      "Original: FROM..... Jane Doe\r\n"
      "Original: TO....... All\r\n"
      "Original: SUBJECT.. cw test\r\n"
      "Original: FORUM.... TEST.ECHO\r\n"
      "Original: NETWORK.. FIDONET  ECHO: TEST.ECHO\r\n"
      "\r\n"
      "Hello from Jane\r\n"
      "-!- crashwrite\r\n"
      " # Origin: Jane's place (2:200/2)\r\n"
      "                     ----- End of Forwarded Message -----\r\n"
      "\r\n"
      "Jo\r\n"
      "\r\n"
      "... Read the tag";
  const std::string text = HostText(3, stored[0].MessageId);
  // Control lines come before the forwarded block. The comparison starts at the block, so they
  // need not be spelled out here.
  const size_t body = text.find("                     -------- Forwarded");
  ASSERT_NE(body, std::string::npos) << text;
  EXPECT_EQ(text.substr(body), golden);
}

// Editing the message on display: cancelled, confirmed (stored, then the
// original deleted).
TEST_F(Compose, EditCancelledAndConfirmed) {
  kztest::GuiSeams seams("compose", "OK");
  const int32_t first = PostText(1, "Al Other", "All", "Start", "Start\r");
  const int32_t mine = PostText(1, kReaderName, "Al Other", "Re: Start",
                                "\x01MSGID: 1:2/3 11111111\r\x01REPLY: 2:200/2.0 12345678\rOld text\r",
                                [&](TMsgHeader& h) {
                                  // Makes the reader the author of the message, and the Reference
                                  // below gives the edit something to carry over.
                                  h.From.UserId = kReader;
                                  h.Reference = first;
                                });
  Reader(1, 2);
  ASSERT_EQ(form_->Model().Current().MessageId, mine);
  EditWith(
      [](TEditMailForm& f) {
        EXPECT_EQ(f.windowTitle(), "Edit Message: TEST.ECHO");
        EXPECT_EQ(f.Lines(), std::vector<std::string>{"Old text"});
        Lines(f, {"Changed but cancelled"});
      },
      "Cancel");
  form_->Edit1Click();
  TMsgHeader h{};
  AsSystem([&] { ASSERT_EQ(GetMessageById(1, mine, &h), 1); });
  // Bit 64 marks the message as locked during the edit. If it stayed set after a cancel, the
  // message would remain locked.
  EXPECT_EQ(h.FidoFlags & 64, 0) << "unlocked again";
  EXPECT_NE(HostText(1, mine).find("Old text"), std::string::npos);

  EditWith([](TEditMailForm& f) { Lines(f, {"New text"}); });
  form_->Edit1Click();
  EXPECT_FALSE(Exists(1, mine));
  std::vector<TMsgHeader> stored = Messages(1);
  ASSERT_EQ(stored.size(), 2u);
  // The replacement is a new message, yet it stays an answer to the same one: the stored id and
  // the REPLY line are both carried over.
  EXPECT_EQ(stored[1].Reference, first);
  const std::vector<std::string> lines = TextLines(HostText(1, stored[1].MessageId));
  // MSGID is new and signed with the echo's address, no longer 1:2/3. The first 16 bytes, the
  // control byte, "MSGID: " and "2:200/1 ", are fixed by the comparison; the serial after them is
  // taken from the line itself, so any serial passes.
  EXPECT_EQ(lines, (std::vector<std::string>{A + "MSGID: 2:200/1 " + lines[0].substr(16), A + "REPLY: 2:200/2.0 12345678",
                                             A + "TZUTC: 0100", "New text"}))
      << "the old REPLY line, no signature";
  EXPECT_EQ(form_->Model().Current().MessageId, stored[1].MessageId);
}

// A message already exported asks first; No leaves it alone.
TEST_F(Compose, ExportedMessageAsksBeforeEditing) {
  kztest::GuiSeams seams("compose", "No");
  const int32_t mine = PostText(1, kReaderName, "All", "sent", "Sent text\r", [](TMsgHeader& h) {
    h.From.UserId = kReader;
    // Bit 2048 is the exported mark that brings up the question.
    h.FidoFlags = 2048;
  });
  Reader(1, 1);
  bool opened = false;
  // Set directly and not through EditWith(), because the test needs to know whether the editor was
  // reached at all.
  form_->Compose().RunEditor = [&](TEditMailForm&) {
    opened = true;
    return int(QDialog::Rejected);
  };
  form_->Edit1Click();
  EXPECT_FALSE(opened);
  EXPECT_NE(seams.Log().find("This message was already sent (exported)."), std::string::npos);
  EXPECT_TRUE(Exists(1, mine));
}

// A store the host refuses (as "qoserver --refuse-add 1" does) keeps the
// original, unlocked, and says why.
TEST_F(Compose, RefusedEditKeepsTheOriginal) {
  kztest::GuiSeams seams("compose", "OK");
  const int32_t mine =
      PostText(1, kReaderName, "All", "mine", "Old text\r", [](TMsgHeader& h) { h.From.UserId = kReader; });
  Reader(1, 1);
  ASSERT_EQ(form_->Model().Current().MessageId, mine);
  // Switched on only after PostText() has put the original into the same conference.
  srv.server->Data().Messages().RefuseAddsTo(1);
  EditWith([](TEditMailForm& f) { Lines(f, {"New text"}); });
  form_->Edit1Click();
  srv.server->Data().Messages().RefuseAddsTo(std::nullopt);
  EXPECT_NE(seams.Log().find("AddNewMessage.AddMessage"), std::string::npos) << seams.Log();
  TMsgHeader h{};
  AsSystem([&] { ASSERT_EQ(GetMessageById(1, mine, &h), 1); });
  // The new text is stored before the original is deleted, so a failed store leaves the old
  // message whole: not deleted, not locked, its text unchanged and no second message beside it.
  EXPECT_EQ(h.Deleted, 0);
  EXPECT_EQ(h.FidoFlags & 64, 0);
  EXPECT_NE(HostText(1, mine).find("Old text"), std::string::npos);
  EXPECT_EQ(Messages(1).size(), 1u);
}

// Save/Hold keeps the netmail out of the host in the user's held list; "Edit
// Held Mail" opens it from the viewer; held again it replaces the old held
// message, saved it reaches the host and leaves the list.
TEST_F(Compose, HeldNetmailIsEditedFromTheViewer) {
  // Five prompts over three editor runs: Yes to hold, Goto to pick the held message, Yes to hold
  // it again, Goto once more, and Save to send it to the host.
  kztest::GuiSeams seams("compose", "Yes,Goto,Yes,Goto,Save");
  Reader(2);
  ComposeWith();
  EditWith(Netmail("held", {"Held text"}), "Hold");
  form_->bNewMailClick();
  EXPECT_TRUE(Messages(2).empty());
  const HoldMailRecord first = form_->Compose().LastHeld();
  ASSERT_NE(first.MailId, 0) << seams.Log();
  struct stat st {};
  ASSERT_EQ(::stat((form_->Model().HoldDir() + "holdmail.idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 884);
  ShortStr<255> name;
  ASSERT_EQ(HoldMailFileName(&name, first.MailId), kHoldOk);
  const std::string held = kztest::ReadFile(name.str());
  // The first 20 bytes are the control byte, 16 characters of INTL, CR LF and the control byte of
  // the next line. This shows that held text is kept with its control lines in front and in the
  // host's line format.
  EXPECT_EQ(held.substr(0, 20), A + "INTL 2:3/4 1:2/3\r\n" + A);
  EXPECT_TRUE(Has(held, A + "TZUTC: 0100\r\nHeld text\r\n"));
  EXPECT_TRUE(form_->miSearchforHeldMail->isEnabled());

  EditWith(
      [](TEditMailForm& f) {
        EXPECT_EQ(f.windowTitle(), "Edit Held Message: Conference 2");
        EXPECT_EQ(f.eToNet->text(), "2:3/4.5");
        ASSERT_FALSE(f.Lines().empty());
        EXPECT_EQ(f.Lines().front(), "Held text") << "control lines taken off";
        Lines(f, {"Held again"});
      },
      "Hold");
  form_->miSearchforHeldMailClick();
  EXPECT_TRUE(Messages(2).empty());
  // Still one entry, under a new id: holding again adds the new message and removes the old one.
  EXPECT_EQ(HoldCountList(), 1);
  const HoldMailRecord second = form_->Compose().LastHeld();
  EXPECT_NE(second.MailId, first.MailId);
  EXPECT_NE(HoldMailFileName(&name, first.MailId), kHoldOk) << "the old held message is gone";

  // The held text shows that this run opened the second message and not a leftover of the first.
  EditWith([](TEditMailForm& f) { EXPECT_EQ(f.Lines().front(), "Held again"); }, "Save");
  form_->miSearchforHeldMailClick();
  std::vector<TMsgHeader> stored = Messages(2);
  ASSERT_EQ(stored.size(), 1u) << seams.Log();
  EXPECT_TRUE(Has(HostText(2, stored[0].MessageId), "Held again"));
  EXPECT_EQ(HoldCountList(), 0);
  EXPECT_FALSE(form_->miSearchforHeldMail->isEnabled());
  EXPECT_TRUE(Has(seams.Log(), "Select Held Mail to Edit | "));
}

// A held list that refuses the new held copy: the edit answers false and the
// old held message stays.
TEST_F(Compose, RefusedHoldKeepsTheOldHeldMessage) {
  kztest::GuiSeams seams("compose", "Yes,Goto,Yes");
  Reader(2);
  ComposeWith();
  EditWith(Netmail("held", {"Held text"}), "Hold");
  form_->bNewMailClick();
  const HoldMailRecord first = form_->Compose().LastHeld();
  ASSERT_NE(first.MailId, 0) << seams.Log();
  // SaveMail() fails with -9, the number the error message must show. Count() still asks the real
  // list, so the window goes on seeing the message already held.
  struct Refusing : IHeldMailList {
    void Prepare(HoldMailRecord&) override {}
    int32_t SaveMail(HoldMailRecord&, const std::vector<std::string>&) override { return -9; }
    int32_t SaveList() override { return 0; }
    int32_t LastError() override { return -9; }
    int32_t Count() override { return HoldCountList(); }
  } refusing;
  form_->Compose().SetStore(nullptr, &refusing);
  EditWith([](TEditMailForm& f) { Lines(f, {"Held again"}); }, "Hold");
  form_->miSearchforHeldMailClick();
  EXPECT_TRUE(Has(seams.Log(), "Error Saving Hold Message -9")) << seams.Log();
  EXPECT_EQ(HoldCountList(), 1);
  ShortStr<255> name;
  // The old message may be removed only after the new one has been saved, so both its entry and
  // its file must still be there.
  ASSERT_EQ(HoldMailFileName(&name, first.MailId), kHoldOk);
  EXPECT_TRUE(Has(kztest::ReadFile(name.str()), "Held text"));
  EXPECT_TRUE(Messages(2).empty());
}

// Under the test seams the editor itself is answered like any modal window,
// its fields filled from KZ_TEST_FIELDS, so the program can be driven whole.
TEST_F(Compose, TheEditorAnswersTheTestSeams) {
  // RunEditor is left unset here, so the window runs its own editor. The first answer goes to the
  // compose dialog and the second to the editor, whose fields are filled from the name=value
  // pairs.
  kztest::GuiSeams seams("compose", "OK,Save", "eSubject=seamed;MemoEdit=Typed under the seams");
  Reader(1);
  form_->Compose().RunCompose = [](TCreateMailForm& d) {
    return ExecModal(d, "Create Message", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  };
  form_->bNewMailClick();
  std::vector<TMsgHeader> stored = Messages(1);
  ASSERT_EQ(stored.size(), 1u) << seams.Log();
  EXPECT_STREQ(stored[0].Subject, "seamed");
  EXPECT_TRUE(Has(HostText(1, stored[0].MessageId), "\r\nTyped under the seams\r\n"));
  EXPECT_TRUE(Has(seams.Log(), "Create new message in TEST.ECHO | Typed under the seams | Save")) << seams.Log();
}

// A reply or forward chosen in the compose dialog with nothing on display
// beeps and opens no editor.
TEST_F(Compose, NothingOnDisplayIsNotAnswered) {
  kztest::GuiSeams seams("compose", "OK");
  Reader(3);
  ASSERT_EQ(form_->Model().Current().MessageId, 0);
  EXPECT_TRUE(form_->bNewMail->isEnabled()) << "the first message of a conference can be written";
  EXPECT_FALSE(form_->bReplyMail->isEnabled());
  EXPECT_FALSE(form_->ForwardMessage1->isEnabled());
  bool opened = false;
  form_->Compose().RunEditor = [&](TEditMailForm&) {
    opened = true;
    return int(QDialog::Accepted);
  };
  ComposeWith();
  // Called directly because the reply and forward controls are disabled here. The two calls differ
  // in the last two arguments, reply and then forward, and each accounts for one beep in the log.
  form_->Compose().ComposeMessage(false, true, false);
  form_->Compose().ComposeMessage(false, false, true);
  EXPECT_FALSE(opened);
  EXPECT_EQ(seams.Log(), "(beep)\n(beep)\n");
  EXPECT_TRUE(Messages(3).empty());
}

// The plain rules of composing.
TEST(ComposeRules, SubjectsAttachmentNamesAndHeldControlLines) {
  // A prefix already there is recognised in any case and without a space after it, and is kept as
  // typed. Long subjects are cut to 80 characters before the prefix is added, so 90 become 84 with
  // "RE: ".
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"hello", "RE: hello"}, {"Re: hello", "Re: hello"}, {"rE:x", "rE:x"}, {"", "RE: "},
           {std::string(90, 'x'), "RE: " + std::string(80, 'x')}})
    EXPECT_EQ(ReplySubject(in), out) << in;
  // Only the part after the last slash or backslash is kept, and control characters are dropped
  // from it. An empty result means that no usable name is left, as for ".", "..", a leading dash
  // or a path that ends in a slash.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"report.txt", "report.txt"}, {"../../etc/passwd", "passwd"}, {"a\\b.zip", "b.zip"},
           {"..", ""}, {".", ""}, {"-rf", ""}, {"dir/", ""}, {"x\x01y.txt", "xy.txt"}})
    EXPECT_EQ(LocalAttachmentName(in), out) << in;
  std::string msgId, reply;
  // The lines below the body are searched too: the second MSGID is taken out of the text but does
  // not replace the first one found.
  const std::vector<std::string> text = StripHeldControlLines(
      {"\x01MSGID: 1:2/3 00000001", "\x01REPLY: 2:3/4 00000002", "Body", "\x01MSGID: 9:9/9 00000009", "End"}, msgId,
      reply);
  EXPECT_EQ(text, (std::vector<std::string>{"Body", "End"}));
  EXPECT_EQ(msgId, "\x01MSGID: 1:2/3 00000001") << "the topmost";
  EXPECT_EQ(reply, "\x01REPLY: 2:3/4 00000002");
}

// Tagged conferences: one post each, in the list's order, and no work file
// left; a single tag posts once, there.
TEST_F(Compose, TaggedConferencesPostOnceEach) {
  kztest::GuiSeams seams("compose", "OK");
  Reader(3);
  ComposeWith([](TCreateMailForm& d) {
    // Tagged as 5, 1, 3 on purpose: the rising times checked below show that the posts follow the
    // list and not the order of tagging.
    for (int32_t c : {5, 1, 3}) d.Model().Toggle(d.Model().RowOf(c));
  });
  EditWith(ToAll("three", {"Everywhere"}));
  form_->bNewMailClick();
  std::vector<TFileTime> times;
  for (int32_t c : {1, 3, 5}) {
    std::vector<TMsgHeader> in = Messages(c);
    ASSERT_EQ(in.size(), 1u) << c;
    EXPECT_STREQ(in[0].Subject, "three");
    times.push_back(in[0].MessageTime);
  }
  EXPECT_LT(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);
  EXPECT_FALSE(std::filesystem::exists(TReaderCompose::WorkDir() + "$MPOST.DAT"));

  ComposeWith([](TCreateMailForm& d) { d.Model().Toggle(d.Model().RowOf(6)); });
  EditWith(ToAll("one", {"Only here"}));
  form_->bNewMailClick();
  EXPECT_EQ(Messages(6).size(), 1u);
  // Conference 3 is the one on display and still has just the earlier post, so a tag replaces the
  // current conference and does not add to it.
  EXPECT_EQ(Messages(3).size(), 1u);
}

// A carbon copy with flag words: the work file read between collection and
// posting, and the copy in the host; a blind copy's note lines.
TEST_F(Compose, CopyLinesOfANetmail) {
  kztest::GuiSeams seams("compose", "Save,Save");
  Reader(2);
  ComposeWith();
  std::string mpost;
  // The work file exists only between collecting and posting and is gone afterwards, so this hook
  // is the place to read it.
  form_->Compose().AfterCollect = [&] { mpost = kztest::ReadFile(TReaderCompose::WorkDir() + "$MPOST.DAT"); };
  EditWith(Netmail("cc test", {"cc: Jim Smith@2:280/1 *CK", "Body"}), "Save");
  form_->bNewMailClick();
  // Zeroed because the records are compared byte for byte with the file; fields not set here must
  // be zero there as well.
  TMultiPostRec golden[2]{};
  golden[0].Conference = golden[1].Conference = 2;
  golden[0].ToName = golden[1].ToName = "Jim Smith";
  golden[0].DestAddr = TFtnAddr{2, 3, 4, 5};
  golden[0].Attributes = 6;
  golden[1].DestAddr = TFtnAddr{2, 280, 1, 0};
  // Worked out from the 6 of the main message: 4 stays, the 2 is cleared, C adds 1024 and K adds
  // 16. The sum, 1044, is checked again in the stored copy.
  golden[1].Attributes = 1024 | 16 | 4;  // Crash and Kill/Sent; Immediate and Hold cleared
  EXPECT_EQ(mpost, std::string(reinterpret_cast<const char*>(golden), sizeof golden));
  std::vector<TMsgHeader> stored = Messages(2);
  ASSERT_EQ(stored.size(), 2u) << seams.Log();
  EXPECT_EQ(stored[1].FtnDest.Net, 280);
  EXPECT_EQ(stored[1].FidoFlags, 1044);
  // Both recipients get the same note lines, and the flag words "*CK" no longer show in the cc
  // line.
  for (const TMsgHeader& h : stored) {
    const std::string text = HostText(2, h.MessageId);
    EXPECT_TRUE(Has(text, "\r\n*Original Copy To: Jim Smith, (2:3/4.5)\r\n*cc: Jim Smith@2:280/1\r\nBody")) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(TReaderCompose::WorkDir() + "$MPOST.DAT"));

  EditWith(Netmail("bc test", {"bc: Al Other@2:280/2", "Body"}), "Save");
  form_->bNewMailClick();
  stored = Messages(2);
  ASSERT_EQ(stored.size(), 4u);
  // The messages of the first netmail are at 0 and 1, so the new pair is at 2 and 3. The main
  // recipient must see no trace of the blind copy, neither the bc line nor a note.
  const std::string main = HostText(2, stored[2].MessageId), blind = HostText(2, stored[3].MessageId);
  EXPECT_FALSE(Has(main, "bc:"));
  EXPECT_FALSE(Has(main, "*Original Copy To:"));
  EXPECT_TRUE(Has(blind, "*BLIND COPY! No one is aware you have received a copy of this message.\r\n"
                         "*Original Copy To: Jim Smith, (2:3/4.5)\r\nBody"))
      << blind;
  EXPECT_STREQ(stored[3].To.Name, "Al Other");
}

// AutoSaveConf 0: the first store is copied into conference 0, private, its
// line after the control lines; the carbon copy is not. -1: no copy.
TEST_F(Compose, AutosaveCopiesTheFirstStoreOnly) {
  kztest::GuiSeams seams("compose", "OK");
  // Must come before Reader(), which copies it into the options.
  autoSave_ = 0;
  Reader(1);
  ComposeWith();
  EditWith(ToAll("saved", {"cc: Al Other", "Body"}));
  form_->bNewMailClick();
  std::vector<TMsgHeader> posted = Messages(1);
  // The main message and its carbon copy are both in conference 1, which makes the single message
  // in conference 0 proof that only one of them was copied.
  ASSERT_EQ(posted.size(), 2u);
  std::vector<TMsgHeader> saved = Messages(0);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Private, -1);
  const std::vector<std::string> lines = TextLines(HostText(0, saved[0].MessageId));
  ASSERT_GE(lines.size(), 3u);
  // The third line, after MSGID and TZUTC. It names the number of the first stored message, its
  // conference and that conference's name.
  EXPECT_EQ(lines[2], "**AUTOSAVE(" + std::to_string(posted[0].MessageNumber) + ",1,TEST.ECHO)");
  EXPECT_EQ(lines[0].substr(0, 6), A + "MSGID");

  // Changed in the options themselves, since Settings() has already run and autoSave_ is no longer
  // looked at.
  EditorOptions.AutoSaveConf = -1;
  EditWith(ToAll("not saved", {"Body"}));
  form_->bNewMailClick();
  EXPECT_EQ(Messages(1).size(), 3u);
  EXPECT_EQ(Messages(0).size(), 1u);
}

// A local file attached to a new message is at the message's host attachment
// path, its name at offset 360.
TEST_F(Compose, AttachedFileReachesTheHost) {
  kztest::GuiSeams seams("compose", "OK");
  const std::string local = work / "report.txt";
  hosttest::WriteFile(local, "attached bytes\n");
  Reader(1);
  ComposeWith();
  EditWith([&](TEditMailForm& f) {
    // Runs the ready-made callback on the same form and then adds the attachment to it.
    ToAll("with file", {"See the file"})(f);
    // isVisibleTo() tells whether the box would show along with its form, so the answer does not
    // depend on the form being on screen.
    EXPECT_TRUE(f.cbAttach->isVisibleTo(&f));
    f.lQOAttach->setText(QString::fromStdString(local));
  });
  form_->bNewMailClick();
  std::vector<TMsgHeader> stored = Messages(1);
  ASSERT_EQ(stored.size(), 1u) << seams.Log();
  EXPECT_STREQ(stored[0].Attachment, "report.txt");
  // Reads the name through the header's raw bytes, so a field added, removed or resized before it
  // is noticed here even if the member access above still works.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stored[0]) + 360, 10), "report.txt");
  const std::string back = work / "back.txt";
  // The path is built from the conference and the message id alone, so the file must have been
  // stored under the id the host gave the message. Copying it back checks the bytes as well as the
  // name.
  ASSERT_TRUE(HostFileCopy(HostAttachPath(1, uint32_t(stored[0].MessageId)), back)) << std::hex << plat::GetLastError();
  EXPECT_EQ(kztest::ReadFile(back), "attached bytes\n");
}

}  // namespace
}  // namespace dlgtest
