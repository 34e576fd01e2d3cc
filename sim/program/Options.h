#pragma once
// The command line of veltrane-sim.

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sim/BootLoaderSim.h"

namespace vt::sim {

struct Trace;

struct Options {
  std::string dir;
  std::vector<int> com;     // ports with a device behind them
  std::vector<int> silent;  // ports that never answer
  std::vector<int> absent;  // ports with no board (yet)
  bool control = false;     // fixture commands on stdin
  SimConfig config;
  std::string memoryOut;  // %n: the COM number, %u: the board's number
  std::string framesOut;
  std::string writeImage;
  std::uint32_t imageStart = 0x1000;
  std::uint32_t imageEnd = 0x4FFF;
  bool exitOnEof = false;
  // --replay, --port-of-trace, --lenient, --trace
  std::string replay;
  std::string portOfTrace;
  bool lenient = false;
  std::string trace;

  // Prepared from the options before anything is published (DeviceSetup.h).
  std::shared_ptr<const Trace> replayTrace;  // the trace read
  std::string replayPort;                    // the port of the trace
  std::shared_ptr<std::ofstream> traceFile;  // the trace opened
};

// The port whose memory --memory-out names when its name has no %n: the
// first --com, else the first port published.
int firstPort(const Options& o);

enum class ParseResult { Run, Help, Version };

// Reads the arguments into `o` (pacing on unless told otherwise). Returns 0
// with the result in *what, or the exit code after a message on stderr.
int parseArgs(int argc, char** argv, Options& o, ParseResult* what);

void usage(std::ostream& os);

}  // namespace vt::sim
