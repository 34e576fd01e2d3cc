// veltrane-flash config: what the configuration file sets for write and the
// station, and where each value in effect comes from.

#include <algorithm>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Result.h"
#include "station/Configuration.h"

namespace vt::cli {

namespace {

// "a, b and c": the keys the file takes, from the configuration's own list.
std::string keyList() {
  // The names come from the configuration itself, so the help text below follows a change to that
  // list.
  const std::vector<std::string> keys = station::configKeys();
  std::string list;
  // The first key gets no separator, the last gets " and ", those between get ", ". Three keys a,
  // b, c give "a, b and c", two give "a and b". With one key i == 0 is tested first, so it stands
  // alone without "and".
  for (std::size_t i = 0; i < keys.size(); ++i)
    list += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
  return list;
}

}  // namespace

int runConfig(const QStringList& args) {
  // Kept in a named string because Parser receives only a pointer into it. Declared before parser,
  // it is destroyed after it.
  const std::string description =
      "What is in effect for write and station when the command line gives nothing, and where each value comes "
      "from: VELTRANE_PORT, the configuration file (its line and section) or the built-in default. The file: "
      "VELTRANE_CONFIG, else ~/.config/veltrane/veltrane-flash.conf (%APPDATA%\\veltrane\\veltrane-flash.conf on "
      "Windows), in INI form with the sections [common], [write] and [station] and the keys " +
      keyList() + ". Exit 0, or 2 when the file is wrong (the line that is).";
  Parser parser("config", description.c_str());
  parser.setExamples("  veltrane-flash config");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("config takes no arguments");
  std::string why;
  const auto file = station::readConfig(why);
  // A file that is simply not there doesn't end here: it comes back with found false, and the
  // defaults are shown.
  if (!file) {
    err(why);
    return job::kExitUsage;
  }
  if (file->path.empty())
    out("Configuration file: none (VELTRANE_CONFIG is set empty)");
  else
    out("Configuration file: " + file->path + (file->found ? "" : " (not there: the built-in defaults apply)"));
  for (const char* command : {"write", "station"}) {
    const auto settings = station::settingsInEffect(command, *file);
    // The widths are measured afresh for each command, so each table has its own columns. As they
    // are maxima, the subtractions below can't wrap under zero. With keyWidth 8, a key of 4
    // characters is followed by 8 - 4 + 2 = 6 spaces.
    std::size_t keyWidth = 0, valueWidth = 0;
    for (const auto& s : settings) {
      keyWidth = std::max(keyWidth, s.key.size());
      valueWidth = std::max(valueWidth, s.value.size());
    }
    out("");
    out(command);
    for (const auto& s : settings)
      out("  " + s.key + std::string(keyWidth - s.key.size() + 2, ' ') + s.value +
          std::string(valueWidth - s.value.size() + 2, ' ') + s.source);
  }
  return job::kExitOk;
}

}  // namespace vt::cli
