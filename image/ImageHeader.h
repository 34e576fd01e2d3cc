#pragma once
// The firmware image header and the texts the window shows for it.
//
// Layout of an image file (offsets 0-based):
//    0  4  CheckWord1   raw bytes, compared in stored order
//    4  4  CheckWord2   raw bytes
//    8  4  RangeLow     unsigned 32-bit, big-endian
//   12  4  RangeHigh    unsigned 32-bit, big-endian
//   16  6  (unused)
//   22  3  StartAddress unsigned 24-bit, big-endian
//   25  3  EndAddress   unsigned 24-bit, big-endian, inclusive
//   28  8  (unused)
//   36  ... body: the byte for device address A lies at offset 36 + A.
//
// Pure code: no I/O, no Qt. This is the only place the header is parsed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/Bytes.h"

namespace vt::image {

inline constexpr std::size_t kHeaderSize = 36;  // header bytes before the body

// The file offset of the byte for device address `address`: the body begins
// with device address 0 right after the header.
constexpr std::uint64_t fileOffsetOf(std::uint32_t address) { return kHeaderSize + std::uint64_t{address}; }

struct ImageHeader {
  std::array<std::uint8_t, 4> CheckWord1{};
  std::array<std::uint8_t, 4> CheckWord2{};
  std::uint32_t RangeLow = 0;
  std::uint32_t RangeHigh = 0;
  // The address fields as they stand in the file (high byte first) ...
  std::array<std::uint8_t, 3> StartAddressBytes{};
  std::array<std::uint8_t, 3> EndAddressBytes{};
  // ... and their values.
  std::uint32_t StartAddress = 0;
  std::uint32_t EndAddress = 0;

  friend bool operator==(const ImageHeader&, const ImageHeader&) = default;

  // A header with these fields; the address bytes follow from the values
  // (24 bits each).
  static ImageHeader make(const std::array<std::uint8_t, 4>& checkWord1, const std::array<std::uint8_t, 4>& checkWord2,
                          std::uint32_t rangeLow, std::uint32_t rangeHigh, std::uint32_t startAddress,
                          std::uint32_t endAddress);
};

// Parses the first bytes of an image file. Bytes missing beyond the end of
// the span count as zero, so a file shorter than its header still parses.
ImageHeader parseHeader(ByteView bytes);

// The 36 header bytes of `header`, as parseHeader reads them; the unused
// bytes are zero. The address fields are written from the address bytes.
std::array<std::uint8_t, kHeaderSize> encodeHeader(const ImageHeader& header);

// The text of a 3-byte address field: leading zero bytes are skipped, every
// byte from the first non-zero one on is written as two upper-case hex
// digits. 00 01 00 gives "0100", 00 00 80 gives "80", 00 00 00 gives "".
std::string addressText(const std::array<std::uint8_t, 3>& field);

// Upper-case hex without leading zeros; "0" for zero.
std::string checksumText(std::uint16_t checksum);

// "CheckSum 0x" + start text + "~0x" + end text + ": " + checksum text.
std::string informationLine(const std::string& startText, const std::string& endText,
                            std::uint16_t checksum);
std::string informationLine(const ImageHeader& header, std::uint16_t checksum);

}  // namespace vt::image
