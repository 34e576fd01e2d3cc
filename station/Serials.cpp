/*
 * Turns the serial number options into a checked setup, and later into the pool the slots draw
 * from. Both functions clear their output first and report success with the output empty when no
 * serial option was given, so a caller has to look at the output as well as at the returned bool.
 */
#include "station/Serials.h"

namespace vt::station {

bool checkSerials(const serial::Args& args, const FixedImage& image, std::optional<serial::Setup>& setup,
                  std::string& why) {
  setup.reset();
  if (!args.any()) return true;
  if (!image.info().snapshot) {
    why = "serial numbers need an image that is sent as it was checked";
    return false;
  }
  setup = serial::setup(args, *image.info().snapshot, image.givenPath(), why);
  return setup.has_value();
}

bool openSerials(const std::optional<serial::Setup>& setup, const FixedImage& image, records::RecordStore* store,
                 std::shared_ptr<serial::UnitSerials>& out, std::string& why, std::string& warning) {
  out.reset();
  warning.clear();
  if (!setup) return true;
  if (!store) {
    why = "serial numbers are kept in the records: give --record FILE.db or --record postgresql://...";
    return false;
  }
  try {
    // A store that refuses throws from this constructor, before the assignment, so `out` stays
    // null on that path.
    out = std::make_shared<serial::UnitSerials>(*setup, *store, image.info().snapshot);
  } catch (const records::StoreError& e) {
    why = e.what();
    return false;
  }
  warning = setup->warning.empty() ? std::string() : "warning: " + setup->warning;
  return true;
}

}  // namespace vt::station
