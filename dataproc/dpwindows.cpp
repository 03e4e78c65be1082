/*
 * Opens the processor's modal manager windows, each set up from a configuration read anew for it.
 * The queue manager lives only for the length of its call, while the bad-data form is made, shown
 * and freed by three separate calls and kept in badMail_ between them. Callbacks into dp_ give the
 * forms the host login, the log and the databases, so the processor must outlive this object.
 */
#include "dataproc/dpwindows.h"

#include "common/cfglib.h"
#include "common/fnamelib.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "dataproc/baddatamgr.h"
#include "dataproc/queeditform.h"
#include "dataproc/quemgrform.h"
#include "gui/asklib.h"
#include "gui/testseams.h"

namespace {

bool LoadOwnConfig(TKZConfig& cfg) {
  if (LoadConfig(SystemDir() + "KZCFG.STD", cfg)) return true;
  ShowMessage("Missing KZ configuration File. Start KZCONFIG");
  return false;
}

// An unset path skips AddBackSlashL and so stays empty.
std::string Dir(const std::string& path) { return path.empty() ? path : AddBackSlashL(path); }

}  // namespace

TDpWindows::TDpWindows(TDataProcessor& dp, QWidget* parent) : dp_(dp), parent_(parent) {}
// Defined here because the header only forward-declares TBadDataMgrForm, and unique_ptr needs the
// complete type to delete it.
TDpWindows::~TDpWindows() = default;

bool TDpWindows::ShowQueueManager(int page) {
  TKZConfig cfg{};
  if (!LoadOwnConfig(cfg)) return false;
  TQueMgrForm form(SystemDir(), cfg, parent_);
  // The host is reached through the processor's own login, made again when a run
  // dropped it; what the host did not do goes to the processor's log.
  InstallQueueEditors(form, cfg, [this] { return dp_.HostReady(); }, [this](const std::string& line) { dp_.LogLine(line); });
  form.ShowQueue(page);
  ExecModal(form, "Queue Manager", "", {{"Close", QDialog::Accepted}}, 0);
  return true;
}

bool TDpWindows::CreateBadMailManager() {
  TKZConfig cfg{};
  if (!LoadOwnConfig(cfg)) return false;
  TBadDirs dirs{Dir(cfg.BadMailPath.str()), Dir(cfg.BadTicsPath.str()), Dir(cfg.UnSecurePath.str()),
                Dir(cfg.PreTossPath.str()),  Dir(cfg.PassThruPath.str()), Dir(cfg.EchoInPath.str()),
                Dir(cfg.TicsInPath.str())};
  TReprocessHooks hooks;
  // The processor opens its databases before the window is shown.
  hooks.EchoExists = [this](const std::string& tag) {
    TMailEchoRec rec{};
    return dp_.MailEchoes() && dp_.MailEchoes()->FindEcho(tag, rec) > 0;
  };
  // password is written only on success; an unopened node book or an unknown address gives false
  // and leaves it as it was.
  hooks.NodeBook = [this](const std::string& addr, std::string& password) {
    TNodeBookRec rec{};
    if (!dp_.NodeBook() || dp_.NodeBook()->FindNode(addr, rec) <= 0) return false;
    password = rec.PacketPwd.str();
    return true;
  };
  badMail_ = std::make_unique<TBadDataMgrForm>(dirs, hooks, parent_);
  return true;
}

void TDpWindows::ShowBadMailManager() {
  if (!badMail_) return;
  badMail_->ShowPage(0);
  ExecModal(*badMail_, "Bad Data Manager", "", {{"OK", QDialog::Accepted}}, 0);
}

void TDpWindows::FreeBadMailManager() { badMail_.reset(); }
