#pragma once
// The record store of `write --record` and `station`, as the command line
// opens it: the options that choose it and its notices on standard error.
// What a record holds is built by job::makeRecord (job/AttemptRecord.h); the
// image it names is taken once by station::FixedImage.

#include <memory>
#include <string>

#include "job/AttemptRecord.h"
#include "records/RecordStore.h"

namespace vt::cli {

using job::hostName;  // the default station name

// Opens the store --record names (or the default). "none" (from --no-record)
// gives nullptr. `spool` (--spool, may be empty) is the local spool of a
// PostgreSQL target. A target that is not a store, or one that cannot be
// opened: one line on standard error and false. What the store has to tell
// at once (the server is away, it refused) goes to standard error. With
// `holdStation` (a station or a write; not records --sync) the store holds
// the station's name while it is open: a second run under that name on the
// store is refused with one line ("station S is already running here
// (process N); give --station another name").
bool openRecordStore(const std::string& target, const std::string& station, const std::string& spool,
                     std::unique_ptr<records::RecordStore>& store, bool holdStation = true);

// Prints the store's notices (the server away or back, a refusal) on
// standard error, each once.
void tellNotices(records::RecordStore& store);

}  // namespace vt::cli
