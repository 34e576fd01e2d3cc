#pragma once
// What runs behind a published port and what it traces: the trace to replay
// (--replay) and the trace to write (--trace), read and opened before
// anything is published; the device of a port; the notes and the summary a
// device has for its operator.

#include <memory>
#include <string>

#include "sim/PortDevice.h"
#include "sim/TraceText.h"
#include "sim/program/Options.h"

namespace vt::sim {

// Reads the trace to replay and opens the trace to write, so that both fail
// before anything is published. Returns 0 or the exit code.
int prepareReplayAndTrace(Options& o);

// The device behind a port: the model, or the replay of the trace. A board
// put in with --control (`inserted`) is a boot loader that has just
// started: the model takes blocks only after its handshake and items
// (SimConfig::blocksNeedSession). A board published from the start takes
// every block, so that a block on its own can be tried against it.
std::unique_ptr<PortDevice> makeDevice(const Options& o, bool inserted);

// The trace of one published port (none without --trace); its first lines
// say that the device wrote it and which terminal it published.
std::unique_ptr<TraceWriter> makePortTrace(const Options& o, int number, const std::string& device);

// What a device has to say (a replay's deviation) goes to standard error.
void reportNotes(int number, PortDevice& device);

// At the end: how far a replay went (nothing for the model).
void reportReplayEnd(int number, const PortDevice* device);

// At the end: whether every line of the trace was written (a message if not).
bool traceComplete(const Options& o);

}  // namespace vt::sim
