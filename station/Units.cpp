/*
 * Numbers each board, takes its serial number from the pool and commits the record of its attempt.
 * begin() settles the unit number before the serial number, because the serial is taken for that
 * unit; refusal() turns its outcome into text, and record() later files the attempt. A StoreError
 * caught here comes back as text in the result. The mutex guards only the numbering.
 */
#include "station/Units.h"

#include <algorithm>

namespace vt::station {

Units::Units(records::RecordStore* store, std::shared_ptr<serial::UnitSerials> serials, job::RecordContext context)
    : store_(store), serials_(std::move(serials)), context_(std::move(context)) {}

std::int64_t Units::next(std::string& storeError) {
  // Not recursive and held across the store call, so begin() and record() call next() without
  // holding it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_) {
    try {
      const std::int64_t u = store_->nextUnit(context_.station);
      // Keeps the highest number seen: after the store gave 41, a failing call counts on with 42.
      local_ = std::max(local_, u);
      return u;
    } catch (const records::StoreError& e) {
      storeError = e.what();
    }
  }
  return ++local_;
}

Units::New Units::begin(std::optional<std::int64_t> held) {
  New n;
  if (held)
    n.unit = *held;
  else
    n.unit = next(n.unitError);
  if (!serials_) return n;
  const std::string cannot = "cannot take a serial number: ";
  // Only a fresh unit can carry this error; a held number goes straight on to the pool.
  if (!n.unitError.empty()) {
    n.status = Serial::Failed;
    n.error = cannot + n.unitError;
    return n;
  }
  serial::UnitSerials::Take t;
  try {
    t = serials_->take(context_.station, n.unit);
  } catch (const records::StoreError& e) {
    n.status = Serial::Failed;
    n.error = cannot + e.what();
    return n;
  }
  switch (t.status) {
    case serial::UnitSerials::Status::Taken:
      n.status = Serial::Taken;
      n.serial = t.unit;
      // With a pool of 100, a given count of 100 sets this and 99 does not.
      n.last = t.given >= serials_->setup().pool.size();
      break;
    case serial::UnitSerials::Status::UsedUp:
      n.status = Serial::UsedUp;
      break;
    case serial::UnitSerials::Status::Waiting:
      n.status = Serial::Waiting;
      n.reachable = t.reachable;
      break;
  }
  return n;
}

std::string Units::refusal(const New& n) const {
  switch (n.status) {
    case Serial::None:
    case Serial::Taken:
      return {};
    case Serial::UsedUp:
      // Relies on the pool pointer: begin() leaves the status at None when there is no pool.
      return serials_->usedUpLine();
    case Serial::Waiting:
      return "no serial number at hand in pool " + serials_->poolName() +
             " (the server is unreachable and no leased number is left)";
    case Serial::Failed:
      return n.error;
  }
  return {};
}

Units::Recorded Units::record(job::Attempt a, const job::ImageInfo& image, const job::ImageIdentity& identity,
                              const serial::UnitSerial* serial) {
  Recorded r;
  std::string unitError;
  if (a.unit == 0) a.unit = next(unitError);
  r.record = job::makeRecord(a, image, identity, context_);
  if (serial && serials_) serial::addToRecord(r.record, serials_->poolName(), *serial);
  if (!store_) return r;
  if (!unitError.empty()) {
    r.error = unitError;  // not committed with a number the store did not give
    return r;
  }
  r.error = store_->commit(r.record);
  r.committed = r.error.empty();
  return r;
}

}  // namespace vt::station
