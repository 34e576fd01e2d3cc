#pragma once
// `veltrane-flash records --pool NAME --serials`: what became of a pool's
// numbers. One row per number taken and one per run of numbers that went
// to no board:
//
//   used    taken by a unit that has a record (its station, unit, and the
//           outcome: ok when any attempt passed, else the last attempt's)
//   taken   taken by a unit without a record (still being written, killed
//           in the middle, or its record still waits in a station's spool)
//   leased  leased by a station and not taken (PostgreSQL; a running or
//           restarted station may still use them)
//   gap     below the highest number given out, neither taken nor leased
//
// The table ends with a line of the counts.

#include <string>
#include <vector>

#include "records/Listing.h"
#include "records/Record.h"
#include "records/SerialPool.h"

namespace vt::serial {

struct PoolRow {
  std::string first, last;  // the texts of the first and last number of the row
  std::int64_t count = 1;
  std::string status;       // used, taken, leased, gap
  std::string station;
  std::int64_t unit = 0;    // 0: none
  std::string outcome;
};

struct PoolReport {
  std::string title;  // "pool app: u32le at 0x001F00, 1000..1999 (1000 numbers)"
  std::vector<PoolRow> rows;
  std::int64_t used = 0, taken = 0, leased = 0, gaps = 0, left = 0;
  std::string leftText;  // left in decimal, exact also above 2^63 ("" when the pool cannot be read: left)
  std::string countsLine() const;  // "240 used, 0 taken without a record, 40 leased and not used, 0 gaps, 720 left"
};

// `records` are the pool's records (any order). Empty title when the
// store's definition cannot be read by this program.
PoolReport poolReport(const records::PoolListing& listing, const std::vector<records::Record>& records);
std::string formatPoolReport(const PoolReport& report, records::ListFormat format);

}  // namespace vt::serial
