/*
 * Sorts the window program's arguments into run, help, version or usage error without calling Qt.
 * The parser walks the list once from left to right, and a help option or a fault ends the walk at
 * once. A version option only sets the action and lets the walk go on. Qt's options are recognised
 * by two name tables and skipped, leaving no mark in the result.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vt::app {

namespace {

// The options QGuiApplication, QApplication and the platform plugins read
// themselves. Qt takes each with one dash or two.
constexpr std::array<std::string_view, 16> kQtWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowicon",
    "qwindowtitle", "title", "session", "style", "stylesheet", "display", "name", "visual", "qmljsdebugger"};
constexpr std::array<std::string_view, 5> kQtFlags = {"reverse", "widgetcount", "testability", "nograb", "dograb"};

// Exact, case-sensitive match: a shortened option name is not found.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

WindowArgs parseWindowArgs(const std::vector<std::string>& args) {
  WindowArgs r;
  // Overwrites an action already set, so --version followed by a fault ends as Usage.
  auto usage = [&](std::string why) {
    r.action = WindowArgs::Action::Usage;
    r.error = std::move(why);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h" || a == "-?") return WindowArgs{WindowArgs::Action::Help, {}};
    if (a == "--version" || a == "-v") {
      r.action = WindowArgs::Action::Version;
      continue;  // a later --help or fault still counts
    }
    // An empty argument and a lone dash stop here too, which keeps the read of a[1] below in
    // range.
    if (a.size() < 2 || a[0] != '-')
      return usage("unexpected argument '" + a + "': the window takes no files (open one with File > Oepn, "
                   "Ctrl+O, or drop it on the window)");
    std::string_view name(a);
    name.remove_prefix(a[1] == '-' ? 2 : 1);
    const std::size_t eq = name.find('=');
    const bool inlineValue = eq != std::string_view::npos;
    if (inlineValue) name = name.substr(0, eq);
    if (among(kQtWithValue, name)) {
      // For "-style fusion" the increment steps over fusion. The value is not examined, so --help
      // in that place is swallowed. With "-style=fusion" the short circuit leaves i alone.
      if (!inlineValue && ++i >= args.size()) return usage("option '" + a + "' needs a value");
      continue;
    }
    // A flag takes no value: -reverse=1 falls through to the usage error.
    if (among(kQtFlags, name) && !inlineValue) continue;
    return usage("unknown option '" + a + "'");
  }
  return r;
}

// The four recent images repeat kRecentImages in app/Form1Files.cpp; change both together.
const char* windowHelp() {
  return "Usage: veltrane [-h | --help] [-v | --version] [Qt options]\n"
         "The window that writes a firmware image into a device through its UART boot loader:\n"
         "  1. File > Oepn (Ctrl+O, or drop the file on the window) chooses the image;\n"
         "     \"Oepn\" is the menu's own spelling. File also lists the last four images.\n"
         "  2. Auto Scan finds the device on COM1 to COM15.\n"
         "  3. Download Code writes the image; the result line turns red with the outcome.\n"
         "\n"
         "Options:\n"
         "  -h, --help     this text\n"
         "  -v, --version  the version\n"
         "Qt's own options are accepted, among them -platform NAME, -style NAME,\n"
         "-stylesheet FILE, -qwindowgeometry WxH+X+Y, -reverse.\n"
         "\n"
         "Environment:\n"
         "  VELTRANE_COM_DIR  a folder whose entries COM1, COM2, ... are the ports\n"
         "  VELTRANE_TRACE    a file for the wire trace of the session\n"
         "\n"
         "The same from a terminal or a script: veltrane-flash --help. Exit codes: 0, and\n"
         "2 for a usage error or when there is no display.\n";
}

}  // namespace vt::app
