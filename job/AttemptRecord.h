#pragma once
// The record of one finished attempt: the one place where a job::Result,
// the image as it was checked and who ran it become a records::Record
// (the station's attempts and `write --record` alike).

#include <cstdint>
#include <optional>
#include <string>

#include "job/ImageInfo.h"
#include "job/Result.h"
#include "records/Record.h"

namespace vt::job {

// Who and where, the same for every record of a run.
struct RecordContext {
  std::string station;    // --station, the host name by default
  std::string operator_;  // --operator
};

// The image a record names: the path as given, and the hash and size of
// the one read of the file that every port sends.
struct ImageIdentity {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
};

// One finished attempt.
struct Attempt {
  Result result;
  std::int64_t unit = 0;
  int attempt = 1;
  int attemptsAllowed = 1;
  std::string slot;                       // "" : the result's port
  std::optional<std::string> stableName;  // the slot's /dev/serial name
  std::string startedAt, endedAt;         // records::isoUtc
};

records::Record makeRecord(const Attempt& a, const ImageInfo& image, const ImageIdentity& identity,
                           const RecordContext& context);

// The host name (the default station name).
std::string hostName();

}  // namespace vt::job
