/*
 * Ends a run in a fixed order: announce, save the settings, stop the line threads, free the
 * windows, close the ports and write the down flag. TControllerShutdown does this through the
 * IShutdownLine interface, and TNodeShutdownLine carries the steps out on a controller and one
 * line record. The lines that do not stop in time are kept in left_, which StopLines fills and
 * ClosePorts reads, so the two must run in that order. Settings travel from the record through
 * TLineSettings into one registry batch, under the names the start-up reads.
 */
#include "mailer/ctlshutdown.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "mailer/comlib.h"
#include "mailer/controller.h"
#include "mailer/linelog.h"
#include "mailer/lineport.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "platform/registry.h"

namespace {

// Queues the values of one registry key (below HKEY_LOCAL_MACHINE) into the
// batch of the whole save.
class TRegWriter {
 public:
  // Holds the batch by reference, so the batch must outlive the writer. The calls below only queue
  // values; nothing reaches the registry before Commit.
  TRegWriter(plat::RegBatch& batch, std::string key) : batch_(batch), key_(std::move(key)) {}
  void Bool(const std::string& name, bool v) { batch_.SetDword(plat::HKEY_LOCAL_MACHINE, key_, name, v ? 1u : 0u); }
  void Int(const std::string& name, int32_t v) {
    // A negative value is stored as its unsigned pattern, -1 as 0xFFFFFFFF, and the controller's
    // reader casts it back.
    batch_.SetDword(plat::HKEY_LOCAL_MACHINE, key_, name, static_cast<uint32_t>(v));
  }
  void Str(const std::string& name, const std::string& v) { batch_.SetString(plat::HKEY_LOCAL_MACHINE, key_, name, v); }

 private:
  plat::RegBatch& batch_;
  std::string key_;
};

}  // namespace

// Must give the same text as the title BuildLine sets, or unchanged titles would be stored as if
// they were custom ones.
std::string DefaultLineTitle(int32_t hostNode) { return "Node " + std::to_string(hostNode) + " Activity Window"; }

TLineSettings LineSettingsOf(const TNodeRec& rec) {
  TLineSettings s;
  s.HostNode = rec.HostNode;
  s.ShowWindow = rec.ShowWindow;
  s.Title = rec.Title;
  s.TransmitSleep = rec.TransmitSleep;
  s.ReceiveSleep = rec.ReceiveSleep;
  s.ShowPortInfo = rec.ShowPortInfo;
  // These two are shared by all lines and not part of the record, so every line's key receives the
  // same pair of values.
  s.CharReadySleep = CharReadySleep.load();
  s.NoAbortSleep = NoAbortSleep.load();
  s.RXBuffer = rec.RxBufSize;
  s.TXBuffer = rec.TxBufSize;
  s.PortRXBuffer = rec.PortRxQueue;
  s.PortTXBuffer = rec.PortTxQueue;
  s.MaxPktSize = rec.MaxPktSize;
  s.MaxMsgSize = rec.MaxMsgSize;
  s.EchoScanWaitSecs = rec.EchoScanWaitSecs;
  s.NetScanWaitSecs = rec.NetScanWaitSecs;
  s.UseAllocateNode = rec.UseAllocateNode;
  s.FaxRecMode = rec.FaxRecMode;
  s.FaxRecExt = rec.FaxRecExt;
  s.FaxModemAnswer = rec.FaxModemAnswer;
  s.FaxClass1Detect = rec.FaxClass1Detect;
  s.FaxClass2Detect = rec.FaxClass2Detect;
  s.ExtBBSMode = rec.ExtBBSMode;
  s.ExtBBSCmd = rec.ExtBBSCmd;
  s.UseSoundEvents = rec.UseSoundEvents;
  return s;
}

bool SaveControllerSettings(const TControllerSettings& ctl, const std::vector<TLineSettings>& lines,
                            std::string* why) {
  // One batch: the hive is written once for every line's values (a write per
  // value made a save of 16 lines take seconds). Every value is tried; the
  // first failure is the one reported.
  plat::RegBatch batch;
  {
    TRegWriter w(batch, kControllerKey);
    w.Bool("ToolBar", ctl.ToolBar);
    // With ManualStart set, the stored AutoStart is left alone, so a manual start does not become
    // the permanent setting.
    if (!ctl.ManualStart) w.Bool("AutoStart", ctl.AutoStart);
    w.Bool("MinimizeStartup", ctl.MinimizeStartup);
  }
  for (const TLineSettings& s : lines) {
    const std::string key = LineSettingsKey(s.HostNode);
    TRegWriter w(batch, key);
    w.Bool("ShowWindow", s.ShowWindow);
    // The default title is made from the node number at each start, so only a different one is
    // queued. For node 3, "Node 3 Activity Window" is not.
    if (s.Title != DefaultLineTitle(s.HostNode)) w.Str("Title", s.Title);
    w.Int("TransmitSleep", s.TransmitSleep);
    w.Int("ReceiveSleep", s.ReceiveSleep);
    w.Bool("ShowPortInfo", s.ShowPortInfo);
    w.Int("CharReadySleep", s.CharReadySleep);
    w.Int("NoAbortSleep", s.NoAbortSleep);
    w.Int("RXBuffer", s.RXBuffer);
    w.Int("TXBuffer", s.TXBuffer);
    w.Int("PortRXBuffer", s.PortRXBuffer);
    w.Int("PortTXBuffer", s.PortTXBuffer);
    w.Int("MaxPktSize", s.MaxPktSize);
    w.Int("MaxMsgSize", s.MaxMsgSize);
    w.Int("EchoScanWaitSecs", s.EchoScanWaitSecs);
    w.Int("NetScanWaitSecs", s.NetScanWaitSecs);
    w.Bool("UseAllocateNode", s.UseAllocateNode);
    {
      // The fax values belong in a subkey of the line's key, where BuildLine looks for them.
      TRegWriter fax(batch, key + "\\Fax");
      fax.Int("FaxRecMode", s.FaxRecMode);
      fax.Str("FaxRecExt", s.FaxRecExt);
      fax.Str("FaxModemAnswer", s.FaxModemAnswer);
      fax.Str("FaxClass1Detect", s.FaxClass1Detect);
      fax.Str("FaxClass2Detect", s.FaxClass2Detect);
    }
    w.Int("ExtBBSMode", s.ExtBBSMode);
    w.Str("ExtBBSCmd", s.ExtBBSCmd);
    w.Bool("UseSoundEvents", s.UseSoundEvents);
  }
  if (batch.Commit() == 0) return true;
  if (why != nullptr) *why = "cannot write " + plat::RegProblemText();
  return false;
}

TControllerShutdown::TControllerShutdown(std::vector<IShutdownLine*> lines, std::string semaphoreDir,
                                         TShutdownHooks hooks)
    : lines_(std::move(lines)), semaphoreDir_(std::move(semaphoreDir)), hooks_(std::move(hooks)) {}

void TControllerShutdown::Message(const std::string& text) {
  if (hooks_.Message) hooks_.Message(text);
  else std::cerr << text << std::endl;
}

// The clock is steady, so a change of the system time cannot stretch or cut a wait. Only
// differences between two readings mean anything.
uint64_t TControllerShutdown::Now() {
  if (hooks_.NowMs) return hooks_.NowMs();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void TControllerShutdown::Wait(uint32_t ms) {
  if (hooks_.Sleep) hooks_.Sleep(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The order matters. Settings are saved while the windows can still report their captions, threads
// stop before the windows that show their countdown go, and ports close only after their threads.
// The down flag is written last, even if lines were left running; their number is the answer.
int TControllerShutdown::Run(const TControllerSettings* settings) {
  AnnounceShutdown();
  if (settings != nullptr) SaveSettings(*settings);
  const int left = StopLines();
  FreeWindows();
  ClosePorts();
  WriteDownFlag();
  return left;
}

void TControllerShutdown::AnnounceShutdown() {
  for (IShutdownLine* line : lines_) {
    if (!line->HasWindow()) continue;
    line->LogStatus("Shutdown in progress");
    if (hooks_.Pump) hooks_.Pump();
  }
}

void TControllerShutdown::SaveSettings(const TControllerSettings& settings) {
  if (hooks_.SaveWindowPositions) hooks_.SaveWindowPositions();
  std::vector<TLineSettings> values;
  // Lines without a window are left out, so their stored values stay as they are.
  for (IShutdownLine* line : lines_)
    if (line->HasWindow()) values.push_back(line->Settings());
  std::string why;
  if (!SaveControllerSettings(settings, values, &why)) Message("The settings could not be saved: " + why);
}

int TControllerShutdown::StopLines() {
  left_.clear();
  // Every line is asked first, so the lines wind down together; then each is
  // waited for in turn.
  for (IShutdownLine* line : lines_)
    if (line->HasThread()) line->RequestStop();
  for (IShutdownLine* line : lines_) {
    if (!line->HasThread()) continue;
    // Each line gets its own full kStopWaitSecs, unlike TController::StopLines with its shared
    // deadline. As all were asked to stop beforehand, a later line has also had the time spent on
    // earlier ones.
    const uint64_t start = Now();
    uint32_t shownSecs = 0;
    bool ended = line->Ended();
    while (!ended) {
      const uint64_t elapsed = Now() - start;
      if (elapsed >= kStopWaitSecs * 1000ull) break;
      const uint32_t secs = static_cast<uint32_t>(elapsed / 1000);
      // Shows the countdown at most once per whole second although the loop turns about every 50
      // ms. After 3 seconds it reads kStopWaitSecs - 3, and the check above breaks off before it
      // could reach 0.
      if (secs > shownSecs) {
        shownSecs = secs;
        if (line->HasWindow()) line->LogStatus("Shutdown in progress.." + std::to_string(kStopWaitSecs - secs));
      }
      Wait(50);
      if (hooks_.Pump) hooks_.Pump();
      // Tested after the wait and before the next time check, so a thread that ends during the
      // last wait still counts as stopped.
      ended = line->Ended();
    }
    if (!ended) {
      line->LogStatus("! Line " + std::to_string(line->HostNode()) + " did not stop within " +
                      std::to_string(kStopWaitSecs) + " seconds; left running");
      // Lets the controller give up the thread, so it will not try to join it later. The entry in
      // left_ then keeps ClosePorts away from its port.
      line->Leave();
      left_.push_back(line);
    }
  }
  return static_cast<int>(left_.size());
}

void TControllerShutdown::FreeWindows() {
  for (IShutdownLine* line : lines_)
    if (line->HasWindow()) line->FreeWindow();
}

// Skips the lines in left_, whose threads may still be using their ports. The others are hung up
// first and given kHangupWaitMs before the close, one after another. A failed close is reported
// and does not keep the remaining ports from being closed.
void TControllerShutdown::ClosePorts() {
  for (IShutdownLine* line : lines_) {
    bool left = false;
    for (IShutdownLine* l : left_)
      if (l == line) left = true;
    if (left || !line->HasPort()) continue;
    line->HangUp();
    Wait(kHangupWaitMs);
    std::string why;
    if (!line->ClosePort(&why))
      Message("A critical error occurred during closing of " + line->PortName() + (why.empty() ? "" : ": " + why));
  }
}

bool TControllerShutdown::WriteDownFlag() {
  std::string dir = semaphoreDir_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string name = dir + "KZONLINE.DWN";
  // Append mode creates the file if needed and keeps what is already in it; binary mode writes the
  // line end exactly as given. The flush comes before the test so that a failed write shows up
  // there too.
  std::ofstream f(name, std::ios::app | std::ios::binary);
  f << "--\r\n";
  f.flush();
  if (!f) {
    Message("Cannot write " + name);
    return false;
  }
  return true;
}

// ---- the controller's lines -------------------------------------------------

TNodeShutdownLine::TNodeShutdownLine(TController& ctl, TNodeRec& rec) : ctl_(ctl), rec_(rec) {}

int32_t TNodeShutdownLine::HostNode() const { return rec_.HostNode; }

// Without the WindowExists hook the line counts as having no window, and so gets no announcement,
// countdown, saved settings or window release.
bool TNodeShutdownLine::HasWindow() const { return WindowExists && WindowExists(); }

void TNodeShutdownLine::LogStatus(const std::string& text) {
  if (rec_.LineSink == nullptr) return;
  rec_.LineSink->LogLine(kLogWindowAndFile, kColRed, text);
  rec_.LineSink->StatusText(0, text);
}

// The window's present visibility and caption replace the record's values, as they may have
// changed since the start. A hook that is not set leaves the record's value.
TLineSettings TNodeShutdownLine::Settings() const {
  TLineSettings s = LineSettingsOf(rec_);
  if (WindowVisible) s.ShowWindow = WindowVisible();
  if (WindowCaption) s.Title = WindowCaption();
  return s;
}

bool TNodeShutdownLine::HasThread() const { return ctl_.HasThread(rec_.LineNo); }

void TNodeShutdownLine::RequestStop() {
  // The line's own thread drops the call and closes down; the abort flags end
  // whatever it waits on.
  rec_.RequestHangup();
  rec_.RequestStop();
}

// Also joins the thread once it has ended, after which HasThread answers false for this line.
bool TNodeShutdownLine::Ended() { return ctl_.ThreadEnded(rec_.LineNo); }

void TNodeShutdownLine::Leave() { ctl_.LeaveThread(rec_.LineNo); }

void TNodeShutdownLine::FreeWindow() {
  if (DestroyWindow) DestroyWindow();
}

// The lock is needed because this may be asked while the line's own thread is changing the port.
bool TNodeShutdownLine::HasPort() const {
  std::lock_guard<std::mutex> lock(rec_.PortLock);
  return rec_.Port != nullptr;
}

std::string TNodeShutdownLine::PortName() const { return rec_.PortName; }

void TNodeShutdownLine::HangUp() {
  // Only reached once the line's thread has ended, so the port is ours.
  if (rec_.Port != nullptr) PortHangup(rec_.Port);
}

// The trace window goes before the port it belongs to is closed. An exception from the close
// becomes a text and false, so the shutdown can go on with the next line; LineActive is cleared
// only on success.
bool TNodeShutdownLine::ClosePort(std::string* why) {
  if (FreeTraceWindow) FreeTraceWindow();
  try {
    CloseNodePort(rec_);
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
  rec_.LineActive = false;
  return true;
}
