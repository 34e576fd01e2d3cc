#pragma once
// The units of a run, a station's boards and the ports of `write --record`
// alike: each unit numbered by the store, given its serial number when the
// run has a pool, and the record of each finished attempt built and
// committed. Every member may be called from any thread.
//
//   station::Units units(store, serials, context);
//   const station::Units::New n = units.begin();      // before anything is sent
//   ... the write, with n.serial's image when it has one ...
//   const station::Units::Recorded r = units.record(attempt, image, identity, n.serial ? &*n.serial : nullptr);

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "job/AttemptRecord.h"
#include "job/ImageInfo.h"
#include "records/Record.h"
#include "records/RecordStore.h"
#include "serial/Setup.h"

namespace vt::station {

class Units {
 public:
  // `store` and `serials` may be null (no records, no serial numbers).
  Units(records::RecordStore* store, std::shared_ptr<serial::UnitSerials> serials, job::RecordContext context);

  // The next unit of the station, from the store so that a restarted run
  // goes on. A store that cannot give one: the unit is counted here, from
  // the highest seen, and `storeError` says why.
  std::int64_t next(std::string& storeError);

  // A new unit: its number and, with a pool, its serial number committed as
  // taken before anything of the image is sent.
  enum class Serial {
    None,     // the run has no pool
    Taken,    // `serial` is the unit's
    UsedUp,   // the pool has no number left
    Waiting,  // none at hand now (a PostgreSQL pool whose server is away)
    Failed,   // the store failed: `error` says why
  };
  struct New {
    std::int64_t unit = 0;
    std::string unitError;  // the store could not number the unit (counted here)
    Serial status = Serial::None;
    std::optional<serial::UnitSerial> serial;  // Taken
    bool last = false;       // Taken: the pool's last number, no new unit after it
    bool reachable = true;   // Waiting: whether the server can be reached
    std::string error;       // Failed: "cannot take a serial number: ..."
  };
  // `held`: the unit's number from an earlier try that had to wait. A unit
  // the store could not number gets no serial number (Failed): a number is
  // never taken for a unit the store does not know.
  New begin(std::optional<std::int64_t> held = {});
  // Why a port of `write` is not written for `n` ("" when it is).
  std::string refusal(const New& n) const;

  // The record of a finished attempt of unit `a.unit` (0: the unit is
  // numbered now), with the serial fields of `serial` when it has one,
  // committed in the store.
  struct Recorded {
    records::Record record;
    bool committed = false;
    std::string error;  // why it was not committed ("" without a store)
  };
  Recorded record(job::Attempt a, const job::ImageInfo& image, const job::ImageIdentity& identity,
                  const serial::UnitSerial* serial);

  records::RecordStore* store() const { return store_; }
  serial::UnitSerials* serials() const { return serials_.get(); }

 private:
  records::RecordStore* store_;
  std::shared_ptr<serial::UnitSerials> serials_;
  job::RecordContext context_;
  std::mutex mutex_;
  std::int64_t local_ = 0;  // without a store, or when the store fails
};

}  // namespace vt::station
