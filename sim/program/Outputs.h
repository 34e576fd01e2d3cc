#pragma once
// What veltrane-sim writes at the end: the memory of the devices
// (--memory-out) and the frames they received (--frames-out).

#include <optional>
#include <string>
#include <vector>

#include "sim/program/Options.h"
#include "sim/program/PublishedPort.h"

namespace vt::sim {

// The memory file of the port's current (or last) board, as --memory-out
// names it: %n the COM number, %u the board's number on the port. Nothing
// without --memory-out, or when its name has no %n and the port is not the
// first (firstPort).
std::optional<std::string> memoryPath(const Options& o, const Port& p);

// Writes the memory file of the port's board (an empty file without one).
// False, with a message on stderr, when it could not be written.
bool writeBoardMemory(const Options& o, const Port& p);

// At the end: the memory of every board in place and the frames file.
// False, with a message on stderr, when a file could not be written.
bool writeOutputs(const Options& o, const std::vector<Port>& ports);

}  // namespace vt::sim
