#pragma once
// The serial options of `station` and `write`, checked against the image
// at the start, and what a run does with them: each unit takes its number
// from the store and gets its own copy of the image.
//
//   --serial-at ADDR       the number's first byte (hexadecimal, 0x optional)
//   --serial-format F      u32le (default), u32be, u64le, u64be, bytes:N, ascii:W, hexascii:W
//   --serial-first V       the range's first number
//   --serial-last V        its last (default: the format's largest)
//   --serial-list FILE     a list of numbers instead of a range
//   --serial-pool NAME     the pool (default: the image file's base name)
//   --serial-lease N       PostgreSQL: numbers leased at a time (default 20)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/Image.h"
#include "records/RecordStore.h"
#include "serial/Serial.h"

namespace vt::serial {

inline constexpr int kDefaultLease = 20;

// The option values as given (unset: nullopt).
struct Args {
  std::optional<std::string> at = std::nullopt, format = std::nullopt, first = std::nullopt, last = std::nullopt,
                             list = std::nullopt, pool = std::nullopt, lease = std::nullopt;
  bool any() const { return at || format || first || last || list || pool || lease; }
};

struct Setup {
  Pool pool;
  std::string name;  // the pool's name
  int lease = kDefaultLease;
  std::string warning;  // the image's bytes at the address look like code ("" when not)
};

// The device address of --serial-at; nullopt with `why` (the option's
// words) for one that is not an address.
std::optional<std::uint32_t> parseAt(const std::string& text, std::string& why);
// The lease size of --serial-lease, 1 to 100000; nullopt with `why`.
std::optional<int> parseLease(const std::string& text, std::string& why);

// Why the list file of --serial-list cannot be read, as the option says it
// ("--serial-list FILE: cannot read it (no such file)"); "" when it can.
std::string listFileProblem(const std::string& path);

// Checks the options against the image's snapshot (the number's bytes
// must lie inside the slice) and reads a list file. nullopt with `why`
// (one line, a usage error: exit 2) when they are wrong; nullopt with an
// empty `why` when no serial option was given.
std::optional<Setup> setup(const Args& args, const image::ImageSnapshot& image, const std::string& imagePath,
                           std::string& why);

// One unit's number and its image.
struct UnitSerial {
  std::int64_t position = -1;
  Number number;
  std::shared_ptr<const image::ImageSnapshot> snapshot;  // the slice as this unit gets it
  std::string checksumText;                                // of that slice, as a record writes it
  std::string sha256;
};

// The pool of a run in its store. Every member may be called from any thread.
class UnitSerials {
 public:
  // Makes the pool known to the store (or checks it there); throws
  // records::StoreError with the line to show (the store keeps no serial
  // numbers, or has the pool with another definition).
  UnitSerials(const Setup& setup, records::RecordStore& store, std::shared_ptr<const image::ImageSnapshot> image);

  const Setup& setup() const { return setup_; }
  const std::string& poolName() const { return setup_.name; }

  enum class Status { Taken, UsedUp, Waiting };
  struct Take {
    Status status = Status::Taken;
    UnitSerial unit;           // Taken
    std::int64_t given = 0;    // numbers of the pool given out
    bool reachable = true;     // Waiting: whether the server can be reached
  };
  // The next number for the station's unit, committed as taken in the
  // store before it returns, and the unit's image. Throws records::StoreError.
  Take take(const std::string& station, std::int64_t unit);
  // Numbers at hand without asking anyone (for `write` before a port is opened).
  std::int64_t atHand();
  bool usedUp();

  // "serial numbers used up: 1000 of 1000 in pool NAME"
  std::string usedUpLine() const;

 private:
  Setup setup_;
  records::RecordStore& store_;
  std::shared_ptr<const image::ImageSnapshot> image_;
};

// The record's serial fields of the unit.
void addToRecord(records::Record& record, const std::string& pool, const UnitSerial& unit);

}  // namespace vt::serial
