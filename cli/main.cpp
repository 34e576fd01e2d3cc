// veltrane-flash: the command-line front end. QtCore, QtSerialPort and QtSql;
// it runs without a display.

#include <QCoreApplication>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "job/Result.h"
#include "link/TraceFile.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  (void)vt::cli::stopRequested();  // created before any signal can come
  (void)vt::cli::signalPipe();
  (void)vt::cli::gracefulStop();
  (void)vt::cli::softStopRequested();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("veltrane-flash"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELTRANE_VERSION));

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stderr);
    return vt::job::kExitUsage;
  }
  QString cmd = args.first();
  if (cmd == QLatin1String("--help") || cmd == QLatin1String("-h") || (cmd == QLatin1String("help") && args.size() == 1)) {
    std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stdout);
    return vt::job::kExitOk;
  }
  if (cmd == QLatin1String("--version") || cmd == QLatin1String("-v")) {
    std::printf("veltrane-flash %s\n", VELTRANE_VERSION);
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
    if (named == rest.end()) {
      std::fputs(vt::cli::mainHelp().toLocal8Bit().constData(), stdout);
      return vt::job::kExitOk;
    }
    cmd = *named;
    rest = QStringList{QStringLiteral("--help")};
  }
  int rc = vt::job::kExitUsage;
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
  else if (cmd == QLatin1String("pack"))
    rc = vt::cli::runPack(rest);
  else if (cmd == QLatin1String("station"))
    rc = vt::cli::runStation(rest);
  else if (cmd == QLatin1String("records"))
    rc = vt::cli::runRecords(rest);
  else
    std::fprintf(stderr, "veltrane-flash: unknown command '%s'; see `veltrane-flash --help`\n",
                 cmd.toLocal8Bit().constData());
  // A signal wins over every other code.
  if (vt::cli::stopRequested().load()) return vt::job::kExitInterrupted;
  return rc;
}
