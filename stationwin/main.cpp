// veltrane-station: the station of `veltrane-flash station` in a window for
// the operator at the fixture: one tile per slot, the counters, Stop.
//
//   veltrane-station IMAGE (--port P ... | --all) [the station's options] [--bell]
//   veltrane-station            the set-up dialog first (the desktop entry)
//
// The options come from the station's option table, with the same names,
// meanings and errors (exit 2 for a usage error). The result lines and the
// summary go to standard output as the command line writes them, and the
// exit code is the command line's.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMessageBox>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "app/Desktop.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Result.h"
#include "link/PlatformBackend.h"
#include "station/Configuration.h"
#include "station/Options.h"
#include "stationwin/SetupDialog.h"
#include "stationwin/StationApp.h"

namespace {

constexpr const char* kProgram = "veltrane-station";

// The options the set-up dialog sets; the others given with it are kept.
const char* const kSetUpOptions[] = {"port", "all", "record", "no-record", "station", "operator", "retries"};

int usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see `%s --help`\n", kProgram, why.c_str(), kProgram);
  return vt::job::kExitUsage;
}

// The options given besides those the set-up dialog sets, as arguments.
QStringList keptOptions(const QCommandLineParser& p) {
  QStringList kept;
  QStringList names;
  for (const vt::station::Option& o : vt::station::options()) names << QString::fromLatin1(o.name);
  for (const QString& name : names) {
    if (std::any_of(std::begin(kSetUpOptions), std::end(kSetUpOptions),
                    [&](const char* n) { return name == QLatin1String(n); }) ||
        !p.isSet(name))
      continue;
    const vt::station::Option* o = vt::station::option(name.toStdString());
    if (!o || !*o->valueName)
      kept << "--" + name;
    else
      for (const QString& v : p.values(name)) kept << "--" + name << v;
  }
  return kept;
}

#ifdef Q_OS_UNIX
int gSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP act as Stop (the first lets the writes finish,
// the second interrupts them), and the window closes once the station has
// ended, so that `kill PID; wait PID` ends the program as it does
// veltrane-flash station.
void stopOnSignals(vt::stationwin::StationApp& run) {
  if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &run.window());
  QObject::connect(notifier, &QSocketNotifier::activated, &run.window(), [&run] {
    char buf[16];
    int n = 0;
    for (ssize_t r; (r = read(gSignalPipe[0], buf, sizeof buf)) > 0;) n += static_cast<int>(r);
    run.window().closeWhenEnded();
    for (int i = 0; i < n && !run.board().hasEnded(); ++i) run.stop();
  });
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A file size limit makes a trace or record write fail instead of ending the program.
  signal(SIGXFSZ, SIG_IGN);
}
#endif

// The arguments with what the configuration file has for the station in
// front, as veltrane-flash station takes them (the program's name stays first).
std::optional<QStringList> withConfigFile(const QStringList& args, std::string& why) {
  const auto rest = vt::station::withConfig("station", args.mid(1), why);
  if (!rest) return std::nullopt;
  return QStringList{args.first()} + *rest;
}

// One station; nullopt: it could not start after the set-up (said in a
// message box), back to the set-up.
std::optional<int> runOnce(const QStringList& given, bool fromSetUp) {
  vt::stationwin::StationApp run;
  int code = 0;
  std::string why;
  const std::optional<QStringList> args = withConfigFile(given, why);
  if (!args) {
    vt::cli::err(why);
    if (!fromSetUp) return vt::job::kExitUsage;
    QMessageBox::warning(nullptr, QStringLiteral("Veltrane Station"), QString::fromStdString(why));
    return std::nullopt;
  }
  if (!run.prepare(*args, code, why)) {
    if (run.usageError()) usage(why);
    if (!fromSetUp) return code;
    QMessageBox::warning(nullptr, QStringLiteral("Veltrane Station"),
                         QString::fromStdString(why.empty() ? std::string("The station cannot start.") : why));
    return std::nullopt;
  }
#ifdef Q_OS_UNIX
  stopOnSignals(run);
#endif
  run.window().onClosed([] { QApplication::quit(); });
  run.start();
  QApplication::exec();
  // The window closes once the station has ended; a window that the window
  // system took away before that still lets the station end.
  if (!run.station().ended()) {
    run.station().interrupt();
    while (!run.station().ended()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  return run.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  vt::cli::setProgramName(kProgram);
  QStringList args{QString::fromLatin1(kProgram)};
#ifdef _WIN32
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
#else
  // The arguments keep their bytes, as veltrane-flash takes them: file
  // names need not be UTF-8, and a name that is not is refused as there.
  args += vt::cli::argumentsOf(argc, argv).mid(1);
#endif
  // Once they are read, a password in a URL is gone from what others can
  // see of the program's arguments.
  vt::cli::hidePasswords(argc, argv);
  // Answered before QApplication exists, so they need no display.
  QCommandLineParser p;
  vt::stationwin::addOptions(p);
  if (std::string why; !vt::stationwin::parseArguments(p, args, why)) return usage(why);
  if (p.isSet(QStringLiteral("help"))) {
    std::fputs(p.helpText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (p.isSet(QStringLiteral("version"))) {
    std::printf("%s %s\n", kProgram, VELTRANE_VERSION);
    return 0;
  }
  if (p.positionalArguments().size() > 1) return usage("give one IMAGE");
  // A usage error is told before any display is needed.
  if (!p.positionalArguments().isEmpty()) {
    std::string why;
    const std::optional<QStringList> full = withConfigFile(args, why);
    if (!full) {
      vt::cli::err(why);
      return vt::job::kExitUsage;
    }
    QCommandLineParser q;
    vt::stationwin::addOptions(q);
    if (!vt::stationwin::parseArguments(q, *full, why) || !vt::stationwin::readArguments(q, why)) return usage(why);
  }

  vt::link::makeComDirAbsolute();
  // Without a display: one line and exit 2, not Qt's abort.
  const auto app = vt::app::desktopApplication(argc, argv, kProgram, "veltrane-flash station");
  if (!app) return 2;
  QApplication::setApplicationName(QString::fromLatin1(kProgram));
  // The program ends when the station window closes, not with the set-up.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltrane-station/icon.png")));
  if (!p.positionalArguments().isEmpty()) return *runOnce(args, false);

  // Without IMAGE: the set-up first, and again after a station that could
  // not start.
  const QStringList kept = keptOptions(p);
  for (;;) {
    vt::stationwin::SetupDialog setup(vt::stationwin::presentPorts());
    if (setup.exec() != QDialog::Accepted) return 0;
    const std::optional<int> code = runOnce(QStringList{args.first()} + setup.arguments() + kept, true);
    if (code) return *code;
  }
}
