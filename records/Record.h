#pragma once
// One record: one finished attempt of writing an image into one board.
//
// The fields are those of `veltrane-flash write --json` (port .. bytes_per_second)
// followed by what a station adds (unit .. image_size), what identifies
// the record itself (record_id, program_version) and, for a unit that got a
// serial number, the number and the slice as sent (serial .. unit_sha256;
// JSON leaves these four out when the record has no serial number, so a
// run without serial numbers writes what it always wrote). Member names are the JSON
// keys and the column names of every store, except `operator_`, whose key
// and column are "operator". A value that is not known is empty
// (std::nullopt), null in JSON and NULL in a database.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QDateTime;

namespace vt::records {

struct Record {
  // --- the fields of write's JSON, in its order
  std::string port;                   // "COM3", or the path as given
  std::optional<std::string> device;  // the system device it resolved to
  std::string outcome;                // the JSON outcome name: "ok", "transfer_failed", ...
  std::string caption;                // the result caption
  int exit_code = 0;
  std::string detail;                 // empty on success
  std::optional<std::string> hint;    // what to try next (none: nothing to say)
  std::string image;                  // the image path as given
  std::optional<std::string> start, end, checksum;  // the texts the window shows
  std::optional<std::int64_t> start_address, end_address;
  std::optional<std::int64_t> blocks_total;
  std::int64_t blocks_acknowledged = 0;
  std::int64_t resends = 0;
  std::optional<double> seconds;           // handshake to result
  std::optional<double> bytes_per_second;  // payload over the block phase

  // --- what a station adds
  std::int64_t unit = 0;           // the board's number at its station, from 1
  int attempt = 1;                 // 1 .. attempts_allowed
  int attempts_allowed = 1;
  std::string station;             // the station's name (the host name by default)
  std::string operator_;           // key and column "operator"; may be empty
  std::string slot;                // the slot's label ("COM3")
  std::optional<std::string> stable_name;  // /dev/serial/by-path/... where the system has one
  std::string started_at;          // UTC, ISO 8601 with milliseconds: 2024-05-01T08:15:02.117Z
  std::string ended_at;
  std::string image_sha256;        // of the whole image file, 64 lower-case hex digits
  std::int64_t image_size = 0;     // bytes of the whole image file

  // --- the record itself
  std::string record_id;        // a UUID, lower case without braces
  std::string program_version;  // "1.0.0"

  // --- a unit with a serial number (all four unknown without one)
  std::optional<std::string> serial;         // the number as text: 1017, 00:1B:44:00:00:2A, SN-A00017
  std::optional<std::string> serial_pool;    // the pool it came from
  std::optional<std::string> unit_checksum;  // of the slice as sent, written as `checksum` is
  std::optional<std::string> unit_sha256;    // of the slice as sent, 64 lower-case hex digits

  bool operator==(const Record&) const = default;
};

// The keys every record has, in the order above (JSON objects, CSV header,
// table columns) ...
const std::vector<std::string>& recordKeys();
// ... and the four of a serial number that follow them.
const std::vector<std::string>& serialKeys();

// One JSON object on one line (no newline), keys in recordKeys() order, then
// serialKeys() when the record has a serial number.
std::string toJson(const Record& r);
// The station's --json object: toJson without record_id and program_version.
std::string toStationJson(const Record& r);
// Parses one JSON object as written by toJson; unknown keys are ignored,
// missing ones keep their defaults. Returns nullopt when the text is not a
// JSON object or a key has a value of the wrong type.
std::optional<Record> fromJson(const std::string& line);

// Helpers for the fields.
std::string newRecordId();                  // a random UUID
std::string isoUtc(const QDateTime& time);  // 2024-05-01T08:15:02.117Z
std::string isoUtcNow();

}  // namespace vt::records
