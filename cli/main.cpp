// veltrane-flash: the command-line front end. QtCore, QtSerialPort and QtSql;
// it runs without a display.

#include <QCoreApplication>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Result.h"
#include "link/TraceFile.h"
#include "link/PlatformBackend.h"
#include "station/Configuration.h"

namespace {

#ifdef _WIN32
std::atomic<int> gSignals{0};

// Ctrl-C, Ctrl-Break, a closed console: as SIGINT, SIGTERM and SIGHUP
// elsewhere. The handler runs on a thread of its own; the command sees the
// flags (StopNotifier looks at them on its loop).
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const bool graceful = vt::cli::gracefulStop().load();
  const int n = gSignals.fetch_add(1);
  if (n >= (graceful ? 2 : 1)) ExitProcess(vt::job::kExitInterrupted);
  if (graceful && n == 0)
    vt::cli::softStopRequested().store(true);
  else
    vt::cli::stopRequested().store(true);
  return TRUE;
}

void holdStandardStreams() {}
#else
volatile sig_atomic_t gSignals = 0;

// SIGINT, SIGTERM, SIGHUP: the running command stops at its next step; a
// second one ends the program at once. A command that finishes softly (the
// station) takes the first as "start nothing new", the second as the stop.
void onSignal(int) {
  const bool graceful = vt::cli::gracefulStop().load();
  if (gSignals >= (graceful ? 2 : 1)) _exit(vt::job::kExitInterrupted);
  gSignals = gSignals + 1;
  if (graceful && gSignals == 1)
    vt::cli::softStopRequested().store(true);
  else
    vt::cli::stopRequested().store(true);
  const int fd = vt::cli::signalPipe().load();
  if (fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
}

// A standard stream that is closed gets /dev/null, so that no file or port
// the program opens later takes its number; standard output is opened
// read-only, so that writing a result line there fails and is reported.
void holdStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

#endif

// The result lines could not all be written: the code of a command that
// succeeded becomes kExitIncomplete; the reason goes to standard error.
int withOutput(int code) {
  const std::string why = vt::cli::stdoutFailure();
  if (why.empty()) return code;
  vt::cli::err("the result could not be written to standard output: " + why);
  return code == vt::job::kExitOk ? vt::job::kExitIncomplete : code;
}

int runCommand(const QStringList& args) {
  if (args.isEmpty()) {
    std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stderr);
    return vt::job::kExitUsage;
  }
  QString cmd = args.first();
  const auto mainHelp = [] {
    vt::cli::out(vt::cli::mainHelp().chopped(1).toStdString());
    return vt::job::kExitOk;
  };
  if (cmd == QLatin1String("--help") || cmd == QLatin1String("-h")) return mainHelp();
  if (cmd == QLatin1String("--version") || cmd == QLatin1String("-v")) {
    vt::cli::out("veltrane-flash " VELTRANE_VERSION);
    return vt::job::kExitOk;
  }
  // Options common to the commands may come first.
  const auto ordered = vt::cli::commandFirst(args);
  if (!ordered) return vt::job::kExitUsage;
  cmd = ordered->first();
  QStringList rest = ordered->mid(1);
  // `help COMMAND` is `COMMAND --help`.
  if (cmd == QLatin1String("help")) {
    const auto named = std::find_if(rest.begin(), rest.end(), [](const QString& a) { return !a.startsWith('-'); });
    // `help` alone and `help help`: the program's own help.
    if (named == rest.end() || *named == QLatin1String("help")) return mainHelp();
    cmd = *named;
    rest = QStringList{QStringLiteral("--help")};
  }
  if (cmd == QLatin1String("info")) return vt::cli::runInfo(rest);
  if (cmd == QLatin1String("ports")) return vt::cli::runPorts(rest);
  if (cmd == QLatin1String("scan")) return vt::cli::runScan(rest);
  // write and station take what the command line leaves open from the
  // configuration file (not for their --help).
  if ((cmd == QLatin1String("write") || cmd == QLatin1String("station")) && !rest.contains(QLatin1String("--help")) &&
      !rest.contains(QLatin1String("-h"))) {
    std::string why;
    const auto withFile = vt::station::withConfig(cmd.toStdString(), rest, why);
    if (!withFile) {
      vt::cli::err(why);
      return vt::job::kExitUsage;
    }
    rest = *withFile;
  }
  if (cmd == QLatin1String("write")) return vt::cli::runWrite(rest);
  if (cmd == QLatin1String("pins")) return vt::cli::runPins(rest);
  if (cmd == QLatin1String("device-id")) return vt::cli::runDeviceId(rest);
  if (cmd == QLatin1String("send70")) return vt::cli::runSend70(rest);
  if (cmd == QLatin1String("station")) return vt::cli::runStation(rest);
  if (cmd == QLatin1String("records")) return vt::cli::runRecords(rest);
  if (cmd == QLatin1String("pack")) return vt::cli::runPack(rest);
  if (cmd == QLatin1String("config")) return vt::cli::runConfig(rest);
  vt::cli::err("unknown command '" + vt::cli::bytesOf(cmd) + "'; see `veltrane-flash --help`");
  return vt::job::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardStreams();
  (void)vt::cli::stopRequested();  // created before any signal can come
  (void)vt::cli::signalPipe();
  (void)vt::cli::gracefulStop();
  (void)vt::cli::softStopRequested();
  // A relative port folder means the one under the folder the program
  // started in.
  vt::link::makeComDirAbsolute();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("veltrane-flash"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELTRANE_VERSION));

#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail (and the trace say so) instead of
  // ending the program in the middle of a transfer.
  ::signal(SIGXFSZ, SIG_IGN);
#endif

#ifdef _WIN32
  // The wide-character command line (Qt builds arguments() from
  // GetCommandLineW): a name with any letter reaches the command whole, and
  // every file name goes on as UTF-8, widened again where it is opened.
  const QStringList args = QCoreApplication::arguments();
#else
  // The arguments keep their bytes: file names need not be UTF-8.
  const QStringList args = vt::cli::argumentsOf(argc, argv);
#endif
  // Once they are read, a password in a URL is gone from what others can
  // see of the program's arguments.
  vt::cli::hidePasswords(argc, argv);
  int rc = vt::job::kExitUsage;
  try {
    rc = withOutput(runCommand(args.mid(1)));
  } catch (const std::exception& e) {
    // Nothing may end the program without its reason (std::terminate).
    vt::cli::err(std::string("cannot go on: ") + e.what());
  }
  // A signal wins over every other code.
  const int code = vt::cli::stopRequested().load() ? vt::job::kExitInterrupted : rc;
#ifdef _WIN32
  // Everything the command opened is closed and its output written; the
  // end stops here, without the libraries' shutdown, which after a write on
  // several ports at once can hang (seen under Wine: the results printed,
  // the process never gone).
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  return code;
}
