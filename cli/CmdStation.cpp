// veltrane-flash station: flashes every board as it is inserted, counts the
// boards and records every attempt.

#include <QCoreApplication>

#include <set>

#include "cli/Commands.h"
#include "cli/Gang.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Recording.h"
#include "cli/Station.h"
#include "records/PgUrl.h"

namespace vt::cli {

namespace {

bool number(const QString& text, int& value) {
  bool ok = false;
  value = text.toInt(&ok);
  return ok && value >= 0;
}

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
  parser->addOption(kPort);
  const QCommandLineOption allOpt(QStringLiteral("all"),
                                  QStringLiteral("Every port of COM1 to COM15 is a slot, also one that appears later."));
  const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("End after N boards."), QStringLiteral("N"));
  const QCommandLineOption retriesOpt(QStringLiteral("retries"),
                                      QStringLiteral("Write a failed board again up to N more times while it stays "
                                                     "in place (default 0)."),
                                      QStringLiteral("N"));
  const QCommandLineOption noRecord(QStringLiteral("no-record"), QStringLiteral("Keep no records."));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
                                 QStringLiteral("Only the result lines."));
  for (const auto* o : {&allOpt, &kPortFilter, &kBaud, &kVerify, &countOpt, &retriesOpt, &kRecord, &kSpool, &noRecord,
                        &kStationName, &kOperator,
                        &kJson, &quiet, &kTrace})
    parser->addOption(*o);
  parser.setExamples("  veltrane-flash station app-image.bin --port COM3 --port COM4\n"
                     "  veltrane-flash station app-image.bin --all --port-filter vid=0403 --count 50");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one IMAGE");

  StationJob job;
  const QStringList ports = givenPorts(*parser, parser->isSet(allOpt));
  if (ports.isEmpty() && !parser->isSet(allOpt)) return parser.usage("give --port P (once or more) or --all");
  std::set<std::string> seen;
  for (const QString& p : ports) {
    std::string why;
    auto spec = job::parsePortSpec(bytesOf(p), why);
    if (!spec) return parser.usage(why);
    if (!seen.insert(spec->given).second) return parser.usage(spec->given + " given twice");
    job.ports.push_back(*spec);
  }
  job.all = ports.isEmpty();  // --port narrows --all to the ports given
  const auto filters = portFilters(parser, code);
  if (!filters) return code;
  if (!filters->empty() && !job.all)
    return parser.usage("--port-filter picks among the ports of --all, not --port");
  job.filters = *filters;
  if (parser->isSet(countOpt) && (!number(parser->value(countOpt), job.count) || job.count < 1))
    return parser.usage("--count takes a number of boards, 1 or more");
  if (parser->isSet(retriesOpt) && !number(parser->value(retriesOpt), job.retries))
    return parser.usage("--retries takes a number, 0 or more");
  if (parser->isSet(kRecord) && parser->isSet(noRecord)) return parser.usage("give --record or --no-record, not both");
  // File names keep the bytes they came as.
  const std::string target = parser->isSet(noRecord)  ? std::string("none")
                             : parser->isSet(kRecord) ? bytesOf(parser->value(kRecord))
                                                      : records::defaultTarget();
  const std::string spool = bytesOf(parser->value(kSpool));
  if (parser->isSet(kSpool) && !records::isPgTarget(target))
    return parser.usage("--spool goes with --record postgresql://...");
  job.json = parser->isSet(kJson);
  job.display = ProgressBoard::detect(parser->isSet(quiet));
  job.context.station = parser->isSet(kStationName) ? parser->value(kStationName).toStdString() : hostName();
  job.context.operator_ = parser->value(kOperator).toStdString();
  if (job.context.station.empty()) return parser.usage("--station takes a name");

  // The image first, as write checks it: refused, nothing is opened.
  FixedImage image;
  std::string why;
  if (!image.take(bytesOf(pos.first()), why)) {
    err(why);
    return job::kExitImage;
  }
  if (!image.info().refused.empty()) {
    const job::Result r = job::refused(ports.isEmpty() ? job::scanRangeName() : job.ports.front().given, image.info());
    out(job.json ? Gang::resultJson(r, image.info()) : Gang::resultLine(r));
    return r.exitCode();
  }
  job.image = &image;

  // Then the store: one that cannot be opened stops the station before any
  // port is opened.
  std::unique_ptr<records::RecordStore> store;
  // Windows: said once, when the default store replaces the old records.jsonl.
  const std::string moved = records::movedDefaultNotice(target);
  if (!openRecordStore(target, job.context.station, spool, store)) return job::kExitUsage;
  if (!moved.empty()) err(moved);
  job.store = store.get();

  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile)) return job::kExitUsage;
  if (traceFile.isOpen()) job.trace = &traceFile;

  gracefulStop() = true;
  int rc = 0;
  {
    Station station(std::move(job));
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
    station.start();
    onSignal();  // a signal that came before the start
    rc = QCoreApplication::exec();
  }
  return rc;
}

}  // namespace vt::cli
