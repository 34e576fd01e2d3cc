#pragma once
// The per-user configuration file of write and the station: the defaults a
// user would otherwise type every time, in INI form.
//
//   # ~/.config/veltrane/veltrane-flash.conf
//   [common]
//   record = postgresql://station@db.line.local/line
//   station = line1-st3
//   [write]
//   port = COM3
//   [station]
//   port = COM3 COM4
//   retries = 1
//
// A key of [write] or [station] wins over the same key of [common]. What is
// in effect, from the highest: the command line, VELTRANE_PORT (for the
// port), the file, the built-in defaults. A port choice on the command line
// (--port, --scan, --all) replaces the file's port; an option given on the
// command line replaces the file's value of it (a repeatable one: all of
// them). The file is read before the command's own parser runs: its values
// become options in front of the command line's, so they meet the same
// checks.

#include <QStringList>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::station {

// One line "key = value" of the file.
struct ConfigEntry {
  std::string section;  // "common", "write", "station"
  std::string key;
  std::string value;    // trimmed; record and spool with a leading ~/ made the home folder
  int line = 0;
};

struct ConfigFile {
  std::string path;    // the file read or looked for ("" when VELTRANE_CONFIG is set empty: none)
  bool found = false;  // the file is there (a missing file: the built-in defaults)
  std::vector<ConfigEntry> entries;

  // The entry in effect for `command` ("write", "station"): its section's,
  // else [common]'s; nullptr for none (and for a key the command does not
  // take: retries of write).
  const ConfigEntry* find(std::string_view command, std::string_view key) const;
};

// The file: VELTRANE_CONFIG when it is set (set empty: no file at all);
// otherwise $XDG_CONFIG_HOME/veltrane/veltrane-flash.conf (~/.config when
// unset), on Windows %APPDATA%\veltrane\veltrane-flash.conf.
std::string configPath();

// Reads and checks the file at configPath(). A missing file is no error
// (unless VELTRANE_CONFIG names it). nullopt with one line in `why`, "FILE
// line N: ..." for an unknown section or key, a bad value, a key set twice,
// or a record URL with a password in it. The serial-number keys are checked
// as their options are, in the wording of the option: a --serial-first or
// --serial-last against the serial-format the file sets for the command
// (where it sets none, only the value's form: the command line may give
// any format), the range's order, and that a serial-list can be read.
std::optional<ConfigFile> readConfig(std::string& why);
// The text of a file (tests; `path` only names it), each value checked on
// its own: nothing here depends on another key or reads another file.
std::optional<ConfigFile> parseConfig(const std::string& path, const std::string& text, std::string& why);

// The keys of the file, in the order `config` shows them; `command`'s only
// when given ("write" has no retries).
std::vector<std::string> configKeys(std::string_view command = {});

// The arguments of `command` ("write" or "station"; veltrane-station is
// "station") with the file's values in front, as options, for what the
// arguments leave open. nullopt after a file that cannot be read or is
// wrong, with `why` (exit 2). The file's serial values are checked as
// readConfig checks them, but against what the command will use: the
// format the arguments give, else the file's, else the default one; a key
// the arguments give replaces the file's, which is then not checked.
std::optional<QStringList> withConfig(std::string_view command, const QStringList& args, std::string& why);
// The same with a file already read.
QStringList withConfig(std::string_view command, const QStringList& args, const ConfigFile& file);

// What is in effect for `command` when the command line gives nothing: a
// line per key, its value and where it comes from ("VELTRANE_PORT", "FILE
// line N [write]", "built-in default").
struct SettingInEffect {
  std::string key;
  std::string value;
  std::string source;
};
std::vector<SettingInEffect> settingsInEffect(std::string_view command, const ConfigFile& file);

}  // namespace vt::station
