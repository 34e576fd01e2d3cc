/*
 * Turns a command line into a running station window. prepare() takes the arguments through
 * parseArguments(), readArguments() and cli::openStation(), then builds the view and the window on
 * board_ and the station on the view. start(), stop(), window() and station() need a prepare()
 * that returned true, because only then do window_ and station_ exist. A Stop goes from the window
 * through the handler set in prepare() to the view and the station.
 */
#include "stationwin/StationApp.h"

#include <QFileInfo>

#include <cctype>

#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Result.h"
#include "records/PgUrl.h"
#include "station/Options.h"

namespace vt::stationwin {

namespace {

// What the top bar says of the record target: a PostgreSQL URL without its
// password; "none" for --no-record.
std::string shownTarget(const std::string& target) {
  if (!records::isPgTarget(target)) return target;
  // A URL that does not parse is replaced by fixed text instead of being echoed, since it could
  // hold a password that nothing has cut out. The parse error in `why` is dropped.
  std::string why;
  const auto url = records::parsePgUrl(target, &why);
  return url ? url->text() : std::string("postgresql://...");
}

// The option as it was typed: "--frobnicate", "-x".
std::string asTyped(const QString& name, const QStringList& args) {
  for (const QString& a : args.mid(1)) {
    if (!a.startsWith(QLatin1Char('-'))) continue;
    // The dashes and any "=value" are cut before the comparison, so "--frobnicate=3" matches the
    // name "frobnicate" and comes back as "--frobnicate".
    QString n = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype eq = n.indexOf(QLatin1Char('='));
    if ((eq < 0 ? n : n.left(eq)) == name) return (eq < 0 ? a : a.left(a.indexOf(QLatin1Char('=')))).toStdString();
  }
  // When no argument matches, the dashes are guessed from the length: one for a single letter, two
  // otherwise.
  return (name.size() == 1 ? "-" : "--") + name.toStdString();
}

}  // namespace

// `p` must already hold the options of addOptions(). parse() is used, not process(), which would
// print the error and exit by itself; here the caller gets `why`, written only on failure.
bool parseArguments(QCommandLineParser& p, const QStringList& args, std::string& why) {
  if (!p.parse(args)) {
    const QStringList unknown = p.unknownOptionNames();
    if (!unknown.isEmpty()) {
      why = "unknown option '" + asTyped(unknown.first(), args) + "'";
    } else {
      why = p.errorText().toStdString();  // "Missing value after '--port'."
      // The full stop goes and the first letter becomes small, so that Qt's sentence reads like
      // the other messages. The cast to unsigned char is needed because tolower() is undefined for
      // negative char values.
      if (!why.empty() && why.back() == '.') why.pop_back();
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return false;
  }
  // The value is compared as text: "115200" passes and has no further effect here, while "0115200"
  // is refused.
  if (p.isSet(QStringLiteral("baud")) && p.value(QStringLiteral("baud")) != QStringLiteral("115200")) {
    why = "the boot loader runs at 115200 baud only";
    return false;
  }
  if (p.isSet(QStringLiteral("verify"))) {
    why = "the boot loader has no read command: OK means every block was acknowledged at its address and both "
          "closing items were answered";
    return false;
  }
  return true;
}

std::optional<station::Settings> readArguments(const QCommandLineParser& p, std::string& why) {
  // givenPorts() reads the parser only (and VELTRANE_PORT).
  auto& parser = const_cast<QCommandLineParser&>(p);
  return station::readSettings(p, p.positionalArguments(), cli::givenPorts(parser, p.isSet(QStringLiteral("all"))),
                               why, cli::bytesOf);
}

void addOptions(QCommandLineParser& p) {
  // "-port" is read as "--port" and not as the bundle -p -o -r -t; asTyped() accepts one dash for
  // the same reason.
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  p.setApplicationDescription(QStringLiteral(
      "The station of `veltrane-flash station` in a window: every port is a slot; a board that answers the probe "
      "there is written once, then the slot waits until the board is removed. One tile per slot with its state "
      "word (WAITING, WRITING, PASS, FAIL, NO PORT, UNAVAILABLE), the unit and the reason of a failure; the "
      "counters and the first-pass yield; Stop (the first lets the writes finish, the second interrupts them). "
      "Each attempt's result line and the summary go to standard output as veltrane-flash station writes them. "
      "Without IMAGE a set-up dialog asks for the image, the ports and the records first."));
  p.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  for (const station::Option& o : station::options()) p.addOption(station::commandLineOption(o));
  // parse() only records that help or version was given; it neither prints nor exits.
  p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
  p.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                 QStringLiteral("Show the program's version.")));
}

StationApp::StationApp() = default;

StationApp::~StationApp() {
  // The station first: it reports to the view and the window to its end.
  station_.reset();
  // The window's destructor clears the handler in board_, so it has to run while board_ is alive.
  // view_, which the station was built on, is destroyed after this body.
  window_.reset();
}

bool StationApp::prepare(const QStringList& args, int& code, std::string& why) {
  QCommandLineParser p;
  addOptions(p);
  if (!parseArguments(p, args, why)) {
    code = job::kExitUsage;
    usageError_ = true;
    return false;
  }
  // Failures up to here set usageError_; a failure of openStation() leaves it false and brings its
  // own exit code.
  const auto settings = readArguments(p, why);
  if (!settings) {
    code = job::kExitUsage;
    usageError_ = true;
    return false;
  }
  station::Config config = station::Config::from(*settings);

  // The image, the store and the trace, as veltrane-flash station opens
  // them; a failure is said there.
  if (!cli::openStation(*settings, p, opened_, config, code)) {
    // A refused image gives the more exact reason, so it goes before the general last error.
    why = opened_.image.info().refused.empty() ? cli::lastError() : "image refused: " + opened_.image.info().refused;
    return false;
  }

  Header h;
  h.imageName = QFileInfo(QString::fromStdString(opened_.image.givenPath())).fileName().toStdString();
  h.checksum = opened_.image.info().informationLine;
  h.sha256 = opened_.image.sha256();
  h.station = config.context.station;
  h.operator_ = config.context.operator_;
  // "none" becomes an empty string, which StationBoard::whoText() shows as "none" again.
  h.recordTarget = settings->recordTarget == "none" ? std::string() : shownTarget(settings->recordTarget);
  board_.setHeader(h);

  const bool bell = settings->bell;
  view_ = std::make_unique<WindowStation>(board_, WindowStation::Options{settings->json, settings->quiet, bell});
  window_ = std::make_unique<StationWindow>(board_);
  // `config` is moved away here, so the header had to copy its station and operator before this
  // line.
  station_ = std::make_unique<station::Station>(std::move(config), *view_);
  window_->onStop([this](bool interrupt) {
    // The view is told first, so that whatever the station reports in answer finds it already
    // stopping.
    view_->setStopping(true);
    if (interrupt)
      station_->interrupt();
    else
      station_->finishSoftly("stopping: no new board; the writes in progress finish (a second Stop interrupts them)");
  });
  return true;
}

void StationApp::start() {
  window_->show();
  station_->start();
}

// Goes through the window so that this call and the button share one count of first and second
// Stop.
void StationApp::stop() { window_->stop(); }

int StationApp::exitCode() const { return station_ ? station_->exitCode() : 0; }

}  // namespace vt::stationwin
