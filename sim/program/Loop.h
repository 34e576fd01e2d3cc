#pragma once
// The loop of veltrane-sim: it waits for the host's bytes on every published
// port, hands them to the devices and writes the replies when their time
// has come, until a stop signal (SIGINT, SIGTERM, SIGHUP) arrives or, with
// --exit-on-eof, standard input closes. With --control it carries out the
// fixture commands of standard input between the waits (Control.h).

#include <vector>

#include "sim/program/Options.h"
#include "sim/program/PublishedPort.h"

namespace vt::sim {

// Blocks the stop signals outside the loop's wait, so that one that arrives
// while the loop works ends the wait at once. Call before publishing.
void catchStopSignals();

// Runs until a stop signal or, with o.exitOnEof, the end of stdin.
void runLoop(std::vector<Port>& ports, const Options& o);

}  // namespace vt::sim
