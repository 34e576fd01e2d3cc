#include "sim/program/DeviceSetup.h"

#include <filesystem>
#include <iostream>
#include <vector>

#include "sim/ReplayDevice.h"
#include "sim/program/Clock.h"

namespace fs = std::filesystem;

namespace vt::sim {

// Reads the trace to replay and opens the trace to write, so that both fail
// before anything is published. Returns 0 or the exit code.
int prepareReplayAndTrace(Options& o) {
  if (o.replay.empty() && (!o.portOfTrace.empty() || o.lenient)) {
    std::cerr << "veltrane-sim: --port-of-trace and --lenient go with --replay\n";
    return 2;
  }
  if (!o.replay.empty()) {
    if (o.com.empty() && !o.control) {
      std::cerr << "veltrane-sim: --replay needs a device (--com N, or --control)\n";
      return 2;
    }
    std::string err;
    std::vector<std::string> warnings;
    auto trace = readTraceFile(o.replay, &err, TraceReadOptions{TraceLimits{}, o.lenient}, &warnings);
    if (!trace) {
      std::cerr << "veltrane-sim: cannot read the trace " << o.replay << ": " << err << "\n";
      return 2;
    }
    for (const std::string& w : warnings) std::cerr << "veltrane-sim: " << o.replay << ": warning: " << w << "\n";
    auto port = replayPort(*trace, o.portOfTrace, &err);
    if (!port) {
      std::cerr << "veltrane-sim: " << o.replay << ": " << err
                << (o.portOfTrace.empty() ? " with --port-of-trace" : "") << "\n";
      return 2;
    }
    o.replayTrace = std::make_shared<const Trace>(std::move(*trace));
    o.replayPort = *port;
  }
  if (!o.trace.empty()) {
    o.traceFile = std::make_shared<std::ofstream>(o.trace, std::ios::trunc);
    if (!*o.traceFile) {
      std::cerr << "veltrane-sim: cannot write the trace " << o.trace << "\n";
      return 2;
    }
  }
  return 0;
}

// The device behind a --com port: the model, or the replay of the trace.
std::unique_ptr<PortDevice> makeDevice(const Options& o, bool inserted) {
  if (!o.replayTrace) {
    SimConfig config = o.config;
    config.blocksNeedSession = inserted;
    return std::make_unique<ModelDevice>(std::move(config));
  }
  return std::make_unique<ReplayDevice>(*o.replayTrace,
                                                 ReplayDevice::Options{o.replayPort, o.lenient, o.config});
}

// The trace of one published port (none without --trace); its first lines
// say that the device wrote it and which terminal it published.
std::unique_ptr<TraceWriter> makePortTrace(const Options& o, int number, const std::string& device) {
  if (!o.traceFile) return nullptr;
  auto file = o.traceFile;
  auto t = std::make_unique<TraceWriter>("COM" + std::to_string(number), nowUs,
                                                  [file](const std::string& line) { *file << line << std::flush; });
  t->event("side device");
  t->event("open " + device);
  return t;
}

// What a device has to say (a replay's deviation) goes to standard error.
void reportNotes(int number, PortDevice& device) {
  for (const std::string& note : device.takeNotes()) std::cerr << "veltrane-sim: COM" << number << ": " << note << "\n";
}

// At the end: whether every line of the trace was written.
bool traceComplete(const Options& o) {
  if (!o.traceFile) return true;
  o.traceFile->flush();
  if (*o.traceFile) return true;
  std::cerr << "veltrane-sim: the trace " << o.trace << " could not be written completely\n";
  return false;
}

// At the end: how far each replay went.
void reportReplayEnd(int number, const PortDevice* device) {
  if (auto r = dynamic_cast<const ReplayDevice*>(device))
    std::cerr << "veltrane-sim: COM" << number << ": " << r->summary() << "\n";
}

}  // namespace vt::sim
