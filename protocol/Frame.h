#pragma once
// The command frame shared by every message on the line:
//   '$', command character, length character (0x30 + payload length),
//   payload, two checksum characters, CR.
// The checksum is the sum of the command character, the length character
// and the payload, modulo 256; each of its nibbles is sent as 0x30 + nibble,
// so 10..15 become ':' ';' '<' '=' '>' '?' (not hexadecimal letters).

#include <cstdint>
#include <utility>

#include "util/Bytes.h"

namespace vt::protocol {

inline constexpr std::uint8_t kFrameStart = 0x24;  // '$'
inline constexpr std::uint8_t kFrameEnd = 0x0D;    // CR

// Low byte of the sum of the given bytes.
std::uint8_t sum8(ByteView bytes);

// The two checksum characters of a checksum value.
std::pair<std::uint8_t, std::uint8_t> checksumChars(std::uint8_t checksum);

// Builds '$', cmd, 0x30 + payload.size(), payload, checksum characters, CR.
// The length character is taken modulo 256, like every byte on the line.
Bytes buildFrame(std::uint8_t cmd, ByteView payload);

// The received-checksum test: (r[n-3] - 0x30) * 16 + (r[n-2] - 0x30), computed
// as a signed number without a range check on the characters, equals the
// low byte of the sum of r[1] .. r[n-4]. False for a reply shorter than 6 bytes.
bool checksumMatches(ByteView reply);

}  // namespace vt::protocol
