#pragma once
// The simulator's clock and its one wait.

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <vector>

namespace vt::sim {

// Microseconds since the first call (monotonic).
std::uint64_t nowUs();

// Waits for the descriptors, the timeout (none: forever) or a signal, with
// the given signal mask in force while waiting. As poll().
int waitEvents(std::vector<pollfd>& fds, const timespec* timeout, const sigset_t* mask);

}  // namespace vt::sim
