#pragma once
// The job: find the device, write the image, report. Every front end (the
// window, veltrane-flash, a station or a small service) runs it through this
// header; none walks the scan's ports, computes a rate or names an outcome
// itself.
//
//   Finding a device (the link must belong to the calling thread):
//     probe(link, port)      open one port for the protocol and probe it;
//                            the port stays open when it opened
//     findFirst(link, hooks) COM1 to COM15 in this order, the first that
//                            answers (stays open), as Auto Scan walks them
//     probeAll(candidates)   every candidate at the same time, one
//                            PortThread per port; the ports are closed
//                            again; results in the order given
//   Writing:
//     writeImage(link, view, image, hooks)  the whole update on the port the
//                            link holds open (after a probe), as a Result;
//                            only ProgramEnding passes (the window is closing)
//     run(link, find, port, image, hooks)   find + write as one call: opens
//                            or scans, probes, writes, closes, traces the
//                            outcome; never throws (a stop or the program's
//                            end is Interrupted)
//     writeAll(targets, image, hooks)  (job/WriteAll.h) several ports at
//                            once, one PortThread each
//
// A front end that writes one port (the application object first: the
// port's timers and notifiers run on its thread's event dispatcher, and
// without one the first wait never ends):
//     QCoreApplication app(argc, argv);
//     auto backend = link::makePlatformBackend();  link::SerialLink link(*backend);
//     const job::ImageInfo image = job::inspectImage(path);
//     const job::Result r = job::run(link, job::Find::Given, *job::parsePortSpec("COM3", why), image, {});
//     std::printf("%s: %s %s\n", r.port.c_str(), r.outcomeName(), r.detail.c_str());
//     return r.exitCode();
//
// Nothing here keeps global or static state: jobs on different links run in
// different threads at the same time (one link per thread).

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/ImageInfo.h"
#include "job/Ports.h"
#include "job/Result.h"
#include "link/SerialLink.h"
#include "link/TraceFile.h"
#include "update/CodeUpdate.h"

namespace vt::job {

struct Hooks {
  // Phases and block progress, called on the job's thread after every
  // acknowledged block and every resend (a front end thins them out).
  std::function<void(const Status&)> onStatus;
  // A stop request from any thread: the job ends at its next step as
  // Interrupted.
  const std::atomic<bool>* stop = nullptr;
  // The wire trace: run() and probeAll() write the lines of their port to it.
  link::TraceFile* trace = nullptr;
  // run(): called once the device has answered, before anything of the
  // image is sent: the image this port sends instead of the one given (a
  // unit's own copy, with its serial number), or nullopt for the one given.
  // A text in `refuse` ends the job as ImageRefused with that detail.
  std::function<std::optional<ImageInfo>(std::string& refuse)> unitImage;
};

struct Probe {
  PortSpec port;
  bool opened = false;
  bool answered = false;
  bool interrupted = false;  // probeAll: a stop came first
  std::string device;        // the system device opened ("" when not opened)
  std::string detail;        // why not: the open error or no answer
  std::string hint;          // what to try (how to get access, the ports there are, ...)
  Outcome outcome() const;   // Ok, PortUnavailable, NoDevice or Interrupted
};

// "no device answered the probe"
extern const char kNoAnswer[];

Probe probe(link::SerialLink& link, const PortSpec& port);
// The probe of the port found (answered), or of none: answered false, the
// port the scan's range name. `hooks.onStatus` sees "scanning COMn" first.
Probe findFirst(link::SerialLink& link, const Hooks& hooks = {});
// The same over the ports given (COMn), in their order: the scan narrowed
// by --port-filter.
Probe findFirst(link::SerialLink& link, const std::vector<PortSpec>& among, const Hooks& hooks = {});
std::vector<Probe> probeAll(const std::vector<PortSpec>& candidates, const Hooks& hooks = {});

// The image opened afresh at imagePath (the window: one open per Download
// Code), or the snapshot of an image checked by inspectImage.
Result writeImage(link::SerialLink& link, update::UpdateObserver& observer, const std::string& imagePath,
                  const Hooks& hooks = {});
Result writeImage(link::SerialLink& link, update::UpdateObserver& observer, const ImageInfo& image,
                  const Hooks& hooks = {});

// How run() chooses its port.
enum class Find {
  Given,  // the port given
  First,  // the first of COM1 to COM15 that answers (the port given is ignored)
};

// The job from end to end. An image that is refused (image.refused) ends it
// before any port is opened; otherwise the snapshot taken at the check is
// what is sent (one ImageInfo may feed several jobs at once). The trace (hooks.trace) carries the port's
// lines and ends with "outcome NAME".
Result run(link::SerialLink& link, Find find, const PortSpec& port, const ImageInfo& image, const Hooks& hooks = {});
// run() with Find::First over the ports given instead of COM1 to COM15.
Result runFirstOf(link::SerialLink& link, const std::vector<PortSpec>& among, const ImageInfo& image,
                  const Hooks& hooks = {});

// The trace's last line of a job: "outcome NAME". The one writer of that
// event (run(), the station's attempts, the window's Download Code).
void traceOutcome(link::SerialLink& link, const Result& r);
// The same for a port command's own outcome name ("ok", "failed").
void traceOutcome(link::SerialLink& link, const char* outcomeName);

// The result of a job that ended before a port was opened.
Result refused(const std::string& port, const ImageInfo& image);
Result noDeviceInRange();
// A scan of COM1 to COM15 that found no device (NoDevice, named by the
// scan's range) on a machine without any serial port says so instead
// (kNoPorts, noPortsHint()). For the front ends on the system's ports: a
// simulated world has ports the system does not list.
void sayWhenNoSerialPorts(Result& r);

}  // namespace vt::job
