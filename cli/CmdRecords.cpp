// veltrane-flash records: lists the records of a store, or sums them up per
// station and outcome.

#include <unistd.h>

#include <cstdio>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Recording.h"
#include "job/Result.h"
#include "records/Listing.h"
#include "records/PgUrl.h"
#include "records/RecordStore.h"
#include "serial/PoolReport.h"

namespace vt::cli {

namespace {

// --sync: sends what waits in the station's spool; 0 when nothing is left.
int sync(const std::string& target, const std::string& station, const std::string& spool) {
  std::unique_ptr<records::RecordStore> store;
  // No hold on the name: a station of that name may be running and sending.
  if (!openRecordStore(target, station, spool, store, false)) return job::kExitUsage;
  // Goes on while each round of the final flush's length sends something.
  std::int64_t before = store->sendState().waiting;
  while (before > 0) {
    store->sync(records::kFinalFlush);
    const std::int64_t now = store->sendState().waiting;
    if (now == 0 || now >= before) break;
    before = now;
  }
  const records::SendState s = store->finish(std::chrono::milliseconds(0));
  tellNotices(*store);
  out(std::to_string(s.sent) + (s.sent == 1 ? " record" : " records") + " sent to " + store->describe() + ", " +
      (s.waiting == 0 ? std::string("none") : std::to_string(s.waiting)) + " still waiting");
  // Records the server will not take as they are: one line each run, with
  // what to do. They wait for nobody, so they leave the exit code alone.
  if (s.setAside > 0)
    out(std::to_string(s.setAside) + (s.setAside == 1 ? " record" : " records") + " set aside in " +
        store->spoolName() + ": the server has other records with their station, unit and attempt (were two stations "
        "running as \"" + station + "\"?); they stay there, unsent (veltrane-flash records --record " +
        store->spoolName() + " lists them): give each station its own --station");
  return s.waiting == 0 ? job::kExitOk : job::kExitIncomplete;
}

}  // namespace

int runRecords(const QStringList& args) {
  Parser parser("records",
                "Lists the records of the store (the station's default store unless --record names another): a "
                "table, CSV or JSON lines, or with --summary the records and units per station and outcome. "
                "With a PostgreSQL server, over every station of the line. --sync sends what waits in the "
                "station's spool to the server of --record postgresql://... and says how many went; it ends "
                "with 13 when records are still waiting.");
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
  const QCommandLineOption serialOpt(QStringLiteral("serial"),
                                     QStringLiteral("Records of the unit with serial number S (as records show it: "
                                                    "1017, 00:1B:44:00:00:2A, SN-A00017)."),
                                     QStringLiteral("S"));
  const QCommandLineOption poolOpt(QStringLiteral("pool"), QStringLiteral("Records of units with numbers of serial pool NAME."),
                                   QStringLiteral("NAME"));
  const QCommandLineOption serials(QStringLiteral("serials"),
                                   QStringLiteral("With --pool: what became of the pool's numbers: used (station, "
                                                  "unit, outcome), taken without a record, leased and not used, "
                                                  "and gaps."));
  const QCommandLineOption csv(QStringLiteral("csv"), QStringLiteral("CSV with a header line."));
  const QCommandLineOption summary(QStringLiteral("summary"), QStringLiteral("Per station and outcome."));
  const QCommandLineOption syncOpt(QStringLiteral("sync"),
                                   QStringLiteral("Send the records waiting in the spool of the station (--station, "
                                                  "default the host name; or --spool FILE.db) to the server of "
                                                  "--record postgresql://..."));
  for (const auto* o : {&kRecord, &since, &until, &kStationName, &outcome, &unit, &serialOpt, &poolOpt, &serials, &csv,
                        &kJson, &summary, &syncOpt, &kSpool})
    parser->addOption(*o);
  int code = 0;
  parser.setExamples("  veltrane-flash records --since 2024-05-01 --csv > may.csv\n"
                     "  veltrane-flash records --summary\n"
                     "  veltrane-flash records --serial 00:1B:44:00:00:2A\n"
                     "  veltrane-flash records --pool app-image --serials");
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("records takes no arguments");
  const std::string target = parser->isSet(kRecord) ? bytesOf(parser->value(kRecord)) : records::defaultTarget();
  if (parser->isSet(syncOpt)) {
    if (!records::isPgTarget(target)) return parser.usage("--sync goes with --record postgresql://...");
    for (const auto* o : {&since, &until, &outcome, &unit, &serialOpt, &poolOpt, &serials, &csv, &kJson, &summary})
      if (parser->isSet(*o)) return parser.usage("--sync lists nothing: give it without --" + o->names().last().toStdString());
    const std::string station = parser->isSet(kStationName) ? parser->value(kStationName).toStdString() : hostName();
    return sync(target, station, bytesOf(parser->value(kSpool)));
  }
  if (parser->isSet(kSpool)) return parser.usage("--spool goes with --sync");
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
  if (parser->isSet(serialOpt)) f.serial = parser->value(serialOpt).toStdString();
  if (parser->isSet(poolOpt)) f.pool = parser->value(poolOpt).toStdString();
  if (parser->isSet(serials)) {
    if (!parser->isSet(poolOpt)) return parser.usage("--serials goes with --pool NAME");
    for (const auto* o : {&since, &until, &kStationName, &outcome, &unit, &serialOpt, &summary})
      if (parser->isSet(*o))
        return parser.usage("--serials lists the whole pool: give it without --" + o->names().last().toStdString());
  }
  const records::ListFormat format = parser->isSet(csv)     ? records::ListFormat::Csv
                                     : parser->isSet(kJson) ? records::ListFormat::JsonLines
                                                            : records::ListFormat::Table;
  if (target == "none") return parser.usage("--record none has no records to list");
  // Windows: the records of the old default file are not in the new store.
  if (const std::string moved = records::movedDefaultNotice(target); !moved.empty()) err(moved);
  try {
    records::OpenOptions o;
    o.readOnly = true;
    const auto store = records::openStore(target, o);
    if (parser->isSet(serials)) {
      const auto listing = store->listPool(*f.pool);
      if (!listing) {
        err(store->describe() + " has no serial pool \"" + *f.pool + "\"");
        return job::kExitUsage;
      }
      records::Filter ofPool;
      ofPool.pool = f.pool;
      outText(serial::formatPoolReport(serial::poolReport(*listing, store->query(ofPool)), format));
      return job::kExitOk;
    }
    const std::string text = parser->isSet(summary) ? records::formatSummary(store->summary(f), format)
                                                    : records::formatRecords(store->query(f), format);
    outText(text);
  } catch (const records::StoreError& e) {
    err(e.what());
    return job::kExitUsage;
  }
  return job::kExitOk;
}

}  // namespace vt::cli
