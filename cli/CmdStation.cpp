// veltrane-flash station: flashes every board as it is inserted, counts the
// boards and records every attempt. The station is station::Station; this
// reads its options from the station's table and prints what it reports.

#include "cli/Commands.h"
#include "cli/Gang.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/ProgressBoard.h"
#include "cli/Recording.h"
#include "cli/StationOutput.h"
#include "cli/StationStart.h"
#include "cli/StationScreen.h"
#include "cli/Json.h"
#include "job/Job.h"
#include "station/Station.h"

namespace vt::cli {

namespace {

// The station on the terminal: the slots' lines and the counters on
// standard error (StationScreen), the result lines (or JSON objects) and the
// summary on standard output.
class TerminalObserver : public station::Observer {
 public:
  TerminalObserver(ProgressBoard::Mode mode, bool json, bool bell)
      : mode_(mode), json_(json), board_(mode), screen_(board_, bell) {}

  void message(const std::string& text) override {
    if (mode_ != ProgressBoard::Mode::Quiet) board_.message(text);
  }
  void slotChanged(const station::SlotEvent& e) override { screen_.slotChanged(e); }
  void progress(const station::ProgressEvent& e) override { screen_.progress(e); }
  void result(const station::ResultEvent& e) override {
    board_.print(stationResultText(e, json_));
    if (!e.recordError.empty()) board_.message("the record could not be written: " + e.recordError);
    screen_.result(e);
  }
  void slotRemoved(const station::Slot& slot) override { board_.drop(slot.index); }
  void counters(const station::Counters& c) override { board_.setFooter(c.line); }
  void storeNotice(const std::string& text) override { board_.message(text); }
  void ending(const station::Summary& s) override {
    board_.clear();  // the live lines are gone for good before the summary
    for (const std::string& l : stationEndingLines(s, json_)) out(l);
  }
  void summary(const station::Summary& s) override {
    for (const std::string& l : stationSummaryLines(s, json_)) out(l);
  }

 private:
  ProgressBoard::Mode mode_;
  bool json_;
  ProgressBoard board_;
  StationScreen screen_;
};

}  // namespace

int runStation(const QStringList& args) {
  Parser parser("station",
                "Every port is a slot: a board that answers the probe there is written once (Download Code, as "
                "write does), then the slot waits until the board is removed and the next one is inserted. One "
                "result line per attempt on standard output, committed to the records first; the slots and the "
                "counters on standard error. The first Ctrl-C starts no new board and lets the writes finish; "
                "the second interrupts them. The summary ends standard output: \"station: 13 boards, 12 OK, 1 failed\" and "
                "each failed unit's line again; with --json, one JSON object per attempt and a last one "
                "{\"summary\":{\"boards\":13,\"ok\":12,\"failed\":1,\"records_waiting\":0,\"records_failed\":0}}.");
  parser->addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  for (const station::Option& o : station::options()) parser->addOption(station::commandLineOption(o));
  parser.setExamples("  veltrane-flash station app-image.bin --port COM3 --port COM4\n"
                     "  veltrane-flash station app-image.bin --all --port-filter vid=0403 --count 50");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  std::string why;
  const auto settings = station::readSettings(*parser, parser->positionalArguments(),
                                              givenPorts(*parser, parser->isSet(QStringLiteral("all"))), why, bytesOf);
  if (!settings) return parser.usage(why);
  station::Config config = station::Config::from(*settings);

  // The image, the store and the trace; a failure is said there.
  StationResources opened;
  if (!openStation(*settings, *parser, opened, config, code)) return code;

  gracefulStop() = true;
  TerminalObserver view(ProgressBoard::detect(settings->quiet), settings->json, settings->bell);
  station::Station station(std::move(config), view);
  auto onSignal = [&] {
    if (stopRequested())
      station.interrupt();
    else if (softStopRequested() && !station.noNewBoard())
      station.finishSoftly("stopping: no new board; the writes in progress finish (a second Ctrl-C interrupts them)");
  };
  StopNotifier stopNotifier(onSignal);
  if (!stopNotifier.ok()) {
    err("cannot create a pipe");
    return job::kExitLink;
  }
  // A signal that came before the start is heard once the slots run.
  QMetaObject::invokeMethod(&station, onSignal, Qt::QueuedConnection);
  return station.exec();
}

}  // namespace vt::cli
