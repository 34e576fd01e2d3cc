#include "job/PortThread.h"

#include <QThread>

#include "link/PlatformBackend.h"

namespace vt::job {

PortThread::PortThread(Body body, link::TraceFile* trace, std::string traceName, const std::atomic<bool>* sharedStop)
    : body_(std::move(body)), trace_(trace), traceName_(std::move(traceName)), sharedStop_(sharedStop) {
  thread_.reset(QThread::create([this] { run(); }));
}

PortThread::~PortThread() {
  stop_ = true;
  // A shared request is its owner's to set; the thread's own is set above
  // and ends a body that still runs.
  if (thread_->isRunning()) thread_->wait();
}

void PortThread::start() { thread_->start(); }

void PortThread::wait() { thread_->wait(); }

bool PortThread::finished() const { return thread_->isFinished(); }

void PortThread::run() {
  const std::unique_ptr<link::Backend> backend = link::makePlatformBackend();
  link::SerialLink link(*backend);
  std::optional<link::PortTrace> trace;
  if (trace_) {
    trace.emplace(*trace_, traceName_);
    link.setTrace(&*trace);
  }
  link.setStopFlag(watched());
  Port port{*backend, link, trace ? &*trace : nullptr, *watched()};
  try {
    body_(port);
  } catch (const link::StopRequested&) {
    // A body that lets the stop pass has ended as asked.
  } catch (const link::ProgramEnding&) {
  }
  link.closePort();
  link.setTrace(nullptr);
}

}  // namespace vt::job
