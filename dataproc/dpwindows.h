// The managers' windows of kzecho: the queue manager on a page of its "&Queue"
// menu and the bad-mail manager, over the processor's open databases.
#pragma once
#include <memory>

#include "dataproc/dataproc.h"

class QWidget;
class TBadDataMgrForm;

class TDpWindows : public TDpWindowFactory {
 public:
  TDpWindows(TDataProcessor& dp, QWidget* parent);
  ~TDpWindows() override;
  bool ShowQueueManager(int page) override;
  bool CreateBadMailManager() override;
  void ShowBadMailManager() override;
  void FreeBadMailManager() override;

 private:
  TDataProcessor& dp_;
  QWidget* parent_;
  std::unique_ptr<TBadDataMgrForm> badMail_;
};
