#include "cli/StationStart.h"

#include "cli/Gang.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Recording.h"
#include "job/Job.h"
#include "station/Serials.h"

namespace vt::cli {

bool openStation(const station::Settings& settings, QCommandLineParser& parser, StationResources& r,
                 station::Config& config, int& code) {
  // The image first, as write checks it: refused, nothing is opened.
  std::string why;
  if (!r.image.take(settings.source, why)) {
    err(why);
    code = job::kExitImage;
    return false;
  }
  if (!r.image.info().refused.empty()) {
    const job::Result res =
        job::refused(settings.all ? job::scanRangeName() : config.ports.front().given, r.image.info());
    out(settings.json ? Gang::resultJson(res, r.image.info()) : Gang::resultLine(res));
    code = res.exitCode();
    return false;
  }
  config.image = &r.image;

  // Then the store: one that cannot be opened stops the station before any
  // port is opened.
  if (!traceBesideImage(parser, settings.image) ||
      !recordsBesideImage(settings.image, settings.recordTarget, settings.spool)) {
    code = job::kExitUsage;
    return false;
  }
  // The serial options are checked before the store is opened: refused, no
  // store file is made.
  std::optional<serial::Setup> serials;
  if (!station::checkSerials(settings.serial, r.image, serials, why)) {
    err(why);
    code = job::kExitUsage;
    return false;
  }
  // Windows: said once, when the default store replaces the old records.jsonl.
  const std::string moved = records::movedDefaultNotice(settings.recordTarget);
  if (!openRecordStore(settings.recordTarget, config.context.station, settings.spool, r.store)) {
    code = job::kExitUsage;
    return false;
  }
  if (!moved.empty()) err(moved);
  config.store = r.store.get();
  // Serial numbers: the pool opened in the store (refused: exit 2, no port
  // opened).
  std::string warning;
  if (!station::openSerials(serials, r.image, r.store.get(), config.serials, why, warning)) {
    err(why);
    code = job::kExitUsage;
    return false;
  }
  if (!warning.empty()) err(warning);

  if (!openTrace(parser, r.trace, {settings.image})) {
    code = job::kExitUsage;
    return false;
  }
  if (r.trace.isOpen()) config.trace = &r.trace;
  return true;
}

}  // namespace vt::cli
