#pragma once
// How a job ends: one outcome list for every way (the update's outcomes plus
// the ones that end it before the update), its name and exit code, the
// detail text, and the figures a front end prints. The progress a job
// reports on the way, and the one rate and time-left computation.

#include <cstdint>
#include <string>

#include "update/CodeUpdate.h"

namespace vt::job {

// The outcome list is the update's: one list for every way a job ends.
using Outcome = update::Outcome;

// The exit codes of the command-line tools.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitImage = 3,
  kExitNoDevice = 4,
  kExitNoHandshake = 5,
  kExitConfig = 6,
  kExitStartAddress = 7,
  kExitEndAddress = 8,
  kExitTransfer = 9,
  kExitClosing = 10,
  kExitLink = 11,
  kExitNotConfirmed = 12,
  // Done, but its trace or a record could not be written completely (or
  // the result lines could not be written to standard output).
  kExitIncomplete = 13,
  kExitInterrupted = 130,
};

// The name scripts and traces see ("transfer_failed"). A port that cannot be
// opened and one where nothing answers are both "no_device", exit code 4.
const char* outcomeName(Outcome o);
int exitCode(Outcome o);

// Payload bytes a second and the time the remaining blocks take at that
// rate; both 0 until a block has been acknowledged.
struct Rate {
  double bytesPerSecond = 0;
  double secondsLeft = 0;
};
Rate rateOf(int blocksDone, int blocksTotal, std::uint32_t ms);
Rate rateOf(const update::Progress& p);

// What a job reports on its way: a phase ("scanning COM3", "probing",
// "configuring"), or, with an empty phase, the block transfer.
struct Status {
  std::string phase;
  int blocksDone = 0;
  int blocksTotal = 0;
  int resends = 0;
  std::uint32_t blockPhaseMs = 0;  // since the first block was written
  std::string port;  // the port it is on (the scan's range name while it scans)
  Rate rate() const { return rateOf(blocksDone, blocksTotal, blockPhaseMs); }
};

// The figures of a finished update.
struct Figures {
  int blocks = 0;        // acknowledged
  long long bytes = 0;   // their payload
  double seconds = 0;    // from the handshake to the result
  double averageBytesPerSecond = 0;  // bytes over seconds
  double bytesPerSecond = 0;         // over the block transfer alone (0: no block)
  int resends = 0;
};

struct Result {
  Outcome outcome = Outcome::LinkFailed;
  std::string port;    // "COM3", the path as given, or the scan's range name
  std::string device;  // the system device opened ("" unknown)
  std::string caption;  // the window's result line text
  std::string detail;   // what failed, in words ("" on success)
  std::string hint;     // what to try next, in a few words ("" when there is nothing to say)
  bool updateRan = false;  // `update` holds the update's result
  update::Result update;

  bool ok() const { return outcome == Outcome::Ok; }
  const char* outcomeName() const { return job::outcomeName(outcome); }
  int exitCode() const { return job::exitCode(outcome); }
  Figures figures() const;  // zeros when the update did not run
};

// The result line of one port, as `write` and the station print it:
// "COM3: Uart Update Code OK (512 blocks, 65536 bytes in 6.71 s, 9.8 KB/s,
// 0 resends)", or the caption, the detail and the hint of a failure.
// `traceFailure`: why the trace is incomplete ("" while it is whole).
std::string resultLine(const Result& r, const std::string& traceFailure = {});

}  // namespace vt::job
