#include "cli/Gang.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "cli/Json.h"
#include "link/qt/QtBackend.h"
#include "scan/AutoScan.h"

namespace vt::cli {

namespace {

// The update's view: the command line shows the result's detail instead of
// the window's controls; only the start of the block phase is of interest.
class WorkerView : public update::QuietUpdateView {
 public:
  std::function<void()> onBlocks;
  void startBlink() override {
    if (onBlocks) onBlocks();
  }
};

constexpr const char kNoAnswer[] = "no device answered the probe";

}  // namespace

PortWorker::PortWorker(QObject* gang, int index, Select select, PortSpec port, std::string image, int blocksTotal,
                       link::TraceFile* trace)
    : gang_(gang),
      index_(index),
      select_(select),
      port_(std::move(port)),
      image_(std::move(image)),
      blocksTotal_(blocksTotal),
      trace_(trace) {}

void PortWorker::post(const PortProgress& p, const std::string& label) {
  QObject* g = gang_;
  const int index = index_;
  QMetaObject::invokeMethod(
      g, [g, index, label, p] { static_cast<Gang*>(g)->progress(index, label, p); }, Qt::QueuedConnection);
}

void PortWorker::run() {
  PortResult r = work();
  QObject* g = gang_;
  const int index = index_;
  QMetaObject::invokeMethod(
      g, [g, index, r] { static_cast<Gang*>(g)->finished(index, r); }, Qt::QueuedConnection);
}

PortResult PortWorker::work() {
  PortResult r;
  r.port = port_.given;
  r.caption = update::kCodeFail;
  // Everything the port needs lives in this thread: the serial port, its
  // timers and the events that yield() runs.
  link::qt::QtBackend backend;
  link::SerialLink link(backend);
  std::optional<link::PortTrace> trace;
  if (trace_) {
    trace.emplace(*trace_, port_.given);
    link.setTrace(&*trace);
  }
  link.setStopFlag(&stop_);
  auto noDevice = [&](const std::string& detail) {
    r.outcome = PortOutcome::NoDevice;
    r.detail = detail;
    r.skipped = select_ == Select::Candidate;
  };

  try {
    link.PCMasterChange(true);
    bool answered = false;
    if (select_ == Select::ScanFirst) {
      // Auto Scan: each port in turn until one answers.
      for (int n = scan::kFirstPort; n <= scan::kLastPort && !answered; ++n) {
        const PortSpec s{"COM" + std::to_string(n), n, {}};
        if (trace) trace->setPort(s.given);
        post({"scanning " + s.given, 0, 0, 0, 0}, r.port);
        if (probe(link, s).answered) {
          port_ = s;
          answered = true;
        }
      }
      if (answered) {
        r.port = port_.given;
      } else {
        noDevice(std::string(kNoAnswer) + " on COM" + std::to_string(scan::kFirstPort) + " to COM" +
                 std::to_string(scan::kLastPort));
      }
    } else {
      post({"probing", 0, 0, 0, 0}, r.port);
      const scan::PortProbe p = probe(link, port_);
      r.device = link.MSComm1().openedDevice();
      if (!p.opened)
        noDevice(openErrorText(port_, p.openError));
      else if (!p.answered)
        noDevice(p.probeError.empty() ? std::string(kNoAnswer) : std::string(kNoAnswer) + " (" + p.probeError + ")");
      else
        answered = true;
    }

    if (answered) {
      r.device = link.MSComm1().openedDevice();
      post({"configuring", 0, 0, 0, 0}, r.port);
      WorkerView view;
      view.onBlocks = [&] { post({"", 0, blocksTotal_, 0, 0}, r.port); };
      auto last = std::chrono::steady_clock::now();
      int lastResends = 0;
      update::UpdateHooks hooks;
      hooks.stop = &stop_;
      hooks.onProgress = [&](const update::Progress& p) {
        // Every block is reported; the main thread needs a few a second.
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(50) && p.blocksDone < p.blocksTotal && p.resends == lastResends)
          return;
        last = now;
        lastResends = p.resends;
        post({"", p.blocksDone, p.blocksTotal, p.resends, p.blockPhaseMs}, r.port);
      };
      r.update = update::DownloadCode(link, view, image_, hooks);
      r.updateRan = true;
      r.outcome = portOutcome(r.update.outcome);
      r.caption = r.update.caption;
      r.detail = r.update.detail();
    }
  } catch (const link::StopRequested&) {
    r.outcome = PortOutcome::Interrupted;
    r.skipped = false;
    r.detail = "interrupted before the update";
  } catch (const link::ProgramEnding&) {
    r.outcome = PortOutcome::Interrupted;
    r.skipped = false;
    r.detail = "interrupted before the update";
  } catch (const link::LinkError& e) {
    r.outcome = PortOutcome::LinkFailed;
    r.detail = e.what();
  }
  link.closePort();
  link.traceEvent(std::string("outcome ") + outcomeName(r.outcome));
  link.setTrace(nullptr);
  return r;
}

// ---------------------------------------------------------------------------

Gang::Gang(WriteJob job) : job_(std::move(job)), board_(job_.progress) {}

Gang::~Gang() {
  for (auto& w : workers_) {
    w->stopFlag() = true;
    w->wait();
  }
}

void Gang::start() {
  image_ = inspectImage(job_.image);
  std::vector<std::pair<Select, PortSpec>> plan;
  if (job_.select == Select::Given) {
    for (const PortSpec& p : job_.ports) plan.emplace_back(Select::Given, p);
  } else if (job_.select == Select::ScanFirst) {
    plan.emplace_back(Select::ScanFirst, PortSpec{"COM" + std::to_string(scan::kFirstPort) + "-COM" +
                                                      std::to_string(scan::kLastPort),
                                                  0, {}});
  } else {
    for (int n = scan::kFirstPort; n <= scan::kLastPort; ++n)
      plan.emplace_back(Select::Candidate, PortSpec{"COM" + std::to_string(n), n, {}});
  }
  results_.assign(plan.size(), std::nullopt);

  if (!image_.refused.empty()) {
    // Checked first: nothing is opened for an image that would be refused.
    const std::size_t shown = job_.select == Select::Given ? plan.size() : 1;
    for (std::size_t i = 0; i < shown; ++i) {
      PortResult r;
      r.port = job_.select == Select::Given ? plan[i].second.given
                                            : "COM" + std::to_string(scan::kFirstPort) + "-COM" +
                                                  std::to_string(scan::kLastPort);
      r.outcome = PortOutcome::ImageRefused;
      r.caption = update::kCodeFail;
      r.detail = "image refused: " + image_.refused;
      results_[i] = r;
      report(static_cast<int>(i), r);
    }
    for (std::size_t i = shown; i < plan.size(); ++i) {
      PortResult r;
      r.skipped = true;
      results_[i] = r;
    }
    QTimer::singleShot(0, this, [this] { end(); });
    return;
  }

  for (std::size_t i = 0; i < plan.size(); ++i) {
    workers_.push_back(std::make_unique<PortWorker>(this, static_cast<int>(i), plan[i].first, plan[i].second,
                                                    job_.image, static_cast<int>(image_.blocksTotal), job_.trace));
    if (plan[i].first != Select::Candidate)
      board_.update(static_cast<int>(i), plan[i].second.given, PortProgress{"starting", 0, 0, 0, 0});
  }
  running_ = static_cast<int>(workers_.size());
  for (auto& w : workers_) {
    w->stopFlag() = interrupted_;  // a signal that came before the start
    w->start();
  }
}

void Gang::interrupt() {
  interrupted_ = true;
  for (auto& w : workers_) w->stopFlag() = true;
}

void Gang::progress(int index, const std::string& label, const PortProgress& p) {
  if (results_.at(static_cast<std::size_t>(index))) return;  // a late report
  // A --all port shows its line once a device has answered there.
  if (job_.select == Select::Candidate && p.phase == "probing") return;
  board_.update(index, label, p);
}

void Gang::finished(int index, const PortResult& r) {
  results_.at(static_cast<std::size_t>(index)) = r;
  if (r.skipped)
    board_.drop(index);
  else
    report(index, r);
  if (--running_ == 0) end();
}

void Gang::report(int index, const PortResult& r) {
  board_.finish(index, job_.json ? resultJson(r, image_) : resultLine(r));
}

void Gang::end() {
  for (auto& w : workers_) w->wait();
  board_.clear();
  int code = kExitOk;
  bool any = false;
  for (const auto& r : results_) {
    if (!r || r->skipped) continue;
    any = true;
    if (r->outcome != PortOutcome::Ok && code == kExitOk) code = exitCodeOf(r->outcome);
  }
  if (!any && !interrupted_) {
    // --all found no device at all.
    PortResult r;
    r.port = "COM" + std::to_string(scan::kFirstPort) + "-COM" + std::to_string(scan::kLastPort);
    r.outcome = PortOutcome::NoDevice;
    r.caption = update::kCodeFail;
    r.detail = std::string(kNoAnswer) + " on COM" + std::to_string(scan::kFirstPort) + " to COM" +
               std::to_string(scan::kLastPort);
    report(-1, r);
    code = kExitNoDevice;
  }
  if (interrupted_) code = kExitInterrupted;
  QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

std::string Gang::resultLine(const PortResult& r) {
  std::string line = r.port + ": " + r.caption;
  if (r.outcome == PortOutcome::Ok && r.updateRan) {
    const auto& u = r.update;
    const double seconds = u.elapsedMs / 1000.0;
    const long long bytes = static_cast<long long>(u.blocksAcknowledged) * 128;
    char buf[200];
    std::snprintf(buf, sizeof buf, " (%d blocks, %lld bytes in %.2f s, %.1f KB/s, %d %s)", u.blocksAcknowledged, bytes,
                  seconds, seconds > 0 ? bytes / seconds / 1000.0 : 0.0, u.resends,
                  u.resends == 1 ? "resend" : "resends");
    line += buf;
  } else if (!r.detail.empty()) {
    line += ": " + r.detail;
  }
  return line;
}

std::string Gang::resultJson(const PortResult& r, const ImageInfo& image) {
  JsonObject o;
  o.add("port", r.port);
  if (r.device.empty())
    o.addNull("device");
  else
    o.add("device", r.device);
  o.add("outcome", outcomeName(r.outcome));
  o.add("caption", r.caption);
  o.add("exit_code", exitCodeOf(r.outcome));
  o.add("detail", r.detail);
  o.add("image", image.path);
  if (image.opened) {
    o.add("start", image.startText).add("end", image.endText).add("checksum", image.checksumText);
    o.add("start_address", image.header.StartAddress).add("end_address", image.header.EndAddress);
    o.add("blocks_total", image.blocksTotal);
  } else {
    o.addNull("start").addNull("end").addNull("checksum").addNull("start_address").addNull("end_address");
    o.addNull("blocks_total");
  }
  const auto& u = r.update;
  o.add("blocks_acknowledged", r.updateRan ? u.blocksAcknowledged : 0);
  o.add("resends", r.updateRan ? u.resends : 0);
  if (r.updateRan)
    o.add("seconds", u.elapsedMs / 1000.0);
  else
    o.addNull("seconds");
  if (r.updateRan && u.blocksAcknowledged > 0 && u.blockPhaseMs > 0)
    o.add("bytes_per_second", u.blocksAcknowledged * 128.0 * 1000.0 / u.blockPhaseMs);
  else
    o.addNull("bytes_per_second");
  return o.str();
}

}  // namespace vt::cli
