// TPickEchoForm with PickFileEcho and PickFileNetwork: a file echo chosen
// under its network, or a file network.
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kEchoCaption = "Select Network Echo Tag";
constexpr const char* kNetworkCaption = "Select File Network";

// A tag entry knows its network through its parent; a network entry has none.
bool IsTagItem(const QTreeWidgetItem* item) { return item && item->parent(); }

}  // namespace

TPickEchoForm::TPickEchoForm(QWidget* parent) : QDialog(parent) {
  setObjectName("PickEchoForm");
  setWindowTitle(kEchoCaption);
  EchoTree = new QTreeWidget(this);
  EchoTree->setObjectName("EchoTree");
  EchoTree->setHeaderHidden(true);
  EchoTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A double-click on a network does nothing (only a tag can be chosen).
  EchoTree->setExpandsOnDoubleClick(false);
  connect(EchoTree, &QTreeWidget::itemDoubleClicked, this, &TPickEchoForm::EchoTreeDblClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false);
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  connect(OKBtn, &QPushButton::clicked, this, &TPickEchoForm::OKBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(EchoTree, 1);
  v->addLayout(buttons.Row);
  resize(360, 420);
}

// Fills the tree with networks at the top and their tags below. networksOnly_ is set here and in
// ShowNetworks, and decides what Chosen, OK and a double-click accept, so one of the two has to
// run before the dialog is shown.
void TPickEchoForm::ShowTree(const TEchoTree& tree) {
  networksOnly_ = false;
  setWindowTitle(kEchoCaption);
  EchoTree->clear();
  for (size_t n = 0; n < tree.Networks.size(); ++n) {
    auto* net = new QTreeWidgetItem(EchoTree, {Cp1252ToQString(tree.Networks[n].Network)});
    for (size_t t = 0; t < tree.Networks[n].Tags.size(); ++t) {
      auto* tag = new QTreeWidgetItem(net, {Cp1252ToQString(tree.Networks[n].Tags[t])});
      // The preselection is a pair of positions, not names, so a negative one matches nothing.
      // Only the network of the selected tag is opened here.
      if (int(n) == tree.SelectedNetwork && int(t) == tree.SelectedTag) {
        net->setExpanded(true);
        EchoTree->setCurrentItem(tag);
      }
    }
  }
}

void TPickEchoForm::ShowNetworks(const std::vector<std::string>& names, const std::string& current) {
  networksOnly_ = true;
  setWindowTitle(kNetworkCaption);
  EchoTree->clear();
  for (const std::string& n : names) {
    auto* item = new QTreeWidgetItem(EchoTree, {Cp1252ToQString(n)});
    // The comparison is exact, case included, and of equal names the first is selected.
    if (n == current && !EchoTree->currentItem()) EchoTree->setCurrentItem(item);
  }
}

// Both texts are emptied first, so nothing from an earlier call remains. On a network entry of the
// echo tree the network is filled in although the result is false: the name is there, but no tag
// is chosen.
bool TPickEchoForm::Chosen(std::string& network, std::string& tag) const {
  network.clear();
  tag.clear();
  const QTreeWidgetItem* item = EchoTree->currentItem();
  if (!item) return false;
  if (networksOnly_) {
    network = QStringToCp1252(item->text(0));
    return true;
  }
  if (!IsTagItem(item)) {
    network = QStringToCp1252(item->text(0));
    return false;
  }
  tag = QStringToCp1252(item->text(0));
  network = QStringToCp1252(item->parent()->text(0));
  return true;
}

// Without a current entry the dialog still closes as accepted; what that means is left to
// PickFileEcho and PickFileNetwork.
void TPickEchoForm::OKBtnClick() {
  QTreeWidgetItem* item = EchoTree->currentItem();
  // OK on a network entry opens it: only a tag can be chosen.
  if (!networksOnly_ && item && !IsTagItem(item)) {
    item->setExpanded(true);
    return;
  }
  accept();
}

void TPickEchoForm::EchoTreeDblClick(QTreeWidgetItem* item) {
  if (networksOnly_ || IsTagItem(item)) accept();
}

// tag and network bring in the echo to preselect and take the answer; they are assigned here only
// on the paths that return true.
bool PickFileEcho(QWidget* owner, const std::string& systemDir, bool includePassthru, std::string& tag,
                  std::string& network) {
  TEchoTree tree;
  // Mind the order: FileEchoTree and Chosen take the network before the tag, the reverse of this
  // function's own parameters.
  if (!FileEchoTree(systemDir, includePassthru, network, tag, tree)) return false;
  TPickEchoForm form(owner);
  form.ShowTree(tree);
  std::string net, chosen;
  const int r = ExecModal(form, kEchoCaption, [&] {
    form.Chosen(net, chosen);
    return net + " " + chosen;
  }, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return false;
  // Asked again after the dialog, because net and chosen hold only what the last call of the text
  // function left in them, if there was one.
  if (form.Chosen(net, chosen)) {
    tag = chosen;
    network = net;
    return true;
  }
  // A network entry chooses nothing (the seams answer OK without the button's
  // rule); OK on an empty tree answers empty texts.
  if (form.EchoTree->currentItem()) return false;
  // True with two empty texts clears the caller's echo, unlike Cancel, which keeps it.
  tag.clear();
  network.clear();
  return true;
}

bool PickFileNetwork(QWidget* owner, const std::string& systemDir, std::string& network) {
  std::vector<std::string> names;
  // Without a list of names no dialog appears and network keeps its value.
  if (!FileNetworkEntries(systemDir, names)) return false;
  TPickEchoForm form(owner);
  form.ShowNetworks(names, network);
  std::string net, tag;
  const int r = ExecModal(form, kNetworkCaption, [&] {
    form.Chosen(net, tag);
    return net;
  }, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return false;
  // The result is not needed here: in this mode it is false only when no entry is current. net is
  // then empty, and that empty name is the answer.
  form.Chosen(net, tag);
  network = net;
  return true;
}
