// veltrane-flash: the command-line front end. QtCore and QtSerialPort only;
// it runs without a display.

#include <QCoreApplication>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "cli/Commands.h"
#include "cli/Outcome.h"
#include "link/TraceFile.h"

namespace {

#ifdef _WIN32
std::atomic<bool> gCtrlC{false};

// Ctrl-C, Ctrl-Break, a closed console: as SIGINT and SIGTERM elsewhere.
// The handler runs on a thread of its own; the command sees the flag.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (gCtrlC.exchange(true)) ExitProcess(vt::cli::kExitInterrupted);
      vt::cli::stopRequested().store(true);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
volatile sig_atomic_t gSignals = 0;

// SIGINT, SIGTERM: the running command stops at its next step; a second one
// ends the program at once.
void onSignal(int) {
  if (gSignals) _exit(vt::cli::kExitInterrupted);
  gSignals = 1;
  vt::cli::stopRequested().store(true);
  const int fd = vt::cli::signalPipe().load();
  if (fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  (void)vt::cli::stopRequested();  // created before any signal can come
  (void)vt::cli::signalPipe();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("veltrane-flash"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VT_VERSION));

#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
#endif

  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stderr);
    return vt::cli::kExitUsage;
  }
  const QString cmd = args.first();
  const QStringList rest = args.mid(1);
  if (cmd == QLatin1String("--help") || cmd == QLatin1String("-h") || cmd == QLatin1String("help")) {
    std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stdout);
    return vt::cli::kExitOk;
  }
  if (cmd == QLatin1String("--version") || cmd == QLatin1String("-v")) {
    std::printf("veltrane-flash %s\n", VT_VERSION);
    return vt::cli::kExitOk;
  }
  int rc = vt::cli::kExitUsage;
  if (cmd == QLatin1String("info"))
    rc = vt::cli::runInfo(rest);
  else if (cmd == QLatin1String("ports"))
    rc = vt::cli::runPorts(rest);
  else if (cmd == QLatin1String("scan"))
    rc = vt::cli::runScan(rest);
  else if (cmd == QLatin1String("write"))
    rc = vt::cli::runWrite(rest);
  else if (cmd == QLatin1String("pins"))
    rc = vt::cli::runPins(rest);
  else if (cmd == QLatin1String("device-id"))
    rc = vt::cli::runDeviceId(rest);
  else if (cmd == QLatin1String("send70"))
    rc = vt::cli::runSend70(rest);
  else
    std::fprintf(stderr, "veltrane-flash: unknown command '%s' (see veltrane-flash --help)\n",
                 cmd.toLocal8Bit().constData());
  // A signal wins over every other code.
  if (vt::cli::stopRequested().load()) return vt::cli::kExitInterrupted;
  return rc;
}
