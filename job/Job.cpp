/*
 * Carries out a job on a serial link: find a device, send it the image and report one Result. Both
 * run and runFirstOf hand runFound a way of searching; it checks the image, attaches trace and
 * stop flag, searches, writes through writeImage, and then closes the port whichever way the
 * attempt ended. Probing works alone too, and probeAll does it on many ports at once, with a
 * thread for each. Progress travels back through Hooks::onStatus, and link exceptions become
 * outcomes inside runFound.
 */
#include "job/Job.h"

#include <memory>
#include <optional>

#include "job/Hints.h"
#include "job/PortThread.h"
#include "scan/AutoScan.h"
#include "scan/PortProbe.h"

namespace vt::job {

const char kNoAnswer[] = "no device answered the probe";

namespace {

// What run() follows of the update: the result and its detail say what
// happened; only the start of the block transfer is of interest.
class JobObserver : public update::UpdateObserver {
 public:
  std::function<void()> onBlocks;
  void phase(update::Phase p) override {
    if (p == update::Phase::Blocks && onBlocks) onBlocks();
  }
};

// Passes the update's reports on to the front end's observer and the block
// progress to Hooks::onStatus.
class StatusObserver : public update::UpdateObserver {
 public:
  // Keeps references to the observer, hooks and link, so it must not outlive the call that made
  // it.
  StatusObserver(update::UpdateObserver& inner, const Hooks& hooks, const link::SerialLink& link)
      : inner_(inner), hooks_(hooks), link_(link) {}
  void phase(update::Phase p) override { inner_.phase(p); }
  void blockAcknowledged(const update::Progress& p, int progress) override {
    inner_.blockAcknowledged(p, progress);
    report(p);
  }
  void blockResent(const update::Progress& p) override {
    inner_.blockResent(p);
    report(p);
  }
  void blocksEnded() override { inner_.blocksEnded(); }
  void finished(const update::Result& r) override { inner_.finished(r); }

 private:
  void report(const update::Progress& p) {
    // The phase text is empty during the block transfer; the counts tell the progress.
    if (hooks_.onStatus)
      hooks_.onStatus(Status{"", p.blocksDone, p.blocksTotal, p.resends, p.blockPhaseMs, link_.portName()});
  }
  update::UpdateObserver& inner_;
  const Hooks& hooks_;
  const link::SerialLink& link_;
};

void status(const Hooks& hooks, const std::string& port, const std::string& phase, int blocksTotal = 0) {
  if (hooks.onStatus) hooks.onStatus(Status{phase, 0, blocksTotal, 0, 0, port});
}

// The walk of the scan; `beforeProbe` runs with each port's name.
Probe walk(link::SerialLink& link, const std::function<void(const std::string&)>& beforeProbe) {
  Probe p;
  // A return of 0 means no port answered, otherwise it is the COM number of the port that did.
  const int n = scan::firstAnswering(link, [&](int com) { beforeProbe(comPort(com).given); });
  if (!n) {
    // The placeholder has number 0 and no path, which is how Probe::outcome recognises a search
    // that found nothing.
    p.port = PortSpec{scanRangeName(), 0, {}};
    p.detail = std::string(kNoAnswer) + " on " + scanRangeText();
    p.hint = noAnswerHint();
    return p;
  }
  p.port = comPort(n);
  p.opened = p.answered = true;
  p.device = link.openedDevice();
  return p;
}

// The walk over the ports given; the first that answers stays open.
Probe walkAmong(link::SerialLink& link, const std::vector<PortSpec>& among,
                const std::function<void(const std::string&)>& beforeProbe);

}  // namespace

// Interruption outranks the rest, since an interrupted probe has proved nothing about the port.
// COM5 that would not open gives PortUnavailable; COM5 that opened in silence, or a search without
// a find, gives NoDevice.
Outcome Probe::outcome() const {
  if (interrupted) return Outcome::Interrupted;
  if (answered) return Outcome::Ok;
  // A scan that found nothing names no port of its own.
  const bool onePort = port.com > 0 || !port.path.empty();
  return !opened && onePort ? Outcome::PortUnavailable : Outcome::NoDevice;
}

Probe probe(link::SerialLink& link, const PortSpec& port) {
  Probe r;
  r.port = port;
  // A non-zero COM number takes precedence; a port with number 0 is reached by its path.
  const scan::PortProbe p = port.com ? scan::probePort(link, port.com) : scan::probePort(link, port.path);
  r.opened = p.opened;
  r.answered = p.answered;
  r.device = link.openedDevice();
  if (!p.opened) {
    // The fallback text carries the port's name just like the link's own errors, so both go
    // through the same trimming: "COM5: the port could not be opened" ends as "the port could not
    // be opened".
    r.detail = withoutPortName(p.openError.empty() ? port.given + ": the port could not be opened" : p.openError,
                               port.given);
    r.hint = openHint(port, p.openError);
  } else if (!p.answered) {
    r.detail = p.probeError.empty() ? std::string(kNoAnswer) : std::string(kNoAnswer) + " (" + p.probeError + ")";
    r.hint = noAnswerHint();
  }
  return r;
}

Probe findFirst(link::SerialLink& link, const Hooks& hooks) {
  return walk(link, [&](const std::string& port) { status(hooks, scanRangeName(), "scanning " + port); });
}

Probe findFirst(link::SerialLink& link, const std::vector<PortSpec>& among, const Hooks& hooks) {
  return walkAmong(link, among, [&](const std::string& port) { status(hooks, scanRangeName(), "scanning " + port); });
}

namespace {

// Tries the ports in the order given and stops at the first answer, so later ports are not
// touched. Failures of single ports are dropped in favour of one summary, which reads "any port"
// when the list is empty.
Probe walkAmong(link::SerialLink& link, const std::vector<PortSpec>& among,
                const std::function<void(const std::string&)>& beforeProbe) {
  for (const PortSpec& port : among) {
    beforeProbe(port.given);
    Probe p = probe(link, port);
    if (p.answered) return p;
  }
  Probe none;
  none.port = PortSpec{scanRangeName(), 0, {}};
  none.detail = std::string(kNoAnswer) + " on " + (among.empty() ? std::string("any port") : portsText(among));
  none.hint = noAnswerHint();
  return none;
}

}  // namespace

std::vector<Probe> probeAll(const std::vector<PortSpec>& candidates, const Hooks& hooks) {
  // Sized before any thread starts, because the threads hold references into it and growth would
  // move the elements. Each thread writes its own index and no other, so no lock is needed;
  // results keep the order of the candidates.
  std::vector<Probe> results(candidates.size());
  std::vector<std::unique_ptr<PortThread>> threads;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    threads.push_back(std::make_unique<PortThread>(
        [&results, &candidates, i](PortThread::Port& port) {
          Probe& r = results[i];
          r.port = candidates[i];
          try {
            link::suppressed([&] { port.link.discardInput(); });
            r = probe(port.link, candidates[i]);
          } catch (const link::StopRequested&) {
            // Ending the program and a requested stop both leave a marked result in place of an
            // exception escaping the thread.
            r.interrupted = true;
          } catch (const link::ProgramEnding&) {
            r.interrupted = true;
          }
        },
        hooks.trace, candidates[i].given, hooks.stop));
  }
  // Starting all threads before waiting for any makes the probes run side by side. The waits must
  // finish before the return, since the threads use the local results.
  for (auto& t : threads) t->start();
  for (auto& t : threads) t->wait();
  return results;
}

void traceOutcome(link::SerialLink& link, const Result& r) { traceOutcome(link, r.outcomeName()); }

void traceOutcome(link::SerialLink& link, const char* outcomeName) {
  link.traceEvent(std::string("outcome ") + outcomeName);
}

namespace {

// The shared frame of both writeImage forms: the download passed in does the sending, while this
// wraps the observer, passes the stop flag on and translates the update's result. It expects the
// link to be open on the device already.
Result writeWith(link::SerialLink& link, update::UpdateObserver& observer, const Hooks& hooks,
                 const std::function<update::Result(update::UpdateObserver&, const update::UpdateHooks&)>& download) {
  update::UpdateHooks uh;
  uh.stop = hooks.stop;
  StatusObserver reporting(observer, hooks, link);
  Result r;
  r.port = link.portName();
  r.device = link.openedDevice();
  r.update = download(reporting, uh);
  r.updateRan = true;
  r.outcome = r.update.outcome;
  r.caption = r.update.caption;
  r.detail = withoutPortName(r.update.detail(), r.port);
  r.hint = updateHint(r.update);
  return r;
}

}  // namespace

Result writeImage(link::SerialLink& link, update::UpdateObserver& observer, const std::string& imagePath,
                  const Hooks& hooks) {
  return writeWith(link, observer, hooks, [&](update::UpdateObserver& o, const update::UpdateHooks& uh) {
    return update::DownloadCode(link, o, imagePath, uh);
  });
}

Result writeImage(link::SerialLink& link, update::UpdateObserver& observer, const ImageInfo& info,
                  const Hooks& hooks) {
  return writeWith(link, observer, hooks, [&](update::UpdateObserver& o, const update::UpdateHooks& uh) {
    // With a snapshot, the bytes inspected earlier are sent whatever has since happened to the
    // file. Without one, DownloadCode gets the path instead.
    if (!info.snapshot) return update::DownloadCode(link, o, info.path, uh);
    image::Image image(info.snapshot);
    return update::DownloadCode(link, o, image, uh);
  });
}

Result refused(const std::string& port, const ImageInfo& image) {
  Result r;
  r.port = port;
  r.outcome = Outcome::ImageRefused;
  r.caption = update::kCodeFail;
  r.detail = "image refused: " + image.refused;
  r.hint = imageHint(image.refused);
  return r;
}

Result noDeviceInRange() {
  Result r;
  r.port = scanRangeName();
  r.outcome = Outcome::NoDevice;
  r.caption = update::kCodeFail;
  r.detail = std::string(kNoAnswer) + " on " + scanRangeText();
  r.hint = noAnswerHint();
  return r;
}

// Replaces the general "no device" wording when the machine has no serial port at all. Results for
// a named port keep their own detail, and the ports are looked up only once the cheaper tests have
// passed.
void sayWhenNoSerialPorts(Result& r) {
  if (r.outcome != Outcome::NoDevice || r.port != scanRangeName() || !noSerialPorts()) return;
  r.detail = kNoPorts;
  r.hint = noPortsHint();
}

namespace {

// Hooks::unitImage refused the port's own image.
struct Refused {
  std::string detail;
};

// run() with its way of finding the device: find(trace) returns the probe
// of the port found (open) or why none was.
Result runFound(link::SerialLink& link, const std::string& name,
                const std::function<Probe(std::optional<link::PortTrace>&)>& find, const ImageInfo& image,
                const Hooks& hooks) {
  // A refused image ends the job before the link is touched, so no device is disturbed for it.
  if (!image.refused.empty()) return refused(name, image);
  Result r;
  r.port = name;
  // The failure caption stands for every way out that does not reach the update; a finished update
  // brings its own.
  r.caption = update::kCodeFail;
  // Declared outside the try block because the link keeps a pointer to it until setTrace(nullptr)
  // below.
  std::optional<link::PortTrace> trace;
  if (hooks.trace) {
    trace.emplace(*hooks.trace, name);
    link.setTrace(&*trace);
  }
  if (hooks.stop) link.setStopFlag(hooks.stop);

  try {
    link::suppressed([&] { link.discardInput(); });
    const Probe p = find(trace);
    r.port = p.port.given;
    r.device = p.device;
    if (!p.answered) {
      r.outcome = p.outcome();
      r.detail = p.detail;
      r.hint = p.hint;
    } else {
      // Holds the port's own image for as long as the reference to the image being sent is in use.
      std::optional<ImageInfo> own;
      std::string refuse;
      if (hooks.unitImage) own = hooks.unitImage(refuse);
      // Thrown so that a refusal leaves by the same path as the other failures, with the port
      // closed and the outcome traced.
      if (!refuse.empty()) throw Refused{refuse};
      const ImageInfo& sent = own ? *own : image;
      status(hooks, r.port, "configuring");
      JobObserver view;
      view.onBlocks = [&] { status(hooks, r.port, "", static_cast<int>(image.blocksTotal)); };
      // Progress named as the port was given (a path stays as written).
      Hooks writing = hooks;
      // The link may know the port by a different name than the one the user gave, so every
      // progress report is relabelled. The wrapper is installed only when someone listens, as an
      // empty onStatus is what tells the code below to stay quiet.
      if (hooks.onStatus)
        writing.onStatus = [&](const Status& s) {
          Status named = s;
          named.port = r.port;
          hooks.onStatus(named);
        };
      const Result w = writeImage(link, view, sent, writing);
      r.updateRan = true;
      r.update = w.update;
      r.outcome = w.outcome;
      r.caption = w.caption;
      // The first trimming used the link's name for the port; this one removes the name as it was
      // given, which can differ.
      r.detail = withoutPortName(w.detail, r.port);
      r.hint = w.hint;
    }
  } catch (const Refused& why) {
    r.outcome = Outcome::ImageRefused;
    r.detail = why.detail;
  } catch (const link::StopRequested&) {
    r.outcome = Outcome::Interrupted;
    r.detail = "interrupted before the update";
  } catch (const link::ProgramEnding&) {
    r.outcome = Outcome::Interrupted;
    r.detail = "interrupted before the update";
  } catch (const link::LinkError& e) {
    r.outcome = Outcome::LinkFailed;
    r.detail = withoutPortName(e.what(), r.port);
    r.hint = updateHint(update::Result{});  // a link that failed
  }
  link.closePort();
  // The outcome has to be traced before the trace is detached, and detaching has to precede the
  // return, which destroys the trace object.
  traceOutcome(link, r);
  link.setTrace(nullptr);
  return r;
}

}  // namespace

// A search reports its progress under the name of the scan range, while the trace is renamed to
// each port as it is tried. A given port keeps its own name in both.
Result run(link::SerialLink& link, Find find, const PortSpec& port, const ImageInfo& image, const Hooks& hooks) {
  const std::string name = find == Find::First ? scanRangeName() : port.given;
  return runFound(
      link, name,
      [&](std::optional<link::PortTrace>& trace) {
        if (find == Find::First)
          return walk(link, [&](const std::string& com) {
            if (trace) trace->setPort(com);
            status(hooks, name, "scanning " + com);
          });
        status(hooks, name, "probing");
        return probe(link, port);
      },
      image, hooks);
}

// Like run with Find::First, but over the listed ports in their order instead of the whole scan
// range.
Result runFirstOf(link::SerialLink& link, const std::vector<PortSpec>& among, const ImageInfo& image,
                  const Hooks& hooks) {
  const std::string name = scanRangeName();
  return runFound(
      link, name,
      [&](std::optional<link::PortTrace>& trace) {
        return walkAmong(link, among, [&](const std::string& com) {
          if (trace) trace->setPort(com);
          status(hooks, name, "scanning " + com);
        });
      },
      image, hooks);
}

}  // namespace vt::job
