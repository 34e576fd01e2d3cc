// veltrane-flash write: the job on one port or several at once.

#include <QCoreApplication>

#include <set>

#include "cli/Commands.h"
#include "cli/Gang.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Recording.h"
#include "records/PgUrl.h"
#include "station/FixedImage.h"
#include "station/Serials.h"
#include "station/Station.h"

namespace vt::cli {

int runWrite(const QStringList& args) {
  Parser parser("write",
                "Checks the image, then on each port opens it, probes it as Auto Scan does and runs the whole "
                "Download Code. Several ports run at the same time, each on its own. One result line per port "
                "on standard output; progress on standard error.");
  parser->addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  parser->addOption(kPort);
  const QCommandLineOption scanOpt(QStringLiteral("scan"), QStringLiteral("Use the first port that answers the probe: COM1 to COM15 in order, then the present ports above COM15."));
  const QCommandLineOption allOpt(QStringLiteral("all"), QStringLiteral("Use every port that answers the probe: COM1 to COM15 and the present ports above COM15."));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
                                 QStringLiteral("No progress; only the results."));
  parser->addOption(scanOpt);
  parser->addOption(allOpt);
  parser->addOption(quiet);
  parser->addOption(kPortFilter);
  parser->addOption(kBaud);
  parser->addOption(kVerify);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  parser->addOption(kRecord);
  parser->addOption(kStationName);
  parser->addOption(kOperator);
  parser->addOption(kSpool);
  for (const char* o : {"serial-at", "serial-format", "serial-first", "serial-last", "serial-list", "serial-pool",
                        "serial-lease"})
    parser->addOption(station::commandLineOption(o));
  for (const char* o : station::kImageSourceOptions) parser->addOption(station::commandLineOption(o));
  parser.setExamples("  veltrane-flash write app-image.bin --port COM3\n"
                     "  veltrane-flash write app.bin --format raw --start 1000 --check-word1 12345678 \\\n"
                     "      --check-word2 9ABCDEF0 --pad --port COM3\n"
                     "  veltrane-flash write app-image.bin --all --port-filter vid=0403   (every adapter of USB vendor 0403)");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one IMAGE");

  WriteJob w;
  const std::string imagePath = bytesOf(pos.first());
  station::ImageSource source;
  if (std::string why; !station::readImageSource(*parser, imagePath, source, why)) return parser.usage(why);
  const QStringList ports = givenPorts(*parser, parser->isSet(scanOpt) || parser->isSet(allOpt));
  const int ways = (ports.isEmpty() ? 0 : 1) + (parser->isSet(scanOpt) ? 1 : 0) + (parser->isSet(allOpt) ? 1 : 0);
  if (ways != 1)
    return parser.usage(ways == 0 ? "give --port P (once or more), --scan or --all (or set VELTRANE_PORT)"
                                  : "give one of --port P, --scan and --all");
  if (parser->isSet(scanOpt)) w.select = Select::ScanFirst;
  if (parser->isSet(allOpt)) w.select = Select::Candidate;
  const auto filters = portFilters(parser, code);
  if (!filters) return code;
  if (!filters->empty()) {
    if (!ports.isEmpty()) return parser.usage("--port-filter picks among the ports of --scan or --all, not --port");
    const auto candidates = filteredScanPorts(*filters, code);
    if (!candidates) return code;
    w.among = *candidates;
  } else if (ports.isEmpty() && job::candidatePorts().size() > job::scanPorts().size()) {
    // --scan and --all go on to the present ports above COM15.
    w.among = job::candidatePorts();
  }
  std::vector<std::string> given;
  for (const QString& p : ports) given.push_back(bytesOf(p));
  std::string why;
  auto specs = job::parsePortSpecs(given, why);
  if (!specs) return parser.usage(why);
  w.ports = std::move(*specs);
  w.json = parser->isSet(kJson);
  w.progress = ProgressBoard::detect(parser->isSet(quiet));
  // File names keep the bytes they came as.
  const std::string target = bytesOf(parser->value(kRecord));
  if (parser->isSet(kSpool) && !records::isPgTarget(target))
    return parser.usage("--spool goes with --record postgresql://...");
  if (!parser->isSet(kRecord) && (parser->isSet(kStationName) || parser->isSet(kOperator)))
    return parser.usage("--station and --operator go with --record");
  serial::Args serialArgs;
  {
    std::string why;
    if (!station::readSerialArgs(*parser, serialArgs, parser->isSet(kRecord) ? target : std::string(), why, bytesOf))
      return parser.usage(why);
  }

  // The image is read once, here: what every port sends and what the records
  // say of it (its hash and size too) come from that one read, however long
  // the store takes to open and whatever is renamed over the path meanwhile.
  station::FixedImage fixed;
  // A raw binary or an Intel HEX file is made into its image there, once.
  if (parser->isSet(kRecord) || !source.isImage()) {
    std::string why;
    if (!fixed.take(source, why)) {
      err(why);
      return job::kExitImage;
    }
    w.image = fixed.info();
    w.image.path = imagePath;  // what the result and the records name; the snapshot is what is sent
    w.identity = fixed.identity();
  } else {
    w.image = job::inspectImage(imagePath);
  }
  std::unique_ptr<records::RecordStore> store;
  // An image that would be refused is refused before a store is opened.
  if (parser->isSet(kRecord) && w.image.refused.empty()) {
    w.context.station = parser->isSet(kStationName) ? parser->value(kStationName).toStdString() : hostName();
    w.context.operator_ = parser->value(kOperator).toStdString();
    if (!traceBesideImage(*parser, imagePath) || !recordsBesideImage(imagePath, target, bytesOf(parser->value(kSpool))))
      return job::kExitUsage;
    // The serial options are checked before the store is opened: refused,
    // no store file is made.
    std::string why, warning;
    std::optional<serial::Setup> serials;
    if (!station::checkSerials(serialArgs, fixed, serials, why)) {
      err(why);
      return job::kExitUsage;
    }
    if (!openRecordStore(target, w.context.station, bytesOf(parser->value(kSpool)), store)) return job::kExitUsage;
    w.store = store.get();
    // Serial numbers: a board gets its number once its device has answered;
    // with none left the write refuses before any port is opened.
    if (!station::openSerials(serials, fixed, store.get(), w.serials, why, warning)) {
      err(why);
      return job::kExitUsage;
    }
    if (!warning.empty()) err(warning);
    if (w.serials) {
      try {
        if (w.serials->usedUp()) {
          err(w.serials->usedUpLine());
          return job::kExitUsage;
        }
        if (w.serials->atHand() <= 0) {
          err("no serial number at hand in pool " + w.serials->poolName() +
              ": the server is unreachable and this station holds no leased number; write again when it is back");
          return job::kExitUsage;
        }
      } catch (const records::StoreError& e) {
        err(e.what());
        return job::kExitUsage;
      }
    }
  }
  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile, {imagePath})) return job::kExitUsage;
  if (traceFile.isOpen()) w.trace = &traceFile;

  // A stop signal reaches the loop through the notifier; the workers are
  // told through their stop flags.
  Gang gang(std::move(w));
  StopNotifier stopNotifier([&] { gang.interrupt(); });
  if (!stopNotifier.ok()) {
    err("cannot create a pipe");
    return job::kExitLink;
  }
  if (stopRequested()) gang.interrupt();
  const int rc = gang.run();
  if (store) {
    // A PostgreSQL target: what the records are waiting for is sent now,
    // for at most the final flush's time; what is left waits in the spool.
    const records::SendState s = store->finish(records::kFinalFlush);
    tellNotices(*store);
    if (s.waiting > 0) err(station::stillWaitingLine(s.waiting));
    // The store's file deleted or replaced while the ports were written:
    // records are missing at that path, which the exit code says.
    if (const std::string lost = store->replaced(); !lost.empty()) {
      err(lost);
      return traceEnd(traceFile, rc == job::kExitOk ? job::kExitIncomplete : rc);
    }
  }
  return traceEnd(traceFile, rc);
}

}  // namespace vt::cli
