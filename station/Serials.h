#pragma once
// The serial numbers of a run (station or write): the options checked
// against the image, the pool opened in the store. A front end opens them
// after the store and before any port.

#include <memory>
#include <string>

#include "records/RecordStore.h"
#include "serial/Setup.h"
#include "station/FixedImage.h"

namespace vt::station {

// `out` stays null when no serial option was given. False with `why` (one
// line; exit 2) when the options do not fit the image, the store keeps no
// serial numbers, or it has the pool with another definition. `warning`:
// the image's bytes at the address look like code, or "".
bool openSerials(const serial::Args& args, const FixedImage& image, records::RecordStore* store,
                 std::shared_ptr<serial::UnitSerials>& out, std::string& why, std::string& warning);

}  // namespace vt::station
