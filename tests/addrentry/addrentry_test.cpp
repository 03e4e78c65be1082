// One table of malformed addresses crossed with every entry point that takes an
// address an operator types or a lookup is asked for: the console programs, the
// nodelist and node book lookups, the nodelist browser, manual poll and the line
// window, the queue editors and the queue manager's filter, KZTOOLS' editor and
// its copy lines, and KZCONFIG's address fields. A lenient reader turned each of
// these forms into another address (99999:1/1 into 34463:1/1, 1:110/2x into the
// host 1:110/0, ...); the installation below holds those other addresses, so an
// entry point that still reads leniently stores or finds one of them.
//
// Each entry point reads its text in one of the strict reader's forms: a form it
// refuses must be refused with the reader's words (the part and its range), and
// nothing stored or found; a form it takes (a net mask "2:200" where masks are
// read, the good address) is taken as typed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "config/core/configdoc.h"
#include "config/fidosetup.h"
#include "config/freqsetup.h"
#include "config/magicedit.h"
#include "config/netmailsetup.h"
#include "config/netsetupform.h"
#include "config/nodeeditform.h"
#include "config/pollsetup.h"
#include "config/ticsetup.h"
#include "config/upnameedit.h"
#include "controller/manualpoll.h"
#include "controller/nlbrowse.h"
#include "controller/nodewin.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"
#include "databases/nlwrite.h"
#include "dataproc/queedit.h"
#include "dataproc/quemgr.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"
#include "gui/tests/guiapp.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"
#include "tests/support/owndirs.h"
#include "tools/createnewmail.h"
#include "tools/editmail.h"

namespace fs = std::filesystem;

namespace {

// Called while this file's statics are initialised, ahead of kEntries further down. The call
// itself is what matters: nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kOwnDirs = kztest::InstallOwnDirectories("kz_addrentry");

// The forms every entry point is fed, then the good address.
constexpr const char* kForms[] = {"99999:1/1", "1:2/-3",    "2:200",    "1:2/3.4.5",
                                  "1:65536/1", "1:1/65537", "1:110/2x", "2:200/1.-1"};
// Also the address of the one echo link and of the one queued bundle, and the valid destination
// wherever another field is under test. SetUp's bundle name is derived from it too, so a change
// here has to be carried over there.
constexpr const char* kGood = "2:200/7";

// Where a lenient reader took the forms, and the good address: each is a node of
// the compiled nodelist and of the node book.
constexpr const char* kListed[] = {"34463:1/1", "1:2/65533", "2:200/0", "1:2/3",  "1:0/1",
                                   "1:1/1",     "1:110/0",   "2:200/1", "2:200/7"};

// What an entry point did with a text.
struct TOutcome {
  // Compared with the strict reader's own verdict on the same text, so a driver has to report what
  // the entry point did and not what it ought to have done.
  bool Refused = false;
  std::string Said;    // what the operator was shown or the program wrote
  std::string Stored;  // the address stored, found or taken; empty: none
};

struct TRun {
  // Rc keeps -1 when the pipes could not be made, when the program was ended by a signal or when
  // waiting for it failed. No entry uses -1 as its refusal code.
  std::string Out;
  int Rc = -1;
};

// Declared ahead because the two types need each other: Feed takes the fixture by reference, and
// the fixture is a TestWithParam of TEntry.
class AddrEntry;

// One row of the table and so one test. Name becomes part of the test's name, which googletest
// limits to letters, digits and underscores and wants unique.
struct TEntry {
  const char* Name;
  // The form of address this entry point reads. It decides which texts count as malformed: "2:200"
  // has to be refused under Full but taken under Mask.
  TAddrForm Form;
  // Called nine times in one test, for the eight forms and then the good address, on the same
  // installation. A driver that leaves records or files behind must clear them itself, or allow
  // for them when it reads back.
  std::function<TOutcome(AddrEntry& env, const std::string& text)> Feed;
  // What a taken text stores; the text itself unless the entry says otherwise.
  std::function<std::string(const std::string& text)> Taken = nullptr;
};
// googletest finds this by argument-dependent lookup, so it has to stay in TEntry's namespace.
// Without it a failure would print the bytes of the row instead of its name.
void PrintTo(const TEntry& e, std::ostream* os) { *os << e.Name; }

// An installation root with a configuration, a compiled nodelist and a node
// book holding kListed, a mail echo with one link, and the queues' files.
class AddrEntry : public ::testing::TestWithParam<TEntry> {
 protected:
  // Runs once for each row of the table, so rows do not see each other's files, while the nine
  // texts of one row share what is built here.
  void SetUp() override {
    // Comes first because many drivers build widgets, and Qt needs its application object before
    // the first of them.
    TestApp();
    root = dir.path() + "/";
    sys = root + "SYSTEM/";
    fs::create_directories(sys);
    ASSERT_TRUE(FillConfigDefaults(cfg, root));
    // The kzcfg driver takes this address, read back unchanged, to mean that nothing was stored.
    // It must therefore differ from kGood and from the forms.
    ASSERT_TRUE(ParseFtnAddr("2:200/1", cfg.MainAddr));
    cfg.SysopName = "Our Sysop";
    cfg.NodeListPath = root + "NODELIST/";
    for (const std::string& d : {cfg.NodeListPath.str(), cfg.WorkPath.str(), cfg.NetmailPath.str(),
                                cfg.EchoOutPath.str(), cfg.SemaphorePath.str()})
      fs::create_directories(d);
    // The console programs are separate processes and cannot see cfg in memory. A driver that
    // changed cfg later would change it for the dialogs and lookups in this process, not for them.
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg));
    // The root directory belongs to the whole process, so the former one is kept for TearDown to
    // put back.
    oldRoot_ = RootDir();
    ASSERT_TRUE(SetRootDir(root));
    // The engine outlives a single test: a later row finds it started already and must not start
    // it again.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());

    TNodelistWriter nl(cfg.NodeListPath.str());
    ASSERT_TRUE(nl.Begin()) << nl.Error();
    TNBBase book(sys);
    ASSERT_TRUE(book.IsOpen);
    // Each address goes into the nodelist and the node book alike, so a text misread as one of
    // them would be found by either lookup. 99999:1/1, for one, becomes 34463:1/1 when its zone is
    // cut to 16 bits (99999 - 65536).
    for (const char* a : kListed) {
      TNlWriterNode n;
      n.Addr = StrToAddr(a);
      // Nodelist text has underscores where a name has spaces, since the format separates its
      // fields otherwise; the node book record below holds the same name with plain spaces.
      n.Sysop = std::string("Sysop_of_") + a;
      n.Phone = "49-30-" + std::to_string(n.Addr.node);
      n.SystemName = "The_System";
      n.Location = "Tarnhaven";
      ASSERT_TRUE(nl.Add(n)) << a << ": " << nl.Error();
      TNodeBookRec r{};
      r.Addr = n.Addr;
      r.Sysop = std::string("Sysop of ") + a;
      r.AreafixSec.Level = 10;
      int32_t ref = 0;
      ASSERT_GT(book.AddNode(ref, r), 0) << a;
    }
    // Comes after the last Add, so the nodelist that is put in place holds all of kListed.
    ASSERT_TRUE(nl.Install()) << nl.Error();
    {
      // The block ends the lifetime of both bases before a driver starts a program that works on
      // the same files.
      TMailEchoBase echoes(sys);
      ASSERT_TRUE(echoes.IsOpen);
      TMailEchoRec e{};
      e.Tag = "TEST.ECHO";
      e.NetName = "FIDONET";
      e.Conference = 1;
      int32_t ref = 0;
      ASSERT_GT(echoes.AddEcho(ref, e), 0);
      TEchoLinkBase links(sys + "KZMLINK");
      ASSERT_TRUE(links.IsOpen);
      TEchoLinkRec l{};
      // The only link of the echo, so the links listing has one address to show, and only for this
      // node.
      l.Node = StrToAddr(kGood);
      l.Tag = "TEST.ECHO";
      l.NetName = "FIDONET";
      ASSERT_GE(links.AddLink(l), 0);
    }
    // Starts empty because the kzmagic driver reads the last record of this file as the one its
    // run has added; it empties the file again after each text.
    kztest::WriteFile(sys + kMagicFile, "");
    // One bundle of the good node in the echo queue, for the queue manager's filter.
    TMailQueRec q{};
    q.Dest = StrToAddr(kGood);
    // The name gives net and node in hexadecimal, four digits each: 00C8 is 200 and 0007 is 7, as
    // in 2:200/7.
    q.BundleName = "00C80007.MO0";
    // A queue file is a plain row of fixed-size records, so the bytes of one record make a valid
    // queue of one entry. QueueAddrs reads the files back on the same footing.
    kztest::WriteFile(sys + kMailQueueFile, std::string(reinterpret_cast<const char*>(&q), sizeof q));
  }
  // Undoes what is shared by the process, the nodelist lookup and the root directory, since the
  // next row sets up an installation of its own.
  void TearDown() override {
    CloseNodelistLookup();
    SetRootDir(oldRoot_);
  }

 public:
  // build/bin/PROG with ARGS in the root (no shell), INPUT on its standard input;
  // standard output and error together.
  TRun Run(const std::string& prog, const std::vector<std::string>& args, const std::string& input = "") {
    // The child gets one pipe for its input and one for both of its outputs. The parent writes the
    // input, reads until the output ends and only then collects the exit code.
    const std::string bin = std::string(KZ_BIN_DIR) + "/" + prog;
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // Once duplicated, the originals have to go. If the child kept in[1], it would hold the
      // write end of its own standard input and a read there would never meet the end of the file.
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      // 126 here and 127 after a failed execv are none of the refusal codes in the table (1, 2 and
      // 4), so a program that could not be started is not mistaken for one that refused.
      if (::chdir(root.c_str()) != 0) ::_exit(126);
      // The array holds pointers into bin and args, which stay alive until execv replaces the
      // process. execv wants pointers to non-const char, hence the casts, and a null pointer at
      // the end.
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The whole input is written before any output is read, so it has to fit into the pipe's
    // buffer. The one driver that uses it, kzfix, sends 15 bytes at most.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "stdin of " << prog;
    ::close(in[1]);
    TRun r;
    char buf[4096];
    // Ends when the last write end of the pipe is closed, which is why the parent closed its own
    // copy above. Reading comes before waitpid because a child with much to say would block on a
    // full pipe and never exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.Out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    // WEXITSTATUS means something only after a normal exit; a program killed by a signal leaves Rc
    // at -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.Rc = WEXITSTATUS(status);
    return r;
  }
  // A program's outcome: refused when it exits with refusedRc.
  TOutcome Ran(const TRun& r, int refusedRc, const std::string& stored) {
    // The refusal code has to match exactly. Other exits, a crash included, count as not refused,
    // and the code is added to the text so that a failed expectation shows it.
    const bool refused = r.Rc == refusedRc;
    return {refused, r.Out + " (exit " + std::to_string(r.Rc) + ")", refused ? std::string() : stored};
  }
  // The addresses of the live records of a queue file.
  template <typename Rec>
  std::string QueueAddrs(const std::string& file, TFtnAddr Rec::*field) {
    const std::string b = kztest::ReadFile(sys + file);
    std::string s;
    // Stops before an incomplete record at the end, and an empty file gives an empty string.
    // Several records are joined with spaces, so an address left over from an earlier text makes
    // the result differ from the single one expected.
    for (size_t at = 0; at + sizeof(Rec) <= b.size(); at += sizeof(Rec)) {
      Rec r;
      std::memcpy(static_cast<void*>(&r), b.data() + at, sizeof r);
      const TFtnAddr a = r.*field;
      s += (s.empty() ? "" : " ") + AddrToStr(a);
    }
    return s;
  }
  // The line of Out after "key" up to its end.
  static std::string After(const std::string& out, const std::string& key) {
    // The last occurrence is taken, so an earlier answer in the same output does not count.
    const size_t at = out.rfind(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    // Without a line end find_first_of gives npos; the difference is then still a huge count,
    // which substr cuts to the end of the string.
    return out.substr(from, out.find_first_of("\r\n", from) - from);
  }

  kztest::TempDir dir{"addrentry"};
  // root and sys both end in a slash, so drivers append file names directly.
  std::string root, sys;
  // What the drivers inside this process work with. It matches KZCFG.STD as SetUp wrote it.
  TKZConfig cfg{};

 private:
  std::string oldRoot_;
};

// ---- the drivers ------------------------------------------------------------------------

// A GUI entry point's messages: the seams' dialog log.
struct TSeams : kztest::GuiSeams {
  // Build it before the step that may bring up a dialog, and read its log while it is still alive.
  // The answers name the reply given to the dialogs; the editor's driver needs others than OK.
  explicit TSeams(const std::string& answers = "OK") : kztest::GuiSeams("addrentry", answers) {}
};

// Types text into a field key by key, as the operator does: no key may vanish.
void Type(QLineEdit* e, const std::string& text) {
  e->clear();
  e->setFocus();
  QTest::keyClicks(e, QString::fromStdString(text));
  // A validator or length limit that swallowed a key would hand the reader a different text:
  // "1:110/2x" without its last key is the valid 1:110/2, and the refusal would go untested.
  EXPECT_EQ(e->text().toStdString(), text) << e->objectName().toStdString() << " dropped a typed key";
}

// A queue editor: its state with the address field typed, stored into a record
// whose address was 9:9/9 (as loaded); a refusal leaves the record as it was.
template <typename Rec, typename State>
TOutcome QueueEdit(Rec rec, State state, std::string State::*field, TFtnAddr Rec::*addr,
                   bool (*store)(const State&, Rec&, std::string&), const std::string& text) {
  // The other fields keep what was loaded from the record. 9:9/9 is neither a form nor a listed
  // address, so a store that reported success but kept the old address would be noticed.
  state.*field = text;
  std::string error;
  const Rec before = rec;
  if (!store(state, rec, error)) {
    // Compares the bytes of the whole record, not just the address, so a store that fails halfway
    // after changing another field is caught as well.
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0) << "a refused " << text << " changed the record";
    return {true, error, ""};
  }
  const TFtnAddr a = rec.*addr;
  return {false, "", AddrToStr(a)};
}

TNetEditState NetState(TNetQueRec& r) {
  // All three addresses are made valid before loading, so that of the address fields only the one
  // under test can be at fault. The record is changed through the reference and so agrees with the
  // state returned.
  r.Orig = r.Dest = r.RouteTo = StrToAddr("9:9/9");
  return LoadNetEdit(r);
}

// KZTOOLS' editor on a netmail conference with the text typed into Field.
TOutcome Editor(bool destination, bool hold, const std::string& text) {
  // Drives one of four paths: the text goes into the destination or the origin, and the message is
  // then saved or held. One valid aka gives the origin field something to start from.
  TEditMailForm f;
  TEditTarget t;
  t.MailType = 3;
  t.Akas = {"2:200/1"};
  f.PrepareForConference(t);
  f.show();
  f.MemoEdit->insertPlainText("typed by the operator");
  Type(destination ? f.eToNet : f.eFromNet->lineEdit(), text);
  // When the origin is under test the destination must be good, or a refusal might be due to the
  // empty field instead.
  if (!destination) Type(f.eToNet, kGood);
  // Made after the typing and before the click, since it is the click that may raise a dialog. The
  // answer follows the button: Yes for holding, Save for saving.
  TSeams s(hold ? "Yes" : "Save");
  if (hold)
    f.HoldMessage1Click();
  else
    f.bSaveClick();
  // A dialog that was never accepted still has the result Rejected, so an editor that refuses and
  // stays open counts as refused.
  const bool refused = f.result() != QDialog::Accepted;
  const TFtnAddr a = destination ? f.Result().Dest : f.Result().Orig;
  return {refused, s.Log(), refused ? "" : AddrToStr(a)};
}

// A copy line of a netmail: the copy's record, or the refusal shown.
TOutcome CopyLine(AddrEntry& env, const std::string& line) {
  // The post file is emptied before and after the call, so the number of records read back
  // concerns this text alone.
  TMultiPostFile file(env.root);
  file.Remove();
  std::vector<std::string> text = {line, "Hello"};
  TCopyLineMessage msg;
  msg.Netmail = true;
  msg.ToName = "Jim";
  // The message itself has a good destination, which leaves the copy line as the one address in
  // question.
  msg.Dest = StrToAddr(kGood);
  std::string said;
  ProcessCopyLines(text, msg, file, nullptr, [&](const std::string& s) { said += s + "\n"; });
  int error = 0;
  const std::vector<TMultiPostRec> recs = file.ReadAll(error);
  file.Remove();
  // The first record is the message itself; a copy follows it.
  const TFtnAddr a = recs.size() > 1 ? recs[1].DestAddr : TFtnAddr{};
  // A complaint means refusal, while the stored address comes from the records on their own
  // account. A line that was complained about and yet produced a copy therefore fails the test.
  return {!said.empty(), said, recs.size() > 1 ? AddrToStr(a) : ""};
}

// KZCONFIG: the dialog's OK with its message log.
template <typename Form>
TOutcome ConfigOk(Form& form, const TSeams& s, const std::function<std::string()>& stored) {
  // stored is called only after the dialog agreed to close, because for many forms it writes the
  // fields into a record. The callers make the seams before typing, so messages raised by the
  // typing are logged too.
  const bool ok = form.FormCloseQuery();
  return {!ok, s.Log(), ok ? stored() : ""};
}

// The listings used here begin with the address. Output without a space or line end is returned
// whole, and empty output stays empty, which reads as nothing stored.
std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \r\n")); }

// The drivers capture nothing and get what they need from the fixture. A new entry point needs one
// more row here; the test body stays as it is.
const std::vector<TEntry> kEntries = {
    // ---- console programs ----
    {"kzdbtool_nodes_add", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       // Uses a book of its own, because the one in sys already holds every address of kListed and
       // a new entry could not be told from those. It stays empty until the good address, which
       // comes last, is added.
       const std::string d = env.root + "BOOK/";
       fs::create_directories(d);
       const TRun r = env.Run("kzdbtool", {"--dir", d, "nodes", "add", t});
       return env.Ran(r, 2, FirstWord(env.Run("kzdbtool", {"--dir", d, "nodes", "list"}).Out));
     }},
    {"kzdbtool_nodelist_find", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("kzdbtool", {"--dir", env.sys, "nodelist", "find", t});
       // An exit other than 0 and 2, such as a search without a result, is no refusal but gives no
       // address either.
       return env.Ran(r, 2, r.Rc == 0 ? FirstWord(r.Out) : "");
     }},
    {"kzdbtool_links_list", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("kzdbtool", {"--dir", env.sys, "links", "list", t});
       return env.Ran(r, 2, FirstWord(r.Out));
     }},
    {"kzcfg_set", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const std::string file = env.sys + "KZCFG.TST";
       // A new copy for each text, so a value set by an earlier one cannot be read back as this
       // one's.
       fs::copy_file(env.sys + "KZCFG.STD", file, fs::copy_options::overwrite_existing);
       const TRun r = env.Run("kzcfg", {"set", file, "MainAddr=" + t});
       // A second run reads the value back from the file, so the check covers what was really
       // stored and not what the first run said.
       const std::string now = FirstWord(env.Run("kzcfg", {"get", file, "MainAddr"}).Out);
       return env.Ran(r, 1, now == "2:200/1" ? "" : now);
     }},
    {"kzsend", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("kzsend", {t, "/S", "Hello"});
       std::string to;
       for (const auto& f : fs::directory_iterator(env.cfg.NetmailPath.str())) {
         const std::string m = kztest::ReadFile(f.path().string());
         // A file shorter than the fixed message header cannot hold the two fields read below: the
         // destination node at byte 166 and its net at byte 174, two bytes each.
         if (m.size() < 190) continue;
         uint16_t net = 0, node = 0;
         std::memcpy(&node, m.data() + 166, 2);
         std::memcpy(&net, m.data() + 174, 2);
         // The zone is not among the fields read, so the entry's Taken cuts it from the text as
         // well: 2:200/7 is expected as 200/7.
         to = std::to_string(net) + "/" + std::to_string(node);
         // Removed so that the next text finds no message but its own.
         fs::remove(f.path());
       }
       return env.Ran(r, 2, to);
     },
     [](const std::string& t) { return t.substr(t.find(':') + 1); }},
    {"pollshow_add", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("pollshow", {"/ADD", t});
       // The queue is kept between the texts. As the refused ones add nothing, the good address at
       // the end must be its single record.
       return env.Ran(r, 2, env.QueueAddrs<TPollQueRec>(kPollQueueFile, &TPollQueRec::Addr));
     }},
    {"fatshow_add", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("fatshow", {"/ADD", t, "H", "/tmp/x.zip"});
       return env.Ran(r, 2, env.QueueAddrs<TFatQueRec>(kFatQueueFile, &TFatQueRec::Dest));
     }},
    {"pollshow_kill_spec", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) { return env.Ran(env.Run("pollshow", {"/KILL", t}), 2, t); }},
    {"fatshow_list_spec", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) { return env.Ran(env.Run("fatshow", {t}), 2, t); }},
    {"outshow_kill_spec", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) { return env.Ran(env.Run("outshow", {"/KILL", t}), 2, t); }},
    {"netshow_spec", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) { return env.Ran(env.Run("netshow", {t}), 2, t); }},
    {"kzfix_select_node", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       // The lines typed are the menu choice N, the address and 0.
       const TRun r = env.Run("kzfix", {}, "N\n" + t + "\n0\n");
       // Keeps the part from the last address prompt on. If the prompt never came, rfind gives
       // npos and substr throws, which googletest reports as a failure.
       const std::string typed = r.Out.substr(r.Out.rfind("Enter Node Address : "));
       // The program goes on after a refused address, so the refusal is recognised by its words
       // and not by the exit code.
       const bool refused = typed.find("is no FTN address") != std::string::npos;
       return TOutcome{refused, typed, AddrEntry::After(typed, "Found : ")};
     }},
    {"kzutils_report_bynode", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("kzutils", {"REPORT", "MNET", "*", "BYNODE", t});
       // Exit 0 alone does not show that the node was known, so the report's text is searched for
       // "not found" too.
       return env.Ran(r, 2, r.Rc == 0 && r.Out.find("not found") == std::string::npos ? t : "");
     }},
    {"kznet_pack", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) { return env.Ran(env.Run("kznet", {"/PACK", t}), 4, t); }},
    {"kzmail_rescan_node", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) {
       return env.Ran(env.Run("kzmail", {"SCAN", "/R", "TEST.ECHO", t, "5"}), 4, t);
     }},
    {"kzmagic_nodes_allowed", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) {
       const TRun r = env.Run("kzmagic", {"NODELIST", "/ADD", "/tmp/NODELIST.*", "/N", t});
       const std::string b = kztest::ReadFile(env.sys + kMagicFile);
       std::string group;
       // The newest record is the last one, so it is copied from sizeof m bytes before the end; a
       // file with less than one record leaves the group empty.
       if (b.size() >= sizeof(TMagicRec)) {
         TMagicRec m;
         std::memcpy(static_cast<void*>(&m), b.data() + b.size() - sizeof m, sizeof m);
         group = m.GroupAddr.str();
       }
       // Emptied for the next text, so that the last record is again the one its own run adds.
       kztest::WriteFile(env.sys + kMagicFile, "");
       return env.Ran(r, 2, group);
     }},
    {"kzfreq_from", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       return env.Ran(env.Run("kzfreq", {"--node", "1", "--from", t, "NOFILE"}), 2, t);
     }},

    // ---- lookups ----
    {"nodelist_lookup", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TNodelistRec e{};
       const bool found = FindNodelistEntry(env.cfg.NodeListPath.str(), env.cfg.MainAddr.address, t, e, false);
       // The words come from a call separate from the search, so a search that still finds a node
       // for a refused text shows up in Stored.
       const std::string why = NodelistSearchProblem(t, env.cfg.MainAddr.address);
       return TOutcome{!why.empty(), why, found ? NlEntryAddress(e) : ""};
     }},
    {"node_book_lookup", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TNBBase book(env.sys);
       TNodeBookRec r{};
       // FindNode answers with a negative number when there is no such node. As the refusal below
       // is the strict reader's verdict itself, this result is what puts the book's lookup to the
       // test.
       const bool found = book.FindNode(t, r) >= 0;
       const std::string why = FtnAddrProblem(t);
       const TFtnAddr a = r.Addr;
       return TOutcome{!why.empty(), why, found ? AddrToStr(a) : ""};
     }},
    {"nodelist_browser_search", TAddrForm::Search,
     [](AddrEntry& env, const std::string& t) {
       TNLBrowser b(env.cfg);
       EXPECT_TRUE(b.Open()) << b.Message();
       EXPECT_TRUE(b.Show(""));
       // The selection is read only after a successful search; Show has already filled the
       // browser, and an entry selected there would look like a find.
       const bool ok = b.SearchNodelist(t);
       return TOutcome{!ok, b.Message(), ok ? NlEntryAddress(b.Selected()) : ""};
     },
     // A net is looked for from its first node.
     [](const std::string& t) { return t == "2:200" ? std::string("2:200/0") : t; }},
    {"manual_poll", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TManualPollForm f(&env.cfg);
       f.show();
       TSeams s;
       Type(f.eAddress, t);
       // Typing does not leave the field, so its exit handler is called by hand before OK is
       // tried.
       f.eAddressExit();
       const bool ok = f.FormCloseQuery();
       return TOutcome{!ok, s.Log(), ok ? f.eAddress->text().toStdString() : ""};
     }},
    {"line_window_manual_poll", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       // The line array is shared by the process and is cleared before and after, so no other row
       // meets this line.
       ClearLineArray();
       LineCount.store(1);
       TNodeRec* line = &LineRec(1);
       line->LineNo = 1;
       line->HostNode = 10;
       line->LineActive = true;
       line->Cfg = env.cfg;
       // Follows the last change to the line's fields, so that what is published is complete.
       line->Publish();
       TStatusSink queue;
       TNodeWinForm w(line, &queue);
       std::string said, queued;
       // The window reaches the operator and the queue through these hooks. Replacing them keeps
       // dialogs away and lets the driver see the refusal's words and the address passed on.
       w.Message = [&](const std::string& m) { said += m + "\n"; };
       w.Beep = [] {};
       w.AskYesNo = [](const std::string&) { return true; };
       // Notes the address instead of queueing a poll and reports success. If the window refuses
       // the text, the hook is not called and queued stays empty.
       w.QueuePoll = [&](int16_t, const TFtnAddr& a, bool, bool, bool, bool, bool) {
         queued = AddrToStr(a);
         return true;
       };
       w.Command = [](TRowCommand) { return true; };
       const bool ok = w.ManualPollAccepted({t, "", "", true, true});
       // Takes out whatever commands the window left for the line, as no line is running here to
       // read them.
       std::vector<TLineCommand> drop;
       line->Mailbox.TakeAll(drop);
       ClearLineArray();
       return TOutcome{!ok, said, queued};
     }},

    // ---- the queue editors and the queue manager ----
    {"queue_editor_poll", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TPollQueRec r{};
       r.Addr = StrToAddr("9:9/9");
       return QueueEdit(r, LoadPollEdit(r), &TPollEditState::eAddress, &TPollQueRec::Addr, &StorePollEdit, t);
     }},
    {"queue_editor_bundle", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TMailQueRec r{};
       r.Dest = StrToAddr("9:9/9");
       return QueueEdit(r, LoadEchoEdit(r), &TOutEditState::eAddress, &TMailQueRec::Dest, &StoreEchoEdit, t);
     }},
    {"queue_editor_attach", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TFatQueRec r{};
       r.Dest = StrToAddr("9:9/9");
       return QueueEdit(r, LoadTicEdit(r), &TOutEditState::eAddress, &TFatQueRec::Dest, &StoreTicEdit, t);
     }},
    {"queue_editor_netmail_to", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TNetQueRec r{};
       // A statement of its own on purpose: NetState changes r, and within the call below the
       // order of arguments is open, so r might be copied before its addresses were set.
       const TNetEditState s = NetState(r);
       return QueueEdit(r, s, &TNetEditState::eToAddress, &TNetQueRec::Dest, &StoreNetEdit, t);
     }},
    {"queue_editor_netmail_from", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TNetQueRec r{};
       const TNetEditState s = NetState(r);
       return QueueEdit(r, s, &TNetEditState::eFromAddress, &TNetQueRec::Orig, &StoreNetEdit, t);
     }},
    {"queue_editor_netmail_route", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TNetQueRec r{};
       const TNetEditState s = NetState(r);
       return QueueEdit(r, s, &TNetEditState::eRouteAddress, &TNetQueRec::RouteTo, &StoreNetEdit, t);
     }},
    {"queue_manager_filter", TAddrForm::Mask,
     [](AddrEntry& env, const std::string& t) {
       const TQuePage page = FillQuePage(kQueEcho, env.sys, t);
       // With a single bundle in the queue, a row can only be that of the good node. Both the mask
       // 2:200 and the full 2:200/7 have to bring it up.
       return TOutcome{!page.Message.empty(), page.Message, page.Rows.empty() ? "" : kGood};
     },
     // The one bundle in the queue is the good node's, in net 200.
     [](const std::string&) { return std::string(kGood); }},

    // ---- KZTOOLS ----
    {"editor_save_destination", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) { return Editor(true, false, t); }},
    {"editor_save_origin", TAddrForm::Full, [](AddrEntry&, const std::string& t) { return Editor(false, false, t); }},
    {"editor_hold_destination", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) { return Editor(true, true, t); }},
    {"copy_line_name_at_address", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) { return CopyLine(env, "cc: Jim Smith@" + t); }},
    {"copy_line_address", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) { return CopyLine(env, "cc: " + t); }},

    // ---- KZCONFIG ----
    {"config_primary_address", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       // Answers the document's questions without an operator. Warnings are passed over so that
       // they do not stop the dialog, and messages sent this way are dropped: the refusal is
       // looked for in the seams' log.
       struct : TConfigDocUi {
         void Message(const std::string&) override {}
         void Error(const std::string&) override {}
         bool WarningIgnored(const std::string&) override { return true; }
         bool AskYesNo(const std::string&) override { return false; }
         int AskYesNoCancel(const std::string&) override { return 2; }
       } ui;
       TConfigDocHost none;
       KZConfigDoc doc(ui, none);
       // Set before the form is built on the document, so the form starts from the installation's
       // configuration.
       doc.Config() = env.cfg;
       TFidoSetupForm f(doc);
       TSeams s;
       Type(f.ePrimaryAddress, t);
       return ConfigOk(f, s, [&] { return FullAddrToStr(doc.Config().MainAddr); });
     }},
    {"config_aka_address", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TAkaEditForm f;
       TSeams s;
       Type(f.eAddress, t);
       return ConfigOk(f, s, [&] { return f.Fields().Address; });
     }},
    {"config_poll_address_typed_in_parts", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       // The address dialog's fields keep every key: its answer is what was typed.
       TEditFTNAddressForm parts;
       parts.Setup("Enter Poll Address", "", false, true, false);
       // The dialog has a field for each part, so the text is taken apart and typed piece by
       // piece. Preview has to put the pieces together again for the poll dialog to judge the same
       // text.
       const TFtnAddressParts p = SplitFtnAddress(t);
       Type(parts.eZone, p.Zone);
       Type(parts.eNet, p.Net);
       Type(parts.eNode, p.Node);
       Type(parts.ePoint, p.Point);
       TPollDefRec rec{};
       TPollEditForm f(rec);
       TSeams s;
       f.eAddress->setText(QString::fromStdString(parts.Preview()));
       return ConfigOk(f, s, [&] {
         const TFtnAddr a = f.Record().Addr;
         return AddrToStr(a);
       });
     }},
    {"config_node_address", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TNodeMgrEditForm f(env.sys);
       TNodeBookRec rec{};
       f.Load(rec, true);
       TSeams s;
       Type(f.eAddress, t);
       return ConfigOk(f, s, [&] {
         f.Store(rec);
         const TFtnAddr a = rec.Addr;
         return AddrToStr(a);
       });
     }},
    {"config_uploader_address", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TUpNameEditForm f;
       // Filled in so that the address is the field left to object to; the tags, names and file
       // specs set in the drivers below serve the same end.
       f.eName->setText("Uploader");
       TSeams s;
       Type(f.eAddress, t);
       return ConfigOk(f, s, [&] {
         TUploaderRec rec{};
         f.Fields().StoreInto(rec);
         const TFtnAddr a = rec.Addr;
         return AddrToStr(a);
       });
     }},
    {"config_announcement_netmail_address", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TAnnEditNewForm f(env.sys, true);
       f.Show(AnnEditModel::NewRecord());
       f.eEchoTag->setText("NODEDIFF");
       TSeams s;
       Type(f.eNetAddress, t);
       return ConfigOk(f, s, [&] {
         const TFtnAddr a = f.Result().NetmailAddr;
         return AddrToStr(a);
       });
     }},
    {"config_network_uplink", TAddrForm::Full,
     [](AddrEntry& env, const std::string& t) {
       TNetDefEditForm f(1, env.sys, [](const std::string&) { return std::string(); });
       TNetworkRec rec{};
       rec.Name = "FIDONET";
       f.LoadRecord(rec);
       TSeams s;
       Type(f.eAddress, t);
       return ConfigOk(f, s, [&] {
         f.ReadRecord(rec);
         const TFtnAddr a = rec.Uplink;
         return AddrToStr(a);
       });
     }},
    {"config_route_target", TAddrForm::Full,
     [](AddrEntry&, const std::string& t) {
       TRouteEditForm f;
       f.EAddressSpec->setText("WORLD");
       // A real click, so the form's own handlers have switched to this kind of route before its
       // address is typed.
       f.rbRoute[kRouteToTarget]->click();
       TSeams s;
       Type(f.eRouteAddress, t);
       return ConfigOk(f, s, [&] {
         TRouteRec rec{};
         f.Store(rec);
         const TFtnAddr a = rec.Target;
         return AddrToStr(a);
       });
     }},
    {"config_route_spec", TAddrForm::Mask,
     [](AddrEntry&, const std::string& t) {
       TRouteEditForm f;
       f.rbRoute[0]->click();
       TSeams s;
       Type(f.EAddressSpec, t);
       return ConfigOk(f, s, [&] {
         TRouteRec rec{};
         f.Store(rec);
         return rec.Spec.str();
       });
     }},
    {"config_request_group_address", TAddrForm::Mask,
     [](AddrEntry&, const std::string& t) {
       THostLists host;
       TFreqEditForm f([](int32_t) { return std::string(); }, host);
       f.eFileSpec->setText("/tmp/*");
       TSeams s;
       Type(f.eGroupAddress, t);
       return ConfigOk(f, s, [&] { return f.Fields().GroupAddress; });
     }},
    {"config_magic_group_address", TAddrForm::Mask,
     [](AddrEntry&, const std::string& t) {
       TMagicEditForm f;
       f.eMagicName->setText("NODELIST");
       f.eFileSpec->setText("/tmp/NODELIST.*");
       TSeams s;
       Type(f.eGroupAddress, t);
       return ConfigOk(f, s, [&] { return f.Fields().GroupAddress; });
     }},
};

TEST_P(AddrEntry, RefusesWithTheReadersWordsOrTakesTheTextAsTyped) {
  const TEntry& entry = GetParam();
  std::vector<std::string> texts(std::begin(kForms), std::end(kForms));
  // The good address goes last, so that anything a malformed text left behind in a queue or book
  // shows up beside it or in its place.
  texts.push_back(kGood);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const TOutcome o = entry.Feed(*this, text);
    // The strict reader decides what to expect, with the entry's own form; an empty answer means
    // the text is valid. "2:200" thus goes to the first branch for kzsend and to the second for
    // config_route_spec.
    const std::string why = FtnAddrProblem(text, entry.Form);
    if (!why.empty()) {
      EXPECT_TRUE(o.Refused) << "taken, stored " << o.Stored << "; said: " << o.Said;
      // The window logs of the seams write a line break as "\n"; the console
      // programs read their arguments upper case.
      std::string shown = StrUpCase(o.Said);
      // The text is upper case by now, so a written "\n" has become "\N". Each replacement turns
      // two characters into one line break, so the loop comes to an end.
      for (size_t at; (at = shown.find("\\N")) != std::string::npos;) shown.replace(at, 2, "\n");
      // Searched for as a part, since the programs and dialogs may put words of their own around
      // the reader's.
      EXPECT_NE(shown.find(StrUpCase(why)), std::string::npos) << "wanted: " << why << "\nsaid: " << o.Said;
      EXPECT_EQ(o.Stored, "") << "a refused text stored or found something";
    } else {
      EXPECT_FALSE(o.Refused) << o.Said;
      // An empty Taken means the text must come back exactly as typed; the others state a
      // different result, as kzsend does by leaving out the zone.
      EXPECT_EQ(o.Stored, entry.Taken ? entry.Taken(text) : text) << o.Said;
    }
  }
}

// Naming the tests after the rows instead of numbering them lets one entry point be picked by a
// filter, and its name survives when rows are added before it.
INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, AddrEntry, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<TEntry>& i) { return std::string(i.param.Name); });

}  // namespace
