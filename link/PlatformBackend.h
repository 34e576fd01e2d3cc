#pragma once
// The one place that picks the backend a real port runs on: Qt's serial
// port on Linux and macOS, the Win32 control of link/win in the Windows
// build. Everything that opens a real port in a thread of its own (job's
// port threads, the station's slots, the command line's port commands) takes
// its backend from here, so no caller names a backend.

#include <memory>

#include "link/Backend.h"

namespace vt::link {

// A backend for the calling thread: its serial control, timers and events
// belong to the thread that calls this and must stay there.
std::unique_ptr<Backend> makePlatformBackend();

}  // namespace vt::link
