#pragma once
// A pool of serial numbers as a store keeps it, and what a store answers
// when a unit asks for its number. The store knows a number only by its
// position in the pool (0 for the first number of a range or the first line
// of a list); what the number is, and how it is written into a board, is the
// serial layer's (serial/Serial.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::records {

struct PoolDefinition {
  std::string name;
  std::string format;        // "u32le", "bytes:6", "ascii:8", ...
  std::int64_t address = 0;  // the device address of the number's first byte
  // A range: its first and last number as records show them; empty for a list.
  std::string first, last;
  // A list: its numbers as records show them, one a line ('\n' after each);
  // empty for a range.
  std::string list;
  std::int64_t size = 0;     // numbers in the pool
  bool isList() const { return !list.empty(); }

  bool operator==(const PoolDefinition&) const = default;
};

// "" when `stored` (the pool as the store has it) and `given` (as a station
// was started with) define the same pool; otherwise one line that says what
// differs: `pool "app" is u32le at 0x1F000 in the store, not u32be (...)`.
std::string poolDifference(const PoolDefinition& stored, const PoolDefinition& given);

// A unit's request for its number.
struct SerialTake {
  enum class Status {
    Taken,    // `position` is the unit's, committed in the store
    UsedUp,   // the pool has no number left
    Waiting,  // none at hand: the server that hands them out is unreachable
  };
  Status status = Status::Taken;
  std::int64_t position = -1;
  std::int64_t given = 0;  // numbers of the pool given out so far (for "used up: 1000 of 1000")
};

// What a store holds of a pool of serial numbers, for `records --serials`.
struct PoolListing {
  PoolDefinition pool;
  struct Taken {
    std::int64_t position = 0;
    std::string serial;
    std::string station;
    std::int64_t unit = 0;
    std::string taken_at;
  };
  struct Lease {
    std::string station;
    std::int64_t first = 0, last = 0;  // positions, inclusive
    std::string taken_at;
  };
  std::vector<Taken> taken;   // by position
  std::vector<Lease> leases;  // by first position (PostgreSQL only)
};

}  // namespace vt::records
