#pragma once
// What `write --record` and `station` keep of a finished attempt: the image
// as it was checked at the start (its identity for every record), the
// record of one attempt built from the job's result, and the options that
// choose the store.

#include <QTemporaryFile>

#include <cstdint>
#include <memory>
#include <string>

#include "job/ImageInfo.h"
#include "job/Result.h"
#include "records/Record.h"
#include "records/RecordStore.h"

namespace vt::cli {

// The image a run sends: a private copy of the file taken once at the
// start, so that every board gets the same content even when the file is
// replaced while the run goes on. `info` describes the copy; `givenPath`
// is what records and JSON name.
class FixedImage {
 public:
  // False (with `why`) when the file cannot be read or copied.
  bool take(const std::string& path, std::string& why);
  const job::ImageInfo& info() const { return info_; }
  const std::string& givenPath() const { return given_; }
  const std::string& sha256() const { return sha256_; }
  std::int64_t size() const { return size_; }

 private:
  std::unique_ptr<QTemporaryFile> copy_;
  job::ImageInfo info_;
  std::string given_, sha256_;
  std::int64_t size_ = 0;
};

// Who and where, the same for every record of a run.
struct RecordContext {
  std::string station;    // --station, the host name by default
  std::string operator_;  // --operator
};

// The record of one attempt; its times, unit and attempt are set by the caller.
records::Record makeRecord(const job::Result& r, const job::ImageInfo& image, const std::string& imagePath,
                           const std::string& sha256, std::int64_t imageSize, const RecordContext& ctx);

// The host name (the default station name).
std::string hostName();

// Opens the store --record names (or the default). "none" (from --no-record)
// gives nullptr. `spool` (--spool, may be empty) is the local spool of a
// PostgreSQL target. A target that is not a store, or one that cannot be
// opened: one line on standard error and false. What the store has to tell
// at once (the server is away, it refused) goes to standard error.
bool openRecordStore(const std::string& target, const std::string& station, const std::string& spool,
                     std::unique_ptr<records::RecordStore>& store);

// Prints the store's notices (the server away or back, a refusal) on
// standard error, each once.
void tellNotices(records::RecordStore& store);

// "N record(s) still waiting for the server (...)" for a summary, or "" when
// nothing waits.
std::string stillWaitingLine(std::int64_t waiting);

}  // namespace vt::cli
