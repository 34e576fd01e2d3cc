#pragma once
// The commands of veltrane-flash. Each takes its arguments after the command
// name and returns the exit code.

#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

namespace vt::cli {

// Set by SIGINT or SIGTERM; every yield of a command on the main thread
// then ends it as interrupted.
std::atomic<bool>& stopRequested();
// Set by the command when the first signal asks it to finish what runs
// (the station): that signal sets softStopRequested, the second
// stopRequested, a third ends the program at once.
std::atomic<bool>& gracefulStop();
std::atomic<bool>& softStopRequested();
// The write end of the pipe through which a signal wakes the event loop of
// `write` (-1: none).
std::atomic<int>& signalPipe();

// Calls `onSignal` on the event loop after each stop signal (SIGINT,
// SIGTERM, SIGHUP; Ctrl-C, Ctrl-Break or a closed console on Windows), for
// as long as it lives. On POSIX through signalPipe(); on Windows, where the
// console's handler runs on a thread of its own, it looks at the flags ten
// times a second.
class StopNotifier {
 public:
  explicit StopNotifier(std::function<void()> onSignal);
  ~StopNotifier();
  StopNotifier(const StopNotifier&) = delete;
  StopNotifier& operator=(const StopNotifier&) = delete;
  // False when it could not be set up (no pipe).
  bool ok() const { return ok_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

int runInfo(const QStringList& args);
int runPorts(const QStringList& args);
int runScan(const QStringList& args);
int runWrite(const QStringList& args);
int runPins(const QStringList& args);
int runDeviceId(const QStringList& args);
int runSend70(const QStringList& args);
int runPack(const QStringList& args);
int runStation(const QStringList& args);
int runRecords(const QStringList& args);
int runConfig(const QStringList& args);

// The text of `veltrane-flash --help`.
QString mainHelp();

}  // namespace vt::cli
