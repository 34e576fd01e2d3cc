/*
 * Flattens one finished attempt, the image's inspected facts, its identity and the station context
 * into a single record. Fields that have no meaning for the attempt stay as the record left them,
 * so a reader can tell absent from zero.
 */
#include "job/AttemptRecord.h"

#include <QString>
#include <QSysInfo>

namespace vt::job {

records::Record makeRecord(const Attempt& a, const ImageInfo& image, const ImageIdentity& identity,
                           const RecordContext& ctx) {
  const Result& r = a.result;
  records::Record rec;
  rec.port = r.port;
  if (!r.device.empty()) rec.device = r.device;
  rec.outcome = r.outcomeName();
  rec.caption = r.caption;
  rec.exit_code = r.exitCode();
  rec.detail = r.detail;
  if (!r.hint.empty()) rec.hint = r.hint;
  rec.image = identity.path;
  // An image that could not be opened has default zeros and empty texts here, which would
  // otherwise read as real addresses and a real checksum.
  if (image.opened) {
    rec.start = image.startText;
    rec.end = image.endText;
    rec.checksum = image.checksumText;
    rec.start_address = image.header.StartAddress;
    rec.end_address = image.header.EndAddress;
    rec.blocks_total = image.blocksTotal;
  }
  const Figures f = r.figures();
  rec.blocks_acknowledged = f.blocks;
  rec.resends = f.resends;
  if (r.updateRan) rec.seconds = f.seconds;
  // A zero rate means there was nothing to measure, so the field is left unset.
  if (f.bytesPerSecond > 0) rec.bytes_per_second = f.bytesPerSecond;
  rec.unit = a.unit;
  rec.attempt = a.attempt;
  rec.attempts_allowed = a.attemptsAllowed;
  rec.station = ctx.station;
  rec.operator_ = ctx.operator_;
  // An attempt without a slot name is filed under its port.
  rec.slot = a.slot.empty() ? r.port : a.slot;
  rec.stable_name = a.stableName;
  rec.started_at = a.startedAt;
  rec.ended_at = a.endedAt;
  rec.image_sha256 = identity.sha256;
  rec.image_size = identity.size;
  rec.record_id = records::newRecordId();
  rec.program_version = VELTRANE_VERSION;
  return rec;
}

std::string hostName() {
  const std::string name = QSysInfo::machineHostName().toStdString();
  return name.empty() ? "station" : name;
}

}  // namespace vt::job
