// veltrane-sim: boot-loader devices on pseudo-terminals.
//
// Each --com N publishes a pseudo-terminal as the symbolic link DIR/COMN and
// runs a BootLoaderSim behind it in real time; --silent N and --absent N
// publish one that takes every byte and never answers. With --control the
// program plays a fixture whose boards are inserted and removed and whose
// ports are unplugged and plugged by commands on stdin (Control.h). The
// program keeps a slave descriptor of every terminal open itself, so the
// master never sees a hang-up while the program under test closes and
// reopens the port. It prints one line,
// "veltrane-sim: COM3, COM4 ready in DIR", when the ports are published, and
// ends on SIGINT, SIGTERM or SIGHUP (or when stdin closes, with
// --exit-on-eof): it writes the output files, removes the links it created
// and exits with 0.
//
// Publishing. While it runs the program holds an exclusive lock (flock) on
// DIR/.COMN.lock for every port it publishes; a second simulator asked for
// the same COMN finds the lock taken and refuses with exit code 1, leaving
// the first one's link alone. A link without a live lock holder (a simulator
// that crashed) is replaced: the target of a link proves nothing, as
// pseudo-terminal numbers are reused. A link is made under a temporary name
// and renamed into place, so COMN is never missing or half made.
//
// Bounds. A host that writes faster than the modelled wire overruns the
// device's receive backlog (BootLoaderSim); reply bytes that the host does
// not read pile up to at most kMaxPending bytes (PublishedPort.h); the frame
// log is capped. What is dropped is counted and reported on stderr, at most
// once a second.
//
// With --replay TRACE each --com device answers as the device of a recorded
// trace did (sim/ReplayDevice.h); with --trace FILE the program writes the
// wire trace of its own side.
//
// The parts: Options (the command line), DeviceSetup (replay and trace),
// PortLock (publishing), PublishedPort (a terminal, its link and its
// device), Loop (the wait and the signals), Outputs (the files written at
// the end) and SampleImage (--write-image).

#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <filesystem>
#include <iostream>
#include <vector>

#include "sim/program/Clock.h"
#include "sim/program/Control.h"
#include "sim/program/DeviceSetup.h"
#include "sim/program/Loop.h"
#include "sim/program/Options.h"
#include "sim/program/Outputs.h"
#include "sim/program/PublishedPort.h"
#include "sim/program/SampleImage.h"

namespace fs = std::filesystem;
using namespace vt::sim;

namespace {

// Locks every port first, so that a refusal publishes nothing, then
// publishes them. False (nothing left published) when one fails.
bool publishAll(std::vector<Port>& ports, const Options& o) {
  for (Port& p : ports) {
    if (!p.lock.take(o.dir, p.name())) {
      for (Port& q : ports) closePort(q);
      return false;
    }
  }
  for (Port& p : ports) {
    if (!openPort(p, o.dir)) {
      for (Port& q : ports) closePort(q);
      return false;
    }
  }
  for (Port& p : ports) p.trace = makePortTrace(o, p.number, p.slavePath);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  ParseResult what = ParseResult::Run;
  if (int rc = parseArgs(argc, argv, o, &what); rc != 0) return rc;
  if (what == ParseResult::Version) {
    std::cout << "veltrane-sim " VELTRANE_VERSION "\n";
    return 0;
  }
  if (what == ParseResult::Help) {
    usage(std::cout);
    return 0;
  }
  if (int rc = prepareReplayAndTrace(o); rc != 0) return rc;

  if (!o.writeImage.empty()) {
    if (!writeSampleImage(o)) return 1;
    if (o.com.empty() && o.silent.empty() && o.absent.empty() && !o.control) return 0;
  }

#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL);  // pacing wants wake-ups within microseconds
#endif
  ::signal(SIGPIPE, SIG_IGN);
  catchStopSignals();

  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) {
    std::cerr << "veltrane-sim: cannot create " << o.dir << ": " << ec.message() << "\n";
    return 1;
  }

  std::vector<Port> ports;
  for (int n : o.com) {
    Port p;
    p.number = n;
    insertBoard(p, o, false);
    ports.push_back(std::move(p));
  }
  for (const auto* list : {&o.silent, &o.absent}) {
    for (int n : *list) {
      Port p;
      p.number = n;
      ports.push_back(std::move(p));
    }
  }
  if (!publishAll(ports, o)) return 1;
  {
    std::string names;
    for (const Port& p : ports) names += (names.empty() ? "" : ", ") + p.name();
    if (names.empty()) names = "no port";
    std::cout << "veltrane-sim: " << names << " ready in " << fs::absolute(o.dir, ec).string() << std::endl;
  }

  runLoop(ports, o);

  for (Port& p : ports) reportDrops(p, nowUs(), true);
  const bool written = writeOutputs(o, ports);
  for (Port& p : ports) {
    reportReplayEnd(p.number, p.device.get());
    if (p.trace && p.master >= 0) p.trace->event("close");
  }
  for (Port& p : ports) closePort(p);
  return written && traceComplete(o) ? 0 : 1;
}
