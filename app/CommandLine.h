#pragma once
// The window's command line, read before Qt is started: --help and
// --version are answered without a display, Qt's own options pass through
// to Qt, and anything else is a usage error.

#include <string>
#include <vector>

namespace vt::app {

struct WindowArgs {
  enum class Action { Run, Help, Version, Usage };
  Action action = Action::Run;
  std::string error;  // for Usage: what was wrong
};

// args without the program name.
WindowArgs parseWindowArgs(const std::vector<std::string>& args);

// The text of `veltrane --help`.
const char* windowHelp();

}  // namespace vt::app
