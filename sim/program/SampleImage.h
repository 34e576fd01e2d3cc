#pragma once
// --write-image: a sample image whose header matches the device's
// configuration (check words, item-3 value) over the given address range.

#include "sim/program/Options.h"

namespace vt::sim {

// The body covers the device addresses 0 to the end address with
// pseudo-random bytes (a fixed seed). False, with a message, on failure.
bool writeSampleImage(const Options& o);

}  // namespace vt::sim
