// Every dialog's Help command and F1 find their own page among the built help pages.
#include "gui/tests/helpwalk.h"
#include "tools/conflist.h"
#include "tools/editoptions.h"
#include "tools/filteredit.h"
#include "tools/joinconf.h"
#include "tools/searchoptions.h"
#include "tools/selectfolders.h"
#include "tools/selmail.h"
#include "tools/tests/dialogs/harness.h"
#include "tools/viewfolder.h"

namespace {

using namespace dlgtest;

class Help : public DialogTest {
 protected:
  // Walks WINDOW's help; the topics asked, in order.
  static std::vector<std::string> Topics(QWidget& window) {
    const std::vector<helpwalk::TAsked> asked = helpwalk::Walk(&window);
    EXPECT_EQ(helpwalk::Faults(asked), "");
    std::vector<std::string> topics;
    for (const helpwalk::TAsked& a : asked) {
      EXPECT_EQ(a.Request.HelpFile, "KZTOOLS.HLP") << a.What;
      topics.push_back(a.Request.Topic);
    }
    return topics;
  }
  using Topic = std::vector<std::string>;
};

TEST_F(Help, EachDialogFindsItsPages) {
  std::vector<std::string> filters;
  TEditOptionsForm options(EditorOptions, filters);
  EXPECT_EQ(Topics(options), (Topic{"25300", "25300"}));  // Help, F1
  TSelectMailForm mail(kReader);
  EXPECT_EQ(Topics(mail), (Topic{"25400", "25400"}));
  TJoinConfForm join(EditorOptions);
  EXPECT_EQ(Topics(join), (Topic{"25200", "25200"}));
  // Help names the page shown; F1 the window's, the tabs' and each page's own.
  TSearchOptionsForm search;
  EXPECT_EQ(Topics(search), (Topic{"10001", "10000", "10000", "10002", "10001"}));
  TSelectFolderForm folders;
  EXPECT_EQ(Topics(folders), (Topic{"Folders"}));
  TViewFolderForm view;
  EXPECT_EQ(Topics(view), (Topic{"View_Folder"}));
  TFilterEditForm filter;
  EXPECT_EQ(Topics(filter), (Topic{"Header_Filter"}));
  TConfListForm list;
  EXPECT_EQ(Topics(list), (Topic{"Select_Conference"}));
}

}  // namespace
