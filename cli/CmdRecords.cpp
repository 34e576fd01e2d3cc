// veltrane-flash records: lists the records of a store, or sums them up per
// station and outcome.

#include <unistd.h>

#include <cstdio>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Result.h"
#include "records/Listing.h"
#include "records/RecordStore.h"

namespace vt::cli {

int runRecords(const QStringList& args) {
  Parser parser("records",
                "Lists the records of the store (the station's default store unless --record names another): a "
                "table, CSV or JSON lines, or with --summary the records and units per station and outcome.");
  const QCommandLineOption since(QStringLiteral("since"),
                                 QStringLiteral("Records that ended at TIME or later (2024-05-01, 2024-05-01T08:15, "
                                                "local time unless a zone is given)."),
                                 QStringLiteral("TIME"));
  const QCommandLineOption until(QStringLiteral("until"), QStringLiteral("Records that ended before TIME."),
                                 QStringLiteral("TIME"));
  const QCommandLineOption outcome(QStringLiteral("outcome"),
                                   QStringLiteral("Records with this outcome (ok, transfer_failed, ...)."),
                                   QStringLiteral("NAME"));
  const QCommandLineOption unit(QStringLiteral("unit"), QStringLiteral("Records of unit N."), QStringLiteral("N"));
  const QCommandLineOption csv(QStringLiteral("csv"), QStringLiteral("CSV with a header line."));
  const QCommandLineOption summary(QStringLiteral("summary"), QStringLiteral("Per station and outcome."));
  for (const auto* o : {&kRecord, &since, &until, &kStationName, &outcome, &unit, &csv, &kJson, &summary})
    parser->addOption(*o);
  int code = 0;
  parser.setExamples("  veltrane-flash records --since 2024-05-01 --csv > may.csv\n"
                     "  veltrane-flash records --summary");
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("records takes no arguments");
  if (parser->isSet(csv) && parser->isSet(kJson)) return parser.usage("give --csv or --json, not both");

  records::Filter f;
  for (const auto& [opt, field] : {std::pair{&since, &f.since}, std::pair{&until, &f.until}}) {
    if (!parser->isSet(*opt)) continue;
    *field = records::parseTime(parser->value(*opt).toStdString());
    if (!*field) return parser.usage(parser->value(*opt).toStdString() + ": not a time (2024-05-01T08:15)");
  }
  if (parser->isSet(kStationName)) f.station = parser->value(kStationName).toStdString();
  if (parser->isSet(outcome)) f.outcome = parser->value(outcome).toStdString();
  if (parser->isSet(unit)) {
    bool ok = false;
    const qlonglong n = parser->value(unit).toLongLong(&ok);
    if (!ok || n < 1) return parser.usage("--unit takes a unit number, 1 or more");
    f.unit = n;
  }
  const records::ListFormat format = parser->isSet(csv)     ? records::ListFormat::Csv
                                     : parser->isSet(kJson) ? records::ListFormat::JsonLines
                                                            : records::ListFormat::Table;
  const std::string target =
      parser->isSet(kRecord) ? parser->value(kRecord).toStdString() : records::defaultTarget();
  if (target == "none") return parser.usage("--record none has no records to list");
  try {
    records::OpenOptions o;
    o.readOnly = true;
    const auto store = records::openStore(target, o);
    const std::string text = parser->isSet(summary) ? records::formatSummary(store->summary(f), format)
                                                    : records::formatRecords(store->query(f), format);
    std::fputs(text.c_str(), stdout);
  } catch (const records::StoreError& e) {
    err(e.what());
    return job::kExitUsage;
  }
  return job::kExitOk;
}

}  // namespace vt::cli
