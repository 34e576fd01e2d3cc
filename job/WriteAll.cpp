#include "job/WriteAll.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <memory>

#include "job/Job.h"
#include "job/PortThread.h"
#include "job/ProgressThrottle.h"
#include "records/Record.h"

namespace vt::job {

std::vector<WriteTarget> writeTargets(Select select, const std::vector<PortSpec>& ports,
                                      const std::vector<PortSpec>& among) {
  std::vector<WriteTarget> targets;
  switch (select) {
    case Select::Given:
      for (const PortSpec& p : ports) targets.push_back(WriteTarget{Select::Given, p, {}});
      break;
    case Select::ScanFirst:
      targets.push_back(WriteTarget{Select::ScanFirst, PortSpec{scanRangeName(), 0, {}}, among});
      break;
    case Select::Candidate:
      for (const PortSpec& p : among.empty() ? scanPorts() : among)
        targets.push_back(WriteTarget{Select::Candidate, p, {}});
      break;
  }
  return targets;
}

std::vector<PortWrite> writeAll(const std::vector<WriteTarget>& targets, const ImageInfo& image,
                                const WriteAllHooks& hooks) {
  std::vector<PortWrite> results(targets.size());
  // What the ports post is delivered here, on the caller's thread, in the
  // order each port posted it.
  QObject receiver;
  QEventLoop loop;
  std::size_t running = targets.size();
  auto post = [&receiver](std::function<void()> f) {
    QMetaObject::invokeMethod(&receiver, std::move(f), Qt::QueuedConnection);
  };

  std::vector<std::unique_ptr<PortThread>> threads;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const int index = static_cast<int>(i);
    threads.push_back(std::make_unique<PortThread>(
        [&, index](PortThread::Port& port) {
          const WriteTarget& t = targets[static_cast<std::size_t>(index)];
          Hooks h;
          h.stop = &port.stop;
          h.trace = hooks.trace;
          if (hooks.onStatus)
            h.onStatus = throttled(port.link, [&, index](const Status& s) {
              post([&, index, s] { hooks.onStatus(index, s); });
            });
          if (hooks.unitImage) h.unitImage = [&, index](std::string& refuse) { return hooks.unitImage(index, refuse); };
          PortWrite w;
          w.index = index;
          w.startedAt = records::isoUtcNow();
          if (t.select == Select::ScanFirst && !t.among.empty())
            w.result = runFirstOf(port.link, t.among, image, h);
          else
            w.result = run(port.link, t.select == Select::ScanFirst ? Find::First : Find::Given, t.port, image, h);
          // On the system's ports: a machine without any says so.
          if (t.select == Select::ScanFirst && t.among.empty()) sayWhenNoSerialPorts(w.result);
          w.endedAt = records::isoUtcNow();
          w.skipped = t.select == Select::Candidate &&
                      (w.result.outcome == Outcome::NoDevice || w.result.outcome == Outcome::PortUnavailable);
          if (hooks.onEnded && !w.skipped) w.recordError = hooks.onEnded(w);
          post([&, w] {
            results[static_cast<std::size_t>(w.index)] = w;
            if (hooks.onResult) hooks.onResult(w);
            if (--running == 0) loop.quit();
          });
        },
        nullptr, std::string(), hooks.stop));
  }
  if (threads.empty()) return results;
  for (auto& t : threads) t->start();
  loop.exec();
  for (auto& t : threads) t->wait();
  return results;
}

}  // namespace vt::job
