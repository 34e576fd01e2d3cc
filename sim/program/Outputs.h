#pragma once
// What veltrane-sim writes at the end: the memory of the devices
// (--memory-out) and the frames they received (--frames-out).

#include <vector>

#include "sim/program/Options.h"
#include "sim/program/PublishedPort.h"

namespace vt::sim {

// False, with a message on stderr, when a file could not be written.
bool writeOutputs(const Options& o, const std::vector<Port>& ports);

}  // namespace vt::sim
