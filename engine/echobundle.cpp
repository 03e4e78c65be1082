// The echo scanner's compression step: each downlink's packets go into its
// day-coded bundle by the archiver, one packet after the other for one
// downlink (a packet may go into the bundle the packet before it made). With
// PackRunsAtOnce above 1 the runs of several downlinks go side by side, each
// on a thread that does nothing but start the archiver and wait for it; what
// follows a run (its log lines, the queue entry, the packet's deletion, the
// bundle history and the downlink record) is done on the scanner's own thread
// once that run is over, in the same steps as when the runs go one at a time.
// Two downlinks whose bundles would have the same name never run at once.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/execlib.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "engine/echoscan.h"
#include "ftn/bundlib.h"
#include "platform/lasterror.h"

namespace {

// The runner of an archiver run on a thread of its own: its lines are kept
// for the scanner's thread, and the scanner's stop ends its wait. The program
// line is not kept: the scanner logs the command line when the run starts.
class TSideRunner : public TRunProcess {
 public:
  explicit TSideRunner(const std::atomic<bool>& stop) : stop_(stop) {}
  bool CanContinue() override { return !stop_.load(); }
  bool WaitPoll() override { return !stop_.load(); }
  void WriteLog(const std::string& text) override { Lines.emplace_back(false, text); }
  void WriteError(const std::string& text) override { Lines.emplace_back(true, text); }
  void WriteTrace(const std::string&) override {}
  std::vector<std::pair<bool, std::string>> Lines;  // (error, text)

 private:
  const std::atomic<bool>& stop_;
};

}  // namespace

int32_t DefaultPackRunsAtOnce() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp(cores, 1u, 8u));
}

int32_t TEchoScanner::CompressMailPackets() {
  ClosePackets();
  int32_t result = 0;
  std::ofstream packList(PackListName(), std::ios::binary | std::ios::trunc);
  if (!packList) WriteError("! WARNING: ERROR " + std::to_string(errno) + " CREATING FILE " + PackListName());
  const TDayNum today = TodayNum();

  // One downlink's packets, bundled one after the other.
  struct TJob {
    size_t Index = 0;
    std::string AddrText;
    TBundleSearch Search;
    int Next = 0;                       // the next slot of the record's packet names
    std::vector<std::string> Pending;   // packets that stay listed for the next run
    // The packet of the run under way.
    std::string Packet, BundleName, BundlePath, PacketPath;
    TArchiverRec Arc{};
    std::thread Thread;
    bool Ended = false;  // the side run is over (guarded by `lock`)
    int32_t Rc = 0;
    std::vector<std::pair<bool, std::string>> Lines;
  };
  const size_t atOnce = static_cast<size_t>(std::max<int32_t>(1, PackRunsAtOnce));
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable ended;
  std::list<TJob> running;  // a list: the side threads hold their job's address

  // The next packet of the job with its bundle and archiver chosen; false
  // when the downlink has none left.
  auto nextPacket = [&](TJob& j) {
    DownlinkRec& d = downlinks_[j.Index];
    const int count = std::min<int>(d.PktCount, kDlMaxPackets);
    while (j.Next < count) {
      const std::string name = d.PktNames[j.Next++].str();
      if (name.empty()) continue;
      j.BundleName = PickBundleName(j.Search);
      if (j.BundleName.empty()) {
        WriteError("! No bundle for " + j.AddrText + ": " + j.Search.Error);
        j.Pending.push_back(name);
        continue;
      }
      j.BundlePath = j.Search.OutDir + j.BundleName;
      j.Packet = name;
      j.PacketPath = PacketDir + name;
      if (packList) packList << PackListLine(d.Addr, j.BundlePath, j.PacketPath) << "\r\n";
      std::string arcTag = d.ArcTag.str();
      if (arcTag.empty()) {
        WriteLog("! WARNING: No Compress method defined: " + j.AddrText + ". Using Default");
        arcTag = "ZIP";
      }
      j.Arc = TArchiverRec{};
      if (!FindArchiver(arcTag, j.Arc)) {
        WriteLog("! Archiver Record " + arcTag + " Not Found for Node " + j.AddrText);
        j.Pending.push_back(name);
        continue;
      }
      return true;
    }
    return false;
  };
  // What follows an archiver run: the bundle queued and the packet gone, or
  // the error block with the packet waiting for the next run.
  auto afterRun = [&](TJob& j, bool ok, uint32_t err) {
    DownlinkRec& d = downlinks_[j.Index];
    Archiver = j.Arc;
    curBundlePath_ = j.BundlePath;
    curPacketPath_ = j.PacketPath;
    if (ok) {
      d.BundleName = j.BundleName;
      if (QueueEchoBundle(j.AddrText, j.BundlePath, static_cast<int32_t>(d.Flags), EchomailNode, EchoOutDir)) {
        unlink(j.PacketPath.c_str());
        if (!SaveBundleHistory(d.Addr, static_cast<int16_t>(today), j.Search.Seq))
          WriteError("! Could not write the bundle history of " + j.AddrText);
      } else {
        // The bundle is not queued, so nothing sends it: the packet waits and
        // goes into a bundle again with the next run.
        WriteError("! Error Adding Record to Echo Queue");
        j.Pending.push_back(j.Packet);
      }
      return;
    }
    if (err == 0) err = 1;  // a failure never reads as success
    result = static_cast<int32_t>(err);
    WriteError("! COMPRESSION ERROR (" + std::to_string(err) + ") \"" + Win32ErrorText(err) + "\"");
    WriteError("!  NODE ADDRESS : " + j.AddrText);
    WriteError("!  ARCHIVER     : " + j.Arc.Description.str());
    WriteError("!  COMPRESS CMD : " + j.Arc.CompressCmd.str());
    WriteError("!  PKT FILE     : " + j.PacketPath);
    WriteError("!  BUNDLE FILE  : " + j.BundlePath);
    // The packet waits in the packet directory for the next run.
    j.Pending.push_back(j.Packet);
  };
  // Runs the job's current packet: on a side thread when runs go side by side
  // (true: it runs on), else here through RunPackCommand (false: it is over).
  auto run = [&](TJob& j) {
    const std::string cmdLine =
        StrReplaceFirst(StrReplaceFirst(j.Arc.CompressCmd.str(), "%f", j.BundlePath), "%s", j.PacketPath);
    if (atOnce > 1) {
      WriteLog(cmdLine);
      j.Ended = false;
      j.Lines.clear();
      try {
        j.Thread = std::thread([&stop, &lock, &ended, job = &j] {
          TSideRunner runner(stop);
          const int32_t rc = CompressPacketToBundle(runner, job->Arc, job->BundlePath, job->PacketPath, false);
          const std::lock_guard<std::mutex> hold(lock);
          job->Rc = rc;
          job->Lines = std::move(runner.Lines);
          job->Ended = true;
          ended.notify_all();
        });
        return true;
      } catch (const std::system_error& e) {
        WriteLog(std::string("! No thread for the archiver run (") + e.what() + "): it runs alone");
      }
    }
    Archiver = j.Arc;
    curBundlePath_ = j.BundlePath;
    curPacketPath_ = j.PacketPath;
    plat::SetLastError(0);
    const bool ok = RunPackCommand(cmdLine);
    afterRun(j, ok, ok ? 0 : plat::GetLastError());
    return false;
  };
  // Goes on with the job's packets until one runs on a side thread (true) or
  // none is left; then only the packets still waiting stay listed.
  auto advance = [&](TJob& j) {
    while (nextPacket(j))
      if (run(j)) return true;
    DownlinkRec& d = downlinks_[j.Index];
    for (auto& n : d.PktNames) n = "";
    d.PktCount = static_cast<uint16_t>(j.Pending.size());
    for (size_t k = 0; k < j.Pending.size(); ++k) d.PktNames[k] = j.Pending[k];
    if (j.Pending.empty()) {
      d.Flags &= ~kDlHasPackets;
      d.PktMsgCount = 0;
    }
    WriteDownlink(j.Index);
    return false;
  };

  std::vector<size_t> waiting;
  for (size_t idx = 0; idx < downlinks_.size(); ++idx)
    if (downlinks_[idx].Flags & kDlHasPackets) waiting.push_back(idx);
  for (;;) {
    // Start downlinks, in list order, while there is room beside the runs.
    for (auto it = waiting.begin(); running.size() < atOnce && it != waiting.end();) {
      const DownlinkRec& d = downlinks_[*it];
      const std::string outDir = BundleDirOf(d), base = BundleBaseName(d.Addr, d.OrigAddr);
      const bool clash = std::any_of(running.begin(), running.end(), [&](const TJob& r) {
        return r.Search.BaseName == base && r.Search.OutDir == outDir;
      });
      if (clash) {
        ++it;
        continue;
      }
      TJob& j = running.emplace_back();
      j.Index = *it;
      it = waiting.erase(it);
      j.AddrText = AddrToStr(d.Addr);
      j.Search.OutDir = outDir;
      j.Search.BaseName = base;
      j.Search.DayCode = BundleDayCode(today);
      j.Search.Today = today;
      j.Search.MaxBundleSize = MaxBundleSize;
      j.Search.CanContinue = [this] { return CanContinue(); };
      j.Search.Seq = FirstBundleSeq(j.Search, UseBundleHistory, d.Addr);
      downlinks_[j.Index].BundleName = base;
      if (!advance(j)) running.pop_back();
    }
    if (running.empty() && waiting.empty()) break;
    // Wait for a side run to end; the operator's stop reaches the runs.
    std::vector<TJob*> over;
    {
      std::unique_lock<std::mutex> hold(lock);
      ended.wait_for(hold, std::chrono::milliseconds(100), [&] {
        return std::any_of(running.begin(), running.end(), [](const TJob& r) { return r.Ended; });
      });
      for (TJob& r : running)
        if (r.Ended) over.push_back(&r);
    }
    if (!stop.load() && !CanContinue()) stop.store(true);
    for (TJob* j : over) {
      j->Thread.join();
      for (const auto& [error, text] : j->Lines) error ? WriteError(text) : WriteLog(text);
      afterRun(*j, j->Rc == 0, static_cast<uint32_t>(j->Rc));
      if (!advance(*j))
        running.remove_if([j](const TJob& r) { return &r == j; });
    }
  }
  return result;
}
