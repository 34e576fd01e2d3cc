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
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "cli/Gang.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Recording.h"
#include "job/Ports.h"
#include "link/TraceFile.h"
#include "link/qt/PortNames.h"
#include "records/PgUrl.h"
#include "station/Options.h"
#include "station/Station.h"
#include "stationwin/SetupDialog.h"
#include "stationwin/StationBoard.h"
#include "stationwin/StationWindow.h"
#include "stationwin/WindowStation.h"

namespace {

constexpr const char* kProgram = "veltrane-station";

const QCommandLineOption kBell(QStringLiteral("bell"), QStringLiteral("Ring the bell on every FAIL."));

// The options the set-up dialog sets; the others given with it are kept.
const char* const kSetUpOptions[] = {"port", "all", "record", "no-record", "station", "operator", "retries"};

void addOptions(QCommandLineParser& p) {
  p.setApplicationDescription(QStringLiteral(
      "The station of `veltrane-flash station` in a window: every port is a slot; a board that answers the probe "
      "there is written once, then the slot waits until the board is removed. One tile per slot with its state "
      "word (WAITING, WRITING, PASS, FAIL, NO PORT, UNAVAILABLE), the unit and the reason of a failure; the "
      "counters and the first-pass yield; Stop (the first lets the writes finish, the second interrupts them). "
      "Each attempt's result line and the summary go to standard output as veltrane-flash station writes them. "
      "Without IMAGE a set-up dialog asks for the image, the ports and the records first."));
  p.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  for (const vt::station::Option& o : vt::station::options()) p.addOption(vt::station::commandLineOption(o));
  p.addOption(kBell);
  p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
  p.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                 QStringLiteral("Show the program's version.")));
}

int usage(const std::string& why) {
  std::fprintf(stderr, "%s: %s; see `%s --help`\n", kProgram, why.c_str(), kProgram);
  return vt::job::kExitUsage;
}

// The options given besides those the set-up dialog sets, as arguments.
QStringList keptOptions(const QCommandLineParser& p) {
  QStringList kept;
  for (const vt::station::Option& o : vt::station::options()) {
    if (std::find_if(std::begin(kSetUpOptions), std::end(kSetUpOptions),
                     [&](const char* n) { return std::string(n) == o.name; }) != std::end(kSetUpOptions))
      continue;
    const QString name = QString::fromLatin1(o.name);
    if (!p.isSet(name)) continue;
    if (!*o.valueName)
      kept << "--" + name;
    else
      for (const QString& v : p.values(name)) kept << "--" + name << v;
  }
  if (p.isSet(kBell)) kept << QStringLiteral("--bell");
  return kept;
}

// What the top bar says of the record target: a PostgreSQL URL without its
// password; "none" for --no-record.
std::string shownTarget(const std::string& target) {
  if (!vt::records::isPgTarget(target)) return target;
  std::string why;
  const auto url = vt::records::parsePgUrl(target, &why);
  return url ? url->text() : std::string("postgresql://...");
}

#ifdef Q_OS_UNIX
int gSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// SIGINT, SIGTERM and SIGHUP act as Stop; once the station has ended, one
// closes the window.
void stopOnSignals(vt::stationwin::StationWindow& window, const vt::stationwin::StationBoard& board) {
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, &board] {
    char buf[16];
    int n = 0;
    for (ssize_t r; (r = read(gSignalPipe[0], buf, sizeof buf)) > 0;) n += static_cast<int>(r);
    for (int i = 0; i < n; ++i) {
      if (board.hasEnded())
        window.close();
      else
        window.stop();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}
#endif

// A reason the station cannot start, told where the operator looks: on
// standard error for a command line, in a message box after the set-up.
struct Start {
  bool fromSetUp = false;
  void tell(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    if (fromSetUp) QMessageBox::warning(nullptr, QStringLiteral("Veltrane Station"), QString::fromStdString(why));
  }
};

// Runs one station from its arguments; nullopt: back to the set-up.
std::optional<int> runStation(const QStringList& args, const Start& start) {
  QCommandLineParser p;
  addOptions(p);
  if (!p.parse(args)) {
    const int code = usage(p.errorText().toStdString());
    if (start.fromSetUp) {
      start.tell(p.errorText().toStdString());
      return std::nullopt;
    }
    return code;
  }
  std::string why;
  const auto settings =
      vt::station::readSettings(p, p.positionalArguments(), vt::cli::givenPorts(p, p.isSet(QStringLiteral("all"))),
                                why, vt::cli::bytesOf);
  if (!settings) {
    if (start.fromSetUp) {
      start.tell(why);
      return std::nullopt;
    }
    return usage(why);
  }
  vt::station::Config config = vt::station::Config::from(*settings);

  // The image first: refused, nothing is opened.
  vt::station::FixedImage image;
  if (!image.take(settings->image, why)) {
    start.tell(why);
    if (start.fromSetUp) return std::nullopt;
    return vt::job::kExitImage;
  }
  if (!image.info().refused.empty()) {
    const vt::job::Result r =
        vt::job::refused(settings->all ? vt::job::scanRangeName() : config.ports.front().given, image.info());
    vt::cli::out(settings->json ? vt::cli::Gang::resultJson(r, image.info()) : vt::cli::Gang::resultLine(r));
    if (start.fromSetUp) {
      start.tell(vt::cli::Gang::resultLine(r));
      return std::nullopt;
    }
    return r.exitCode();
  }
  config.image = &image;

  // Then the store: one that cannot be opened stops the station before any
  // port is opened.
  std::unique_ptr<vt::records::RecordStore> store;
  if (!vt::cli::openRecordStore(settings->recordTarget, config.context.station, settings->spool, store)) {
    if (start.fromSetUp) {
      start.tell("the record store " + shownTarget(settings->recordTarget) + " cannot be opened (see above)");
      return std::nullopt;
    }
    return vt::job::kExitUsage;
  }
  config.store = store.get();
  vt::link::TraceFile traceFile;
  if (!vt::cli::openTrace(p, traceFile)) {
    if (start.fromSetUp) {
      start.tell("the trace file cannot be written (see above)");
      return std::nullopt;
    }
    return vt::job::kExitUsage;
  }
  if (traceFile.isOpen()) config.trace = &traceFile;

  vt::stationwin::StationBoard board;
  vt::stationwin::Header h;
  h.imageName = QFileInfo(QString::fromStdString(image.givenPath())).fileName().toStdString();
  h.checksum = image.info().informationLine;
  h.sha256 = image.sha256();
  h.station = config.context.station;
  h.operator_ = config.context.operator_;
  h.recordTarget = shownTarget(settings->recordTarget);
  board.setHeader(h);

  vt::stationwin::WindowStation view(board, {settings->json, settings->quiet, p.isSet(kBell)});
  vt::stationwin::StationWindow window(board);
  vt::station::Station station(std::move(config), view);
  window.onStop([&](bool interrupt) {
    view.setStopping(true);
    if (interrupt)
      station.interrupt();
    else
      station.finishSoftly("stopping: no new board; the writes in progress finish (a second Stop interrupts them)");
  });
#ifdef Q_OS_UNIX
  stopOnSignals(window, board);
#endif
  window.show();
  station.start();
  QApplication::exec();
  // The window closes once the station has ended; a window closed by the
  // window system before that still lets the station end.
  if (!station.ended()) {
    station.interrupt();
    while (!station.ended()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  return station.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  vt::cli::setProgramName(kProgram);
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  // Answered before QApplication exists, so they need no display.
  QCommandLineParser p;
  addOptions(p);
  if (!p.parse(QStringList{QString::fromLatin1(kProgram)} + args)) return usage(p.errorText().toStdString());
  if (p.isSet(QStringLiteral("help"))) {
    std::fputs(p.helpText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (p.isSet(QStringLiteral("version"))) {
    std::printf("%s %s\n", kProgram, VELTRANE_VERSION);
    return 0;
  }
  if (p.positionalArguments().size() > 1) return usage("give one IMAGE");

  vt::link::qt::makeComDirAbsolute();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kProgram));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltrane-station/icon.png")));
  if (!p.positionalArguments().isEmpty()) return *runStation(QStringList{QString::fromLatin1(kProgram)} + args, {});

  // Without IMAGE: the set-up first, and again after a station that could
  // not start.
  const QStringList kept = keptOptions(p);
  for (;;) {
    vt::stationwin::SetupDialog setup(vt::stationwin::presentPorts());
    if (setup.exec() != QDialog::Accepted) return 0;
    const std::optional<int> code =
        runStation(QStringList{QString::fromLatin1(kProgram)} + setup.arguments() + kept, {true});
    if (code) return *code;
  }
}
