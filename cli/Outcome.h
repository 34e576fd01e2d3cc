#pragma once
// Outcomes of veltrane-flash as scripts see them: exit codes and the JSON
// outcome names.

#include <string>

#include "update/CodeUpdate.h"

namespace vt::cli {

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
  kExitInterrupted = 130,
};

// The outcome of one port of `write`: the update's own outcomes plus the
// one that ends before it (no port, or no device behind it).
enum class PortOutcome {
  Ok,
  ImageRefused,
  NoDevice,
  NoHandshake,
  ConfigFailed,
  StartAddressFailed,
  EndAddressFailed,
  TransferFailed,
  ClosingFailed,
  LinkFailed,
  Interrupted,
};

PortOutcome portOutcome(update::Outcome o);
int exitCodeOf(PortOutcome o);
const char* outcomeName(PortOutcome o);

// The exit-code table of --help and the README.
const char* exitCodeHelp();

}  // namespace vt::cli
