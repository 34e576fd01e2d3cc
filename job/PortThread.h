#pragma once
// A port in a thread of its own: the one way the core runs several ports at
// once (job::probeAll, job::writeAll, the station's slots). The thread makes
// everything its port needs itself, so that nothing is shared between
// ports: the backend (link::makePlatformBackend(): the serial control, its
// timers and the events that yield() runs), the link, the wire trace of the
// port, and the stop request the link watches.
//
//   job::PortThread t([&](job::PortThread::Port& p) {
//     results[i] = job::probe(p.link, port);
//   }, trace, port.given);
//   t.start();  ...  t.wait();
//
// After the body the port is closed and the trace let go, in the thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/Backend.h"
#include "link/SerialLink.h"
#include "link/TraceFile.h"

class QThread;

namespace vt::job {

class PortThread {
 public:
  // What the body works with; all of it lives in the thread.
  struct Port {
    link::Backend& backend;
    link::SerialLink& link;
    link::PortTrace* trace;          // the port's lines (nullptr without a trace file)
    const std::atomic<bool>& stop;   // the request the link watches
  };
  using Body = std::function<void(Port&)>;

  // `trace`: the trace file the port's lines go to, named `traceName`
  // (nullptr: none). `sharedStop`: a stop request shared with other threads
  // (a signal stops every port at once); nullptr: the thread's own, set by
  // requestStop().
  explicit PortThread(Body body, link::TraceFile* trace = nullptr, std::string traceName = {},
                      const std::atomic<bool>* sharedStop = nullptr);
  // Asks the thread to stop and waits for it.
  ~PortThread();
  PortThread(const PortThread&) = delete;
  PortThread& operator=(const PortThread&) = delete;

  void start();
  // The port ends at its next step (the link throws StopRequested).
  void requestStop() { stop_ = true; }
  bool stopRequested() const { return watched()->load(); }
  // Waits until the body has returned.
  void wait();
  bool finished() const;

 private:
  const std::atomic<bool>* watched() const { return sharedStop_ ? sharedStop_ : &stop_; }
  void run();

  Body body_;
  link::TraceFile* trace_;
  std::string traceName_;
  const std::atomic<bool>* sharedStop_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<QThread> thread_;
};

}  // namespace vt::job
