#pragma once
// One unit's image: the snapshot every board gets, with the unit's number
// at its address and nothing else changed (the header and its check words
// are the image's own). Only the block that holds the address (and the
// next, when the number straddles a block boundary) differs from the
// snapshot.

#include <cstdint>
#include <memory>
#include <string>

#include "image/Image.h"
#include "util/Bytes.h"

namespace vt::serial {

// "" when `size` bytes from `address` lie inside the slice of `header`;
// otherwise why not, in words ("--serial-at 0x000FFE: the 4 bytes of the
// number (0x000FFE..0x001001) do not lie inside the image's slice
// 0x001000..0x001FFF").
std::string placementProblem(const image::ImageHeader& header, std::uint32_t address, int size);

// A warning when the image's bytes where the number goes are neither all
// 0xFF nor all 0x00 (a likely wrong address), else "". The bytes must lie
// inside the slice.
std::string placementWarning(const image::ImageSnapshot& snapshot, std::uint32_t address, int size);

// A copy of `base` with `bytes` at `address` (inside the slice, see
// placementProblem) and the checksum of the copy's slice.
std::shared_ptr<const image::ImageSnapshot> unitSnapshot(const image::ImageSnapshot& base, std::uint32_t address,
                                                         ByteView bytes);

// The 16-bit sum of the slice as sent, and its text in the form of a
// record's checksum ("FE00").
std::uint16_t unitChecksum(const image::ImageSnapshot& unit);
std::string unitChecksumText(const image::ImageSnapshot& unit);
// SHA-256 of the slice as sent, 64 lower-case hex digits.
std::string unitSha256(const image::ImageSnapshot& unit);

}  // namespace vt::serial
