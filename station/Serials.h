#pragma once
// The serial numbers of a run (station or write): the options checked
// against the image before the store is opened (a refused option leaves
// nothing behind, no store file either), then the pool opened in the store,
// before any port.

#include <memory>
#include <optional>
#include <string>

#include "records/RecordStore.h"
#include "serial/Setup.h"
#include "station/FixedImage.h"

namespace vt::station {

// The options against the image: the address, format, range or list and
// the slice, nothing that needs the store. `setup` stays empty when no
// serial option was given. False with `why` (one line; exit 2).
bool checkSerials(const serial::Args& args, const FixedImage& image, std::optional<serial::Setup>& setup,
                  std::string& why);

// The checked pool opened in the store; `out` stays null without one.
// False with `why` (one line; exit 2) when the store keeps no serial
// numbers or has the pool with another definition. `warning`: the image's
// bytes at the address look like code, or "".
bool openSerials(const std::optional<serial::Setup>& setup, const FixedImage& image, records::RecordStore* store,
                 std::shared_ptr<serial::UnitSerials>& out, std::string& why, std::string& warning);

}  // namespace vt::station
