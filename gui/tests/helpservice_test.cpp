// The help service and its window: page names, the contents page for a request
// without a page, the note when nothing is installed, links that stay inside the
// help, help over a modal window, F1 by the focused control, and the installed
// pages themselves.
#include "gui/helpservice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/helpwindow.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a throwaway docs tree holding one help file, PROG.HLP, and drives the service
// through ShowHelp, a link or F1. Results are read back in two places: LastHelpRequest tells what
// was asked and whether its own page was found, HelpWindow what is on screen. Both outlast a
// single request, so a test has to make its own request before it reads them.
class HelpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The folder is the help file's name in lower case without its extension, so requests for
    // PROG.HLP look in help/prog.
    fs::create_directories(docs / "help/prog");
    Page("index.html", "Prog Contents", "<a href=\"100.html\">one hundred</a>");
    Page("100.html", "One Hundred",
         "<a href=\"200.html\">next</a> <a href=\"../../outside.html\">out</a> <a href=\"http://example.org/\">web</a>");
    Page("200.html", "Two Hundred", "");
    // This page really exists where ../../outside.html leads from help/prog, so a refusal of that
    // link cannot be put down to a missing file.
    kztest::WriteFile(docs / "outside.html", "<html><body>not help</body></html>");
    setenv("KZ_DOCS_DIR", docs.path().c_str(), 1);
  }
  void TearDown() override {
    // A test may end without any help window, hence the null check. Hiding it keeps one test's
    // window from being visible in the next.
    if (THelpWindow* w = HelpWindow()) w->hide();
    unsetenv("KZ_DOCS_DIR");
  }
  void Page(const std::string& name, const std::string& title, const std::string& body) {
    kztest::WriteFile(docs / ("help/prog/" + name),
                      "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>");
  }
  // Reduces the shown page to its file name, so that expectations do not depend on the temporary
  // directory. The help window must exist already.
  std::string Shown() { return fs::path(HelpWindow()->Page().toStdString()).filename().string(); }
  kztest::TempDir docs{"kzhelp"};
};

}  // namespace

TEST(HelpServicePaths, FileAndTopicNames) {
  struct Case {
    const char* file;
    const char* topic;
    const char* page;  // below /d; empty: refused
  };
  // The file loses its directory and extension and is put in lower case, while the topic keeps its
  // case: C:\KZW\KZECHO.HLP with topic 1 gives help/kzecho/1.html. A slash, a space or an empty
  // name is refused with an empty path, which keeps a topic from climbing out of the help folder.
  const Case cases[] = {
      {"KZONLINE.HLP", "60400", "/d/help/kzonline/60400.html"},
      {"C:\\KZW\\KZECHO.HLP", "1", "/d/help/kzecho/1.html"},
      {"KZECHO.HLP", "Edit_Poll_Record", "/d/help/kzecho/Edit_Poll_Record.html"},
      {"..", "1", ""},
      {"", "1", ""},
      {"KZECHO.HLP", "../../etc/passwd", ""},
      {"KZECHO.HLP", "a b", ""},
      {"KZECHO.HLP", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HelpTopicPath("/d", c.file, c.topic), c.page) << c.file << " " << c.topic;
  // A numeric context names the same page as its decimal text does as a topic.
  EXPECT_EQ(HelpPagePath("/d", "KZONLINE.HLP", 60400), "/d/help/kzonline/60400.html");
  EXPECT_EQ(HelpContentsPath("/d", "KZONLINE.HLP"), "/d/help/kzonline/index.html");
}

TEST_F(HelpServiceTest, PagesOpenInTheHelpWindow) {
  EXPECT_TRUE(ShowHelp("PROG.HLP", 100));
  THelpRequest r = LastHelpRequest();
  EXPECT_TRUE(r.Exact);
  EXPECT_EQ(r.Topic, "100");
  ASSERT_NE(HelpWindow(), nullptr);
  EXPECT_TRUE(HelpWindow()->isVisible());
  EXPECT_EQ(Shown(), "100.html");
  EXPECT_EQ(HelpWindow()->windowTitle().toStdString(), "One Hundred - PROG Help");
  // Closing the help never ends the program.
  EXPECT_FALSE(HelpWindow()->testAttribute(Qt::WA_QuitOnClose));

  // A context without a page: the contents, and the request on standard error.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ShowHelp("PROG.HLP", 999));
  // (The offscreen platform may add notes of its own.)
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("help PROG.HLP 999\n", 0), 0u);
  // The contents page is on screen, but Exact stays false because it only stands in for page 999.
  // Callers can tell the fallback from a hit this way.
  EXPECT_FALSE(LastHelpRequest().Exact);
  EXPECT_EQ(Shown(), "index.html");
  // Here the contents page is what was asked for, so showing the same index.html counts as
  // success.
  EXPECT_TRUE(ShowHelpContents("PROG.HLP"));

  // Nothing installed for the file: the window says so, it is never empty.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ShowHelp("NONE.HLP", 5));
  ::testing::internal::GetCapturedStderr();
  // Without even an index.html to fall back on, the request records no page.
  EXPECT_TRUE(LastHelpRequest().Page.empty());
  EXPECT_TRUE(HelpWindow()->isVisible());
  EXPECT_NE(HelpWindow()->Browser->toPlainText().toStdString().find("NONE.HLP 5"), std::string::npos);
  // There is no contents page to go to for NONE.HLP, so the button must not offer one.
  EXPECT_FALSE(HelpWindow()->ContentsButton->isEnabled());
}

TEST_F(HelpServiceTest, LinksStayInsideTheHelp) {
  ASSERT_TRUE(ShowHelp("PROG.HLP", 100));
  THelpWindow* w = HelpWindow();
  // A relative link is resolved against the page on show, here 100.html.
  EXPECT_TRUE(w->Follow(QUrl("200.html")));
  EXPECT_EQ(Shown(), "200.html");
  EXPECT_TRUE(w->BackButton->isEnabled());
  w->BackButton->click();
  EXPECT_EQ(Shown(), "100.html");
  // One link for each kind of refusal: an existing page outside the help, a web address, an
  // absolute file path and a page that is not there. The shown page must stay 100.html each time,
  // which also gives the next relative link the same starting point.
  for (const char* link : {"../../outside.html", "http://example.org/", "file:///etc/passwd", "missing.html"}) {
    EXPECT_FALSE(w->Follow(QUrl(link))) << link;
    EXPECT_EQ(Shown(), "100.html") << link;
    EXPECT_FALSE(w->Status->text().isEmpty()) << link;
  }
  w->ContentsButton->click();
  EXPECT_EQ(Shown(), "index.html");
}

TEST_F(HelpServiceTest, HelpOverAModalWindowCanBeRead) {
  QDialog modal;
  bool inside = false, owned = false, shown = false;
  // exec() blocks until the dialog closes, so the checks are queued to run inside its event loop.
  // They only set flags, which are tested after exec() has returned.
  QTimer::singleShot(0, &modal, [&] {
    inside = QApplication::activeModalWidget() == &modal;
    ShowHelp("PROG.HLP", 100);
    // The modal window blocks every other window: the help is its own window then.
    owned = HelpWindow()->parentWidget() == &modal && HelpWindow()->isWindow();
    shown = HelpWindow()->isVisible();
    // Ends exec(); without it the test would wait forever.
    modal.accept();
  });
  modal.exec();
  EXPECT_TRUE(inside);
  EXPECT_TRUE(owned);
  EXPECT_TRUE(shown);
  // Without a modal window it is a window of its own again.
  ShowHelp("PROG.HLP", 200);
  // The dialog lives on the stack and Qt destroys children with their parent, so a help window
  // still owned by it would go when the test ends.
  EXPECT_EQ(HelpWindow()->parentWidget(), nullptr);
  EXPECT_EQ(Shown(), "200.html");
}

TEST_F(HelpServiceTest, F1AsksForTheFocusedControlsHelp) {
  QWidget window;
  // The window's context serves the controls that name none: plain has no property of its own and
  // therefore answers 200.
  window.setProperty("HelpContext", 200);
  auto* own = new QLineEdit(&window);
  own->setObjectName("own");
  own->setProperty("HelpContext", 100);
  auto* plain = new QLineEdit(&window);
  auto* topic = new QPushButton("x", &window);
  topic->setProperty("HelpTopic", "Named_Topic");
  auto* lay = new QVBoxLayout(&window);
  for (QWidget* w : {static_cast<QWidget*>(own), static_cast<QWidget*>(plain), static_cast<QWidget*>(topic)})
    lay->addWidget(w);
  InstallHelpKey(&window, "PROG.HLP");
  window.show();
  QApplication::setActiveWindow(&window);
  EXPECT_EQ(HelpTopicOf(own), "100");
  EXPECT_EQ(HelpTopicOf(plain), "200");
  EXPECT_EQ(HelpTopicOf(topic), "Named_Topic");
  struct Case {
    QWidget* focus;
    const char* topic;
  };
  ::testing::internal::CaptureStderr();
  // Named_Topic has no page in the test tree, so the loop checks the topic asked for and not
  // Exact.
  for (const Case& c : {Case{own, "100"}, Case{plain, "200"}, Case{topic, "Named_Topic"}}) {
    // The help window took the focus after the last request.
    QApplication::processEvents();
    QApplication::setActiveWindow(&window);
    c.focus->setFocus();
    // Comparing the count shows both a key press that asked nothing and one that asked twice.
    const int before = HelpRequestCount();
    QTest::keyClick(c.focus, Qt::Key_F1);
    EXPECT_EQ(HelpRequestCount(), before + 1) << c.topic;
    EXPECT_EQ(LastHelpRequest().Topic, c.topic);
    EXPECT_EQ(LastHelpRequest().HelpFile, "PROG.HLP");
  }
  ::testing::internal::GetCapturedStderr();
  // A window that names no help: its help file's contents.
  window.setProperty("HelpContext", QVariant());
  QApplication::processEvents();
  QApplication::setActiveWindow(&window);
  plain->setFocus();
  QTest::keyClick(plain, Qt::Key_F1);
  EXPECT_EQ(LastHelpRequest().Topic, "index");
  EXPECT_TRUE(LastHelpRequest().Exact);
}

TEST(HelpServiceProgram, TheProgramsHelpFile) {
  TestApp();
  // An empty name selects the default, which is the application name in upper case with .HLP
  // added.
  SetProgramHelpFile("");
  EXPECT_EQ(ProgramHelpFile(), QCoreApplication::applicationName().toUpper().toStdString() + ".HLP");
  SetProgramHelpFile("KZECHO.HLP");
  EXPECT_EQ(ProgramHelpFile(), "KZECHO.HLP");
  // The setting is shared by the whole process, so the default is put back for later tests.
  SetProgramHelpFile("");
}

// Every installed help file: a contents page, every page titled and reachable from
// it, and every link leading to a page of the same help file.
TEST(HelpPages, EveryPageIsTitledLinkedAndReachable) {
  const fs::path root = fs::path(KZ_REPO_DIR) / "docs/help";
  ASSERT_TRUE(fs::is_directory(root));
  // A title needs at least one character to match, while an empty href is still collected and
  // checked.
  const std::regex title("<title>([^<]+)</title>"), href("href=\"([^\"]*)\"");
  int files = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    ++files;
    const std::string name = folder.path().filename().string();
    ASSERT_TRUE(fs::exists(folder.path() / "index.html")) << name;
    std::map<std::string, std::vector<std::string>> links;
    for (const auto& f : fs::directory_iterator(folder.path())) {
      const std::string page = f.path().filename().string();
      EXPECT_EQ(f.path().extension(), ".html") << name << "/" << page;
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      std::smatch m;
      EXPECT_TRUE(std::regex_search(text, m, title) && !m[1].str().empty()) << name << "/" << page;
      for (std::sregex_iterator it(text.begin(), text.end(), href), end; it != end; ++it) {
        // For "100.html#part" the target is "100.html" and the text after the # is "part". Without
        // a # the find gives npos and substr keeps the whole link.
        const std::string link = (*it)[1].str();
        // "page.html#part" leads to an element of that page with the id "part".
        const std::string target = link.substr(0, link.find('#'));
        // Refusing any slash rules out other folders and web addresses alike.
        EXPECT_EQ(target.find('/'), std::string::npos) << name << "/" << page << ": " << link;
        EXPECT_TRUE(fs::exists(folder.path() / target)) << name << "/" << page << ": " << link;
        if (link.size() > target.size() && fs::exists(folder.path() / target)) {
          std::ifstream linked(folder.path() / target);
          std::stringstream body;
          body << linked.rdbuf();
          EXPECT_NE(body.str().find("id=\"" + link.substr(target.size() + 1) + "\""), std::string::npos)
              << name << "/" << page << ": " << link;
        }
        links[page].push_back(target);
      }
      // Makes an entry even for a page without links, so that the reachability check below covers
      // it too.
      links[page];
    }
    // Follows the links outward from the contents page. A page is queued only when it is first
    // inserted into seen, so pages that link to each other do not keep the loop going.
    std::set<std::string> seen{"index.html"};
    std::vector<std::string> todo{"index.html"};
    while (!todo.empty()) {
      const std::string p = todo.back();
      todo.pop_back();
      for (const std::string& t : links[p])
        if (seen.insert(t).second) todo.push_back(t);
    }
    for (const auto& [page, out] : links) EXPECT_TRUE(seen.count(page)) << name << "/" << page << " is not reachable";
  }
  // Guards against a pass over a nearly empty docs/help, where the loop would have little to
  // check.
  EXPECT_GE(files, 3);
}
