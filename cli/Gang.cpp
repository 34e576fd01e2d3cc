#include "cli/Gang.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "cli/Json.h"
#include "job/Hints.h"
#include "cli/Output.h"
#include "link/PlatformBackend.h"

namespace vt::cli {

PortWorker::PortWorker(QObject* gang, int index, Select select, job::PortSpec port, const job::ImageInfo& image,
                       const WriteJob& job)
    : gang_(gang), index_(index), select_(select), port_(std::move(port)), image_(image), job_(job) {}

void PortWorker::post(const job::Status& s, const std::string& label) {
  QObject* g = gang_;
  const int index = index_;
  QMetaObject::invokeMethod(
      g, [g, index, label, s] { static_cast<Gang*>(g)->progress(index, label, s); }, Qt::QueuedConnection);
}

void PortWorker::run() {
  // Everything the port needs lives in this thread: the serial port, its
  // timers and the events that yield() runs.
  link::PlatformBackend backend;
  link::SerialLink link(backend);
  auto last = std::chrono::steady_clock::now();
  int lastResends = 0;
  job::Hooks hooks;
  hooks.stop = &stop_;
  hooks.trace = job_.trace;
  hooks.onStatus = [&](const job::Status& s) {
    if (s.phase.empty() && s.blocksDone > 0) {
      // Every block is reported; the main thread needs a few a second.
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(50) && s.blocksDone < s.blocksTotal && s.resends == lastResends)
        return;
      last = now;
      lastResends = s.resends;
    }
    post(s, s.port);
  };
  PortResult r;
  const std::string startedAt = records::isoUtcNow();
  if (select_ == Select::ScanFirst && !job_.among.empty())
    r.job = job::runFirstOf(link, job_.among, image_, hooks);
  else
    r.job = job::run(link, select_ == Select::ScanFirst ? job::Find::First : job::Find::Given, port_, image_, hooks);
  r.skipped = select_ == Select::Candidate && (r.job.outcome == job::Outcome::NoDevice ||
                                               r.job.outcome == job::Outcome::PortUnavailable);
  if (job_.store && !r.skipped) {
    // Committed before the result line is printed.
    records::Record rec = makeRecord(r.job, image_, image_.path, job_.imageSha256, job_.imageSize, job_.context);
    rec.started_at = startedAt;
    rec.ended_at = records::isoUtcNow();
    try {
      rec.unit = job_.store->nextUnit(job_.context.station);
      r.recordError = job_.store->commit(rec);
    } catch (const records::StoreError& e) {
      r.recordError = e.what();
    }
  }
  QObject* g = gang_;
  const int index = index_;
  QMetaObject::invokeMethod(
      g, [g, index, r] { static_cast<Gang*>(g)->finished(index, r); }, Qt::QueuedConnection);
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
  const job::ImageInfo& image = job_.image;
  std::vector<std::pair<Select, job::PortSpec>> plan;
  if (job_.select == Select::Given) {
    for (const job::PortSpec& p : job_.ports) plan.emplace_back(Select::Given, p);
  } else if (job_.select == Select::ScanFirst) {
    plan.emplace_back(Select::ScanFirst, job::PortSpec{job::scanRangeName(), 0, {}});
  } else {
    for (const job::PortSpec& p : job_.among.empty() ? job::scanPorts() : job_.among)
      plan.emplace_back(Select::Candidate, p);
  }
  results_.assign(plan.size(), std::nullopt);

  if (!image.refused.empty()) {
    // Checked first: nothing is opened for an image that would be refused.
    const std::size_t shown = job_.select == Select::Given ? plan.size() : 1;
    for (std::size_t i = 0; i < shown; ++i) {
      PortResult r;
      r.job = job::refused(job_.select == Select::Given ? plan[i].second.given : job::scanRangeName(), image);
      results_[i] = r;
      report(static_cast<int>(i), r.job);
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
    workers_.push_back(
        std::make_unique<PortWorker>(this, static_cast<int>(i), plan[i].first, plan[i].second, image, job_));
    if (plan[i].first != Select::Candidate)
      board_.update(static_cast<int>(i), plan[i].second.given, job::Status{"starting", 0, 0, 0, 0, plan[i].second.given});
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

void Gang::progress(int index, const std::string& label, const job::Status& s) {
  if (results_.at(static_cast<std::size_t>(index))) return;  // a late report
  // A --all port shows its line once a device has answered there.
  if (job_.select == Select::Candidate && s.phase == "probing") return;
  board_.update(index, label, s);
}

void Gang::finished(int index, const PortResult& r) {
  results_.at(static_cast<std::size_t>(index)) = r;
  if (r.skipped)
    board_.drop(index);
  else
    report(index, r.job);
  if (!r.recordError.empty()) board_.message("the record could not be written: " + r.recordError);
  if (--running_ == 0) end();
}

void Gang::report(int index, const job::Result& r) {
  const std::string traceFailure = job_.trace ? job_.trace->failure() : std::string();
  board_.finish(index, job_.json ? resultJson(r, job_.image, traceFailure) : resultLine(r, traceFailure));
}

void Gang::end() {
  for (auto& w : workers_) w->wait();
  board_.clear();
  int code = job::kExitOk;
  bool any = false, unrecorded = false;
  for (const auto& r : results_) {
    if (!r || r->skipped) continue;
    any = true;
    unrecorded = unrecorded || !r->recordError.empty();
    if (!r->job.ok() && code == job::kExitOk) code = r->job.exitCode();
  }
  if (code == job::kExitOk && unrecorded) code = job::kExitIncomplete;
  if (!any && !interrupted_) {
    // --all found no device at all.
    job::Result r = job::noDeviceInRange();
    if (!job_.among.empty()) {
      std::string names;
      for (const job::PortSpec& p : job_.among) names += (names.empty() ? "" : ", ") + p.given;
      r.detail = std::string(job::kNoAnswer) + " on " + names;
      r.hint = job::noAnswerHint();
    }
    report(-1, r);
    code = r.exitCode();
  }
  // After the result lines of several ports, how many went well (JSON: one
  // object per port and nothing else).
  int ran = 0, ok = 0;
  for (const auto& r : results_)
    if (r && !r->skipped) {
      ++ran;
      ok += r->job.ok() ? 1 : 0;
    }
  if (ran > 1 && !job_.json) out(summaryLine(ok, ran));
  if (interrupted_) code = job::kExitInterrupted;
  QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

std::string Gang::summaryLine(int ok, int ports) {
  return std::to_string(ok) + " of " + std::to_string(ports) + " ports OK";
}

std::string Gang::resultLine(const job::Result& r, const std::string& traceFailure) {
  std::string line = r.port + ": " + r.caption;
  if (r.ok() && r.updateRan) {
    const job::Figures f = r.figures();
    char buf[200];
    std::snprintf(buf, sizeof buf, " (%d blocks, %lld bytes in %.2f s, %.1f KB/s, %d %s)", f.blocks, f.bytes,
                  f.seconds, f.averageBytesPerSecond / 1000.0, f.resends, f.resends == 1 ? "resend" : "resends");
    line += buf;
  } else if (!r.detail.empty()) {
    line += ": " + r.detail;
  }
  if (!traceFailure.empty()) line += ", trace incomplete: " + traceFailure;
  // What to try comes last.
  if (!r.ok() && !r.hint.empty()) line += (r.detail.empty() ? ": " : "; ") + r.hint;
  return line;
}

std::string Gang::resultJson(const job::Result& r, const job::ImageInfo& image, const std::string& traceFailure) {
  JsonObject o;
  o.add("port", r.port);
  if (r.device.empty())
    o.addNull("device");
  else
    o.add("device", r.device);
  o.add("outcome", r.outcomeName());
  o.add("caption", r.caption);
  o.add("exit_code", r.exitCode());
  o.add("detail", r.detail);
  if (r.hint.empty())
    o.addNull("hint");
  else
    o.add("hint", r.hint);
  o.add("image", image.path);
  if (image.opened) {
    o.add("start", image.startText).add("end", image.endText).add("checksum", image.checksumText);
    o.add("start_address", image.header.StartAddress).add("end_address", image.header.EndAddress);
    o.add("blocks_total", image.blocksTotal);
  } else {
    o.addNull("start").addNull("end").addNull("checksum").addNull("start_address").addNull("end_address");
    o.addNull("blocks_total");
  }
  const job::Figures f = r.figures();
  o.add("blocks_acknowledged", f.blocks);
  o.add("resends", f.resends);
  if (r.updateRan)
    o.add("seconds", f.seconds);
  else
    o.addNull("seconds");
  if (f.bytesPerSecond > 0)
    o.add("bytes_per_second", f.bytesPerSecond);
  else
    o.addNull("bytes_per_second");
  if (traceFailure.empty())
    o.addNull("trace_incomplete");
  else
    o.add("trace_incomplete", traceFailure);
  return o.str();
}

}  // namespace vt::cli
