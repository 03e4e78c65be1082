// The mail folders: listing, creating, renaming, deleting and viewing, in browsing
// and selection mode, over a folder directory of the test's.
#include <sys/stat.h>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "tools/folders.h"
#include "tools/selectfolders.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/viewfolder.h"

namespace {

using namespace dlgtest;
namespace fs = std::filesystem;

// Of the seven entries laid out here, two count as folders: Projects.CAB and projects.cab. The
// others each break one rule of the listing: a wrong ending, a directory, a symbolic link.
class Folders : public DialogTest {
 protected:
  // The base fixture runs first, because it creates work/folders, where these files go.
  void SetUp() override {
    DialogTest::SetUp();
    dir = work / "folders/";
    // This name and the next differ only in case, so the tests need a file system that tells the
    // two apart.
    kztest::WriteFile(dir + "Projects.CAB", "one\r\ntwo\r\n");
    kztest::WriteFile(dir + "projects.cab", "lower\r\n");
    // The extension has to end the name; finding .CAB in the middle is not enough.
    kztest::WriteFile(dir + "Projects.CAB.old", "old\r\n");
    kztest::WriteFile(dir + "Notes.txt", "not a folder\r\n");
    fs::create_directories(dir + "Sub.CAB");                // a directory is no folder
    fs::create_symlink(dir + "Notes.txt", dir + "Link.CAB");  // nor is a link
  }
  // Reads the rows in the order shown, so comparing with a vector checks the sorting as well as
  // the content.
  static std::vector<std::string> Names(const TSelectFolderForm& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.FolderList->count(); ++i) out.push_back(f.FolderList->item(i)->text().toStdString());
    return out;
  }
  std::string dir;
};

TEST_F(Folders, ListNewRenameDelete) {
  TSelectFolderForm f;
  f.FillFolderList(work / "folders", "CAB");
  f.show();
  // Rows show the name without its extension, and the capital sorts before the small letter.
  EXPECT_EQ(Names(f), (std::vector<std::string>{"Projects", "projects"}));
  EXPECT_FALSE(f.bSave->isEnabled());  // browsing mode
  EXPECT_TRUE(f.bEdit->isEnabled() && f.bDelete->isEnabled() && f.bView->isEnabled());
  {
    // The scripted answer types Letters into the name prompt and presses OK; the log then holds
    // the prompt with the button taken.
    kztest::GuiSeams s("toolsdlg", "OK=Letters");
    f.bNewClick();
    EXPECT_NE(s.Log().find("Enter New Folder Name | OK"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(fs::exists(dir + "Letters.CAB"));
  EXPECT_EQ(fs::file_size(dir + "Letters.CAB"), 0u);
  EXPECT_EQ(Names(f), (std::vector<std::string>{"Letters", "Projects", "projects"}));
  Shot(&f, "folders");

  // Names that would leave the folder directory create nothing.
  for (const char* bad : {"a/b", "..", "x\\y"}) {
    // Two answers are needed: the first gives the bad name, the second closes the error box that
    // follows.
    kztest::GuiSeams s("toolsdlg", std::string("OK=") + bad + ",OK");
    f.bNewClick();
    EXPECT_NE(s.Log().find("Error (123) creating folder. Check Special Characters in folder Name"), std::string::npos)
        << bad << s.Log();
  }
  EXPECT_FALSE(fs::exists(dir + "a"));
  EXPECT_FALSE(fs::exists(work / "folders.CAB"));
  // Still Letters, Projects and projects: a refused name adds no row either.
  EXPECT_EQ(f.FolderList->count(), 3);

  // Renaming onto an existing folder keeps both files.
  ASSERT_TRUE(f.SelectFolder("Letters"));
  {
    // The second OK closes the message about the name already taken.
    kztest::GuiSeams s("toolsdlg", "OK=Projects,OK");
    f.bEditClick();
    EXPECT_NE(s.Log().find("Folder already Exist!\\n\\nOld: Letters\\n\\nNew: Projects"), std::string::npos)
        << s.Log();
  }
  EXPECT_TRUE(fs::exists(dir + "Letters.CAB"));
  // A plain rename on this platform would silently replace the target, so the content is compared
  // and not just the file's existence.
  EXPECT_EQ(kztest::ReadFile(dir + "Projects.CAB"), "one\r\ntwo\r\n");
  {
    // Nothing is selected anew, so this also relies on the refused rename having left Letters
    // selected.
    kztest::GuiSeams s("toolsdlg", "OK=Mail");
    f.bEditClick();
  }
  EXPECT_FALSE(fs::exists(dir + "Letters.CAB"));
  EXPECT_TRUE(fs::exists(dir + "Mail.CAB"));
  EXPECT_EQ(Names(f), (std::vector<std::string>{"Mail", "Projects", "projects"}));

  // Delete asks first; No keeps the file.
  ASSERT_TRUE(f.SelectFolder("Mail"));
  {
    kztest::GuiSeams s("toolsdlg", "No");
    f.bDeleteClick();
    EXPECT_NE(s.Log().find("Delete Folder \"Mail\"? | No"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(fs::exists(dir + "Mail.CAB"));
  {
    // Mail is still the selected row after the No above; the same click now deletes it.
    kztest::GuiSeams s("toolsdlg", "Yes");
    f.bDeleteClick();
  }
  EXPECT_FALSE(fs::exists(dir + "Mail.CAB"));
  EXPECT_EQ(Names(f), (std::vector<std::string>{"Projects", "projects"}));
}

TEST_F(Folders, ViewerSavesOnOkOnly) {
  TSelectFolderForm f;
  // The extension is given in small letters here and in capitals elsewhere; both spellings of the
  // file are listed either way.
  f.FillFolderList(dir, "cab");
  f.show();
  ASSERT_TRUE(f.SelectFolder("Projects"));
  {
    // The third argument puts text into the viewer's editor before the button is pressed. The log
    // shows "changed", so the edit was really there when Cancel dropped it.
    kztest::GuiSeams s("toolsdlg", "Cancel", "RichEdit1=changed");
    f.bViewClick();
    EXPECT_NE(s.Log().find("Folder: Projects | changed"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(kztest::ReadFile(dir + "Projects.CAB"), "one\r\ntwo\r\n");
  {
    kztest::GuiSeams s("toolsdlg", "OK", "RichEdit1=first\\nsecond");
    f.bViewClick();
  }
  // The line break typed as a bare newline is stored as CR LF, and none is added after the last
  // line.
  EXPECT_EQ(kztest::ReadFile(dir + "Projects.CAB"), "first\r\nsecond");
  // The other spelling is a folder of its own, with its own file.
  ASSERT_TRUE(f.SelectFolder("projects"));
  {
    kztest::GuiSeams s("toolsdlg", "OK");
    f.bViewClick();
    EXPECT_NE(s.Log().find("Folder: projects | lower"), std::string::npos) << s.Log();
  }
  // OK without an edit writes back the same bytes, the final CR LF included.
  EXPECT_EQ(kztest::ReadFile(dir + "projects.cab"), "lower\r\n");

  TViewFolderForm view;
  view.setWindowTitle("Folder: Projects");
  view.SetText(kztest::ReadFile(dir + "Projects.CAB"));
  view.show();
  Shot(&view, "viewfolder");
  // QRect::right() is the last pixel inside the button. In a panel 400 wide it is 395, which
  // leaves pixels 396 to 399, a margin of four.
  EXPECT_EQ(view.OKBtn->geometry().right(), view.Panel1->width() - 5);
}

TEST_F(Folders, SelectionModeReturnsTheFileName) {
  TSelectFolderForm f;
  f.SetSelectionMode(true);
  f.FillFolderList(dir, "CAB");
  f.show();
  EXPECT_TRUE(f.bSave->isEnabled());
  ASSERT_TRUE(f.SelectFolder("projects"));
  f.bSaveClick();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  // The result is the full path with the extension as it is on disk: .cab, although the list was
  // filled with "CAB".
  EXPECT_EQ(f.ChosenFileName(), dir + "projects.cab");

  // An empty directory: nothing to choose.
  fs::create_directories(work / "empty");
  TSelectFolderForm none;
  none.SetSelectionMode(true);
  none.FillFolderList(work / "empty", "CAB");
  EXPECT_FALSE(none.bSave->isEnabled() || none.bEdit->isEnabled() || none.bDelete->isEnabled() ||
               none.bView->isEnabled());
  // Calling the handler directly gets past the disabled button, and it must still yield no name.
  none.bSaveClick();
  EXPECT_EQ(none.ChosenFileName(), "");
}

TEST_F(Folders, FileOperations) {
  std::string error;
  // A folder that cannot be created reports the system's error number.
  fs::create_directories(work / "ro");
  ::chmod((work / "ro").c_str(), 0555);
  // Root may write in spite of mode 0555, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    EXPECT_FALSE(OpenOrCreateFolder(work / "ro/x.CAB", true, error));
    EXPECT_EQ(error, "Error (5) creating folder. Check Special Characters in folder Name");
  }
  ::chmod((work / "ro").c_str(), 0755);
  // Keep false: tested and removed again.
  EXPECT_TRUE(OpenOrCreateFolder(dir + "Probe.CAB", false, error));
  EXPECT_FALSE(fs::exists(dir + "Probe.CAB"));
  // Keep is false here too, but this file existed before the call, so the removal must leave it
  // alone.
  EXPECT_TRUE(OpenOrCreateFolder(dir + "Projects.CAB", false, error));
  EXPECT_TRUE(fs::exists(dir + "Projects.CAB"));
  // A missing folder directory.
  EXPECT_FALSE(OpenOrCreateFolder(work / "nowhere/x.CAB", true, error));
  // The number itself is left open here; the search starts at the bracket behind it.
  EXPECT_NE(error.find(") creating folder. Check Special Characters in folder Name"), std::string::npos) << error;
  // The message names the folder by its display name, not by its path.
  EXPECT_EQ(DeleteFolder({"Gone", dir + "Gone.CAB"}), "Error (2) deleting folder!\n\nFolder: Gone");
  // Refused are the empty name, the two dot names, both kinds of slash and a control character.
  for (const char* n : {"", ".", "..", "a/b", "a\\b", "tab\there"}) EXPECT_FALSE(FolderNameAllowed(n)) << n;
  // A leading dot alone is no reason to refuse, nor are blanks or letters outside ASCII.
  for (const char* n : {"Letters", "with blank", "Ünïcode", ".hidden"}) EXPECT_TRUE(FolderNameAllowed(n)) << n;
}

}  // namespace
