#pragma once
// One run of the station window, from its command line to its exit code:
// the options read through the station's table, the image checked, the
// record store and the trace opened, then the board, the window and the
// station wired together. veltrane-station's main runs it; tests drive it
// in their own process.

#include <QCommandLineParser>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

#include "cli/StationStart.h"
#include "station/Station.h"
#include "stationwin/StationBoard.h"
#include "stationwin/StationWindow.h"
#include "stationwin/WindowStation.h"

namespace vt::stationwin {

// The program's options: the station's table, --bell, --help, --version.
void addOptions(QCommandLineParser& p);
// Parses `args` (the program's name first) as veltrane-flash station does:
// false with the usage error's words ("unknown option '--x'"), also for a
// rate other than the boot loader's and for --verify.
bool parseArguments(QCommandLineParser& p, const QStringList& args, std::string& why);
// The station's settings from the parsed arguments: nullopt with the usage
// error's words, as veltrane-flash station says them.
std::optional<station::Settings> readArguments(const QCommandLineParser& p, std::string& why);

class StationApp {
 public:
  StationApp();
  ~StationApp();

  // Reads the arguments (the program's name first) and opens what the
  // station needs. False with `code` (the exit code) and `why` (one line);
  // A usage error is the caller's to tell (with a pointer to --help,
  // usageError()); the rest has been said on standard error or output, as
  // the command line says it.
  bool prepare(const QStringList& args, int& code, std::string& why);
  bool usageError() const { return usageError_; }
  // Shows the window and starts the station.
  void start();
  // Stop (the first or, when already stopping, the second), as the button.
  void stop();

  StationBoard& board() { return board_; }
  StationWindow& window() { return *window_; }
  station::Station& station() { return *station_; }
  // The station's exit code once it has ended.
  int exitCode() const;

 private:
  bool usageError_ = false;
  StationBoard board_;
  cli::StationResources opened_;
  std::unique_ptr<WindowStation> view_;
  std::unique_ptr<StationWindow> window_;
  std::unique_ptr<station::Station> station_;
};

}  // namespace vt::stationwin
